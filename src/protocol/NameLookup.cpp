/*
 * Checks host text, reads numeric IPv4 and IPv6 addresses, resolves names within a bounded wait,
 * and connects to a list of addresses in turn. ProtocolResolve passes a numeric address through as
 * it stands; otherwise it runs the current resolver on a detached thread and waits on shared state
 * until the resolver answers, the connect limit runs out, or the request is abandoned. The answer
 * is filtered through ParseNumericAddress and each address kept once, in order. ConnectToAny then
 * tries each address, splitting what remains of the connect limit among those not yet tried.
 */
#include "NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "CharsetHelpers.h"
#include "QvCommon.h"
#include "QvSocket.h"
#include "log4z.h"

namespace {

// A port of host text: one to five digits naming 1..65535.
bool ReadPort(const std::string& text, int* port) {
    // Five digits at most keeps atoi from overflowing: "99999" gets past this line but fails the
    // range check, and "0" or "00000" fails v <= 0.
    if (text.empty() || text.size() > 5 || !IsAllDigits(text.c_str())) return false;
    const int v = atoi(text.c_str());
    if (v <= 0 || v > 65535) return false;
    *port = v;
    return true;
}

// Addresses of one name taken at most: enough to try within a connect limit.
constexpr size_t kAddressesMax = 64;

// The system's name look-up: every address of name, of every family, in the order it gives them.
int SystemResolve(const std::string& name, std::vector<std::string>* addresses) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    // When getaddrinfo fails, the loop starts from null and walks nothing.
    for (const struct addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* bytes = nullptr;
        if (ai->ai_family == AF_INET)
            bytes = &reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr)->sin_addr;
        else if (ai->ai_family == AF_INET6)
            bytes = &reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        // Entries of any other family leave bytes null and are skipped.
        if (bytes && inet_ntop(ai->ai_family, bytes, text, sizeof(text))) addresses->push_back(text);
        // Only kept addresses count toward the cap of 64; skipped entries do not.
        if (addresses->size() == kAddressesMax) break;
    }
    if (res) freeaddrinfo(res);
    // A success with no usable address is reported as EAI_NONAME, so callers see a failure code.
    if (rc == 0 && addresses->empty()) rc = EAI_NONAME;
    return rc;
}

// Atomic, so a swap in one thread does not race a load in another; each look-up uses the pointer
// it loaded when it started.
std::atomic<ProtocolResolveFunc> g_resolve{&SystemResolve};

}  // namespace

bool ParseNumericAddress(const std::string& given, int port, struct sockaddr_storage* addr, socklen_t* len) {
    *addr = {};
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(addr);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(addr);
    const bool bracketed = given.size() >= 2 && given.front() == '[' && given.back() == ']';
    const std::string text = bracketed ? given.substr(1, given.size() - 2) : given;
    if (!bracketed && inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The port is cast to 16 bits without a range check, so keeping it in range is the
        // caller's job.
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(*v4);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(*v6);
        return true;
    }
    return false;
}

bool ProtocolSplitHostPort(const std::string& text, std::string* host, int* port) {
    // Without a leading bracket the first colon splits the text, so "fe80::1" gives the port ":1",
    // which ReadPort refuses, and "::1" gives an empty host; a bare IPv6 address is refused.
    size_t colon = text.find(':');
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // The port's colon must directly follow ']': "[::1]x" is refused, and "[::1]" has no port.
        colon = close + 1 < text.size() ? close + 1 : std::string::npos;
        if (colon != std::string::npos && text[colon] != ':') return false;
    }
    *host = text.substr(0, colon);
    if (host->empty()) return false;
    // With no port in the text, *port keeps its value.
    return colon == std::string::npos || ReadPort(text.substr(colon + 1), port);
}

bool ProtocolHostTextValid(const std::string& text) {
    std::string host;
    int port = 0;
    if (!ProtocolSplitHostPort(text, &host, &port)) return false;
    // Trailing text after ']' was already refused by the split, so only the bracketed literal is
    // left to check.
    if (host[0] == '[') {
        struct sockaddr_storage addr {};
        socklen_t len = 0;
        return ParseNumericAddress(host, 0, &addr, &len);
    }
    const bool inAlphabet = std::all_of(host.begin(), host.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
               ch == '.';
    });
    if (!inAlphabet) return false;
    // What a name service can carry: 253 characters, a final dot (the fully qualified form) not
    // counted, and labels of 1 to 63 between the dots, none beginning or ending with '-'.
    constexpr size_t kNameMax = 253, kLabelMax = 63;
    // For "example.com." the length is 11, so the final dot adds no empty label and only "example"
    // and "com" are checked.
    const size_t length = host.back() == '.' ? host.size() - 1 : host.size();
    if (length == 0 || length > kNameMax) return false;
    // The bound is <= so that an empty last label is seen: for "a.." the length is 2, and start 2
    // finds a dot at 2, which equals start, so it is refused.
    for (size_t start = 0; start <= length;) {
        const size_t dot = std::min(host.find('.', start), length);
        // dot is greater than start when host[dot - 1] is read, so it never reads before the
        // label.
        if (dot == start || dot - start > kLabelMax || host[start] == '-' || host[dot - 1] == '-') return false;
        start = dot + 1;
    }
    return true;
}

void ProtocolSetResolver(ProtocolResolveFunc resolve) { g_resolve = resolve ? resolve : &SystemResolve; }

