// The sender's control protocols: offline cast codes, the receiver's SOAP control
// requests, the cloud service client, and the small text readers they share.
// Every request opens its own TCP connection, runs on the caller's thread and gives up
// after a bounded time (its name look-up included); nothing here touches the user interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Time limits of a request (milliseconds): connecting, and the whole reply once
// connected. The requests below take them as their last argument; the program uses
// these defaults.
struct ProtocolTimeouts {
    int connectMs = 3000;  // the name look-up and the connection
    int replyMs = 5000;
    // When given: once it is set, a request under way gives up within 100 ms, as at its
    // time limit (the user or the program no longer waits for the answer), in the name
    // look-up too.
    const std::atomic<bool>* abandon = nullptr;
    // When given: set once the whole request has gone to the peer, which may act on it from
    // then on, whether its answer comes or not.
    std::atomic<bool>* sent = nullptr;
    // The limits in force: a value that is not positive stands for its default.
    int ConnectLimitMs() const { return connectMs > 0 ? connectMs : ProtocolTimeouts().connectMs; }
    int ReplyLimitMs() const { return replyMs > 0 ? replyMs : ProtocolTimeouts().replyMs; }
};

// The same limits with the connect limit shortened to what is left of it startedAt
// (QvGetTickCount milliseconds): one connect limit covers a name look-up and the connection
// after it. False, with nothing changed, once none is left.
bool ProtocolConnectLimitLeft(ProtocolTimeouts* limits, uint32_t startedAt);

// The limits of the stop a program that is leaving sends its receiver (at the exit, after
// Yes to the update): short enough that the program is gone within a second whatever the
// receiver does.
inline constexpr ProtocolTimeouts kLeavingStopLimits{150, 250};

// ------------------------------------------------------------ process-wide values

// The event listener's port (49141 at start, then the port the listener bound or last
// tried), set on the user interface thread at start-up.
extern unsigned g_unEventPort;
// The local address towards the receiver (63 characters at most): written by the connect
// thread, read by the start-sharing request on the user interface thread.
void SetLocalIp(const char* ip);
std::string GetLocalIp();
// The last receiver's address (63 characters at most) and control port (49152 at start):
// written by every call on the user interface thread, read by the online update's thread
// for its stop request. Written and read as one pair.
void SetLastRemote(const char* ip, unsigned port);
void GetLastRemote(std::string* ip, unsigned* port);

// ------------------------------------------------------------ offline cast code

// Six bytes read as a base-26 number of lower-case letters; a byte that is not a
// lower-case letter repeats the value of the letter before it (a at the start).
uint32_t LetterCodeToNumber(const char* code);
// Decodes six bytes into the address text (64-byte buffer) and returns the control port
// (49152..49168), or 0 with "0.0.0.0" outside the private ranges, or -1 for a null buffer.
int DecodeLetterCastCode(const char* code, char* address);
// 1 when every byte is a digit (an empty text too), 2 when some are, 0 when none is.
int ClassifyCastCode(const char* text);

// What the typed cast code comes to before any request is made: the receiver's address and
// control port, six digits for the cloud to look up, or the notice that ends the call.
struct CastCodeAnswer {
    enum Kind {
        NOTICE,       // no receiver in the text
        ASK_CLOUD,    // six digits: the cloud service looks up code
        SCREEN_CODE,  // a cast code resolved (offline, or by the cloud)
        ADDRESS,      // "host:port" as typed
    };
    Kind kind = NOTICE;
    std::string code;     // ASK_CLOUD: the text for the lookup
    std::string address;  // SCREEN_CODE, ADDRESS: at most 63 characters
    int port = 0;
    // The notice to show instead of calling; null when the call goes on. An address whose
    // port lies outside 1..65535 comes with one too.
    const char* notice = nullptr;
};
// The typed text without the blanks around it (spaces, tabs, line ends, the ideographic
// space), which are no part of a code; a text of blanks only comes to an empty text.
std::string TrimCastCode(const std::string& typed);
// The typed text (UTF-8) after ToAnsiCodePage: empty gives a notice; exactly six bytes are a
// cast code (all digits: ask the cloud; else decoded offline); any other length is
// "host:port" with the port read by atoi from at most 7 characters after the first ':'. A
// text without ':' or with a host of 64 or more characters gives a notice.
CastCodeAnswer ResolveCastCode(const std::string& typed);
// The answer for the cloud's lookup (getIPPortByScreenCode's result and address): -3 and the
// other failures give their notices, a port gives the address.
CastCodeAnswer CloudCastCodeAnswer(int result, const char* address);

// ------------------------------------------------------------ receiver control

// A connected blocking TCP socket to a dotted IPv4 host, or -1.
int connectSocket(const char* host, int port, const ProtocolTimeouts& limits = ProtocolTimeouts());
// Connects within the connect time-out; 0, or -1 after closing the socket.
int ConnectWithTimeout(int sock, const char* host, int port, const ProtocolTimeouts& limits = ProtocolTimeouts());
// Copies the text between startMarker and the next endMarker into out (which holds at
// least limit bytes, terminated). 0 when copied, -1 when missing or limit bytes or longer.
int getXmlValue(const char* text, const char* endMarker, const char* startMarker, char* out, int limit);

