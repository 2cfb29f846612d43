// The TCP message channel, and through its includes the socket helpers (QvNet.h) and the
// stream framings (QvNetFrame.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "QvCommon.h"
#include "QvMessage.h"
#include "QvNet.h"
#include "QvNetFrame.h"

// The channel's messages are message records (QvCommon.h): QvMsgId and QvMsgDataLen read
// their header.
enum { QV_REPLY_ID_BASE = 10000 };

// A request/response channel over TCP. A concrete channel sends messages (SendData) and
// hands what it receives to ProcessReciveData; callers send a request and wait for the
// reply that carries the id 10000 + the request's slot index.
class CQvSocket {
public:
    CQvSocket();
    explicit CQvSocket(const unsigned char* address8);
    virtual ~CQvSocket();
    CQvSocket(const CQvSocket&) = delete;
    CQvSocket& operator=(const CQvSocket&) = delete;

    // Sends a message of the given total length; non-zero when sent.
    virtual int SendData(int len, const unsigned char* msg) = 0;
    virtual void OnRequest(unsigned char* msg) = 0;
    virtual void OnResponse(unsigned char* msg) = 0;

    // 0: the reply was copied over msg; -2: sending failed; -3: no (usable) reply in time.
    // bufferSize is the room at msg; -1 means the request's own size (data length + QV_MSG_HEADER_SIZE).
    virtual int SendAndWait(int slot, unsigned char* msg, int timeoutMs, int bufferSize = -1);
    // Hands a received reply (id above 10000) to the channel's message thread.
    virtual int PostRecvMessage(const unsigned char* msg);
    virtual void SetAddress(const unsigned char* address8);
    virtual void ProcessReciveData(int len, unsigned char* msg);

    void CancelWait();
    int AddUser();
    void ReleaseUser();
    int UserCount();
    const unsigned char* Address() const { return m_address; }

private:
    static int StoreReply(unsigned char* msg, void* user);
    // The reply stored for a slot, taken out of the table (null when there is none).
    QvMallocPtr<unsigned char> TakeSlot(int index);
    // Stores a reply for a slot (one stored before goes); false when the table cannot grow.
    bool SetSlot(int index, QvMallocPtr<unsigned char> msg);

    CQvEventGroup m_events;
    std::vector<QvMallocPtr<unsigned char>> m_slots;  // grown 1024 slots at a time
    QvCriticalSection* m_pSlotLock;
    std::unique_ptr<CQvThreadProcessData> m_pMsgThread;  // four priority rings of 100
    std::atomic<int> m_nPendingId;
    unsigned char m_address[32];
    CQvMutexX m_userLock;
    int m_nUsers;
    std::atomic<int> m_nClosing;
};
