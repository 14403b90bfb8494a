#include "qm/broker_receive.h"

#include "amqp/body_sections.h"
#include "amqp/client.h"
#include "qm/broker_mapping.h"
#include "qm/drain.h"
#include "qm/output.h"

#include <proton/disposition.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brokerqm {

namespace {

// How long a get without --wait gives the broker to send a message.  Not
// a drain of the link: RabbitMQ 3.10 fails the session on one (an internal
// error in its classic queues); a message still on its way when the time is
// up is not accepted, so the broker keeps it.
const long long SHORT_WAIT_MS = 2000;

// The most bytes of the sections around the body (header, properties,
// footer) held in memory.
const size_t KEPT_LIMIT = 1 << 20;

// What became of one delivery.
enum class Taken {
    WRITTEN, // committed to the output: to be accepted
    REFUSED, // to be released: *problem says why
    ABORTED, // the broker gave it up: ask again
    EMPTY,   // none came in time
    LOST     // the connection or the link ended
};

std::string withDetail(const std::string &what, const std::string &detail)
{
    return detail.empty() ? what : what + " (" + detail + ")";
}

class Taking {
  public:
    // Into the file at path, or, with drain, a new file of its folder.
    Taking(amqp::Client &client, amqp::Receiver &receiver, const amqp::Definition &definition,
           const std::string &path, qm::Drain *drain, MQMD *md)
        : client_(client), receiver_(receiver), definition_(definition), path_(path), drain_(drain),
          md_(md), sections_(KEPT_LIMIT, static_cast<uint64_t>(definition.maxMsgLength)),
          buffer_(amqp::MAX_FRAME_SIZE)
    {
    }

    Taken take(long long deadline, std::string *problem);
    uint64_t length() const { return drain_ != nullptr ? length_ : output_.length(); }
    // The file written: path, or the drain's.
    const std::string &written() const { return written_; }

  private:
    bool described();
    bool write(const char *bytes, size_t size);
    bool opened();
    bool committed();
    void abandon();
    Taken refuse(amqp::Walk walk, std::string *problem);

    amqp::Client &client_;
    amqp::Receiver &receiver_;
    const amqp::Definition &definition_;
    const std::string &path_;
    qm::Drain *drain_;
    MQMD *md_;
    amqp::BodySections sections_;
    std::vector<char> buffer_;
    qm::Output output_;
    std::string written_;
    uint64_t length_ = 0;
    bool described_ = false;
    std::string refusal_; // why the body's bytes were not taken
};

// The descriptor, from the sections before the body, before any of the
// body is written.
bool Taking::described()
{
    if (!described_) {
        described_ =
            describeDelivery(sections_.head(), sections_.shape(), definition_, md_, &refusal_);
    }
    return described_;
}

// Opened with the first byte of the body: a FIFO's reader waits for data,
// and nothing is touched for a message that is refused first.
bool Taking::opened()
{
    if (drain_ != nullptr)
        return drain_->isOpen() || drain_->begin(&refusal_);
    std::string why;
    if (output_.isOpen() || output_.open(path_, &why))
        return true;
    refusal_ = "cannot write " + path_ + ": " + why;
    return false;
}

bool Taking::write(const char *bytes, size_t size)
{
    std::string why;
    if (!described() || !opened())
        return false;
    if (drain_ != nullptr)
        return drain_->append(bytes, size, &refusal_);
    if (output_.append(bytes, size, &why))
        return true;
    refusal_ = "cannot write " + path_ + ": " + why;
    return false;
}

bool Taking::committed()
{
    if (drain_ != nullptr) {
        length_ = drain_->length();
        return drain_->finish(*md_, &written_, &refusal_);
    }
    std::string why;
    written_ = path_;
    if (output_.commit(&why))
        return true;
    refusal_ = "cannot write " + path_ + ": " + why;
    return false;
}

void Taking::abandon()
{
    if (drain_ != nullptr)
        drain_->abandon();
    output_.abandon();
}

Taken Taking::refuse(amqp::Walk walk, std::string *problem)
{
    switch (walk) {
    case amqp::Walk::STOPPED:
        *problem = refusal_;
        break;
    case amqp::Walk::BODY_TOO_LONG:
        *problem = "the message is longer than the definition's max-msg-length " +
                   std::to_string(definition_.maxMsgLength);
        break;
    default:
        *problem = sections_.problem();
        break;
    }
    abandon();
    return Taken::REFUSED;
}

Taken Taking::take(long long deadline, std::string *problem)
{
    auto write = [this](const char *bytes, size_t size) { return this->write(bytes, size); };
    bool begun = false;
    for (;;) {
        size_t got = 0;
        switch (client_.receive(&receiver_, buffer_.data(), buffer_.size(), &got, deadline)) {
        case amqp::Arrival::BYTES: {
            // Arriving: each piece gives the rest the settle timeout again.
            begun = true;
            deadline = amqp::nowMs() + definition_.settleTimeoutMs;
            amqp::Walk walk = sections_.feed(buffer_.data(), got, write);
            if (walk == amqp::Walk::OK && sections_.shape() != amqp::BodyShape::NONE &&
                !described())
                walk = amqp::Walk::STOPPED;
            if (walk != amqp::Walk::OK)
                return refuse(walk, problem);
            break;
        }
        case amqp::Arrival::END: {
            amqp::Walk walk = sections_.finish();
            if (walk == amqp::Walk::OK && !(described() && opened()))
                walk = amqp::Walk::STOPPED;
            if (walk != amqp::Walk::OK)
                return refuse(walk, problem);
            if (!committed())
                return refuse(amqp::Walk::STOPPED, problem);
            return Taken::WRITTEN;
        }
        case amqp::Arrival::ABORTED:
            abandon();
            return Taken::ABORTED;
        case amqp::Arrival::TIMEOUT:
            abandon();
            if (!begun)
                return Taken::EMPTY;
            *problem = "the message stopped arriving for " +
                       std::to_string(definition_.settleTimeoutMs) + " ms";
            return Taken::REFUSED;
        case amqp::Arrival::FAILED:
            abandon();
            *problem = client_.detail();
            return Taken::LOST;
        }
    }
}

} // namespace

