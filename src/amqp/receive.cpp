#include "amqp/receive.h"

#include "amqp/body_sections.h"
#include "amqp/broker_connection.h"
#include "amqp/client.h"
#include "amqp/delivery_mapping.h"
#include "amqp/message_map.h"
#include "mqirules/failure.h"
#include "mqirules/reasons.h"

#include <proton/disposition.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace amqp {

namespace {

// How long a get without --wait gives a broker that does not answer the
// credit with what it has (amqp/flow_watch.h) to send a message.  Not a
// drain of the link: RabbitMQ 3.10 fails the session on one (an internal
// error in its classic queues); a message still on its way when the time is
// up is not accepted, so the broker keeps it.
const long long SHORT_WAIT_MS = 2000;

// How long a wait for the next message lasts: --wait's, or without it
// until the broker's answer that it has none, within the short wait.
long long waitMsOf(const BrenquilGetRequest &request)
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

// A message taken, as the plugin holds it until the sink has seen it.
struct GotMessage {
    MQMD md{};
    uint64_t length = 0;
    BeyondDescriptor beyond;
    // Set when the message was written but the broker may not have seen
    // the acceptance (so it may come again), or when its data was joined
    // from several data sections.
    std::vector<std::string> warnings;
    long long delivered = 0;
};

BrenquilBytes bytesOf(const std::string &text)
{
    return {text.data(), text.size()};
}

// A GotMessage as the sink reads it, pointing into it.
class GotView {
  public:
    explicit GotView(const GotMessage &got)
    {
        view_.md = got.md;
        view_.length = got.length;
        view_.messageId = bytesOf(got.beyond.messageId);
        view_.correlationId = bytesOf(got.beyond.correlationId);
        view_.charset = bytesOf(got.beyond.charset);
        view_.contentType = bytesOf(got.beyond.extras.contentType);
        view_.subject = bytesOf(got.beyond.subject);
        for (const mqirules::Property &property : got.beyond.extras.properties) {
            BrenquilGotProperty given{};
            given.type = static_cast<MQLONG>(property.type);
            given.name = bytesOf(property.name);
            given.text = bytesOf(property.text);
            given.integer = property.integer;
            given.boolean = property.boolean ? 1 : 0;
            given.tag = bytesOf(property.tag);
            properties_.push_back(given);
        }
        for (const std::string &warning : got.warnings)
            warnings_.push_back(bytesOf(warning));
        view_.properties = properties_.data();
        view_.propertyCount = properties_.size();
        view_.warnings = warnings_.data();
        view_.warningCount = warnings_.size();
        view_.delivered = got.delivered;
    }
    const BrenquilGotMessage *get() const { return &view_; }

  private:
    BrenquilGotMessage view_{};
    std::vector<BrenquilGotProperty> properties_;
    std::vector<BrenquilBytes> warnings_;
};

class DeliveryWriter {
  public:
    DeliveryWriter(Client &client, Receiver &receiver, const Definition &definition,
                   const BrenquilGetSink &sink, GotMessage *got)
        : client_(client), receiver_(receiver), definition_(definition), sink_(sink), got_(got),
          sections_(KEPT_LIMIT, static_cast<uint64_t>(definition.maxMsgLength)),
          buffer_(MAX_FRAME_SIZE)
    {
    }

    // whole: a delivery found undecodable is read to its end before
    // UNDECODABLE, so that it can be settled and the next one taken.
    Taken take(long long deadline, bool whole, std::string *problem);
    uint64_t length() const { return length_; }
    int dataSections() const { return sections_.dataSections(); }
    // The kind of failure a REFUSED delivery met: the sink's own where it
    // could not take the data.
    util::Code refusedAs() const { return refusedAs_; }

  private:
    bool described();
    bool write(const char *bytes, size_t size);
    bool opened();
    Walk finishBody();
    bool committed();
    void abandon();
    Taken refuse(Walk walk, std::string *problem);
    bool writesInPlace() const { return sink_.writesInPlace(sink_.context) != 0; }

