// Loopback stand-ins for the peers of the sender's control protocols: the cloud
// service (chunked replies; it can refuse, answer malformed or stay silent), the
// receiver's control side (SOAP replies, mirror events posted to the announced address)
// and the update file server. Used by the tests and runnable by hand (fakereceiver).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A TCP server on a loopback address (127.0.0.1 unless told) that reads one HTTP request
// per connection and hands it to the handler together with the connection (the handler
// writes the reply; the server closes the connection after it unless the handler keeps it).
class FakeHttpServer {
public:
    // Returns true to close the connection after the handler, false to leave it open
    // until the server stops (a peer that never answers).
    using Handler = std::function<bool(int sock, const std::string& request)>;

    FakeHttpServer() = default;
    ~FakeHttpServer();
    bool Start(uint16_t port, Handler handler, const std::string& address = "127.0.0.1");
    void Stop();
    uint16_t Port() const { return m_port; }
    // "address:port", an IPv6 address in brackets.
    std::string HostSpec() const;
    std::vector<std::string> Requests();
    size_t RequestCount();
    // Requests whose handler has returned (answered, or left unanswered).
    size_t HandledCount();
    // Connections taken, their requests read or not yet.
    size_t AcceptedCount();
    // Paused, the server takes no connection: the system still completes them (they wait in
    // the listen queue) and nothing is read or answered, as of a process that is stopped.
    void Pause(bool paused) { m_paused = paused; }

private:
    void AcceptLoop();
    void Serve(int sock);
    Handler m_handler;
    std::string m_address;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    size_t m_handled = 0;
    size_t m_accepted = 0;
    std::vector<int> m_held;
    std::vector<std::thread> m_workers;
};

// Sends all bytes (pieces are sent one by one with a short pause between them, so a
// reader usually sees them in separate reads). False when the peer went away.
bool SendPieces(int sock, const std::vector<std::string>& pieces, int pauseMs = 20);
// Wraps body pieces into a chunked HTTP/1.1 200 reply: head, one chunk per piece, last chunk.
std::vector<std::string> ChunkedReply(const std::vector<std::string>& bodyPieces, bool headSeparate = true);

// ---- the cloud service
struct CloudConfig {
    enum Mode { OK, REFUSE, MALFORMED, SILENT, RAW } mode = OK;
    std::string token = "token-0123456789";
    std::string ip = "127.0.0.1";
    std::string port = "49160";
    bool success = true;
    std::vector<std::string> raw;  // RAW: sent as they stand
    bool splitChunks = true;       // body in several chunks and reads
    int pauseMs = 20;              // between the pieces sent
};

class FakeCloud {
public:
    bool Start(uint16_t port = 0, const std::string& address = "127.0.0.1");
    void Stop() { m_server.Stop(); }
    uint16_t Port() const { return m_server.Port(); }
    void Set(const CloudConfig& c);
    std::vector<std::string> Requests() { return m_server.Requests(); }
    // "address:port", the value for QV_CLOUD_HOST.
    std::string HostSpec() const;

private:
    bool Handle(int sock, const std::string& request);
    FakeHttpServer m_server;
    std::mutex m_lock;
    CloudConfig m_config;
};

// ---- the receiver's control side
struct ControlConfig {
    std::string token = "a1b2c3d4";
    std::string mirrorPortText = "5000";
    std::string lengthHeader = "Content-Length: ";  // the spelling of the length header
    bool silent = false;                            // accept, never answer
    std::string silentAction;                       // accept this action ("SetAuthorization"), never answer it
    std::vector<std::string> rawPieces;             // when set: sent instead of the reply
    bool holdOpen = false;                          // keep the connection open after replying
    bool postMirrorStart = true;                    // answer SetAVTransportURI with the event
    bool eventFirst = false;                        // post the event and wait for its answer before replying
    // Runs on the fake's thread with each request's action before it is answered (or left
    // unanswered): a test looks at the sender while it waits, or holds the answer back.
    std::function<void(const std::string& action)> beforeAnswer;
    // Runs on the fake's thread with each request's action once it is read and before the
    // receiver takes it (it counts among the actions only then): a receiver that serves each
    // connection on a thread of its own holds one while it takes the later ones.
    std::function<void(const std::string& action)> beforeTaking;
    // Runs on the poster's thread before the mirror start that follows an answer is posted:
    // a receiver that starts mirroring a while after it answered holds it there.
    std::function<void()> beforeMirrorStart;
    // Runs on the fake's thread once the event posted first (eventFirst) is answered, before
    // the reply goes: a test holds the reply until the sender has taken the event.
    std::function<void()> afterEventFirst;
};

