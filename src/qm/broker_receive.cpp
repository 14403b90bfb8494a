#include "qm/broker_receive.h"

#include "amqp/body_sections.h"
#include "amqp/broker_connection.h"
#include "amqp/client.h"
#include "mqirules/reasons.h"
#include "qm/broker_mapping.h"
#include "qm/drain.h"
#include "qm/output.h"
#include "qm/stop_signals.h"

#include <proton/disposition.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brokerqm {

namespace {

// How long a get without --wait gives a broker that does not answer the
// credit with what it has (amqp/flow_watch.h) to send a message.  Not a
// drain of the link: RabbitMQ 3.10 fails the session on one (an internal
// error in its classic queues); a message still on its way when the time is
// up is not accepted, so the broker keeps it.
const long long SHORT_WAIT_MS = 2000;

// How long a wait for the next message lasts: --wait's, or without it
// until the broker's answer that it has none, within the short wait.
long long waitMsOf(const GetRequest &request)
{
    return request.waitMs > 0 ? request.waitMs : SHORT_WAIT_MS;
}

// The most bytes of the sections kept whole (header, properties, a body
// that is written as its encoding, footer) held in memory.
const size_t KEPT_LIMIT = 1 << 20;

// What became of one delivery.
enum class Taken {
    WRITTEN,     // committed to the output: to be accepted
    REFUSED,     // to be released: *problem says why
    UNDECODABLE, // cannot be taken as a message at all: *problem says why
    ABORTED,     // the broker gave it up before any of it went out: ask again
    CUT_SHORT,   // the broker gave it up after some of it went out in place
    LET_GO,      // the broker settled it as it sent it: not the broker's any more
    EMPTY,       // none came in time
    LOST         // the connection or the link ended
};

class DeliveryWriter {
  public:
    // Into the file at path, or, with drain, a new file of its folder.
    DeliveryWriter(amqp::Client &client, amqp::Receiver &receiver,
                   const amqp::Definition &definition, const std::string &path, qm::Drain *drain,
                   GotMessage *got)
        : client_(client), receiver_(receiver), definition_(definition), path_(path), drain_(drain),
          got_(got), sections_(KEPT_LIMIT, static_cast<uint64_t>(definition.maxMsgLength)),
          buffer_(amqp::MAX_FRAME_SIZE)
    {
    }

    // whole: a delivery found undecodable is read to its end before
    // UNDECODABLE, so that it can be settled and the next one taken.
    Taken take(long long deadline, bool whole, std::string *problem);
    uint64_t length() const { return drain_ != nullptr ? length_ : output_.length(); }
    int dataSections() const { return sections_.dataSections(); }
    // The file written: path, or the drain's.
    const std::string &written() const { return written_; }

  private:
    std::string outputName() const { return path_ == "-" ? "standard output" : path_; }
    bool described();
    bool write(const char *bytes, size_t size);
    bool opened();
    amqp::Walk finishBody();
    bool committed();
    void abandon();
    Taken refuse(amqp::Walk walk, std::string *problem);

