// brenquil against a real broker (the fixture's private RabbitMQ nodes):
// what arrives, byte for byte and field by field, and what each refusal
// becomes.
#include "broker_fixture.h"
#include "broker_run.h"
#include "listening_process.h"
#include "receiver.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <proton/binary.hpp>
#include <proton/map.hpp>
#include <proton/message_id.hpp>
#include <proton/scalar.hpp>

#include <algorithm>
#include <ctime>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const size_t MIB = 1048576;

// What the single-node tests share: a broker fixture, a root folder for queue manager definitions,
// and helpers to define the manager and read messages back. Each test gets an object of its own,
// so definitions do not pass from one test to another, while queue contents can, which is why
// tests purge first.
class Broker : public testing::Test {
  protected:
    void SetUp() override
    {
        // Made here and not in a constructor, so that a machine where the broker cannot run skips
        // the test before its body starts. fixture() may be used only once this has been done.
        fixture_ = std::make_unique<BrokerFixture>(BrokerFixture::single());
        if (!fixture_->skipReason().empty())
            GTEST_SKIP() << fixture_->skipReason();
    }

    BrokerFixture &fixture() { return *fixture_; }

    // A definition of the main node for app, with the lines given after.
    void defineHub(const std::string &name, const std::vector<std::string> &extra = {})
    {
        // The address line sends puts to /amq/queue/ and the queue's name, the same form that take
        // reads from. Extra lines go after these four.
        std::vector<std::string> lines = {
            "urls=amqp://127.0.0.1:" + std::to_string(fixture().amqpPort()),
            "user=" + fixture().user(), "password-file=" + fixture().passwordFile(),
            "address=/amq/queue/{queue}"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        root.define(name, lines);
    }

    // Reads as the fixture's main user, whoever did the put. Port 0 stands for the main node,
    // whose port is asked for at each call and not kept.
    ReceiveOptions reader(int port = 0)
    {
        ReceiveOptions options;
        options.port = port != 0 ? port : fixture().amqpPort();
        options.user = fixture().user();
        options.password = fixture().password();
        return options;
    }

    Received take(const std::string &queue, size_t count = 1, int port = 0)
    {
        return receiveMessages(reader(port), "/amq/queue/" + queue, count);
    }

    DefinitionRoot root;

  private:
    std::unique_ptr<BrokerFixture> fixture_;
};

// The date in UTC, as the put date of a message descriptor is kept, in 8 digits without
// separators.
std::string today()
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[16];
    strftime(text, sizeof text, "%Y%m%d", &utc);
    return text;
}

std::string userName()
{
    // Uses the effective user, and the bare number when the system has no entry for it. The cut to
    // 12 is the length of UserIdentifier in the message descriptor: "administrator" becomes
    // "administrato".
    struct passwd *entry = getpwuid(geteuid());
    std::string name = entry != nullptr ? entry->pw_name : std::to_string(geteuid());
    return name.substr(0, 12);
}

// --- round trips ----------------------------------------------------------

struct RoundTrip {
    // Becomes the last part of the test's name, so it must be unique among the rows and made of
    // letters, digits and underscores.
    const char *what;
    size_t size;
    bool text;           // -s
    const char *replyTo; // -r, or nullptr
    bool persistent;     // the definition's default
    int priority;        // the definition's default
    const char *queue;
};

// GoogleTest uses this to print the parameter in its messages; without it a row would be shown as
// raw bytes.
std::ostream &operator<<(std::ostream &out, const RoundTrip &trip)
{
    return out << trip.what;
}

class BrokerRoundTrip : public Broker, public testing::WithParamInterface<RoundTrip> {};

