/*
 * Tests the UPnP SOAP control requests against a fake control server that the fixture starts in
 * SetUp and stops in TearDown. Reply and ControlConfig choose what the fake sends back and whether
 * it holds the connection open. Requests() holds the exact bytes each call sent. Tests check
 * request text and Content-Length, how Token and MirrorPort replies are parsed, when reading ends,
 * connect and reply time limits, argument checks and the sent flag. They also check process-wide
 * values read while another thread writes them, and getXmlValue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FakeServers.h"
#include "LogCapture.h"
#include "ProtocolManager.h"
#include "ProtocolTestUtil.h"

using prototest::MsSince;
using prototest::kAnswered;
using prototest::kShort;

namespace {

class Soap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_control.Start()); }
    void TearDown() override { m_control.Stop(); }
    int Port() const { return m_control.Port(); }
    // The pieces are sent in turn as the raw reply. holdOpen keeps the connection open after the
    // last piece, so only a length target or a deadline can end the read.
    void Reply(std::vector<std::string> pieces, bool holdOpen = false) {
        fakes::ControlConfig c;
        c.rawPieces = std::move(pieces);
        c.holdOpen = holdOpen;
        m_control.Set(c);
    }
    fakes::FakeControl m_control;
};

// The body starts after the first blank line, which every request checked here contains.
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// 16 is the length of "Content-Length: ". The search is case-sensitive and returns -1 when the
// header is absent. atoi stops at the CR that ends the value.
int LengthHeader(const std::string& request) {
    size_t p = request.find("Content-Length: ");
    return p == std::string::npos ? -1 : atoi(request.c_str() + p + 16);
}

TEST_F(Soap, GetAuthorizationSendsTheExactRequest) {
    char token[40];
    // The token a1b2c3d4 comes from the fake's own reply when no Reply was set.
    ASSERT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    EXPECT_STREQ(token, "a1b2c3d4");
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
        "   <s:Body>\r\n"
        "      <u:GetAuthorization xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\" />\r\n"
        "   </s:Body>\r\n"
        "</s:Envelope>";
    const std::string expected =
        "POST /_urn:schemas-upnp-org:service:ConnectionManager_control HTTP/1.1\r\n"
        "HOST: 127.0.0.1:" + std::to_string(Port()) + "\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ConnectionManager:1#GetAuthorization\"\r\n"
        "CONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\n"
        "Content-Length: 295\r\n"
        "\r\n" + body;
    // Checking the body's size proves the header value 295 is its real length.
    ASSERT_EQ(body.size(), 295u);
    ASSERT_EQ(m_control.Requests().size(), 1u);
    EXPECT_EQ(m_control.Requests()[0], expected);
}

TEST_F(Soap, EveryBodyHasItsLengthAndTheHeaderSaysSo) {
    // The local IP and g_unEventPort are the values SetAVTransportURI puts into CurrentURI as
    // ip:port.
    SetLocalIp("127.0.0.1");
    g_unEventPort = 49141;
    char token[40];
    ASSERT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    ASSERT_EQ(UpnpSetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    ASSERT_EQ(UpnpGetMirrorPort("127.0.0.1", Port(), kAnswered), 5000);
    fakes::ControlConfig c;
    c.postMirrorStart = false;
    m_control.Set(c);
    ASSERT_EQ(UpnpSetAVTransportURI("127.0.0.1", Port(), kAnswered), 0);
    ASSERT_EQ(UpnpStop("127.0.0.1", Port(), kAnswered), 0);

    auto reqs = m_control.Requests();
    ASSERT_EQ(reqs.size(), 5u);
    const size_t expect[] = {295, 377 + strlen(token), 444, 462 + strlen("127.0.0.1") + strlen("49141"), 329};
    const char* lines[] = {"SOAPACTION: \"urn:schemas-upnp-org:service:ConnectionManager:1#GetAuthorization\"",
                           "SOAPACTION: \"urn:schemas-upnp-org:service:ConnectionManager:1#SetAuthorization\"",
                           "SOAPACTION: \"urn:schemas-upnp-org:service:GeneralControl:1#SetGeneralAction\"",
                           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"",
                           "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Stop\""};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(BodyOf(reqs[i]).size(), expect[i]) << i;
        EXPECT_EQ(LengthHeader(reqs[i]), static_cast<int>(expect[i])) << i;
        EXPECT_NE(reqs[i].find(lines[i]), std::string::npos) << i;
    }
    EXPECT_NE(reqs[1].find("         <Token>a1b2c3d4</Token>\r\n         <Enable>1</Enable>\r\n"), std::string::npos);
    EXPECT_NE(reqs[2].find("<InstanceID>0</InstanceID>\r\n         <Action>Mirror_GetMirrorPort</Action>\r\n"
                           "         <Parameter>mirror</Parameter>"),
              std::string::npos);
    EXPECT_NE(reqs[3].find("<CurrentURI>127.0.0.1:49141</CurrentURI>\r\n"
                           "         <CurrentURIMetaData>object.item.mirror</CurrentURIMetaData>"),
              std::string::npos);
    // The fake records the ip:port that SetAVTransportURI announced.
    EXPECT_EQ(m_control.Announced(), "127.0.0.1:49141");
}

// A control request is whole whatever the length of what goes into it: its head holds the
// whole service, action and host, and says the body's length, and the body follows whole.
TEST(SoapRequestText, LongInputsGiveWholeRequests) {
    struct Case {
        const char* what;
        std::string host, service, action, body;
    } cases[] = {
        {"usual", "192.168.1.20", "ConnectionManager", "GetAuthorization", UpnpGetAuthorizationBody()},
        {"long host", std::string(1000, '1'), "AVTransport", "Stop", UpnpStopBody()},
        {"long service", "10.0.0.1", std::string(600, 'S'), "Stop", UpnpStopBody()},
        {"long action", "10.0.0.1", "AVTransport", std::string(1000, 'A'), UpnpStopBody()},
        {"long body", "10.0.0.1", "ConnectionManager", "SetAuthorization",
         UpnpSetAuthorizationBody(std::string(100000, 'T').c_str())},
        {"all long", std::string(300, '2'), std::string(300, 'S'), std::string(300, 'A'), std::string(5000, 'B')},
    };
    // SCOPED_TRACE labels any failure with the case name. The request must match byte for byte,
    // with the body's real length in its header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string request =
            UpnpBuildRequest(c.host.c_str(), 49152, c.service.c_str(), c.action.c_str(), c.body);
        EXPECT_EQ(request, "POST /_urn:schemas-upnp-org:service:" + c.service + "_control HTTP/1.1\r\n"
                           "HOST: " + c.host + ":49152\r\n"
                           "SOAPACTION: \"urn:schemas-upnp-org:service:" + c.service + ":1#" + c.action + "\"\r\n"
                           "CONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\n"
                           "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(LengthHeader(request), static_cast<int>(BodyOf(request).size()));
    }
    // The event address announced is whole too, and the body's length counts all of it.
    for (const std::string& localIp : {std::string("192.168.1.20"), std::string(200, '3')}) {
        // 4294967295 is the largest 32-bit unsigned value and has ten digits, hence the + 10 in
        // the expected size.
        const std::string body = UpnpSetAVTransportURIBody(localIp.c_str(), 4294967295u);
        EXPECT_NE(body.find("<CurrentURI>" + localIp + ":4294967295</CurrentURI>"), std::string::npos) << localIp.size();
        EXPECT_EQ(body.size(), 462 + localIp.size() + 10) << localIp.size();
    }
}

// lengthHeader is the header name as the case spells it, with ": ", so each case can try another
// spelling.
std::string SoapReply(const std::string& lengthHeader, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + lengthHeader + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Soap, TokenAndMirrorPortReplies) {
    struct Case {
        std::string header, token, mirror;
        const char* wantToken;
        int wantPort;
    } cases[] = {
        {"Content-Length: ", std::string(39, 't'), "5000", nullptr, 5000},
        {"CONTENT-LENGTH: ", "abc", "49170", "abc", 49170},
        {"Content-length: ", "abc", "5000", "", 0},  // a spelling the receiver never uses
        {"Content-Length: ", std::string(40, 't'), "abc", "", 0},
        {"Content-Length: ", "abc", "", "abc", 0},
        {"Content-Length: ", "abc", "99999", "abc", 0},  // impossible port
        {"Content-Length: ", "abc", "-7", "abc", 0},
    };
    for (const auto& c : cases) {
        // wantToken nullptr means the token is expected back exactly as sent.
        std::string want = c.wantToken ? c.wantToken : c.token;
        Reply({SoapReply(c.header, "<Token>" + c.token + "</Token>")});
        char token[40];
        // With the buffer filled with x, an expected "" shows the call wrote an empty string
        // rather than leaving the buffer untouched.
        memset(token, 'x', sizeof(token));
        EXPECT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0) << c.header << c.token;
        EXPECT_EQ(std::string(token), want) << c.header << c.token;
        Reply({SoapReply(c.header, "<Parameter>MirrorPort=" + c.mirror + "</Parameter>")});
        EXPECT_EQ(UpnpGetMirrorPort("127.0.0.1", Port(), kAnswered), c.wantPort) << c.header << c.mirror;
    }
}

TEST_F(Soap, FirstReadWithoutBlankLineTargetsItsLengthPlusContentLength) {
    // The reply stays open: the reading must end at the target, not at the deadline.
    std::string body = "<Token>split</Token>";
    // The header says 22, and the second piece is "\r\n" plus the 20-byte body, also 22 bytes. The
    // first read's length plus 22 is therefore the whole reply, and reading ends there.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 2) + "\r\n";
    Reply({head, "\r\n" + body}, true);
    char token[40] = {0};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    EXPECT_STREQ(token, "split");
    EXPECT_LT(MsSince(t0), kAnswered.replyMs / 2);  // well before the reply deadline
}

TEST_F(Soap, OnlyTheFirst2047BytesAreSearched) {
    // The early token sits at the start of the body. The late one begins after 2100 spaces, beyond
    // the 2047 bytes searched, so it is not found and the token comes back empty.
    std::string early = "<Token>early</Token>" + std::string(3000, ' ');
    std::string late = std::string(2100, ' ') + "<Token>late</Token>";
    Reply({SoapReply("Content-Length: ", early)});
    char token[40];
    ASSERT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    EXPECT_STREQ(token, "early");
    Reply({SoapReply("Content-Length: ", late)});
    ASSERT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kAnswered), 0);
    EXPECT_STREQ(token, "");
}

TEST_F(Soap, LyingOrHugeContentLengthEndsAtTheDeadline) {
    // Announces far more than it sends and keeps the connection open (until the test ends).
    ProtocolTimeouts limits = kAnswered;
    limits.replyMs = 2000;
    // The length overflows, is INT_MAX, or is negative, and in each case the fake sends less and
    // keeps the connection open. The call still returns 0 because the token arrived, and must end
    // by the 2 s reply deadline, checked with a generous bound of 10 s.
    for (const char* len : {"99999999999999999999", "2147483647", "-5"}) {
        Reply({std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + len + "\r\n\r\n<Token>t</Token>"}, true);
        char token[40];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, limits), 0) << len;
        EXPECT_LT(MsSince(t0), 5 * limits.replyMs) << len;
    }
}

TEST_F(Soap, SilentReceiverFailsAtTheDeadline) {
    fakes::ControlConfig c;
    c.silent = true;
    m_control.Set(c);
    char token[40];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), token, kShort), -1);
    EXPECT_EQ(UpnpGetMirrorPort("127.0.0.1", Port(), kShort), -1);
    EXPECT_EQ(UpnpStop("127.0.0.1", Port(), kShort), -1);
    // Each of the three calls waits out kShort's 800 ms reply limit, so the total is at least 2100
    // ms, with a wide upper bound for loaded machines.
    EXPECT_GE(MsSince(t0), 3 * 700);
    EXPECT_LT(MsSince(t0), 3 * 3000);
}

TEST_F(Soap, BadArgumentsAreRefusedWithoutTraffic) {
    char token[40];
    std::string longHost(64, '1');
    // A null host or token, a 64-character host, a port outside 1..65535, an empty host or a
    // non-numeric address are all refused. The fake must then see no request at all.
    EXPECT_EQ(UpnpGetAuthorization(nullptr, Port(), token, kShort), -1);
    EXPECT_EQ(UpnpGetAuthorization("127.0.0.1", Port(), nullptr, kShort), -1);
    EXPECT_EQ(UpnpGetAuthorization(longHost.c_str(), Port(), token, kShort), -1);
    EXPECT_EQ(UpnpSetAuthorization("127.0.0.1", Port(), nullptr, kShort), -1);
    EXPECT_EQ(UpnpGetMirrorPort("127.0.0.1", 0, kShort), -1);
    EXPECT_EQ(UpnpSetAVTransportURI("127.0.0.1", 65536, kShort), -1);
    EXPECT_EQ(UpnpStop("127.0.0.1", -1, kShort), -1);
    EXPECT_EQ(UpnpStop("", Port(), kShort), -1);
    EXPECT_EQ(connectSocket("127.0.0.1", 0, kShort), -1);
    EXPECT_EQ(connectSocket("not-an-address", Port(), kShort), -1);
    EXPECT_TRUE(m_control.Requests().empty());
}

TEST(SoapConnect, RefusedConnectionIsLoggedAsRefused) {
    LogCapture log;
    // FreePort was bound and released, so nothing listens there and the connect is refused.
    EXPECT_EQ(connectSocket("127.0.0.1", prototest::FreePort(), kShort), -1);
    EXPECT_TRUE(log.Contains("[connectSocket]")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("Connect Error: Connection refused!")) << ::testing::PrintToString(log.Lines());
}

TEST(SoapConnect, TimesOutAgainstAFullListenQueue) {
    prototest::NeverAccepting port;
    ASSERT_TRUE(port.Ready());
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    int s = connectSocket("127.0.0.1", port.Port(), kShort);
    long long ms = MsSince(t0);
    EXPECT_EQ(s, -1);
    // The lower bound sits a little under kShort's 400 ms connect limit to allow for timer
    // granularity.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 2500);  // not the default limit of 3 s
    EXPECT_TRUE(log.Contains("Connect Error: Connection timed out!"));
    if (s >= 0) close(s);
}

// A request counts as sent once the whole of it has gone to the receiver, whether an answer
// comes or not; one that never had a connection was not.
TEST_F(Soap, ARequestIsSentOnceItWentOutWhateverTheAnswer) {
    prototest::NeverAccepting never;
    ASSERT_TRUE(never.Ready());
    struct Case {
        const char* what;
        std::function<void()> setup;
        uint16_t port;
        int result;
        bool sent;
    } cases[] = {
        {"answered", [] {}, static_cast<uint16_t>(Port()), 0, true},
        {"silent",
         [this] {
             fakes::ControlConfig c;
             c.silent = true;
             m_control.Set(c);
         },
         static_cast<uint16_t>(Port()), -1, true},
        {"never accepted", [] {}, never.Port(), -1, false},
        {"refused", [] {}, prototest::FreePort(), -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        std::atomic<bool> sent{false};
        // Limits the answer comes within; the silent one ends at its short reply limit.
        ProtocolTimeouts limits = c.result == 0 ? kAnswered : kShort;
        // The call reports through this pointer in the limits whether the whole request went out.
        limits.sent = &sent;
        EXPECT_EQ(UpnpStop("127.0.0.1", c.port, limits), c.result);
        EXPECT_EQ(sent.load(), c.sent);
    }
}

TEST(SoapConnect, DefaultLimitsAreThreeAndFiveSeconds) {
    ProtocolTimeouts limits;
    EXPECT_EQ(limits.connectMs, 3000);
    EXPECT_EQ(limits.replyMs, 5000);
}

// The connect thread writes the local address while the user interface thread reads it;
// a call writes the last receiver while the update thread reads it. Each value is read
// whole, and the last receiver's address always with its own port.
TEST(ProcessWideValues, ReadWholeWhileAnotherThreadWritesThem) {
    struct Pair {
        const char* ip;
        unsigned port;
    } pairs[] = {{"127.0.0.1", 49152}, {"127.0.0.203", 50123}};
    // The writer alternates the two pairs and sets the local IP to the other pair's address, 20000
    // times. The reader checks, meanwhile, that every value it reads is one that was written
    // whole.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            const Pair& p = pairs[i % 2];
            SetLastRemote(p.ip, p.port);
            SetLocalIp(pairs[(i + 1) % 2].ip);
        }
        done.store(true);
    });
    int mismatched = 0;
    while (!done.load()) {
        std::string ip;
        unsigned port = 0;
        GetLastRemote(&ip, &port);
        std::string local = GetLocalIp();
        // An empty ip with 49152 is also accepted: it is the pair this test restores at the end,
        // and it can be seen before the writer's first call.
        bool paired = (ip == pairs[0].ip && port == pairs[0].port) || (ip == pairs[1].ip && port == pairs[1].port) ||
                      (ip.empty() && port == 49152);
        bool whole = local.empty() || local == pairs[0].ip || local == pairs[1].ip;
        if (!paired || !whole) ++mismatched;
    }
    writer.join();
    EXPECT_EQ(mismatched, 0);
    // Restoring these values keeps other tests from seeing this test's addresses.
    SetLastRemote("", 49152);
    SetLocalIp("");
}

TEST(XmlValue, Extracts) {
    char out[16];
    memset(out, 0, sizeof(out));
    // Only the first start-end pair is taken. 15 characters fit the 16-byte buffer with the
    // terminator and 16 do not. A missing end, an end only before the start, or a null input or
    // output all return -1.
    EXPECT_EQ(getXmlValue("a<T>val</T>b<T>x</T>", "</T>", "<T>", out, 16), 0);
    EXPECT_STREQ(out, "val");
    EXPECT_EQ(getXmlValue("<T>123456789012345</T>", "</T>", "<T>", out, 16), 0);
    EXPECT_EQ(getXmlValue("<T>1234567890123456</T>", "</T>", "<T>", out, 16), -1);
    EXPECT_EQ(getXmlValue("<T>open", "</T>", "<T>", out, 16), -1);
    EXPECT_EQ(getXmlValue("</T>x<T>", "</T>", "<T>", out, 16), -1);  // end marker only before the start
    EXPECT_EQ(getXmlValue(nullptr, "</T>", "<T>", out, 16), -1);
    EXPECT_EQ(getXmlValue("<T>v</T>", "</T>", "<T>", nullptr, 16), -1);
}

}  // namespace
