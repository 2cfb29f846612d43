/*
 * Implements the event listener: request matching, incremental header reading, and a listening
 * socket whose accept thread starts one handler thread per connection. The accept thread and the
 * handlers share m_handlers under m_lock. Each handler marks itself done as its last step, and the
 * accept thread joins and frees done handlers before taking each new connection. Stop joins the
 * accept thread before the handlers, so no new handler appears while they are being shut; the
 * destructor calls it. A single file-level listener backs the free functions, which keep
 * g_unEventPort in step with the port bound.
 */
#include "EventListener.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProtocolManager.h"
#include "QvCommon.h"
#include "log4z.h"

EventRequestKind MatchEventRequest(const char* text, size_t len) {
    if (!text) return EVENT_REQUEST_OTHER;
    // memmem searches the raw bytes, so the line may appear anywhere, even after a NUL.
    auto has = [text, len](const char* line) { return memmem(text, len, line, strlen(line)) != nullptr; };
    // Mirror start is tested first, so a text holding both lines counts as mirror start.
    if (has("POST /eventMirrorStart HTTP/1.1")) return EVENT_REQUEST_MIRROR_START;
    if (has("POST /eventStopByUser HTTP/1.1")) return EVENT_REQUEST_STOP_BY_USER;
    return EVENT_REQUEST_OTHER;
}

EventRequestKind MatchEventRequest(const char* text) {
    return text ? MatchEventRequest(text, strlen(text)) : EVENT_REQUEST_OTHER;
}

bool CEventRequestReader::Feed(const char* data, size_t len) {
    // Once complete, further data is ignored; bytes beyond Room are dropped rather than kept.
    if (m_complete || !data) return m_complete;
    m_text.append(data, std::min(len, Room()));
    // Blank lines before the request line are skipped, as HTTP servers do.
    size_t first = m_text.find_first_not_of("\r\n");
    // Scanning resumes at the '\n' where the last call stopped, or at the first non-blank byte.
    // Leading blank lines therefore never count as the empty line, and earlier bytes are not
    // scanned twice.
    size_t i = first == std::string::npos ? m_text.size() : std::max(m_scanned, first);
    for (; i < m_text.size(); ++i) {
        if (m_text[i] != '\n') continue;
        // With "...HTTP/1.1\r\n\r" received so far, the '\n' is followed by a '\r' at the very
        // end, so the answer waits for the next read. i stays on that '\n' and is saved in
        // m_scanned.
        if (i + 1 >= m_text.size() || (m_text[i + 1] == '\r' && i + 2 >= m_text.size())) break;  // not known yet
        // Both "\n\n" and "\n\r\n" end the header. For "GET / HTTP/1.1\r\n\r\n", the '\n' at
        // offset 15 is followed by "\r\n".
        if (m_text[i + 1] == '\n' || (m_text[i + 1] == '\r' && m_text[i + 2] == '\n')) {
            m_complete = true;
            break;
        }
    }
    // While only blank lines have arrived, m_scanned is left alone, so a later scan starts from
    // the first real byte.
    if (first != std::string::npos) m_scanned = i;
    // A full buffer of 4095 bytes counts as complete, so the handler stops reading and answers.
    if (m_text.size() >= kMaxBytes) m_complete = true;
    return m_complete;
}

CEventListener::~CEventListener() { Stop(); }

bool CEventListener::Start(const EventListenerCallbacks& callbacks, unsigned firstPort, unsigned* port) {
    if (!Listen(firstPort, port)) return false;
    return StartAccepting(callbacks);
}

bool CEventListener::Listen(unsigned firstPort, unsigned* port) {
    if (IsListening() || IsRunning()) return false;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOGI("event sock failed");
        return false;
    }
    // A restarted program gets its port back while old connections linger in TIME_WAIT.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bool bound = false;
    // For a firstPort of 49141, ports 49141 through 49151 are tried in turn. *port is written
    // before the range check, so it can end above 65535.
    for (int i = 0; i < kPortsTried && !bound; ++i) {
        unsigned p = firstPort + static_cast<unsigned>(i);
        if (port) *port = p;
        if (p > 65535) break;
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(p));
        bound = bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    if (!bound) {
        LOGI("event bind failed");
        close(s);
        return false;
    }
    // Up to 100 connections may queue before accept takes them.
    if (listen(s, 100) != 0) {
        LOGI("event listen failed");
        close(s);
        return false;
    }
    m_listenSock = s;
    return true;
}

bool CEventListener::StartAccepting(const EventListenerCallbacks& callbacks) {
    if (!IsListening() || IsRunning()) return false;
    m_callbacks = callbacks;
    // Cleared before the thread starts; otherwise the loop would exit at once.
    m_stop = false;
    m_acceptThread = std::thread(&CEventListener::AcceptLoop, this);
    return true;
}

void CEventListener::Stop() {
    // The flag is set before the wakeups, so every thread that wakes sees it and leaves.
    m_stop = true;
    if (m_listenSock >= 0) shutdown(m_listenSock, SHUT_RDWR);  // wakes the blocked accept
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listenSock >= 0) {
        close(m_listenSock);
        m_listenSock = -1;
    }
    // Handlers are joined outside the lock because each one takes m_lock as its last step; joining
    // under the lock would deadlock.
    std::list<std::unique_ptr<Handler>> handlers;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        for (auto& h : m_handlers)
            if (!h->done) shutdown(h->sock, SHUT_RDWR);  // wakes a handler waiting for data
        handlers.swap(m_handlers);
    }
    for (auto& h : handlers)
        if (h->thread.joinable()) h->thread.join();
}

