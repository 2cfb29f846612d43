// Fuzzes the reply reading of the receiver requests: any bytes, cut into reads of varying
// size, fed until the reader wants no more; the reply text stays within its bound and is
// what arrived, and the token and mirror port read from it stay within theirs.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzReads.h"
#include "ProtocolManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSoapReplyReader r;
    std::string fed = FuzzReads(data, size).FeedWhile(
        [&r](const std::string&) { return r.Done() ? 0 : CSoapReplyReader::kReadMax; },
        [&r](const char* p, size_t n) { r.Feed(p, n); });
    const std::string& t = r.Text();
    if (t.size() > CSoapReplyReader::kTextMax || fed.compare(0, t.size(), t) != 0) __builtin_trap();
    if (r.Done()) {
        std::string before = t;
        r.Feed("more", 4);
        if (r.Text() != before) __builtin_trap();
    }
    char token[40];
    memset(token, 'x', sizeof(token));
    SoapReplyToken(t.c_str(), token);
    if (strnlen(token, sizeof(token)) >= sizeof(token)) __builtin_trap();
    int port = SoapReplyMirrorPort(t.c_str());
    if (port < 0 || port > 65532) __builtin_trap();
    return 0;
}