// Puts one file through the program, takes the message back with a separate AMQP receiver, and
// compares the body, the standard AMQP fields and the brenquil. properties with what the row asked
// for.
TEST_P(BrokerRoundTrip, EveryByteAndEveryMappedFieldArrive)
{
    const RoundTrip &trip = GetParam();
    // A message left by an earlier test would be taken in place of this one.
    fixture().purgeQueue("main", trip.queue);
    // Persistence and priority come from the definition, since the command line built below says
    // nothing of them.
    defineHub("HUB", {std::string("default-persistence=") + (trip.persistent ? "yes" : "no"),
                      "default-priority=" + std::to_string(trip.priority)});
    std::string file = root.dataFile("data", trip.size);
    std::vector<std::string> args = {"-f", file, "-m", "HUB", "-q", trip.queue};
    if (trip.text)
        args.push_back("-s");
    if (trip.replyTo != nullptr)
        args.insert(args.end(), {"-r", trip.replyTo});

    ProcessResult run = runBrenquil(root, args);
    // Checked first because a status means something only for a process that ended by itself and
    // not by a signal.
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // An assertion, because without a successful put there would be no message to take and every
    // later check would fail for that one reason.
    ASSERT_EQ(reasonOf(run.out, "MQPUT"), 0) << run.out;
    // RabbitMQ answers a closing detach with one that does not close: the
    // close still completes, at once.
    EXPECT_EQ(reasonOf(run.out, "MQCLOSE"), 0) << run.out;
    EXPECT_EQ(reasonOf(run.out, "MQDISC"), 0) << run.out;

    Received got = take(trip.queue);
    ASSERT_EQ(got.messages.size(), 1u) << got.error;
    const proton::message &message = got.messages[0];
    std::string body = bodyBytes(message);
    ASSERT_EQ(body.size(), trip.size);
    // Compared as a bool so that a mismatch prints this short note and not two bodies of up to 100
    // MiB.
    EXPECT_TRUE(body == readFile(file)) << "the body differs from the file";

    proton::message_id id = message.id();
    // The type is asserted before the get, which throws when the scalar holds another type.
    ASSERT_EQ(id.type(), proton::BINARY);
    proton::binary idBytes = proton::get<proton::binary>(id);
    // 24 bytes is the length of an MQI message id. The size is also needed for taking the first
    // four bytes in the next check.
    ASSERT_EQ(idBytes.size(), 24u);
    EXPECT_EQ(std::string(idBytes.begin(), idBytes.begin() + 4), "BQA ");
    EXPECT_TRUE(message.correlation_id().empty()) << "MQCI_NONE must send no correlation-id";
    // The reply queue is put through the definition's address form, so q.reply travels as
    // /amq/queue/q.reply. Without -r the field is empty.
    EXPECT_EQ(message.reply_to(),
              trip.replyTo != nullptr ? std::string("/amq/queue/") + trip.replyTo : "");
    EXPECT_EQ(message.durable(), trip.persistent);
    EXPECT_EQ(static_cast<int>(message.priority()), trip.priority);
    EXPECT_EQ(message.ttl().milliseconds(), 0) << "an unlimited expiry sends no ttl";
    // AMQP creation times are in milliseconds, hence the factor. The allowance of 300000 is five
    // minutes either way, which leaves room for a slow put of the largest row.
    long long now = static_cast<long long>(time(nullptr)) * 1000;
    EXPECT_NEAR(static_cast<double>(message.creation_time().milliseconds()),
                static_cast<double>(now), 300000.0)
        << "the put time travels as creation-time too";
    EXPECT_EQ(message.content_type(),
              trip.text ? "text/plain; charset=utf-8" : "application/octet-stream");

    const proton::message::property_map &properties = message.properties();
    // A missing property gives an empty scalar, whose type is neither STRING nor INT. The two
    // helpers below then return "<missing>" or -99999, values that no check expects, so the test
    // reports a failure where a plain get would throw.
    auto property = [&](const std::string &name) -> proton::scalar {
        return properties.exists("brenquil." + name) ? properties.get("brenquil." + name)
                                                     : proton::scalar();
    };
    auto text = [&](const std::string &name) {
        proton::scalar value = property(name);
        return value.type() == proton::STRING ? proton::get<std::string>(value) : "<missing>";
    };
    auto number = [&](const std::string &name) {
        proton::scalar value = property(name);
        return value.type() == proton::INT ? proton::get<int32_t>(value) : -99999;
    };
    // 1 is a request (MQMT_REQUEST) and 8 a datagram (MQMT_DATAGRAM): naming a reply queue makes
    // the message a request.
    EXPECT_EQ(number("MsgType"), trip.replyTo != nullptr ? 1 : 8);
    EXPECT_EQ(text("Format"), trip.text ? "MQSTR" : "");
    // 546 is 512 + 32 + 2, the MQI encoding for little-endian floats, packed decimals and
    // integers.
    EXPECT_EQ(number("Encoding"), 546);
    // 1208 is the coded character set number of UTF-8.
    EXPECT_EQ(number("CodedCharSetId"), 1208) << "MQCCSI_Q_MGR resolves to the definition's";
    EXPECT_EQ(number("Report"), 0);
    EXPECT_EQ(number("Feedback"), 0);
    EXPECT_EQ(text("ReplyToQ"), trip.replyTo != nullptr ? trip.replyTo : "");
    // The reply manager is filled in with the name of the manager put to, and stays empty when no
    // reply queue is named.
    EXPECT_EQ(text("ReplyToQMgr"), trip.replyTo != nullptr ? "HUB" : "");
    EXPECT_EQ(text("UserIdentifier"), userName());
    proton::scalar token = property("AccountingToken");
    ASSERT_EQ(token.type(), proton::BINARY);
    EXPECT_EQ(proton::get<proton::binary>(token), proton::binary(std::string(32, '\0')));
    EXPECT_EQ(text("ApplIdentityData"), "");
    // 6 is MQAT_UNIX, the application type of a Unix program.
    EXPECT_EQ(number("PutApplType"), 6);
    EXPECT_EQ(text("PutApplName"), "brenquil");
    EXPECT_EQ(text("PutDate"), today());
    std::string putTime = text("PutTime");
    // Hours, minutes, seconds and hundredths, two digits each. The clock value itself is not
    // compared.
    EXPECT_EQ(putTime.size(), 8u);
    EXPECT_EQ(putTime.find_first_not_of("0123456789"), std::string::npos) << putTime;
    EXPECT_EQ(text("ApplOriginData"), "");
}

