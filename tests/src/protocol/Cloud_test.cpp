#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "FakeServers.h"
#include "LogCapture.h"
#include "NameLookup.h"
#include "ProtocolManager.h"
#include "ProtocolTestUtil.h"

using prototest::MsSince;
using prototest::kShort;

namespace {

class Cloud : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Start());
        setenv("QV_CLOUD_HOST", m_cloud.HostSpec().c_str(), 1);
    }
    void TearDown() override {
        m_cloud.Stop();
        unsetenv("QV_CLOUD_HOST");
    }
    void Raw(std::vector<std::string> pieces) {
        fakes::CloudConfig c;
        c.mode = fakes::CloudConfig::RAW;
        c.raw = std::move(pieces);
        m_cloud.Set(c);
    }
    fakes::FakeCloud m_cloud;
};

TEST(CloudRequests, LoginBodyIs96BytesAndTheRequestIsExact) {
    std::string body = CloudLoginBody();
    EXPECT_EQ(body.size(), 96u);
    EXPECT_EQ(body,
              "{\r\n \"userNameOrEmailAddress\": \"KELDApp\",\r\n \"password\": \"Vd5q3Lx8\",\r\n"
              " \"rememberClient\": false\r\n }");
    EXPECT_EQ(CloudLoginRequest("api.example"),
              "POST /api/TokenAuth/Authenticate HTTP/1.1\r\nContent-Type: application/json\r\n"
              "Host: api.example\r\nContent-Length: 96\r\n\r\n" + body + "\r\n\r\n");
    EXPECT_EQ(CloudLookupRequest("api.example", "123456", "tok"),
              "GET /api/services/app/WorkingLifeCycle/GetByPjCode?pjCode=123456 HTTP/1.1\r\n"
              "Content-Type: application/json\r\nHost: api.example\r\nauthorization: Bearer tok\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(CloudRequests, DefaultHostIsUnderAReservedDomain) {
    unsetenv("QV_CLOUD_HOST");
    std::string host = CloudApiHost();
    EXPECT_EQ(host.substr(host.size() - strlen(".example.com")), ".example.com");
}

// A name of the given length made of labels of 63 characters (the last one shorter), as
// "aaa...a.bbb...b.ccc": the longest a name may be is 253 characters without a final dot.
std::string NameOfLength(size_t length) {
    std::string name;
    for (char letter = 'a'; name.size() < length; letter = letter == 'z' ? 'a' : letter + 1) {
        if (!name.empty()) name += '.';
        name += std::string(std::min<size_t>(63, length - name.size()), letter);
    }
    return name;
}

// A host name is 253 characters at most (a final dot, which makes the name fully qualified,
// not counted) and 63 between dots, each label at least one character that neither begins nor
// ends with '-'; anything else is refused like a text outside the host's alphabet. Addresses,
// of either family, are taken as before.
TEST(HostText, NamesKeepToTheLengthsANameMayHave) {
    const std::string name253 = NameOfLength(253), name254 = NameOfLength(254);
    ASSERT_EQ(name253.size(), 253u);
    ASSERT_EQ(name254.size(), 254u);
    const std::string label63(63, 'x'), label64(64, 'x');
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {name253, true},
        {name253 + ":8080", true},
        {name253 + ".", true},
        {name253 + ".:8080", true},
        {name254, false},
        {name254 + ".", false},
        {name254 + ":8080", false},
        {NameOfLength(1000) + ":8080", false},
        {label63 + ".test", true},
        {"test." + label63 + ".", true},
        {label64 + ".test", false},
        {"test." + label64, false},
        {"test." + label64 + ".:80", false},
        {label64, false},
        {"a..b.test", false},
        {".a.test", false},
        {".a.test:80", false},
        {"a.test..", false},
        {".", false},
        {"..", false},
        {"-a.test", false},
        {"a-.test", false},
        {"a.-b.test", false},
        {"a.b-.test:8080", false},
        {"a.test-", false},
        {"a.test-.", false},
        {"-", false},
        {"a.test.", true},
        {"a-b.test", true},
        {"a--b.x-1.test.:80", true},
        {"1-2.test", true},
        {"localhost", true},
        {"127.0.0.1:80", true},
        {"255.255.255.255", true},
        {"[::1]:80", true},
        {"[2001:db8:0:0:0:0:0:1]", true},
        {"[::ffff:192.0.2.1]:8080", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProtocolHostTextValid(c.text), c.valid) << c.text.size() << " characters: " << c.text;
    }
}

