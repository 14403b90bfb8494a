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
    std::vector<char> buffer(4096);
    size_t size = buffer.size();
    EXPECT_EQ(pn_message_encode(message, buffer.data(), &size), 0);
    pn_message_free(message);
    return std::string(buffer.data(), size);
}

std::string pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i * 13 + i / 509);
    return bytes;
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

} // namespace
