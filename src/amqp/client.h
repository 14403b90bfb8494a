// One AMQP 1.0 connection to a broker definition.
//
// Proton's C engine (a connection driver) runs over a socket of our own:
// we decide when bytes are read and written, so a put hands the engine its
// body a slice at a time as the socket takes it, straight from the caller's
// buffer.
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

// How long a goodbye waits for the broker's answer.
const long long CLOSE_GRACE_MS = 1000;

struct Sender {
    pn_link_t *link = nullptr;
    MQLONG deadReason = MQRC_NONE; // set once the broker ended the link
};

class Client {
  public:
    Client() = default;
    ~Client() { shutDown(false); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to the definition's URLs in order, each within its connect
    // timeout, going on to the next only after a failure that another URL
    // may not repeat; the last URL's code when none works.
    MQLONG connect(const Definition &definition, const std::string &password);
    // The URL connected, or the last one tried.
    const BrokerUrl *url() const { return url_; }

    // Attaches the sending link and, at the same time, checks the queue.
    MQLONG openSender(Sender *sender, const std::string &address, long long timeoutMs);
    MQLONG put(Sender *sender, pn_message_t *message, const unsigned char *body, size_t length,
               long long settleTimeoutMs);
    void closeSender(Sender *sender);

    // Ends the connection; graceful: says goodbye and waits up to graceMs
    // for the broker's own close.  True when the broker closed in turn.
    bool shutDown(bool graceful, long long graceMs = CLOSE_GRACE_MS);
    bool broken() const { return broken_; }

    // The code and the words of the failure last noted ("" if none).
    MQLONG reason(Stage stage) const;
    std::string detail() const;

  private:
    enum class Pump { PROGRESS, IDLE, FINISHED };
    MQLONG connectTo(const Definition &definition, const BrokerUrl &url,
                     const std::string &password);
    MQLONG setUpTls(const Definition &definition, const BrokerUrl &url);
    Pump pump(long long deadline);
    void handle(pn_event_t *event);
    void noteFailure(Failure failure, pn_condition_t *condition, const std::string &words = "");
    pn_link_t *startProbe(const std::string &address);
    MQLONG finishProbe(pn_link_t *link, long long timeoutMs);
    Failure tcpConnect(const BrokerUrl &url, long long deadline);
    MQLONG attach(pn_link_t *link, long long timeoutMs);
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
    // Sessions of queue probes: what ends them is no failure of ours.
    std::vector<pn_session_t *> probeSessions_;
    bool probeEnded_ = false;
    std::string probeCondition_;
    bool isProbe(pn_session_t *session) const;
};

} // namespace amqp

#endif
