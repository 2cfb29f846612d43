// Picks a base port on loopback whose media flows (base, base + 2, base + 3) are all free.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline uint16_t FreeMediaBasePort(uint16_t start) {
    for (uint32_t base = start + static_cast<uint32_t>(getpid() % 500) * 8; base < 60000; base += 8) {
        bool ok = true;
        for (int off : {0, 2, 3}) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(base + off));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            if (s >= 0) close(s);
        }
        if (ok) return static_cast<uint16_t>(base);
    }
    return 0;
}
