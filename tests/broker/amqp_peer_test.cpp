// The peer answers each way it promises, as a Proton client sees it: the
// provider's mapping tests rely on these answers being the real ones.
#include "amqp_peer_process.h"
#include "amqp_probe.h"

#include "process.h"

#include <gtest/gtest.h>

#include <proton/codec.h>
#include <proton/message.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// One row of the table below: the address a message is sent to and what probeSend must report for
// it. An outcome of "" means that no delivery state came back, and where then tells what ended the
// wait, as "timeout" does for "silent". A rejection fills both, with where as "delivery".
struct Answer {
    std::string address;
    std::string outcome;
    std::string where;
    std::string condition;
    std::string description;
};

// GoogleTest prints a failing parameter through this operator, which it finds by
// argument-dependent lookup, so it has to stay in the namespace of Answer. Without it the
// parameter would be shown as raw bytes.
std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    return out << answer.address;
}

// The cases share one peer process, since even "close" and "drop" end only the connection they
// came on and leave the listener open. The log therefore grows from case to case.
class PeerAnswers : public ::testing::TestWithParam<Answer> {
  protected:
    static void SetUpTestSuite() { peer = new AmqpPeer(); }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }
    static AmqpPeer *peer;
};

AmqpPeer *PeerAnswers::peer = nullptr;

TEST_P(PeerAnswers, ToATransfer)
{
    const Answer &wanted = GetParam();
    ProbeOptions options;
    options.port = peer->port();
    options.user = "app";
    options.password = "anything";
    // The silent case can end only by running out of time, so it waits just 1.5 s. The others end
    // with the peer's answer, and 20 s leaves room for a slow machine.
    options.timeoutMs = wanted.where == "timeout" ? 1500 : 20000;
    ProbeResult got = probeSend(options, wanted.address, "hello");
    EXPECT_EQ(got.outcome, wanted.outcome);
    EXPECT_EQ(got.where, wanted.where);
    EXPECT_EQ(got.condition, wanted.condition);
    // An empty description in the table means that it is not compared, not that it must be empty.
    if (!wanted.description.empty()) {
        EXPECT_EQ(got.description, wanted.description);
    }
    // The peer logs and flushes this line before it answers. The space after the address keeps
    // "reject" from matching the line of "reject:amqp:not-found".
    EXPECT_NE(peer->log().find("message " + wanted.address + " "), std::string::npos)
        << peer->log();
}

// "q.anything" is split into the name "q", which is no known mode, and so is accepted;
// "/amq/queue/release" counts only from its last slash. For "drop" the peer sets no condition at
// all: the framing error is what the client's own side reports when the connection is cut.
INSTANTIATE_TEST_SUITE_P(
    EachMode, PeerAnswers,
    ::testing::Values(
        Answer{"accept", "accepted", "", "", ""}, Answer{"q.anything", "accepted", "", "", ""},
        Answer{"reject:amqp:resource-limit-exceeded|queue full", "rejected", "delivery",
               "amqp:resource-limit-exceeded", "queue full"},
        Answer{"reject.amqp.resource_limit_exceeded", "rejected", "delivery",
               "amqp:resource-limit-exceeded", ""},
        Answer{"/amq/queue/release", "released", "", "", ""},
        Answer{"reject:amqp:not-found", "rejected", "delivery", "amqp:not-found", ""},
        Answer{"reject", "rejected", "delivery", "amqp:internal-error", ""},
        Answer{"release", "released", "", "", ""}, Answer{"modify", "modified", "", "", ""},
        Answer{"settle", "settled", "", "", ""}, Answer{"silent", "", "timeout", "", ""},
        Answer{"detach:amqp:resource-limit-exceeded|too big", "", "link",
               "amqp:resource-limit-exceeded", "too big"},
        Answer{"end:amqp:unauthorized-access", "", "session", "amqp:unauthorized-access", ""},
        Answer{"close:amqp:connection:forced", "", "connection", "amqp:connection:forced", ""},
        Answer{"close.amqp.connection.forced", "", "connection", "amqp:connection:forced", ""},
        Answer{"drop", "", "transport", "amqp:connection:framing-error", ""}),
    [](const ::testing::TestParamInfo<Answer> &info) {
        // GoogleTest wants parameter names that are unique and made of letters, digits and
        // underscores. "close.amqp.connection.forced" becomes
        // "close_d_amqp_d_connection_d_forced".
        std::string name;
        // Separators spelled out: "close.x" and "close:x" are two cases.
        for (char c : info.param.address)
            name += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                    : c == '.'                                  ? std::string("_d_")
                    : c == ':'                                  ? std::string("_c_")
                                                                : std::string("_");
        return name;
    });

