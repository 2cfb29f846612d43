// Plays arbitrary bytes as the TCP channel's incoming stream, fed straight to the
// assemblers (no socket). The first byte picks the framing (bit 0: even for send blocks,
// odd for packs) and, for packs, the size of the caller's arrays (bits 1-2: 4 down to 1).
//
// The stream is fed four times, cut into reads in four ways: whole, as the socket
// functions read it (what the assembler wants), one byte at a time, and in pieces of
// random sizes. Each time an assembler has an outcome, the next one takes the rest of the
// stream. Every way must give the same outcomes, the same messages and the same message
// boundaries; no feed may take more than it was given, and a feed without an outcome takes
// all of it. Each piece is an exact-size heap block, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "QvNetFrame.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// What one way of feeding gave: per outcome its value, the stream offset behind it, and
// the data handed out.
struct Event {
    int outcome;
    size_t end;
    std::vector<std::vector<unsigned char>> data;
    bool operator==(const Event&) const = default;
};

enum class Cut { Whole, Wanted, Bytes, Random };

class Cutter {
public:
    Cutter(Cut how, uint64_t seed) : m_how(how), m_state(seed | 1) {}
    size_t Next(const CQvFrameAssembler& a, size_t left) {
        size_t n = left;
        switch (m_how) {
            case Cut::Whole: break;
            case Cut::Wanted: n = static_cast<size_t>(a.Wanted()); break;
            case Cut::Bytes: n = 1; break;
            case Cut::Random: {
                uint64_t r = Draw();
                n = (r & 3) == 0 ? 1 + (r >> 8) % 16 : 1 + (r >> 8) % 3000;
                break;
            }
        }
        return n < left ? n : left;
    }

private:
    uint64_t Draw() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    Cut m_how;
    uint64_t m_state;
};

std::vector<unsigned char> Copy(const unsigned char* p, int n) { return std::vector<unsigned char>(p, p + n); }

// Hands out what the assembler produced and checks its shape.
std::vector<std::vector<unsigned char>> TakeBlocks(CQvSendBlockAssembler& a, int outcome) {
    Check(outcome == 0 || outcome == 1 || outcome == 2 || outcome == -1);
    int len = -1;
    unsigned char* msg = a.TakeMessage(&len);
    if (outcome != 0) {
        Check(!msg && len == 0);
        return {};
    }
    Check(msg && len >= 0 && len <= QV_TCP_MSG_MAX);
    std::vector<std::vector<unsigned char>> out{Copy(msg, len)};
    free(msg);
    Check(!a.TakeMessage(&len) && len == 0);  // handed out once
    return out;
}

std::vector<std::vector<unsigned char>> TakePacks(CQvPackAssembler& a, int outcome, int count) {
    Check(outcome == -1 || (outcome >= 1 && outcome <= count));
    unsigned char* datas[4] = {};
    int lens[4] = {};
    int n = a.Take(datas, lens);
    Check(n == (outcome > 0 ? outcome : 0));
    std::vector<std::vector<unsigned char>> out;
    for (int i = 0; i < n; ++i) {
        Check(datas[i] && lens[i] >= 0 && lens[i] <= QV_BLOCK_DATA);
        out.push_back(Copy(datas[i], lens[i]));
        free(datas[i]);
    }
    return out;
}

// Feeds the stream until one assembler has an outcome; false when the stream ends first.
bool FeedOne(CQvFrameAssembler& a, const unsigned char* stream, size_t size, size_t* pos, Cutter& cut, int* outcome) {
    size_t start = *pos;
    while (*pos < size) {
        Check(a.Wanted() >= 1);
        size_t n = cut.Next(a, size - *pos);
        // A piece up to the stream's end is fed in place: libFuzzer's input is itself an
        // exact-size heap copy.
        std::unique_ptr<unsigned char[]> copy;
        const unsigned char* piece = stream + *pos;
        if (n < size - *pos) {
            copy.reset(new unsigned char[n]);
            memcpy(copy.get(), piece, n);
            piece = copy.get();
        }
        int used = -1;
        std::optional<int> r = a.Feed(piece, static_cast<int>(n), &used);
        Check(used >= 0 && static_cast<size_t>(used) <= n);
        Check(r || static_cast<size_t>(used) == n);
        *pos += static_cast<size_t>(used);
        if (r) {
            Check(*pos > start && a.Wanted() == 0);
            Check(a.Feed(piece, static_cast<int>(n), &used) == r && used == 0);  // takes no more
            *outcome = *r;
            return true;
        }
    }
    return false;
}

std::vector<Event> Run(bool packs, int count, const unsigned char* stream, size_t size, Cutter cut) {
    std::vector<Event> events;
    size_t pos = 0;
    for (;;) {
        int outcome = 0;
        Event e;
        if (packs) {
            CQvPackAssembler a(count);
            if (!FeedOne(a, stream, size, &pos, cut, &outcome)) break;
            e.data = TakePacks(a, outcome, count);
        } else {
            CQvSendBlockAssembler a;
            if (!FeedOne(a, stream, size, &pos, cut, &outcome)) break;
            e.data = TakeBlocks(a, outcome);
        }
        e.outcome = outcome;
        e.end = pos;
        events.push_back(std::move(e));
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    bool packs = (data[0] & 1) != 0;
    int count = 4 - ((data[0] >> 1) & 3);
    uint64_t seed = 1469598103934665603ull;  // FNV-1a of the input picks the random cuts
    for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ull;

    const unsigned char* stream = data + 1;
    size_t len = size - 1;
    std::vector<Event> whole = Run(packs, count, stream, len, Cutter(Cut::Whole, seed));
    Check(Run(packs, count, stream, len, Cutter(Cut::Wanted, seed)) == whole);
    Check(Run(packs, count, stream, len, Cutter(Cut::Bytes, seed)) == whole);
    Check(Run(packs, count, stream, len, Cutter(Cut::Random, seed)) == whole);
    return 0;
}
