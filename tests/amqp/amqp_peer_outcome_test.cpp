// brenquil against the tests' own AMQP peer, for the answers RabbitMQ
// never gives: each row is one answer and the reason code it must become,
// at the connect, the open or the put.
#include "amqp_peer_process.h"
#include "broker_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It stands outside the namespace below, where the
// name would mean a different variable.
extern char **environ;

namespace {

// One row: the queue to put to and the reason code expected at one call. The peer needs no other
// instructions, since the queue's name spells its answer: "reject.amqp.resource_limit_exceeded" is
// a reject with the condition amqp:resource-limit-exceeded.
struct Answer {
    const char *queue; // the peer answers by it
    const char *call;  // where the answer shows
    long reason;
};

std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    return out << answer.queue;
}

// All rows share one peer, started before the first and ended after the last. That works because
// the answer depends on the queue's name and not on what the peer was asked before.
class PeerOutcome : public testing::TestWithParam<Answer> {
  protected:
    static void SetUpTestSuite() { peer = new AmqpPeer(); }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }
    static AmqpPeer *peer;
};

// A static member needs this definition outside its class. It stays null until SetUpTestSuite
// runs.
AmqpPeer *PeerOutcome::peer = nullptr;

TEST_P(PeerOutcome, BecomesItsReasonCode)
{
    const Answer &answer = GetParam();
    DefinitionRoot root;
    // The definition is written anew for each row, as the peer's port is known only once it runs.
    // The settle timeout of 1 s keeps the rows in which the peer never answers short.
    root.define("PEER", {"urls=amqp://127.0.0.1:" + std::to_string(peer->port()), "user=app",
                         "password-file=" + root.secretFile("app.password", "anything"),
                         "settle-timeout-ms=1000", "connect-timeout-ms=5000"});
    auto started = std::chrono::steady_clock::now();
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 100), "-m", "PEER", "-q", answer.queue});
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(reasonOf(run.out, answer.call), answer.reason) << run.out;
    // reasonOf gives -1 when the output has no line for the call, which is how a put that was
    // never made shows.
    if (std::string(answer.call) == "MQOPEN") {
        EXPECT_EQ(reasonOf(run.out, "MQPUT"), -1) << "a refused open puts nothing";
    }
    // Nothing waits for ever on the broker: the timeouts bound every call.
    EXPECT_LT(seconds, 10);
}

