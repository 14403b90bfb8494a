// brenquil and brenquil-qm get beside AMQP 1.0 clients that nobody here
// wrote, on the fixture's private RabbitMQ node: Node's rhea, which shares
// no code with ours, and Debian's Python binding of Proton, which shares its
// C core (so it proves the mapping, not the codec).  Each side of a round
// trip is a script of tests/interop; one table per direction, run for each
// client.
#include "broker_fixture.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char PYTHON[] = "/usr/bin/python3";

// A program on PATH, or empty.
std::string onPath(const std::string &program)
{
    const char *path = getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder;
        candidate += "/" + program;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

class Interop : public testing::TestWithParam<std::string> {
  protected:
    BrokerFixture broker = BrokerFixture::single();
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");
    std::string node;

    void SetUp() override
    {
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
        std::string missing = clientMissing();
        if (!missing.empty() && GetParam() == "python" && getenv("CI") != nullptr &&
            std::string(getenv("CI")) == "true")
            FAIL() << missing << ": tools/setup installs it";
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // Why the client of this run cannot be had here; empty when it can.
    std::string clientMissing()
    {
        if (GetParam() == "python") {
            ProcessResult probe = runProcess(PYTHON, {"python3", "-c", "import proton"});
            return probe.exited && probe.status == 0
                       ? ""
                       : "Debian's python3-qpid-proton is not installed for /usr/bin/python3";
        }
        node = onPath("node");
        if (node.empty())
            return "rhea needs Node.js, and there is no node on PATH";
        const std::string modules = BRENQUIL_RHEA_MODULES;
        if (access((modules + "/rhea/package.json").c_str(), R_OK) != 0) {
            return "rhea is not installed in " + modules +
                   " (sh tools/setup test installs it there with npm ci from "
                   "tests/interop/package-lock.json)";
        }
        return "";
    }

    // The client of this run: receive, respond, send, request or match, on
    // the main node.
    ProcessResult client(const std::string &command, const std::string &queue,
                         const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {command, std::to_string(broker.amqpPort()), broker.user(),
                                         broker.passwordFile(), "/amq/queue/" + queue};
        args.insert(args.end(), extra.begin(), extra.end());
        if (GetParam() == "python") {
            args.insert(args.begin(),
                        {"python3", std::string(BRENQUIL_INTEROP_DIR) + "/proton_client.py"});
            return runProcess(PYTHON, args);
        }
        args.insert(args.begin(), {"node", std::string(BRENQUIL_INTEROP_DIR) + "/rhea_client.js"});
        return runProcess(node, args, {std::string("NODE_PATH=") + BRENQUIL_RHEA_MODULES});
    }

    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }

    void define(const std::string &name, const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {
            "create",          name,
            "--amqp",          "amqp://127.0.0.1:" + std::to_string(broker.amqpPort()),
            "--user",          broker.user(),
            "--password-file", broker.passwordFile(),
            "--address",       "/amq/queue/{queue}"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult made = qm(args);
        ASSERT_EQ(made.status, 0) << made.err;
    }
};

// "name=type:value" lines as a map; properties under "property:NAME".
std::map<std::string, std::string> fieldsOf(const std::string &output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

// A member of get's JSON line, as it is written there.
std::string member(const std::string &json, const std::string &name)
{
    std::smatch found;
    std::regex pattern("\"" + name + "\":(\"[^\"]*\"|-?[0-9]+)");
    return std::regex_search(json, found, pattern) ? found[1].str() : "<none>";
}

// A member of get's JSON line that holds an object, as it is written there.
std::string objectMember(const std::string &json, const std::string &name)
{
    std::string key = "\"" + name + "\":{";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "<none>";
    size_t start = at + key.size() - 1;
    int depth = 0;
    bool quoted = false;
    for (size_t i = start; i < json.size(); i++) {
        char c = json[i];
        if (quoted) {
            i += c == '\\' ? 1 : 0;
            quoted = c != '"';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}' && --depth == 0) {
            return json.substr(start, i - start + 1);
        }
    }
    return "<cut short>";
}

std::string hexOfField(const std::string &field)
{
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    return value.rfind("ID:", 0) == 0 ? value.substr(3) : value;
}

// brenquil puts, the other client takes the message and says what it
// found; with a reply-to, it answers as a responder does (the request's
// message-id copied into the reply's correlation-id) and get reads the
// reply.
TEST_P(Interop, BrenquilsMessagesAsAnotherClientReadsThem)
{
    struct Case {
        const char *what;
        std::vector<std::string> definition; // create options
        bool text;                           // -s
        std::map<std::string, std::string> fields;
        bool interoperable;
        bool respond;
        // The reply's CorrelId as get reads it: the request's MsgId, or,
        // for rhea and the original form, the id turned into a UUID.
        bool sameId;
    };
    const std::string token(64, '0');
    const std::string body = "3c6f726465722f3e0a"; // <order/>\n
    const bool rhea = GetParam() == "rhea";
    const Case cases[] = {
        {"interoperable text",
         {},
         true,
         {{"content-type", "string:text/plain; charset=utf-8"},
          {"property:brenquil_Format", "string:MQSTR"},
          {"property:brenquil_AccountingToken", "string:" + token},
          {"property:brenquil_PutApplName", "string:brenquil"},
          {"body", "data:" + body}},
         true,
         false,
         true},
        {"interoperable Latin-1 text",
         {"--ccsid", "819"},
         true,
         {{"content-type", "string:text/plain; charset=iso-8859-1"}},
         true,
         false,
         true},
        {"interoperable bytes",
         {},
         false,
         {{"content-type", "string:application/octet-stream"},
          {"property:brenquil_Format", "string:"}},
         true,
         false,
         true},
        {"original bytes",
         {"--message-form", "original"},
         false,
         {{"property:brenquil.Format", "string:"},
          {"property:brenquil.AccountingToken", "binary:" + token},
          {"body", "data:" + body}},
         false,
         false,
         true},
        {"interoperable request", {}, true, {}, true, true, true},
        {"original request", {"--message-form", "original"}, true, {}, false, true, !rhea},
    };
    writeFile(folder.file("order.xml"), "<order/>\n");
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        broker.purgeQueue("main", "q.request");
        broker.purgeQueue("main", "q.reply");
        std::string name = "HUB" + std::to_string(++made);
        define(name, c.definition);
        std::vector<std::string> put = {
            "brenquil", "-f", folder.file("order.xml"), "-m", name, "-q", "q.request"};
        if (c.text)
            put.emplace_back("-s");
        if (c.respond)
            put.insert(put.end(), {"-r", "q.reply"});
        ProcessResult putting = runProcess(BRENQUIL_BINARY, put, {"BRENQUIL_QM_ROOT=" + root});
        ASSERT_NE(putting.out.find("MQPUT ended with reason code 0\n"), std::string::npos)
            << putting.out;

        ProcessResult taken = client(c.respond ? "respond" : "receive", "q.request");
        ASSERT_EQ(taken.status, 0) << taken.err;
        std::map<std::string, std::string> fields = fieldsOf(taken.out);
        for (const auto &expected : c.fields)
            EXPECT_EQ(fields[expected.first], expected.second) << expected.first;
        const std::string &id = fields["message-id"];
        std::string idHex = hexOfField(id);
        EXPECT_EQ(idHex.size(), 48u) << id;
        EXPECT_EQ(id.rfind(c.interoperable ? "string:ID:" : "binary:", 0), 0u) << id;
        // Every property a JMS-style consumer can read: an identifier's
        // name, a type it knows.
        for (const auto &field : fields) {
            if (!c.interoperable || field.first.rfind("property:", 0) != 0)
                continue;
            std::string property = field.first.substr(9);
            EXPECT_TRUE(std::regex_match(property, std::regex("[A-Za-z_$][A-Za-z0-9_$]*")))
                << property;
            EXPECT_EQ(field.second.rfind("binary:", 0), std::string::npos) << property;
        }
        if (!c.respond)
            continue;
        ProcessResult reply =
            qm({"get", name, "q.reply", "--output", folder.file("reply"), "--json"});
        ASSERT_EQ(reply.status, 0) << reply.err;
        EXPECT_EQ(readFile(folder.file("reply")), "reply");
        std::string expected = c.sameId ? idHex : idHex.substr(0, 32) + std::string(16, '0');
        EXPECT_EQ(member(reply.out, "CorrelId"), "\"" + expected + "\"") << reply.out;
    }
}

// The other client sends a message of a shape clients send; get takes it.
TEST_P(Interop, AnotherClientsMessagesAsGetTakesThem)
{
    struct Case {
        const char *shape;
        std::map<std::string, std::string> members; // of get's JSON line
        std::string data;                           // hex, or its start where it ends in ...
    };
    const std::string longId = "ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1";
    const Case cases[] = {
        {"nobody", {{"Format", "\"\""}, {"DataLength", "0"}}, ""},
        {"map", {{"Format", "\"AMQPBODY\""}}, "005377..."},
        {"int", {{"Format", "\"AMQPBODY\""}}, "005377..."},
        {"sequence", {{"Format", "\"AMQPBODY\""}}, "005376..."},
        {"string", {{"Format", "\"MQSTR\""}, {"CodedCharSetId", "1208"}}, "6772c3bcc39f2064696368"},
        {"latin1", {{"Format", "\"MQSTR\""}, {"CodedCharSetId", "819"}}, "636166e9"},
        {"unknown-charset",
         {{"Format", "\"MQSTR\""}, {"CodedCharSetId", "1208"}, {"AmqpCharset", "\"koi8-r\""}},
         "74657874"},
        {"ccsid-long", {{"CodedCharSetId", "819"}}, "6279746573"},
        {"long-id",
         {{"AmqpMessageId", "\"string:" + longId + "\""},
          {"MsgId", "\"" + hexOf(longId.substr(0, 24)) + "\""}},
         "78"},
    };
    define("HUB", {});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shape);
        broker.purgeQueue("main", "q.smoke");
        ProcessResult sent = client("send", "q.smoke", {c.shape});
        ASSERT_EQ(sent.status, 0) << sent.err;
        ProcessResult got = qm({"get", "HUB", "q.smoke", "--output", folder.file("got"), "--json"});
        ASSERT_EQ(got.status, 0) << got.err;
        for (const auto &expected : c.members)
            EXPECT_EQ(member(got.out, expected.first), expected.second) << got.out;
        std::string data = hexOf(readFile(folder.file("got")));
        size_t dots = c.data.find("...");
        if (dots == std::string::npos) {
            EXPECT_EQ(data, c.data);
        } else {
            EXPECT_EQ(data.substr(0, dots), c.data.substr(0, dots));
            EXPECT_GT(data.size(), dots);
        }
        EXPECT_EQ(member(got.out, "DataLength"), std::to_string(data.size() / 2));
    }
    EXPECT_EQ(broker.queueDepth("main", "q.smoke"), 0);
}

