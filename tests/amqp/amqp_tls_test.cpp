// TLS as RFC 6125 checks a name, with certificates the test makes: the
// tests' AMQP peer behind a TLS relay (tls_peer.py relay) that shows each
// certificate in turn, brenquil putting through it.  Then the TLS layer on
// its own, showing a client certificate.
#include "amqp/client_tls.h"

#include "amqp_peer_process.h"
#include "broker_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Two CAs, each in a file of its own, and certificates they sign.
class Certificates {
  public:
    // The two CAs stay apart on purpose: "ca" is the one the tests name in ca=, while "system"
    // plays the system's trust and also signs the client certificate. A certificate from one must
    // fail where only the other is trusted.
    Certificates()
    {
        makeCa("ca");
        makeCa("system");
    }
    // name.pem and name.key, signed by issuer, with the subject's CN and
    // the extensions' lines (subjectAltName=..., and the key's usage).
    std::string make(const std::string &name, const std::string &issuer, const std::string &cn,
                     const std::string &extensions)
    {
        // The temporary stream is flushed and closed at the end of this statement, so openssl
        // finds the whole file when it reads it below.
        std::ofstream(file(name + ".ext")) << extensions << "\n";
        // This makes a key and a signing request only. -nodes leaves the key unencrypted, so it
        // can be loaded without a passphrase.
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".csr"), "-subj",
             "/CN=" + cn});
        // The extensions are given here, at signing, because the request above carries none. The
        // serial counts up from 1, so no two certificates of an issuer share one.
        run({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file(issuer + ".pem"),
             "-CAkey", file(issuer + ".key"), "-set_serial", std::to_string(++serial_), "-out",
             file(name + ".pem"), "-days", "2", "-extfile", file(name + ".ext")});
        return file(name + ".pem");
    }
    std::string file(const std::string &name) const { return folder_.file(name); }

  private:
    // Makes a self-signed CA in one step. The name is part of the subject, so the two CAs differ
    // in it: OpenSSL looks an issuer up by its subject, and with the wrong CA it reports a missing
    // local issuer, the text the refusals below look for, not a bad signature.
    void makeCa(const std::string &name)
    {
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             file(name + ".key"),
             "-out",
             file(name + ".pem"),
             "-days",
             "2",
             "-subj",
             "/CN=Brenquil test " + name,
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    }
    // Returns void because ASSERT_EQ needs that. A failure is recorded with openssl's own error
    // output, but it leaves only this function, and the caller goes on.
    static void run(const std::vector<std::string> &argv)
    {
        ProcessResult made = runProcess("/usr/bin/openssl", argv);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    ScratchFolder folder_;
    int serial_ = 0;
};

// The CAs and the AMQP peer are shared by the whole suite, while each relay belongs to the test
// that starts it. Certificates share one folder too, so a name passed to make in one test must not
// be reused in another, or its files are overwritten.
class TlsName : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        certificates = new Certificates();
        peer = new AmqpPeer();
    }
    // Runs after the last test, when the relays, held by unique_ptr inside the tests, are already
    // gone. So the peer outlives whatever forwards to it.
    static void TearDownTestSuite()
    {
        delete peer;
        delete certificates;
    }
    // The AMQP peer behind TLS with the certificate name.pem.
    static std::unique_ptr<ListeningProcess> relay(const std::string &name,
                                                   const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {"python3",
                                         BRENQUIL_TLS_PEER,
                                         "relay",
                                         certificates->file(name + ".pem"),
                                         certificates->file(name + ".key"),
                                         "--to",
                                         std::to_string(peer->port())};
        // The extra options come last, after --to and its port; the client certificate test passes
        // --client-ca this way.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ListeningProcess>("/usr/bin/python3", argv);
    }
    static Certificates *certificates;
    static AmqpPeer *peer;
};

Certificates *TlsName::certificates = nullptr;
AmqpPeer *TlsName::peer = nullptr;

