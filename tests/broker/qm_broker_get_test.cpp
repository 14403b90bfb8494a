// brenquil-qm get from a queue on the private RabbitMQ node: messages of
// brenquil and of other senders come out byte for byte, the message is
// accepted only once it is on disk, and each refusal says what it was.
#include "broker_fixture.h"
#include "frame_cutter.h"
#include "process.h"
#include "small_file_system.h"
#include "started_process.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char QUEUE[] = "q.smoke";

class BrokerGet : public ::testing::Test {
  protected:
    BrokerFixture broker = BrokerFixture::single();
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");

    void SetUp() override
    {
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
        broker.purgeQueue("main", QUEUE);
        ASSERT_EQ(create("HUB", {"amqp://127.0.0.1:" + std::to_string(broker.amqpPort())}), 0);
    }

    // The password must never show, whatever happened.
    ProcessResult run(const std::string &path, std::vector<std::string> args,
                      std::vector<std::string> env = {})
    {
        env.push_back("BRENQUIL_QM_ROOT=" + root);
        ProcessResult result = runProcess(path, args, env);
        std::string password = broker.password();
        while (!password.empty() && password.back() == '\n')
            password.pop_back();
        EXPECT_EQ(result.out.find(password), std::string::npos) << "the password was printed";
        EXPECT_EQ(result.err.find(password), std::string::npos) << "the password was printed";
        return result;
    }
    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return run(BRENQUIL_QM_BINARY, args);
    }
    int create(const std::string &name, const std::vector<std::string> &urls,
               std::vector<std::string> extra = {})
    {
        std::string list;
        for (const std::string &url : urls)
            list += (list.empty() ? "" : ",") + url;
        std::vector<std::string> args = {
            "create", name, "--amqp", list, "--address", "/amq/queue/{queue}", "--connect-timeout",
            "10000"};
        if (std::find(extra.begin(), extra.end(), "--user") == extra.end()) {
            args.insert(args.end(),
                        {"--user", broker.user(), "--password-file", broker.passwordFile()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status;
    }
    // Puts with the test's own sender, not brenquil.
    void send(const std::string &body, const std::string &bytes,
              std::vector<std::string> settings = {}, const std::string &queue = QUEUE)
    {
        std::string file = folder.file("sent.bin");
        writeFile(file, bytes);
        std::vector<std::string> args = {"brenquil-test-amqp-send",
                                         "127.0.0.1:" + std::to_string(broker.amqpPort()),
                                         broker.user(),
                                         broker.passwordFile(),
                                         "/amq/queue/" + queue,
                                         body,
                                         file};
        args.insert(args.end(), settings.begin(), settings.end());
        ProcessResult r = runProcess(BRENQUIL_TEST_AMQP_SEND, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ProcessResult get(const std::string &manager, std::vector<std::string> extra = {},
                      const std::string &queue = QUEUE)
    {
        std::vector<std::string> args = {"get", manager, queue, "--output", folder.file("got")};
        args.insert(args.end(), extra.begin(), extra.end());
        return qm(args);
    }
    // brenquil-qm get HUB QUEUE with the options, run while the test goes
    // on, its output thrown away; the test waits for it and kills it.
    pid_t startGet(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"brenquil-qm", "get", "HUB", QUEUE});
        std::vector<char *> argv;
        argv.reserve(options.size() + 1);
        for (std::string &arg : options)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execv(BRENQUIL_QM_BINARY, argv.data());
            _exit(127);
        }
        return child;
    }
    // Waits, at most a minute, until rabbitmqctl list_queues shows column
    // at count for QUEUE; false if it never did.
    bool queueShows(const std::string &column, long count)
    {
        const std::string line = std::string(QUEUE) + "\t" + std::to_string(count) + "\n";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            ProcessResult listed = broker.ctl("main", {"list_queues", "name", column});
            if (listed.out.find(line) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // Ready and unacknowledged messages both count: a delivery that is
    // not yet accepted is still the broker's.
    long depth(const std::string &queue = QUEUE) { return broker.queueDepth("main", queue); }
    long depthSettled(long expected, const std::string &queue = QUEUE)
    {
        long now = depth(queue);
        for (int i = 0; i < 20 && now != expected; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            now = depth(queue);
        }
        return now;
    }
    // What a get left in a folder beside its output.
    std::vector<std::string> temporaries(const std::string &path)
    {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(path)) {
            std::string name = entry.path().filename();
            if (name.rfind(".brenquil-qm-get.", 0) == 0)
                found.push_back(name);
        }
        return found;
    }
};

std::string someBytes(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

TEST_F(BrokerGet, OtherSendersMessagesComeOutWithADescriptorOfDefaults)
{
    struct Case {
        const char *body;
        std::string bytes;
        std::vector<std::string> settings;
        std::vector<std::string> json; // parts of the --json line
    };
    const Case cases[] = {
        {"data",
         someBytes(3000),
         {},
         {"\"Format\":\"\"", "\"Priority\":4,", "\"Persistence\":0,", "\"MsgType\":8,",
          "\"CodedCharSetId\":1208,", "\"DataLength\":3000}"}},
        {"string",
         "gr\xc3\xbc\xc3\x9f dich\n",
         {},
         {"\"Format\":\"MQSTR\"", "\"CodedCharSetId\":1208,"}},
        {"binary", std::string("\0\x01\x02\xff", 4), {}, {"\"DataLength\":4}"}},
        {"data",
         "x",
         {"durable=1", "priority=7", "ttl=1500", "message-id=0102030405", "correlation-id=aabb",
          "reply-to=/amq/queue/q.back", "content-type=text/plain", "creation-time=1766390400120"},
         {"\"Persistence\":1,", "\"Priority\":7,", "\"Expiry\":15,",
          "\"MsgId\":\"010203040500000000000000000000000000000000000000\"",
          "\"CorrelId\":\"aabb00000000000000000000000000000000000000000000\"",
          "\"ReplyToQ\":\"q.back\"", "\"ReplyToQMgr\":\"HUB\"", "\"Format\":\"MQSTR\"",
          "\"PutDate\":\"20251222\"", "\"PutTime\":\"08000012\"",
          "\"AmqpMessageId\":\"binary:0102030405\",\"AmqpCorrelationId\":\"binary:aabb\","
          "\"ContentType\":\"text/plain\"}"}},
        {"data",
         "y",
         {"message-id-string=ID:order-17"},
         {"\"MsgId\":\"49443a6f726465722d3137", "\"AmqpMessageId\":\"string:ID:order-17\"}"}},
        // No bytes of its own: nothing, or the encoding of the amqp-value.
        {"null", "", {}, {"\"Format\":\"\",", "\"DataLength\":0}"}},
        // The map as RabbitMQ 3.10 passes it on: encoded anew, as a map32.
        {"map",
         std::string("\x00\x53\x77\xd1\x00\x00\x00\x0b\x00\x00\x00\x02\xa1\x03key\x54\x01", 19),
         {},
         {"\"Format\":\"AMQPBODY\"", "\"DataLength\":19}"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.body) + " " + testing::PrintToString(c.settings));
        send(c.body, c.bytes, c.settings);
        ProcessResult r = get("HUB", {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got = readFile(folder.file("got"));
        EXPECT_TRUE(got == c.bytes)
            << got.size() << " bytes, not the " << c.bytes.size() << " sent";
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one JSON line: " << r.out;
        for (const std::string &part : c.json)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    }
    EXPECT_EQ(depth(), 0);
}

// Several data sections are written out in the order they arrive (the
// mapping's own test checks that order).  RabbitMQ 3.10 hands them on in
// reverse: this shows it, so that a broker that stops doing so is noticed.
TEST_F(BrokerGet, SeveralDataSectionsComeOutWholeInTheOrderTheBrokerGivesThem)
{
    std::string bytes = someBytes(70001);
    send("data2", bytes);
    ProcessResult r = get("HUB", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"DataLength\":70001}"), std::string::npos) << r.out;
    std::string got = readFile(folder.file("got"));
    std::string reversed = bytes.substr(70001 / 2) + bytes.substr(0, 70001 / 2);
    EXPECT_TRUE(got == reversed) << "not the two sections swapped, as RabbitMQ 3.10 sends them";
    EXPECT_EQ(r.err, "brenquil-qm: warning: the message's data came in 2 data sections, joined in "
                     "the order they arrived (RabbitMQ 3.10 hands several on in reverse order)\n");
    send("data", bytes);
    ProcessResult one = get("HUB");
    EXPECT_EQ(one.err, "") << "one section is no joining";
}

// A body of data then an amqp-value, which RabbitMQ 3.10 passes on, is no
// message get can take.  Released, it stays at the head of the queue; with
// --reject it is rejected and the next taken, and RabbitMQ then drops it or,
// where the queue has a dead-letter exchange, moves it there.
TEST_F(BrokerGet, AMessageThatCannotBeDecodedStaysOrWithRejectGoes)
{
    struct Case {
        const char *queue;
        bool next;       // a good message behind it
        long deadLetter; // on q.dead afterwards
    };
    const Case cases[] = {{"q.smoke", true, 0}, {"q.lettered", true, 1}, {"q.smoke", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.queue) + (c.next ? ", then a good one" : ", alone"));
        broker.purgeQueue("main", c.queue);
        broker.purgeQueue("main", "q.dead");
        send("mixed", "damaged", {}, c.queue);
        if (c.next)
            send("data", "good", {}, c.queue);
        long sent = c.next ? 2 : 1;
        ProcessResult refused = get("HUB", {}, c.queue);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, std::string("brenquil-qm: get from ") + c.queue +
                                   " on HUB: the message's body mixes sections of different "
                                   "kinds; the message stays on the broker (get --reject "
                                   "rejects it: a broker such as RabbitMQ then drops it, "
                                   "unless its queue has a dead-letter exchange)\n");
        EXPECT_EQ(depthSettled(sent, c.queue), sent);

        ProcessResult rejected = get("HUB", {"--reject"}, c.queue);
        std::string rejection = std::string("brenquil-qm: a message on ") + c.queue +
                                " on HUB cannot be decoded (the message's body mixes sections "
                                "of different kinds): rejected, taking the next\n";
        if (c.next) {
            EXPECT_EQ(rejected.status, 0) << rejected.err;
            EXPECT_EQ(rejected.err, rejection);
            EXPECT_EQ(readFile(folder.file("got")), "good");
        } else {
            EXPECT_EQ(rejected.status, 3);
            EXPECT_EQ(rejected.err, rejection + "brenquil-qm: queue " + c.queue +
                                        " on HUB is empty (see --wait)\n");
        }
        EXPECT_EQ(depthSettled(0, c.queue), 0);
        EXPECT_EQ(depthSettled(c.deadLetter, "q.dead"), c.deadLetter);
    }
}

TEST_F(BrokerGet, BrenquilsPutComesBackWithItsDescriptor)
{
    std::string input = folder.file("order.xml");
    writeFile(input, "<order id=\"17\"/>\n" + someBytes(5000));
    ProcessResult put = run(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "HUB", "-q", QUEUE,
                                              "-r", "orders.reply", "-s"});
    ASSERT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    ProcessResult r = get("HUB", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(folder.file("got")), readFile(input));
    for (const char *part :
         {"\"MsgType\":1,", "\"ReplyToQ\":\"orders.reply\"", "\"ReplyToQMgr\":\"HUB\"",
          "\"PutApplName\":\"brenquil\"", "\"PutApplType\":6,", "\"Format\":\"MQSTR\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    // The MsgId brenquil printed is the one that came back.
    size_t at = r.out.find("\"MsgId\":\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(r.out.substr(at + 9, 48), std::string(48, '0'));
}

// brenquil-qm put goes through the same MQI calls as brenquil: files and
// a pipe as messages on the broker, with the descriptor asked for.
TEST_F(BrokerGet, PutsOfBrenquilQmComeBackAsPut)
{
    std::string first = folder.file("first.txt");
    writeFile(first, "the first");
    const std::string correl = "0123456789abcdef0123456789abcdef0123456789abcdef";
    ProcessResult put =
        run("/bin/sh", {"sh", "-c", "printf 'piped' | \"$0\" \"$@\"", BRENQUIL_QM_BINARY, "put",
                        "HUB", QUEUE, first, "-", "--text", "--priority", "6", "--persistence",
                        "yes", "--correlation-id", correl, "--json"});
    ASSERT_EQ(put.status, 0) << put.err;
    std::vector<std::string> sent;
    for (size_t at = put.out.find("\"MsgId\":\""); at != std::string::npos;
         at = put.out.find("\"MsgId\":\"", at + 1))
        sent.push_back(put.out.substr(at + 9, 48));
    ASSERT_EQ(sent.size(), 2u) << put.out;
    for (const char *data : {"the first", "piped"}) {
        ProcessResult r = get("HUB", {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(folder.file("got")), data);
        for (const std::string &part :
             {"\"MsgId\":\"" + sent[data[0] == 't' ? 0 : 1] + "\"", "\"CorrelId\":\"" + correl,
              std::string("\"Priority\":6,"), std::string("\"Persistence\":1,"),
              std::string("\"Format\":\"MQSTR\"")})
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    }

    // A definition's limit is checked before anything is read or sent.
    ASSERT_EQ(create("SMALL", {"amqp://127.0.0.1:" + std::to_string(broker.amqpPort())},
                     {"--max-msg-length", "4"}),
              0);
    ProcessResult dry = qm({"put", "SMALL", QUEUE, first, "--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.err, "brenquil-qm: " + first +
                           ": 2031 MQRC_MSG_TOO_BIG_FOR_Q_MGR (longer than 4 bytes, the broker "
                           "definition's maximum message length)\nbrenquil-qm: nothing was put "
                           "(--dry-run); not checked: the broker's own limits (its longest "
                           "message, its queue's length) and whether it accepts each message\n");
    EXPECT_EQ(depth(), 0);
}

// brenquil-qm put's properties and content type come back as they were
// put, each of its type, in either message form; a message of brenquil's
// carries none of its own.
TEST_F(BrokerGet, PropertiesOfAPutComeBackWithTheirTypesInEitherForm)
{
    ASSERT_EQ(create("ORIGINAL", {"amqp://127.0.0.1:" + std::to_string(broker.amqpPort())},
                     {"--message-form", "original"}),
              0);
    std::string input = folder.file("order.json");
    writeFile(input, "{\"order\":17}");
    for (const char *hub : {"HUB", "ORIGINAL"}) {
        SCOPED_TRACE(hub);
        ProcessResult put = qm({"put", hub, QUEUE, input, "--text", "--property", "x-order:=42",
                                "--property", "customer=ACME", "--property", "urgent:=false",
                                "--content-type", "application/json; charset=utf-8"});
        ASSERT_EQ(put.status, 0) << put.err;
        ProcessResult r = get(hub, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(",\"ContentType\":\"application/json; charset=utf-8\",\"Properties\":"
                             "{\"x-order\":42,\"customer\":\"ACME\",\"urgent\":false}}\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\"Format\":\"MQSTR\""), std::string::npos) << r.out;
    }
    ProcessResult put = run(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "HUB", "-q", QUEUE});
    ASSERT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    ProcessResult r = get("HUB", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(",\"ContentType\":\"application/octet-stream\"}\n"), std::string::npos)
        << r.out;
}

TEST_F(BrokerGet, OneByteToAHundredMebibytesComeBackByteForByte)
{
    for (size_t length : {size_t{1}, size_t{4} << 20, size_t{100} << 20}) {
        SCOPED_TRACE(length);
        std::string input = folder.file("input.bin");
        std::string bytes = someBytes(length);
        writeFile(input, bytes);
        ProcessResult put =
            run(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "HUB", "-q", QUEUE});
        ASSERT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
        ProcessResult r = get("HUB");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(length) + " bytes written to " + folder.file("got") + "\n");
        EXPECT_TRUE(readFile(folder.file("got")) == bytes);
    }
    EXPECT_EQ(depth(), 0);
}

TEST_F(BrokerGet, AnEmptyQueueSaysSoSoonOrAfterTheWait)
{
    auto start = std::chrono::steady_clock::now();
    ProcessResult empty = get("HUB");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(empty.status, 3) << "an empty queue is no failure, as on a local queue";
    EXPECT_EQ(empty.err, "brenquil-qm: queue q.smoke on HUB is empty (see --wait)\n");
    EXPECT_LT(seconds, 15.0) << "a short drain, not a long wait";

    // A message that arrives during --wait is taken: it is sent once the
    // get is attached and still waiting beyond the 2 s that a get without
    // --wait gives the broker.
    auto getting = std::async(std::launch::async, [&] { return get("HUB", {"--wait", "60"}); });
    ASSERT_TRUE(queueShows("consumers", 1)) << "the get never attached";
    ASSERT_EQ(getting.wait_for(std::chrono::seconds(3)), std::future_status::timeout)
        << "it did not wait: " << getting.get().err;
    send("data", "late");
    ProcessResult waited = getting.get();
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(readFile(folder.file("got")), "late");
    ProcessResult still = get("HUB", {"--wait", "3"});
    EXPECT_EQ(still.status, 3);
    EXPECT_EQ(still.err, "brenquil-qm: queue q.smoke on HUB is empty (waited 3 s)\n");
}

// A drain takes message after message on one link, each accepted once its
// data and descriptor are on disk: a repeated MsgId, and the zeros of a
// message without one, get a suffix, never a replacement; a drain that
// cannot write releases its message and stops.
TEST_F(BrokerGet, DrainWritesEachMessageAsItsFilesAndReplacesNothing)
{
    const std::string id = "0102030405";
    const std::string hex = id + std::string(38, '0');
    const std::string zeros(48, '0');
    send("data", "first", {"message-id=" + id});
    // What the descriptor cannot hold goes into the JSON file as get --json shows it.
    send("data", "second", {"content-type=text/plain; charset=x-klingon"});
    send("data", "third", {"message-id=" + id});
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    writeFile(out + "/" + zeros, "there before");

    ProcessResult r = qm({"get", "HUB", QUEUE, "--all", "--output-dir", out});
    EXPECT_EQ(r.status, 0) << r.err;
    const struct {
        std::string name;
        std::string data;
        std::string unheld;
    } written[] = {
        {"000000000001-" + hex, "first", ",\"AmqpMessageId\":\"binary:" + id + "\""},
        {"000000000002-" + zeros, "second",
         ",\"AmqpCharset\":\"x-klingon\",\"ContentType\":\"text/plain; charset=x-klingon\""},
        {"000000000003-" + hex, "third", ",\"AmqpMessageId\":\"binary:" + id + "\""}};
    std::string said;
    for (const auto &w : written) {
        said += std::to_string(w.data.size()) + " bytes written to " + out + "/" + w.name + "\n";
        EXPECT_EQ(readFile(out + "/" + w.name), w.data) << w.name;
        std::string json = readFile(out + "/" + w.name + ".json");
        EXPECT_NE(json.find("\"MsgId\":\"" + w.name.substr(13) + "\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"DataLength\":" + std::to_string(w.data.size()) + w.unheld + "}"),
                  std::string::npos)
            << json;
    }
    EXPECT_EQ(r.out, said);
    EXPECT_EQ(readFile(out + "/" + zeros), "there before");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator()),
              7);
    EXPECT_EQ(depthSettled(0), 0);

    ProcessResult empty = qm({"get", "HUB", QUEUE, "--all", "--output-dir", out});
    EXPECT_EQ(empty.status, 3) << empty.err;
    EXPECT_EQ(empty.err, "brenquil-qm: queue q.smoke on HUB is empty (see --wait)\n");

    send("data", "kept");
    // A folder that cannot be made is said before anything is asked of the
    // broker.
    ProcessResult nowhere =
        qm({"get", "HUB", QUEUE, "--all", "--output-dir", folder.file("no/such")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "brenquil-qm: get from " + std::string(QUEUE) +
                               " on HUB: cannot write in " + folder.file("no/such") +
                               ": No such file or directory\n");
    EXPECT_EQ(depthSettled(1), 1);
}

// From a broker too, a drain names a file by the property put gave it, or
// that another client sent, where that is safe; the rest keep their
// sequence names, and their lines say why.
TEST_F(BrokerGet, DrainNamesFilesByAPropertyWhereThatIsSafe)
{
    std::string input = folder.file("order 17.xml");
    writeFile(input, "<order/>");
    ProcessResult put = qm({"put", "HUB", QUEUE, input, "--file-name-property", "FileName"});
    ASSERT_EQ(put.status, 0) << put.err;
    send("data", "from another client", {"str:FileName=report.csv"});
    send("data", "climbs out", {"str:FileName=../outside"});
    send("data", "none");
    std::string out = folder.file("out");
    ProcessResult r = qm({"get", "HUB", QUEUE, "--all", "--output-dir", out, "--file-name-property",
                          "FileName", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const struct {
        std::string name; // "" for a sequence name
        std::string data;
        std::string fallback;
    } written[] = {
        {"order 17.xml", "<order/>", ""},
        {"report.csv", "from another client", ""},
        {"", "climbs out",
         "property FileName begins with a dot (a hidden file, or the folder or its parent)"},
        {"", "none", "no property FileName"},
    };
    std::vector<std::string> said;
    for (size_t at = 0, end = 0; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        said.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(said.size(), std::size(written)) << r.out;
    for (size_t i = 0; i < said.size(); i++) {
        const auto &w = written[i];
        std::string key = "\"File\":\"" + out + "/" + w.name;
        EXPECT_NE(said[i].find(key), std::string::npos) << said[i];
        std::string fallback = w.fallback.empty() ? "" : ",\"NameFallback\":\"" + w.fallback + "\"";
        EXPECT_EQ(said[i].find("\"NameFallback\"") != std::string::npos, !w.fallback.empty())
            << said[i];
        if (!w.fallback.empty()) {
            EXPECT_NE(said[i].find(fallback), std::string::npos) << said[i];
        }
        if (!w.name.empty()) {
            EXPECT_EQ(readFile(out + "/" + w.name), w.data);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("outside")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator()),
              8);
    EXPECT_EQ(depthSettled(0), 0);
}

// A following drain takes each message as it comes, past the two seconds
// after which a drain that does not follow ends, until SIGTERM; --count
// ends one after so many.
TEST_F(BrokerGet, AFollowingDrainTakesEachMessageAsItComesUntilASignal)
{
    auto whole = [](const std::string &folder) {
        size_t count = 0;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(folder, error))
            count += entry.path().extension() == ".json" ? 1 : 0;
        return count;
    };
    std::string out = folder.file("followed");
    StartedProcess drain(
        BRENQUIL_QM_BINARY,
        {"brenquil-qm", "get", "HUB", QUEUE, "--all", "--output-dir", out, "--follow", "--json"},
        {"BRENQUIL_QM_ROOT=" + root}, out);
    // A drain that ended after a message would take no later one.
    for (size_t i = 1; i <= 3; i++) {
        send("data", "message " + std::to_string(i));
        EXPECT_TRUE(waitUntil(20, [&] { return whole(out) == i; })) << "message " << i;
    }
    drain.signal(SIGTERM);
    EXPECT_EQ(drain.wait(10), 0) << drain.err();
    EXPECT_EQ(drain.err(), "brenquil-qm: stopped by SIGTERM after 3 messages\n");
    std::vector<std::string> said;
    for (size_t at = 0, end; (end = drain.out().find('\n', at)) != std::string::npos; at = end + 1)
        said.push_back(drain.out().substr(at, end - at));
    ASSERT_EQ(said.size(), 3u) << drain.out();
    EXPECT_NE(said[2].find("\"File\":\"" + out + "/000000000003-"), std::string::npos) << said[2];
    EXPECT_EQ(depthSettled(0), 0);

    for (int i = 0; i < 3; i++)
        send("data", "counted " + std::to_string(i));
    ProcessResult counted =
        qm({"get", "HUB", QUEUE, "--all", "--output-dir", out, "--count", "2", "--quiet"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, "") << "--quiet";
    EXPECT_EQ(whole(out), 5u);
    EXPECT_EQ(depthSettled(1), 1);
}

// A drain killed as it names each file of its first two messages: what
// it accepted is in the folder whole, what it had not is still on the
// broker, and a second drain gets the rest; a message comes twice at most
// (the one in flight), never lost, never a data file taken for whole.
TEST_F(BrokerGet, ADrainKilledAsItNamesItsFilesLosesNothing)
{
    const std::vector<std::string> sent = {"message A", "message B", "message C"};
    for (int link = 1; link <= 4; link++) {
        SCOPED_TRACE("killed after link " + std::to_string(link));
        broker.purgeQueue("main", QUEUE);
        for (const std::string &data : sent)
            send("data", data);
        std::string out = folder.file("out" + std::to_string(link));
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        {
            TracedProcess drain(BRENQUIL_QM_BINARY,
                                {"brenquil-qm", "get", "HUB", QUEUE, "--all", "--output-dir", out},
                                {"BRENQUIL_QM_ROOT=" + root}, folder.file("drain.out"));
            ASSERT_TRUE(drain.stopAfter(SYS_linkat, 0, "", link))
                << readFile(folder.file("drain.out"));
            drain.kill();
        }
        ProcessResult rest = qm({"get", "HUB", QUEUE, "--all", "--output-dir", out});
        EXPECT_EQ(rest.status, 0) << rest.err;
        std::map<std::string, int> whole;
        for (const auto &entry : std::filesystem::directory_iterator(out)) {
            std::string path = entry.path().string();
            if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0)
                continue;
            if (std::filesystem::exists(path + ".json"))
                whole[readFile(path)]++;
        }
        for (const std::string &data : sent) {
            EXPECT_GE(whole[data], 1) << data << " lost";
            EXPECT_LE(whole[data], 2) << data;
        }
        EXPECT_EQ(whole.size(), sent.size());
        EXPECT_EQ(depthSettled(0), 0);
    }
}

// Two drains of one queue into one folder at once: each message once,
// though their MsgIds repeat, and no file put over another.
TEST_F(BrokerGet, TwoDrainsAtOnceTakeEachMessageOnce)
{
    std::multiset<std::string> sent;
    for (int i = 0; i < 20; i++) {
        std::string data = "message " + std::to_string(i);
        send("data", data, {"message-id=0" + std::to_string(i % 3)});
        sent.insert(data);
    }
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    auto drainer = [&] { return qm({"get", "HUB", QUEUE, "--all", "--output-dir", out}); };
    auto one = std::async(std::launch::async, drainer);
    auto other = std::async(std::launch::async, drainer);
    for (ProcessResult r : {one.get(), other.get()})
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << ": " << r.err;
    std::multiset<std::string> got;
    for (const auto &entry : std::filesystem::directory_iterator(out)) {
        std::string path = entry.path().string();
        if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0)
            continue;
        EXPECT_TRUE(std::filesystem::exists(path + ".json")) << path << " without its descriptor";
        got.insert(readFile(path));
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(depthSettled(0), 0);
}

TEST_F(BrokerGet, ProtonsTraceIsNeverSwitchedOnByTheEnvironment)
{
    send("data", "traced?");
    // The SASL frame that Proton would trace holds the password.
    ProcessResult r = run(BRENQUIL_QM_BINARY,
                          {"brenquil-qm", "get", "HUB", QUEUE, "--output", folder.file("got")},
                          {"PN_TRACE_FRM=1", "PN_TRACE_RAW=1", "PN_LOG=all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "7 bytes written to " + folder.file("got") + "\n");
}

TEST_F(BrokerGet, StandardOutputTakesTheDataAndStandardErrorTheDescriptor)
{
    std::string bytes = std::string("line\r\n\0end", 11);
    send("data", bytes, {"priority=2"});
    ProcessResult r = qm({"get", "HUB", QUEUE, "--output", "-", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == bytes) << r.out.size() << " bytes on standard output";
    EXPECT_EQ(r.err.rfind("{\"StrucId\":\"MD\",", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\"Priority\":2,"), std::string::npos) << r.err;
    EXPECT_EQ(depth(), 0);
}

TEST_F(BrokerGet, AFailedWriteReleasesTheMessage)
{
    send("data", "keep me");
    std::vector<std::string> args = {"get", "HUB", QUEUE, "--output",
                                     folder.file("no/such/folder/file")};
    ProcessResult r = qm(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stays on the broker"), std::string::npos) << r.err;
    EXPECT_EQ(depthSettled(1), 1);
    ProcessResult again = get("HUB");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(folder.file("got")), "keep me");
    EXPECT_EQ(again.out, "7 bytes written to " + folder.file("got") + "\n");
    EXPECT_EQ(depthSettled(0), 0);
}

TEST_F(BrokerGet, AGetKilledBeforeItsWriteEndsLeavesTheMessageOnTheBroker)
{
    send("data", "survivor");
    // A FIFO nobody reads holds the get in its write, message in hand.
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t child = startGet({"--output", fifo});
    ASSERT_GT(child, 0);
    // Delivered to the get but not accepted: the broker counts it unacked.
    bool delivered = queueShows("messages_unacknowledged", 1);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(delivered) << "the get never held the message";
    EXPECT_EQ(depthSettled(1), 1);
    ProcessResult again = get("HUB");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(folder.file("got")), "survivor");
}

TEST_F(BrokerGet, EachRefusalSaysWhatItWasAndEndsNonZero)
{
    send("data", "still here");
    std::string wrong = folder.file("wrong.secret");
    writeFile(wrong, "not-the-password\n");
    chmod(wrong.c_str(), 0600);
    std::string port = std::to_string(broker.amqpPort());
    std::string tls = "amqps://localhost:" + std::to_string(broker.amqpsPort());
    std::string dead = "amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    ASSERT_EQ(create("WRONG.PW", {"amqp://127.0.0.1:" + port},
                     {"--user", broker.user(), "--password-file", wrong}),
              0);
    ASSERT_EQ(create("DEAD", {dead}), 0);
    ASSERT_EQ(create("BAD.CA", {tls}, {"--ca", broker.badCaFile()}), 0);
    ASSERT_EQ(
        create("WRITE.ONLY", {"amqp://127.0.0.1:" + port},
               {"--user", broker.publisher(), "--password-file", broker.publisherPasswordFile()}),
        0);
    ASSERT_EQ(
        create("NO.QUEUE", {"amqp://127.0.0.1:" + port}, {"--address", "/amq/queue/x.{queue}"}), 0);
    struct Case {
        const char *manager;
        std::string says;
        int status; // 75: it may work later
    };
    const Case cases[] = {
        {"WRONG.PW",
         "2035 MQRC_NOT_AUTHORIZED: amqp://127.0.0.1:" + port +
             ": the broker refused the login of user 'app'",
         1},
        {"DEAD", "2538 MQRC_HOST_NOT_AVAILABLE: " + dead + ": Connection refused", 75},
        {"BAD.CA", "2393 MQRC_SSL_INITIALIZATION_ERROR: " + tls + ": ", 1},
        {"BAD.CA", "certificate verify failed", 1},
        {"WRITE.ONLY", "does not let user 'publisher' take from address '/amq/queue/q.smoke'", 1},
        {"NO.QUEUE",
         "2085 MQRC_UNKNOWN_OBJECT_NAME: amqp://127.0.0.1:" + port +
             ": the broker has no queue at address '/amq/queue/x.q.smoke'",
         1},
    };
    for (const Case &c : cases) {
        ProcessResult r = get(c.manager);
        EXPECT_EQ(r.status, c.status) << c.manager;
        EXPECT_EQ(r.out, "") << c.manager;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.manager << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.manager << ": " << r.err;
    }
    // A password file opened to others after the definition was made.
    ASSERT_EQ(create("OPENED", {"amqp://127.0.0.1:" + port},
                     {"--user", broker.user(), "--password-file", wrong}),
              0);
    chmod(wrong.c_str(), 0644);
    ProcessResult opened = get("OPENED");
    EXPECT_EQ(opened.status, 1);
    EXPECT_NE(opened.err.find("refused (chmod 600)"), std::string::npos) << opened.err;
    // And brenquil, through the same definition, is not authorized.
    std::string input = folder.file("input.bin");
    writeFile(input, "x");
    ProcessResult put =
        run(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "OPENED", "-q", QUEUE});
    EXPECT_EQ(put.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2035\n");
    EXPECT_EQ(depthSettled(1), 1) << "no refusal took the message";
}

// Where in a process's writable memory (heap, stacks, anonymous maps) the
// bytes are found, as "start+offset", but where they follow the bytes of
// passedOver.
std::vector<std::string> foundInMemory(pid_t pid, const std::string &bytes,
                                       const std::string &passedOver)
{
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    for (std::string line; mem >= 0 && std::getline(maps, line);) {
        // START-END MODE ...: the writable regions.
        char *after = nullptr;
        unsigned long long start = strtoull(line.c_str(), &after, 16);
        if (*after != '-')
            continue;
        unsigned long long end = strtoull(after + 1, &after, 16);
        if (*after != ' ' || after[1] == '\0' || after[2] != 'w' || end <= start)
            continue;
        // A writable map above 1 GiB is AddressSanitizer's shadow memory
        // (terabytes reserved, holding no data of the program's), not
        // anything a waiting get fills.
        if (end - start > (1ULL << 30))
            continue;
        std::string region(end - start, '\0');
        ssize_t got = pread(mem, region.data(), region.size(), static_cast<off_t>(start));
        if (got <= 0)
            continue;
        region.resize(static_cast<size_t>(got));
        for (size_t at = region.find(bytes); at != std::string::npos;
             at = region.find(bytes, at + 1)) {
            if (at < passedOver.size() ||
                region.compare(at - passedOver.size(), passedOver.size(), passedOver) != 0)
                found.push_back(line.substr(0, line.find(' ')) + "+" + std::to_string(at));
        }
    }
    if (mem >= 0)
        close(mem);
    return found;
}

// Once its login is done a get waiting on an empty queue holds the password
// nowhere: not in our copies, nor in the one handed to Proton.  Proton's
// SASL layer frees its PLAIN response (NUL, user, NUL, password) without
// wiping it, out of our reach: that one alone is passed over.
TEST_F(BrokerGet, NoCopyOfThePasswordOutlivesTheLogin)
{
    std::string password = broker.password();
    ASSERT_GE(password.size(), 8u);
    pid_t child = startGet({"--output", folder.file("got"), "--wait", "60"});
    ASSERT_GT(child, 0);
    // Logged in and attached: the broker lists it as the queue's consumer.
    bool waiting = queueShows("consumers", 1);
    std::vector<std::string> found = foundInMemory(child, password, broker.user() + '\0');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(waiting) << "the get never attached";
    EXPECT_EQ(found, std::vector<std::string>{}) << "the password is still in memory there";
}

// A CA file that cannot be read is no trust at all, whatever the system's
// store would trust: get and brenquil's MQCONN both fail, and nothing is
// taken.
TEST_F(BrokerGet, ACaFileThatCannotBeReadFailsClosedWhateverTheSystemTrusts)
{
    send("data", "not over an unchecked link");
    std::string ca = folder.file("ca.pem");
    writeFile(ca, readFile(broker.caFile()));
    ASSERT_EQ(
        create("TLS", {"amqps://localhost:" + std::to_string(broker.amqpsPort())}, {"--ca", ca}),
        0);
    ASSERT_EQ(unlink(ca.c_str()), 0);
    const std::vector<std::string> systemTrusts = {"SSL_CERT_FILE=" + broker.caFile()};
    ProcessResult got =
        run(BRENQUIL_QM_BINARY,
            {"brenquil-qm", "get", "TLS", QUEUE, "--output", folder.file("got")}, systemTrusts);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find("the CA file " + ca + " cannot be read"), std::string::npos) << got.err;
    EXPECT_EQ(access(folder.file("got").c_str(), F_OK), -1);
    std::string input = folder.file("input.bin");
    writeFile(input, "x");
    ProcessResult put =
        run(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "TLS", "-q", QUEUE}, systemTrusts);
    EXPECT_EQ(put.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2393\n");
    EXPECT_EQ(depthSettled(1), 1);
}

TEST_F(BrokerGet, TheNextUrlAfterADeadOneAndTlsWithTheRightCa)
{
    std::string dead = "amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    std::string tls = "amqps://localhost:" + std::to_string(broker.amqpsPort());
    ASSERT_EQ(create("TWO", {dead, "amqp://127.0.0.1:" + std::to_string(broker.amqpPort())}), 0);
    ASSERT_EQ(create("TLS", {tls}, {"--ca", broker.caFile()}), 0);
    for (const char *manager : {"TWO", "TLS"}) {
        send("data", std::string("through ") + manager);
        ProcessResult r = get(manager);
        EXPECT_EQ(r.status, 0) << manager << ": " << r.err;
        EXPECT_EQ(readFile(folder.file("got")), std::string("through ") + manager);
    }
    EXPECT_EQ(depth(), 0);
}

// --- the streamed get attacked ----------------------------------------------

// The connection cut where a frame would pass, at each stage of a get of a
// 4 MiB message.  Before the body is whole nothing is written and the
// message stays; once it is written, a cut before the broker has the
// acceptance is warned of, and the message comes again.
TEST_F(BrokerGet, AConnectionCutAtEachStageLosesNothingAndWritesNothingHalf)
{
    using Way = FrameCutter::Way;
    struct Case {
        const char *stage;
        Way way;
        uint8_t code;
        int count;
        int status;
        bool written;     // the output holds the message
        const char *says; // on standard error
        long depth;       // after the get
    };
    const char *const lost = ": amqp://127.0.0.1:";
    const char *const stays = "; a message not yet accepted stays on the broker";
    const char *const comesAgain = "; the broker may deliver the message again";
    const Case cases[] = {
        // A connection lost with the message on the broker: try again later.
        {"before the SASL outcome", Way::FROM_BROKER, 0x44, 1, 75, false, lost, 1},
        {"before the broker's open", Way::FROM_BROKER, 0x10, 1, 75, false, lost, 1},
        {"before the broker's attach", Way::FROM_BROKER, 0x12, 1, 75, false, lost, 1},
        {"before the first transfer", Way::FROM_BROKER, 0x14, 1, 75, false, stays, 1},
        {"in the middle of the body", Way::FROM_BROKER, 0x14, 4, 75, false, stays, 1},
        {"before the acceptance reaches the broker", Way::TO_BROKER, 0x15, 1, 0, true, comesAgain,
         1},
        {"before the broker's close", Way::FROM_BROKER, 0x18, 1, 0, true, comesAgain, 0},
    };
    std::string bytes = someBytes(4 << 20);
    send("data", bytes);
    std::string output = folder.file("got");
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stage);
        writeFile(output, "earlier");
        FrameCutter cutter(broker.amqpPort(), c.way, c.code, c.count);
        std::string name = "CUT" + std::to_string(++made);
        ASSERT_EQ(create(name, {"amqp://127.0.0.1:" + std::to_string(cutter.port())},
                         {"--settle-timeout", "120000"}),
                  0);
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = get(name);
        // Noticed when it happens, not at a timeout or a heartbeat.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  20.0);
        EXPECT_TRUE(cutter.cut());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(readFile(output) == (c.written ? bytes : "earlier"));
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(temporaries(folder.path()), std::vector<std::string>{});
        EXPECT_EQ(depthSettled(c.depth), c.depth);
        if (c.depth == 0)
            send("data", bytes);
    }
    ProcessResult again = get("HUB");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readFile(output) == bytes) << "the message came whole after every cut";
}

