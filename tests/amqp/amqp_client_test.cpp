// The client's failure record, against the tests' AMQP peer: what a put's
// 2009 says of itself, so that a message in doubt is told from one that
// never left, and a settle timeout from a connection that ended.
#include "amqp/client.h"
#include "amqp/definition.h"

#include "amqp_peer_process.h"
#include "frame_cutter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <proton/message.h>
#include <string>

namespace {

const uint8_t ATTACH = 0x12;
const uint8_t TRANSFER = 0x14;
const long long SETTLE_TIMEOUT_MS = 1000;

amqp::Definition definitionFor(int port)
{
    amqp::Definition definition;
    std::string problem;
    EXPECT_TRUE(
        amqp::parseUrls("amqp://127.0.0.1:" + std::to_string(port), &definition.urls, &problem))
        << problem;
    definition.connectTimeoutMs = 5000;
    definition.settleTimeoutMs = SETTLE_TIMEOUT_MS;
    return definition;
}

// One put of a small message to queue through a fresh connection.
struct PutResult {
    MQLONG reason = -1;
    std::string detail;
    bool begun = false;
    int error = 0;
};

PutResult putOnce(amqp::Client &client, int port, const std::string &queue)
{
    PutResult result;
    result.reason = client.connect(definitionFor(port), "", amqp::Traffic::SENDING);
    if (result.reason != MQRC_NONE) {
        result.detail = "connect: " + client.detail();
        return result;
    }
    amqp::Sender sender;
    result.reason = client.openSender(&sender, queue, 5000);
    if (result.reason != MQRC_NONE) {
        result.detail = "open: " + client.detail();
        return result;
    }
    std::unique_ptr<pn_message_t, void (*)(pn_message_t *)> message(pn_message(), pn_message_free);
    const unsigned char body[] = "a message in doubt or not";
    result.reason = client.put(&sender, message.get(), body, sizeof body - 1, SETTLE_TIMEOUT_MS);
    result.detail = client.detail();
    result.begun = client.transferBegun();
    result.error = client.error();
    return result;
}

bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each way a put can end with 2009 says which it was: the settle timeout
// with the connection up, or the connection ended, before or after the
// message began to go.
TEST(ClientPut, A2009SaysWhyAndWhetherTheMessageWent)
{
    AmqpPeer peer;
    struct Case {
        const char *name;
        const char *queue;
        // Where the relay cuts the connection: the count-th frame of this
        // code going to the peer (0: no relay).
        uint8_t cutAt;
        int count;
        MQLONG reason;
        bool begun;
        std::string detail; // how it ends
        bool reset;         // the relay's reset, as the system said it
    };
    const std::string ended = "the connection ended before the put was answered";
    const Case cases[] = {
        {"silent", "silent", 0, 0, 2009, true,
         "no settlement within the settle timeout of 1000 ms; the connection is up", false},
        {"dropped after the message", "drop", 0, 0, 2009, true, ended, false},
        {"closed after the message", "close.amqp.connection.forced|going away", 0, 0, 2009, true,
         "amqp:connection:forced: going away; " + ended, false},
        // The sender's attach is the first, the open's queue check the
        // second, the put's the third.
        {"cut at the put's queue check", "accept", ATTACH, 3, 2009, false, "", true},
        {"cut at the transfer", "accept", TRANSFER, 1, 2009, true, ended, true},
        {"rejected", "reject.amqp.resource_limit_exceeded|no room", 0, 0, 2053, true,
         "amqp:resource-limit-exceeded: the broker rejected the message: no room", false},
        {"settled without an outcome", "settle", 0, 0, 2009, true,
         "the broker settled the message without an outcome", false},
        {"accepted", "accept", 0, 0, 0, true, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FrameCutter> cutter;
        if (c.cutAt != 0) {
            cutter = std::make_unique<FrameCutter>(peer.port(), FrameCutter::Way::TO_BROKER,
                                                   c.cutAt, c.count);
        }
        amqp::Client client;
        PutResult put = putOnce(client, cutter ? cutter->port() : peer.port(), c.queue);
        EXPECT_EQ(put.reason, c.reason) << put.detail;
        EXPECT_EQ(put.begun, c.begun) << put.detail;
        EXPECT_TRUE(endsWith(put.detail, c.detail)) << put.detail;
        if (c.reason == 2009) {
            EXPECT_FALSE(put.detail.empty());
        }
        if (c.reset) {
            EXPECT_EQ(put.error, ECONNRESET) << put.detail;
            EXPECT_EQ(put.detail.rfind(strerror(ECONNRESET), 0), 0u) << put.detail;
        }
        if (cutter) {
            EXPECT_TRUE(cutter->cut());
        }
    }
}

// A put on a connection that a 2009 broke sends nothing, and says why the
// connection broke.
TEST(ClientPut, APutAfterA2009SendsNothing)
{
    AmqpPeer peer;
    amqp::Client client;
    amqp::Definition definition = definitionFor(peer.port());
    ASSERT_EQ(client.connect(definition, "", amqp::Traffic::SENDING), MQRC_NONE);
    amqp::Sender silent;
    ASSERT_EQ(client.openSender(&silent, "silent", 5000), MQRC_NONE);
    amqp::Sender accepting;
    ASSERT_EQ(client.openSender(&accepting, "accept", 5000), MQRC_NONE);
    std::unique_ptr<pn_message_t, void (*)(pn_message_t *)> message(pn_message(), pn_message_free);
    const unsigned char body[] = "x";
    ASSERT_EQ(client.put(&silent, message.get(), body, 1, SETTLE_TIMEOUT_MS), 2009);
    std::string first = client.detail();
    EXPECT_EQ(client.put(&accepting, message.get(), body, 1, SETTLE_TIMEOUT_MS), 2009);
    EXPECT_FALSE(client.transferBegun());
    EXPECT_EQ(client.detail(), first);
    EXPECT_EQ(peer.log().find("message accept"), std::string::npos) << peer.log();
}

} // namespace
