/*
 * Tests CQvSocket's request and reply matching without a socket: EchoChannel's SendData builds the
 * reply and hands it straight to PostRecvMessage. A reply's id is the request's id plus
 * QV_REPLY_ID_BASE, so 7 is answered as 10007. SendAndWait gives 0 when a matching reply was
 * copied into the request buffer, -3 on a time-out or a reply too long for the buffer, and -2 when
 * the send fails. The second test covers the dispatch of received messages to OnRequest or
 * OnResponse, and the user count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "LogCapture.h"
#include "QvSocket.h"

namespace {

// Writes a 16-bit id at byte 8 and a 32-bit body length at byte 16, then the body after the
// header. It leaves 256 zeroed spare bytes for longer replies, and the caller frees the result
// with free.
unsigned char* NewMsg(int id, const std::string& body) {
    auto* m = static_cast<unsigned char*>(calloc(1, QV_MSG_HEADER_SIZE + body.size() + 256));
    uint16_t id16 = static_cast<uint16_t>(id);
    int32_t len = static_cast<int32_t>(body.size());
    memcpy(m + 8, &id16, 2);
    memcpy(m + 16, &len, 4);
    memcpy(m + QV_MSG_HEADER_SIZE, body.data(), body.size());
    return m;
}

// Answers each request at once with the body it was told to, through the receive path.
class EchoChannel : public CQvSocket {
public:
    std::string replyBody;
    bool answer = true;
    bool failSend = false;
    int requests = 0;
    int responses = 0;
    // Returning 0 makes SendAndWait fail with -2. The reply is posted before SendData returns, so
    // SendAndWait must already be waiting for it at that point.
    int SendData(int len, const unsigned char* msg) override {
        if (failSend) return 0;
        if (answer) {
            unsigned char* reply = NewMsg(QvMsgId(msg) + QV_REPLY_ID_BASE, replyBody);
            PostRecvMessage(reply);
            free(reply);
        }
        return 1;
    }
    void OnRequest(unsigned char* msg) override {
        ++requests;
        // A one-byte body makes OnRequest throw, so the test can check that ProcessReciveData
        // catches and logs the exception.
        if (QvMsgDataLen(msg) == 1) throw std::runtime_error("bad request");
    }
    void OnResponse(unsigned char*) override { ++responses; }
};

}  // namespace

TEST(QvSocketChannel, SendAndWaitMatchesRepliesToRequests) {
    LogCapture log;
    EchoChannel ch;
    ch.replyBody = "pong";
    unsigned char* req = NewMsg(7, "ping");
    EXPECT_EQ(ch.SendAndWait(7, req, 2000), 0);
    // The reply overwrites the request buffer, including its header id.
    EXPECT_EQ(QvMsgId(req), 10007);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(req) + QV_MSG_HEADER_SIZE, 4), "pong");
    free(req);

    // No reply: -3 after the time-out, the message zeroed.
    ch.answer = false;
    req = NewMsg(7, "ping");
    EXPECT_EQ(ch.SendAndWait(7, req, 30), -3);
    // On a time-out the message's data length is set to 0.
    EXPECT_EQ(QvMsgDataLen(req), 0);
    free(req);

    // A late reply is not kept for the next request of the slot.
    unsigned char* late = NewMsg(10007, "late");
    // PostRecvMessage accepts a reply id with 1 even when no request waits; the reply is then
    // logged and dropped.
    EXPECT_EQ(ch.PostRecvMessage(late), 1);
    free(late);
    EXPECT_TRUE(WaitForLog(log, "drop reply msgid:10007, no request is waiting for it", 1, 1000));
    req = NewMsg(7, "ping");
    EXPECT_EQ(ch.SendAndWait(7, req, 100), -3);
    free(req);

    // A reply longer than the caller's buffer is refused, not copied past it.
    ch.answer = true;
    ch.replyBody = std::string(100, 'r');
    req = NewMsg(7, "ping");
    EXPECT_EQ(ch.SendAndWait(7, req, 2000), -3);
    EXPECT_TRUE(log.Contains("is longer than the buffer of 44"));
    // Without the fourth argument the allowed size is the 44 bytes in the log; passing the header
    // size plus 100 lets the 100-byte reply fit.
    EXPECT_EQ(ch.SendAndWait(7, req, 2000, QV_MSG_HEADER_SIZE + 100), 0);
    EXPECT_EQ(QvMsgDataLen(req), 100);
    free(req);

    ch.failSend = true;
    req = NewMsg(3, "x");
    EXPECT_EQ(ch.SendAndWait(3, req, 10), -2);
    free(req);
}

TEST(QvSocketChannel, DispatchUsersAndRefusals) {
    LogCapture log;
    unsigned char addr[8] = {127, 0, 0, 1, 0x1F, 0x90, 9, 9};
    EchoChannel ch;
    ch.SetAddress(addr);
    // After SetAddress, bytes 0 to 6 of the address are kept and byte 7 reads 0.
    EXPECT_EQ(ch.Address()[6], 9);
    EXPECT_EQ(ch.Address()[7], 0);

    unsigned char* request = NewMsg(5, "");
    unsigned char* throwing = NewMsg(5, "!");
    unsigned char* reply = NewMsg(10005, "");
    ch.ProcessReciveData(0, request);
    ch.ProcessReciveData(0, throwing);
    ch.ProcessReciveData(0, reply);
    // The request that threw is still counted; only the 10005 id is dispatched as a response.
    EXPECT_EQ(ch.requests, 2);
    EXPECT_EQ(ch.responses, 1);
    EXPECT_TRUE(log.Contains("ProcessReciveData exception error"));
    // PostRecvMessage gives 0 for an id below the reply base.
    EXPECT_EQ(ch.PostRecvMessage(request), 0);  // not a reply
    free(request);
    free(throwing);
    free(reply);

    // AddUser gives 1 each time; releasing more often than adding leaves the count at 0.
    EXPECT_EQ(ch.AddUser(), 1);
    EXPECT_EQ(ch.AddUser(), 1);
    ch.ReleaseUser();
    EXPECT_EQ(ch.UserCount(), 1);
    ch.ReleaseUser();
    ch.ReleaseUser();
    EXPECT_EQ(ch.UserCount(), 0);
}