class FakeControl {
public:
    bool Start(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return m_server.Port(); }
    void Set(const ControlConfig& c);
    std::vector<std::string> Requests() { return m_server.Requests(); }
    // Whether every request that came has been dealt with: answered or left unanswered, and
    // the events it posts at once posted.
    bool Idle() { return m_server.HandledCount() == m_server.AcceptedCount(); }
    // Actions in the order they came ("GetAuthorization", ...).
    std::vector<std::string> Actions();
    // A receiver whose process is stopped: connections complete and are never served.
    void Pause(bool paused) { m_server.Pause(paused); }
    // The address announced by the last SetAVTransportURI ("ip:port"), empty before.
    std::string Announced();
    // Posts an event path ("/eventMirrorStart", "/eventStopByUser") to the announced
    // address; the bytes the listener answered, or "" when it could not be reached.
    std::string PostEvent(const std::string& path);
    // Waits (up to ms) until the posts made so far have been answered; the answers.
    std::vector<std::string> EventAnswers(size_t atLeast, int ms);

private:
    bool Handle(int sock, const std::string& request);
    // Posts "/eventMirrorStart" to the announced address and keeps the answer: on a thread of
    // its own, or here, returning once answered.
    void PostMirrorStart(bool inBackground, std::function<void()> before = nullptr);
    FakeHttpServer m_server;
    std::mutex m_lock;
    ControlConfig m_config;
    std::vector<std::string> m_actions;
    std::string m_announced;
    std::vector<std::string> m_answers;
    std::vector<std::thread> m_posters;
};

// Posts one event request to ip:port and returns the answer ("" when unreachable); from a
// given loopback source address (say "127.0.0.2", as another device would) when fromIp is set.
std::string PostEventTo(const std::string& address, const std::string& path, const std::string& fromIp = "");

// ---- the update file server: files below "/pelvane/"

// How a file's bytes go out: without a Content-Length (the end of the connection ends
// the body), and a few bytes at a time with a pause between them (a trickle).
struct UpdateDelivery {
    bool announceLength = true;
    size_t pieceBytes = 0;  // 0: the whole body at once
    int pauseMs = 0;
};

class FakeUpdateServer {
public:
    bool Start(uint16_t port = 0, const std::string& address = "127.0.0.1");
    void Stop() {
        m_stopping = true;  // ends a trickle still going
        m_server.Stop();
    }
    uint16_t Port() const { return m_server.Port(); }
    // "address:port", the value for QV_UPDATE_SERVER.
    std::string HostSpec() const;
    // Serves content under the (unescaped) name.
    void SetFile(const std::string& name, const std::string& content);
    // Loads every regular file of a directory.
    bool LoadDir(const std::string& dir);
    // Cuts the named file's reply short: the connection closes inside the header
    // ("HTTP/1.1 200 OK\r\nContent-Len"), or inside the body (the header announces 1000
    // bytes more than are sent), or the reply has no length and an empty body.
    enum class Cut { NONE, IN_HEADER, IN_BODY, EMPTY_WITHOUT_LENGTH };
    void SetCut(const std::string& name, Cut cut);
    // The named file answers with this status (e.g. 404 or 500) and a short error page.
    void SetStatus(const std::string& name, int status);
    void SetDelivery(const std::string& name, const UpdateDelivery& delivery);
    std::vector<std::string> Requests() { return m_server.Requests(); }
    // The decoded paths requested so far.
    std::vector<std::string> Paths();

private:
    bool Handle(int sock, const std::string& request);
    FakeHttpServer m_server;
    std::mutex m_lock;
    std::map<std::string, std::string> m_files;
    std::map<std::string, Cut> m_cut;
    std::map<std::string, int> m_status;
    std::map<std::string, UpdateDelivery> m_delivery;
    std::vector<std::string> m_paths;
    std::atomic<bool> m_stopping{false};
};

}  // namespace fakes