// brenquil-qm put's own properties and content type, as the other client
// reads them: application properties of AMQP's types beside the
// descriptor's fields, and its content-type.
TEST_P(Interop, BrenquilQmsPropertiesAsAnotherClientReadsThem)
{
    const bool rhea = GetParam() == "rhea";
    define("HUB", {});
    broker.purgeQueue("main", "q.request");
    writeFile(folder.file("order.xml"), "<order/>\n");
    ProcessResult put = qm({"put",
                            "HUB",
                            "q.request",
                            folder.file("order.xml"),
                            "--text",
                            "--property",
                            "x-order:=42",
                            "--property",
                            "customer=ACME",
                            "--property",
                            "urgent:=true",
                            "--property",
                            "late:=false",
                            "--property",
                            "lowest:=-2147483649",
                            "--property",
                            "gr\xc3\xbc\xc3\x9f=caf\xc3\xa9",
                            "--property",
                            "empty=",
                            "--content-type",
                            "application/xml"});
    ASSERT_EQ(put.status, 0) << put.err;
    ProcessResult taken = client("receive", "q.request");
    ASSERT_EQ(taken.status, 0) << taken.err;
    std::map<std::string, std::string> fields = fieldsOf(taken.out);
    // rhea hands every integer on as a JavaScript number.
    const std::map<std::string, std::string> expected = {
        {"content-type", "string:application/xml"},
        {"property:x-order", rhea ? "number:42" : "long:42"},
        {"property:customer", "string:ACME"},
        {"property:urgent", "boolean:true"},
        {"property:late", "boolean:false"},
        {"property:lowest", rhea ? "number:-2147483649" : "long:-2147483649"},
        {"property:gr\xc3\xbc\xc3\x9f", "string:caf\xc3\xa9"},
        {"property:empty", "string:"},
        {"property:brenquil_Format", "string:MQSTR"},
        {"body", "data:3c6f726465722f3e0a"}};
    for (const auto &field : expected)
        EXPECT_EQ(fields[field.first], field.second) << field.first << "\n" << taken.out;
}

