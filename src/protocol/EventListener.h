// The small HTTP listener on which the receiver posts its mirror events: it answers
// every request with "HTTP/1.1 200 OK" and closes, and reports the mirror-start and
// stop-by-user requests through callbacks that the controller supplies, with the address
// they came from (whose events to obey is the controller's business). At most
// kMaxHandlers connections wait for their request at once; when a new one comes while
// they are all waiting, the oldest waiting one is dropped, so idle or slow peers never
// keep a receiver's event out.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum EventRequestKind {
    EVENT_REQUEST_OTHER = 0,
    EVENT_REQUEST_MIRROR_START = 1,  // "POST /eventMirrorStart HTTP/1.1"
    EVENT_REQUEST_STOP_BY_USER = 2,  // "POST /eventStopByUser HTTP/1.1"
};

// Matches a request's text anywhere in its len bytes (NULs included), in the listener's
// order; the second form takes a terminated text.
EventRequestKind MatchEventRequest(const char* text, size_t len);
EventRequestKind MatchEventRequest(const char* text);

// Collects one event request as its reads arrive. It can be answered once its header
// has ended (an empty line after its first non-blank byte) or its buffer is full; a
// request that never gets there is matched on what arrived when the peer stops sending
// or the deadline passes.
class CEventRequestReader {
public:
    static constexpr size_t kMaxBytes = 4095;
    // Takes the bytes that still fit; true once the request can be answered.
    bool Feed(const char* data, size_t len);
    bool Complete() const { return m_complete; }
    size_t Room() const { return kMaxBytes - m_text.size(); }
    const std::string& Text() const { return m_text; }
    EventRequestKind Match() const { return MatchEventRequest(m_text.data(), m_text.size()); }

private:
    std::string m_text;
    size_t m_scanned = 0;  // the header end was searched before this offset
    bool m_complete = false;
};

// peerIp: the dotted address the request came from ("" when it cannot be told).
struct EventListenerCallbacks {
    void (*onMirrorStart)(void* user, const char* peerIp) = nullptr;
    void (*onStopByUser)(void* user, const char* peerIp) = nullptr;
    void* user = nullptr;
};

class CEventListener {
public:
    static constexpr int kPortsTried = 11;
    static constexpr int kMaxHandlers = 16;

    CEventListener() = default;
    ~CEventListener();
    CEventListener(const CEventListener&) = delete;
    CEventListener& operator=(const CEventListener&) = delete;

    // Listen, then StartAccepting.
    bool Start(const EventListenerCallbacks& callbacks, unsigned firstPort, unsigned* port);
    // Binds the first free port of firstPort .. firstPort + 10 and listens; connections wait
    // in the backlog until the accept thread runs. *port receives each port tried (the bound
    // one on success). False when already listening.
    bool Listen(unsigned firstPort, unsigned* port);
    // Starts the accept thread on the listening socket, which hands the events to callbacks.
    // False without a listening socket or when an accept thread runs already.
    bool StartAccepting(const EventListenerCallbacks& callbacks);
    // Stops accepting, wakes and joins the accept thread and every handler, closes the socket.
    void Stop();
    bool IsListening() const { return m_listenSock >= 0; }
    bool IsRunning() const { return m_acceptThread.joinable(); }

    // Time a connection may take to send its request (ms); default 5000.
    void SetReceiveTimeout(int ms) { m_receiveTimeoutMs = ms; }
    int ActiveHandlers();

private:
    struct Handler {
        int sock = -1;
        std::thread thread;
        std::atomic<bool> reading{true};  // still waiting for its request
        std::atomic<bool> done{false};
        bool dropped = false;  // read side shut for a newer connection (under m_lock)
        std::string peer;      // the address it came from, empty when unknown
    };
    void AcceptLoop();
    void HandleConnection(Handler* h);
    void ReapFinished();
    // Makes room for one more connection (under m_lock); false when none can be dropped.
    bool MakeRoom();

    EventListenerCallbacks m_callbacks;
    std::atomic<bool> m_stop{true};
    std::atomic<int> m_receiveTimeoutMs{5000};
    int m_listenSock = -1;
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::list<std::unique_ptr<Handler>> m_handlers;
};

// The program's one listener: starts at g_unEventPort (49141 at start) and leaves the
// port it bound (or last tried) there.
bool StartEventListener(const EventListenerCallbacks& callbacks);
// Starts the accept thread alone, on the socket the program's listener already listens on
// (StartEventListener starts its own). False when that listener does not listen or already
// accepts.
bool StartEventAcceptThread(const EventListenerCallbacks& callbacks);
void StopEventListener();
