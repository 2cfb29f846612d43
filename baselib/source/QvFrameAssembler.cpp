// The receive side of the send-block and pack framings, without a socket.
#include <algorithm>
#include <cstring>

#include "QvNetFrame.h"
#include "log4z.h"

namespace {

// Only these four flags carry data. A close block and any unknown flag do not.
bool IsDataFlag(uint32_t flag) {
    return flag == QV_BLOCK_SINGLE || flag == QV_BLOCK_FIRST || flag == QV_BLOCK_MIDDLE || flag == QV_BLOCK_LAST;
}

// A 32-bit field in the hosts' byte order, at any offset.
uint32_t Word(const unsigned char* p) {
    uint32_t v;
    // memcpy reads the word at an unaligned offset without a misaligned access.
    memcpy(&v, p, sizeof(v));
    return v;
}

// The data length of a pack header, or -1 when it is longer than a pack may be.
int PackDataLen(const unsigned char* head) {
    // The pack's data length is the header's third word, at offset 8.
    uint32_t len = Word(head + 8);
    if (len > QV_BLOCK_DATA) {
        LOGE("tcp pack length:%u is longer than %d!", len, QV_BLOCK_DATA);
        return -1;
    }
    return static_cast<int>(len);
}

}  // namespace

// Returns the first offset in the window where the magic word starts, or -1 when there is none or
// the window is null.
int FindPackHead(const unsigned char* window) {
    if (!window) return -1;
    for (int i = 0; i <= QV_PACK_WINDOW - 5; ++i) {
        if (Word(window + i) == QV_PACK_MAGIC) return i;
    }
    return -1;
}

// ------------------------------------------------------------------------- feeding

std::optional<int> CQvFrameAssembler::Feed(const unsigned char* data, int len, int* used) {
    // Bytes go into the buffer set by Expect until it holds m_want bytes. Then OnStep decides the
    // outcome or sets up the next buffer. Once an outcome is set, later calls take no bytes. That
    // outcome stays set until the assembler is replaced.
    int taken = 0;
    if (data && len > 0) {
        while (!m_outcome && taken < len) {
            int n = std::min(len - taken, m_want - m_have);
            memcpy(m_target + m_have, data + taken, static_cast<size_t>(n));
            m_have += n;
            taken += n;
            // Only a full buffer makes a step, so one step can be split over any number of calls.
            if (m_have == m_want) m_outcome = OnStep();
        }
    }
    // taken tells the caller where the bytes of the next message begin when an outcome stopped the
    // copy early.
    if (used) *used = taken;
    return m_outcome;
}

void CQvFrameAssembler::Expect(unsigned char* target, int want) {
    m_target = target;
    m_want = want;
    // The next bytes fill the target from its start.
    m_have = 0;
}

// --------------------------------------------------------------------- send blocks

CQvSendBlockAssembler::CQvSendBlockAssembler() { Expect(Raw(), QV_BLOCK_SIZE); }

// A message is handed out only after outcome 0. The buffer's ownership passes to the caller. A
// second call finds it gone and returns null with a length of 0.
unsigned char* CQvSendBlockAssembler::TakeMessage(int* len) {
    if (Outcome() != 0 || !m_message) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = m_length;
    return m_message.release();
}

// Discards any partly built message and returns the code that becomes the outcome.
int CQvSendBlockAssembler::Drop(int result) {
    m_message.reset();
    return result;
}

// Outcomes are: 0 for a complete message, 1 for a close block, 2 for a dropped message, -1 for a
// first block whose index is not 0, and nullopt to keep reading. The next block is set up before
// the dispatch, so Resynchronise can replace it.
std::optional<int> CQvSendBlockAssembler::OnStep() {
    if (m_resynced) LOGI("recv one full sendblock");
    m_resynced = false;
    Expect(Raw(), QV_BLOCK_SIZE);  // a whole next block, unless a resynchronisation keeps bytes

    uint32_t index = QvBlockIndex(m_block);
    uint32_t chunk = QvBlockChunk(m_block);
    // The chunk length is checked only for data blocks. A close block or an unknown flag may carry
    // any value there.
    if (IsDataFlag(m_block.headFlag) && chunk > QV_BLOCK_DATA) {
        LOGE("TCP recv block chunk:%u longer than %d, drop the message!", chunk, QV_BLOCK_DATA);
        return Drop(2);
    }
    switch (m_block.headFlag) {
        case QV_BLOCK_FIRST: return OnFirst(index, chunk);
        case QV_BLOCK_MIDDLE: return OnMiddle(index, chunk);
        case QV_BLOCK_LAST: return OnLast(chunk);
        case QV_BLOCK_SINGLE: return OnSingle(index, chunk);
        case QV_BLOCK_CLOSE: return Drop(1);
        default: Resynchronise(index, chunk); return std::nullopt;
    }
}

