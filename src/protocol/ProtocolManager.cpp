#include "ProtocolManager.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "CharsetHelpers.h"
#include "NameLookup.h"
#include "QvCommon.h"
#include "QvSocket.h"
#include "log4z.h"

unsigned g_unEventPort = 49141;

namespace {

// The addresses that one thread writes and another reads, under one lock.
std::mutex g_addressLock;
char g_szLocalIp[64] = {0};
char g_szLastRemoteIp[64] = {0};
unsigned g_unLastRemotePort = 49152;

// The access token of the login; written once at start-up before any lookup runs.
char g_szAccessToken[1024] = {0};

constexpr size_t kHostMax = 64;  // a host text of this length or more is refused

bool ValidHost(const char* host) { return host && strnlen(host, kHostMax) < kHostMax; }
bool ValidPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

// ============================================================ process-wide values

void SetLocalIp(const char* ip) {
    std::lock_guard<std::mutex> lk(g_addressLock);
    snprintf(g_szLocalIp, sizeof(g_szLocalIp), "%s", ip ? ip : "");
}

std::string GetLocalIp() {
    std::lock_guard<std::mutex> lk(g_addressLock);
    return g_szLocalIp;
}

void SetLastRemote(const char* ip, unsigned port) {
    std::lock_guard<std::mutex> lk(g_addressLock);
    snprintf(g_szLastRemoteIp, sizeof(g_szLastRemoteIp), "%s", ip ? ip : "");
    g_unLastRemotePort = port;
}

void GetLastRemote(std::string* ip, unsigned* port) {
    std::lock_guard<std::mutex> lk(g_addressLock);
    if (ip) *ip = g_szLastRemoteIp;
    if (port) *port = g_unLastRemotePort;
}

// ============================================================ offline cast code

uint32_t LetterCodeToNumber(const char* code) {
    uint32_t v = 0, n = 0;
    for (int i = 0; i < 6; ++i) {
        unsigned char c = static_cast<unsigned char>(code[i]);
        if (c >= 'a' && c <= 'z') v = c - 'a';
        n = n * 26 + v;
    }
    return n;
}

int DecodeLetterCastCode(const char* code, char* address) {
    if (!address) return -1;
    uint32_t n = code ? LetterCodeToNumber(code) : 0;
    struct Range {
        uint32_t first, last, base;
    };
    // Each range covers 17 ports for every address of its private block.
    static const Range ranges[] = {
        {0x00000000u, 0x10FFFFFFu, 0x0A000000u},  // 10.0.0.0/8
        {0x11000000u, 0x11000000u + 0x10FFFFFu, 0xAC100000u},  // 172.16.0.0/12
        {0x12100000u, 0x12100000u + 0x10FFFFu, 0xC0A80000u},  // 192.168.0.0/16
    };
    for (const Range& r : ranges) {
        if (n < r.first || n > r.last) continue;
        uint32_t m = n - r.first;
        uint32_t a = r.base + m / 17;
        snprintf(address, 64, "%d.%d.%d.%d", (int)(a >> 24), (int)((a >> 16) & 0xFF), (int)((a >> 8) & 0xFF),
                 (int)(a & 0xFF));
        return 49152 + (int)(m % 17);
    }
    snprintf(address, 64, "0.0.0.0");
    return 0;
}

int ClassifyCastCode(const char* text) {
    if (!text) return 0;
    size_t len = strlen(text), digits = 0;
    for (size_t i = 0; i < len; ++i)
        if (text[i] >= '0' && text[i] <= '9') ++digits;
    if (digits == len) return 1;
    return digits ? 2 : 0;
}

namespace {

constexpr size_t kPortDigitsMax = 7;  // the control port is read from at most 7 characters

// The address and port found, with the notice for a port no receiver listens on (an offline
// code outside the private ranges gives 0, a typed port may be anything).
CastCodeAnswer Found(CastCodeAnswer::Kind kind, const char* address, int port) {
    CastCodeAnswer a;
    a.kind = kind;
    a.address = address;
    a.port = port;
    if (!ValidPort(port)) a.notice = "请输入合法投屏码！";
    return a;
}

CastCodeAnswer NoticeAnswer(const char* text) {
    CastCodeAnswer a;
    a.notice = text;
    return a;
}

}  // namespace

namespace {

const std::string kIdeographicSpace = "\xE3\x80\x80";

// The length of the blank that starts at pos, 0 when there is none.
size_t BlankAt(const std::string& text, size_t pos) {
    if (pos < text.size() && text[pos] && strchr(" \t\r\n\v\f", text[pos])) return 1;
    return text.compare(pos, kIdeographicSpace.size(), kIdeographicSpace) == 0 ? kIdeographicSpace.size() : 0;
}

}  // namespace

std::string TrimCastCode(const std::string& typed) {
    size_t begin = 0, end = typed.size();
    while (size_t n = BlankAt(typed, begin)) begin += n;
    for (const size_t wide = kIdeographicSpace.size(); end > begin;) {
        if (BlankAt(typed, end - 1) == 1)
            --end;
        else if (end - begin >= wide && BlankAt(typed, end - wide) == wide)
            end -= wide;
        else
            break;
    }
    return typed.substr(begin, end - begin);
}

CastCodeAnswer ResolveCastCode(const std::string& typed) {
    if (typed.empty()) return NoticeAnswer("请输入投屏码！");
    char code[128] = {0};
    ToAnsiCodePage(typed, code, sizeof(code));
    if (strlen(code) == 6) {
        if (ClassifyCastCode(code) == 1) {
            CastCodeAnswer a;
            a.kind = CastCodeAnswer::ASK_CLOUD;
            a.code = code;
            return a;
        }
        char address[kHostMax] = {0};
        const int port = DecodeLetterCastCode(code, address);
        return Found(CastCodeAnswer::SCREEN_CODE, address, port);
    }
    const char* colon = strchr(code, ':');
    // A host part that does not fit the address is refused like a text without ':'.
    if (!colon || static_cast<size_t>(colon - code) >= kHostMax)
        return NoticeAnswer("请输入正确6位投屏码！");
    const std::string host(code, static_cast<size_t>(colon - code));
    const std::string portText(colon + 1, strnlen(colon + 1, kPortDigitsMax));
    return Found(CastCodeAnswer::ADDRESS, host.c_str(), atoi(portText.c_str()));
}

CastCodeAnswer CloudCastCodeAnswer(int result, const char* address) {
    if (result == -3) return NoticeAnswer("服务器无法连接,请确认网络是否正常!");
    if (result < 0) return NoticeAnswer("无法获取接收端IP,请检查投屏码是否正确!");
    return Found(CastCodeAnswer::SCREEN_CODE, address ? address : "", result);
}

// ============================================================ sockets

int ConnectWithTimeout(int sock, const char* host, int port, const ProtocolTimeouts& limits) {
    struct sockaddr_storage addr {};
    socklen_t len = 0;
    if (!host || !ParseNumericAddress(host, port, &addr, &len) || addr.ss_family != AF_INET) {
        errno = EINVAL;
        close(sock);
        return -1;
    }
    auto abandoned = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; };
    int ret = net_connect_timeout(sock, reinterpret_cast<struct sockaddr*>(&addr), len,
                                  limits.ConnectLimitMs(), limits.abandon ? +abandoned : nullptr,
                                  const_cast<std::atomic<bool>*>(limits.abandon));
    if (ret != 0) {
        errno = net_posix_errno(ret);
        close(sock);
        return -1;
    }
    return 0;
}