// The other client sends application properties of each type AMQP has,
// a content type and a subject; get --json shows each with the type JSON
// has for it, and so does the descriptor a drain writes.
TEST_P(Interop, AnotherClientsPropertiesComeOutOfGetWithTheirTypes)
{
    define("HUB", {});
    const std::string properties =
        "{\"x-order\":42,\"customer\":\"ACME\",\"urgent\":true,\"count\":-7,"
        "\"huge\":18446744073709551615,\"ratio\":0.5,\"nothing\":null,\"raw\":{\"binary\":\"01ff\"}"
        ","
        "\"sym\":{\"symbol\":\"s\"},\"id\":{\"uuid\":\"c0ffee00-1234-5678-9abc-def012345678\"},"
        "\"when\":{\"timestamp\":1766390400120},\"letter\":{\"char\":\"\xc3\xa9\"}}";
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    for (bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "a drain's descriptor" : "get --json");
        broker.purgeQueue("main", "q.smoke");
        ProcessResult sent = client("send", "q.smoke", {"headers"});
        ASSERT_EQ(sent.status, 0) << sent.err;
        ProcessResult got =
            drain ? qm({"get", "HUB", "q.smoke", "--all", "--output-dir", out})
                  : qm({"get", "HUB", "q.smoke", "--output", folder.file("got"), "--json"});
        ASSERT_EQ(got.status, 0) << got.err;
        std::string json = got.out;
        if (drain) {
            size_t at = got.out.find(" bytes written to ");
            ASSERT_NE(at, std::string::npos) << got.out;
            json = readFile(got.out.substr(at + 18, got.out.find('\n') - at - 18) + ".json");
        }
        EXPECT_EQ(member(json, "ContentType"), "\"application/xml\"") << json;
        EXPECT_EQ(member(json, "Subject"), "\"order\"") << json;
        EXPECT_EQ(objectMember(json, "Properties"), properties) << json;
        EXPECT_EQ(member(json, "DataLength"), "8") << json;
    }
}