// token: 40-byte buffer; receives the token or an empty text. 0, or -1.
int UpnpGetAuthorization(const char* host, int port, char* token, const ProtocolTimeouts& limits = ProtocolTimeouts());
int UpnpSetAuthorization(const char* host, int port, const char* token,
                         const ProtocolTimeouts& limits = ProtocolTimeouts());
// The mirror port, 0 when the reply gave none (or an impossible one), -1 on failure.
int UpnpGetMirrorPort(const char* host, int port, const ProtocolTimeouts& limits = ProtocolTimeouts());
// Announces "GetLocalIp():g_unEventPort" as the address of the event listener.
int UpnpSetAVTransportURI(const char* host, int port, const ProtocolTimeouts& limits = ProtocolTimeouts());
int UpnpStop(const char* host, int port, const ProtocolTimeouts& limits = ProtocolTimeouts());

// The reply reading of the five requests, without the socket: fed read by read, it
// takes the Content-Length ("CONTENT-LENGTH: " or "Content-Length: ") and the header end
// from the first read, wants reads until the header and that many bytes have come, and
// keeps the first 2047 bytes as the reply text. A first read without a usable length
// gives an empty text at once.
class CSoapReplyReader {
public:
    static constexpr size_t kReadMax = 2047;  // bytes one network read takes
    static constexpr size_t kTextMax = 2047;
    // One read's bytes (more than kReadMax count as several reads). True once no
    // further read is wanted.
    bool Feed(const char* data, size_t len);
    bool Done() const { return m_done; }
    const std::string& Text() const { return m_text; }

private:
    void FeedRead(const char* data, size_t n);
    std::string m_text;
    long long m_total = 0;
    long long m_target = -1;  // header and body length; unknown before the first read
    bool m_done = false;
};
// The values read from a reply text: the token (into a 40-byte buffer, empty when there
// is none) and the mirror port (0 when there is none or it cannot be one).
void SoapReplyToken(const char* reply, char* token);
int SoapReplyMirrorPort(const char* reply);

// Body texts of the five requests (exposed so their lengths can be checked).
std::string UpnpBuildRequest(const char* host, int port, const char* service, const char* action,
                             const std::string& body);
std::string UpnpGetAuthorizationBody();
std::string UpnpSetAuthorizationBody(const char* token);
std::string UpnpGetMirrorPortBody();
std::string UpnpSetAVTransportURIBody(const char* localIp, unsigned eventPort);
std::string UpnpStopBody();

// ------------------------------------------------------------ cloud service

// The cloud API host as "name" or "name:port" (QV_CLOUD_HOST overrides the built-in one). The
// requests refuse a text outside a host's alphabet, or a name no name service carries (too
// long, an empty label, a label beginning or ending with '-'), before any look-up
// (ProtocolHostTextValid).
std::string CloudApiHost();
// 0: logged in, token stored; -1: refused or unreadable reply; -3: no connection, or no
// reply at all within the reply limit.
int getServerAuth(const ProtocolTimeouts& limits = ProtocolTimeouts());
// The receiver's control port with its address copied into address (64 bytes); -1 on a
// null argument, a refused lookup or an unreadable reply; -3 when unreachable or silent.
int getIPPortByScreenCode(const char* code, char* address, const ProtocolTimeouts& limits = ProtocolTimeouts());
// The access token of the last successful login (empty before it).
const char* CloudAccessToken();
// Copies the text after key up to the next '"' into out (limit bytes; terminated).
// 0 when copied, -1 when missing, unterminated or limit bytes or longer.
int getJsonValue(const char* key, char* out, const char* text, int limit);
// The reply text of the cloud reading from the raw bytes of a reply: status line and
// headers followed by the de-chunked body, at most 4095 bytes. complete tells whether
// the bytes hold a whole reply.
std::string CloudDecodeReply(const char* raw, size_t len, bool* complete);

// The login and lookup request texts.
std::string CloudLoginBody();
std::string CloudLoginRequest(const std::string& hostName);
std::string CloudLookupRequest(const std::string& hostName, const char* code, const char* token);

// The typed cast code into the code page the protocols use (UTF-8 on both sides here):
// a bounded copy that never cuts a character. Returns 0.
int ToAnsiCodePage(const std::string& text, char* out, int outSize);
// The first IPv4 address of this host's own name; nothing in the program calls it.
void getIP(char* out, int size);

// Reads from a connected socket until the deadline; bytes read, 0 when the peer closed,
// -1 on an error, -2 at the deadline or once *abandon is set. deadline is in QvGetTickCount
// milliseconds.
int ProtocolRecv(int sock, char* buf, int len, uint32_t deadline, const std::atomic<bool>* abandon = nullptr);
