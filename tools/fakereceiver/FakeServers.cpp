/*
 * Loopback HTTP servers for tests. FakeHttpServer accepts connections on one background thread and
 * gives each connection a worker thread. The worker reads one request, records it, and passes the
 * socket and the request text to a handler. The handler's return value decides whether the socket
 * is closed or held open until Stop. Three handlers sit on top of it: FakeCloud answers with
 * chunked JSON, FakeControl answers SOAP-style actions and can post a mirror-start event back to
 * the address it was given, and FakeUpdateServer serves files under /pelvane/ with chosen
 * statuses, truncations or paced delivery. Each object's configuration and recorded lists are
 * guarded by its own m_lock.
 */
#include "FakeServers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fakes {

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True only when poll reports an event within ms. A hang-up or error also counts, and the
// following recv then returns 0 or -1, which ends the caller's loop.
bool WaitReadable(int sock, int ms) {
    struct pollfd p {};
    p.fd = sock;
    p.events = POLLIN;
    return poll(&p, 1, ms) > 0;
}

// Reads one request: the head up to the empty line, the body its Content-Length gives,
// and whatever follows at once (a client may send a few bytes more).
std::string ReadRequest(int sock) {
    std::string in;
    char buf[4096];
    // need stays npos until the blank line after the head has arrived; after that it is head plus
    // blank line plus body. For example, a blank line at offset 100 with Content-Length 20 gives
    // need = 124.
    size_t need = std::string::npos;
    // A client that never finishes its request is cut off after three seconds, and whatever
    // arrived by then is returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (need != std::string::npos && in.size() >= need) break;
        // Each 50 ms wait without data goes back to the deadline check, so a silent client cannot
        // hold the loop past the deadline.
        if (!WaitReadable(sock, 50)) continue;
        ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t blank = in.find("\r\n\r\n");
        // need is worked out only once, so a later "\r\n\r\n" inside the body cannot move it.
        if (blank != std::string::npos && need == std::string::npos) {
            size_t cl = 0;
            std::string head = in.substr(0, blank);
            // Both spellings are looked for, and if both appear the second one found wins. With
            // neither header the body length is taken as 0.
            for (const char* name : {"Content-Length: ", "CONTENT-LENGTH: "}) {
                size_t p = head.find(name);
                if (p != std::string::npos) cl = strtoul(head.c_str() + p + strlen(name), nullptr, 10);
            }
            need = blank + 4 + cl;
        }
    }
    // After the counted bytes, any data arriving within 30 ms of the previous read is still
    // appended to the request.
    while (WaitReadable(sock, 30)) {
        ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    return in;
}

// A listening socket on a loopback address ("127.0.0.1", "::1", ...), or -1.
int ListenLoopback(const std::string& address, uint16_t port, uint16_t* bound) {
    struct sockaddr_storage a {};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&a);
    // The address is tried as IPv4 first, then as IPv6. A host name or any other text gives -1.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(*v6);
    } else {
        return -1;
    }
    int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    // SO_REUSEADDR lets a port that is still in TIME_WAIT from an earlier run be bound again.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s, 64) != 0) {
        close(s);
        return -1;
    }
    // With port 0 the kernel picks a free port, and getsockname reports the port actually bound
    // into *bound.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return s;
}

// Decodes %XX escapes, so "a%41" becomes "aA". A '%' without two characters after it is kept as it
// stands, and '+' is not turned into a space.
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Returns the text after the first occurrence of a, up to the next b. For example, ("GET
// /pelvane/x HTTP/1.1", "GET ", " HTTP/1.1") gives "/pelvane/x". It returns empty when either
// marker is missing.
std::string Between(const std::string& text, const std::string& a, const std::string& b) {
    size_t p = text.find(a);
    if (p == std::string::npos) return std::string();
    p += a.size();
    size_t q = text.find(b, p);
    return q == std::string::npos ? std::string() : text.substr(p, q - p);
}

}  // namespace

