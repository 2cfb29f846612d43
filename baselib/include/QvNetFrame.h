// Two framings of a TCP byte stream, as the TCP message channel uses them.
//
// The send block: messages cut into fixed 1320-byte blocks (CRC, head flag, total length,
// index x 2048 + chunk length, 1300 data bytes, nonce), all 32-bit fields little-endian as
// the hosts are. The pack: a 16-byte header (magic, 0, data length, 0) in front of at most
// 1300 bytes.
//
// The receive side of each framing is a state machine without a socket (the assemblers
// below); the socket functions read the stream and feed it to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "QvNet.h"
#include "QvOwner.h"

enum {
    QV_BLOCK_SIZE = 1320,
    QV_BLOCK_DATA = 1300,
    QV_PACK_HEAD_SIZE = 16,
    QV_PACK_WINDOW = 1600,
    // Largest message a peer may announce; a larger length is refused before allocating.
    QV_TCP_MSG_MAX = 16 * 1024 * 1024,
};

constexpr uint32_t QV_BLOCK_SINGLE = 0x9ac97dfdu;
constexpr uint32_t QV_BLOCK_FIRST = 0x8bc67df3u;
constexpr uint32_t QV_BLOCK_MIDDLE = 0xdac97cfdu;
constexpr uint32_t QV_BLOCK_LAST = 0x8ac67dfdu;
constexpr uint32_t QV_BLOCK_CLOSE = 0xdab97cfeu;
constexpr uint32_t QV_PACK_MAGIC = 0xfa12c3b7u;

struct QvSendBlock {
    uint32_t crc;
    uint32_t headFlag;
    uint32_t totalLen;
    uint32_t indexLen;  // index << 11 | chunk length
    unsigned char data[QV_BLOCK_DATA];
    uint32_t nonce;
};
static_assert(sizeof(QvSendBlock) == QV_BLOCK_SIZE, "a send block is 1320 bytes");

inline uint32_t QvBlockIndex(const QvSendBlock& b) { return b.indexLen >> 11; }
inline uint32_t QvBlockChunk(const QvSendBlock& b) { return b.indexLen & 0x7FFu; }

// The standard reflected CRC-32 table (built once, before main).
const uint32_t* QvCrc32Table();
uint32_t BitReflect(uint32_t value, int bits);
void BuildCrc32Table(uint32_t* table);
// CRC-32 (reflected, initial 0xFFFFFFFF, final complement) of a byte run.
uint32_t QvCrc32(const unsigned char* data, size_t len);
// A block's CRC covers its nonce only.
int CheckBlockCrc(const QvSendBlock* block);
void SetBlockCrc(QvSendBlock* block);

int single_send_one_netblock(QV_SOCKET s, const unsigned char* data, int len);
int single_send_sendblock(QV_SOCKET s, const unsigned char* data, int len);
int single_send_close_block(QV_SOCKET s);
int single_recive_one_netblock(QV_SOCKET s, unsigned char* buf, int len);
// 0: a whole message (*msg malloc'd, *len its length; the caller frees it), 1: the peer
// closed the channel, 2: a message dropped as invalid (*len 0), -1: the stream failed.
// *msg is set only for result 0.
int single_receive_sendblock(QV_SOCKET s, unsigned char** msg, int* len);

int single_send_pack(QV_SOCKET s, const unsigned char* data, int len);
// The first offset (0 to 1595) of the pack magic in a window of 1600 bytes, or -1.
int FindPackHead(const unsigned char* window);
// The number of packs received (each data pointer malloc'd, the caller frees them), or -1
// (nothing is handed out then).
int single_receive_packs(QV_SOCKET s, unsigned char** datas, int* lens, int count);

// ---------------------------------------------------------------------- assemblers
//
// An assembler is fed the stream in whatever pieces the reader got. It takes bytes only up
// to the end of the step it is in, so it never takes a byte behind the message it
// assembles: those stay with the caller for the next assembler. Wanted() is the read that
// exactly completes the step, which is how the socket functions read. One assembler serves
// one message (one call of its socket function); after its outcome it takes no more bytes.

