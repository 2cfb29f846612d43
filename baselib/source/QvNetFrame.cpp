// The send-block and pack framings on a TCP socket: the CRC, the senders, and the
// receivers, which read the stream and feed it to the assemblers.
#include "QvNetFrame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sys/socket.h>

#include "log4z.h"

// -------------------------------------------------------------------------- CRC-32

uint32_t BitReflect(uint32_t value, int bits) {
    // Reverses the low bits bits of value: BitReflect(0x01, 8) is 0x80 and BitReflect(0x06, 8) is
    // 0x60.
    uint32_t out = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & 1u) out |= 1u << (bits - 1 - i);
        value >>= 1;
    }
    return out;
}

// Works each entry bit by bit from the reflected index and reflects the result, giving the table
// for a CRC that shifts right, as QvCrc32 does.
void BuildCrc32Table(uint32_t* table) {
    const uint32_t poly = 0x04C11DB7u;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = BitReflect(i, 8) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : (crc << 1);
        table[i] = BitReflect(crc, 32);
    }
}

// Built once on first use; the language makes that initialisation thread-safe, so every caller
// gets the finished table.
const uint32_t* QvCrc32Table() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        BuildCrc32Table(t.data());
        return t;
    }();
    return table.data();
}

uint32_t QvCrc32(const unsigned char* data, size_t len) {
    const uint32_t* table = QvCrc32Table();
    uint32_t crc = 0xFFFFFFFFu;
    // Starts from all ones and inverts at the end, so len 0 gives 0.
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
    return ~crc;
}

// -------------------------------------------------------------------- send blocks

namespace {

// The check covers only the nonce, not the header or the data.
uint32_t NonceCrc(const QvSendBlock* block) {
    return QvCrc32(reinterpret_cast<const unsigned char*>(&block->nonce), sizeof(block->nonce));
}

// 0..10000. rand() reaches 2^31 - 1 here, so the draw is taken to 15 bits first: the
// product must not overflow.
uint32_t NewNonce() { return static_cast<uint32_t>((static_cast<int64_t>(rand() % 32768) * 10000) / 32767); }

int SendBlockRaw(QV_SOCKET s, const QvSendBlock& b) {
    return single_send_raw(s, reinterpret_cast<const unsigned char*>(&b), QV_BLOCK_SIZE);
}

// Reads what the assembler wants until it has an outcome; -1 when the stream fails.
int ReadThrough(QV_SOCKET s, CQvFrameAssembler& assembler) {
    // Each round reads exactly what the assembler wants, capped at the buffer, without giving up
    // on time-outs, until Feed returns an outcome.
    unsigned char buf[QV_PACK_WINDOW];
    for (;;) {
        int want = std::min(assembler.Wanted(), static_cast<int>(sizeof(buf)));
        if (want <= 0 || !single_receive_full(s, buf, want, 0)) return -1;
        if (std::optional<int> outcome = assembler.Feed(buf, want)) return *outcome;
    }
}

}  // namespace

int CheckBlockCrc(const QvSendBlock* block) {
    uint32_t computed = NonceCrc(block);
    if (block->crc != computed) {
        LOGE("check error. block crc=%d, computer crc=%d!!!", static_cast<int>(block->crc), static_cast<int>(computed));
        return 0;
    }
    return 1;
}

void SetBlockCrc(QvSendBlock* block) { block->crc = NonceCrc(block); }

// One send call; any non-negative result counts as sent. indexLen holds the index above the low 11
// bits and the length in them: 100 bytes gives 0x800 | 0x64 = 0x864.
int single_send_one_netblock(QV_SOCKET s, const unsigned char* data, int len) {
    if (len < 0 || len > QV_BLOCK_DATA || (len > 0 && !data)) return 0;
    QvSendBlock b{};
    b.headFlag = QV_BLOCK_SINGLE;
    b.totalLen = static_cast<uint32_t>(len);
    b.indexLen = (1u << 11) | static_cast<uint32_t>(len);
    if (len) memcpy(b.data, data, static_cast<size_t>(len));
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    return send(s, &b, sizeof(b), MSG_NOSIGNAL) < 0 ? 0 : 1;
}