TEST(Peer, RefusesALinkAtAttachWithTheCondition)
{
    AmqpPeer peer;
    ProbeOptions options;
    options.port = peer.port();
    options.user = "app";
    // Both roles are tried because the peer reads the mode from the target when the client sends
    // and from the source when it receives.
    for (bool sending : {false, true}) {
        ProbeResult got = sending ? probeSend(options, "refuse:amqp:not-found", "x")
                                  : probeReceive(options, "refuse:amqp:not-found");
        EXPECT_EQ(got.where, "link") << sending;
        EXPECT_EQ(got.condition, "amqp:not-found") << sending;
        EXPECT_EQ(got.outcome, "") << sending;
        EXPECT_FALSE(got.received);
    }
    // The peer closes a refused link before granting it credit, so the client may not send.
    EXPECT_EQ(peer.log().find("message "), std::string::npos) << "nothing was transferred";
}

TEST(Peer, GivesItsLinkTheMaxMessageSizeAsked)
{
    AmqpPeer peer;
    ProbeOptions options;
    options.port = peer.port();
    options.user = "app";
    ProbeResult got = probeSend(options, "limit:4096", "small enough");
    EXPECT_EQ(got.remoteMaxMessageSize, 4096U);
    EXPECT_EQ(got.outcome, "accepted");
    // Zero is how AMQP says that there is no limit; the peer sets a size only for "limit".
    EXPECT_EQ(probeSend(options, "accept", "x").remoteMaxMessageSize, 0U);
}

TEST(Peer, RefusesSaslForTheUserRefusedOrForEveryoneWhenAsked)
{
    AmqpPeer peer;
    // The option holds for the whole process, so refusing everyone takes a second peer.
    AmqpPeer refusing({"--refuse-sasl"});
    struct Case {
        const AmqpPeer &peer;
        std::string user;
        bool refused;
    };
    for (const Case &each :
         {Case{peer, "app", false}, Case{peer, "refused", true}, Case{peer, "", false},
          Case{refusing, "app", true}, Case{refusing, "", true}}) {
        ProbeOptions options;
        options.port = each.peer.port();
        options.user = each.user;
        options.password = "secret";
        ProbeResult got = probeSend(options, "accept", "x");
        if (each.refused) {
            // SASL comes before the connection's open, so a refusal shows at the transport, before
            // there is a link or a message.
            EXPECT_EQ(got.where, "transport") << each.user;
            EXPECT_EQ(got.condition, "amqp:unauthorized-access") << each.user;
            EXPECT_EQ(got.outcome, "") << each.user;
        } else {
            EXPECT_EQ(got.outcome, "accepted") << each.user;
        }
    }
    EXPECT_EQ(refusing.log().find("message "), std::string::npos);
}

// What a receiving link is sent comes from a script of the test's own, and
// the client's answer to it is logged.
TEST(Peer, SendsAScriptsMessagesToAReceivingLinkAndLogsTheOutcome)
{
    ScratchFolder scripts;
    pn_message_t *message = pn_message();
    // Inferred makes Proton encode the binary body as a data section instead of an AMQP value.
    pn_message_set_inferred(message, true);
    pn_data_put_binary(pn_message_body(message), pn_bytes(8, "scripted"));
    std::vector<char> encoded(256);
    // In: the room in the buffer, 256 bytes. Out: the length encoded, and only that much goes to
    // the file.
    size_t size = encoded.size();
    ASSERT_EQ(pn_message_encode(message, encoded.data(), &size), 0);
    pn_message_free(message);
    writeFile(scripts.file("message.bin"), std::string(encoded.data(), size));
    // The file is named as the last part of the source address, which is how the peer finds it
    // when the link attaches.
    writeFile(scripts.file("q.scripted"), "# one message\nsend message.bin\n");
    AmqpPeer peer({"--scripts", scripts.path()});
    ProbeOptions options;
    options.port = peer.port();
    options.user = "app";
    ProbeResult got = probeReceive(options, "/amq/queue/q.scripted");
    EXPECT_TRUE(got.received);
    EXPECT_EQ(got.body, "scripted");
    const std::string logged = "outcome /amq/queue/q.scripted message.bin accepted\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The probe may return before the peer has read the client's disposition, so the log is polled
    // for up to 10 s.
    while (peer.log().find(logged) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(peer.log().find("sent /amq/queue/q.scripted message.bin\n" + logged),
              std::string::npos)
        << peer.log();

    // The link is opened but nothing is ever sent on it, so the probe has to run into its timeout;
    // a short one keeps the test quick.
    options.timeoutMs = 1500;
    ProbeResult none = probeReceive(options, "/amq/queue/q.unscripted");
    EXPECT_FALSE(none.received) << "an address without a script gets nothing";
    EXPECT_EQ(none.where, "timeout");
}

TEST(Peer, EndsWhenItsLifetimeIsOver)
{
    // Declared outside the block so that the port is still known once the peer is gone.
    ProbeOptions options;
    {
        AmqpPeer shortLived({"--lifetime", "1"});
        options.port = shortLived.port();
        options.user = "app";
        EXPECT_EQ(probeSend(options, "accept", "x").outcome, "accepted");
        EXPECT_TRUE(shortLived.waitExit(10000)) << "still running after its lifetime";
    }
    options.timeoutMs = 3000;
    EXPECT_EQ(probeSend(options, "accept", "x").where, "transport") << "nothing listens now";
}

} // namespace
