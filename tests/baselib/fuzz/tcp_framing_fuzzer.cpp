// Plays arbitrary bytes as the TCP channel's incoming stream. The first byte picks the
// framing: even for send blocks, odd for packs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "QvSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        ssize_t n = send(sv[0], p, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    shutdown(sv[0], SHUT_WR);

    if ((data[0] & 1) == 0) {
        for (;;) {
            unsigned char* msg = nullptr;
            int len = 0;
            int r = single_receive_sendblock(sv[1], &msg, &len);
            if (r == 0) {
                if (len > 0) msg[len - 1] ^= 1;  // the whole buffer is ours
                free(msg);
            } else if (msg) {
                abort();  // a buffer is handed out only on success
            }
            if (r < 0) break;
        }
    } else {
        unsigned char* datas[4];
        int lens[4];
        for (;;) {
            int n = single_receive_packs(sv[1], datas, lens, 4);
            if (n < 0) break;
            for (int i = 0; i < n; ++i) {
                if (lens[i] > 0) datas[i][lens[i] - 1] ^= 1;
                free(datas[i]);
            }
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