std::optional<int> CQvSendBlockAssembler::OnFirst(uint32_t index, uint32_t chunk) {
    if (index != 0) {
        LOGE("TCP recv block is invalid, %d", static_cast<int>(index));
        return Drop(-1);
    }
    m_message.reset();  // a new first block replaces an unfinished message
    uint32_t total = m_block.totalLen;
    // total may not be smaller than the first chunk. A zero total still gets a one-byte buffer, so
    // a null result from malloc always means it failed.
    if (total > QV_TCP_MSG_MAX || total < chunk) {
        LOGE("TCP recv message length:%u is invalid, drop it!", total);
        return Drop(2);
    }
    m_message.reset(static_cast<unsigned char*>(malloc(total ? total : 1)));
    if (!m_message) {
        LOGE("recv one tcp packet but malloc failed!");
        return Drop(2);
    }
    m_total = total;
    memcpy(m_message.get(), m_block.data, chunk);
    m_assembled = chunk;
    // Resetting to 0 means the first middle block needs an index of 1 or more.
    m_highest = 0;
    return std::nullopt;
}

std::optional<int> CQvSendBlockAssembler::OnMiddle(uint32_t index, uint32_t chunk) {
    // Middle indexes must rise strictly. After index 3, a block with index 3 or 2 drops the
    // message. So does a middle block after a first block with an empty chunk.
    if (!m_message || m_assembled == 0 || index <= m_highest) {
        LOGE("TCP recv block is invalid, %d, %d, %d", static_cast<int>(m_assembled), static_cast<int>(m_highest),
             static_cast<int>(index));
        return Drop(2);
    }
    if (!Append(chunk)) return Drop(2);
    m_highest = index;
    return std::nullopt;
}

std::optional<int> CQvSendBlockAssembler::OnLast(uint32_t chunk) {
    if (!m_message || m_assembled == 0) {
        LOGE("TCP recv block(tail) is invalid");
        return Drop(2);
    }
    if (!Append(chunk)) return Drop(2);
    // The length is the number of bytes assembled, which can be less than the total the first
    // block announced. The last block's index is not checked.
    m_length = static_cast<int>(m_assembled);
    return 0;
}

std::optional<int> CQvSendBlockAssembler::OnSingle(uint32_t index, uint32_t chunk) {
    // Only single blocks carry a CRC that is checked here.
    if (!CheckBlockCrc(&m_block)) {
        LOGE("recv one tcp packet with wrong crc!");
        return Drop(2);
    }
    if (index != 1) {
        LOGE("TCP recv block is invalid, %d", static_cast<int>(index));
        return Drop(2);
    }
    m_message.reset(static_cast<unsigned char*>(malloc(chunk ? chunk : 1)));
    if (!m_message) {
        LOGE("recv one tcp packet but malloc failed!");
        return Drop(2);
    }
    memcpy(m_message.get(), m_block.data, chunk);
    m_length = static_cast<int>(chunk);
    return 0;
}

bool CQvSendBlockAssembler::Append(uint32_t chunk) {
    // Chunks together never run past the length the first block announced.
    if (m_assembled + chunk > m_total) {
        LOGE("TCP recv blocks overrun the message length:%u, drop it!", m_total);
        return false;
    }
    memcpy(m_message.get() + m_assembled, m_block.data, chunk);
    m_assembled += chunk;
    return true;
}

void CQvSendBlockAssembler::Resynchronise(uint32_t index, uint32_t chunk) {
    LOGE("sendblock.unHeadFlags is undefined:%u sendblock.unPackLen=%u, sendblock.nIndex=%d, sendblock.nLen =%d!",
         m_block.headFlag, m_block.totalLen, static_cast<int>(index), static_cast<int>(chunk));
    unsigned char* raw = Raw();
    // Starting at 5 means the new block begins at offset 1 or later, never at the same start that
    // failed. For example, a flag found at offset 10 means the block began at 6. The code keeps
    // QV_BLOCK_SIZE - 6 bytes and waits for 6 more.
    for (int i = 5; i <= QV_BLOCK_SIZE - 4; ++i) {
        if (!IsDataFlag(Word(raw + i))) continue;
        // The flag is the block's second field: the block began 4 bytes earlier, and the
        // next bytes of the stream complete it.
        int kept = QV_BLOCK_SIZE + 4 - i;
        memmove(raw, raw + i - 4, static_cast<size_t>(kept));
        Expect(raw + kept, QV_BLOCK_SIZE - kept);
        m_resynced = true;
        LOGI("find PACK_HEAD_FLAGS, recv residual pack data. goto cont");
        return;
    }
    // With no flag found, the whole block is discarded and the next block is read from the bytes
    // that follow.
    LOGI("not find PACK_HEAD_FLAGS. goto cont");
}

// --------------------------------------------------------------------------- packs

CQvPackAssembler::CQvPackAssembler(int count) : m_count(count > 0 ? count : 1) {
    // At least one pack is always allowed per round. The first header is read straight into the
    // window.
    ExpectStep(Step::Head, m_window, QV_PACK_HEAD_SIZE);
}

