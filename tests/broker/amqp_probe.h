// A one-message AMQP 1.0 client on Qpid Proton's C library, for the tests
// of the fixture and the peer: it reports exactly what came back (the
// delivery's outcome with its error condition, or the link, session,
// connection or transport error), which the C++ binding does not show.
#ifndef BRENQUIL_TESTS_AMQP_PROBE_H
#define BRENQUIL_TESTS_AMQP_PROBE_H

#include <string>

struct ProbeOptions {
    int port = 0;     // of 127.0.0.1
    std::string user; // empty: SASL ANONYMOUS
    std::string password;
    std::string caFile; // not empty: TLS, the server's name checked against peerName
    std::string peerName = "localhost";
    int timeoutMs = 20000;
};

struct ProbeResult {
    // accepted, rejected, released, modified; settled (settled with no
    // outcome); empty when the delivery got no answer.
    std::string outcome;
    // Where an error came from: delivery, link, session, connection,
    // transport, timeout; empty when none.
    std::string where;
    std::string condition; // as amqp:resource-limit-exceeded
    std::string description;
    bool received = false; // receive: a message came
    std::string body;      // receive: its data or amqp-value bytes
    bool durable = false;
    // The max-message-size the other side gave its end of the link (0: none).
    unsigned long long remoteMaxMessageSize = 0;
};

ProbeResult probeSend(const ProbeOptions &options, const std::string &address,
                      const std::string &body, bool durable = true);
// Takes one message (credit 1), accepts it.  With nothing there, ends
// after the timeout with received false and where "timeout".
ProbeResult probeReceive(const ProbeOptions &options, const std::string &address);

#endif