// ------------------------------------------------------------------ server

FakeHttpServer::~FakeHttpServer() { Stop(); }

// m_port is filled by ListenLoopback, so HostSpec reports the real port even when port 0 was asked
// for. The accept thread starts only once listening has succeeded.
bool FakeHttpServer::Start(uint16_t port, Handler handler, const std::string& address) {
    m_handler = std::move(handler);
    m_address = address;
    m_listen = ListenLoopback(address, port, &m_port);
    if (m_listen < 0) return false;
    // Clearing the flag lets a stopped server be started again.
    m_stop = false;
    m_thread = std::thread(&FakeHttpServer::AcceptLoop, this);
    return true;
}

// IPv6 addresses get brackets, so "::1" on port 8080 gives "[::1]:8080".
std::string FakeHttpServer::HostSpec() const {
    const bool v6 = m_address.find(':') != std::string::npos;
    return (v6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port);
}

// Order matters here. Shutting down the listening socket wakes the accept loop, and joining that
// loop first means no new worker can be added afterwards. The workers are then swapped out under
// the lock but joined outside it, because Serve takes m_lock before it ends. A handler that blocks
// keeps Stop waiting.
void FakeHttpServer::Stop() {
    m_stop = true;
    if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
    std::lock_guard<std::mutex> lk(m_lock);
    for (int s : m_held) close(s);
    m_held.clear();
}

std::vector<std::string> FakeHttpServer::Requests() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_requests;
}

size_t FakeHttpServer::RequestCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_requests.size();
}

size_t FakeHttpServer::HandledCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_handled;
}

size_t FakeHttpServer::AcceptedCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_accepted;
}

// m_paused is checked both before and after the poll. A pause that begins during the 10 ms wait
// therefore leaves the pending connection in the backlog instead of accepting it.
void FakeHttpServer::AcceptLoop() {
    while (!m_stop) {
        // Taken only while not paused: a look every 10 ms.
        struct pollfd p {m_listen, POLLIN, 0};
        if (m_paused || poll(&p, 1, 10) <= 0 || m_paused) {
            if (m_paused) SleepMs(5);
            continue;
        }
        int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // After Stop's shutdown, accept fails and m_stop ends the loop. Other failures are
            // retried after 10 ms.
            if (m_stop) break;
            SleepMs(10);
            continue;
        }
        std::lock_guard<std::mutex> lk(m_lock);
        ++m_accepted;
        // The worker is added under the lock so that Stop's swap picks it up.
        m_workers.emplace_back(&FakeHttpServer::Serve, this, c);
    }
}

// The request is recorded before the handler runs, so RequestCount can be ahead of HandledCount
// while a handler is still working.
void FakeHttpServer::Serve(int sock) {
    std::string req = ReadRequest(sock);
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_requests.push_back(req);
    }
    const bool done = m_handler(sock, req);
    // A handler that returns false leaves the socket open, parked in m_held until Stop, for peers
    // that wait for an answer that never comes.
    if (done) close(sock);
    std::lock_guard<std::mutex> lk(m_lock);
    if (!done) m_held.push_back(sock);
    ++m_handled;
}

// Sends each piece completely, looping over partial sends, with pauseMs before every piece but the
// first. MSG_NOSIGNAL makes a closed peer return false instead of raising SIGPIPE. An empty list
// returns true.
bool SendPieces(int sock, const std::vector<std::string>& pieces, int pauseMs) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) SleepMs(pauseMs);
        size_t off = 0;
        while (off < pieces[i].size()) {
            ssize_t n = send(sock, pieces[i].data() + off, pieces[i].size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
    }
    return true;
}

