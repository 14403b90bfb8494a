// brenquil-qm get from the tests' own AMQP peer, which sends what the
// standard allows and RabbitMQ 3.10 never does: a message of one body
// section alone, descriptors written as symbols, a delivery aborted half
// way, deliveries sent settled, times and ttls at their limits.  Each
// message is the bytes of a file the peer's script names.
#include "amqp_peer_process.h"
#include "broker_run.h"
#include "sections.h"

#include <gtest/gtest.h>

#include <proton/codec.h>
#include <proton/message.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The sections before the body of a message set up by fill.
std::string headOf(const std::function<void(pn_message_t *)> &fill)
{
    pn_message_t *message = pn_message();
    fill(message);
    std::vector<char> buffer(65536);
    size_t size = buffer.size();
    EXPECT_EQ(pn_message_encode(message, buffer.data(), &size), 0);
    pn_message_free(message);
    return std::string(buffer.data(), size);
}

// One data section of any length (the helpers of sections.h stop at 1 MiB).
std::string dataSection(const std::string &bytes)
{
    std::string section("\x00\x53\x75\xb0", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        section += static_cast<char>(bytes.size() >> shift);
    return section + bytes;
}

std::string pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i * 13 + i / 509);
    return bytes;
}

// A process run with a bound: killed by its pid when it outlives it.
struct BoundedRun {
    bool ended = false;
    int status = -1;
    std::string err;
};

BoundedRun runBounded(const std::vector<std::string> &args, const std::string &root,
                      const std::string &errFile, int seconds)
{
    pid_t child = fork();
    if (child == 0) {
        setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(BRENQUIL_QM_BINARY, argv.data());
        _exit(127);
    }
    BoundedRun run;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!run.ended && std::chrono::steady_clock::now() < deadline) {
        run.ended = waitpid(child, &status, WNOHANG) == child;
        if (!run.ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!run.ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = readFile(errFile);
    return run;
}

class PeerGet : public testing::Test {
  protected:
    ScratchFolder scripts;
    DefinitionRoot root;
    std::unique_ptr<AmqpPeer> peer;
    std::string output = root.path() + "/got";

    void SetUp() override
    {
        peer = std::make_unique<AmqpPeer>(std::vector<std::string>{"--scripts", scripts.path()});
        root.define("PEER", {"urls=amqp://127.0.0.1:" + std::to_string(peer->port()),
                             "connect-timeout-ms=5000", "settle-timeout-ms=5000"});
    }

    // The queue's script: its lines, and the messages it names.
    void script(const std::string &queue, const std::string &lines,
                const std::vector<std::pair<std::string, std::string>> &messages)
    {
        for (const auto &message : messages)
            writeFile(scripts.file(message.first), message.second);
        writeFile(scripts.file(queue), lines);
    }
    // One message alone on the queue.
    void one(const std::string &queue, const std::string &bytes)
    {
        script(queue, "send " + queue + ".bin\n", {{queue + ".bin", bytes}});
    }

    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root.path()});
    }
    ProcessResult get(const std::string &queue, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"get", "PEER", queue, "--output", output};
        args.insert(args.end(), extra.begin(), extra.end());
        return qm(args);
    }

    // Waits until the peer has logged line (its lines come as the client acts).
    bool logged(const std::string &line)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peer->log().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

