// brenquil against the tests' own AMQP peer, for the answers RabbitMQ
// never gives: each row is one answer and the reason code it must become.
#include "amqp_peer_process.h"
#include "broker_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Answer {
    const char *queue; // the peer answers by it
    const char *call;  // where the answer shows
    long reason;
};

std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    return out << answer.queue;
}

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

AmqpPeer *PeerOutcome::peer = nullptr;

TEST_P(PeerOutcome, BecomesItsReasonCode)
{
    const Answer &answer = GetParam();
    DefinitionRoot root;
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
    if (std::string(answer.call) == "MQOPEN") {
        EXPECT_EQ(reasonOf(run.out, "MQPUT"), -1) << "a refused open puts nothing";
    }
    // Nothing waits for ever on the broker: the timeouts bound every call.
    EXPECT_LT(seconds, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerOutcome,
    testing::Values(Answer{"accept", "MQPUT", 0},
                    Answer{"reject.amqp.resource_limit_exceeded", "MQPUT", 2053},
                    Answer{"reject.amqp.link.message_size_exceeded", "MQPUT", 2218},
                    Answer{"reject.amqp.unauthorized_access", "MQPUT", 2035},
                    Answer{"reject.amqp.not_found", "MQPUT", 2085}, Answer{"reject", "MQPUT", 2195},
                    Answer{"release", "MQPUT", 2053}, Answer{"modify", "MQPUT", 2053},
                    Answer{"settle", "MQPUT", 2009}, Answer{"silent", "MQPUT", 2009},
                    Answer{"detach.amqp.link.detach_forced", "MQPUT", 2009},
                    Answer{"detach.amqp.resource_limit_exceeded", "MQPUT", 2053},
                    Answer{"end.amqp.unauthorized_access", "MQPUT", 2035},
                    Answer{"end.amqp.precondition_failed", "MQPUT", 2218},
                    Answer{"close.amqp.connection.forced", "MQPUT", 2009},
                    Answer{"drop", "MQPUT", 2009}, Answer{"limit.10", "MQPUT", 2218},
                    Answer{"refuse", "MQOPEN", 2085},
                    Answer{"refuse.amqp.unauthorized_access", "MQOPEN", 2035},
                    Answer{"refuse.amqp.precondition_failed", "MQOPEN", 2539}),
    [](const testing::TestParamInfo<Answer> &info) {
        std::string name;
        for (const char *c = info.param.queue; *c != '\0'; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(PeerSasl, RefusedUserIsNotAuthorizedAndEndsTheUrlList)
{
    AmqpPeer refusing({"--refuse-sasl"});
    AmqpPeer accepting;
    DefinitionRoot root;
    std::string password = root.secretFile("app.password", "anything");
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
    EXPECT_EQ(accepting.log().find("message "), std::string::npos)
        << "the second URL was tried after a refused user";
}

// A port that takes TCP connections and never says a word.
class SilentListener {
  public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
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
    EXPECT_GE(elapsed, 600);
    EXPECT_LT(elapsed, 5000);

    ProcessResult next =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "NEXT", "-q", "accept"});
    EXPECT_EQ(reasonOf(next.out, "MQCONN"), 0) << next.out;
    EXPECT_EQ(reasonOf(next.out, "MQPUT"), 0) << next.out;
}

} // namespace