// Has no newline at its end, since make adds one. It is therefore the last line of the extensions,
// or the only one, as for cn_only, which has no subjectAltName at all.
const char SERVER[] = "extendedKeyUsage=serverAuth";

TEST_F(TlsName, IsCheckedAsRfc6125SaysAndCaReplacesTheSystemsTrust)
{
    // The CN is localhost though the DNS name is not, so a check that fell back to the CN would
    // wrongly accept it. In the certificates with a matching DNS name or address the CN names no
    // host, so it cannot be what made them pass.
    certificates->make("other_example", "ca", "localhost",
                       std::string("subjectAltName=DNS:other.example\n") + SERVER);
    certificates->make("ip_only", "ca", "Brenquil test broker",
                       std::string("subjectAltName=IP:127.0.0.1\n") + SERVER);
    certificates->make("dns_localhost", "ca", "Brenquil test broker",
                       std::string("subjectAltName=DNS:localhost\n") + SERVER);
    certificates->make("cn_only", "ca", "localhost", SERVER);
    certificates->make("system_signed", "system", "Brenquil test broker",
                       std::string("subjectAltName=DNS:localhost\n") + SERVER);
    // For a reason of 0 the put must succeed and says stays empty, as get is not run. For any
    // other reason says is the text that tells a wrong name from an untrusted issuer, since both
    // give 2393.
    struct Case {
        const char *certificate;
        const char *host;
        bool withCa;      // ca= the test's CA; else the system's trust alone
        long reason;      // MQCONN's
        const char *says; // in get's refusal
    };
    const Case cases[] = {
        // DNS names are there: the CN is not looked at.
        {"other_example", "localhost", true, 2393, "does not name localhost"},
        // An IP address is matched by the certificate's IP addresses alone.
        {"ip_only", "127.0.0.1", true, 0, ""},
        {"ip_only", "localhost", true, 2393, "does not name localhost"},
        {"dns_localhost", "localhost", true, 0, ""},
        {"dns_localhost", "127.0.0.1", true, 2393, "does not name 127.0.0.1"},
        // No DNS name at all: the CN stands for one.
        {"cn_only", "localhost", true, 0, ""},
        // ca= is the whole trust: what the system trusts adds nothing.
        {"system_signed", "localhost", true, 2393, "unable to get local issuer certificate"},
        {"system_signed", "localhost", false, 0, ""},
        {"dns_localhost", "localhost", false, 2393, "unable to get local issuer certificate"},
    };
    DefinitionRoot root;
    std::string file = root.dataFile("data", 100);
    // OpenSSL takes its default trust file from this variable. It is set in every case, also with
    // ca=, so system_signed passes without ca= and fails with it: that pair shows that ca=
    // replaces the system's trust and does not add to it.
    const std::vector<std::string> systemTrusts = {"SSL_CERT_FILE=" +
                                                   certificates->file("system.pem")};
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " for " + c.host +
                     (c.withCa ? " with ca=" : " with the system's trust"));
        // A relay shows one certificate, so each case starts its own, on its own port. It must
        // live until the get below is done, which connects to it again.
        std::unique_ptr<ListeningProcess> tls = relay(c.certificate);
        std::string name = "TLS" + std::to_string(++made);
        std::vector<std::string> lines = {"urls=amqps://" + std::string(c.host) + ":" +
                                          std::to_string(tls->port())};
        if (c.withCa)
            lines.push_back("ca=" + certificates->file("ca.pem"));
        root.define(name, lines);
        ProcessResult put =
            runBrenquil(root, {"-f", file, "-m", name, "-q", "accept"}, systemTrusts);
        EXPECT_EQ(reasonOf(put.out, "MQCONN"), c.reason) << put.out << tls->log();
        // When the connection is refused, -1 is expected here: the output must hold no result for
        // MQPUT, as nothing may be sent after a failed check.
        EXPECT_EQ(reasonOf(put.out, "MQPUT"), c.reason == 0 ? 0 : -1) << put.out << tls->log();
        if (c.reason == 0)
            continue;
        // The put is judged by its reason code alone; the words are looked for in what get writes
        // to its error output. It gets the same definitions and the same trust as the put, so it
        // meets the same refusal.
        ProcessResult get =
            runProcess(BRENQUIL_QM_BINARY,
                       {"brenquil-qm", "get", name, "accept", "--output", root.path() + "/got"},
                       {"BRENQUIL_QM_ROOT=" + root.path(), systemTrusts[0]});
        EXPECT_EQ(get.status, 1) << get.err;
        EXPECT_NE(get.err.find(c.says), std::string::npos) << get.err;
    }
}