int connectSocket(const char* host, int port, const ProtocolTimeouts& limits) {
    if (!ValidHost(host) || !ValidPort(port)) {
        LOGI("[%s][%d]Connect Error: %s!", "connectSocket", __LINE__, "invalid host or port");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOGI("[%s][%d]Socket Error: %s!", "connectSocket", __LINE__, strerror(errno));
        return -1;
    }
    if (ConnectWithTimeout(s, host, port, limits) != 0) {
        const bool abandoned = limits.abandon && *limits.abandon;
        LOGI("[%s][%d]Connect Error: %s!", "connectSocket", __LINE__, abandoned ? "abandoned" : strerror(errno));
        return -1;
    }
    return s;
}

int ProtocolRecv(int sock, char* buf, int len, uint32_t deadline, const std::atomic<bool>* abandon) {
    constexpr int32_t kAbandonCheckMs = 100;
    for (;;) {
        int32_t left = static_cast<int32_t>(deadline - QvGetTickCount());
        if (left <= 0 || (abandon && *abandon)) return -2;
        struct pollfd p {};
        p.fd = sock;
        p.events = POLLIN;
        int r = poll(&p, 1, abandon ? std::min(left, kAbandonCheckMs) : left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) continue;  // the loop re-checks the deadline
        ssize_t n = recv(sock, buf, static_cast<size_t>(len), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        return static_cast<int>(n);
    }
}

// Sends the whole request; its sent flag, when given, is set once every byte went out. A
// failed send is not logged here: the missing reply then shows the failure.
static void SendAll(int sock, const std::string& data, const ProtocolTimeouts& limits) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(sock, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
    if (limits.sent) *limits.sent = true;
}

bool ProtocolConnectLimitLeft(ProtocolTimeouts* limits, uint32_t startedAt) {
    const int32_t left = limits->ConnectLimitMs() - static_cast<int32_t>(QvGetTickCount() - startedAt);
    if (left <= 0) return false;
    limits->connectMs = left;
    return true;
}

// ============================================================ text readers

int getXmlValue(const char* text, const char* endMarker, const char* startMarker, char* out, int limit) {
    if (!text || !endMarker || !startMarker || !out || !*startMarker || !*endMarker) return -1;
    const char* p1 = strstr(text, startMarker);
    if (!p1) return -1;
    p1 += strlen(startMarker);
    const char* p2 = strstr(p1, endMarker);
    if (!p2) return -1;
    size_t len = static_cast<size_t>(p2 - p1);
    if (limit <= 0 || len >= static_cast<size_t>(limit)) return -1;
    memcpy(out, p1, len);
    out[len] = '\0';
    LOGD("[%s][%d]name[%s],val[%s]", "getXmlValue", __LINE__, startMarker, out);
    return 0;
}

int getJsonValue(const char* key, char* out, const char* text, int limit) {
    if (!key || !out || !text || !*key) return -1;
    const char* p1 = strstr(text, key);
    if (!p1) {
        LOGI("---[%s][%d]----p1=NULL", "getJsonValue", __LINE__);
        return -1;
    }
    p1 += strlen(key);
    const char* p2 = strchr(p1, '"');
    if (!p2) return -1;
    size_t len = static_cast<size_t>(p2 - p1);
    if (limit <= 0 || len >= static_cast<size_t>(limit)) return -1;
    memcpy(out, p1, len);
    out[len] = '\0';
    return 0;
}

// ============================================================ receiver control (SOAP)

bool CSoapReplyReader::Feed(const char* data, size_t len) {
    while (len > 0 && !m_done) {
        size_t n = std::min(len, kReadMax);
        FeedRead(data, n);
        data += n;
        len -= n;
    }
    return m_done;
}

void CSoapReplyReader::FeedRead(const char* data, size_t n) {
    if (m_target >= 0) {
        m_total += static_cast<long long>(n);
        m_text.append(data, std::min(kTextMax - m_text.size(), n));  // the rest is counted only
        m_done = m_total >= m_target;
        return;
    }
    // The first read decides: its Content-Length (two spellings) and its header end.
    char buf[kReadMax + 1];
    memcpy(buf, data, n);
    buf[n] = '\0';
    const char* marker = strstr(buf, "CONTENT-LENGTH: ") ? "CONTENT-LENGTH: " : "Content-Length: ";
    char lenText[16] = {0};
    long long contentLength = 0;
    if (getXmlValue(buf, "\r\n", marker, lenText, sizeof(lenText)) == 0) {
        // A length that is not a plain decimal number in int range counts as missing.
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(lenText, &end, 10);
        if (errno == 0 && end != lenText && v > 0 && v <= INT_MAX) contentLength = v;
    }
    if (contentLength == 0) {
        m_done = true;  // nothing usable: an empty reply text
        return;
    }
    const char* blank = strstr(buf, "\r\n\r\n");
    long long headerLen = blank ? (blank - buf) + 4 : static_cast<long long>(n);
    m_target = headerLen + contentLength;
    m_total = static_cast<long long>(n);
    m_text.assign(data, n);
    m_done = m_total >= m_target;
}

void SoapReplyToken(const char* reply, char* token) {
    char value[40] = {0};
    getXmlValue(reply, "</Token>", "<Token>", value, sizeof(value));
    LOGI("token=[%s]", value);
    memcpy(token, value, sizeof(value));
}

int SoapReplyMirrorPort(const char* reply) {
    char value[40] = {0};
    getXmlValue(reply, "</Parameter>", "<Parameter>MirrorPort=", value, sizeof(value));
    LOGI("mirrorPort=[%s]", value);
    long v = strtol(value, nullptr, 10);
    // The media flows use the mirror port and the three above it.
    if (v < 0 || v > 65535 - 3) {
        LOGI("mirror port %ld is invalid!", v);
        return 0;
    }
    return static_cast<int>(v);
}

namespace {

constexpr int kEmptyReadRetries = 5;

std::string SoapBody(const char* service, const char* action,
                     std::initializer_list<std::pair<const char*, std::string>> args) {
    std::string b;
    b += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    b += "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n";
    b += "   <s:Body>\r\n";
    std::string start = std::string("      <u:") + action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\"";
    if (args.size() == 0) {
        b += start + " />\r\n";
    } else {
        b += start + ">\r\n";
        for (const auto& a : args)
            b += std::string("         <") + a.first + ">" + a.second + "</" + a.first + ">\r\n";
        b += std::string("      </u:") + action + ">\r\n";
    }
    b += "   </s:Body>\r\n";
    b += "</s:Envelope>";
    return b;
}

// Reads one SOAP reply within the reply deadline (see CSoapReplyReader). False when the
// receiver sent nothing at all before the deadline or closing.
bool ReadSoapReply(int sock, std::string* out, const ProtocolTimeouts& limits) {
    out->clear();
    uint32_t deadline = QvGetTickCount() + static_cast<uint32_t>(limits.ReplyLimitMs());
    char buf[CSoapReplyReader::kReadMax];
    int n = ProtocolRecv(sock, buf, sizeof(buf), deadline, limits.abandon);
    if (n <= 0) {
        const bool abandoned = n == -2 && limits.abandon && *limits.abandon;
        LOGI("receiver sent no reply (%s)",
             abandoned ? "abandoned" : n == -2 ? "time-out" : n == 0 ? "closed" : strerror(errno));
        return false;
    }
    CSoapReplyReader reader;
    reader.Feed(buf, static_cast<size_t>(n));
    int failures = 0;
    while (!reader.Done()) {
        int r = ProtocolRecv(sock, buf, sizeof(buf), deadline, limits.abandon);
        if (r > 0) {
            reader.Feed(buf, static_cast<size_t>(r));
            failures = 0;
            continue;
        }
        // Closed, deadline or a persistent error: use what arrived.
        if (r == 0 || r == -2 || ++failures > kEmptyReadRetries) break;
        QvSleep(100);
    }
    *out = reader.Text();
    return true;
}

bool ValidTarget(const char* host, int port) {
    if (!ValidHost(host)) return false;
    if (!ValidPort(port)) {
        LOGI("control port %d of %s is invalid!", port, host);
        return false;
    }
    return true;
}

// One request on a fresh connection; the reply text, or false when the target is
// invalid, there was no connection, or no reply at all.
bool SoapExchange(const char* host, int port, const char* service, const char* action, const std::string& body,
                  std::string* reply, const ProtocolTimeouts& limits) {
    if (!ValidTarget(host, port)) return false;
    int s = connectSocket(host, port, limits);
    if (s < 0) return false;
    SendAll(s, UpnpBuildRequest(host, port, service, action, body), limits);
    bool answered = ReadSoapReply(s, reply, limits);
    close(s);
    return answered;
}

// A request whose reply is not examined: 0 when the receiver answered, else -1.
int SoapAction(const char* host, int port, const char* service, const char* action, const std::string& body,
               const ProtocolTimeouts& limits) {
    std::string reply;
    return SoapExchange(host, port, service, action, body, &reply, limits) ? 0 : -1;
}

}  // namespace

std::string UpnpBuildRequest(const char* host, int port, const char* service, const char* action,
                             const std::string& body) {
    // Built piece by piece: no length of host, service or action cuts the request.
    auto text = [](const char* given) { return given ? given : ""; };
    std::string req = "POST /_urn:schemas-upnp-org:service:";
    req += text(service);
    req += "_control HTTP/1.1\r\nHOST: ";
    req += text(host);
    req += ":" + std::to_string(port);
    req += "\r\nSOAPACTION: \"urn:schemas-upnp-org:service:";
    req += text(service);
    req += ":1#";
    req += text(action);
    req += "\"\r\nCONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: ";
    req += std::to_string(body.size());
    req += "\r\n\r\n";
    req += body;
    return req;
}

std::string UpnpGetAuthorizationBody() { return SoapBody("ConnectionManager", "GetAuthorization", {}); }

std::string UpnpSetAuthorizationBody(const char* token) {
    return SoapBody("ConnectionManager", "SetAuthorization", {{"Token", token}, {"Enable", "1"}});
}

std::string UpnpGetMirrorPortBody() {
    return SoapBody("GeneralControl", "SetGeneralAction",
                    {{"InstanceID", "0"}, {"Action", "Mirror_GetMirrorPort"}, {"Parameter", "mirror"}});
}

std::string UpnpSetAVTransportURIBody(const char* localIp, unsigned eventPort) {
    const std::string uri = std::string(localIp ? localIp : "") + ":" + std::to_string(eventPort);
    return SoapBody("AVTransport", "SetAVTransportURI",
                    {{"InstanceID", "0"}, {"CurrentURI", uri}, {"CurrentURIMetaData", "object.item.mirror"}});
}

std::string UpnpStopBody() { return SoapBody("AVTransport", "Stop", {{"InstanceID", "0"}}); }

int UpnpGetAuthorization(const char* host, int port, char* token, const ProtocolTimeouts& limits) {
    std::string reply;
    if (!token || !SoapExchange(host, port, "ConnectionManager", "GetAuthorization", UpnpGetAuthorizationBody(),
                                &reply, limits))
        return -1;
    SoapReplyToken(reply.c_str(), token);
    return 0;
}

int UpnpSetAuthorization(const char* host, int port, const char* token, const ProtocolTimeouts& limits) {
    // The token comes from the receiver's previous reply and fits its 40-byte buffer.
    if (!token || strnlen(token, 40) >= 40) return -1;
    return SoapAction(host, port, "ConnectionManager", "SetAuthorization", UpnpSetAuthorizationBody(token), limits);
}

int UpnpGetMirrorPort(const char* host, int port, const ProtocolTimeouts& limits) {
    std::string reply;
    if (!SoapExchange(host, port, "GeneralControl", "SetGeneralAction", UpnpGetMirrorPortBody(), &reply, limits))
        return -1;
    return SoapReplyMirrorPort(reply.c_str());
}

int UpnpSetAVTransportURI(const char* host, int port, const ProtocolTimeouts& limits) {
    return SoapAction(host, port, "AVTransport", "SetAVTransportURI",
                      UpnpSetAVTransportURIBody(GetLocalIp().c_str(), g_unEventPort), limits);
}

int UpnpStop(const char* host, int port, const ProtocolTimeouts& limits) {
    return SoapAction(host, port, "AVTransport", "Stop", UpnpStopBody(), limits);
}

// ============================================================ cloud service

namespace {

constexpr const char* kCloudDefaultHost = "api.cast.example.com";
constexpr int kCloudReplyMax = 4095;
constexpr size_t kCloudRawMax = 64 * 1024;  // bytes read from the service at most

// Parses a chunk-size line (hex digits, optional extension after ';'). False when malformed.
bool ParseChunkSize(const char* p, size_t n, size_t* size) {
    size_t v = 0, i = 0, digits = 0;
    for (; i < n; ++i) {
        char c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        if (v > (SIZE_MAX >> 4)) return false;
        v = (v << 4) | static_cast<size_t>(d);
        ++digits;
    }
    if (!digits) return false;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    if (i < n && p[i] != ';') return false;
    *size = v;
    return true;
}

bool HeaderHas(const std::string& head, const char* name, std::string* value) {
    // Header names compare without case; the value runs to the end of its line.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && strncasecmp(line.c_str(), name, strlen(name)) == 0 &&
            colon == strlen(name)) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            *value = line.substr(v);
            return true;
        }
        pos = end;
    }
    return false;
}

}  // namespace