// An answer that leaves the message's fate open (settled without an outcome, silence, a lost
// connection) gives 2009. A condition that names the cause gives that cause's code, whether it
// comes with a reject, a detach or an end. The same condition may differ by call:
// precondition_failed is 2218 at the put and 2539 at the open. In limit.10 the 100 bytes of the
// file are over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerOutcome,
    testing::Values(
        Answer{"accept", "MQPUT", 0}, Answer{"reject.amqp.resource_limit_exceeded", "MQPUT", 2053},
        Answer{"reject.amqp.link.message_size_exceeded", "MQPUT", 2218},
        Answer{"reject.amqp.unauthorized_access", "MQPUT", 2035},
        Answer{"reject.amqp.not_found", "MQPUT", 2085}, Answer{"reject", "MQPUT", 2195},
        Answer{"release", "MQPUT", 2053}, Answer{"modify", "MQPUT", 2053},
        Answer{"settle", "MQPUT", 2009}, Answer{"silent", "MQPUT", 2009},
        Answer{"detach.amqp.link.detach_forced", "MQPUT", 2009},
        Answer{"detach.amqp.resource_limit_exceeded", "MQPUT", 2053},
        Answer{"end.amqp.unauthorized_access", "MQPUT", 2035},
        Answer{"end.amqp.precondition_failed", "MQPUT", 2218},
        Answer{"close.amqp.connection.forced", "MQPUT", 2009}, Answer{"drop", "MQPUT", 2009},
        Answer{"limit.10", "MQPUT", 2218}, Answer{"detach", "MQPUT", 2009},
        Answer{"detach.amqp.link.message_size_exceeded", "MQPUT", 2218},
        Answer{"detach.amqp.not_found", "MQPUT", 2085}, Answer{"reject.none", "MQPUT", 2195},
        Answer{"reject.amqp.decode_error", "MQPUT", 2195}, Answer{"received", "MQPUT", 2009},
        Answer{"refuse", "MQOPEN", 2085}, Answer{"refuse.amqp.unauthorized_access", "MQOPEN", 2035},
        Answer{"refuse.amqp.precondition_failed", "MQOPEN", 2539},
        Answer{"refuse.none", "MQOPEN", 2009}, Answer{"unanswered", "MQOPEN", 2009}),
    [](const testing::TestParamInfo<Answer> &info) {
        // GoogleTest takes only letters, digits and underscores in a test's name, so
        // "reject.amqp.not_found" becomes "reject_amqp_not_found". The cast is there because
        // isalnum is undefined for negative values.
        std::string name;
        for (const char *c = info.param.queue; *c != '\0'; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// brenquil-qm put's status tells a message refused from one in doubt: the
// broker's 2009 may have come after the message arrived.
TEST(PeerPut, TellsAMessageInDoubtFromOneRefused)
{
    // Each case puts the same file twice in one run. The exit status is 0 when both are accepted,
    // 75 when the refusal may pass and 4 when the message may have arrived. After either failure
    // the second file must not be sent, so the peer sees one message and not two.
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
    const struct {
        const char *queue;
        int status;
        const char *said; // the start of the line after "FILE: "
        size_t logged;    // messages the peer saw of the two
    } cases[] = {
        {"accept", 0, "", 2},
        // A full queue may take it later.
        {"reject.amqp.resource_limit_exceeded", 75,
         "2053 MQRC_Q_FULL: amqp://127.0.0.1:@PORT: amqp:resource-limit-exceeded: the broker "
         "rejected the message\n",
         1},
        {"drop", 4,
         "2009 MQRC_CONNECTION_BROKEN: amqp://127.0.0.1:@PORT: amqp:connection:framing-error: "
         "connection aborted; the connection ended before the put was answered; the message may "
         "have arrived, with MsgId 42515020",
         1},
        // The settle timeout ran out with the connection up: said so.
        {"silent", 4,
         "2009 MQRC_CONNECTION_BROKEN: amqp://127.0.0.1:@PORT: no settlement within the settle "
         "timeout of 1000 ms; the connection is up; the message may have arrived",
         1},
    };
    std::string file = root.dataFile("data", 100);
    for (const auto &c : cases) {
        // A peer of its own, whose log shows what this put sent.
        AmqpPeer peer;
        // The same name is defined again in each round, because each round's peer has a port of
        // its own.
        root.define("PEER", {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                             "password-file=" + password, "settle-timeout-ms=1000"});
        ProcessResult r = runProcess(BRENQUIL_QM_BINARY,
                                     {"brenquil-qm", "put", "PEER", c.queue, file, file, "--json"},
                                     {"BRENQUIL_QM_ROOT=" + root.path()});
        EXPECT_EQ(r.status, c.status) << c.queue << ": " << r.err;
        std::string said = c.said;
        // The expected text is written before the port is known, so the five characters of @PORT
        // are replaced here. The accepted case has no text and skips this.
        if (said.find("@PORT") != std::string::npos)
            said.replace(said.find("@PORT"), 5, std::to_string(peer.port()));
        // rfind with position 0 tests only the start of the string: it gives 0 if the error output
        // begins with this text and npos if not. A put that worked must not begin with a line
        // about the file at all.
        EXPECT_EQ(r.err.rfind("brenquil-qm: " + file + ": " + said, 0),
                  c.status == 0 ? std::string::npos : 0u)
            << c.queue << ": " << r.err;
        if (c.status == 4) {
            // The line's MsgId is the one --json gave, for a later check.
            size_t at = r.err.find("with MsgId ");
            // Asserted first, since the position is used for substr next. The id begins 11
            // characters on, after "with MsgId ", and is 48 hex digits long for its 24 bytes.
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.out.find("\"MsgId\":\"" + r.err.substr(at + 11, 48) +
                                 "\",\"DataLength\":100,\"Reason\":2009,"),
                      std::string::npos)
                << r.out;
        }
        // The peer logs a settled delivery again, with no bytes.
        size_t seen = 0;
        std::string log = peer.log();
        for (size_t at = log.find("message "); at != std::string::npos;
             at = log.find("message ", at + 1))
            seen += log.compare(log.find(' ', at + 8), 3, " 0\n") != 0 ? 1 : 0;
        EXPECT_EQ(seen, c.logged) << c.queue << ": nothing is put after a refusal or a 2009\n"
                                  << log;
    }
}

// The queue check's session is ended before the put; a broker slow to
// answer that end (RabbitMQ under load) must not fail the open.
TEST(PeerPut, AQueueCheckWhoseEndIsNotAnsweredFailsNothing)
{
    // The peer is told to leave the end of a session unanswered. The put must still succeed, and
    // the log must show that the message really arrived, as an exit status of 0 alone would not
    // prove it.
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
    AmqpPeer peer({"--silent-end"});
    root.define("PEER",
                {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                 "password-file=" + password, "connect-timeout-ms=1000", "settle-timeout-ms=1000"});
    std::string file = root.dataFile("data", 100);
    ProcessResult r = runProcess(BRENQUIL_QM_BINARY, {"brenquil-qm", "put", "PEER", "accept", file},
                                 {"BRENQUIL_QM_ROOT=" + root.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(peer.log().find("message accept "), std::string::npos) << peer.log();
}

// Counts each "message " in the log, whatever its number of bytes. A log that is used for several
// runs only grows, so the caller takes the count before and after a run and compares the
// difference.
size_t messagesLogged(const std::string &log)
{
    size_t count = 0;
    for (size_t at = log.find("message "); at != std::string::npos;
         at = log.find("message ", at + 1))
        count++;
    return count;
}

// The broker's answer to the connection's open: the code MQCONN gives, and
// whether the next URL is tried after it (only a refusal of the user ends
// the list).
TEST(PeerConnect, EachAnswerToTheOpenGivesItsCodeAndTriesTheNextUrlOrNot)
{
    // The options make the first peer give one answer to the open. The reason is what MQCONN gives
    // when that peer's URL is the only one, and triesNext says whether a second URL would be used
    // after it.
    const struct {
        std::vector<std::string> options;
        long reason;
        bool triesNext;
    } cases[] = {
        {{"--on-open", "close:amqp:unauthorized-access"}, 2035, false},
        {{"--on-open", "close:amqp:connection:forced"}, 2009, true},
        {{"--on-open", "close:amqp:not-found"}, 2009, true},
        {{"--on-open", "close:none"}, 2009, true},
        {{"--on-open", "drop"}, 2009, true},
        {{}, 0, false}, // the first URL that works is the only one
    };
    // This peer serves all the cases, while the first one is started anew in each round with that
    // case's options.
    AmqpPeer next;
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
    std::string file = root.dataFile("data", 10);
    for (const auto &c : cases) {
        std::string answer = testing::PrintToString(c.options);
        AmqpPeer first(c.options);
        std::string url = "amqp://127.0.0.1:" + std::to_string(first.port());
        // ALONE shows the code of the answer itself. LIST has the same URL with a working one
        // behind it, so its MQCONN gives 0 where the list goes on and the first URL's own code
        // where it stops.
        root.define("ALONE", {"urls=" + url, "user=app", "password-file=" + password});
        root.define("LIST", {"urls=" + url + ",amqp://127.0.0.1:" + std::to_string(next.port()),
                             "user=app", "password-file=" + password});
        ProcessResult alone = runBrenquil(root, {"-f", file, "-m", "ALONE", "-q", "accept"});
        EXPECT_EQ(reasonOf(alone.out, "MQCONN"), c.reason) << answer << "\n" << alone.out;
        size_t before = messagesLogged(next.log());
        ProcessResult list = runBrenquil(root, {"-f", file, "-m", "LIST", "-q", "accept"});
        EXPECT_EQ(reasonOf(list.out, "MQCONN"), c.triesNext ? 0 : c.reason) << answer << "\n"
                                                                            << list.out;
        // The reason alone cannot tell which peer was used when it is 0. The message must be found
        // at the second peer exactly when the first one failed without refusing the user.
        EXPECT_EQ(messagesLogged(next.log()) - before, c.triesNext ? 1u : 0u) << answer;
    }
}

TEST(PeerSasl, RefusedUserIsNotAuthorizedAndEndsTheUrlList)
{
    AmqpPeer refusing({"--refuse-sasl"});
    AmqpPeer accepting;
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
    // The second peer lets "app" in but turns away the user named "refused", so a refusal by user
    // is tested apart from a peer that refuses everyone.
    root.define("REFUSED", {"urls=amqp://127.0.0.1:" + std::to_string(accepting.port()),
                            "user=refused", "password-file=" + password});
    root.define("LIST", {"urls=amqp://127.0.0.1:" + std::to_string(refusing.port()) +
                             ",amqp://127.0.0.1:" + std::to_string(accepting.port()),
                         "user=app", "password-file=" + password});
    ProcessResult refused =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "REFUSED", "-q", "accept"});
    EXPECT_EQ(reasonOf(refused.out, "MQCONN"), 2035) << refused.out;
    ProcessResult list =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "LIST", "-q", "accept"});
    EXPECT_EQ(reasonOf(list.out, "MQCONN"), 2035) << list.out;
    // Covers both runs, as both could have reached this peer: the first with the refused user, the
    // second through the list.
    EXPECT_EQ(accepting.log().find("message "), std::string::npos)
        << "the second URL was tried after a refused user";
}

