#include "QvSocket.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "log4z.h"

namespace {
// The total size of a message, or -1 when its data length is negative or beyond the cap.
int MsgTotal(const unsigned char* msg) {
    int32_t len = QvMsgDataLen(msg);
    if (len < 0 || len > QV_TCP_MSG_MAX) return -1;
    return len + QV_MSG_HEADER_SIZE;
}
}  // namespace

CQvSocket::CQvSocket()
    : m_pSlotLock(QvCreateLock()), m_nPendingId(-1), m_address{}, m_nUsers(0), m_nClosing(0) {
    m_pMsgThread = std::make_unique<CQvThreadProcessData>(&CQvSocket::StoreReply, this);
    srand(static_cast<unsigned>(time(nullptr)));
}

CQvSocket::CQvSocket(const unsigned char* address8) : CQvSocket() { SetAddress(address8); }

CQvSocket::~CQvSocket() {
    m_nClosing.store(1);
    // The message thread goes first, so no reply is stored into a table being freed.
    m_pMsgThread.reset();
    {
        CQvMutex guard(m_pSlotLock);
        m_slots.clear();
    }
    QvDestroyLock(m_pSlotLock);
}

QvMallocPtr<unsigned char> CQvSocket::TakeSlot(int index) {
    if (index < 0 || index >= static_cast<int>(m_slots.size())) return nullptr;
    return std::move(m_slots[static_cast<size_t>(index)]);
}

bool CQvSocket::SetSlot(int index, QvMallocPtr<unsigned char> msg) {
    if (index < 0) return false;
    if (index >= static_cast<int>(m_slots.size())) {
        try {
            m_slots.resize(static_cast<size_t>(index / 1024 + 1) * 1024);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    m_slots[static_cast<size_t>(index)] = std::move(msg);
    return true;
}

int CQvSocket::SendAndWait(int slot, unsigned char* msg, int timeoutMs, int bufferSize) {
    if (!msg || slot < 0 || slot > 0xFFFF - QV_REPLY_ID_BASE) return -2;
    int total = MsgTotal(msg);
    if (total < 0) return -2;
    if (bufferSize < 0) bufferSize = total;
    int replyId = slot + QV_REPLY_ID_BASE;
    m_events.AddEvent(replyId);

    // A reply left over from an earlier request that gave up must not answer this one.
    {
        CQvMutex guard(m_pSlotLock);
        TakeSlot(slot);
    }
    m_events.WaitTime(replyId, 0);

    // Pending before sending: a quick reply is then never taken for a stray one.
    m_nPendingId.store(replyId);
    if (!SendData(total, msg)) {
        m_nPendingId.store(-1);
        return -2;
    }
    int result = -3;
    if (m_events.WaitTime(replyId, static_cast<unsigned>(timeoutMs > 0 ? timeoutMs : 0)) == 1) {
        CQvMutex guard(m_pSlotLock);
        if (QvMallocPtr<unsigned char> reply = TakeSlot(slot)) {
            int replyTotal = MsgTotal(reply.get());
            if (QvMsgId(reply.get()) == replyId && replyTotal >= 0) {
                if (replyTotal <= bufferSize) {
                    memcpy(msg, reply.get(), static_cast<size_t>(replyTotal));
                    result = 0;
                } else {
                    LOGE("reply of %d bytes is longer than the buffer of %d, drop it!", replyTotal, bufferSize);
                }
            }
        }
    } else {
        memset(msg, 0, static_cast<size_t>(total));
    }
    m_nPendingId.store(-1);
    return result;
}

int CQvSocket::PostRecvMessage(const unsigned char* msg) {
    if (!msg || !m_pMsgThread) return 0;
    int total = MsgTotal(msg);
    if (QvMsgId(msg) <= QV_REPLY_ID_BASE || total < 0) {
        LOGE("PostRecvMessage refused, msgid:%d is not a reply!", static_cast<int>(QvMsgId(msg)));
        return 0;
    }
    return m_pMsgThread->PostPackMessage(msg, msg + QV_MSG_HEADER_SIZE);
}

void CQvSocket::SetAddress(const unsigned char* address8) {
    if (!address8) return;
    memcpy(m_address, address8, 8);
    m_address[7] = 0;
}

void CQvSocket::ProcessReciveData(int len, unsigned char* msg) {
    if (!msg) return;
    if (QvMsgId(msg) > QV_REPLY_ID_BASE) {
        OnResponse(msg);
        return;
    }
    try {
        OnRequest(msg);
    } catch (...) {
        LOGE("ProcessReciveData exception error");
    }
}

void CQvSocket::CancelWait() {
    int id = m_nPendingId.load();
    if (id >= 0) m_events.Post(id);
}

int CQvSocket::AddUser() {
    m_userLock.Lock();
    int ok = 0;
    if (!m_nClosing.load()) {
        ++m_nUsers;
        ok = 1;
    }
    m_userLock.Unlock();
    return ok;
}

void CQvSocket::ReleaseUser() {
    m_userLock.Lock();
    if (m_nUsers > 0) --m_nUsers;
    m_userLock.Unlock();
}

int CQvSocket::UserCount() {
    m_userLock.Lock();
    int n = m_nUsers;
    m_userLock.Unlock();
    return n;
}

int CQvSocket::StoreReply(unsigned char* data, void* user) {
    auto* self = static_cast<CQvSocket*>(user);
    int total = MsgTotal(data);
    if (total < 0) return 0;
    int id = QvMsgId(data);
    // Only the request being waited for is answered; a reply nobody waits for any more
    // is dropped instead of being kept for the next request of its slot.
    if (self->m_nPendingId.load() != id) {
        LOGW("drop reply msgid:%d, no request is waiting for it", id);
        return 0;
    }
    QvMallocPtr<unsigned char> copy(static_cast<unsigned char*>(malloc(static_cast<size_t>(total))));
    if (!copy) return 0;
    memcpy(copy.get(), data, static_cast<size_t>(total));
    {
        CQvMutex guard(self->m_pSlotLock);
        if (!self->SetSlot(id - QV_REPLY_ID_BASE, std::move(copy))) return 0;
    }
    self->m_events.Post(id);
    return 0;
}
