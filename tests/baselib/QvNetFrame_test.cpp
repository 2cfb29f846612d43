/*
 * Tests two framings for byte messages on a stream socket. Send blocks are fixed-size frames: each
 * carries up to 1300 bytes of one message with a position flag, a word packing index and chunk
 * length, the total length, a nonce and a CRC. Packs are a 16-byte head starting with
 * QV_PACK_MAGIC followed by the data, searched for within a QV_PACK_WINDOW-byte window. The socket
 * send and receive functions are run over a socketpair. The incremental assemblers are fed the
 * same streams cut into many piece sizes and must consume exactly their message's bytes. Invalid
 * streams are dropped, and reading resynchronises after stray bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "QvNetFrame.h"

namespace {

// A connected stream pair: what one end writes the other reads.
struct Pipe {
    // End a is written by the test and end b is read by the code under test.
    int a = -1, b = -1;
    Pipe() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = sv[0];
        b = sv[1];
    }
    ~Pipe() {
        close(a);
        close(b);
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    void Write(const void* p, size_t n) { ASSERT_EQ(send(a, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
    // Shutting a's write side makes reads on b see end of stream.
    void EndWrites() { shutdown(a, SHUT_WR); }
};

// A position-dependent pattern (v[0] = 3, v[1] = 10, wrapping mod 256), so a chunk copied from the
// wrong offset fails the comparison.
std::vector<unsigned char> Bytes(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// The index goes above bit 11 and the chunk length into the low 11 bits; index 3 with chunk 1
// gives 3 << 11 | 1 = 6145. SetBlockCrc runs last so the CRC covers the final fields.
QvSendBlock Block(uint32_t flag, uint32_t total, uint32_t index, uint32_t chunk, unsigned char fill = 0x5A) {
    QvSendBlock b{};
    b.headFlag = flag;
    b.totalLen = total;
    b.indexLen = (index << 11) | chunk;
    memset(b.data, fill, sizeof(b.data));
    b.nonce = 1234;
    SetBlockCrc(&b);
    return b;
}

}  // namespace

// Even an empty message goes out as one SINGLE block with chunk 0; 1301 bytes need two blocks, the
// second carrying 1 byte.
TEST(QvSendBlock, MessagesAreCutIntoIndexedBlocks) {
    struct Case {
        int len;
        std::vector<uint32_t> flags;
        std::vector<uint32_t> chunks;
    } cases[] = {
        {0, {QV_BLOCK_SINGLE}, {0}},
        {1300, {QV_BLOCK_SINGLE}, {1300}},
        {1301, {QV_BLOCK_FIRST, QV_BLOCK_LAST}, {1300, 1}},
        {2600, {QV_BLOCK_FIRST, QV_BLOCK_LAST}, {1300, 1300}},
        {3900, {QV_BLOCK_FIRST, QV_BLOCK_MIDDLE, QV_BLOCK_LAST}, {1300, 1300, 1300}},
    };
    for (const auto& c : cases) {
        Pipe p;
        auto data = Bytes(static_cast<size_t>(c.len));
        ASSERT_EQ(single_send_sendblock(p.a, data.data(), c.len), 1);
        uint32_t nonce = 0, crc = 0;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            QvSendBlock b;
            ASSERT_EQ(recv(p.b, &b, sizeof(b), MSG_WAITALL), static_cast<ssize_t>(sizeof(b)));
            EXPECT_EQ(b.headFlag, c.flags[i]) << c.len << " block " << i;
            // A SINGLE block carries index 1; multi-block messages count from 0, so 3900 bytes
            // give indexes 0, 1 and 2.
            uint32_t index = c.flags[i] == QV_BLOCK_SINGLE ? 1 : static_cast<uint32_t>(i);
            EXPECT_EQ(b.indexLen >> 11, index);
            EXPECT_EQ(b.indexLen & 0x7FF, c.chunks[i]);
            EXPECT_EQ(b.totalLen, static_cast<uint32_t>(c.len));
            EXPECT_LE(b.nonce, 10000u);
            EXPECT_EQ(CheckBlockCrc(&b), 1);
            if (i == 0) {
                nonce = b.nonce;
                crc = b.crc;
            }
            // Every block of one message repeats the first block's nonce and CRC.
            EXPECT_EQ(b.nonce, nonce);
            EXPECT_EQ(b.crc, crc);
            if (c.chunks[i]) {
                // Chunk i must equal the message bytes from offset i * 1300.
                EXPECT_EQ(memcmp(b.data, data.data() + i * 1300, c.chunks[i]), 0);
            }
        }
    }
    // The CRC is the standard CRC-32 of the nonce bytes.
    EXPECT_EQ(QvCrc32(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xCBF43926u);
}

// Outcomes of single_receive_sendblock: 0 with a message, 1 for a close block with no message, and
// -1 once the peer has ended its writes.
TEST(QvSendBlock, RoundTripAndClose) {
    Pipe p;
    auto data = Bytes(3901);
    // 3901 bytes travel as four blocks, the last carrying 1 byte.
    ASSERT_EQ(single_send_sendblock(p.a, data.data(), 3901), 1);
    ASSERT_EQ(single_send_sendblock(p.a, data.data(), 10), 1);
    ASSERT_EQ(single_send_close_block(p.a), 1);
    unsigned char* msg = nullptr;
    int len = 0;
    ASSERT_EQ(single_receive_sendblock(p.b, &msg, &len), 0);
    ASSERT_EQ(len, 3901);
    EXPECT_EQ(memcmp(msg, data.data(), 3901), 0);
    free(msg);
    ASSERT_EQ(single_receive_sendblock(p.b, &msg, &len), 0);
    EXPECT_EQ(len, 10);
    free(msg);
    EXPECT_EQ(single_receive_sendblock(p.b, &msg, &len), 1);
    EXPECT_EQ(msg, nullptr);
    p.EndWrites();
    EXPECT_EQ(single_receive_sendblock(p.b, &msg, &len), -1);
}

TEST(QvSendBlock, InvalidStreamsDropTheMessage) {
    struct Case {
        const char* what;
        std::vector<QvSendBlock> blocks;
        const char* log;
    } cases[] = {
        {"middle index not above the highest",
         {Block(QV_BLOCK_FIRST, 3900, 0, 1300), Block(QV_BLOCK_MIDDLE, 3900, 0, 1300)},
         "TCP recv block is invalid, 1300, 0, 0"},
        {"last without first", {Block(QV_BLOCK_LAST, 100, 1, 100)}, "TCP recv block(tail) is invalid"},
        {"chunks beyond the announced total",
         {Block(QV_BLOCK_FIRST, 1400, 0, 1300), Block(QV_BLOCK_LAST, 1400, 1, 1300)},
         "overrun the message length:1400"},
        {"announced total beyond the cap", {Block(QV_BLOCK_FIRST, 0x7fffffff, 0, 1300)}, "length:2147483647 is invalid"},
        {"chunk field beyond the data area", {Block(QV_BLOCK_SINGLE, 2000, 1, 2000)}, "longer than 1300"},
        {"single with index 0", {Block(QV_BLOCK_SINGLE, 5, 0, 5)}, "TCP recv block is invalid, 0"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Pipe p;
        for (const auto& b : c.blocks) p.Write(&b, sizeof(b));
        // The outputs are preset to junk to show that a dropped message resets them to null and 0.
        unsigned char* msg = reinterpret_cast<unsigned char*>(1);
        int len = -1;
        EXPECT_EQ(single_receive_sendblock(p.b, &msg, &len), 2) << c.what;
        EXPECT_EQ(msg, nullptr) << c.what;
        EXPECT_EQ(len, 0) << c.what;
        EXPECT_TRUE(log.Contains(c.log)) << c.what;
    }

    LogCapture log;
    Pipe p;
    // Every field is valid; only the CRC is flipped.
    QvSendBlock bad = Block(QV_BLOCK_SINGLE, 5, 1, 5);
    bad.crc ^= 1;
    p.Write(&bad, sizeof(bad));
    unsigned char* msg = nullptr;
    int len = 0;
    EXPECT_EQ(single_receive_sendblock(p.b, &msg, &len), 2);
    EXPECT_TRUE(log.Contains("recv one tcp packet with wrong crc!"));
    EXPECT_TRUE(log.Contains("check error. block crc="));
}

TEST(QvSendBlock, ResynchronisesAStreamReadFromInsideABlock) {
    LogCapture log;
    Pipe p;
    QvSendBlock a = Block(QV_BLOCK_SINGLE, 5, 1, 5, 0);
    QvSendBlock b = Block(QV_BLOCK_SINGLE, 7, 1, 7, 0x42);
    // The stream starts 100 bytes inside block a. The reader first meets a flag it does not know,
    // then searches for a head flag and delivers block b whole.
    p.Write(reinterpret_cast<unsigned char*>(&a) + 100, sizeof(a) - 100);
    p.Write(&b, sizeof(b));
    unsigned char* msg = nullptr;
    int len = 0;
    ASSERT_EQ(single_receive_sendblock(p.b, &msg, &len), 0);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(msg[0], 0x42);
    free(msg);
    EXPECT_TRUE(log.Contains("sendblock.unHeadFlags is undefined:0"));
    EXPECT_TRUE(log.Contains("find PACK_HEAD_FLAGS, recv residual pack data. goto cont"));
    EXPECT_TRUE(log.Contains("recv one full sendblock"));
}

TEST(QvPack, SendReceiveAndResynchronise) {
    LogCapture log;
    Pipe p;
    auto big = Bytes(1301);
    // More than 1300 bytes is refused with 0 and a log line, and nothing is sent.
    EXPECT_EQ(single_send_pack(p.a, big.data(), 1301), 0);
    EXPECT_TRUE(log.Contains("Data need to send is too long:1301, drop it!"));

    ASSERT_EQ(single_send_pack(p.a, big.data(), 300), 1);
    unsigned char* datas[4];
    int lens[4];
    // The result is the number of packs handed out, at most 4 here; each data pointer must be
    // freed.
    ASSERT_EQ(single_receive_packs(p.b, datas, lens, 4), 1);
    EXPECT_EQ(lens[0], 300);
    EXPECT_EQ(memcmp(datas[0], big.data(), 300), 0);
    free(datas[0]);

    // Ten stray bytes, then a pack of 1000 and one of 1300 that runs past the window.
    unsigned char junk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    p.Write(junk, sizeof(junk));
    ASSERT_EQ(single_send_pack(p.a, big.data(), 1000), 1);
    ASSERT_EQ(single_send_pack(p.a, big.data() + 1, 1300), 1);
    // Both packs arrive from one call despite the junk in front of them.
    ASSERT_EQ(single_receive_packs(p.b, datas, lens, 4), 2);
    EXPECT_EQ(lens[0], 1000);
    EXPECT_EQ(lens[1], 1300);
    EXPECT_EQ(memcmp(datas[0], big.data(), 1000), 0);
    EXPECT_EQ(memcmp(datas[1], big.data() + 1, 1300), 0);
    free(datas[0]);
    free(datas[1]);

    // A header whose length lies is refused before anything is allocated.
    uint32_t lying[4] = {QV_PACK_MAGIC, 0, 5000, 0};
    p.Write(lying, sizeof(lying));
    // -1, with datas[0] set to null.
    EXPECT_EQ(single_receive_packs(p.b, datas, lens, 4), -1);
    EXPECT_EQ(datas[0], nullptr);

    // FindPackHead returns the offset of the magic word in the window, or -1 when there is none.
    unsigned char window[QV_PACK_WINDOW] = {};
    EXPECT_EQ(FindPackHead(window), -1);
    // A magic word starting 5 bytes before the window's end is still found.
    memcpy(window + 1595, &lying[0], 4);
    EXPECT_EQ(FindPackHead(window), 1595);
}

namespace {

using Chunk = std::vector<unsigned char>;

// What an assembler gave: its outcome, the stream offset behind its message and the data
// it handed out.
struct Got {
    // outcome is Feed's result, end is the stream offset the assembler stopped at, and data is
    // what it handed out; the defaulted == lets EXPECT_EQ compare whole vectors.
    int outcome;
    size_t end;
    std::vector<Chunk> data;
    bool operator==(const Got&) const = default;
};

// TakeMessage gives one allocated message or null; it is copied out and freed.
std::vector<Chunk> TakeAll(CQvSendBlockAssembler& a) {
    int len = 0;
    unsigned char* msg = a.TakeMessage(&len);
    if (!msg) return {};
    Chunk out(msg, msg + len);
    free(msg);
    return {out};
}

// Take fills up to four slots and returns how many; each is copied and freed.
std::vector<Chunk> TakeAll(CQvPackAssembler& a) {
    unsigned char* datas[4];
    int lens[4];
    std::vector<Chunk> out;
    int n = a.Take(datas, lens);
    for (int i = 0; i < n; ++i) {
        out.emplace_back(datas[i], datas[i] + lens[i]);
        free(datas[i]);
    }
    return out;
}

// Feeds the stream to one assembler after another (each made by make()) in pieces of cut
// bytes (0: all that is left), as long as they reach an outcome.
template <class Make>
std::vector<Got> FeedInPieces(const Chunk& stream, size_t cut, Make make) {
    // Only the bytes an assembler reports as used are consumed, so leftover bytes of a piece go to
    // the next assembler. The loop ends when the stream runs out without an outcome; with cut 7,
    // for example, each Feed gets at most 7 bytes.
    std::vector<Got> got;
    size_t pos = 0;
    for (;;) {
        auto a = make();
        std::optional<int> outcome;
        while (!outcome && pos < stream.size()) {
            size_t n = std::min(cut ? cut : stream.size(), stream.size() - pos);
            int used = 0;
            outcome = a->Feed(stream.data() + pos, static_cast<int>(n), &used);
            pos += static_cast<size_t>(used);
        }
        if (!outcome) return got;
        got.push_back({*outcome, pos, TakeAll(*a)});
    }
}

void Append(Chunk& stream, const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    stream.insert(stream.end(), b, b + n);
}

// A 16-byte head of magic, 0, length and 0, then len copies of fill.
void AppendPack(Chunk& stream, size_t len, unsigned char fill) {
    uint32_t head[4] = {QV_PACK_MAGIC, 0, static_cast<uint32_t>(len), 0};
    Append(stream, head, sizeof(head));
    stream.insert(stream.end(), len, fill);
}

// 0 feeds the whole rest at once. 15, 16 and 17 straddle a 16-byte pack head, and 1319, 1320 and
// 1321 straddle one block. 1584 and 1600 sit 16 bytes before and at the window's end.
const size_t kCuts[] = {0, 1, 7, 15, 16, 17, 1319, 1320, 1321, 1584, 1600, 5000};

}  // namespace

// The stream may come in any pieces: each assembler gives the same outcome, stops at the
// same byte (the rest belongs to the next message) and hands out the same data.
TEST(QvFrameAssembler, SendBlocksAreTheSameWhateverTheCut) {
    Chunk stream;
    QvSendBlock stray = Block(QV_BLOCK_SINGLE, 5, 1, 5, 0);
    Append(stream, reinterpret_cast<unsigned char*>(&stray) + 100, sizeof(stray) - 100);
    const QvSendBlock blocks[] = {
        Block(QV_BLOCK_FIRST, 3901, 0, 1300, 1), Block(QV_BLOCK_MIDDLE, 3901, 1, 1300, 2),
        Block(QV_BLOCK_MIDDLE, 3901, 2, 1300, 3), Block(QV_BLOCK_LAST, 3901, 3, 1, 4),
        Block(QV_BLOCK_SINGLE, 10, 1, 10, 5),     Block(QV_BLOCK_CLOSE, 0, 0, 0, 0),
    };
    for (const auto& b : blocks) Append(stream, &b, sizeof(b));

    Chunk message;
    for (unsigned char fill = 1; fill <= 3; ++fill) message.insert(message.end(), 1300, fill);
    message.push_back(4);
    // The stray tail is sizeof(stray) - 100 bytes, so the first message ends after 1220 plus four
    // block sizes.
    const size_t first = 1220 + 4 * QV_BLOCK_SIZE;  // the stray tail, then four blocks
    const std::vector<Got> expected = {
        {0, first, {message}},
        {0, first + QV_BLOCK_SIZE, {Chunk(10, 5)}},
        {1, first + 2 * QV_BLOCK_SIZE, {}},
    };
    for (size_t cut : kCuts) {
        LogCapture log;
        EXPECT_EQ(FeedInPieces(stream, cut, [] { return std::make_unique<CQvSendBlockAssembler>(); }), expected)
            << "pieces of " << cut;
        // The log line appears exactly once whatever the cut.
        EXPECT_EQ(log.Count("recv one full sendblock"), 1) << "pieces of " << cut;
    }
}

TEST(QvFrameAssembler, PacksAreTheSameWhateverTheCut) {
    // Out of step by 10 bytes; the third header straddles the end of the 1600-byte window
    // (it starts at 1590), the fourth pack follows in step.
    Chunk stream(10, 0xEE);
    AppendPack(stream, 1300, 'a');
    AppendPack(stream, 248, 'b');
    AppendPack(stream, 100, 'c');
    AppendPack(stream, 5, 'd');
    // Each pack adds a 16-byte head: 10 + 1316 + 264 + 116 = 1706, the end of pack c. The fourth
    // pack then ends 21 bytes (16 + 5) later.
    const size_t window = 10 + 1316 + 264 + 116;
    struct Case {
        int count;
        std::vector<Got> expected;
    } cases[] = {
        {4, {{3, window, {Chunk(1300, 'a'), Chunk(248, 'b'), Chunk(100, 'c')}}, {1, window + 21, {Chunk(5, 'd')}}}},
        // Arrays for one pack: the rest of the window is lost, and the stream from there on
        // (inside the third header) holds no further header.
        {1, {{1, QV_PACK_WINDOW, {Chunk(1300, 'a')}}}},
    };
    for (const auto& c : cases) {
        for (size_t cut : kCuts) {
            EXPECT_EQ(FeedInPieces(stream, cut, [&] { return std::make_unique<CQvPackAssembler>(c.count); }),
                      c.expected)
                << c.count << " packs, pieces of " << cut;
        }
    }
}