// A port that takes TCP connections and never says a word.
class SilentListener {
  public:
    SilentListener()
    {
        // Close-on-exec keeps the socket out of the programs the test starts.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address was zeroed, so bind gets port 0 and the kernel picks a free one; getsockname
        // then writes the real port into the same structure.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ConnectTimeout, SilentUrlIsBrokenWithinItsTimeoutAndTheNextUrlIsTried)
{
    SilentListener silent;
    AmqpPeer peer;
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
    std::string silentUrl = "amqp://127.0.0.1:" + std::to_string(silent.port());
    // Both definitions give a URL 700 ms. The first has nowhere else to go, the second has a
    // working peer behind the silent one.
    root.define("SILENT", {"urls=" + silentUrl, "user=app", "password-file=" + password,
                           "connect-timeout-ms=700"});
    root.define("NEXT", {"urls=" + silentUrl + ",amqp://127.0.0.1:" + std::to_string(peer.port()),
                         "user=app", "password-file=" + password, "connect-timeout-ms=700"});

    auto started = std::chrono::steady_clock::now();
    ProcessResult alone =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "SILENT", "-q", "accept"});
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    EXPECT_EQ(reasonOf(alone.out, "MQCONN"), 2009) << alone.out;
    // The lower bound, a little under the 700 ms, shows that the connect waited for its timeout
    // and was not refused at once. The upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, 600);
    EXPECT_LT(elapsed, 5000);

