// Feeds arbitrary messages to the logger's formatting step, with a few secrets registered as
// the program registers a proxy's or a server's password. Whatever the message, the line the
// observer gets is one well-formed line within the record's limit, and shows no registered
// secret of 4 bytes or more, nor (when the line was cut) the start of one at its end.
//
// The input is the message, with two escapes so that the fuzzer reaches the secrets and the
// cut easily: 0xFF k puts registered secret k % count there, 0xFE k puts (k + 1) * 64 'x'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log4z.h"
#include "log4z_detail.h"

using namespace tavrin::log4z;

namespace {

const std::vector<std::string>& Secrets() {
    static const std::vector<std::string> secrets = [] {
        std::vector<std::string> s = {
            "S3://CRET-xyz",     "p@ss:w/rd#1?", "ta\tb\nl\rine",  "p\xC3\xA4sswort\xE2\x82\xAC",
            "100%25pure",        "Kw",           "'quoted pw'",    std::string(300, 'Q') + "Zk",
        };
        for (const std::string& secret : s) AddLogSecret(secret.data(), secret.size());
        // As a proxy variable hands it: the decoded form is registered too ("100%pure").
        AddLogSecretsOfAddress("http://alice:100%25pure@proxy.test:3128");
        s.push_back("100%pure");
        return s;
    }();
    return secrets;
}

std::string g_line;

void Observe(int, const char* line, void*) { g_line = line; }

// The line's bytes as the message had them: every spelled-out byte ("\\t", "\\xA1") taken
// back. Only for a message without a backslash of its own, whose line has none but these.
std::string Unspelled(const std::string& line) {
    auto hex = [](char c) { return c >= 'A' ? c - 'A' + 10 : c - '0'; };
    std::string raw;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            raw += line[i];
        } else if (line[i + 1] == 'x' && i + 3 < line.size()) {
            raw += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
            i += 3;
        } else {
            raw += line[i + 1] == 't' ? '\t' : line[i + 1] == 'n' ? '\n' : '\r';
            i += 1;
        }
    }
    return raw;
}

bool EndsWithStartOf(const std::string& text, const std::string& secret) {
    for (size_t len = std::min(secret.size(), text.size()); len > 0; --len)
        if (text.compare(text.size() - len, len, secret, 0, len) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string>& secrets = Secrets();
    static ILog4zManager* const mgr = NewLogManager();
    static const bool observed = (SetLogObserver(&Observe, nullptr), true);
    (void)observed;

    std::string message;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 1 < size) {
            message += secrets[data[++i] % secrets.size()];
        } else if (data[i] == 0xFE && i + 1 < size) {
            message.append((size_t(data[++i]) + 1) * 64, 'x');
        } else if (data[i] != 0) {  // a message is a C string
            message += static_cast<char>(data[i]);
        }
    }
    // The end of the message, to tell a line that holds all of it from one cut at its limit.
    static const std::string kEnd = "<end>";
    message += kEnd;
    g_line.clear();
    FormatAndPush(mgr, LOG_INFO, "fuzz_log_mask.cpp", 1, "%s", message.c_str());
    const std::string& line = g_line;
    if (line.empty()) __builtin_trap();
    // One line: the record's limit, and nothing unprintable or broken left in it.
    if (line.size() > 8189 || LogTextPlainLength(line.data(), line.size()) != line.size()) __builtin_trap();
    // What the line shows of the message, as bytes: looked at where the message has no
    // backslash of its own, so that each one in the line spells out a byte.
    if (message.find('\\') != std::string::npos) return 0;
    const std::string shown = Unspelled(line);
    const bool cut = !line.ends_with(kEnd) && !line.ends_with(kEnd + " [fuzz_log_mask:1]");
    for (const std::string& secret : secrets) {
        if (secret.size() >= 4 && shown.find(secret) != std::string::npos) __builtin_trap();
        // A cut line ends in no secret's start: "***" stands there instead.
        if (cut && !line.ends_with("***") && EndsWithStartOf(shown, secret)) __builtin_trap();
    }
    return 0;
}