// The cloud's requests are whole whatever the length of what goes into them: the Host line
// holds the whole name and the login's length is that of its body.
TEST(CloudRequests, LongInputsGiveWholeRequests) {
    const std::string body = CloudLoginBody();
    for (size_t length : {253u, 919u, 1000u, 5000u}) {
        const std::string host = NameOfLength(length) + ":8080";
        SCOPED_TRACE(host.size());
        EXPECT_EQ(CloudLoginRequest(host),
                  "POST /api/TokenAuth/Authenticate HTTP/1.1\r\nContent-Type: application/json\r\nHost: " + host +
                      "\r\nContent-Length: 96\r\n\r\n" + body + "\r\n\r\n");
        const std::string token(1023, 'T');
        EXPECT_EQ(CloudLookupRequest(host, "123456", token.c_str()),
                  "GET /api/services/app/WorkingLifeCycle/GetByPjCode?pjCode=123456 HTTP/1.1\r\n"
                  "Content-Type: application/json\r\nHost: " + host + "\r\nauthorization: Bearer " + token +
                      "\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST_F(Cloud, LoginAndLookupAgainstTheService) {
    fakes::CloudConfig c;
    c.token = "tok-" + std::string(20, 'k');
    c.ip = "192.168.1.20";
    c.port = "49160";
    m_cloud.Set(c);
    ASSERT_EQ(getServerAuth(kShort), 0);
    EXPECT_EQ(std::string(CloudAccessToken()), c.token);
    char address[64];
    memset(address, 'x', sizeof(address));
    EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), 49160);
    EXPECT_STREQ(address, "192.168.1.20");

    auto reqs = m_cloud.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], CloudLoginRequest("127.0.0.1"));
    EXPECT_EQ(reqs[1], CloudLookupRequest("127.0.0.1", "123456", c.token.c_str()));
}

TEST_F(Cloud, RefusedAndUnreadableReplies) {
    struct Case {
        const char* name;
        fakes::CloudConfig config;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto change) {
        fakes::CloudConfig c;
        change(c);
        cases.push_back({name, c});
    };
    add("400", [](fakes::CloudConfig& c) { c.mode = fakes::CloudConfig::REFUSE; });
    add("malformed", [](fakes::CloudConfig& c) { c.mode = fakes::CloudConfig::MALFORMED; });
    add("success false", [](fakes::CloudConfig& c) { c.success = false; });
    add("token 1024", [](fakes::CloudConfig& c) { c.token = std::string(1024, 'T'); });
    add("ip 64", [](fakes::CloudConfig& c) { c.ip = std::string(64, '1'); });
    add("port 8", [](fakes::CloudConfig& c) { c.port = "12345678"; });
    for (auto& c : cases) {
        m_cloud.Set(c.config);
        char address[64] = {0};
        std::string name = c.name;
        if (name != "ip 64" && name != "port 8") {
            EXPECT_EQ(getServerAuth(kShort), -1) << name;
        }
        if (name != "token 1024") {
            EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), -1) << name;
        }
    }
}

// A login the service refuses, answers without success, or leaves unanswered is logged with the
// reply's status line at a level the program's log keeps.
TEST_F(Cloud, FailedLoginIsLoggedWithItsStatus) {
    struct Case {
        const char* what;
        fakes::CloudConfig::Mode mode;
        bool success;
        const char* status;
    } cases[] = {
        {"400", fakes::CloudConfig::REFUSE, true, "HTTP/1.1 400 Bad Request"},
        {"success false", fakes::CloudConfig::OK, false, "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::CloudConfig config;
        config.mode = c.mode;
        config.success = c.success;
        m_cloud.Set(config);
        LogCapture log;
        EXPECT_EQ(getServerAuth(kShort), -1);
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, std::string("cloud login failed: ") + c.status), 1);
    }
    // Lines that end in a line feed alone: the status line is all that is logged, the rest of
    // the reply makes no line of its own in a log kept at that level.
    fakes::CloudConfig raw;
    raw.mode = fakes::CloudConfig::RAW;
    raw.raw = {"HTTP/1.1 403 Forbidden\nServer: forged\n\n{}"};
    m_cloud.Set(raw);
    LogCapture log;
    EXPECT_EQ(getServerAuth(kShort), -1);
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "cloud login failed: HTTP/1.1 403 Forbidden"), 1);
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "Server: forged"), 0);
}