namespace {

// One message into output, or, with drain, each until none comes.
Received receive(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                 const std::string &output, qm::Drain *drain, const TakenFunction &onTaken,
                 MQMD *md, uint64_t *length, std::string *problem, std::string *warning)
{
    std::string password;
    if (!definition.passwordFile.empty()) {
        amqp::SecretStatus read = amqp::readPasswordFile(definition.passwordFile, &password);
        if (read != amqp::SecretStatus::OK) {
            *problem = "the password file " + definition.passwordFile +
                       (read == amqp::SecretStatus::TOO_OPEN
                            ? " may be read or written by group or others: refused (chmod 600)"
                            : " cannot be read");
            return Received::FAILED;
        }
    }
    amqp::Client client;
    MQLONG reason = client.connect(definition, password, amqp::Traffic::RECEIVING);
    explicit_bzero(password.data(), password.size());
    std::string where = client.url() != nullptr ? client.url()->text + ": " : "";
    if (reason != MQRC_NONE) {
        *problem =
            where +
            (reason == MQRC_NOT_AUTHORIZED
                 ? withDetail("the broker refused the login of user '" + definition.user + "'",
                              client.detail())
                 : client.detail());
        return Received::FAILED;
    }
    std::string address = amqp::brokerAddress(definition.address, queue);
    amqp::Receiver receiver;
    reason = client.openReceiver(&receiver, address, definition.connectTimeoutMs);
    if (reason == MQRC_NOT_AUTHORIZED) {
        *problem = where + withDetail("the broker does not let user '" + definition.user +
                                          "' take from address '" + address + "'",
                                      client.detail());
    } else if (reason == MQRC_UNKNOWN_OBJECT_NAME) {
        *problem = where + withDetail("the broker has no queue at address '" + address + "'",
                                      client.detail());
    } else if (reason != MQRC_NONE) {
        *problem = where + client.detail();
    }
    if (reason != MQRC_NONE)
        return Received::FAILED;

    long long deadline = amqp::nowMs() + std::max(waitMs, SHORT_WAIT_MS);
    long long delivered = 0;
    for (;;) {
        Taking taking(client, receiver, definition, output, drain, md);
        Taken taken = taking.take(deadline, problem);
        switch (taken) {
        case Taken::ABORTED:
            // The sender gave it up; the credit is used, so ask again.
            client.credit(&receiver, 1);
            continue;
        case Taken::EMPTY:
            if (!client.shutDown(true, definition.settleTimeoutMs) && delivered > 0) {
                *warning = "the broker did not confirm the end of the connection; it may "
                           "deliver the last messages again";
            }
            return delivered > 0 ? Received::DELIVERED : Received::EMPTY;
        case Taken::LOST:
            *problem = where + *problem + "; a message not yet accepted stays on the broker";
            return Received::FAILED;
        case Taken::REFUSED:
            client.settle(&receiver, PN_RELEASED);
            client.shutDown(true, definition.settleTimeoutMs);
            *problem += "; the message stays on the broker";
            return Received::FAILED;
        case Taken::WRITTEN:
            break;
        }
        *length = taking.length();
        client.settle(&receiver, PN_ACCEPTED);
        if (drain != nullptr) {
            // The next, with as long again to come.
            delivered++;
            onTaken(*md, *length, taking.written());
            client.credit(&receiver, 1);
            deadline = amqp::nowMs() + std::max(waitMs, SHORT_WAIT_MS);
            continue;
        }
        // The close goes out after the acceptance, and the broker answers
        // it only once it has read what came before.
        if (!client.shutDown(true, definition.settleTimeoutMs)) {
            std::string detail = client.detail();
            *warning = detail.empty()
                           ? "the broker did not confirm the end of the connection; it may "
                             "deliver the message again"
                           : "the connection ended badly after the acceptance (" + detail +
                                 "); the broker may deliver the message again";
        }
        return Received::DELIVERED;
    }
}

} // namespace

Received receiveOne(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    const std::string &output, MQMD *md, uint64_t *length, std::string *problem,
                    std::string *warning)
{
    return receive(definition, queue, waitMs, output, nullptr, TakenFunction(), md, length, problem,
                   warning);
}

Received receiveAll(const amqp::Definition &definition, const std::string &queue, long long waitMs,
                    qm::Drain &drain, const TakenFunction &onTaken, std::string *problem,
                    std::string *warning)
{
    MQMD md{};
    uint64_t length = 0;
    return receive(definition, queue, waitMs, "", &drain, onTaken, &md, &length, problem, warning);
}

} // namespace brokerqm