// Each body part is framed as a hex size line, so "abc" becomes "3\r\nabc\r\n", and the zero chunk
// ends the reply. With headSeparate the head is its own piece, so SendPieces pauses after it;
// without it, everything is joined into a single piece.
std::vector<std::string> ChunkedReply(const std::vector<std::string>& body, bool headSeparate) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
        "Server: fake-cloud\r\n\r\n";
    std::vector<std::string> out;
    if (headSeparate) out.push_back(head);
    for (const auto& b : body) {
        char size[32];
        snprintf(size, sizeof(size), "%zx\r\n", b.size());
        out.push_back(std::string(size) + b + "\r\n");
    }
    out.push_back("0\r\n\r\n");
    if (!headSeparate) {
        std::string all = head;
        for (auto& p : out) all += p;
        out = {all};
    }
    return out;
}

// ------------------------------------------------------------------ cloud

bool FakeCloud::Start(uint16_t port, const std::string& address) {
    return m_server.Start(port, [this](int s, const std::string& r) { return Handle(s, r); }, address);
}

void FakeCloud::Set(const CloudConfig& c) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_config = c;
}

std::string FakeCloud::HostSpec() const { return m_server.HostSpec(); }

// The configuration is copied under the lock so that Set can be called while replies are going
// out. SILENT returns false, so the connection is held open unanswered.
bool FakeCloud::Handle(int sock, const std::string& request) {
    CloudConfig c;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        c = m_config;
    }
    switch (c.mode) {
        case CloudConfig::SILENT:
            return false;
        case CloudConfig::RAW:
            SendPieces(sock, c.raw, c.pauseMs);
            return true;
        case CloudConfig::REFUSE:
            SendPieces(sock, {"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<h1>Bad Request</h1>"});
            return true;
        case CloudConfig::MALFORMED:
            SendPieces(sock, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{\"success\":tr"});
            return true;
        case CloudConfig::OK:
            break;
    }
    std::string ok = c.success ? "true" : "false";
    std::string body;
    // A POST gets the token. Any other request gets its pjCode query value echoed back, up to the
    // next space, along with the configured ip and port.
    if (request.compare(0, 5, "POST ") == 0) {
        body = "{\"result\":{\"accessToken\":\"" + c.token +
               "\",\"encryptedAccessToken\":\"x\",\"expireInSeconds\":86400,\"userId\":7},"
               "\"targetUrl\":null,\"success\":" + ok + ",\"error\":null,\"unAuthorizedRequest\":false,\"__abp\":true}";
    } else {
        body = "{\"result\":{\"pjCode\":\"" + Between(request, "pjCode=", " ") + "\",\"ip\":\"" + c.ip +
               "\",\"port\":\"" + c.port + "\"},\"targetUrl\":null,\"success\":" + ok +
               ",\"error\":null,\"unAuthorizedRequest\":false,\"__abp\":true}";
    }
    std::vector<std::string> pieces;
    // With splitChunks a 200-byte body goes out as two 100-byte chunks. The head and each chunk
    // are separate pieces, spaced by pauseMs.
    if (c.splitChunks && body.size() > 8) {
        size_t half = body.size() / 2;
        pieces = ChunkedReply({body.substr(0, half), body.substr(half)});
    } else {
        pieces = ChunkedReply({body}, false);
    }
    SendPieces(sock, pieces, c.pauseMs);
    return true;
}

// ------------------------------------------------------------------ receiver control

bool FakeControl::Start(uint16_t port) {
    return m_server.Start(port, [this](int s, const std::string& r) { return Handle(s, r); });
}

// The server is stopped first so that no handler can add another poster; the posters are then
// joined outside the lock.
void FakeControl::Stop() {
    m_server.Stop();
    std::vector<std::thread> posters;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        posters.swap(m_posters);
    }
    for (auto& t : posters) t.join();
}

void FakeControl::Set(const ControlConfig& c) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_config = c;
}

std::vector<std::string> FakeControl::Actions() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_actions;
}

std::string FakeControl::Announced() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_announced;
}

