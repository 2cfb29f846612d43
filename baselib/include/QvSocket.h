// Socket helpers: error mapping, one-socket polling, connect with a time-out, the UDP
// receive loop, address checks, the outgoing-address probe and TCP stream helpers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "QvCommon.h"
#include "QvMessage.h"

typedef int QV_SOCKET;
#define QV_INVALID_SOCKET (-1)

// Poll bits as the callers use them (read covers normal and priority band data).
enum {
    QV_POLLIN = 0x300,
    QV_POLLOUT = 0x10,
    QV_POLLERR = 0x1,
};

struct QvPollFd {
    QV_SOCKET fd;
    uint16_t events;
    uint16_t revents;
};

// Negative error numbers of the socket layer.
enum {
    QV_NET_EINTR = -4,
    QV_NET_EWOULDBLOCK = -11,
    QV_NET_EINPROGRESS = -112,
    QV_NET_EPROTONOSUPPORT = -135,
    QV_NET_ETIMEDOUT = -138,
    QV_NET_ECONNREFUSED = -107,
    QV_NET_RECV_FAILED = -5,
};

// Returns 0 to go on, non-zero to interrupt.
typedef int (*QvInterruptCallback)(void* opaque);
// Returns true when the receive loop is to stop.
typedef bool (*QvStopPredicate)(void* user);

enum { QV_RECV_BUFFER_SIZE = 2048, QV_EXPORT_PROBE_PORT = 9990 };

int InitSocketLib();
void UninitSocketLib();
const uint32_t* QvCrc32Table();
uint32_t BitReflect(uint32_t value, int bits);
void BuildCrc32Table(uint32_t* table);

// Maps an errno value to the negative error number.
int net_map_errno(int err);
// The mapped error of the calling thread's last socket failure.
int net_wsa_errno();
int ff_socket_nonblock(QV_SOCKET s, int enable);
// One wait of at most 100 ms; 0 on time-out, >0 with revents set, <0 on failure.
int net_poll(QvPollFd* pfd);
int net_poll_wait(void* opaque, QvPollFd* pfd, int timeoutMs, QvInterruptCallback cb);
int net_connect_timeout(QV_SOCKET s, const struct sockaddr* addr, socklen_t addrLen, int timeoutMs,
                        QvInterruptCallback cb, void* opaque);

// Receives one datagram of at most 2048 bytes into buf (which holds 2048 bytes). The
// length, 0 when stopped, -5 on a socket error or a datagram longer than the buffer.
int single_recvfrom(QV_SOCKET s, unsigned char* buf, struct sockaddr* from, socklen_t* fromLen,
                    QvStopPredicate stop, void* user);

int single_IsAddress(const char* text);
const char* single_ForUrlGetIp();
// The probe's public fallback host (environment variable QV_PROBE_HOST overrides it).
const char* single_ProbeHost();
// Dotted local address of the route to the receiver (or the public host); a per-thread
// buffer valid until the thread's next call; null on failure.
const char* single_GetExportIp(const char* remoteIp);

int SetKeepAlive(QV_SOCKET s, int timeMs, int intervalMs);
bool SetSendTimeout(QV_SOCKET s);
bool SetRecvTimeout(QV_SOCKET s, int ms);
int SetSocketDefault(QV_SOCKET s);
QV_SOCKET single_connect(QvInterruptCallback cb, const char* ip, int port, int timeoutMs, void* opaque);
int IsRoutableIPv4(uint32_t hostOrderAddr);
int single_IsPublicIP(const char* text);
uint32_t single_GetLocalAddress(QV_SOCKET s);
void single_close(QV_SOCKET s);
int single_set_recive_timeout(QV_SOCKET s, unsigned char* buf, int size, int ms);
int single_recive_raw(QV_SOCKET s, unsigned char* buf, int size);
int single_receive_full(QV_SOCKET s, unsigned char* buf, int n, int stopAtTimeout);
int single_send_raw(QV_SOCKET s, const unsigned char* data, int len);
QV_SOCKET single_listen(int port);
int single_accept(QV_SOCKET listenSock, QV_SOCKET* out, uint32_t* peerAddr);

// ----------------------------------------------------------- TCP message channel
//
// Two framings of a TCP byte stream. The send block: messages cut into fixed 1320-byte
// blocks (CRC, head flag, total length, index x 2048 + chunk length, 1300 data bytes,
// nonce), all 32-bit fields little-endian as the hosts are. The pack: a 16-byte header
// (magic, 0, data length, 0) in front of at most 1300 bytes.