// Returns packs only after a positive outcome. The caller's arrays need room for the count given
// to the constructor, because no round collects more packs than that. Ownership of each buffer
// passes to the caller.
int CQvPackAssembler::Take(unsigned char** datas, int* lens) {
    std::optional<int> outcome = Outcome();
    if (!outcome || *outcome <= 0 || !datas || !lens) return 0;
    int n = static_cast<int>(m_datas.size());
    for (int i = 0; i < n; ++i) {
        datas[i] = m_datas[i].release();
        lens[i] = m_lens[i];
    }
    m_datas.clear();
    m_lens.clear();
    return n;
}

void CQvPackAssembler::ExpectStep(Step step, unsigned char* target, int want) {
    m_step = step;
    Expect(target, want);
}

// Discards every pack gathered this round and makes the outcome -1.
int CQvPackAssembler::Fail() {
    m_datas.clear();
    m_lens.clear();
    return -1;
}

std::optional<int> CQvPackAssembler::OnStep() {
    switch (m_step) {
        case Step::Head: return OnHead();
        case Step::Window: {
            int pos = FindPackHead(m_window);
            if (pos < 0) {
                LOGW("cannot found tcp pack head in a MTU!");
                return Fail();
            }
            return WalkWindow(pos);
        }
        case Step::HeadRest: return OnHeadRest();
        case Step::Data: break;
    }
    // A pack finished from the stream ends the round, even when fewer packs than the count were
    // gathered.
    return static_cast<int>(m_datas.size());  // the last pack's data is complete
}

unsigned char* CQvPackAssembler::AddPack(const unsigned char* head, int* len) {
    *len = PackDataLen(head);
    if (*len < 0) return nullptr;
    // A zero-length pack still gets a one-byte buffer, so a null result from malloc means only
    // that it failed. A length that is too long fails before any allocation.
    QvFrameBuffer data(static_cast<unsigned char*>(malloc(*len ? static_cast<size_t>(*len) : 1)));
    if (!data) return nullptr;
    m_datas.push_back(std::move(data));
    m_lens.push_back(*len);
    return m_datas.back().get();
}

std::optional<int> CQvPackAssembler::FillPack(unsigned char* data, int have, int len) {
    // have >= len means the pack lay wholly in the window or has no data.
    if (have >= len) return static_cast<int>(m_datas.size());
    ExpectStep(Step::Data, data + have, len - have);
    return std::nullopt;
}

std::optional<int> CQvPackAssembler::OnHead() {
    if (Word(m_window) != QV_PACK_MAGIC) {
        // Out of step: look for the next header in a window of 1600 bytes.
        ExpectStep(Step::Window, m_window + QV_PACK_HEAD_SIZE, QV_PACK_WINDOW - QV_PACK_HEAD_SIZE);
        return std::nullopt;
    }
    int len = 0;
    unsigned char* data = AddPack(m_window, &len);
    if (!data) return Fail();
    return FillPack(data, 0, len);
}

std::optional<int> CQvPackAssembler::WalkWindow(int pos) {
    // Packs are read one after another through the window. For example, if a header leaves 100
    // bytes in the window and announces 200, those 100 bytes are copied and the other 100 are read
    // from the stream.
    while (static_cast<int>(m_datas.size()) < m_count) {
        int left = QV_PACK_WINDOW - pos;
        // A pack that ended exactly at the window's end completes the round.
        if (left == 0) return static_cast<int>(m_datas.size());  // the window ended at a pack boundary
        if (left < QV_PACK_HEAD_SIZE) {
            // The start of a header: the rest of it follows, then its data.
            memcpy(m_head, m_window + pos, static_cast<size_t>(left));
            m_headLeft = left;
            // m_head collects the header from its first bytes in the window and the rest read from
            // the stream.
            ExpectStep(Step::HeadRest, m_head + left, QV_PACK_HEAD_SIZE - left);
            return std::nullopt;
        }
        if (Word(m_window + pos) != QV_PACK_MAGIC) {
            LOGE("Head is invalid! pos:%d", pos);
            return Fail();
        }
        int len = 0;
        unsigned char* data = AddPack(m_window + pos, &len);
        if (!data) return Fail();
        int inWindow = QV_PACK_WINDOW - pos - QV_PACK_HEAD_SIZE;
        int here = std::min(len, inWindow);
        memcpy(data, m_window + pos + QV_PACK_HEAD_SIZE, static_cast<size_t>(here));
        if (len > inWindow) return FillPack(data, here, len);  // completed from the stream
        pos += QV_PACK_HEAD_SIZE + len;
    }
    // The caller's arrays are full while the window still holds bytes: those are lost,
    // and the next call finds its way back into step.
    if (pos < QV_PACK_WINDOW) LOGW("Undefined branch!! %d bytes left in the window", QV_PACK_WINDOW - pos);
    return static_cast<int>(m_datas.size());
}

std::optional<int> CQvPackAssembler::OnHeadRest() {
    // The joined header must start with the magic word, or the whole round fails.
    if (Word(m_head) != QV_PACK_MAGIC) {
        LOGE("Head is invalid! nLenLeft=%d", m_headLeft);
        return Fail();
    }
    int len = 0;
    unsigned char* data = AddPack(m_head, &len);
    if (!data) return Fail();
    return FillPack(data, 0, len);
}