// Between them the rows cover text and binary, with and without a reply queue, both persistences
// and three priorities. The sizes run from 1 byte to 104857600, and the largest has a queue of its
// own. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokerRoundTrip,
    testing::Values(RoundTrip{"one_byte_text", 1, true, nullptr, false, 0, "q.small"},
                    RoundTrip{"four_mib_request", 4 * MIB, false, "q.reply", true, 7, "q.small"},
                    RoundTrip{"hundred_mib_text_request", 100 * MIB, true, "q.reply", true, 4,
                              "q.large"}),
    [](const testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.what); });

TEST_F(Broker, PersistentMessageSurvivesABrokerRestart)
{
    fixture().purgeQueue("main", "q.persist");
    defineHub("HUB", {"default-persistence=yes"});
    std::string file = root.dataFile("data", 65536);
    ProcessResult run = runBrenquil(root, {"-f", file, "-m", "HUB", "-q", "q.persist"});
    ASSERT_EQ(reasonOf(run.out, "MQPUT"), 0) << run.out;
    // The restart stands between the put and the read, so what is read can only be what the broker
    // kept on disk.
    fixture().restartNode("main");
    Received got = take("q.persist");
    ASSERT_EQ(got.messages.size(), 1u) << got.error;
    // The flag must come back as well as the body: durable is how the persistence of the
    // definition travels.
    EXPECT_TRUE(got.messages[0].durable());
    EXPECT_TRUE(bodyBytes(got.messages[0]) == readFile(file));
}

// --- refusals ---------------------------------------------------------------

TEST_F(Broker, WrongPasswordIsNotAuthorized)
{
    // The right password with a prefix is sure to differ from it, whatever the fixture chose.
    std::string wrong = root.secretFile("wrong.password", "not-" + fixture().password());
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(fixture().amqpPort()),
                        "user=" + fixture().user(), "password-file=" + wrong});
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), 2035) << run.out;
    // An exit status has 8 bits, so 2035 arrives as 2035 - 7 * 256 = 243.
    EXPECT_EQ(run.status, 2035 & 0xFF);
}

TEST_F(Broker, AuthenticationRefusalEndsTheUrlList)
{
    // The second URL would work: a refused user is refused everywhere.
    std::string wrong = root.secretFile("wrong.password", "not-" + fixture().password());
    std::string port = std::to_string(fixture().amqpPort());
    root.define("HUB", {"urls=amqp://127.0.0.1:" + port + ",amqp://127.0.0.1:" + port,
                        "user=" + fixture().user(), "password-file=" + wrong});
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), 2035) << run.out;
}

TEST_F(Broker, NothingListeningIsHostNotAvailable)
{
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort()),
                        "user=" + fixture().user(), "password-file=" + fixture().passwordFile()});
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    // 2538 is MQRC_HOST_NOT_AVAILABLE. It is reported by MQCONN, as the connection is made there
    // and not at the put.
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), 2538) << run.out;
}