// The other client is the requester, brenquil the replier: get --json shows
// the request's message-id with its AMQP type, and put --correlation-id
// takes that back, so that the requester matches the reply to its request
// by its own rules, whatever the type of its ids.
TEST_P(Interop, AnotherClientsRequestGetsAReplyItMatches)
{
    const struct {
        const char *type;
        const char *value;
    } ids[] = {
        {"string", "ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1"},
        {"uuid", "c0ffee00-1234-5678-9abc-def012345678"},
        {"ulong", "4242424242"},
        {"binary", "0102030405"},
    };
    define("HUB", {});
    writeFile(folder.file("reply.txt"), "reply");
    for (const auto &id : ids) {
        SCOPED_TRACE(id.type);
        broker.purgeQueue("main", "q.request");
        broker.purgeQueue("main", "q.reply");
        ProcessResult requested =
            client("request", "q.request", {"/amq/queue/q.reply", id.type, id.value});
        ASSERT_EQ(requested.status, 0) << requested.err;
        ProcessResult got =
            qm({"get", "HUB", "q.request", "--output", folder.file("request"), "--json"});
        ASSERT_EQ(got.status, 0) << got.err;
        std::string shown = member(got.out, "AmqpMessageId");
        EXPECT_EQ(shown, "\"" + std::string(id.type) + ":" + id.value + "\"") << got.out;
        EXPECT_EQ(member(got.out, "ReplyToQ"), "\"q.reply\"");
        ProcessResult put = qm({"put", "HUB", "q.reply", folder.file("reply.txt"),
                                "--correlation-id", shown.substr(1, shown.size() - 2)});
        ASSERT_EQ(put.status, 0) << put.err;
        ProcessResult matched = client("match", "q.reply", {id.type, id.value});
        ASSERT_EQ(matched.status, 0) << matched.err;
        EXPECT_EQ(fieldsOf(matched.out)["matches"], "true") << matched.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, Interop, testing::Values("rhea", "python"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

} // namespace