std::string CloudApiHost() {
    const char* env = getenv("QV_CLOUD_HOST");
    // A password given in it is the logger's to hide.
    tavrin::log4z::AddLogSecretsOfAddress(env);
    return env && *env ? std::string(env) : std::string(kCloudDefaultHost);
}

const char* CloudAccessToken() { return g_szAccessToken; }

namespace {

std::string DecodeReplyFraming(const std::string& in, bool* complete) {
    *complete = false;
    std::string out;
    auto append = [&out](const char* p, size_t n) {
        size_t room = kCloudReplyMax - std::min<size_t>(out.size(), kCloudReplyMax);
        out.append(p, std::min(room, n));
    };
    size_t blank = in.find("\r\n\r\n");
    if (blank == std::string::npos) {
        // No complete head yet: keep what there is, so a refusal without headers still
        // shows in the log.
        append(in.data(), in.size());
        return out;
    }
    std::string head = in.substr(0, blank + 2);  // status line and headers, each with CR LF
    append(head.data(), head.size());
    size_t bodyStart = blank + 4;
    std::string value;
    if (HeaderHas(head, "Transfer-Encoding", &value) && strcasestr(value.c_str(), "chunked")) {
        size_t pos = bodyStart;
        for (;;) {
            size_t eol = in.find("\r\n", pos);
            if (eol == std::string::npos) return out;  // size line not complete yet
            size_t size = 0;
            if (!ParseChunkSize(in.data() + pos, eol - pos, &size)) {
                LOGD("cloud reply: malformed chunk size line");
                *complete = true;  // nothing more can be made of it
                return out;
            }
            size_t data = eol + 2;
            if (size == 0) {
                // The last chunk; the reply ends with the empty line after any trailers.
                *complete = in.find("\r\n\r\n", eol) != std::string::npos;
                return out;
            }
            if (size > in.size() || data + size + 2 > in.size()) {
                if (data < in.size()) append(in.data() + data, std::min(size, in.size() - data));
                return out;  // chunk not complete yet
            }
            append(in.data() + data, size);
            if (in.compare(data + size, 2, "\r\n") != 0) {
                LOGD("cloud reply: chunk without its closing CR LF");
                *complete = true;
                return out;
            }
            pos = data + size + 2;
        }
    }
    size_t bodyLen = in.size() - bodyStart;
    if (HeaderHas(head, "Content-Length", &value)) {
        char* end = nullptr;
        errno = 0;
        unsigned long long cl = strtoull(value.c_str(), &end, 10);
        bool ok = errno == 0 && end != value.c_str() && value[0] != '-';
        append(in.data() + bodyStart, bodyLen);
        *complete = !ok || bodyLen >= cl;
        return out;
    }
    append(in.data() + bodyStart, bodyLen);
    return out;  // without framing only the end of the connection ends the reply
}

}  // namespace