    amqp::Client &client_;
    amqp::Receiver &receiver_;
    const amqp::Definition &definition_;
    const std::string &path_;
    qm::Drain *drain_;
    GotMessage *got_;
    amqp::BodySections sections_;
    std::vector<char> buffer_;
    qm::Output output_;
    std::string written_;
    uint64_t length_ = 0;
    bool described_ = false;
    bool undecodable_ = false; // its sections before the body cannot be decoded
    std::string refusal_;      // why the body's bytes were not taken
};

// The descriptor, from the sections before the body, before any of the
// body is written.
bool DeliveryWriter::described()
{
    if (!described_ && !undecodable_) {
        described_ = describeDelivery(sections_.head(), sections_.shape(), definition_, &got_->md,
                                      &got_->beyond, &refusal_);
        undecodable_ = !described_;
    }
    return described_;
}

// Opened with the first byte of the body: a FIFO's reader waits for data,
// and nothing is touched for a message that is refused first.
bool DeliveryWriter::opened()
{
    if (drain_ != nullptr)
        return drain_->isOpen() || drain_->begin(&refusal_);
    std::string why;
    if (output_.isOpen() || output_.open(path_, &why))
        return true;
    refusal_ = "cannot write " + path_ + ": " + why;
    return false;
}

bool DeliveryWriter::write(const char *bytes, size_t size)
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

// Once the whole message is in: a body kept whole goes out now, and a
// message without data still makes its output.
amqp::Walk DeliveryWriter::finishBody()
{
    amqp::Walk walk = sections_.finish();
    if (walk != amqp::Walk::OK)
        return walk;
    if (!described())
        return amqp::Walk::STOPPED;
    if (isEncodedBody(sections_.shape())) {
        const std::string &kept = sections_.keptBody();
        if (kept.size() > static_cast<uint64_t>(definition_.maxMsgLength))
            return amqp::Walk::BODY_TOO_LONG;
        if (!write(kept.data(), kept.size()))
            return amqp::Walk::STOPPED;
    }
    return opened() ? amqp::Walk::OK : amqp::Walk::STOPPED;
}

bool DeliveryWriter::committed()
{
    if (drain_ != nullptr) {
        length_ = drain_->length();
        return drain_->finish(got_->md, got_->beyond.extras, beyondDescriptorJson(got_->beyond),
                              &written_, &refusal_);
    }
    std::string why;
    written_ = path_;
    if (output_.commit(&why))
        return true;
    refusal_ = "cannot write " + path_ + ": " + why;
    return false;
}

void DeliveryWriter::abandon()
{
    if (drain_ != nullptr)
        drain_->abandon();
    output_.abandon();
}

Taken DeliveryWriter::refuse(amqp::Walk walk, std::string *problem)
{
    bool undecodable = undecodable_;
    switch (walk) {
    case amqp::Walk::STOPPED:
        *problem = refusal_;
        break;
    case amqp::Walk::BODY_TOO_LONG:
        *problem = "the message is longer than the definition's max-msg-length " +
                   std::to_string(definition_.maxMsgLength);
        break;
    case amqp::Walk::KEPT_TOO_LONG:
        // Too large for us, not damaged: such a message may be a good one.
        *problem = sections_.problem() + ", which get holds whole, in memory";
        break;
    default:
        *problem = sections_.problem();
        undecodable = true;
        break;
    }
    // What went where it cannot be taken back ends the get there: another
    // message after it would pass for its rest.
    bool gone = drain_ == nullptr && output_.writesInPlace() && output_.length() > 0;
    if (gone) {
        *problem += ", after " + std::to_string(output_.length()) + " bytes of it had gone to " +
                    outputName() +
                    ", which cannot take them back: they are no whole message; the message stays "
                    "on the broker";
    }
    abandon();
    if (gone)
        return Taken::CUT_SHORT;
    return undecodable ? Taken::UNDECODABLE : Taken::REFUSED;
}

Taken DeliveryWriter::take(long long deadline, bool whole, std::string *problem)
{
    auto write = [this](const char *bytes, size_t size) { return this->write(bytes, size); };
    bool begun = false;
    Taken refused = Taken::WRITTEN; // until the delivery is refused
    for (;;) {
        size_t got = 0;
        switch (client_.receive(&receiver_, buffer_.data(), buffer_.size(), &got, deadline)) {
        case amqp::Arrival::BYTES: {
            // Arriving: each piece gives the rest the settle timeout again.
            begun = true;
            deadline = amqp::nowMs() + definition_.settleTimeoutMs;
            if (refused != Taken::WRITTEN)
                break; // the rest of one refused, read to its end
            amqp::Walk walk = sections_.feed(buffer_.data(), got, write);
            if (walk == amqp::Walk::OK && sections_.shape() != amqp::BodyShape::NONE &&
                !described())
                walk = amqp::Walk::STOPPED;
            if (walk == amqp::Walk::OK)
                break;
            refused = refuse(walk, problem);
            if (refused != Taken::UNDECODABLE || !whole)
                return refused;
            break;
        }
        case amqp::Arrival::END: {
            if (refused != Taken::WRITTEN)
                return refused;
            amqp::Walk walk = finishBody();
            if (walk != amqp::Walk::OK)
                return refuse(walk, problem);
            if (!committed())
                return refuse(amqp::Walk::STOPPED, problem);
            return Taken::WRITTEN;
        }
        case amqp::Arrival::ABORTED:
            // A reader has what came of it, and takes the end of the output
            // for the end of a message.
            if (output_.writesInPlace()) {
                *problem = "the broker aborted the message after " +
                           std::to_string(output_.length()) + " bytes of it had gone to " +
                           outputName() +
                           ", which cannot take them back: they are no whole message";
                abandon();
                return Taken::CUT_SHORT;
            }
            abandon();
            return Taken::ABORTED;
        case amqp::Arrival::SETTLED:
            *problem = std::string("the broker sent the message settled, on a link that takes "
                                   "none: it is no longer on the broker, and ") +
                       (output_.writesInPlace()
                            ? "what of it went to " + outputName() + " is no whole message"
                            : "was not written");
            abandon();
            return Taken::LET_GO;
        case amqp::Arrival::EMPTY:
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

// One message into request.output, or, with drain, each until none comes.
Received receive(const amqp::Definition &definition, const GetRequest &request, qm::Drain *drain,
                 const TakenFunction &onTaken, GotMessage *got, util::Status *failure,
                 const RejectedFunction &rejected)
{
    amqp::Client client;
    *failure = amqp::connectToBroker(client, definition, amqp::Traffic::RECEIVING);
    if (*failure != util::Status::OK)
        return Received::FAILED;
    std::string where = client.url() != nullptr ? amqp::shownUrl(client.url()->text) + ": " : "";
    std::string address = amqp::queueAddress(definition, request.queue);
    amqp::Receiver receiver;
    // A following drain waits on whatever the broker says.
    receiver.endsWhenEmpty = request.waitMs == 0 && !request.follow;
    MQLONG reason = client.openReceiver(&receiver, address, definition.connectTimeoutMs);
    if (reason != MQRC_NONE) {
        *failure = amqp::brokerFailure(client, definition, reason, amqp::LinkUse::TAKE, address);
        return Received::FAILED;
    }
    std::string said;
    std::string *problem = &said;
    // What ended the get, said as a put's failure is.
    auto failed = [&](util::Code code, const std::string &why, MQLONG known = MQRC_NONE) {
        *failure = util::Status(code, why);
        if (known != MQRC_NONE)
            failure->withReason(known);
        return Received::FAILED;
    };

    // A following drain looks for a stop at least every STOP_LOOK_MS
    // while it waits: the client's waits go on through a signal.
    auto deadlineFromNow = [&request] {
        return amqp::nowMs() + (request.follow ? qm::STOP_LOOK_MS : waitMsOf(request));
    };
    long long deadline = deadlineFromNow();
    long long delivered = 0;
    for (;;) {
        *got = GotMessage();
        got->delivered = delivered;
        DeliveryWriter writer(client, receiver, definition, request.output, drain, got);
        Taken taken = writer.take(deadline, request.reject, problem);
        switch (taken) {
        case Taken::ABORTED:
            // The sender gave it up; the credit is used, so ask again.
            client.credit(&receiver, 1);
            continue;
        case Taken::CUT_SHORT:
        case Taken::LET_GO:
            // Nothing more is asked of such a broker, or into a spoilt output.
            client.shutDown(true, definition.settleTimeoutMs);
            return failed(util::Code::IO_ERROR, *problem);
        case Taken::EMPTY:
            // The credit asked for stays open: the broker sends as soon as
            // a message comes.
            if (request.follow && !qm::stopAsked()) {
                deadline = deadlineFromNow();
                continue;
            }
            if (!client.shutDown(true, definition.settleTimeoutMs) && delivered > 0) {
                got->warnings.push_back("the broker did not confirm the end of the connection; it "
                                        "may deliver the last messages again");
            }
            return delivered > 0 ? Received::DELIVERED : Received::EMPTY;
        case Taken::LOST:
            return failed(util::Code::UNAVAILABLE,
                          where + *problem + "; a message not yet accepted stays on the broker",
                          MQRC_CONNECTION_BROKEN);
        case Taken::UNDECODABLE:
            if (request.reject) {
                // The broker drops it, or dead-letters it: never again here.
                client.settle(&receiver, PN_REJECTED, "amqp:decode-error", *problem);
                rejected(*problem);
                problem->clear();
                client.credit(&receiver, 1);
                deadline = std::max(deadline, deadlineFromNow());
                continue;
            }
            client.settle(&receiver, PN_RELEASED);
            client.shutDown(true, definition.settleTimeoutMs);
            return failed(util::Code::DAMAGED,
                          *problem + "; the message stays on the broker (get --reject rejects "
                                     "it: a broker such as RabbitMQ then drops it, unless its "
                                     "queue has a dead-letter exchange)");
        case Taken::REFUSED:
            client.settle(&receiver, PN_RELEASED);
            client.shutDown(true, definition.settleTimeoutMs);
            return failed(util::Code::IO_ERROR, *problem + "; the message stays on the broker");
        case Taken::WRITTEN:
            break;
        }
        got->length = writer.length();
        if (writer.dataSections() > 1) {
            got->warnings.push_back(
                "the message's data came in " + std::to_string(writer.dataSections()) +
                " data sections, joined in the order they arrived (RabbitMQ 3.10 hands several "
                "on in reverse order)");
        }
        client.settle(&receiver, PN_ACCEPTED);
        if (drain != nullptr) {
            // The next, with as long again to come.
            delivered++;
            got->delivered = delivered;
            onTaken(*got, writer.written());
            if (qm::stopAsked() || (request.count > 0 && delivered == request.count)) {
                *got = GotMessage();
                got->delivered = delivered;
                if (!client.shutDown(true, definition.settleTimeoutMs)) {
                    got->warnings.push_back("the broker did not confirm the end of the "
                                            "connection; it may deliver the last messages again");
                }
                return Received::DELIVERED;
            }
            client.credit(&receiver, 1);
            deadline = deadlineFromNow();
            continue;
        }
        // The close goes out after the acceptance, and the broker answers
        // it only once it has read what came before.
        if (!client.shutDown(true, definition.settleTimeoutMs)) {
            std::string detail = client.detail();
            got->warnings.push_back(
                detail.empty() ? "the broker did not confirm the end of the connection; it may "
                                 "deliver the message again"
                               : "the connection ended badly after the acceptance (" + detail +
                                     "); the broker may deliver the message again");
        }
        return Received::DELIVERED;
    }
}

} // namespace

Received receiveOne(const amqp::Definition &definition, const GetRequest &request, GotMessage *got,
                    util::Status *failure, const RejectedFunction &rejected)
{
    return receive(definition, request, nullptr, TakenFunction(), got, failure, rejected);
}

Received receiveAll(const amqp::Definition &definition, const GetRequest &request, qm::Drain &drain,
                    const TakenFunction &onTaken, GotMessage *got, util::Status *failure,
                    const RejectedFunction &rejected)
{
    return receive(definition, request, &drain, onTaken, got, failure, rejected);
}

} // namespace brokerqm