TEST_F(Cloud, TokenOf1023IsStoredWhole) {
    fakes::CloudConfig c;
    c.token = std::string(1023, 'T');
    m_cloud.Set(c);
    ASSERT_EQ(getServerAuth(kShort), 0);
    EXPECT_EQ(std::string(CloudAccessToken()), c.token);
    // A later lookup carries it.
    char address[64];
    EXPECT_EQ(getIPPortByScreenCode("654321", address, kShort), 49160);
    EXPECT_NE(m_cloud.Requests().back().find("authorization: Bearer " + c.token + "\r\n"), std::string::npos);
}

TEST_F(Cloud, ReplyInOneReadIsTakenWhole) {
    fakes::CloudConfig c;
    c.splitChunks = false;
    c.ip = "10.1.2.3";
    m_cloud.Set(c);
    char address[64];
    EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), 49160);
    EXPECT_STREQ(address, "10.1.2.3");
}

TEST_F(Cloud, ReplyTrickledByteByByteDecodes) {
    // Reads of a single byte: nothing may be read or written out of place.
    std::string body = "{\"success\":true,\"result\":{\"ip\":\"10.9.8.7\",\"port\":\"49153\"}}";
    std::vector<std::string> pieces;
    for (const auto& p : fakes::ChunkedReply({body.substr(0, 10), body.substr(10)}, false))
        for (char ch : p) pieces.emplace_back(1, ch);
    fakes::CloudConfig c;
    c.mode = fakes::CloudConfig::RAW;
    c.raw = pieces;
    c.pauseMs = 2;
    m_cloud.Set(c);
    char address[64];
    EXPECT_EQ(getIPPortByScreenCode("123456", address, ProtocolTimeouts{400, 5000}), 49153);
    EXPECT_STREQ(address, "10.9.8.7");
}

// A service that takes the request and sends nothing back, by the reply limit or before it
// closes, did not answer: it cannot be reached (-3), which is no refusal (-1). A reply that
// came but cannot be read stays a refusal.
TEST_F(Cloud, ServiceThatSendsNothingBackCannotBeReached) {
    struct Case {
        const char* what;
        fakes::CloudConfig::Mode mode;
        std::vector<std::string> raw;
        int result;
    } cases[] = {
        {"silent", fakes::CloudConfig::SILENT, {}, -3},
        {"closes at once", fakes::CloudConfig::RAW, {}, -3},
        {"a status line cut short", fakes::CloudConfig::RAW, {"HTTP/1.1 50"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakes::CloudConfig config;
        config.mode = c.mode;
        config.raw = c.raw;
        m_cloud.Set(config);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(getServerAuth(kShort), c.result);
        if (c.mode == fakes::CloudConfig::SILENT) {
            EXPECT_GE(MsSince(t0), 700) << "before the reply limit";
        }
        char address[64] = {0};
        EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), c.result);
    }
}

TEST_F(Cloud, UnreachableServiceGivesMinusThree) {
    setenv("QV_CLOUD_HOST", ("127.0.0.1:" + std::to_string(prototest::FreePort())).c_str(), 1);
    EXPECT_EQ(getServerAuth(kShort), -3);
    char address[64];
    EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), -3);
    setenv("QV_CLOUD_HOST", "127.0.0.1:notaport", 1);
    EXPECT_EQ(getServerAuth(kShort), -3);
    EXPECT_EQ(getIPPortByScreenCode(nullptr, address, kShort), -1);
    EXPECT_EQ(getIPPortByScreenCode("123456", nullptr, kShort), -1);
}