std::string CloudDecodeReply(const char* raw, size_t len, bool* complete) {
    std::string in(raw, len);
    std::string out = DecodeReplyFraming(in, complete);
    // The service's refusal is never followed by anything worth waiting for.
    if (in.find("HTTP/1.1 400 Bad Request") != std::string::npos) *complete = true;
    return out;
}

namespace {

// Reads the service's reply until it is whole, the service closes, or the deadline. False
// when not a byte came: the service did not answer, which is no refusal.
bool ReadCloudReply(int sock, const ProtocolTimeouts& limits, std::string* reply) {
    uint32_t deadline = QvGetTickCount() + static_cast<uint32_t>(limits.ReplyLimitMs());
    std::string raw;
    char buf[4096];
    bool complete = false;
    for (;;) {
        int n = ProtocolRecv(sock, buf, sizeof(buf), deadline, limits.abandon);
        if (n <= 0) {
            const bool abandoned = n == -2 && limits.abandon && *limits.abandon;
            LOGI("cloud reply: %s after %zu bytes", abandoned ? "abandoned" : n == -2 ? "time-out" : n == 0 ? "closed" : strerror(errno),
                 raw.size());
            break;
        }
        raw.append(buf, static_cast<size_t>(std::min<size_t>(n, kCloudRawMax - raw.size())));
        CloudDecodeReply(raw.data(), raw.size(), &complete);
        if (complete || raw.size() >= kCloudRawMax) break;
    }
    *reply = CloudDecodeReply(raw.data(), raw.size(), &complete);
    return !raw.empty();
}

// Resolves the host and connects on its port (80 unless the host text names one), both
// within the one connect limit, trying every address the name has.
int CloudConnect(const char* func, std::string* hostName, const ProtocolTimeouts& limits) {
    const uint32_t startedAt = QvGetTickCount();
    std::string spec = CloudApiHost();
    int port = 80;
    // The host text goes into the request's Host header as it is: nothing outside a host's
    // alphabet is looked up or sent.
    if (!ProtocolHostTextValid(spec) || !ProtocolSplitHostPort(spec, hostName, &port)) {
        // Its known secrets are hidden before it is spelled out here, where the logger
        // would no longer find them.
        std::string shown;
        for (unsigned char ch : tavrin::log4z::MaskLogSecrets(spec.data(), spec.size(), false)) {
            char esc[8];
            snprintf(esc, sizeof(esc), ch < 0x20 || ch >= 0x7f || ch == '\\' ? "\\x%02x" : "%c", ch);
            shown += esc;
        }
        LOGW("[%s] the cloud host \"%s\" is refused: a host is a name of letters, digits, '-' and '.' (253 "
             "characters at most; 1 to 63 between dots, not beginning or ending with '-'), or an IPv6 address in "
             "brackets, and a port",
             func, shown.c_str());
        return -1;
    }
    std::vector<std::string> addresses;
    const int rc = ProtocolResolve(*hostName, limits, &addresses);
    if (rc != 0) {
        LOGD("[%s][%d]phostent is null.=[%d]", func, __LINE__, rc);
        return -1;
    }
    ProtocolTimeouts left = limits;
    if (!ProtocolConnectLimitLeft(&left, startedAt)) {
        LOGI("[%s] the look-up of %s took the whole connect limit (%d ms)", func, hostName->c_str(),
             limits.ConnectLimitMs());
        return -1;
    }
    return ConnectToAny(func, addresses, port, left);
}

bool ValueHasTrue(const char* text) {
    char ok[8] = {0};
    return getJsonValue("\"success\":", ok, text, sizeof(ok)) == 0 && strstr(ok, "true");
}

}  // namespace