TEST_F(Broker, FirstUrlDeadSecondTakesThePut)
{
    fixture().purgeQueue("main", "q.small");
    // The dead URL comes first, so the put can succeed only if the list is followed to the second.
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort()) +
                            ",amqp://127.0.0.1:" + std::to_string(fixture().amqpPort()),
                        "user=" + fixture().user(), "password-file=" + fixture().passwordFile(),
                        "address=/amq/queue/{queue}"});
    std::string file = root.dataFile("data", 1000);
    ProcessResult run = runBrenquil(root, {"-f", file, "-m", "HUB", "-q", "q.small"});
    ASSERT_EQ(reasonOf(run.out, "MQPUT"), 0) << run.out;
    // Reading the message back shows that the put reached the live node, beyond the program saying
    // so.
    Received got = take("q.small");
    ASSERT_EQ(got.messages.size(), 1u) << got.error;
    EXPECT_TRUE(bodyBytes(got.messages[0]) == readFile(file));
}

TEST_F(Broker, WhenEveryUrlFailsTheCodeIsTheLastUrls)
{
    // Both URLs have to fail, each with a code of its own: the TLS one because the definition
    // names a CA that did not sign the node's certificate, the plain one because nothing listens
    // on its port.
    std::string tls = "amqps://localhost:" + std::to_string(fixture().amqpsPort());
    std::string dead = "amqp://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    std::vector<std::string> common = {"user=" + fixture().user(),
                                       "password-file=" + fixture().passwordFile(),
                                       "ca=" + fixture().badCaFile()};
    // The two definitions differ only in the order of their URLs, so a difference in the code can
    // come from the order alone: 2393 with TLS last, 2538 with the dead port last.
    std::vector<std::string> tlsLast = {"urls=" + dead + "," + tls};
    tlsLast.insert(tlsLast.end(), common.begin(), common.end());
    std::vector<std::string> deadLast = {"urls=" + tls + "," + dead};
    deadLast.insert(deadLast.end(), common.begin(), common.end());
    root.define("TLSLAST", tlsLast);
    root.define("DEADLAST", deadLast);
    std::string file = root.dataFile("data", 10);
    ProcessResult first = runBrenquil(root, {"-f", file, "-m", "TLSLAST", "-q", "q.small"});
    EXPECT_EQ(reasonOf(first.out, "MQCONN"), 2393) << first.out;
    ProcessResult second = runBrenquil(root, {"-f", file, "-m", "DEADLAST", "-q", "q.small"});
    EXPECT_EQ(reasonOf(second.out, "MQCONN"), 2538) << second.out;
}

TEST_F(Broker, TlsWithTheRightCaWorksAndAWrongCaIsRefused)
{
    fixture().purgeQueue("main", "q.tls");
    // Both definitions use the same URL and user and differ only in the CA file, so the refusal of
    // BAD is due to the certificate.
    std::string url = "urls=amqps://localhost:" + std::to_string(fixture().amqpsPort());
    root.define("GOOD",
                {url, "user=" + fixture().user(), "password-file=" + fixture().passwordFile(),
                 "ca=" + fixture().caFile(), "address=/amq/queue/{queue}"});
    root.define("BAD",
                {url, "user=" + fixture().user(), "password-file=" + fixture().passwordFile(),
                 "ca=" + fixture().badCaFile(), "address=/amq/queue/{queue}"});
    std::string file = root.dataFile("data", 5000);
    ProcessResult good = runBrenquil(root, {"-f", file, "-m", "GOOD", "-q", "q.tls"});
    EXPECT_EQ(reasonOf(good.out, "MQPUT"), 0) << good.out;
    ProcessResult bad = runBrenquil(root, {"-f", file, "-m", "BAD", "-q", "q.tls"});
    EXPECT_EQ(reasonOf(bad.out, "MQCONN"), 2393) << bad.out;
    // Done after both runs: the message on the queue is the one put through GOOD, since BAD got no
    // further than MQCONN.
    Received got = take("q.tls");
    ASSERT_EQ(got.messages.size(), 1u) << got.error;
    EXPECT_TRUE(bodyBytes(got.messages[0]) == readFile(file));
}