TEST_F(BrokerGet, AFullDiskHalfWayReleasesTheMessageAndLeavesTheOutputAsItWas)
{
    std::string small = folder.file("small");
    SmallFileSystem mounted(small, "2m");
    if (!mounted.whyNot().empty())
        GTEST_SKIP() << mounted.whyNot();
    std::string bytes = someBytes(4 << 20);
    send("data", bytes);
    std::string output = small + "/got";
    writeFile(output, "earlier");
    ProcessResult full = qm({"get", "HUB", QUEUE, "--output", output});
    EXPECT_EQ(full.status, 75);
    EXPECT_EQ(full.err, "brenquil-qm: get from q.smoke on HUB: cannot write " + output +
                            ": No space left on device; the message stays on the broker\n");
    EXPECT_EQ(readFile(output), "earlier");
    EXPECT_EQ(temporaries(small), std::vector<std::string>{});
    EXPECT_EQ(depthSettled(1), 1);
    ProcessResult roomy = get("HUB");
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    EXPECT_TRUE(readFile(folder.file("got")) == bytes);
}

// Refused on the length a data section declares, as it comes, whether
// the first section is too long or a later one crosses the limit.
TEST_F(BrokerGet, AMessageAboveMaxMsgLengthIsRefusedAsItArrivesAndStays)
{
    ASSERT_EQ(create("LIMITED", {"amqp://127.0.0.1:" + std::to_string(broker.amqpPort())},
                     {"--max-msg-length", "1048576"}),
              0);
    struct Case {
        const char *body;
        size_t length;
    };
    const Case cases[] = {{"data", 2 << 20}, {"data2", 3 << 19}};
    std::string output = folder.file("got");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string bytes = someBytes(c.length);
        send(c.body, bytes);
        writeFile(output, "earlier");
        ProcessResult refused = get("LIMITED");
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "brenquil-qm: get from q.smoke on LIMITED: the message is longer "
                               "than the definition's max-msg-length 1048576; the message stays "
                               "on the broker\n");
        EXPECT_EQ(readFile(output), "earlier");
        EXPECT_EQ(temporaries(folder.path()), std::vector<std::string>{});
        EXPECT_EQ(depthSettled(1), 1);
        ProcessResult taken = get("HUB");
        ASSERT_EQ(taken.status, 0) << taken.err;
        EXPECT_EQ(readFile(output).size(), c.length);
    }
}