// A cloud host text outside a host's alphabet is refused before any look-up, with a log line
// that shows it escaped, and nothing is sent: a line feed would end the login's Host header and
// start a header of the text's making. Names, addresses and an IPv6 address in brackets, each
// with a port, are taken.
TEST_F(Cloud, HostTextOutsideTheHostAlphabetIsRefusedBeforeAnyLookUp) {
    const std::string port = ":" + std::to_string(m_cloud.Port());
    const std::string injected = "cloud.test\r\nX-Injected: 1\r\nX-Rest;1";
    // Names longer than a name may be, known to the name service: they are not looked up either.
    const std::string tooLong[] = {NameOfLength(254), NameOfLength(1000), std::string(64, 'x') + ".test"};
    prototest::FakeNames names({{"cloud.test", {"127.0.0.1"}},
                                {"Cloud-1.TEST", {"127.0.0.1"}},
                                {injected, {"127.0.0.1"}},
                                {tooLong[0], {"127.0.0.1"}},
                                {tooLong[1], {"127.0.0.1"}},
                                {tooLong[2], {"127.0.0.1"}}});
    const std::string refused[] = {
        injected + port, "cloud.test\n" + port, "cloud test" + port, "b\xc3\xbc" "cher.test" + port,
        "cloud_test" + port, "cloud.test\x7f" + port, "[::1" + port, "[cloud.test]" + port, "::1" + port,
        "cloud.test:", "cloud.test:80x", tooLong[0] + port, tooLong[1] + port, tooLong[2] + port,
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)) + " (" + std::to_string(text.size()) + " characters)");
        setenv("QV_CLOUD_HOST", text.c_str(), 1);
        const int askedBefore = prototest::FakeNames::AskedCount();
        const size_t sentBefore = m_cloud.Requests().size();
        LogCapture log;
        EXPECT_EQ(getServerAuth(kShort), -3);
        char address[64] = {0};
        EXPECT_EQ(getIPPortByScreenCode("123456", address, kShort), -3);
        EXPECT_EQ(prototest::FakeNames::AskedCount(), askedBefore) << "looked up";
        EXPECT_EQ(m_cloud.Requests().size(), sentBefore) << "sent";
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the cloud host \""), 2);
        for (const std::string& line : log.Lines())
            EXPECT_EQ(line.find_first_of("\r\n\x7f"), std::string::npos) << line;
    }
    std::vector<std::string> taken = {"cloud.test" + port, "Cloud-1.TEST" + port, "127.0.0.1" + port};
    fakes::FakeCloud v6;
    if (prototest::Ipv6LoopbackWorks()) {
        ASSERT_TRUE(v6.Start(0, "::1"));
        taken.push_back("[::1]:" + std::to_string(v6.Port()));
    }
    for (const std::string& text : taken) {
        SCOPED_TRACE(text);
        setenv("QV_CLOUD_HOST", text.c_str(), 1);
        EXPECT_EQ(getServerAuth(ProtocolTimeouts{4000, 8000}), 0);
    }
    for (const std::string& request : m_cloud.Requests()) EXPECT_EQ(request.find("X-Injected"), std::string::npos);
    v6.Stop();
}

// A name of the longest length a name may have, with or without its final dot, reaches the
// service, and the requests it takes are whole: the Host line holds the whole name.
TEST_F(Cloud, TheLongestNameReachesTheServiceWithWholeRequests) {
    const std::string port = ":" + std::to_string(m_cloud.Port());
    const std::string name = NameOfLength(253);
    prototest::FakeNames names({{name, {"127.0.0.1"}}, {name + ".", {"127.0.0.1"}}});
    for (const std::string& host : {name, name + "."}) {
        SCOPED_TRACE(host.size());
        setenv("QV_CLOUD_HOST", (host + port).c_str(), 1);
        const size_t before = m_cloud.Requests().size();
        ASSERT_EQ(getServerAuth(prototest::kAnswered), 0);
        char address[64] = {0};
        EXPECT_EQ(getIPPortByScreenCode("123456", address, prototest::kAnswered), 49160);
        const auto reqs = m_cloud.Requests();
        ASSERT_EQ(reqs.size(), before + 2);
        EXPECT_EQ(reqs[before], CloudLoginRequest(host));
        EXPECT_EQ(reqs[before + 1], CloudLookupRequest(host, "123456", CloudAccessToken()));
        for (const std::string& request : {reqs[before], reqs[before + 1]})
            EXPECT_NE(request.find("\r\nHost: " + host + "\r\n"), std::string::npos);
        EXPECT_EQ(reqs[before].substr(reqs[before].find("\r\n\r\n") + 4), CloudLoginBody() + "\r\n\r\n");
    }
}

