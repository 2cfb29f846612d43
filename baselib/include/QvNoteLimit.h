// Keeps a note about something that may repeat at a peer's will (bad or unwanted datagrams)
// to at most one log line per period of a clock, with the count of everything so far (or, with
// QvNoteSince, since the last line, and one more line for what came after the last one).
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
        return TakeTurn(nowMs);
    }
    // Whether a note may be made at nowMs: none was made yet, or the period since the last is over.
    bool IsTurn(uint32_t nowMs) const { return Turn(m_ullNoteAt.load(), nowMs); }
    // Takes the turn to note at nowMs (with `always`, whatever the period): true when this
    // caller is to make the note; the period starts anew from nowMs.
    bool TakeTurn(uint32_t nowMs, bool always = false) {
        const uint64_t mark = (uint64_t(1) << 32) | nowMs;
        if (always) {
            m_ullNoteAt = mark;
            return true;
        }
        uint64_t last = m_ullNoteAt.load();
        return Turn(last, nowMs) && m_ullNoteAt.compare_exchange_strong(last, mark);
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
    bool Turn(uint64_t last, uint32_t nowMs) const {
        return (last >> 32) == 0 || nowMs - uint32_t(last) >= m_unPeriodMs;
    }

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
        *sinceNote = MarkNoted(total);
        return true;
    }
    // Whether occurrences came since the last note (they are not written yet).
    bool Pending() const { return m_limit.GetCount() != m_unNoted.load(); }
    // Whether occurrences wait to be noted and a note may be made at nowMs (see Flush).
    bool Due(uint32_t nowMs) const { return Pending() && m_limit.IsTurn(nowMs); }
    // Ends the stretch of occurrences that came since the last note, once the period since that
    // note is over at nowMs (at once with `final`: nothing more will be counted): true when they
    // are to be noted now, with `sinceNote` their count. Never true for none.
    bool Flush(uint32_t nowMs, uint32_t* sinceNote, bool final = false) {
        if (!Pending() || !m_limit.TakeTurn(nowMs, final)) return false;
        *sinceNote = MarkNoted(m_limit.GetCount());
        return *sinceNote != 0;
    }
    uint32_t GetCount() const { return m_limit.GetCount(); }
    void Reset() {
        m_limit.Reset();
        m_unNoted = 0;
    }

private:
    // Marks the count up to `total` as noted: how many that adds. A thread that counted earlier
    // may note later: the notes part the count between them.
    uint32_t MarkNoted(uint32_t total) {
        uint32_t noted = m_unNoted.load();
        while (total > noted && !m_unNoted.compare_exchange_weak(noted, total)) {
        }
        return total > noted ? total - noted : 0;
    }

    QvNoteLimit m_limit;
    std::atomic<uint32_t> m_unNoted{0};  // the count at the last note
};
