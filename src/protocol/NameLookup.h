// Names and addresses of the peers the program reaches with its own sockets (the cloud service,
// the receiver): the host text's check, the one reader of numeric addresses, the bounded name
// look-up and the connection to every address of a name in turn. The online update leaves its
// names to libcurl and uses none of this.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ProtocolManager.h"

// A numeric IPv4 or IPv6 address (an IPv6 one may stand in brackets) with the port into *addr;
// false for anything else, a name included.
bool ParseNumericAddress(const std::string& text, int port, struct sockaddr_storage* addr, socklen_t* len);

// Whether a host text ("name", "name:port", "[IPv6]" or "[IPv6]:port") holds only what a host
// may: a name of letters, digits, '-' and '.' of 253 characters at most (a final dot not
// counted) and 1 to 63 between dots, none beginning or ending with '-', or an IPv6 address in
// brackets, then a port of digits. Anything else (a blank, a control character, a byte outside
// ASCII, a name too long for a name service, an empty label such as a leading or a doubled dot)
// is refused before any look-up.
bool ProtocolHostTextValid(const std::string& text);
// Splits "name[:port]" or "[IPv6][:port]" (the brackets stay with the host); the port stays as
// given when there is none. False when malformed.
bool ProtocolSplitHostPort(const std::string& text, std::string* host, int* port);

// Every address of a host name, of every family, in the order the system gives them (the
// order to try them in), each once; a numeric address stands for itself. 0, or a getaddrinfo
// error code. The system's look-up cannot be interrupted: it runs on a thread of its own, and
// the request waits for it within its connect limit and gives up within 100 ms once abandoned
// (EAI_AGAIN); a look-up given up on ends by itself. A look-up that gives no address says
// why in one line of the log (the look-up's error, no address in its answer, or no answer).
int ProtocolResolve(const std::string& name, const ProtocolTimeouts& limits, std::vector<std::string>* addresses);
// The look-up ProtocolResolve uses: the numeric addresses of name, as text, in the order to try
// them; 0 or a getaddrinfo error. Null restores the system's. For tests of a name service that
// is slow to answer or answers several addresses.
using ProtocolResolveFunc = int (*)(const std::string& name, std::vector<std::string>* addresses);
void ProtocolSetResolver(ProtocolResolveFunc resolve);

// Connects to the first of the addresses that takes the connection, each tried in turn within
// the one connect limit: an address is given its share of what is left (the last one all of
// it), so one that never answers leaves time for those after it. The socket, or -1; func names
// the request in the log lines.
int ConnectToAny(const char* func, const std::vector<std::string>& addresses, int port, const ProtocolTimeouts& limits);
