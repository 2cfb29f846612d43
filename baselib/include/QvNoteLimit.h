// Keeps a note about something that may repeat at a peer's will (bad or unwanted datagrams)
// to at most one log line per period of a clock, with the count of everything so far (or, with
// QvNoteSince, since the last line).
#pragma once

#include <atomic>
#include <cstdint>

class QvNoteLimit {
public:
    explicit QvNoteLimit(uint32_t periodMs = 1000) : m_unPeriodMs(periodMs) {}

    // Counts n occurrences at nowMs; true when they are to be noted (the first ones ever, or
    // the first ones a period after the last note). `total` gets the count so far. Several
    // threads may count at once: one of them is told to note.
    bool Count(uint32_t nowMs, uint32_t* total = nullptr, uint32_t n = 1) {
        const uint32_t sum = m_unCount += n;
        if (total) *total = sum;
        uint64_t last = m_ullNoteAt.load();
        if ((last >> 32) != 0 && nowMs - uint32_t(last) < m_unPeriodMs) return false;
        return m_ullNoteAt.compare_exchange_strong(last, (uint64_t(1) << 32) | nowMs);
    }
    // Counts one occurrence at nowMs; when it is to be noted, note(total) writes the note.
    template <class Note>
    void CountAndNote(uint32_t nowMs, Note note) {
        uint32_t total = 0;
        if (Count(nowMs, &total)) note(total);
    }
    uint32_t GetCount() const { return m_unCount.load(); }
    void Reset() {
        m_unCount = 0;
        m_ullNoteAt = 0;
    }

private:
    const uint32_t m_unPeriodMs;
    std::atomic<uint32_t> m_unCount{0};
    // Bit 32 set once a note was made, the clock of the last one in the low word.
    std::atomic<uint64_t> m_ullNoteAt{0};
};

// A note limit whose notes tell how many occurrences came since the last note.
class QvNoteSince {
public:
    explicit QvNoteSince(uint32_t periodMs = 1000) : m_limit(periodMs) {}

    // Counts one occurrence at nowMs; true when it is to be noted, with `sinceNote` the count
    // since the last note (this one included).
    bool Count(uint32_t nowMs, uint32_t* sinceNote) {
        uint32_t total = 0;
        if (!m_limit.Count(nowMs, &total)) return false;
        // A thread that counted earlier may note later: the notes part the count between them.
        uint32_t noted = m_unNoted.load();
        while (total > noted && !m_unNoted.compare_exchange_weak(noted, total)) {
        }
        *sinceNote = total > noted ? total - noted : 0;
        return true;
    }
    uint32_t GetCount() const { return m_limit.GetCount(); }
    void Reset() {
        m_limit.Reset();
        m_unNoted = 0;
    }

private:
    QvNoteLimit m_limit;
    std::atomic<uint32_t> m_unNoted{0};  // the count at the last note
};