int ProtocolResolve(const std::string& name, const ProtocolTimeouts& limits, std::vector<std::string>* addresses) {
    // Cleared first, so every failure leaves the list empty.
    addresses->clear();
    struct sockaddr_storage numeric {};
    socklen_t numericLen = 0;
    // The numeric text is returned as given, brackets included, with no thread started.
    if (ParseNumericAddress(name, 0, &numeric, &numericLen)) {
        addresses->push_back(name);
        return 0;
    }
    // The look-up runs on a thread of its own, which ends when the system answers; the request
    // waits for it only within its connect limit and until it is abandoned.
    struct LookUp {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int rc = EAI_AGAIN;
        int error = 0;  // errno of the look-up's thread, which EAI_SYSTEM refers to
        std::vector<std::string> found;
    };
    // Shared ownership lets the detached thread write its answer after this request has already
    // returned EAI_AGAIN and gone.
    auto look = std::make_shared<LookUp>();
    const ProtocolResolveFunc resolve = g_resolve.load();
    std::thread([look, name, resolve] {
        std::vector<std::string> found;
        const int rc = resolve(name, &found);
        // errno is read right after the resolver returns, before locking can change it.
        const int error = errno;
        std::lock_guard<std::mutex> lk(look->lock);
        look->rc = rc;
        look->error = error;
        look->found = std::move(found);
        look->finished = true;
        look->done.notify_all();
    }).detach();
    constexpr int32_t kAbandonCheckMs = 100;
    // Ticks wrap in 32 bits, and the signed difference still gives the time left: a deadline of
    // 0x2E8 seen at tick 0xFFFFFF10 gives 984 ms.
    const uint32_t deadline = QvGetTickCount() + static_cast<uint32_t>(limits.ConnectLimitMs());
    std::unique_lock<std::mutex> lk(look->lock);
    for (;;) {
        if (look->finished) break;
        const bool abandoned = limits.abandon && *limits.abandon;
        const int32_t left = static_cast<int32_t>(deadline - QvGetTickCount());
        if (abandoned || left <= 0) {
            LOGI("the look-up of %s gave no answer %s", name.c_str(),
                 abandoned ? "before the request was abandoned" : "within the connect limit");
            return EAI_AGAIN;
        }
        // Waking at least every 100 ms lets the abandon flag be checked without a notification; a
        // spurious wake just loops back to the checks.
        look->done.wait_for(lk, std::chrono::milliseconds(std::min(left, kAbandonCheckMs)));
    }
    if (look->rc != 0) {
        if (look->rc == EAI_SYSTEM)
            LOGI("the look-up of %s gave no address: %s (%s)", name.c_str(), gai_strerror(look->rc),
                 strerror(look->error));
        else
            LOGI("the look-up of %s gave no address: %s", name.c_str(), gai_strerror(look->rc));
        return look->rc;
    }
    // Only numeric addresses are kept, each once, in the order given.
    for (const std::string& one : look->found) {
        // A replaced resolver may return text that is not an address; such entries are dropped,
        // with numeric used only as scratch.
        if (!ParseNumericAddress(one, 0, &numeric, &numericLen)) {
            LOGI("the look-up of %s: %s is no address, left out", name.c_str(), one.c_str());
            continue;
        }
        // A linear search keeps each address's first position.
        if (std::find(addresses->begin(), addresses->end(), one) == addresses->end()) addresses->push_back(one);
    }
    // When every entry was dropped, the result is EAI_NONAME.
    if (addresses->empty()) {
        LOGI("the look-up of %s gave no address", name.c_str());
        return EAI_NONAME;
    }
    return 0;
}

int ConnectToAny(const char* func, const std::vector<std::string>& addresses, int port, const ProtocolTimeouts& limits) {
    const uint32_t startedAt = QvGetTickCount();
    // Captureless, so unary + turns it into a plain function pointer for net_connect_timeout, with
    // the flag passed as void*.
    auto abandoned = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; };
    for (size_t i = 0; i < addresses.size(); ++i) {
        ProtocolTimeouts left = limits;
        // left is recomputed from startedAt before each address; when the limit is spent, no
        // further address is tried.
        if (!ProtocolConnectLimitLeft(&left, startedAt)) break;
        if (limits.abandon && *limits.abandon) break;
        // With 3000 ms left and 3 addresses to go, each gets 1000; time an address does not use
        // carries over to the ones after it, and the last gets all that remains.
        const int shareMs = left.connectMs / static_cast<int>(addresses.size() - i);
        struct sockaddr_storage addr {};
        socklen_t len = 0;
        if (!ParseNumericAddress(addresses[i], port, &addr, &len)) {
            LOGI("[%s][%d]Connect Error: %s is no address!", func, __LINE__, addresses[i].c_str());
            continue;
        }
        const int s = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            LOGI("[%s][%d]Socket Error: %s (%s)!", func, __LINE__, strerror(errno), addresses[i].c_str());
            continue;
        }
        // The share can round down to 0 (2 ms over 3 addresses), so it is raised to at least 1 ms.
        const int ret = net_connect_timeout(s, reinterpret_cast<struct sockaddr*>(&addr), len, std::max(shareMs, 1),
                                            limits.abandon ? +abandoned : nullptr,
                                            const_cast<std::atomic<bool>*>(limits.abandon));
        // The caller owns the returned socket; each failed socket is closed here.
        if (ret == 0) return s;
        close(s);
        LOGI("[%s][%d]Connect Error: %s (%s port %d)!", func, __LINE__,
             limits.abandon && *limits.abandon ? "abandoned" : strerror(net_posix_errno(ret)), addresses[i].c_str(), port);
    }
    // The result is also -1 for an empty list, or when the limit ran out or the request was
    // abandoned before any address connected.
    return -1;
}
