// Brokers in their users' terms, against the private RabbitMQ node: the
// broker's own queue names, the address a plain name declares, definitions
// that change, and the connection settings users have.
#include "broker_fixture.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

class BrokerNames : public ::testing::Test {
  protected:
    BrokerFixture broker = BrokerFixture::single();
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");

    void SetUp() override
    {
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
    }

    std::string url() const { return "amqp://127.0.0.1:" + std::to_string(broker.amqpPort()); }
    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }
    ProcessResult brenquil(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil");
        return runProcess(BRENQUIL_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }
    // A definition of the app user on main; extra options after.
    void create(const std::string &name, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {
            "create", name,          "--amqp",          url(),
            "--user", broker.user(), "--password-file", broker.passwordFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = qm(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // put then get of one file through brenquil-qm; the bytes that came back.
    std::string roundTrip(const std::string &manager, const std::string &queue,
                          const std::string &bytes)
    {
        std::string sent = folder.file("sent");
        writeFile(sent, bytes);
        ProcessResult put = qm({"put", manager, queue, sent});
        EXPECT_EQ(put.status, 0) << put.err;
        ProcessResult got = qm({"get", manager, queue, "--output", folder.file("got")});
        EXPECT_EQ(got.status, 0) << got.err;
        return got.status == 0 ? readFile(folder.file("got")) : std::string();
    }
    // A quorum queue takes messages once it has a leader, which a node
    // that a test before restarted may still be electing: until then a put
    // is refused for now (75).  Waits, a minute at most, for one to go.
    void awaitQueueTakes(const std::string &manager, const std::string &queue)
    {
        std::string probe = folder.file("probe");
        writeFile(probe, "probe");
        ProcessResult put;
        for (int attempt = 0; attempt < 120; attempt++) {
            put = qm({"put", manager, queue, probe});
            if (put.status != 75)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_EQ(put.status, 0) << put.err;
        broker.purgeQueue("main", queue);
    }
    void deleteQueue(const std::string &queue) { broker.ctl("main", {"delete_queue", queue}); }
    // The queue's durability as the broker lists it, "" for no such queue.
    std::string durability(const std::string &queue)
    {
        ProcessResult listed = broker.ctl("main", {"-q", "list_queues", "name", "durable"});
        size_t at = listed.out.find(queue + "\t");
        if (at == std::string::npos || (at != 0 && listed.out[at - 1] != '\n'))
            return "";
        size_t end = listed.out.find('\n', at);
        return listed.out.substr(at + queue.size() + 1, end - at - queue.size() - 1);
    }
};

// With no --address, a queue name is a plain address: RabbitMQ declares
// the queue, and the put, its queue check and the get must all ask for the
// same durability, or whichever attach comes second is refused.  Three
// fresh queues, as the order of the attaches differed from run to run.
TEST_F(BrokerNames, APlainAddressDeclaresAQueueThatPutAndGetBothReach)
{
    create("HUB");
    for (int run = 0; run < 3; run++) {
        std::string queue = "orders.fresh" + std::to_string(run);
        deleteQueue(queue);
        EXPECT_EQ(roundTrip("HUB", queue, "order " + std::to_string(run)),
                  "order " + std::to_string(run));
        EXPECT_EQ(durability(queue), "true");
        deleteQueue(queue);
    }
    // A durable queue declared beforehand, as an operator's are.
    broker.purgeQueue("main", "q.smoke");
    EXPECT_EQ(roundTrip("HUB", "q.smoke", "to an existing queue"), "to an existing queue");
}

// A queue whose settings differ from what a plain address declares is
// refused, and the refusal says which address and what to use instead.
TEST_F(BrokerNames, AnAddressTheBrokerRefusesIsNamedWithTheWayOut)
{
    create("HUB");
    const std::string queue = "orders.transient";
    deleteQueue(queue);
    // A queue declared by a client that asks for no durability.
    std::string file = folder.file("one");
    writeFile(file, "x");
    ProcessResult declared =
        runProcess(BRENQUIL_TEST_AMQP_SEND,
                   {"brenquil-test-amqp-send", "127.0.0.1:" + std::to_string(broker.amqpPort()),
                    broker.user(), broker.passwordFile(), queue, "data", file});
    ASSERT_EQ(declared.status, 0) << declared.err;
    ASSERT_EQ(durability(queue), "false");

    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"put", "HUB", queue, file},
          std::vector<std::string>{"get", "HUB", queue, "--output", folder.file("got")}}) {
        ProcessResult refused = qm(command);
        EXPECT_EQ(refused.status, 1) << command[0];
        EXPECT_NE(refused.err.find("2539 MQRC_CHANNEL_CONFIG_ERROR"), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("address '" + queue + "'"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("--address '/amq/queue/{queue}'"), std::string::npos)
            << refused.err;
    }
    deleteQueue(queue);
}

} // namespace

namespace {

double secondsOf(const std::function<void()> &work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The broker answers a credit at once; a get hears from it that the queue
// is empty rather than waiting out a guess (2 s, for a broker that says
// nothing: bench/ has the figure on the loopback).  The same answer comes
// for a queue of one message, whose transfer follows it: that message is
// taken, every time.  --wait waits what it says.
TEST_F(BrokerNames, AnEmptyQueueIsAnsweredAtOnceAndWaitWaitsWhatItSays)
{
    // A quorum queue's consumer waits for the node's disk: the puts and
    // gets between the timed ones may take longer than the default
    // connect timeout on a loaded machine.
    create("HUB", {"--address", "/amq/queue/{queue}", "--connect-timeout", "60000"});
    std::string file = folder.file("one");
    writeFile(file, "one message");
    for (const char *queue : {"q.smoke", "q.quorum1"}) {
        SCOPED_TRACE(queue);
        awaitQueueTakes("HUB", queue);
        ProcessResult empty;
        double took = secondsOf([&] { empty = qm({"get", "HUB", queue, "-o", folder.file("g")}); });
        EXPECT_EQ(empty.status, 3) << empty.err;
        EXPECT_LT(took, 1.0) << "the broker's answer, not the wait of a broker that says nothing";

        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(qm({"put", "HUB", queue, file}).status, 0);
            ProcessResult one = qm({"get", "HUB", queue, "-o", folder.file("g")});
            ASSERT_EQ(one.status, 0) << "a queue of one message is not empty: " << one.err;
            EXPECT_EQ(readFile(folder.file("g")), "one message");
        }
        ASSERT_EQ(qm({"put", "HUB", queue, file, file, file}).status, 0);
        std::string inbox = folder.file(std::string("inbox-") + queue);
        std::filesystem::create_directory(inbox);
        ProcessResult drained;
        took = secondsOf([&] {
            drained = qm({"get", "HUB", queue, "--all", "--output-dir", inbox});
        });
        EXPECT_EQ(drained.status, 0) << drained.err;
        size_t files = 0;
        for (const auto &entry : std::filesystem::directory_iterator(inbox))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 6U) << "three messages, each with its .json";
        EXPECT_LT(took, 1.5);
    }
    ProcessResult waited;
    double took = secondsOf([&] {
        waited = qm({"get", "HUB", "q.smoke", "-o", folder.file("g"), "--wait", "1"});
    });
    EXPECT_EQ(waited.status, 3);
    EXPECT_EQ(waited.err, "brenquil-qm: queue q.smoke on HUB is empty (waited 1 s)\n");
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 1.9) << "--wait 1 is one second, not the short wait's two";
}

} // namespace