int CEventListener::ActiveHandlers() {
    std::lock_guard<std::mutex> lk(m_lock);
    int n = 0;
    for (auto& h : m_handlers)
        if (!h->done) ++n;
    return n;
}

void CEventListener::ReapFinished() {
    std::list<std::unique_ptr<Handler>> finished;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        for (auto it = m_handlers.begin(); it != m_handlers.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = m_handlers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // done is set as a handler's last step, so these joins only wait for the thread to return.
    for (auto& h : finished) h->thread.join();
}

bool CEventListener::MakeRoom() {
    int waiting = 0;
    Handler* oldest = nullptr;
    for (auto& h : m_handlers) {
        // Dropped handlers no longer count, so one drop frees one place.
        if (h->done || h->dropped) continue;
        ++waiting;
        // m_handlers is in accept order, so the first one still reading is the oldest. Handlers
        // already past reading, which may be running callbacks, are never dropped.
        if (!oldest && h->reading) oldest = h.get();
    }
    // With 16 handlers waiting and the first still reading, that one is dropped and the 17th
    // connection is still taken.
    if (waiting < kMaxHandlers) return true;
    if (!oldest) return false;  // every one is acting on its request and ends soon
    // The handler wakes as if its peer had stopped sending and answers what arrived.
    LOGI("event connections full: the oldest waiting one is dropped");
    oldest->dropped = true;
    shutdown(oldest->sock, SHUT_RD);
    return true;
}

void CEventListener::AcceptLoop() {
    while (!m_stop) {
        struct sockaddr_in from {};
        socklen_t fromLen = sizeof(from);
        int c = accept4(m_listenSock, reinterpret_cast<struct sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
        if (c < 0) {
            if (m_stop) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or a similar passing trouble: pause instead of spinning.
            LOGW("event accept failed: %s", strerror(errno));
            QvSleep(100);
            continue;
        }
        // Called before taking m_lock, because ReapFinished takes the lock itself.
        ReapFinished();
        if (m_stop) {
            close(c);
            break;
        }
        std::lock_guard<std::mutex> lk(m_lock);
        if (!MakeRoom()) {
            LOGW("event handlers busy, connection refused");
            close(c);
            continue;
        }
        auto h = std::make_unique<Handler>();
        h->sock = c;
        // Taken as it is accepted: a peer that has gone by the time its request is read
        // still has its events judged by where they came from.
        char peer[INET_ADDRSTRLEN] = {0};
        if (from.sin_family == AF_INET && inet_ntop(AF_INET, &from.sin_addr, peer, sizeof(peer))) h->peer = peer;
        Handler* raw = h.get();
        m_handlers.push_back(std::move(h));
        // The raw pointer stays valid because the Handler remains in m_handlers until its thread
        // is joined.
        raw->thread = std::thread(&CEventListener::HandleConnection, this, raw);
    }
}

void CEventListener::HandleConnection(Handler* h) {
    LOGD("EventHandleThread begin.");
    // One deadline covers the whole request, not each read, so a peer that trickles bytes is still
    // cut off after the timeout.
    uint32_t deadline = QvGetTickCount() + static_cast<uint32_t>(m_receiveTimeoutMs.load());
    CEventRequestReader request;
    while (!m_stop && !request.Complete()) {
        // The buffer is one byte larger than Room can ever be, so the terminator written for the
        // log always fits.
        char buf[CEventRequestReader::kMaxBytes + 1];
        int n = ProtocolRecv(h->sock, buf, static_cast<int>(request.Room()), deadline);
        if (n <= 0) {
            // The deadline, the peer's end of sending (or a drop for a newer connection),
            // or an error: what arrived is all there will be.
            if (n == -2) LOGD("EventHandleThread: no complete request in time.");
            break;
        }
        buf[n] = '\0';
        LOGD("nReceived=%d, recvBuf=%s.", n, buf);
        request.Feed(buf, static_cast<size_t>(n));
    }
    // Cleared before the callbacks, so MakeRoom never drops a connection that is acting on its
    // request.
    h->reading = false;
    // A connection that sent nothing, or one still open when Stop runs, gets no callback and no
    // reply.
    if (!m_stop && !request.Text().empty()) {
        const char* peer = h->peer.c_str();
        switch (request.Match()) {
            case EVENT_REQUEST_MIRROR_START:
                if (m_callbacks.onMirrorStart) m_callbacks.onMirrorStart(m_callbacks.user, peer);
                break;
            case EVENT_REQUEST_STOP_BY_USER:
                if (m_callbacks.onStopByUser) m_callbacks.onStopByUser(m_callbacks.user, peer);
                break;
            default:
                break;
        }
        static const char kReply[] = "HTTP/1.1 200 OK";
        // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE; the result of send
        // is not checked.
        send(h->sock, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
    }
    LOGD("EventHandleThread end.");
    {
        // Closed under the lock so Stop never shuts down a number that was reused.
        std::lock_guard<std::mutex> lk(m_lock);
        close(h->sock);
        h->sock = -1;
        // Set last, so ReapFinished only joins threads that are about to return.
        h->done = true;
    }
}

namespace {
// A file-level instance whose destructor stops it when the program exits.
CEventListener g_eventListener;
}

bool StartEventListener(const EventListenerCallbacks& callbacks) {
    unsigned port = g_unEventPort;
    bool ok = g_eventListener.Start(callbacks, g_unEventPort, &port);
    // Written back even on failure, when it holds the last port tried.
    g_unEventPort = port;
    return ok;
}

bool StartEventAcceptThread(const EventListenerCallbacks& callbacks) {
    return g_eventListener.StartAccepting(callbacks);
}

void StopEventListener() { g_eventListener.Stop(); }