// A message whose sections beside the body are more than get holds whole
// (1 MiB) may be a good one: it stays on the broker as one above
// max-msg-length does, --reject or not, and no word recommends a reject
// that would destroy it.
TEST_F(BrokerGet, AMessageTooLargeToDecodeStaysOnTheBrokerEvenWithReject)
{
    struct Case {
        const char *body;
        std::string bytes;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        {"data", "small data", {"pad:padding=" + std::to_string(2 << 20)}},
        {"list", someBytes(2 << 20), {}},
    };
    std::string output = folder.file("got");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        broker.purgeQueue("main", QUEUE);
        send(c.body, c.bytes, c.settings);
        writeFile(output, "earlier");
        for (bool reject : {false, true}) {
            ProcessResult r = get("HUB", reject ? std::vector<std::string>{"--reject"}
                                                : std::vector<std::string>{});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "brenquil-qm: get from q.smoke on HUB: the message's sections beside "
                             "its body take more than 1048576 bytes, which get holds whole, in "
                             "memory; the message stays on the broker\n");
            EXPECT_EQ(readFile(output), "earlier");
            EXPECT_EQ(depthSettled(1), 1) << (reject ? "with --reject" : "without");
        }
    }
}

// Held under ptrace once 1 MiB of the body is written, then killed.
TEST_F(BrokerGet, AGetKilledInTheMiddleOfTheBodyLeavesTheMessageWholeOnTheBroker)
{
    std::string bytes = someBytes(8 << 20);
    send("data", bytes);
    std::string output = folder.file("got");
    writeFile(output, "earlier");
    long long written = 0;
    {
        TracedProcess killed(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "HUB", QUEUE, "--output", output},
                             {"BRENQUIL_QM_ROOT=" + root}, folder.file("killed.out"));
        while (written < (1 << 20) && killed.stopAfter(SYS_write, 0, ""))
            written += std::max(0LL, killed.lastResult());
        killed.kill();
    }
    ASSERT_GE(written, 1 << 20) << readFile(folder.file("killed.out"));
    EXPECT_LT(written, static_cast<long long>(bytes.size()));
    EXPECT_EQ(readFile(output), "earlier");
    EXPECT_EQ(temporaries(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(depthSettled(1), 1);
    ProcessResult again = get("HUB");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readFile(output) == bytes);
}

} // namespace