// A cloud name that comes to no address fails the request as unreachable, and one line the
// program's log keeps says why, once: the look-up's own error, no address in its answer, or no
// answer within the connect limit.
TEST_F(Cloud, ANameWithoutAnAddressIsSaidOnceWhy) {
    enum Answer { NONAME, FAIL, AGAIN, NODATA, EMPTY, NEVER };
    static std::atomic<int> answer{NONAME};
    static std::atomic<bool> released;
    released = false;
    ProtocolSetResolver([](const std::string&, std::vector<std::string>*) {
        switch (answer.load()) {
            case FAIL: return EAI_FAIL;
            case AGAIN: return EAI_AGAIN;
            case NODATA: return EAI_NODATA;
            case EMPTY: return 0;
            case NEVER:
                while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return EAI_NONAME;
            default:
                return EAI_NONAME;
        }
    });
    struct Case {
        Answer answer;
        std::string why;
    } cases[] = {
        {NONAME, gai_strerror(EAI_NONAME)}, {FAIL, gai_strerror(EAI_FAIL)},  {AGAIN, gai_strerror(EAI_AGAIN)},
        {NODATA, gai_strerror(EAI_NODATA)}, {EMPTY, "gave no address"}, {NEVER, "within the connect limit"},
    };
    const std::string name = "nowhere.test";
    setenv("QV_CLOUD_HOST", (name + ":" + std::to_string(m_cloud.Port())).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        answer = c.answer;
        // A name service that answers is given the time a loaded machine may take to do so.
        const ProtocolTimeouts limits = c.answer == NEVER ? kShort : prototest::kAnswered;
        LogCapture log;
        EXPECT_EQ(getServerAuth(limits), -3);
        char address[64] = {0};
        EXPECT_EQ(getIPPortByScreenCode("123456", address, limits), -3);
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, name), 2) << "one line each request";
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, c.why), 2);
    }
    released = true;  // the look-ups still waiting end
    ProtocolSetResolver(nullptr);
    EXPECT_TRUE(m_cloud.Requests().empty());

    // The system's look-up of a name that can have no address: the same one line.
    setenv("QV_CLOUD_HOST", "nowhere.invalid", 1);
    LogCapture log;
    EXPECT_EQ(getServerAuth(kShort), -3);
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "nowhere.invalid"), 1);
}

// A cloud host text with a password (a user:password@ before the host) is refused as any
// text outside a host's alphabet, and the line that shows it masks the password, whatever it
// holds (the line spells control bytes and UTF-8 out in a form of its own).
TEST_F(Cloud, ARefusedHostTextWithAPasswordShowsNone) {
    for (const char* text : {"alice:Qx7KpZr4Wm@cloud.test:80", "alice:Qx7Kp Zr4Wm@127.0.0.1:80",
                             "alice:Qx7Kp://Zr4Wm@cloud.test:80", "alice:Qx7Kp\n://Zr4Wm@cloud.test:80",
                             "alice:Qx7Kp\xd0\x96/Zr4Wm@cloud.test:80", "'alice:Qx7Kp#Zr4Wm@cloud.test' "}) {
        SCOPED_TRACE(text);
        setenv("QV_CLOUD_HOST", text, 1);
        LogCapture log;
        EXPECT_EQ(getServerAuth(kShort), -3);
        const std::string shown = std::string("the cloud host \"") + (text[0] == '\'' ? "'" : "") + "alice:***@";
        EXPECT_EQ(log.CountAtLeast(LOG_INFO, shown), 1) << ::testing::PrintToString(log.Lines());
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(line.find("Qx7Kp"), std::string::npos) << line;
            EXPECT_EQ(line.find("Zr4Wm"), std::string::npos) << line;
        }
    }
}

