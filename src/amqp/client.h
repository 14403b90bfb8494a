// One AMQP 1.0 connection to a broker definition, for MQPUT and for
// brenquil-qm get alike.
//
// Proton's C engine (a connection driver) runs over a socket of our own:
// we decide when bytes are read and written, so a put hands the engine its
// body a slice at a time as the socket takes it, straight from the caller's
// buffer, and a get takes a delivery a piece at a time as it arrives, the
// broker sending at most a bounded amount ahead of what was read.  TLS is
// ours too, between the socket and the engine (client_tls.h).
//
// Every failure is noted once, with what the broker or the system said,
// and mapped to a reason code (outcome.h); the call that reports it keeps
// its cause for detail().
#ifndef BRENQUIL_AMQP_CLIENT_H
#define BRENQUIL_AMQP_CLIENT_H

#include "amqp/client_tls.h"
#include "amqp/definition.h"
#include "amqp/flow_watch.h"
#include "amqp/outcome.h"
#include "mqi/mqi.h"
#include "util/clock.h"

#include <proton/connection_driver.h>
#include <proton/message.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The clock of the deadlines.
using util::nowMs;

// How long a goodbye waits for the broker's answer.
const long long CLOSE_GRACE_MS = 1000;

struct Sender {
    pn_link_t *link = nullptr;
    std::string address;           // of the queue, checked again at each put
    MQLONG deadReason = MQRC_NONE; // set once the broker ended the link
    Cause ended;                   // how it ended
};

struct Receiver {
    pn_link_t *link = nullptr;
    pn_delivery_t *delivery = nullptr; // the one arriving, until settled
    // Whether a receive ends, EMPTY, once the broker says it has nothing to
    // send (flow_watch.h), rather than at its deadline.
    bool endsWhenEmpty = false;
    uint64_t flowsAtCredit = 0; // the link flows seen when credit was last given
    bool askedAgain = false;    // since the last delivery or credit
};

// What receive found.
enum class Arrival {
    BYTES,   // bytes of the delivery were read
    END,     // the delivery is complete and every byte of it read
    ABORTED, // the broker gave the delivery up, and it is settled
    SETTLED, // the broker sent it settled, letting it go: none of it is read
    TIMEOUT, // nothing came before the deadline
    EMPTY,   // the broker answered the credit with nothing available
    FAILED   // the link or the connection ended: see detail()
};

// Whether path holds PEM certificates that a connection can trust, read
// with the same calls as a connection makes; *problem says why not.
bool isTrustFile(const std::string &path, std::string *problem);
// Whether a connection can show the certificate of that file with the key
// of the other (under the password file's rules; an encrypted key is
// refused, as nobody is there to give its passphrase).
bool isClientIdentity(const std::string &certificate, const std::string &key, std::string *problem);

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
    // Detaches without waiting for the answer.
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
    // Says goodbye and ends without waiting for the broker's answer: for a
    // connection whose every put was answered already, which the answer to
    // the close would tell nothing of.
    void leave();
    bool broken() const { return broken_; }

    // The failure last reported by a call, in words for people ("" if
    // none), and its errno where the system gave one (else 0).
    std::string detail() const { return describe(reported_); }
    int error() const { return reported_.error; }
    // Whether the last put handed any of its message to the connection:
    // a 2009 before that leaves nothing in doubt.
    bool transferBegun() const { return transferBegun_; }

  private:
    enum class Pump { PROGRESS, IDLE, FINISHED };
    // How runUntil ended: what it waited for came, the connection failed
    // (failure_ says how), or the deadline passed with the connection up.
    enum class Run { DONE, FAILED, TIMED_OUT };
    struct Until {
        long long deadline;
        // When not 0, each write to the socket moves the deadline to this
        // much from then: a limit on a stall rather than on the whole.
        long long stallMs = 0;
    };

    // The one loop: handles the engine's events, then moves bytes, until
    // done() or the end of the connection or of the time.
    Run runUntil(Until until, const std::function<bool()> &done);
    Pump pump(long long deadline);
    Pump handshake();
    bool readSocket();
    bool writeSocket();
    TlsSession::Io receiveBytes(char *buffer, size_t size, size_t *got);
    TlsSession::Io sendBytes(const char *bytes, size_t size, size_t *put);
    // What the socket or TLS said of its end, kept until the engine ends.
    void noteSocketEnd(Failure failure, const std::string &words, int error);
    // The end of the connection, in the socket's words where it gave any.
    void noteEnd(pn_condition_t *condition);
    void handleEvents();
    void handle(pn_event_t *event);
    // Keeps the first cause noted in *cause: a close with a condition
    // comes before the end of the socket that follows it.
    void note(Cause *cause, Failure failure, pn_condition_t *condition,
              const std::string &words = "", int error = 0);
    // The call fails with the connection's failure, or, for a timeout,
    // with these words; each returns the stage's code.
    MQLONG failed(Stage stage);
    MQLONG timedOut(Stage stage, const std::string &words);
    MQLONG connectTo(const Definition &definition, const BrokerUrl &url,
                     const std::string &password, Traffic traffic);
    bool tcpConnect(const BrokerUrl &url, long long deadline);
    MQLONG attach(pn_link_t *link, bool sending, long long timeoutMs);
    void watch(pn_link_t *link);
    pn_link_t *startCheck(const std::string &address);
    MQLONG finishCheck(pn_link_t *link, long long timeoutMs);
    MQLONG sendDelivery(pn_link_t *link, const std::vector<char> &head, const unsigned char *body,
                        size_t length, long long settleTimeoutMs);
    // The call fails with this code for a reason of its own.
    MQLONG refuse(MQLONG reason, const std::string &words);
    void reset();
    std::string linkName(const char *kind);

    const BrokerUrl *url_ = nullptr;
    int fd_ = -1;
    bool driverReady_ = false;
    pn_connection_driver_t driver_{};
    std::unique_ptr<TlsSession> tls_; // for amqps://
    pn_session_t *session_ = nullptr;
    bool remoteOpen_ = false;
    bool broken_ = false;
    bool closing_ = false; // our goodbye is out
    bool wrote_ = false;   // the last pump sent bytes
    uint64_t nextTag_ = 0;
    bool transferBegun_ = false;
    FlowWatch flows_;

    // The causes, each noted once: the connection's failure, what the
    // socket said of its end (the engine's own events come first: a SASL
    // refusal read just before it explains it better), the end of the link
    // a call watches, the end of the queue check under way (its answer,
    // not a failure of ours), and what explains the last call that failed,
    // for detail().
    Cause failure_;
    Cause socketEnd_;
    pn_link_t *watchedLink_ = nullptr;
    Cause linkEnd_;
    // Every session but session_ is a queue check's.  The checks share
    // checkSession_ while the broker keeps it (a refusal may end it);
    // checkLink_ is the check under way, and an earlier one's end says
    // nothing now.
    pn_session_t *checkSession_ = nullptr;
    pn_link_t *checkLink_ = nullptr;
    Cause checkEnd_;
    Cause reported_;
    bool isCheck(pn_session_t *session) const { return session != session_; }
};

} // namespace amqp

#endif
