#include "QvSocket.h"
int InitSocketLib() { return {}; }
void UninitSocketLib() {  }
const uint32_t* QvCrc32Table() { return {}; }
uint32_t BitReflect(uint32_t value, int bits) { return {}; }
void BuildCrc32Table(uint32_t* table) {  }
int net_map_errno(int err) { return {}; }
int net_wsa_errno() { return {}; }
int ff_socket_nonblock(QV_SOCKET s, int enable) { return {}; }
int net_poll(QvPollFd* pfd) { return {}; }
int net_poll_wait(void* opaque, QvPollFd* pfd, int timeoutMs, QvInterruptCallback cb) { return {}; }
int net_connect_timeout(QV_SOCKET s, const struct sockaddr* addr, socklen_t addrLen, int timeoutMs,
                        QvInterruptCallback cb, void* opaque) { return {}; }
int single_recvfrom(QV_SOCKET s, unsigned char* buf, struct sockaddr* from, socklen_t* fromLen,
                    QvStopPredicate stop, void* user) { return {}; }
int single_IsAddress(const char* text) { return {}; }
const char* single_ForUrlGetIp() { return {}; }
const char* single_ProbeHost() { return {}; }
const char* single_GetExportIp(const char* remoteIp) { return {}; }
int SetKeepAlive(QV_SOCKET s, int timeMs, int intervalMs) { return {}; }
bool SetSendTimeout(QV_SOCKET s) { return {}; }
bool SetRecvTimeout(QV_SOCKET s, int ms) { return {}; }
int SetSocketDefault(QV_SOCKET s) { return {}; }
QV_SOCKET single_connect(QvInterruptCallback cb, const char* ip, int port, int timeoutMs, void* opaque) { return {}; }
int IsRoutableIPv4(uint32_t hostOrderAddr) { return {}; }
int single_IsPublicIP(const char* text) { return {}; }
uint32_t single_GetLocalAddress(QV_SOCKET s) { return {}; }
void single_close(QV_SOCKET s) {  }
int single_set_recive_timeout(QV_SOCKET s, unsigned char* buf, int size, int ms) { return {}; }
int single_recive_raw(QV_SOCKET s, unsigned char* buf, int size) { return {}; }
int single_receive_full(QV_SOCKET s, unsigned char* buf, int n, int stopAtTimeout) { return {}; }
int single_send_raw(QV_SOCKET s, const unsigned char* data, int len) { return {}; }
QV_SOCKET single_listen(int port) { return {}; }
int single_accept(QV_SOCKET listenSock, QV_SOCKET* out, uint32_t* peerAddr) { return {}; }