    Client &client_;
    Receiver &receiver_;
    const Definition &definition_;
    const BrenquilGetSink &sink_;
    GotMessage *got_;
    BodySections sections_;
    std::vector<char> buffer_;
    uint64_t length_ = 0; // of the data handed to the sink
    bool described_ = false;
    bool undecodable_ = false; // its sections before the body cannot be decoded
    std::string refusal_;      // why the body's bytes were not taken
    // What kind of failure the sink's was: a full file system is worth
    // another try, where another failure to write is not.
    util::Code refusalCode_ = util::Code::IO_ERROR;
    util::Code refusedAs_ = util::Code::IO_ERROR;

    void sinkFailed(const BrenquilFailure &why)
    {
        util::Status status = mqirules::fromFailure(why, MQRC_NONE);
        refusal_ = status.cause();
        refusalCode_ = status.code();
    }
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

bool DeliveryWriter::opened()
{
    BrenquilFailure why{};
    if (sink_.open(sink_.context, &why) == 0)
        return true;
    sinkFailed(why);
    return false;
}

bool DeliveryWriter::write(const char *bytes, size_t size)
{
    if (!described() || !opened())
        return false;
    BrenquilFailure why{};
    if (sink_.append(sink_.context, bytes, size, &why) != 0) {
        sinkFailed(why);
        return false;
    }
    length_ += size;
    return true;
}

// Once the whole message is in: a body kept whole goes out now, and a
// message without data still makes its output.
Walk DeliveryWriter::finishBody()
{
    Walk walk = sections_.finish();
    if (walk != Walk::OK)
        return walk;
    if (!described())
        return Walk::STOPPED;
    if (isEncodedBody(sections_.shape())) {
        const std::string &kept = sections_.keptBody();
        if (kept.size() > static_cast<uint64_t>(definition_.maxMsgLength))
            return Walk::BODY_TOO_LONG;
        if (!write(kept.data(), kept.size()))
            return Walk::STOPPED;
    }
    return opened() ? Walk::OK : Walk::STOPPED;
}

bool DeliveryWriter::committed()
{
    got_->length = length_;
    BrenquilFailure why{};
    if (sink_.commit(sink_.context, GotView(*got_).get(), &why) == 0)
        return true;
    sinkFailed(why);
    return false;
}

void DeliveryWriter::abandon()
{
    sink_.abandon(sink_.context);
}

Taken DeliveryWriter::refuse(Walk walk, std::string *problem)
{
    bool undecodable = undecodable_;
    switch (walk) {
    case Walk::STOPPED:
        *problem = refusal_;
        refusedAs_ = refusalCode_;
        break;
    case Walk::BODY_TOO_LONG:
        *problem = "the message is longer than the definition's max-msg-length " +
                   std::to_string(definition_.maxMsgLength);
        break;
    case Walk::KEPT_TOO_LONG:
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
    bool gone = writesInPlace() && length_ > 0;
    if (gone) {
        *problem += ", after " + std::to_string(length_) + " bytes of it had gone to " +
                    sink_.name +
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
        case Arrival::BYTES: {
            // Arriving: each piece gives the rest the settle timeout again.
            begun = true;
            deadline = nowMs() + definition_.settleTimeoutMs;
            if (refused != Taken::WRITTEN)
                break; // the rest of one refused, read to its end
            Walk walk = sections_.feed(buffer_.data(), got, write);
            if (walk == Walk::OK && sections_.shape() != BodyShape::NONE && !described())
                walk = Walk::STOPPED;
            if (walk == Walk::OK)
                break;
            refused = refuse(walk, problem);
            if (refused != Taken::UNDECODABLE || !whole)
                return refused;
            break;
        }
        case Arrival::END: {
            if (refused != Taken::WRITTEN)
                return refused;
            Walk walk = finishBody();
            if (walk != Walk::OK)
                return refuse(walk, problem);
            if (!committed())
                return refuse(Walk::STOPPED, problem);
            return Taken::WRITTEN;
        }
        case Arrival::ABORTED:
            // A reader has what came of it, and takes the end of the output
            // for the end of a message.
            if (writesInPlace()) {
                *problem = "the broker aborted the message after " + std::to_string(length_) +
                           " bytes of it had gone to " + sink_.name +
                           ", which cannot take them back: they are no whole message";
                abandon();
                return Taken::CUT_SHORT;
            }
            abandon();
            return Taken::ABORTED;
        case Arrival::SETTLED:
            *problem = std::string("the broker sent the message settled, on a link that takes "
                                   "none: it is no longer on the broker, and ") +
                       (writesInPlace() ? "what of it went to " + std::string(sink_.name) +
                                              " is no whole message"
                                        : "was not written");
            abandon();
            return Taken::LET_GO;
        case Arrival::EMPTY:
        case Arrival::TIMEOUT:
            abandon();
            if (!begun)
                return Taken::EMPTY;
            *problem = "the message stopped arriving for " +
                       std::to_string(definition_.settleTimeoutMs) + " ms";
            return Taken::REFUSED;
        case Arrival::FAILED:
            abandon();
            *problem = client_.detail();
            return Taken::LOST;
        }
    }
}

enum class Received { DELIVERED, EMPTY, FAILED };

// One message into the sink, or, with request.drain, each until none
// comes; *got: the last one, or what is said of the end.
Received receiveInto(const Definition &definition, const BrenquilGetRequest &request,
                     const BrenquilGetSink &sink, GotMessage *got, util::Status *failure)
{
    auto stopAsked = [&sink] { return sink.stopAsked(sink.context) != 0; };
    Client client;
    *failure = connectToBroker(client, definition, Traffic::RECEIVING);
    if (*failure != util::Status::OK)
        return Received::FAILED;
    std::string where = client.url() != nullptr ? shownUrl(client.url()->text) + ": " : "";
    std::string address = queueAddress(definition, request.queue);
    Receiver receiver;
    // A following drain waits on whatever the broker says.
    receiver.endsWhenEmpty = request.waitMs == 0 && request.follow == 0;
    MQLONG reason = client.openReceiver(&receiver, address, definition.connectTimeoutMs);
    if (reason != MQRC_NONE) {
        *failure = brokerFailure(client, definition, reason, LinkUse::TAKE, address);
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

    // A following drain looks for a stop at least every stopLookMs
    // while it waits: the client's waits go on through a signal.
    auto deadlineFromNow = [&request] {
        return nowMs() + (request.follow != 0 ? request.stopLookMs : waitMsOf(request));
    };
    long long deadline = deadlineFromNow();
    long long delivered = 0;
    for (;;) {
        *got = GotMessage();
        got->delivered = delivered;
        DeliveryWriter writer(client, receiver, definition, sink, got);
        Taken taken = writer.take(deadline, request.reject != 0, problem);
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
            if (request.follow != 0 && !stopAsked()) {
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
            if (request.reject != 0) {
                // The broker drops it, or dead-letters it: never again here.
                client.settle(&receiver, PN_REJECTED, "amqp:decode-error", *problem);
                sink.rejected(sink.context, problem->data(), problem->size());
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
            return failed(writer.refusedAs(), *problem + "; the message stays on the broker");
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
        if (request.drain != 0) {
            // The next, with as long again to come.
            delivered++;
            got->delivered = delivered;
            sink.taken(sink.context, GotView(*got).get());
            if (stopAsked() || (request.count > 0 && delivered == request.count)) {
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

int receive(const Definition &definition, const BrenquilGetRequest &request,
            const BrenquilGetSink &sink, long long *delivered, util::Status *failure)
{
    GotMessage got;
    Received received = receiveInto(definition, request, sink, &got, failure);
    *delivered = got.delivered;
    if (received == Received::DELIVERED && request.drain == 0) {
        got.delivered = 1;
        *delivered = 1;
        sink.taken(sink.context, GotView(got).get());
        return BRENQUIL_GET_DELIVERED;
    }
    for (const std::string &warning : got.warnings)
        sink.warned(sink.context, warning.data(), warning.size());
    switch (received) {
    case Received::DELIVERED:
        return BRENQUIL_GET_DELIVERED;
    case Received::EMPTY:
        return BRENQUIL_GET_EMPTY;
    case Received::FAILED:
        break;
    }
    return BRENQUIL_GET_FAILED;
}

} // namespace amqp