// One code for a peer that completes the TLS handshake and speaks no AMQP,
// however it ends the connection: 2009, as a plain one gives.  2393 is for
// TLS itself: the handshake, or the certificate, refused.
TEST_F(Broker, ATlsPeerThatSpeaksNoAmqpIsAlwaysConnectionBroken)
{
    // The folder of the CA file, found by cutting at the last slash: "/x/ca.pem" gives "/x". The
    // server's certificate and key are expected beside it.
    std::string tls = fixture().caFile().substr(0, fixture().caFile().rfind('/'));
    std::string file = root.dataFile("data", 10);
    for (const char *mode : {"http", "close", "shutdown"}) {
        // Adds the mode to the text of each failure in the loop, which would otherwise not say
        // which of the three it was.
        SCOPED_TRACE(mode);
        // Lives for one turn of the loop, so each mode has its own peer and port. The certificate
        // is the fixture's, so the handshake succeeds with its CA.
        ListeningProcess peer("/usr/bin/python3", {"python3", BRENQUIL_TLS_PEER, mode,
                                                   tls + "/server.pem", tls + "/server.key"});
        std::string name = std::string("PEER_") + mode;
        root.define(name, {"urls=amqps://localhost:" + std::to_string(peer.port()),
                           "ca=" + fixture().caFile()});
        // Five runs in each of three modes make 15 connections, and each must give 2009.
        for (int run = 0; run < 5; run++) {
            ProcessResult put = runBrenquil(root, {"-f", file, "-m", name, "-q", "q.small"});
            EXPECT_EQ(reasonOf(put.out, "MQCONN"), 2009) << put.out << peer.log();
        }
    }
}

TEST_F(Broker, AboveTheBrokersMaximumMessageSizeIsNeverZero)
{
    fixture().purgeQueue("small", "q.small");
    root.define("SMALL", {"urls=amqp://127.0.0.1:" + std::to_string(fixture().smallPort()),
                          "user=" + fixture().user(), "password-file=" + fixture().passwordFile(),
                          "address=/amq/queue/{queue}"});
    // One byte above the limit is the smallest body that must be refused, so a limit off by one
    // would show here.
    std::string file =
        root.dataFile("data", static_cast<size_t>(fixture().smallMaxMessageSize()) + 1);
    ProcessResult run = runBrenquil(root, {"-f", file, "-m", "SMALL", "-q", "q.small"});
    // 2218 is MQRC_MSG_TOO_BIG_FOR_CHANNEL: the limit is the connection's, not the queue's. The
    // depth is then checked at the broker, to see that nothing arrived.
    EXPECT_EQ(reasonOf(run.out, "MQPUT"), 2218) << run.out;
    EXPECT_EQ(fixture().queueDepth("small", "q.small"), 0);
}

TEST_F(Broker, FullQueueIsNeverZero)
{
    // The test relies on q.full having room for exactly one message: once purged, it takes the
    // first put and refuses the second.
    fixture().purgeQueue("main", "q.full");
    defineHub("HUB");
    std::string file = root.dataFile("data", 100);
    ProcessResult first = runBrenquil(root, {"-f", file, "-m", "HUB", "-q", "q.full"});
    ASSERT_EQ(reasonOf(first.out, "MQPUT"), 0) << first.out;
    ProcessResult second = runBrenquil(root, {"-f", file, "-m", "HUB", "-q", "q.full"});
    // RabbitMQ 3.10 resets the session rather than rejecting the put with
    // amqp:resource-limit-exceeded (which would be 2053): 2009, as
    // brenquil-qm(1) says.
    EXPECT_EQ(reasonOf(second.out, "MQPUT"), 2009) << second.out;
    // The count stays at the first message, so the refused one was neither added nor put in its
    // place.
    EXPECT_EQ(fixture().queueDepth("main", "q.full"), 1);
}

TEST_F(Broker, QueueThatDoesNotExistIsUnknownAtOpen)
{
    defineHub("HUB");
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.nowhere"});
    EXPECT_EQ(reasonOf(run.out, "MQOPEN"), 2085) << run.out;
    // reasonOf gives -1 when the output reports no such call: after a failed open no put is tried.
    EXPECT_EQ(reasonOf(run.out, "MQPUT"), -1);
}

