// Brokers in their users' terms, against the private RabbitMQ node: the
// broker's own queue names, the address a plain name declares, definitions
// that change, and the connection settings users have.
#include "broker_fixture.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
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
    create("HUB", {"--address", "/amq/queue/{queue}"});
    std::string file = folder.file("one");
    writeFile(file, "one message");
    for (const char *queue : {"q.smoke", "q.quorum1"}) {
        SCOPED_TRACE(queue);
        broker.purgeQueue("main", queue);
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
