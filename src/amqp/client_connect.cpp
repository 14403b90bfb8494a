#include "amqp/client.h"
#include "amqp/client_internal.h"

#include "util/random.h"

#include <proton/connection.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/transport.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace amqp {

// Tries each address of the URL's host within the deadline; on failure
// notes what the last one said.
bool Client::tcpConnect(const BrokerUrl &url, long long deadline)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int unresolved = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
    if (unresolved != 0) {
        note(&failure_, Failure::NO_ROUTE, nullptr, gai_strerror(unresolved));
        return false;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> addresses(found, freeaddrinfo);
    std::string words = "no address to connect to";
    int lastError = 0;
    for (struct addrinfo *address = found; address != nullptr; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0)
            continue;
        int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
        int error = result == 0 ? 0 : errno;
        if (result != 0 && errno == EINPROGRESS) {
            struct pollfd watch = {fd, POLLOUT, 0};
            long long wait = std::max(0LL, deadline - nowMs());
            int ready;
            do {
                ready = poll(&watch, 1, static_cast<int>(wait));
            } while (ready < 0 && errno == EINTR);
            socklen_t size = sizeof error;
            error = ETIMEDOUT;
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                error == 0)
                result = 0;
        }
        if (result == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_ = fd;
            return true;
        }
        words = strerror(error);
        lastError = error;
        close(fd);
        if (nowMs() >= deadline)
            break;
    }
    note(&failure_, Failure::NO_ROUTE, nullptr, words, lastError);
    return false;
}

void Client::reset()
{
    shutDown(false);
    remoteOpen_ = false;
    broken_ = false;
    closing_ = false;
    session_ = nullptr;
    failure_ = Cause();
    socketEnd_ = Cause();
    watchedLink_ = nullptr;
    linkEnd_ = Cause();
    checkSession_ = nullptr;
    checkLink_ = nullptr;
    checkEnd_ = Cause();
    reported_ = Cause();
    flows_ = FlowWatch();
}

MQLONG Client::connect(const Definition &definition, const std::string &password, Traffic traffic)
{
    // In order; the next URL only after a connection-level failure, and
    // the last URL's code when none works.
    MQLONG result = MQRC_HOST_NOT_AVAILABLE;
    for (const BrokerUrl &url : definition.urls) {
        reset();
        url_ = &url;
        result = connectTo(definition, url, password, traffic);
        if (result == MQRC_NONE || !triesNextUrl(result))
            break;
    }
    return result;
}

MQLONG Client::connectTo(const Definition &definition, const BrokerUrl &url,
                         const std::string &password, Traffic traffic)
{
    // A name no other container of the broker's has, or none at all.
    std::string random;
    util::Status made = util::randomHex(4, &random);
    if (made != util::Status::OK) {
        reported_.words = "no container name for the connection: " + made.text();
        return MQRC_RESOURCE_PROBLEM;
    }
    long long deadline = nowMs() + definition.connectTimeoutMs;
    if (!tcpConnect(url, deadline))
        return failed(Stage::CONNECT);

    pn_connection_t *connection = pn_connection();
    pn_transport_t *transport = pn_transport();
    if (connection == nullptr || transport == nullptr ||
        pn_connection_driver_init(&driver_, connection, transport) != 0) {
        if (connection != nullptr)
            pn_connection_free(connection);
        if (transport != nullptr)
            pn_transport_free(transport);
        reported_.words = "no memory for the connection";
        return MQRC_STORAGE_NOT_AVAILABLE;
    }
    driverReady_ = true;
    silence(transport);
    if (traffic == Traffic::RECEIVING)
        pn_transport_set_max_frame(transport, MAX_FRAME_SIZE);

    // Every step is checked: a trust store that cannot be had never falls
    // back to no check, nor to the system's.
    if (url.tls) {
        TlsSettings settings;
        settings.ca = definition.ca;
        settings.certificate = definition.cert;
        settings.key = definition.key;
        tls_ = std::make_unique<TlsSession>();
        if (!tls_->start(fd_, url.host, settings)) {
            note(&failure_, Failure::TLS, nullptr, tls_->problem());
            return failed(Stage::CONNECT);
        }
    }

    pn_sasl_t *sasl = pn_sasl(transport);
    if (definition.user.empty()) {
        pn_sasl_allowed_mechs(sasl, "ANONYMOUS");
    } else {
        pn_sasl_allowed_mechs(sasl, "PLAIN");
        // Proton sees no TLS, ours being below it; on amqp:// the operator
        // chose a link without.
        pn_sasl_set_allow_insecure_mechs(sasl, true);
        pn_connection_set_user(connection, definition.user.c_str());
        pn_connection_set_password(connection, password.c_str());
    }

    std::string container =
        "brenquil-" + std::to_string(static_cast<long>(getpid())) + "-" + random;
    pn_connection_set_container(connection, container.c_str());
    pn_connection_set_hostname(connection, openHostname(definition, url).c_str());
    pn_connection_open(connection);
    session_ = pn_session(connection);
    if (traffic == Traffic::RECEIVING)
        pn_session_set_incoming_capacity(session_, INCOMING_CAPACITY);
    pn_session_open(session_);

    Run run = runUntil({deadline}, [this] { return remoteOpen_; });
    // The login is over, one way or the other: Proton wipes its copy as it
    // takes another.
    pn_connection_set_password(connection, "");
    if (run == Run::TIMED_OUT) {
        return timedOut(Stage::CONNECT,
                        timeoutWords("connect timeout", definition.connectTimeoutMs));
    }
    return run == Run::FAILED ? failed(Stage::CONNECT) : MQRC_NONE;
}

bool Client::shutDown(bool graceful, long long graceMs)
{
    bool confirmed = false;
    if (driverReady_) {
        if (graceful && !broken_ && fd_ >= 0) {
            pn_connection_close(driver_.connection);
            closing_ = true;
            // Done once the broker's close is in and ours is out: the
            // broker need not drop the socket first.
            confirmed =
                runUntil({nowMs() + graceMs}, [this] {
                    return (pn_connection_state(driver_.connection) & PN_REMOTE_CLOSED) != 0 &&
                           pn_connection_driver_write_buffer(&driver_).size == 0;
                }) == Run::DONE;
            if (!confirmed)
                reported_ = failure_;
        }
        pn_connection_driver_destroy(&driver_);
        driverReady_ = false;
    }
    if (tls_) {
        if (confirmed)
            tls_->close();
        tls_.reset();
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return confirmed;
}

void Client::leave()
{
    if (driverReady_ && !broken_ && fd_ >= 0) {
        pn_connection_close(driver_.connection);
        closing_ = true;
        // Out to the socket, bounded: a broker that reads nothing more
        // keeps nobody waiting.
        runUntil({nowMs() + CLOSE_GRACE_MS},
                 [this] { return pn_connection_driver_write_buffer(&driver_).size == 0; });
        if (tls_)
            tls_->close();
        // What the broker sends after the goodbye is left unread: our end
        // after our last bytes, so the broker reads them all first.
        shutdown(fd_, SHUT_WR);
    }
    shutDown(false);
}

} // namespace amqp