TEST_F(Broker, WriteOnlyUserMayPut)
{
    // Its queue check at MQOPEN is refused; that alone is no refusal.
    fixture().purgeQueue("main", "q.small");
    // The publisher is a second user of the fixture, who may write to the queue but not read from
    // it.
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(fixture().amqpPort()),
                        "user=" + fixture().publisher(),
                        "password-file=" + fixture().publisherPasswordFile(),
                        "address=/amq/queue/{queue}"});
    std::string file = root.dataFile("data", 300);
    ProcessResult run = runBrenquil(root, {"-f", file, "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQOPEN"), 0) << run.out;
    EXPECT_EQ(reasonOf(run.out, "MQPUT"), 0) << run.out;
    // Read back as the main user, because the one who put the message may not read it.
    Received got = take("q.small");
    ASSERT_EQ(got.messages.size(), 1u) << got.error;
    EXPECT_TRUE(bodyBytes(got.messages[0]) == readFile(file));
}

TEST_F(Broker, AddressThatWouldDeclareIsRefusedForAWriteOnlyUser)
{
    // A plain address makes RabbitMQ declare the queue, which this user
    // may not: access refused at open.
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(fixture().amqpPort()),
                        "user=" + fixture().publisher(),
                        "password-file=" + fixture().publisherPasswordFile()});
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQOPEN"), 2035) << run.out;
}

TEST_F(Broker, AnotherManagerNamedWithMinusNIsUnknown)
{
    defineHub("HUB");
    ProcessResult run = runBrenquil(
        root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small", "-n", "ELSEWHERE"});
    // 2087 is MQRC_UNKNOWN_REMOTE_Q_MGR. The connection to HUB itself is good; the name given with
    // -n counts only when the queue is opened.
    EXPECT_EQ(reasonOf(run.out, "MQOPEN"), 2087) << run.out;
}

TEST_F(Broker, PasswordIsNeverPrintedEvenWithProtonTracingAsked)
{
    defineHub("HUB");
    // The variables ask the Proton library for its frame, raw, driver and log output, which would
    // show the login exchange. The put must still work, with nothing on standard error.
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"},
                    {"PN_TRACE_FRM=1", "PN_TRACE_RAW=1", "PN_TRACE_DRV=1", "PN_LOG=all"});
    EXPECT_EQ(reasonOf(run.out, "MQPUT"), 0) << run.out;
    EXPECT_EQ(run.err, "");
    std::string password = fixture().password();
    // The end of line of a password file is not part of the password. Left on, it could keep the
    // search below from finding a password printed in the middle of a line.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    // An empty string is found in every text, so the search needs a password that is not empty.
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(run.out.find("SASL"), std::string::npos) << run.out;
    // The put succeeded, so its message is cleared away for the tests that use q.small after this
    // one.
    fixture().purgeQueue("main", "q.small");
}

// The put is held under ptrace at a send of its body once 16 MiB of the
// 100 MiB have gone, and the node is killed then: whatever the machine's
// speed, the broker cannot have had the whole message.
TEST_F(Broker, BrokerKilledInTheMiddleOfA100MibPutIsConnectionBroken)
{
    fixture().purgeQueue("main", "q.kill");
    defineHub("HUB", {"default-persistence=yes"});
    std::string file = root.dataFile("data", 100 * MIB);
    std::string output = root.path() + "/out.txt";
    // The output goes to a file, as the process is stopped and resumed while the test runs and is
    // read only after its end.
    TracedProcess put(BRENQUIL_BINARY, {"brenquil", "-f", file, "-m", "HUB", "-q", "q.kill"},
                      {"BRENQUIL_QM_ROOT=" + root.path()}, output);
    long long sent = 0;
    // Adds up what each send returned, counting a failed one, with its negative result, as 0. The
    // loop ends at 16 MiB, 16777216 bytes, or when the put has no more sends to stop at.
    while (sent < static_cast<long long>(16 * MIB) && put.stopAfter(SYS_sendto, 0, ""))
        sent += std::max(0LL, put.lastResult());
    bool held = sent >= static_cast<long long>(16 * MIB);
    // The node is killed while the process is still held at a send. If the put ended early, the
    // node is left alone and the assertion below tells why.
    if (held)
        fixture().killNode("main");
    // Lets the put run on to its end, with the node still down, so it cannot recover by connecting
    // again.
    int status = put.finish(60);
    // Started again before the first assertion, which could end the test with the node down. The
    // depth check at the end needs the node as well.
    if (held)
        fixture().startNode("main");
    std::string out = readFile(output);
    ASSERT_TRUE(held) << "the put ended before 16 MiB had gone: " << out;
    EXPECT_LT(sent, static_cast<long long>(100 * MIB));
    EXPECT_EQ(reasonOf(out, "MQOPEN"), 0) << out;
    // 0 here would be a put reported done that the broker never accepted.
    EXPECT_EQ(reasonOf(out, "MQPUT"), 2009) << out;
    // A failed put leaves the exit status at 0, unlike a failed MQCONN, so the reason has to be
    // read from the output.
    EXPECT_EQ(status, 0);
    // Nothing half-sent stands on the queue as a message.
    EXPECT_EQ(fixture().queueDepth("main", "q.kill"), 0);
}

