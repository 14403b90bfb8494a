// End to end through the private nodes with a plain Proton client: what
// the provider's broker tests build on.
#include "amqp_probe.h"
#include "broker_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Sends and receives through the single-node fixture. The nodes and their queues outlive a test,
// so most tests purge the queue they use before they count its messages.
class ThroughTheBroker : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
    }

    // Logs in as the user who may do everything. Tests for other cases change a copy: the CA, the
    // user, the password or the timeout.
    ProbeOptions app(int port) const
    {
        ProbeOptions options;
        options.port = port;
        options.user = broker.user();
        options.password = broker.password();
        return options;
    }

    BrokerFixture broker = BrokerFixture::single();
};

std::string bytesOfEveryValue(size_t size)
{
    std::string body(size, '\0');
    // 7 is odd, so 256 bytes in a row take on each value once. i / 256 shifts the pattern by one
    // per block: byte 0 is 0 and byte 256 is 1, so swapped or lost blocks show up in the
    // comparison.
    for (size_t i = 0; i < size; i++)
        body[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return body;
}

TEST_F(ThroughTheBroker, MessageGoesAndComesBackByteForByte)
{
    broker.purgeQueue("main", "q.smoke");
    std::string body = bytesOfEveryValue(70000);
    ProbeResult sent = probeSend(app(broker.amqpPort()), "/amq/queue/q.smoke", body);
    ASSERT_EQ(sent.outcome, "accepted") << sent.where << " " << sent.condition;
    // Seen from the broker's side: the message waits in the queue, so "accepted" was more than the
    // client's own view.
    EXPECT_EQ(broker.queueDepth("main", "q.smoke"), 1);
    ProbeResult got = probeReceive(app(broker.amqpPort()), "/amq/queue/q.smoke");
    ASSERT_TRUE(got.received) << got.where << " " << got.condition;
    EXPECT_EQ(got.body, body);
    EXPECT_TRUE(got.durable);
    // Empty again, so the receive took the message off the queue and did not just read it.
    EXPECT_EQ(broker.queueDepth("main", "q.smoke"), 0);
}

TEST_F(ThroughTheBroker, TlsWorksWithTheFixturesCaAndFailsWithTheWrongOne)
{
    broker.purgeQueue("main", "q.tls");
    ProbeOptions options = app(broker.amqpsPort());
    options.caFile = broker.caFile();
    ProbeResult sent = probeSend(options, "/amq/queue/q.tls", "over TLS");
    EXPECT_EQ(sent.outcome, "accepted")
        << sent.where << " " << sent.condition << " " << sent.description;
    // Nothing but the CA changes between the two sends, so the failure comes from the certificate
    // check.
    options.caFile = broker.badCaFile();
    ProbeResult refused = probeSend(options, "/amq/queue/q.tls", "never sent");
    // An empty outcome means that no answer to the message came back; where then tells at which
    // stage the attempt ended.
    EXPECT_EQ(refused.outcome, "");
    EXPECT_EQ(refused.where, "transport") << refused.condition << " " << refused.description;
    std::cout << "wrong CA: " << refused.where << " " << refused.condition << " "
              << refused.description << "\n";
    // The port speaks TLS only.
    ProbeOptions plain = app(broker.amqpsPort());
    plain.timeoutMs = 5000;
    EXPECT_EQ(probeSend(plain, "/amq/queue/q.tls", "not TLS").outcome, "");
    // One message, the first: neither the send with the wrong CA nor the one without TLS left
    // anything in the queue.
    EXPECT_EQ(broker.queueDepth("main", "q.tls"), 1);
}

TEST_F(ThroughTheBroker, WrongPasswordAndAnonymousAreRefused)
{
    ProbeOptions wrong = app(broker.amqpPort());
    // A prefix on the real password makes sure that the two differ.
    wrong.password = "not-" + wrong.password;
    ProbeOptions anonymous = app(broker.amqpPort());
    // Without a user name the probe connects anonymously; the password stays set.
    anonymous.user.clear();
    for (const ProbeOptions &options : {wrong, anonymous}) {
        ProbeResult got = probeSend(options, "/amq/queue/q.smoke", "x");
        EXPECT_EQ(got.outcome, "") << options.user;
        EXPECT_EQ(got.where, "transport") << options.user;
        EXPECT_EQ(got.condition, "amqp:unauthorized-access") << options.user;
        std::cout << (options.user.empty() ? "anonymous" : "wrong password") << ": " << got.where
                  << " " << got.condition << " " << got.description << "\n";
    }
}

TEST_F(ThroughTheBroker, PublisherMayPutButNotTake)
{
    broker.purgeQueue("main", "q.small");
    ProbeOptions publisher = app(broker.amqpPort());
    publisher.user = broker.publisher();
    publisher.password = broker.publisherPassword();
    ProbeResult sent = probeSend(publisher, "/amq/queue/q.small", "write only");
    EXPECT_EQ(sent.outcome, "accepted") << sent.where << " " << sent.condition;
    ProbeResult taken = probeReceive(publisher, "/amq/queue/q.small");
    EXPECT_FALSE(taken.received);
    // Neither empty nor "timeout": the broker must answer with a refusal, since a receive that
    // merely waited in vain would also report nothing received.
    EXPECT_NE(taken.where, "") << "a refusal, not a wait";
    EXPECT_NE(taken.where, "timeout");
    std::cout << "publisher taking: " << taken.where << " " << taken.condition << " "
              << taken.description << "\n";
    // The refused receive has not taken the message away.
    EXPECT_EQ(broker.queueDepth("main", "q.small"), 1);
    broker.purgeQueue("main", "q.small");
}

// RabbitMQ 3.10 holds back the publishers of AMQP 0-9-1 while a memory
// alarm lasts, not those of AMQP 1.0: their messages are accepted.
TEST_F(ThroughTheBroker, AMemoryAlarmDoesNotHoldBackAnAmqp10Publisher)
{
    broker.purgeQueue("main", "q.smoke");
    ProcessResult raised =
        broker.ctl("main", {"-q", "set_vm_memory_high_watermark", "absolute", "1"});
    ASSERT_EQ(raised.status, 0) << raised.err;
    bool alarmed = false;
    // Up to 40 looks with 250 ms between them, about ten seconds plus the time of the commands,
    // since the node notices its memory use with some delay.
    for (int i = 0; i < 40 && !alarmed; i++) {
        alarmed =
            broker.ctl("main", {"status"}).out.find("Memory alarm on node") != std::string::npos;
        if (!alarmed)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ProbeResult sent = probeSend(app(broker.amqpPort()), "/amq/queue/q.smoke", "in an alarm");
    // Lowered before the assertions on the alarm and the send, because a fatal one would leave the
    // test and the shared node in its alarm.
    ProcessResult lowered = broker.ctl("main", {"-q", "set_vm_memory_high_watermark", "0.4"});
    EXPECT_EQ(lowered.status, 0) << lowered.err;
    ASSERT_TRUE(alarmed) << "no memory alarm came";
    EXPECT_EQ(sent.outcome, "accepted") << sent.where << " " << sent.condition;
    EXPECT_EQ(broker.queueDepth("main", "q.smoke"), 1);
    broker.purgeQueue("main", "q.smoke");
}

TEST_F(ThroughTheBroker, SmallNodeRefusesAMessageAboveItsLimit)
{
    broker.purgeQueue("small", "q.limit");
    size_t limit = static_cast<size_t>(broker.smallMaxMessageSize());
    ProbeResult fits =
        probeSend(app(broker.smallPort()), "/amq/queue/q.limit", bytesOfEveryValue(limit / 2));
    EXPECT_EQ(fits.outcome, "accepted") << fits.where << " " << fits.condition;
    ProbeResult above =
        probeSend(app(broker.smallPort()), "/amq/queue/q.limit", bytesOfEveryValue(limit + 1024));
    EXPECT_NE(above.outcome, "accepted");
    EXPECT_NE(above.where, "") << "refused, not ignored";
    EXPECT_NE(above.where, "timeout");
    std::cout << "above max_message_size: outcome '" << above.outcome << "', " << above.where << " "
              << above.condition << " " << above.description << "\n";
    // The message that fit is there and the larger one is not.
    EXPECT_EQ(broker.queueDepth("small", "q.limit"), 1);
}

TEST_F(ThroughTheBroker, FullQueueTakesNoMoreThanItsLength)
{
    broker.purgeQueue("main", "q.full");
    // q.full holds one message and is declared with reject-publish, so this send fills it.
    EXPECT_EQ(probeSend(app(broker.amqpPort()), "/amq/queue/q.full", "first").outcome, "accepted");
    ProbeOptions options = app(broker.amqpPort());
    options.timeoutMs = 10000;
    ProbeResult second = probeSend(options, "/amq/queue/q.full", "second");
    EXPECT_NE(second.outcome, "accepted");
    std::cout << "full queue: outcome '" << second.outcome << "', " << second.where << " "
              << second.condition << " " << second.description << "\n";
    EXPECT_EQ(broker.queueDepth("main", "q.full"), 1);
    ProbeResult got = probeReceive(app(broker.amqpPort()), "/amq/queue/q.full");
    // The older message is the one that stayed: the overflow turned the new one away and did not
    // push out the head of the queue.
    EXPECT_EQ(got.body, "first");
}

TEST_F(ThroughTheBroker, PersistentMessageSurvivesARestart)
{
    broker.purgeQueue("main", "q.persist");
    ASSERT_EQ(probeSend(app(broker.amqpPort()), "/amq/queue/q.persist", "kept").outcome,
              "accepted");
    int before = broker.nodePid("main");
    broker.restartNode("main");
    // A new process id shows that the broker really went down in between, without which the
    // receive would prove nothing.
    EXPECT_NE(broker.nodePid("main"), before);
    ProbeResult got = probeReceive(app(broker.amqpPort()), "/amq/queue/q.persist");
    ASSERT_TRUE(got.received) << got.where << " " << got.condition;
    EXPECT_EQ(got.body, "kept");
}

TEST_F(ThroughTheBroker, NothingAnswersOnAKilledNodesPortUntilItStartsAgain)
{
    broker.killNode("small");
    ProbeOptions options = app(broker.smallPort());
    options.timeoutMs = 5000;
    ProbeResult dead = probeSend(options, "/amq/queue/q.small", "x");
    EXPECT_EQ(dead.outcome, "");
    // No connection comes about, so the failure is reported for the transport and not for a link
    // or a message.
    EXPECT_EQ(dead.where, "transport");
    std::cout << "killed node: " << dead.where << " " << dead.condition << " " << dead.description
              << "\n";
    broker.startNode("small");
    EXPECT_EQ(probeSend(app(broker.smallPort()), "/amq/queue/q.small", "x").outcome, "accepted");
    // Leaves q.small on this node empty, as the fixture's own test of killing and starting expects
    // to find it.
    broker.purgeQueue("small", "q.small");
}

class ThroughTheCluster : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!cluster.skipReason().empty())
            GTEST_SKIP() << cluster.skipReason();
    }

    // The same login for whichever node's port is given.
    ProbeOptions app(int port) const
    {
        ProbeOptions options;
        options.port = port;
        options.user = cluster.user();
        options.password = cluster.password();
        return options;
    }

    BrokerFixture cluster = BrokerFixture::cluster();
};

