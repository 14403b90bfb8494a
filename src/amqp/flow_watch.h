// What the broker says of a link's queue in its flow frames, read from the
// bytes on their way into Proton's engine: Proton keeps a receiving link's
// credit and delivery count from a flow, but not the sender's "available",
// the one word a broker gives of how many messages it holds for the link.
//
// RabbitMQ 3.10 answers each flow of credit with a flow of its own at once,
// before any transfer, its available the messages left beyond those the
// credit takes, on classic and quorum queues alike (client_receive.cpp says
// how a get reads it); a drain, the other way to hear of an empty queue,
// ends the session on a classic queue.
//
// The stream, as the AMQP 1.0 standard frames it (section 2.3): protocol
// headers of 8 bytes ("AMQP", then the protocol id and version), and frames
// of a 4-byte size (the whole frame's, big-endian), a data offset in 4-byte
// words, a type (0 AMQP, 1 SASL) and a channel; a frame's performative is
// a described list.  Only frames small enough to be a flow are decoded.
#ifndef BRENQUIL_AMQP_FLOW_WATCH_H
#define BRENQUIL_AMQP_FLOW_WATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace amqp {

class FlowWatch {
  public:
    // Bytes as they arrive, in order, in pieces of any size.
    void feed(const char *bytes, size_t size);

    // Link flows seen so far (those that name a handle).
    uint64_t linkFlows() const { return linkFlows_; }
    // The last link flow's fields; available is -1 where it had none.
    long long lastAvailable() const { return available_; }
    long long lastCredit() const { return credit_; }

  private:
    void frameHeaderDone();
    void flowDone();

    char head_[8] = {};
    size_t headGot_ = 0;
    // Of the frame under way: what is left of it, and whether its body is
    // kept to be decoded.
    size_t left_ = 0;
    size_t skip_ = 0; // its extended header
    bool keeping_ = false;
    std::string body_;

    uint64_t linkFlows_ = 0;
    long long available_ = -1;
    long long credit_ = -1;
};

} // namespace amqp

#endif