// The service's name is looked up within the request's limits: a name service that answers
// the name is used; one that does not answer fails the lookup at the connect limit, or
// within 100 ms once the request is abandoned, while the system's look-up still hangs.
TEST_F(Cloud, NameLookUpKeepsToTheLimitsAndTheAbandonFlag) {
    static std::atomic<bool> nameServiceAnswers{true};
    ProtocolSetResolver([](const std::string& name, std::vector<std::string>* addresses) {
        while (!nameServiceAnswers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (name != "cloud.test") return EAI_NONAME;
        *addresses = {"127.0.0.1"};
        return 0;
    });
    setenv("QV_CLOUD_HOST", ("cloud.test:" + std::to_string(m_cloud.Port())).c_str(), 1);
    char address[64] = {0};
    EXPECT_EQ(getServerAuth(kShort), 0) << "the name as the name service answers it";
    EXPECT_GT(getIPPortByScreenCode("123456", address, kShort), 0);

    nameServiceAnswers = false;
    const ProtocolTimeouts limits{400, 1000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getIPPortByScreenCode("123456", address, limits), -3);
    EXPECT_GE(MsSince(t0), 350);
    EXPECT_LT(MsSince(t0), 3000);

    std::atomic<bool> abandon{false};
    ProtocolTimeouts abandoned{60000, 60000};
    abandoned.abandon = &abandon;
    std::thread leaver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abandon = true;
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getServerAuth(abandoned), -3);
    EXPECT_LT(MsSince(t0), 3000) << "not given up once abandoned";
    leaver.join();
    nameServiceAnswers = true;  // the look-ups still hanging end
    ProtocolSetResolver(nullptr);
}

// One connect limit covers the name look-up and the connection: a name that takes most of the
// limit leaves the connection only the rest of it.
TEST_F(Cloud, LookUpAndConnectionShareOneConnectLimit) {
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    ProtocolSetResolver([](const std::string&, std::vector<std::string>* addresses) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        *addresses = {"127.0.0.1"};
        return 0;
    });
    setenv("QV_CLOUD_HOST", ("late.test:" + std::to_string(never.Port())).c_str(), 1);
    const ProtocolTimeouts limits{1000, 1000};
    char address[64] = {0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getServerAuth(limits), -3);
    const long long login = MsSince(t0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(getIPPortByScreenCode("123456", address, limits), -3);
    const long long lookup = MsSince(t0);
    ProtocolSetResolver(nullptr);
    for (long long ms : {login, lookup}) {
        EXPECT_GE(ms, 950);
        EXPECT_LT(ms, 1500) << "the connection was given a limit of its own after the look-up";
    }
}