// --- the TLS layer on its own ----------------------------------------------

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // A failed socket() leaves fd at -1 and skips the connect, so -1 stands for both failures.
    // Otherwise the caller owns the descriptor and closes it.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

using Io = amqp::TlsSession::Io;

// Moves one step until it is neither WAIT nor past the deadline.
template <typename Step>
Io untilDone(int fd, const amqp::TlsSession &session, bool reading, Step step)
{
    // A steady clock, so that a change of the system's time neither cuts the wait short nor draws
    // it out.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        Io io = step();
        // Past the deadline the WAIT itself is returned. No case expects it, so a stuck peer fails
        // the test and does not hang it.
        if (io != Io::WAIT || std::chrono::steady_clock::now() > end)
            return io;
        // The events are asked of the session anew after each step, because TLS may have to read
        // in order to write, and the other way round.
        struct pollfd watch = {fd, reading ? session.readEvents() : session.writeEvents(), 0};
        // The result does not matter: the step is tried again in any case. The limit of one second
        // makes sure the deadline is looked at even when nothing arrives.
        poll(&watch, 1, 1000);
    }
}

// The handshake, then the SASL header both ways through the relay to the
// AMQP peer: what the session ended with, and what it read.
Io talk(int port, const std::string &host, const amqp::TlsSettings &settings, std::string *problem,
        bool *refused)
{
    // Connects to the loopback address whatever host says; host goes to the session only, as the
    // name to check. Without a connection refused is left as it was, so callers set it to false
    // first.
    int fd = connectTo(port);
    if (fd < 0) {
        *problem = "no connection";
        return Io::FAILED;
    }
    amqp::TlsSession session;
    Io io = Io::FAILED;
    if (session.start(fd, host, settings)) {
        io = untilDone(fd, session, false, [&] { return session.handshake(); });
        // Eight bytes: the four letters, protocol 3 for SASL, and version 1.0.0. The length is
        // passed as 8 because the header holds zeros and the array has one more at its end.
        const char header[] = "AMQP\x03\x01\x00\x00";
        size_t put = 0;
        if (io == Io::DONE)
            io = untilDone(fd, session, false, [&] { return session.write(header, 8, &put); });
        char answer[8];
        // The read is needed to see a refused client certificate: in TLS 1.3 the client's
        // handshake can be done before the server has judged it, and the alert comes only with the
        // next read.
        size_t got = 0;
        if (io == Io::DONE)
            io = untilDone(fd, session, true, [&] { return session.read(answer, 8, &got); });
        // With position 0, rfind tests the start of the answer. Anything else, or fewer than five
        // bytes, becomes END, which no case expects.
        if (io == Io::DONE && std::string(answer, got).rfind("AMQP\x03", 0) != 0)
            io = Io::END;
    }
    *problem = session.problem();
    *refused = session.refusedByPeer();
    close(fd);
    return io;
}