// The smallest valid message, one body section and nothing else, is taken
// as any other: with the descriptor's defaults.
TEST_F(PeerGet, AMessageOfOneBodySectionAloneIsTaken)
{
    const std::string bytes = pattern(3000);
    const std::string number = section(0x77, [](pn_data_t *d) { pn_data_put_int(d, 42); });
    const struct {
        const char *queue;
        std::string message;
        std::string data;
        const char *format;
    } cases[] = {
        {"bare.data", binary(0x75, bytes), bytes, "\"Format\":\"\""},
        {"bare.string", text(0x77, "gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f",
         "\"Format\":\"MQSTR\""},
        {"bare.binary", binary(0x77, bytes), bytes, "\"Format\":\"\""},
        {"bare.number", number, number, "\"Format\":\"AMQPBODY\""},
        {"bare.null", section(0x77, [](pn_data_t *d) { pn_data_put_null(d); }), "",
         "\"Format\":\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queue);
        one(c.queue, c.message);
        ProcessResult r = get(c.queue, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(output) == c.data) << readFile(output).size() << " bytes";
        EXPECT_NE(r.out.find(c.format), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"Priority\":4,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"DataLength\":" + std::to_string(c.data.size()) + "}"),
                  std::string::npos)
            << "no id of any kind: " << r.out;
        EXPECT_TRUE(logged("outcome " + std::string(c.queue) + " " + c.queue + ".bin accepted"))
            << peer->log();
    }
}

// A section's descriptor may be its code or its symbol: both say the same.
// A descriptor that names no section of a message, or a section out of its
// place, refuses the message, which stays (or with --reject is rejected).
TEST_F(PeerGet, ASectionDescriptorWrittenAsItsSymbolIsTheSameSection)
{
    const std::string first = pattern(70000);
    const std::string second = pattern(5000).substr(1000);
    const std::string data = binary(0x75, first);
    const std::string head = headOf([](pn_message_t *m) {
        pn_message_set_durable(m, true);
        pn_message_set_priority(m, 7);
        pn_msgid_t id;
        id.type = PN_STRING;
        id.u.as_bytes = pn_bytes(9, "ID:sym-17");
        pn_message_set_id(m, id);
    });
    // The head as Proton writes it: header 0x70, then properties 0x73.
    size_t properties = head.find(std::string("\x00\x53\x73", 3));
    ASSERT_NE(properties, std::string::npos);
    const std::string header = head.substr(0, properties);
    const std::string props = head.substr(properties);
    const std::string symbolicHead =
        symbolic("amqp:header:list", header) + symbolic("amqp:properties:list", props, true);
    const struct {
        const char *queue;
        std::string message;
        std::string data;
        std::vector<std::string> json;
    } taken[] = {
        {"sym.data", symbolic("amqp:data:binary", data), first, {}},
        {"sym.data32", symbolic("amqp:data:binary", data, true), first, {}},
        {"sym.second",
         data + symbolic("amqp:data:binary", binary(0x75, second)),
         first + second,
         {}},
        {"sym.value",
         symbolic("amqp:amqp-value:*", text(0x77, "text")),
         "text",
         {"\"Format\":\"MQSTR\""}},
        {"sym.head",
         symbolicHead + symbolic("amqp:data:binary", data) +
             symbolic("amqp:footer:map", section(0x78,
                                                 [](pn_data_t *d) {
                                                     pn_data_put_map(d);
                                                     pn_data_enter(d);
                                                     pn_data_put_symbol(d, pn_bytes(1, "k"));
                                                     pn_data_put_int(d, 1);
                                                     pn_data_exit(d);
                                                 })),
         first,
         {"\"Persistence\":1,", "\"Priority\":7,",
          "\"MsgId\":\"49443a73796d2d3137000000000000000000000000000000\""}},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.queue);
        one(c.queue, c.message);
        ProcessResult r = get(c.queue, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(output) == c.data)
            << readFile(output).size() << " bytes, not " << c.data.size();
        EXPECT_NE(r.out.find("\"DataLength\":" + std::to_string(c.data.size())), std::string::npos)
            << r.out;
        for (const std::string &part : c.json)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
        EXPECT_TRUE(logged("outcome " + std::string(c.queue) + " " + c.queue + ".bin accepted"))
            << peer->log();
    }

    const struct {
        const char *queue;
        std::string message;
        const char *says;
    } refused[] = {
        {"odd.symbol", symbolic("amqp:data:bogus", data),
         "a section of the message is of no kind a message has"},
        {"odd.code", section(0x79, [](pn_data_t *d) { pn_data_put_int(d, 1); }),
         "a section of the message is of no kind a message has"},
        {"odd.private", data + symbolic("com.example:extra", binary(0x75, second)),
         "a section of the message is of no kind a message has"},
        {"odd.late.header", data + header, "a section of the message stands out of its place"},
        {"odd.after.footer", data + section(0x78, [](pn_data_t *d) { pn_data_put_null(d); }) + data,
         "a section of the message stands out of its place"},
    };
    writeFile(output, "earlier");
    for (const auto &c : refused) {
        SCOPED_TRACE(c.queue);
        for (bool reject : {false, true}) {
            script(c.queue, "send " + std::string(c.queue) + ".bin\n",
                   {{std::string(c.queue) + ".bin", c.message}});
            ProcessResult r = get(c.queue, reject ? std::vector<std::string>{"--reject"}
                                                  : std::vector<std::string>{});
            EXPECT_EQ(r.status, reject ? 3 : 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(readFile(output), "earlier");
            std::string outcome = reject ? "rejected" : "released";
            EXPECT_TRUE(
                logged("outcome " + std::string(c.queue) + " " + c.queue + ".bin " + outcome))
                << peer->log();
        }
    }
}

// A delivery the broker aborts half way, then a whole one.  Written in
// place (standard output, a FIFO), what arrived of the first cannot be
// taken back: the get ends there with 1 and takes nothing more.  A file
// replaced whole, or a drain's, loses nothing by it: the second is taken.
TEST_F(PeerGet, AnAbortedDeliveryEndsAGetWhoseOutputCannotBeTakenBack)
{
    const std::string big = pattern(12 << 20);
    // More than the get's window of 4 MiB: the get took some before the abort.
    const std::string lines = "abort 5242880 big.bin\nsend second.bin\n";
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"big.bin", dataSection(big)}, {"second.bin", binary(0x75, "SECOND")}};

    // The peer answers no credit (a broker that says nothing of its queue
    // gets 2 s); a loaded machine may take longer to start the 12 MiB, which
    // come all the same: each get that takes them waits for them.
    script("abort.stdout", lines, messages);
    ProcessResult written = qm({"get", "PEER", "abort.stdout", "--output", "-", "--wait", "60"});
    EXPECT_EQ(written.status, 1) << written.err;
    EXPECT_GT(written.out.size(), 0u);
    EXPECT_LT(written.out.size(), big.size());
    EXPECT_TRUE(written.out == big.substr(0, written.out.size())) << "only what arrived of it";
    EXPECT_EQ(written.err, "brenquil-qm: get from abort.stdout on PEER: the broker aborted the "
                           "message after " +
                               std::to_string(written.out.size()) +
                               " bytes of it had gone to standard output, which cannot take them "
                               "back: they are no whole message\n");

    // A FIFO's reader sees the end of what came; the get does not wait for
    // another reader to send the next message to.
    script("abort.fifo", lines, messages);
    std::string fifo = root.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&fifo] { return readFile(fifo); });
    BoundedRun piped =
        runBounded({"brenquil-qm", "get", "PEER", "abort.fifo", "--output", fifo, "--wait", "60"},
                   root.path(), root.path() + "/fifo.err", 90);
    // A reader still waiting for a writer is let go.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        close(writer);
    std::string read = reader.get();
    EXPECT_TRUE(piped.ended) << "the get still waited after 90 s: " << piped.err;
    EXPECT_EQ(piped.status, 1) << piped.err;
    EXPECT_NE(piped.err.find("the broker aborted the message after " + std::to_string(read.size()) +
                             " bytes of it had gone to " + fifo),
              std::string::npos)
        << piped.err;

    for (const char *queue : {"abort.stdout", "abort.fifo"}) {
        EXPECT_TRUE(logged(std::string("aborted ") + queue + " big.bin")) << peer->log();
        EXPECT_EQ(peer->log().find(std::string("sent ") + queue + " second.bin"), std::string::npos)
            << "nothing more taken after the abort";
    }

    script("abort.file", lines, messages);
    writeFile(output, "earlier");
    ProcessResult replaced = get("abort.file", {"--wait", "60"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(readFile(output), "SECOND");
    EXPECT_TRUE(logged("outcome abort.file second.bin accepted")) << peer->log();

    script("abort.dir", lines, messages);
    std::string folder = root.path() + "/drained";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The drain waits for the second as long, and ends with it.
    ProcessResult drained = qm({"get", "PEER", "abort.dir", "--all", "--output-dir", folder,
                                "--wait", "60", "--count", "1"});
    EXPECT_EQ(drained.status, 0) << drained.err;
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        files.push_back(readFile(entry.path()).substr(0, 6));
    ASSERT_EQ(files.size(), 2u) << "the second message and its descriptor";
    EXPECT_TRUE(files[0] == "SECOND" || files[1] == "SECOND");
}

// A message found wrong only after some of its body went to standard
// output (its body too long, or a section of another kind after a data
// section): those bytes cannot be taken back, so the get says so and takes
// nothing more, with --reject too, where the next message would have
// followed them as if they were its start.  The message stays on the broker.
TEST_F(PeerGet, AMessageRefusedAfterPartOfItWentToStandardOutputEndsTheGet)
{
    const std::string first = dataSection("PARTIAL");
    const struct {
        const char *queue;
        std::string bad;
        std::vector<std::string> options;
        const char *says;
    } cases[] = {
        {"mixed", first + text(0x77, "abc"), {}, "mixes sections of different kinds"},
        {"mixed.reject",
         first + text(0x77, "abc"),
         {"--reject"},
         "mixes sections of different kinds"},
        {"long", first + dataSection(std::string(2000, 'L')), {}, "longer than the definition's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queue);
        script(c.queue, "send bad.bin\nsend good.bin\n",
               {{"bad.bin", c.bad}, {"good.bin", dataSection("GOOD")}});
        std::vector<std::string> args = {"get", "PEER", c.queue, "--output", "-"};
        if (std::string(c.queue) == "long")
            qm({"alter", "PEER", "--max-msg-length", "1000"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        qm({"alter", "PEER", "--max-msg-length", "104857600"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "PARTIAL") << "nothing after it";
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("after 7 bytes of it had gone to standard output, which cannot take "
                             "them back: they are no whole message"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(peer->log().find(std::string("outcome ") + c.queue + " bad.bin rejected"),
                  std::string::npos)
            << peer->log();
        EXPECT_EQ(peer->log().find(std::string("outcome ") + c.queue + " good.bin accepted"),
                  std::string::npos)
            << peer->log();
    }
}

// A full file system is worth another try, whichever manager the message
// comes from: 75, its words, and the message released to the broker.
TEST_F(PeerGet, AGetOntoAFullDeviceIsWorthAnotherTry)
{
    script("full", "send m.bin\n", {{"m.bin", binary(0x75, "no room for it")}});
    ProcessResult r = qm({"get", "PEER", "full", "--output", "/dev/full"});
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
        << r.err;
    EXPECT_TRUE(logged("outcome full m.bin released")) << peer->log();
}

// A broker that sends a message settled has let it go as it sent it: get
// cannot keep its promise to leave a message it failed to write on the
// broker, so it refuses such a link, and such a delivery, before anything
// is written.
TEST_F(PeerGet, ABrokerThatSendsSettledDeliveriesIsRefusedBeforeAnythingIsWritten)
{
    const std::string message = binary(0x75, "let go as it was sent");
    const struct {
        const char *queue;
        const char *lines;
        const char *file;
        const char *says;
        bool sent; // the peer sent the message, and it is gone
    } cases[] = {
        {"settled.link", "snd-settle-mode settled\nsettled\nsend m.bin\n", "got",
         "the broker does not grant unsettled deliveries from address 'settled.link' (its "
         "snd-settle-mode is settled): a message could be gone from the broker before it is "
         "written; refused",
         false},
        {"settled.full", "snd-settle-mode settled\nsettled\nsend m.bin\n", "/dev/full",
         "(its snd-settle-mode is settled)", false},
        {"mixed.link", "snd-settle-mode mixed\nsend m.bin\n", "got",
         "(its snd-settle-mode is mixed)", false},
        {"settled.delivery", "settled\nsend m.bin\n", "got",
         "the broker sent the message settled, on a link that takes none: it is no longer on "
         "the broker, and was not written",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queue);
        script(c.queue, c.lines, {{"m.bin", message}});
        std::string file = c.file[0] == '/' ? c.file : output;
        unlink(output.c_str());
        ProcessResult r = qm({"get", "PEER", c.queue, "--output", file});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("stays on the broker"), std::string::npos) << r.err;
        EXPECT_EQ(access(output.c_str(), F_OK), -1) << "nothing written";
        if (c.sent) {
            EXPECT_TRUE(logged(std::string("sent ") + c.queue + " m.bin")) << peer->log();
        } else {
            EXPECT_EQ(peer->log().find(std::string("sent ") + c.queue), std::string::npos)
                << "no credit given to such a link";
        }
    }
}

// What the descriptor takes of a time or a ttl at its limits, as it came.
TEST_F(PeerGet, TimesAndTtlsAtTheirLimitsComeOutInRange)
{
    const struct {
        const char *queue;
        pn_timestamp_t created;
        pn_millis_t ttl;
        std::vector<std::string> json;
    } cases[] = {
        {"time.far",
         pn_timestamp_t{1} << 62,
         0,
         {"\"PutDate\":\"\",\"PutTime\":\"\"", "\"Expiry\":-1,"}},
        {"time.micro",
         1766390400120000,
         4294967295u,
         {"\"PutDate\":\"\",\"PutTime\":\"\"", "\"Expiry\":42949673,"}},
        {"time.now",
         1766390400120,
         1500,
         {"\"PutDate\":\"20251222\",\"PutTime\":\"08000012\"", "\"Expiry\":15,"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queue);
        one(c.queue, headOf([&c](pn_message_t *m) {
                         pn_message_set_creation_time(m, c.created);
                         pn_message_set_ttl(m, c.ttl);
                     }) + binary(0x75, "timed"));
        ProcessResult r = get(c.queue, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string &part : c.json)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    }
}

// A file-name property as a peer may send it: of any simple type, of any
// length.  Only a string that is a safe name names a file; every other
// message is taken all the same, under its sequence name, its line saying
// why.
TEST_F(PeerGet, ADrainNamesAFileOnlyByAStringPropertyThatIsASafeName)
{
    const std::string longest(10000, 'n');
    const struct {
        const char *file;
        std::function<void(pn_data_t *)> value;
        const char *name; // "" for a sequence name
        const char *fallback;
    } cases[] = {
        {"string.bin", [](pn_data_t *p) { pn_data_put_string(p, pn_bytes(10, "report.csv")); },
         "report.csv", ""},
        {"binary.bin", [](pn_data_t *p) { pn_data_put_binary(p, pn_bytes(10, "binary.csv")); }, "",
         "property FileName is no string"},
        {"symbol.bin", [](pn_data_t *p) { pn_data_put_symbol(p, pn_bytes(10, "symbol.csv")); }, "",
         "property FileName is no string"},
        {"char.bin", [](pn_data_t *p) { pn_data_put_char(p, 'c'); }, "",
         "property FileName is no string"},
        {"null.bin", [](pn_data_t *p) { pn_data_put_null(p); }, "",
         "property FileName is no string"},
        {"int.bin", [](pn_data_t *p) { pn_data_put_int(p, 17); }, "",
         "property FileName is no string"},
        {"long.bin",
         [&longest](pn_data_t *p) {
             pn_data_put_string(p, pn_bytes(longest.size(), longest.data()));
         },
         "", "property FileName is longer than 250 bytes"},
        {"nul.bin", [](pn_data_t *p) { pn_data_put_string(p, pn_bytes(5, "a\0b.x")); }, "",
         "property FileName holds a control character"},
        {"up.bin", [](pn_data_t *p) { pn_data_put_string(p, pn_bytes(9, "../up.csv")); }, "",
         "property FileName begins with a dot (a hidden file, or the folder or its parent)"},
    };
    std::string lines;
    std::vector<std::pair<std::string, std::string>> messages;
    for (const auto &c : cases) {
        lines += std::string("send ") + c.file + "\n";
        messages.emplace_back(c.file, headOf([&c](pn_message_t *m) {
                                          pn_data_t *properties = pn_message_properties(m);
                                          pn_data_put_map(properties);
                                          pn_data_enter(properties);
                                          pn_data_put_string(properties, pn_bytes(8, "FileName"));
                                          c.value(properties);
                                          pn_data_exit(properties);
                                      }) + binary(0x75, c.file));
    }
    script("named", lines, messages);
    std::string out = root.path() + "/out";
    ProcessResult r = qm({"get", "PEER", "named", "--all", "--output-dir", out,
                          "--file-name-property", "FileName", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> said;
    for (size_t at = 0, end = 0; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        said.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(said.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < said.size(); i++) {
        const auto &c = cases[i];
        std::string file = "\"File\":\"" + out + "/" + c.name;
        EXPECT_NE(said[i].find(file), std::string::npos) << c.file << ": " << said[i];
        if (*c.fallback != '\0') {
            EXPECT_NE(said[i].find(std::string(",\"NameFallback\":\"") + c.fallback + "\""),
                      std::string::npos)
                << c.file << ": " << said[i];
        } else {
            EXPECT_EQ(said[i].find("NameFallback"), std::string::npos) << said[i];
            EXPECT_EQ(readFile(out + "/" + c.name), c.file);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/up.csv"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator()),
              static_cast<long>(2 * std::size(cases)));
}

} // namespace
