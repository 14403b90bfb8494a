// The sections of an AMQP 1.0 message as its bytes arrive, for a receiver
// that writes the body out without holding it.  The bytes of data sections,
// and of an amqp-value string or binary, are handed on as they come; every
// other section is kept whole (bounded) and checked with Proton's decoder,
// so that the sections before the body can be decoded by Proton too.
//
// Our own code reads only what frames a section: the described-type
// constructor, the section's descriptor (its code, or its symbol), and the
// constructor and size of its value, which say where the section ends.  A
// section of no kind a message has, or out of a message's order (head,
// body, footer), makes the message DAMAGED.  The head is kept with each
// descriptor as its code, which is all Proton's decoder reads.
#ifndef BRENQUIL_AMQP_BODY_SECTIONS_H
#define BRENQUIL_AMQP_BODY_SECTIONS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace amqp {

// What the body is made of, told apart at its first section.
enum class BodyShape {
    NONE,       // no body section so far
    DATA,       // data sections: their bytes, in order
    STRING,     // an amqp-value holding a string: its UTF-8 bytes
    BINARY,     // an amqp-value holding binary: its bytes
    NULL_VALUE, // an amqp-value null: no bytes at all
    VALUE,      // an amqp-value of any other type, kept whole
    SEQUENCE    // amqp-sequence sections, kept whole
};

enum class Walk {
    OK,
    DAMAGED,       // not a message: problem() says why
    BODY_TOO_LONG, // more body bytes than bodyLimit
    KEPT_TOO_LONG, // more bytes kept than keptLimit
    STOPPED        // the receiver of the body's bytes said no
};

class BodySections {
  public:
    // Takes body bytes as they come; false stops the walk.
    using BodyBytes = std::function<bool(const char *bytes, size_t size)>;

    // keptLimit: the most bytes of sections kept whole (those before the
    // body, a body that is not handed on, a footer); bodyLimit: the most
    // bytes handed on.
    BodySections(size_t keptLimit, uint64_t bodyLimit);

    // The next bytes of the message, in any pieces.
    Walk feed(const char *bytes, size_t size, const BodyBytes &body);
    // The message ended: OK when it ended where a section does.
    Walk finish();

    BodyShape shape() const { return shape_; }
    // The sections before the body, their descriptors as codes: a message
    // without a body, empty when it came without a head.
    const std::string &head() const { return head_; }
    // The body's sections as they came, for the shapes that are kept.
    const std::string &keptBody() const { return keptBody_; }
    uint64_t bodyLength() const { return bodyLength_; }
    // How many data sections the body was made of.
    int dataSections() const { return dataSections_; }
    const std::string &problem() const { return problem_; }

  private:
    Walk fail(Walk walk, const std::string &why);
    Walk keptTooLong();
    // Reads the framing of the section begun in section_ and sets its
    // course, or asks for more of its bytes (needed_).
    Walk frame();
    Walk endKeptSection();

    size_t keptLimit_;
    uint64_t bodyLimit_;
    size_t keptBytes_ = 0;
    BodyShape shape_ = BodyShape::NONE;
    bool bodyBegun_ = false;
    std::string head_;
    std::string keptBody_;
    uint64_t bodyLength_ = 0;
    int dataSections_ = 0;
    std::string problem_;

    // The section in progress: its first bytes, or all of it when it is
    // kept; needed_ more are wanted before the next step.
    std::string section_;
    size_t needed_ = 0;
    bool framed_ = false;    // its length is known
    uint64_t streaming_ = 0; // body bytes of it still to hand on
    uint64_t sectionCode_ = 0;
    size_t valueAt_ = 0;    // where its value begins, after the descriptor
    uint64_t lastCode_ = 0; // the section before it, for their order
    bool failed_ = false;
};

} // namespace amqp

#endif