std::string CloudLoginBody() {
    return "{\r\n"
           " \"userNameOrEmailAddress\": \"KELDApp\",\r\n"
           " \"password\": \"Vd5q3Lx8\",\r\n"
           " \"rememberClient\": false\r\n"
           " }";
}

std::string CloudLoginRequest(const std::string& hostName) {
    const std::string body = CloudLoginBody();
    std::string req = "POST /api/TokenAuth/Authenticate HTTP/1.1\r\nContent-Type: application/json\r\nHost: ";
    req += hostName;
    req += "\r\nContent-Length: ";
    req += std::to_string(body.size());
    req += "\r\n\r\n";
    req += body;
    req += "\r\n\r\n";
    return req;
}

std::string CloudLookupRequest(const std::string& hostName, const char* code, const char* token) {
    std::string req = "GET /api/services/app/WorkingLifeCycle/GetByPjCode?pjCode=";
    req += code;
    req += " HTTP/1.1\r\nContent-Type: application/json\r\nHost: ";
    req += hostName;
    req += "\r\nauthorization: Bearer ";
    req += token;
    req += "\r\nContent-Length: 0\r\n\r\n";
    return req;
}

namespace {
constexpr size_t kStatusLineMax = 200;  // of a reply's status line in the log
}  // namespace