// --- a cluster ----------------------------------------------------------------

TEST(BrokerCluster, PutGoesOnThroughTheNextNodeWhenTheFirstIsKilled)
{
    // A three-node fixture made for this test alone, as the Broker class sets up the single node.
    // The test loses one node, then a second, and checks a put at each stage.
    BrokerFixture cluster = BrokerFixture::cluster();
    if (!cluster.skipReason().empty())
        GTEST_SKIP() << cluster.skipReason();
    std::vector<int> ports = cluster.clusterPorts();
    ASSERT_EQ(ports.size(), 3u);
    std::string queue = cluster.clusterQueue();
    // Sent to n3, the one node that is not killed at any point in the test.
    cluster.purgeQueue("n3", queue);
    DefinitionRoot root;
    std::string urls = "urls=";
    for (int port : ports)
        urls +=
            (port == ports[0] ? "" : ",") + std::string("amqp://127.0.0.1:") + std::to_string(port);
    // Only /amq/queue/ reaches a quorum queue without declaring it again.
    root.define("CLUSTER", {urls, "user=" + cluster.user(),
                            "password-file=" + cluster.passwordFile(), "address=/amq/queue/{queue}",
                            "default-persistence=yes", "settle-timeout-ms=20000"});
    // The two files have different sizes, so the bodies cannot be taken for each other when the
    // order is checked.
    std::string first = root.dataFile("first", 300000);
    std::string second = root.dataFile("second", 200001);

    ProcessResult before = runBrenquil(root, {"-f", first, "-m", "CLUSTER", "-q", queue});
    ASSERT_EQ(reasonOf(before.out, "MQPUT"), 0) << before.out;
    cluster.killNode("n1");
    // Two nodes of three still make a majority and can elect a leader. The second put waits for
    // that, as the queue takes nothing while it has none. The question goes to n3 because n1 is
    // down.
    ASSERT_NE(cluster.waitForLeaderOtherThan("n1", "n3"), "") << "no new leader after n1";
    ProcessResult after = runBrenquil(root, {"-f", second, "-m", "CLUSTER", "-q", queue});
    EXPECT_EQ(reasonOf(after.out, "MQCONN"), 0) << after.out;
    EXPECT_EQ(reasonOf(after.out, "MQPUT"), 0) << after.out;

    ReceiveOptions options;
    // The third port, since the first belongs to the killed node.
    options.port = ports[2];
    options.user = cluster.user();
    options.password = cluster.password();
    Received got = receiveMessages(options, "/amq/queue/" + queue, 2);
    ASSERT_EQ(got.messages.size(), 2u) << got.error;
    // The first message was accepted by three nodes and must have outlived the loss of one; the
    // second came after it and must stand behind it.
    EXPECT_TRUE(bodyBytes(got.messages[0]) == readFile(first));
    EXPECT_TRUE(bodyBytes(got.messages[1]) == readFile(second));

    // With n2 gone too no majority is left: the put is neither accepted nor
    // rejected, and must not read as done.
    cluster.killNode("n2");
    ProcessResult minority = runBrenquil(root, {"-f", first, "-m", "CLUSTER", "-q", queue});
    long reason = reasonOf(minority.out, "MQPUT");
    // The nodes come back before the checks, which need only the output already collected in
    // minority.
    cluster.startNode("n1");
    cluster.startNode("n2");
    EXPECT_NE(reasonOf(minority.out, "MQCONN"), -1) << minority.out;
    // The connection is reset after some seconds without an answer: at the
    // open (its queue check) or at the put, never a put reported done.
    long open = reasonOf(minority.out, "MQOPEN");
    // Either the open fails with 2009, and then no put is looked at, or it succeeds and the put
    // gives 2009. An open of 0 with a put of 0 would be a message reported done without a majority
    // behind it.
    EXPECT_TRUE(open == 2009 || (open == 0 && reason == 2009)) << minority.out;
}

} // namespace
