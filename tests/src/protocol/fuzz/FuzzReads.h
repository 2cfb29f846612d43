// Cuts a fuzzer's input into successive reads the way a socket may deliver them: the
// first byte picks the read sizes (small and large ones in turn), the rest is the stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzReads {
    FuzzReads(const uint8_t* data, size_t size)
        : m_seed(size ? data[0] : 0), m_p(reinterpret_cast<const char*>(data) + (size ? 1 : 0)),
          m_left(size ? size - 1 : 0) {}
    // The next read of at most max bytes; false when the stream has ended.
    bool Next(size_t max, const char** p, size_t* n) {
        if (m_left == 0 || max == 0) return false;
        size_t want = (m_i++ % 2) ? 1 + (m_seed & 0x0F) : 1 + static_cast<size_t>(m_seed) * 16;
        *n = std::min({want, max, m_left});
        *p = m_p;
        m_p += *n;
        m_left -= *n;
        return true;
    }

    // Feeds reads to feed(p, n) for as long as room(fedSoFar) gives the size the next
    // read may have (0 ends it) and the stream lasts; returns the bytes fed.
    template <class Room, class Feed>
    std::string FeedWhile(Room room, Feed feed) {
        std::string fed;
        const char* p;
        size_t n;
        while (Next(room(fed), &p, &n)) {
            fed.append(p, n);
            feed(p, n);
        }
        return fed;
    }

private:
    unsigned m_seed;
    const char* m_p;
    size_t m_left;
    unsigned m_i = 0;
};