    ProcessResult next =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "NEXT", "-q", "accept"});
    EXPECT_EQ(reasonOf(next.out, "MQCONN"), 0) << next.out;
    EXPECT_EQ(reasonOf(next.out, "MQPUT"), 0) << next.out;
}

// Reads the pairs of name and number in Linux's /proc/PID/io until rchar, the bytes the process
// got from its read calls. It counts reads served from the page cache too, which matters for a
// file just written. The answer is -1 if the file cannot be read or has no such entry.
long long bytesRead(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    return -1;
}

TEST(SettleTimeout, BrokerThatStopsReadingInTheMiddleIsBrokenInTime)
{
    AmqpPeer peer;
    DefinitionRoot root;
    root.define("PEER", {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                         "password-file=" + root.secretFile("app.password", "anything"),
                         "settle-timeout-ms=1500"});
    // 100 * 2^20 = 104857600 bytes, far more than the socket buffers take by default. The sender
    // is therefore still in the middle of the message when the peer stops.
    const long long size = 100LL << 20;
    std::string file = root.dataFile("data", static_cast<size_t>(size));
    std::string output = root.path() + "/out.txt";
    // The program is spawned by hand because the test needs its pid while it runs. Its standard
    // output goes to a file, so nobody has to empty a pipe meanwhile.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; entry++)
        env.push_back(*entry);
    env.push_back("BRENQUIL_QM_ROOT=" + root.path());
    // The pointers are taken only after env is complete: another push_back could move the strings
    // and leave the pointers dangling. The same holds for args and argv below. Both arrays end
    // with a null pointer, as posix_spawn requires.
    std::vector<char *> envp;
    for (std::string &item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"brenquil", "-f", file, "-m", "PEER", "-q", "accept"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number itself, and 0 for success.
    ASSERT_EQ(posix_spawn(&child, BRENQUIL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Once the file is loaded the put begins: the peer stops reading then.
    bool loaded = false;
    // Polls every half millisecond, for 30 s or somewhat more, to catch the moment between loading
    // and sending. If the count cannot be read the loop ends with loaded still false, which the
    // assertion below reports.
    for (int i = 0; i < 60000 && !loaded; i++) {
        long long read = bytesRead(child);
        if (read < 0)
            break;
        loaded = read >= size;
        if (!loaded)
            usleep(500);
    }
    // A stopped process keeps its connection open, so the sender sees neither a close nor an
    // error, just buffers that stay full. Only its settle timeout can end the put.
    kill(peer.pid(), SIGSTOP);
    auto stopped = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    // WNOHANG makes waitpid return at once, with 0 while the child still runs. The 20 s are far
    // beyond the settle timeout of 1.5 s, so reaching them means that it did not work.
    while (!ended && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(20)) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            usleep(10000);
    }
    // A child that still hangs is killed and waited for, so that it neither outlives the test nor
    // stays as a zombie.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Comes before the assertions, because a failed one leaves the test at once and the peer would
    // be destroyed while still stopped.
    kill(peer.pid(), SIGCONT);
    ASSERT_TRUE(loaded) << "brenquil never read its file";
    ASSERT_TRUE(ended) << "brenquil still waited 20 s after the peer stopped reading";
    std::string out = readFile(output);
    EXPECT_EQ(reasonOf(out, "MQPUT"), 2009) << out;
}

} // namespace