// Every address the service's name has is tried in turn within the one connect limit, of
// either family: an IPv6-only service is reached, and so is one whose first address refuses
// or never answers.
TEST_F(Cloud, EveryAddressOfTheServicesNameIsTriedInTurn) {
    if (!prototest::Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this system";
    fakes::FakeCloud v6, second;
    ASSERT_TRUE(v6.Start(0, "::1"));
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    // The same port as the address that never answers, on the next address.
    ASSERT_TRUE(second.Start(never.Port(), "127.0.0.2"));
    prototest::FakeNames names(prototest::AddressesTriedInTurn::Names());
    // Limits a loaded sanitizer build keeps: the address that never answers has half of them.
    const ProtocolTimeouts limits{4000, 8000};
    for (const auto& c : prototest::AddressesTriedInTurn::Cases(v6.Port(), m_cloud.Port(), never.Port())) {
        SCOPED_TRACE(c.what);
        setenv("QV_CLOUD_HOST", c.host.c_str(), 1);
        char address[64] = {0};
        EXPECT_EQ(getServerAuth(limits), 0);
        EXPECT_EQ(getIPPortByScreenCode("123456", address, limits), 49160);
    }
    v6.Stop();
    second.Stop();
}

// The system's answer comes back as addresses: a name of the hosts file, and an address as it
// stands, of either family.
TEST(NameLookUp, TheSystemsAnswerIsEveryAddressOfTheName) {
    struct Case {
        const char* name;
        const char* address;
    } cases[] = {{"localhost", "127.0.0.1"}, {"::1", "::1"}, {"[::1]", "[::1]"}, {"127.0.0.2", "127.0.0.2"}};
    for (const Case& c : cases) {
        std::vector<std::string> addresses;
        EXPECT_EQ(ProtocolResolve(c.name, ProtocolTimeouts{3000, 3000}, &addresses), 0) << c.name;
        EXPECT_NE(std::find(addresses.begin(), addresses.end(), c.address), addresses.end()) << c.name;
    }
}

// getIP gives the first IPv4 address of the host's own name, and says which step found none.
TEST(HostAddress, TheFirstIPv4AddressOfTheHostsOwnName) {
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    struct Case {
        std::vector<std::string> addresses;  // none: the name is unknown
        const char* line;
        const char* out;
    } cases[] = {
        {{}, "pHost is null.", ""},
        {{"::1"}, "slzp is null.", ""},
        {{"::1", "192.0.2.7", "192.0.2.8"}, "slzp=192.0.2.7.", "192.0.2.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.addresses));
        prototest::NameTable known;
        if (!c.addresses.empty()) known[host] = c.addresses;
        prototest::FakeNames names(known);
        LogCapture log;
        char out[64] = {0};
        getIP(out, sizeof(out));
        EXPECT_STREQ(out, c.out);
        // The function's name and line before the text, as the program's other such lines.
        const std::regex said(R"(\[getIP\]\[[0-9]+\](pHost is null\.|slzp is null\.|slzp=.*\.) )");
        std::vector<std::string> found;
        for (const std::string& l : log.Lines())
            if (std::smatch m; std::regex_search(l, m, said)) found.push_back(m[1]);
        EXPECT_EQ(found, std::vector<std::string>{c.line});
    }
}

TEST(CloudDecode, WellFormedAndBrokenFraming) {
    struct Case {
        const char* name;
        std::string raw;
        bool complete;
        const char* mustContain;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
         "hello world"},
        {"chunk ext and upper hex", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\nB;x=1\r\nhello world\r\n0\r\n\r\n",
         true, "hello world"},
        {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false, "hello"},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhel", false, "hel"},
        {"size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nx", true, "HTTP/1.1"},
        {"bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx", true, "HTTP/1.1"},
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
        {"content length short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, "hello"},
        {"content length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhi", true, "hi"},
        {"400", "HTTP/1.1 400 Bad Request\r\n", true, "400"},
        {"no framing", "HTTP/1.1 200 OK\r\n\r\nbody", false, "body"},
        {"one byte", "H", false, "H"},
    };
    for (const auto& c : cases) {
        bool complete = false;
        std::string text = CloudDecodeReply(c.raw.data(), c.raw.size(), &complete);
        EXPECT_EQ(complete, c.complete) << c.name;
        EXPECT_NE(text.find(c.mustContain), std::string::npos) << c.name << ": " << text;
        EXPECT_LE(text.size(), 4095u) << c.name;
    }
}

TEST(CloudDecode, ReplyTextIsCappedAt4095Bytes) {
    std::string big(10000, 'a');
    auto pieces = fakes::ChunkedReply({big}, false);
    bool complete = false;
    std::string text = CloudDecodeReply(pieces[0].data(), pieces[0].size(), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(text.size(), 4095u);
}

TEST(JsonValue, ReadsLiteralsAndStrings) {
    const char* text = "{\"success\":true,\"ip\":\"1.2.3.4\",\"port\":\"49160\"}";
    char out[64];
    memset(out, 0, sizeof(out));
    EXPECT_EQ(getJsonValue("\"success\":", out, text, 8), 0);
    EXPECT_STREQ(out, "true,");
    EXPECT_EQ(getJsonValue("\"ip\":\"", out, text, 64), 0);
    EXPECT_STREQ(out, "1.2.3.4");
    EXPECT_EQ(getJsonValue("\"port\":\"", out, text, 6), 0);
    EXPECT_EQ(getJsonValue("\"port\":\"", out, text, 5), -1);  // 5 bytes do not fit a limit of 5
    EXPECT_EQ(getJsonValue("\"none\":", out, text, 8), -1);
    EXPECT_EQ(getJsonValue("\"ip\":\"", out, "{\"ip\":\"unterminated", 64), -1);
    EXPECT_EQ(getJsonValue(nullptr, out, text, 8), -1);
    EXPECT_EQ(getJsonValue("\"ip\":\"", nullptr, text, 8), -1);
}

TEST(CloudText, ToAnsiCodePageNeverCutsACharacter) {
    char out[8];
    ToAnsiCodePage("abc", out, sizeof(out));
    EXPECT_STREQ(out, "abc");
    ToAnsiCodePage("ab投屏码", out, sizeof(out));  // 2 + 3 + 3 + 3 bytes
    EXPECT_STREQ(out, "ab投");
}

}  // namespace