int getServerAuth(const ProtocolTimeouts& limits) {
    std::string hostName;
    int s = CloudConnect("getServerAuth", &hostName, limits);
    if (s < 0) return -3;
    SendAll(s, CloudLoginRequest(hostName), limits);
    std::string reply;
    const bool answered = ReadCloudReply(s, limits, &reply);
    close(s);
    if (!answered) return -3;

    char token[1024] = {0};
    if (!ValueHasTrue(reply.c_str()) || getJsonValue("\"accessToken\":\"", token, reply.c_str(), sizeof(token)) != 0) {
        const std::string status = reply.substr(0, std::min(reply.find_first_of("\r\n"), kStatusLineMax));
        LOGE("cloud login failed: %s", status.empty() ? "no reply" : status.c_str());
        LOGD("[%s][%d]totalBuf=[%s]", "getServerAuth", __LINE__, reply.c_str());
        return -1;
    }
    memset(g_szAccessToken, 0, sizeof(g_szAccessToken));
    memcpy(g_szAccessToken, token, sizeof(token));
    return 0;
}

int getIPPortByScreenCode(const char* code, char* address, const ProtocolTimeouts& limits) {
    if (!code || !address) return -1;
    // The code goes into the request line; anything but a short plain code is refused.
    if (strnlen(code, 64) >= 64 || strpbrk(code, " \r\n")) return -1;
    std::string hostName;
    int s = CloudConnect("getIPPortByScreenCode", &hostName, limits);
    if (s < 0) return -3;
    SendAll(s, CloudLookupRequest(hostName, code, g_szAccessToken), limits);
    std::string reply;
    const bool answered = ReadCloudReply(s, limits, &reply);
    close(s);
    if (!answered) return -3;

    const char* text = reply.c_str();
    char ip[64] = {0};
    char port[8] = {0};
    if (!ValueHasTrue(text) || getJsonValue("\"ip\":\"", ip, text, sizeof(ip)) != 0 ||
        getJsonValue("\"port\":\"", port, text, sizeof(port)) != 0) {
        LOGD("[%s][%d]totalBuf=[%s]", "getIPPortByScreenCode", __LINE__, text);
        return -1;
    }
    memcpy(address, ip, sizeof(ip));
    return atoi(port);
}