using QvFrameBuffer = QvMallocPtr<unsigned char>;

class CQvFrameAssembler {
public:
    virtual ~CQvFrameAssembler() = default;
    CQvFrameAssembler(const CQvFrameAssembler&) = delete;
    CQvFrameAssembler& operator=(const CQvFrameAssembler&) = delete;

    // The bytes that complete the current step (at least 1); 0 once there is an outcome.
    int Wanted() const { return m_outcome ? 0 : m_want - m_have; }
    // Takes bytes from data, at most len (*used, when given, says how many), and acts on
    // each step they complete. The outcome once there is one; nothing while more is wanted.
    std::optional<int> Feed(const unsigned char* data, int len, int* used = nullptr);
    std::optional<int> Outcome() const { return m_outcome; }

protected:
    CQvFrameAssembler() = default;
    // The next step: want bytes, stored from target on.
    void Expect(unsigned char* target, int want);
    // Acts on a completed step: an outcome, or nothing after Expect of the next step.
    virtual std::optional<int> OnStep() = 0;

private:
    unsigned char* m_target = nullptr;
    int m_want = 0;
    int m_have = 0;
    std::optional<int> m_outcome;
};

// One message of send blocks. Outcomes as single_receive_sendblock gives them: 0 a whole
// message (TakeMessage hands it out), 1 the peer closed the channel, 2 the message was
// dropped as invalid, -1 a first block with an index other than 0.
class CQvSendBlockAssembler : public CQvFrameAssembler {
public:
    CQvSendBlockAssembler();
    // After outcome 0: the message (malloc'd, the caller frees it) and its length; null
    // with length 0 otherwise.
    unsigned char* TakeMessage(int* len);

protected:
    std::optional<int> OnStep() override;

private:
    std::optional<int> OnFirst(uint32_t index, uint32_t chunk);
    std::optional<int> OnMiddle(uint32_t index, uint32_t chunk);
    std::optional<int> OnLast(uint32_t chunk);
    std::optional<int> OnSingle(uint32_t index, uint32_t chunk);
    bool Append(uint32_t chunk);
    void Resynchronise(uint32_t index, uint32_t chunk);
    int Drop(int result);
    unsigned char* Raw() { return reinterpret_cast<unsigned char*>(&m_block); }

    QvSendBlock m_block{};
    bool m_resynced = false;  // the block in reading began with bytes kept by a resynchronisation
    QvFrameBuffer m_message;  // the message being assembled, or the finished one
    uint32_t m_total = 0;
    uint32_t m_assembled = 0;
    uint32_t m_highest = 0;
    int m_length = 0;
};

// Up to count packs (count of at least 1). Outcomes as single_receive_packs gives them:
// the number of packs (Take hands them out), or -1.
class CQvPackAssembler : public CQvFrameAssembler {
public:
    explicit CQvPackAssembler(int count);
    // After a positive outcome: the packs into the first entries of the arrays (each data
    // malloc'd, the caller frees them); the number handed out, 0 before such an outcome.
    int Take(unsigned char** datas, int* lens);

protected:
    std::optional<int> OnStep() override;

private:
    enum class Step { Head, Window, HeadRest, Data };
    std::optional<int> OnHead();
    std::optional<int> WalkWindow(int pos);
    std::optional<int> OnHeadRest();
    unsigned char* AddPack(const unsigned char* head, int* len);
    std::optional<int> FillPack(unsigned char* data, int have, int len);
    void ExpectStep(Step step, unsigned char* target, int want);
    int Fail();

    int m_count;
    Step m_step = Step::Head;
    unsigned char m_window[QV_PACK_WINDOW]{};
    unsigned char m_head[QV_PACK_HEAD_SIZE]{};
    int m_headLeft = 0;  // bytes of m_head that came from the end of the window
    std::vector<QvFrameBuffer> m_datas;
    std::vector<int> m_lens;
};