// Nonce and CRC are set once and shared by all blocks, each carrying the total length. 2 *
// QV_BLOCK_DATA + 1 bytes go as FIRST, MIDDLE, LAST with indices 0, 1, 2 and chunks full, full, 1;
// exactly 2 * QV_BLOCK_DATA as FIRST and LAST.
int single_send_sendblock(QV_SOCKET s, const unsigned char* data, int len) {
    if (len < 0 || (len > 0 && !data)) return 0;
    QvSendBlock b{};
    b.totalLen = static_cast<uint32_t>(len);
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    if (len <= QV_BLOCK_DATA) {
        b.headFlag = QV_BLOCK_SINGLE;
        b.indexLen = (1u << 11) | static_cast<uint32_t>(len);
        if (len) memcpy(b.data, data, static_cast<size_t>(len));
        return SendBlockRaw(s, b);
    }
    int offset = 0;
    for (uint32_t index = 0; offset < len; ++index) {
        int chunk = len - offset > QV_BLOCK_DATA ? QV_BLOCK_DATA : len - offset;
        bool last = offset + chunk >= len;
        b.headFlag = index == 0 ? QV_BLOCK_FIRST : (last ? QV_BLOCK_LAST : QV_BLOCK_MIDDLE);
        b.indexLen = (index << 11) | static_cast<uint32_t>(chunk);
        memcpy(b.data, data + offset, static_cast<size_t>(chunk));
        if (!SendBlockRaw(s, b)) return 0;
        offset += chunk;
    }
    return 1;
}

int single_send_close_block(QV_SOCKET s) {
    QvSendBlock b{};
    b.headFlag = QV_BLOCK_CLOSE;
    b.nonce = NewNonce();
    SetBlockCrc(&b);
    if (!SendBlockRaw(s, b)) {
        LOGE("TCP send normally close msg failed!");
        return 0;
    }
    return 1;
}

// Reads a whole block, giving up on a receive time-out, and copies only its chunk; flag and CRC
// are not checked here. buf must still hold QV_BLOCK_SIZE bytes.
int single_recive_one_netblock(QV_SOCKET s, unsigned char* buf, int len) {
    if (!buf || len < QV_BLOCK_SIZE) {
        LOGE("single_recive_one_netblock failed!! strbuf:%p  len:%d!", static_cast<void*>(buf), len);
        return 0;
    }
    QvSendBlock b;
    if (!single_receive_full(s, reinterpret_cast<unsigned char*>(&b), QV_BLOCK_SIZE, 1)) return 0;
    uint32_t chunk = QvBlockChunk(b);
    if (chunk > QV_BLOCK_DATA) {
        LOGE("TCP recv block chunk:%u longer than %d!", chunk, QV_BLOCK_DATA);
        return 0;
    }
    memcpy(buf, b.data, chunk);
    return 1;
}

// Both outputs are cleared first, so every failure leaves them empty; 0 means a whole message was
// assembled.
int single_receive_sendblock(QV_SOCKET s, unsigned char** msg, int* len) {
    if (!msg || !len) return -1;
    *msg = nullptr;
    *len = 0;
    CQvSendBlockAssembler blocks;
    int result = ReadThrough(s, blocks);
    if (result == 0) *msg = blocks.TakeMessage(len);
    return result;
}

// -------------------------------------------------------------------------- packs

int single_send_pack(QV_SOCKET s, const unsigned char* data, int len) {
    // The head is four words, the magic, 0, the length and 0, in host byte order, sent with the
    // data in one call; a short send returns 0 without sending the rest.
    if (len > QV_BLOCK_DATA) {
        LOGE("Data need to send is too long:%d, drop it!", len);
        return 0;
    }
    if (len < 0 || (len > 0 && !data)) return 0;
    unsigned char buf[QV_PACK_HEAD_SIZE + QV_BLOCK_DATA];
    uint32_t head[4] = {QV_PACK_MAGIC, 0, static_cast<uint32_t>(len), 0};
    memcpy(buf, head, sizeof(head));
    if (len) memcpy(buf + QV_PACK_HEAD_SIZE, data, static_cast<size_t>(len));
    int want = len + QV_PACK_HEAD_SIZE;
    ssize_t sent = send(s, buf, static_cast<size_t>(want), MSG_NOSIGNAL);
    if (sent < 0) {
        LOGE("Data send with tcp channel failed!");
        return 0;
    }
    if (sent != want) {
        LOGE("Data send:%d bytes != %d with tcp channel!", static_cast<int>(sent), want);
        return 0;
    }
    return 1;
}

// All count slots are cleared first; packs are handed out only on a positive outcome.
int single_receive_packs(QV_SOCKET s, unsigned char** datas, int* lens, int count) {
    if (!datas || !lens || count <= 0) return -1;
    for (int i = 0; i < count; ++i) {
        datas[i] = nullptr;
        lens[i] = 0;
    }
    CQvPackAssembler packs(count);
    int result = ReadThrough(s, packs);
    if (result > 0) packs.Take(datas, lens);
    return result;
}