// Names that resolve to no address here, checked by the layer on its own.
TEST_F(TlsName, AWildcardStandsForOneWholeLeftmostLabel)
{
    certificates->make("wildcard", "ca", "Brenquil test broker",
                       std::string("subjectAltName=DNS:*.example.com\n") + SERVER);
    certificates->make("partial", "ca", "Brenquil test broker",
                       std::string("subjectAltName=DNS:b*.example.com\n") + SERVER);
    // The star takes the place of exactly one label: broker fits, a.broker is two, and example.com
    // has none to give. b*.example.com is refused although broker begins with b.
    const struct {
        const char *certificate;
        const char *host;
        Io io;
    } cases[] = {
        {"wildcard", "broker.example.com", Io::DONE},
        {"wildcard", "a.broker.example.com", Io::FAILED},
        {"wildcard", "example.com", Io::FAILED},
        {"partial", "broker.example.com", Io::FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " for " + c.host);
        std::unique_ptr<ListeningProcess> tls = relay(c.certificate);
        amqp::TlsSettings settings;
        settings.ca = certificates->file("ca.pem");
        std::string problem;
        bool refused = false;
        EXPECT_EQ(talk(tls->port(), c.host, settings, &problem, &refused), c.io) << problem;
        // The words are checked too, so that a failure for another cause, such as an untrusted
        // issuer, does not count as a wrong name refused.
        if (c.io == Io::FAILED) {
            EXPECT_NE(problem.find(std::string("does not name ") + c.host), std::string::npos)
                << problem;
        }
    }
}

TEST_F(TlsName, TheLayerShowsAClientCertificateAndHoldsItsKeyAsAPasswordFile)
{
    certificates->make("broker", "ca", "localhost",
                       std::string("subjectAltName=DNS:localhost\n") + SERVER);
    // The client's, from the other CA, which the relay trusts.
    std::string mine = certificates->make("client", "system", "app", "extendedKeyUsage=clientAuth");
    std::string key = certificates->file("client.key");
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    std::string open = certificates->file("open.key");
    // A copy of the same key, so that only the group's read permission set below sets it apart
    // from the one accepted.
    std::ofstream(open) << std::ifstream(key).rdbuf();
    ASSERT_EQ(chmod(open.c_str(), 0640), 0);
    std::string encrypted = certificates->file("encrypted.key");
    ProcessResult locked =
        runProcess("/usr/bin/openssl", {"openssl", "pkey", "-in", key, "-out", encrypted, "-aes256",
                                        "-passout", "pass:secret"});
    ASSERT_EQ(locked.status, 0) << locked.err;
    // Private like the good key, so that the encryption is what gets it refused and not its mode.
    ASSERT_EQ(chmod(encrypted.c_str(), 0600), 0);

    // One relay serves all the cases, each with a connection of its own. It asks for a client
    // certificate signed by the "system" CA.
    std::unique_ptr<ListeningProcess> tls =
        relay("broker", {"--client-ca", certificates->file("system.pem")});
    struct Case {
        const char *name;
        std::string certificate;
        std::string key;
        Io io;
        const char *says;
    };
    const Case cases[] = {
        {"with the certificate", mine, key, Io::DONE, ""},
        {"without", "", "", Io::FAILED, "alert"},
        {"a key that others may read", mine, open, Io::FAILED, "by group or others: refused"},
        {"an encrypted key, never a prompt", mine, encrypted, Io::FAILED,
         "holds no unencrypted PEM key"},
        {"a certificate without its key", mine, "", Io::FAILED, "go together"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        amqp::TlsSettings settings;
        settings.ca = certificates->file("ca.pem");
        settings.certificate = c.certificate;
        settings.key = c.key;
        std::string problem;
        bool refused = false;
        EXPECT_EQ(talk(tls->port(), "localhost", settings, &problem, &refused), c.io)
            << problem << tls->log();
        // An empty text is found in any string, so this holds for the case that succeeds.
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        // Here the relay does the refusing, and the session must report it as the peer's.
        if (c.certificate.empty()) {
            EXPECT_TRUE(refused) << problem;
        }
    }
}

} // namespace