// Sends an empty POST to an IPv4 "ip:port", optionally from the source address fromIp, and returns
// the raw answer. It returns empty if the address has no colon or if socket, bind or connect
// fails.
std::string PostEventTo(const std::string& address, const std::string& path, const std::string& fromIp) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::string();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string();
    if (!fromIp.empty()) {
        struct sockaddr_in src {};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, fromIp.c_str(), &src.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
            close(s);
            return std::string();
        }
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    // The port is the number after the last colon.
    a.sin_port = htons(static_cast<uint16_t>(atoi(address.c_str() + colon + 1)));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return std::string();
    }
    std::string req = "POST " + path + " HTTP/1.1\r\nHOST: " + address +
                      "\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
    SendPieces(s, {req});
    std::string answer;
    char buf[512];
    // The listener answers and closes; the limit only ends a wait for one that never does,
    // and is long enough for a sanitizer build on a machine with every core busy.
    while (WaitReadable(s, 20000)) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return answer;
}

std::string FakeControl::PostEvent(const std::string& path) { return PostEventTo(Announced(), path); }

// Polls every 10 ms until at least atLeast answers exist or ms has passed, and returns whatever
// was collected either way.
std::vector<std::string> FakeControl::EventAnswers(size_t atLeast, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            if (m_answers.size() >= atLeast || std::chrono::steady_clock::now() >= until) return m_answers;
        }
        SleepMs(10);
    }
}

// The action is the text between the first '#' and the next '"', so a SOAPACTION value
// "...#GetAuthorization\"" gives "GetAuthorization".
bool FakeControl::Handle(int sock, const std::string& request) {
    ControlConfig c;
    std::string action = Between(request, "#", "\"");
    {
        std::lock_guard<std::mutex> lk(m_lock);
        c = m_config;
    }
    // beforeTaking runs before the action is recorded and beforeAnswer runs after it, so tests can
    // act at either point.
    if (c.beforeTaking) c.beforeTaking(action);
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_actions.push_back(action);
    }
    if (c.beforeAnswer) c.beforeAnswer(action);
    // A silent answer keeps the socket open by returning false.
    if (c.silent || action == c.silentAction) return false;
    std::string body;
    if (action == "GetAuthorization") {
        body = "<Token>" + c.token + "</Token>";
    } else if (action == "SetGeneralAction") {
        body = "<Parameter>MirrorPort=" + c.mirrorPortText + "</Parameter>";
    } else if (action == "SetAVTransportURI") {
        std::lock_guard<std::mutex> lk(m_lock);
        // The URI recorded here is the address every later mirror-start event is posted to, so it
        // must be stored before PostMirrorStart reads it.
        m_announced = Between(request, "<CurrentURI>", "</CurrentURI>");
    }
    const bool postsEvent = action == "SetAVTransportURI" && c.postMirrorStart;
    // Some receivers tell the sender to start before they answer its request, and answer only
    // once the event has been answered.
    if (postsEvent && c.eventFirst) {
        // With eventFirst the event is posted on this worker thread, so the reply below goes out
        // only after the event has been answered.
        PostMirrorStart(false);
        if (c.afterEventFirst) c.afterEventFirst();
    }
    std::string envelope = "<?xml version=\"1.0\"?>\r\n<s:Envelope><s:Body><u:" + action + "Response>" + body +
                           "</u:" + action + "Response></s:Body></s:Envelope>";
    if (c.rawPieces.empty()) {
        // lengthHeader carries the header name and its spelling, and the value is the envelope's
        // byte count.
        SendPieces(sock, {"HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n" + c.lengthHeader +
                          std::to_string(envelope.size()) + "\r\nSERVER: fake-receiver\r\n\r\n" + envelope});
    } else {
        SendPieces(sock, c.rawPieces);
    }
    // Otherwise the event is posted from a background thread after the reply has been sent.
    if (postsEvent && !c.eventFirst) PostMirrorStart(true, c.beforeMirrorStart);
    return !c.holdOpen;
}