enum {
    QV_BLOCK_SIZE = 1320,
    QV_BLOCK_DATA = 1300,
    QV_PACK_HEAD_SIZE = 16,
    QV_PACK_WINDOW = 1600,
    QV_MSG_HEAD_SIZE = 40,
    QV_REPLY_ID_BASE = 10000,
    // Largest message a peer may announce; a larger length is refused before allocating.
    QV_TCP_MSG_MAX = 16 * 1024 * 1024,
};

constexpr uint32_t QV_BLOCK_SINGLE = 0x9ac97dfdu;
constexpr uint32_t QV_BLOCK_FIRST = 0x8bc67df3u;
constexpr uint32_t QV_BLOCK_MIDDLE = 0xdac97cfdu;
constexpr uint32_t QV_BLOCK_LAST = 0x8ac67dfdu;
constexpr uint32_t QV_BLOCK_CLOSE = 0xdab97cfeu;
constexpr uint32_t QV_PACK_MAGIC = 0xfa12c3b7u;

struct QvSendBlock {
    uint32_t crc;
    uint32_t headFlag;
    uint32_t totalLen;
    uint32_t indexLen;  // index << 11 | chunk length
    unsigned char data[QV_BLOCK_DATA];
    uint32_t nonce;
};
static_assert(sizeof(QvSendBlock) == QV_BLOCK_SIZE, "a send block is 1320 bytes");

// CRC-32 (reflected, initial 0xFFFFFFFF, final complement) of a byte run.
uint32_t QvCrc32(const unsigned char* data, size_t len);
int CheckBlockCrc(const QvSendBlock* block);
void SetBlockCrc(QvSendBlock* block);

int single_send_one_netblock(QV_SOCKET s, const unsigned char* data, int len);
int single_send_sendblock(QV_SOCKET s, const unsigned char* data, int len);
int single_send_close_block(QV_SOCKET s);
int single_recive_one_netblock(QV_SOCKET s, unsigned char* buf, int len);
// 0: a whole message (*msg malloc'd, *len its length; the caller frees it), 1: the peer
// closed the channel, 2: a message dropped as invalid (*len 0), -1: the stream failed.
// *msg is set only for result 0.
int single_receive_sendblock(QV_SOCKET s, unsigned char** msg, int* len);

int single_send_pack(QV_SOCKET s, const unsigned char* data, int len);
int FindPackHead(const unsigned char* window);
// The number of packs received (each data pointer malloc'd, the caller frees them), or -1
// (nothing is handed out then).
int single_receive_packs(QV_SOCKET s, unsigned char** datas, int* lens, int count);

// Message header fields: id (16 bits at byte 8), priority (byte 12), data length (byte 16).
uint16_t QvMsgId(const unsigned char* msg);
int32_t QvMsgDataLen(const unsigned char* msg);

// A request/response channel over TCP. A concrete channel sends messages (SendData) and
// hands what it receives to ProcessReciveData; callers send a request and wait for the
// reply that carries the id 10000 + the request's slot index.
class CQvSocket {
public:
    CQvSocket();
    explicit CQvSocket(const unsigned char* address8);
    virtual ~CQvSocket();
    CQvSocket(const CQvSocket&) = delete;
    CQvSocket& operator=(const CQvSocket&) = delete;

    // Sends a message of the given total length; non-zero when sent.
    virtual int SendData(int len, const unsigned char* msg) = 0;
    virtual void OnRequest(unsigned char* msg) = 0;
    virtual void OnResponse(unsigned char* msg) = 0;

    // 0: the reply was copied over msg; -2: sending failed; -3: no (usable) reply in time.
    // bufferSize is the room at msg; -1 means the request's own size (data length + 40).
    virtual int SendAndWait(int slot, unsigned char* msg, int timeoutMs, int bufferSize = -1);
    // Hands a received reply (id above 10000) to the channel's message thread.
    virtual int PostRecvMessage(const unsigned char* msg);
    virtual void SetAddress(const unsigned char* address8);
    virtual void ProcessReciveData(int len, unsigned char* msg);

    void CancelWait();
    int AddUser();
    void ReleaseUser();
    int UserCount();
    const unsigned char* Address() const { return m_address; }

private:
    static int StoreReply(int len, unsigned char* data, void* user);
    unsigned char* GetSlot(int index);
    bool SetSlot(int index, unsigned char* msg);
    void ReleaseSlots();

    CQvEventGroup m_events;
    int m_nSlotCount;
    unsigned char** m_ppSlots;
    QvCriticalSection* m_pSlotLock;
    CQvThreadProcessData2* m_pMsgThread;
    std::atomic<int> m_nPendingId;
    unsigned char m_address[32];
    CQvMutexX m_userLock;
    int m_nUsers;
    std::atomic<int> m_nClosing;
};
