// One AMQP 1.0 connection to a broker definition, for MQPUT and for
// brenquil-qm get alike.
//
// Proton's C engine (a connection driver) runs over a socket of our own:
// we decide when bytes are read and written, so a put hands the engine its
// body a slice at a time as the socket takes it, straight from the caller's
// buffer, and a get takes a delivery a piece at a time as it arrives, the
// broker sending at most a bounded amount ahead of what was read.
//
// Every failure is noted once, with what the broker or the system said,
// and mapped to a reason code (outcome.h).
#ifndef BRENQUIL_AMQP_CLIENT_H
#define BRENQUIL_AMQP_CLIENT_H

#include "amqp/definition.h"
#include "amqp/outcome.h"
#include "mqi/mqi.h"

#include <proton/connection_driver.h>
#include <proton/message.h>
#include <proton/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace amqp {

// A connection that receives takes frames of this size at most, and lets
// the broker send this much message data beyond what was read: measured
// against RabbitMQ 3.10, which honours both (see tests/broker/README.md).
// One that sends sets neither: its throttle sees only the engine's write
// buffer, which a frame limit caps while the engine frames the rest ahead
// unseen (a 100 MiB put then peaked at 236 MiB, not 124 MiB).
const uint32_t MAX_FRAME_SIZE = 1u << 18;
const size_t INCOMING_CAPACITY = 4u << 20;
enum class Traffic { SENDING, RECEIVING };

// The clock of the deadlines: milliseconds of CLOCK_MONOTONIC.
long long nowMs();

// How long a goodbye waits for the broker's answer.
const long long CLOSE_GRACE_MS = 1000;

struct Sender {
    pn_link_t *link = nullptr;
    std::string address;           // of the queue, checked again at each put
    MQLONG deadReason = MQRC_NONE; // set once the broker ended the link
};

struct Receiver {
    pn_link_t *link = nullptr;
    pn_delivery_t *delivery = nullptr; // the one arriving, until settled
};

// What receive found.
enum class Arrival {
    BYTES,   // bytes of the delivery were read
    END,     // the delivery is complete and every byte of it read
    ABORTED, // the broker gave the delivery up, and it is settled
    SETTLED, // the broker sent it settled, letting it go: none of it is read
    TIMEOUT, // nothing came before the deadline
    FAILED   // the link or the connection ended: see detail()
};

// Whether path holds PEM certificates that a connection can trust, read
// with the same call as a connection makes; *problem says why not.
bool isTrustFile(const std::string &path, std::string *problem);

class Client {
  public:
    Client() = default;
    ~Client() { shutDown(false); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to the definition's URLs in order, each within its connect
    // timeout, going on to the next only after a failure that another URL
    // may not repeat; the last URL's code when none works.
    MQLONG connect(const Definition &definition, const std::string &password, Traffic traffic);
    // The URL connected, or the last one tried.
    const BrokerUrl *url() const { return url_; }

    // Attaches the sending link and, at the same time, checks the queue.
    MQLONG openSender(Sender *sender, const std::string &address, long long timeoutMs);
    // Checks the queue again (RabbitMQ takes and drops a message for a
    // queue deleted since), then sends the message and waits until the
    // broker settles it.
    MQLONG put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
               long long settleTimeoutMs);
    void closeSender(Sender *sender);

    // Attaches a receiving link for address (at least once: the broker
    // keeps a message until it sees it accepted, so a link whose broker
    // does not grant unsettled deliveries is refused), and gives it credit
    // for one message.
    MQLONG openReceiver(Receiver *receiver, const std::string &address, long long timeoutMs);
    // The next bytes of the receiver's delivery, at most size of them into
    // buffer, waiting until deadline (nowMs()).
    Arrival receive(Receiver *receiver, char *buffer, size_t size, size_t *got, long long deadline);
    // Settles the receiver's delivery with outcome (PN_ACCEPTED,
    // PN_RELEASED, PN_REJECTED with the error condition and its words) and
    // hands that to the socket.
    void settle(Receiver *receiver, uint64_t outcome, const char *condition = nullptr,
                const std::string &words = "");
    void credit(Receiver *receiver, int messages);

    // Ends the connection; graceful: says goodbye and waits up to graceMs
    // for the broker's own close.  True when the broker closed in turn.
    bool shutDown(bool graceful, long long graceMs = CLOSE_GRACE_MS);
    bool broken() const { return broken_; }

    // The words of the failure last noted, for people ("" if none).
    std::string detail() const;

  private:
    enum class Pump { PROGRESS, IDLE, FINISHED };
    MQLONG reason(Stage stage) const;
    MQLONG connectTo(const Definition &definition, const BrokerUrl &url,
                     const std::string &password, Traffic traffic);
    MQLONG setUpTls(const Definition &definition, const BrokerUrl &url);
    Pump pump(long long deadline);
    void handle(pn_event_t *event);
    void noteFailure(Failure failure, pn_condition_t *condition, const std::string &words = "");
    pn_link_t *startProbe(const std::string &address);
    MQLONG finishProbe(pn_link_t *link, long long timeoutMs);
    Failure tcpConnect(const BrokerUrl &url, long long deadline);
    MQLONG attach(pn_link_t *link, bool sending, long long timeoutMs);
    template <typename Done>
    MQLONG runUntil(Stage stage, long long deadline, Done done);
    void reset();

    const BrokerUrl *url_ = nullptr;
    int fd_ = -1;
    bool driverReady_ = false;
    pn_connection_driver_t driver_{};
    pn_ssl_domain_t *domain_ = nullptr;
    bool tls_ = false;
    pn_session_t *session_ = nullptr;
    bool remoteOpen_ = false;
    Failure failure_ = Failure::NONE;
    std::string condition_;
    std::string words_; // the condition's description, or what the system said
    bool broken_ = false;
    bool wrote_ = false; // the last pump sent bytes
    pn_link_t *watchedLink_ = nullptr;
    Failure linkFailure_ = Failure::NONE;
    std::string linkCondition_;
    std::string linkWords_;
    uint64_t nextTag_ = 0;
    // Every session but session_ is a queue check's: what ends one is no
    // failure of ours.  probeSession_ is that of the check under way.
    pn_session_t *probeSession_ = nullptr;
    bool probeEnded_ = false;
    std::string probeCondition_;
    bool isProbe(pn_session_t *session) const { return session != session_; }
    void noteProbeEnd(pn_session_t *session, pn_condition_t *condition);
    std::string linkName(const char *kind);
};

} // namespace amqp

#endif