// The target is taken when the call is made. Each answer, empty when the post failed, is appended
// for EventAnswers. Background posters are joined by Stop.
void FakeControl::PostMirrorStart(bool inBackground, std::function<void()> before) {
    std::string target = Announced();
    auto post = [this, target, before] {
        if (before) before();
        std::string answer = PostEventTo(target, "/eventMirrorStart");
        std::lock_guard<std::mutex> lk(m_lock);
        m_answers.push_back(answer);
    };
    if (!inBackground) {
        post();
        return;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    m_posters.emplace_back(post);
}

// ------------------------------------------------------------------ update files

bool FakeUpdateServer::Start(uint16_t port, const std::string& address) {
    // Clearing m_stopping lets paced deliveries run after a restart.
    m_stopping = false;
    return m_server.Start(port, [this](int s, const std::string& r) { return Handle(s, r); }, address);
}

std::string FakeUpdateServer::HostSpec() const { return m_server.HostSpec(); }

void FakeUpdateServer::SetFile(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_files[name] = content;
}

// Loads only regular files, keyed by their bare name. stat follows symbolic links, so a link to a
// file is loaded and subdirectories are skipped.
bool FakeUpdateServer::LoadDir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        SetFile(e->d_name, ss.str());
    }
    closedir(d);
    return true;
}

void FakeUpdateServer::SetCut(const std::string& name, Cut cut) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_cut[name] = cut;
}

void FakeUpdateServer::SetStatus(const std::string& name, int status) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_status[name] = status;
}

void FakeUpdateServer::SetDelivery(const std::string& name, const UpdateDelivery& delivery) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_delivery[name] = delivery;
}

std::vector<std::string> FakeUpdateServer::Paths() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_paths;
}

bool FakeUpdateServer::Handle(int sock, const std::string& request) {
    std::string target = UrlDecode(Between(request, "GET ", " HTTP/1.1"));
    const std::string prefix = "/pelvane/";
    // A path outside /pelvane/ gets the empty name, which is answered 404 unless something was
    // registered under that name.
    std::string name = target.compare(0, prefix.size(), prefix) == 0 ? target.substr(prefix.size()) : std::string();
    std::string content;
    int status = 404;
    Cut cut = Cut::NONE;
    UpdateDelivery delivery;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_paths.push_back(target);
        if (m_delivery.count(name)) delivery = m_delivery[name];
        auto it = m_files.find(name);
        if (it != m_files.end()) {
            content = it->second;
            status = 200;
        }
        // A status override applies even when no file is set, so status 200 for an unknown name
        // serves an empty body.
        if (m_status.count(name)) status = m_status[name];
        if (m_cut.count(name)) cut = m_cut[name];
    }
    if (status != 200) {
        std::string page = "<html><body>" + std::to_string(status) + "</body></html>";
        SendPieces(sock, {"HTTP/1.1 " + std::to_string(status) + " Error\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page});
        return true;
    }
    if (cut == Cut::IN_HEADER) {
        // IN_HEADER stops in the middle of a header name and then closes.
        SendPieces(sock, {"HTTP/1.1 200 OK\r\nContent-Len"});
        return true;
    }
    if (cut == Cut::EMPTY_WITHOUT_LENGTH) {
        content.clear();
        delivery.announceLength = false;
    }
    // IN_BODY announces 1000 more bytes than are sent, so a 500-byte file claims a length of 1500.
    size_t announced = content.size() + (cut == Cut::IN_BODY ? 1000 : 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (delivery.announceLength) head += "Content-Length: " + std::to_string(announced) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (delivery.pieceBytes == 0) {
        SendPieces(sock, {head + content});
        return true;
    }
    bool alive = SendPieces(sock, {head});
    // In paced mode the head goes first, then pieces of pieceBytes, each preceded by a pauseMs
    // sleep. Sending ends early once the peer is gone or m_stopping is set.
    for (size_t off = 0; alive && off < content.size() && !m_stopping; off += delivery.pieceBytes) {
        SleepMs(delivery.pauseMs);
        alive = SendPieces(sock, {content.substr(off, delivery.pieceBytes)});
    }
    return true;
}

}  // namespace fakes