namespace {

// Queue names the MQI lacks, as RabbitMQ users have them: through
// brenquil-qm, as they are; through brenquil, whose -q is an MQI name, by
// an alias of the definition.
TEST_F(BrokerNames, TheBrokersOwnQueueNamesAndAliasesForBrenquil)
{
    create("HUB", {"--alias", "ORDER.EVENTS=order-events"});
    broker.purgeQueue("main", "order-events");
    EXPECT_EQ(roundTrip("HUB", "order-events", "by its own name"), "by its own name");

    // 200 bytes, dotted, declared by the plain address.
    std::string longName = "orders.eu-west.";
    while (longName.size() < 200)
        longName += "segment-";
    longName.resize(200);
    deleteQueue(longName);
    EXPECT_EQ(roundTrip("HUB", longName, "by a long name"), "by a long name");
    EXPECT_EQ(durability(longName), "true");
    deleteQueue(longName);

    std::string file = folder.file("order.xml");
    writeFile(file, "<order/>");
    ProcessResult put = brenquil({"-f", file, "-m", "HUB", "-q", "ORDER.EVENTS"});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    ProcessResult got = qm({"get", "HUB", "order-events", "--output", folder.file("got")});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(readFile(folder.file("got")), "<order/>");
    // get takes the alias too.
    ASSERT_EQ(qm({"put", "HUB", "ORDER.EVENTS", file}).status, 0);
    EXPECT_EQ(qm({"get", "HUB", "ORDER.EVENTS", "--output", folder.file("got")}).status, 0);
    EXPECT_EQ(broker.queueDepth("main", "order-events"), 0);

    // brenquil itself is as it was: its -q is an MQI name.
    ProcessResult refused = brenquil({"-f", file, "-m", "HUB", "-q", "order-events"});
    EXPECT_NE(refused.out.find("MQOPEN ended with reason code 2152\n"), std::string::npos)
        << refused.out;
    EXPECT_EQ(refused.status, 0);
    ProcessResult listed = qm({"list", "HUB"});
    EXPECT_NE(listed.out.find("aliases=ORDER.EVENTS=order-events\n"), std::string::npos)
        << listed.out;
}

// alter while puts go on: each put reads the definition once, whole, the
// old or the new, and none fails for it; nothing is lost.
TEST_F(BrokerNames, AlterOfEachSettingBesideConnectionsThatGoOn)
{
    create("HUB", {"--address", "/amq/queue/{queue}"});
    broker.purgeQueue("main", "q.smoke");
    std::string file = folder.file("one");
    writeFile(file, "one");
    std::atomic<bool> done{false};
    std::atomic<int> puts{0};
    std::vector<std::string> failures;
    std::mutex failuresHeld;
    std::thread putter([&] {
        while (!done) {
            ProcessResult r = qm({"put", "HUB", "q.smoke", file});
            if (r.status != 0) {
                std::lock_guard<std::mutex> held(failuresHeld);
                failures.push_back(r.err);
            } else {
                puts++;
            }
        }
    });
    const std::vector<std::vector<std::string>> changes = {
        {"--address", "{queue}"},
        {"--address", "/amq/queue/{queue}"},
        {"--settle-timeout", "20000"},
        {"--connect-timeout", "9000"},
        {"--default-persistence", "yes"},
        {"--default-priority", "3"},
        {"--max-msg-length", "65536"},
        {"--ccsid", "819"},
        {"--message-form", "original"},
        {"--message-form", "interoperable"},
        {"--alias", "SMOKE=q.smoke"},
        {"--vhost", "/"},
        {"--unset", "vhost"},
        {"--amqp", "amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "," + url()},
        {"--amqp", url()},
    };
    for (int round = 0; round < 3; round++) {
        for (const std::vector<std::string> &change : changes) {
            std::vector<std::string> args = {"alter", "HUB"};
            args.insert(args.end(), change.begin(), change.end());
            ProcessResult altered = qm(args);
            EXPECT_TRUE(altered.status == 0 || altered.status == 75) << altered.err;
        }
    }
    done = true;
    putter.join();
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_GT(puts.load(), 0);
    EXPECT_EQ(broker.queueDepth("main", "q.smoke"), puts.load()) << "every put arrived";
    broker.purgeQueue("main", "q.smoke");
}

// Settings that change where the broker is reached: the user, the virtual
// host, a client certificate.  Each alter is seen by the next connection.
TEST_F(BrokerNames, AVirtualHostAndAClientCertificateTheNodeRequires)
{
    create("VH", {"--vhost", broker.vhost(), "--address", "/amq/queue/{queue}"});
    broker.ctl("main", {"purge_queue", "-p", broker.vhost(), "q.vhost"});
    EXPECT_EQ(roundTrip("VH", "q.vhost", "in the virtual host"), "in the virtual host");
    ASSERT_EQ(qm({"alter", "VH", "--unset", "vhost"}).status, 0);
    ProcessResult elsewhere = qm({"put", "VH", "q.vhost", folder.file("sent")});
    EXPECT_EQ(elsewhere.status, 1) << "no q.vhost in the default virtual host";
    EXPECT_NE(elsewhere.err.find("2085"), std::string::npos) << elsewhere.err;

    const std::string tlsUrl = "amqps://localhost:" + std::to_string(broker.peerCertPort());
    // What create refuses of a key file, as of a password file.
    std::string openKey = folder.file("open.key");
    writeFile(openKey, readFile(broker.clientKey()));
    ASSERT_EQ(chmod(openKey.c_str(), 0644), 0);
    ProcessResult tooOpen = qm({"create", "LOOSE", "--amqp", tlsUrl, "--ca", broker.caFile(),
                                "--cert", broker.clientCert(), "--key", openKey});
    EXPECT_EQ(tooOpen.status, 1);
    EXPECT_NE(tooOpen.err.find("may be read or written by group or others"), std::string::npos)
        << tooOpen.err;

    create("TLS", {"--ca", broker.caFile(), "--address", "/amq/queue/{queue}"});
    ASSERT_EQ(qm({"alter", "TLS", "--amqp", tlsUrl}).status, 0);
    broker.purgeQueue("small", "q.small");
    writeFile(folder.file("sent"), "x");
    ProcessResult refused = qm({"put", "TLS", "q.small", folder.file("sent")});
    EXPECT_EQ(refused.status, 1) << "the node wants a certificate";
    EXPECT_NE(refused.err.find("2393"), std::string::npos) << refused.err;
    ProcessResult altered =
        qm({"alter", "TLS", "--cert", broker.clientCert(), "--key", broker.clientKey()});
    ASSERT_EQ(altered.status, 0) << altered.err;
    EXPECT_EQ(roundTrip("TLS", "q.small", "with a certificate"), "with a certificate");
    ProcessResult loose = qm({"alter", "TLS", "--cert", broker.clientCert(), "--key", openKey});
    EXPECT_EQ(loose.status, 1) << "refused as create refuses it";
    // A key that others may read since is refused at each connection.
    std::string key = folder.file("client.key");
    writeFile(key, readFile(broker.clientKey()));
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(qm({"alter", "TLS", "--cert", broker.clientCert(), "--key", key}).status, 0);
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);
    ProcessResult opened = qm({"put", "TLS", "q.small", folder.file("sent")});
    EXPECT_EQ(opened.status, 1);
    EXPECT_NE(opened.err.find("the key file " + key +
                              " may be read or written by group or "
                              "others"),
              std::string::npos)
        << opened.err;
}

} // namespace
