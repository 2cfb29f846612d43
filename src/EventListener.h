// The small HTTP listener on which the receiver posts its mirror events: it answers
// every request with "HTTP/1.1 200 OK" and closes, and reports the mirror-start and
// stop-by-user requests through callbacks that the controller supplies.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

enum EventRequestKind {
    EVENT_REQUEST_OTHER = 0,
    EVENT_REQUEST_MIRROR_START = 1,  // "POST /eventMirrorStart HTTP/1.1"
    EVENT_REQUEST_STOP_BY_USER = 2,  // "POST /eventStopByUser HTTP/1.1"
};

// Matches the text of a request's first read (terminated) in the listener's order.
EventRequestKind MatchEventRequest(const char* text);

struct EventListenerCallbacks {
    void (*onMirrorStart)(void* user) = nullptr;
    void (*onStopByUser)(void* user) = nullptr;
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

    // Binds the first free port of firstPort .. firstPort + 10 and starts the accept
    // thread. *port receives each port tried (the bound one on success).
    bool Start(const EventListenerCallbacks& callbacks, unsigned firstPort, unsigned* port);
    // Stops accepting, wakes and joins the accept thread and every handler.
    void Stop();
    bool IsRunning() const { return m_acceptThread.joinable(); }

    // Time a connection may take to send its request (ms); default 5000.
    void SetReceiveTimeout(int ms) { m_receiveTimeoutMs = ms; }
    int ActiveHandlers();

private:
    struct Handler {
        int sock = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    void HandleConnection(Handler* h);
    void ReapFinished();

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
void StopEventListener();