int ToAnsiCodePage(const std::string& text, char* out, int outSize) {
    if (!out || outSize <= 0) return 0;
    Utf8BoundedCopy(out, static_cast<size_t>(outSize), text.c_str());
    return 0;
}

void getIP(char* out, int size) {
    if (!out || size <= 0) return;
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    LOGD("[%s][%d]szHost=%s.", "getIP", __LINE__, host);
    // Even the host's own name may be asked of a name service: the look-up keeps to a limit.
    std::vector<std::string> addresses;
    if (ProtocolResolve(host, ProtocolTimeouts(), &addresses) != 0) {
        LOGD("[%s][%d]pHost is null.", "getIP", __LINE__);
        return;
    }
    // The first IPv4 address.
    auto first = std::find_if(addresses.begin(), addresses.end(), [](const std::string& a) {
        struct sockaddr_storage addr {};
        socklen_t len = 0;
        return ParseNumericAddress(a, 0, &addr, &len) && addr.ss_family == AF_INET;
    });
    if (first == addresses.end()) {
        LOGD("[%s][%d]slzp is null.", "getIP", __LINE__);
        return;
    }
    LOGD("[%s][%d]slzp=%s.", "getIP", __LINE__, first->c_str());
    snprintf(out, static_cast<size_t>(size), "%s", first->c_str());
}