TEST_F(ThroughTheCluster, QuorumQueueKeepsWhatNodeOneTookAfterItIsKilled)
{
    // The ports are in the order n1, n2, n3, so ports[0] is the node that will be killed.
    std::vector<int> ports = cluster.clusterPorts();
    std::string address = "/amq/queue/" + cluster.clusterQueue();
    // Bodies of different sizes, so the size check tells them apart if they arrive in the wrong
    // order.
    std::string first = bytesOfEveryValue(3000);
    std::string second = bytesOfEveryValue(5000);
    ProbeResult sent = probeSend(app(ports[0]), address, first);
    ASSERT_EQ(sent.outcome, "accepted") << sent.where << " " << sent.condition;
    cluster.killNode("n1");
    // Waits for the election before sending; n2 is asked because the next message goes through it.
    ASSERT_NE(cluster.waitForLeaderOtherThan("n1", "n2"), "") << "no new leader after n1";
    sent = probeSend(app(ports[1]), address, second);
    EXPECT_EQ(sent.outcome, "accepted") << sent.where << " " << sent.condition;
    // Read through n3 with n1 still down. The two nodes left are a majority of three, which is
    // what a quorum queue needs, and the messages come in the order sent.
    for (const std::string &wanted : {first, second}) {
        ProbeResult got = probeReceive(app(ports[2]), address);
        EXPECT_TRUE(got.received) << got.where << " " << got.condition;
        EXPECT_EQ(got.body.size(), wanted.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of raw bytes.
        EXPECT_TRUE(got.body == wanted);
    }
    // Brings the shared cluster back to three nodes for later tests. The last receive also empties
    // the queue again, which this test needs at its start, as it does not purge.
    cluster.startNode("n1");
    EXPECT_EQ(probeSend(app(ports[0]), address, "n1 is back").outcome, "accepted");
    EXPECT_EQ(probeReceive(app(ports[0]), address).body, "n1 is back");
}

} // namespace
