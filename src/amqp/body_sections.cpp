#include "amqp/body_sections.h"

#include <proton/codec.h>

#include <algorithm>

namespace amqp {

namespace {

// Section codes of an AMQP 1.0 message (descriptors 0x70 to 0x78), in the
// order a message holds them: the head up to application-properties, the
// body, the footer.
const uint64_t LAST_HEAD_SECTION = 0x74;
const uint64_t DATA_SECTION = 0x75;
const uint64_t SEQUENCE_SECTION = 0x76;
const uint64_t VALUE_SECTION = 0x77;
const uint64_t FOOTER_SECTION = 0x78;
const uint64_t NOT_A_CODE = ~uint64_t{0};

// A descriptor may also be written as its symbol.
const struct {
    const char *symbol;
    uint64_t code;
} SECTION_SYMBOLS[] = {{"amqp:header:list", 0x70},
                       {"amqp:delivery-annotations:map", 0x71},
                       {"amqp:message-annotations:map", 0x72},
                       {"amqp:properties:list", 0x73},
                       {"amqp:application-properties:map", 0x74},
                       {"amqp:data:binary", DATA_SECTION},
                       {"amqp:amqp-sequence:list", SEQUENCE_SECTION},
                       {"amqp:amqp-value:*", VALUE_SECTION},
                       {"amqp:footer:map", FOOTER_SECTION}};

// Described types within described types: more than a message needs.
const int MAX_NESTING = 4;

uint64_t bigEndian(const unsigned char *bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; i++)
        value = value << 8 | bytes[i];
    return value;
}

enum class Extent { KNOWN, WANTS_MORE, INVALID };

// How many bytes the encoded value at bytes takes, from its constructor
// and size alone (a described value from its descriptor's bytes, then its
// value's constructor and size).  WANTS_MORE sets *wanted to the bytes
// needed to tell, counted from bytes.
Extent extentOf(const unsigned char *bytes, size_t have, int nesting, size_t *wanted,
                uint64_t *length)
{
    if (have < 1) {
        *wanted = 1;
        return Extent::WANTS_MORE;
    }
    unsigned char code = bytes[0];
    if (code == 0x00) {
        if (nesting == 0)
            return Extent::INVALID;
        uint64_t descriptor = 0;
        Extent extent = extentOf(bytes + 1, have - 1, nesting - 1, wanted, &descriptor);
        if (extent != Extent::KNOWN) {
            *wanted += 1;
            return extent;
        }
        // The whole descriptor, before the value's constructor.
        if (have < 1 + descriptor) {
            *wanted = static_cast<size_t>(1 + descriptor);
            return Extent::WANTS_MORE;
        }
        uint64_t value = 0;
        size_t at = static_cast<size_t>(1 + descriptor);
        extent = extentOf(bytes + at, have - at, nesting - 1, wanted, &value);
        if (extent == Extent::WANTS_MORE)
            *wanted += at;
        *length = at + value;
        return extent;
    }
    // The upper four bits give the width: fixed, or a size of one or four
    // bytes in front of the content.
    static const int FIXED_WIDTH[] = {0, 1, 2, 4, 8, 16};
    unsigned category = code >> 4;
    if (category < 0x4)
        return Extent::INVALID;
    if (category <= 0x9) {
        *length = 1 + static_cast<uint64_t>(FIXED_WIDTH[category - 0x4]);
        return Extent::KNOWN;
    }
    size_t sizeWidth = category % 2 == 0 ? 1 : 4; // 0xa, 0xc, 0xe: one byte
    if (have < 1 + sizeWidth) {
        *wanted = 1 + sizeWidth;
        return Extent::WANTS_MORE;
    }
    *length = 1 + sizeWidth + bigEndian(bytes + 1, sizeWidth);
    return Extent::KNOWN;
}

bool isBinary(unsigned char constructor)
{
    return constructor == 0xa0 || constructor == 0xb0;
}

bool isString(unsigned char constructor)
{
    return constructor == 0xa1 || constructor == 0xb1;
}

const unsigned char NULL_CONSTRUCTOR = 0x40;

// The section a descriptor of length bytes names, whether as a small or a
// full ulong or as a sym8 or sym32; NOT_A_CODE for anything else.
uint64_t sectionCodeOf(const unsigned char *descriptor, size_t length)
{
    uint64_t code = NOT_A_CODE;
    if (descriptor[0] == 0x53 && length == 2) {
        code = descriptor[1];
    } else if (descriptor[0] == 0x80 && length == 9) {
        code = bigEndian(descriptor + 1, 8);
    } else if ((descriptor[0] == 0xa3 && length >= 2) || (descriptor[0] == 0xb3 && length >= 5)) {
        size_t at = descriptor[0] == 0xa3 ? 2 : 5;
        std::string symbol(reinterpret_cast<const char *>(descriptor) + at, length - at);
        for (const auto &section : SECTION_SYMBOLS) {
            if (symbol == section.symbol)
                code = section.code;
        }
    }
    return code >= 0x70 && code <= FOOTER_SECTION ? code : NOT_A_CODE;
}

} // namespace

BodySections::BodySections(size_t keptLimit, uint64_t bodyLimit)
    : keptLimit_(keptLimit), bodyLimit_(bodyLimit)
{
}

Walk BodySections::fail(Walk walk, const std::string &why)
{
    failed_ = true;
    problem_ = why;
    return walk;
}

Walk BodySections::keptTooLong()
{
    return fail(Walk::KEPT_TOO_LONG, "the message's sections beside its body take more than " +
                                         std::to_string(keptLimit_) + " bytes");
}

Walk BodySections::feed(const char *bytes, size_t size, const BodyBytes &body)
{
    if (failed_)
        return Walk::DAMAGED;
    while (size > 0) {
        if (streaming_ > 0) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(size, streaming_));
            if (!body(bytes, count))
                return fail(Walk::STOPPED, "the body's bytes were not taken");
            bytes += count;
            size -= count;
            streaming_ -= count;
            continue;
        }
        if (needed_ == 0)
            needed_ = 1; // a section begins
        size_t count = std::min(size, needed_);
        section_.append(bytes, count);
        bytes += count;
        size -= count;
        needed_ -= count;
        if (needed_ > 0)
            continue;
        Walk walk = framed_ ? endKeptSection() : frame();
        if (walk != Walk::OK)
            return walk;
    }
    return Walk::OK;
}

Walk BodySections::frame()
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(section_.data());
    size_t have = section_.size();
    if (bytes[0] != 0x00)
        return fail(Walk::DAMAGED, "a section of the message is not a described value");
    size_t wanted = 0;
    uint64_t length = 0;
    Extent extent = extentOf(bytes, have, MAX_NESTING, &wanted, &length);
    if (extent == Extent::INVALID)
        return fail(Walk::DAMAGED, "a section of the message has no valid constructor");
    if (extent == Extent::WANTS_MORE) {
        // What frames a section is kept only until it is read.
        if (wanted > keptLimit_)
            return keptTooLong();
        needed_ = wanted - have;
        return Walk::OK;
    }
    // The descriptor and the value's constructor are in: which section it
    // is, and whether it stands where a message may have it.  A section
    // not understood is refused, never passed over: it may hold the data.
    uint64_t descriptorLength = 0;
    extentOf(bytes + 1, have - 1, MAX_NESTING - 1, &wanted, &descriptorLength);
    sectionCode_ = sectionCodeOf(bytes + 1, static_cast<size_t>(descriptorLength));
    if (sectionCode_ == NOT_A_CODE)
        return fail(Walk::DAMAGED, "a section of the message is of no kind a message has");
    bool inPlace =
        sectionCode_ <= LAST_HEAD_SECTION ? sectionCode_ > lastCode_ : lastCode_ < FOOTER_SECTION;
    if (!inPlace)
        return fail(Walk::DAMAGED, "a section of the message stands out of its place");
    lastCode_ = sectionCode_;
    valueAt_ = static_cast<size_t>(1 + descriptorLength);
    unsigned char constructor = bytes[valueAt_];

    bool isBody = sectionCode_ == DATA_SECTION || sectionCode_ == VALUE_SECTION ||
                  sectionCode_ == SEQUENCE_SECTION;
    if (isBody) {
        BodyShape shape = sectionCode_ == DATA_SECTION       ? BodyShape::DATA
                          : sectionCode_ == SEQUENCE_SECTION ? BodyShape::SEQUENCE
                          : isBinary(constructor)            ? BodyShape::BINARY
                          : isString(constructor)            ? BodyShape::STRING
                          : constructor == NULL_CONSTRUCTOR  ? BodyShape::NULL_VALUE
                                                             : BodyShape::VALUE;
        if (shape == BodyShape::DATA && !isBinary(constructor))
            return fail(Walk::DAMAGED, "a data section of the message holds no binary");
        // Data and sequence sections may follow their own kind; an
        // amqp-value stands alone.
        if (bodyBegun_ && (shape != shape_ || sectionCode_ == VALUE_SECTION))
            return fail(Walk::DAMAGED, "the message's body mixes sections of different kinds");
        bodyBegun_ = true;
        shape_ = shape;
        if (shape == BodyShape::DATA)
            dataSections_++;
        if (shape == BodyShape::DATA || shape == BodyShape::STRING || shape == BodyShape::BINARY) {
            uint64_t content = length - have;
            if (content > bodyLimit_ - bodyLength_) {
                return fail(Walk::BODY_TOO_LONG, "the message's body is longer than " +
                                                     std::to_string(bodyLimit_) + " bytes");
            }
            bodyLength_ += content;
            streaming_ = content;
            section_.clear();
            return Walk::OK;
        }
    }
    if (length > keptLimit_ - keptBytes_)
        return keptTooLong();
    framed_ = true;
    needed_ = static_cast<size_t>(length) - have;
    return needed_ == 0 ? endKeptSection() : Walk::OK;
}

Walk BodySections::endKeptSection()
{
    pn_data_t *data = pn_data(0);
    if (data == nullptr)
        return fail(Walk::DAMAGED, "no memory to decode a section");
    ssize_t used = pn_data_decode(data, section_.data(), section_.size());
    pn_data_free(data);
    if (used < 0 || static_cast<size_t>(used) != section_.size())
        return fail(Walk::DAMAGED, "a section of the message cannot be decoded");
    keptBytes_ += section_.size();
    if (sectionCode_ <= LAST_HEAD_SECTION) {
        // Proton reads a descriptor written as its code alone.
        head_ += std::string("\x00\x53", 2) + static_cast<char>(sectionCode_);
        head_.append(section_, valueAt_, std::string::npos);
    } else if (sectionCode_ == VALUE_SECTION || sectionCode_ == SEQUENCE_SECTION) {
        keptBody_ += section_;
    }
    // A footer is checked and left out.
    section_.clear();
    framed_ = false;
    return Walk::OK;
}

Walk BodySections::finish()
{
    if (failed_)
        return Walk::DAMAGED;
    if (streaming_ > 0 || !section_.empty())
        return fail(Walk::DAMAGED, "the message ends inside a section");
    return Walk::OK;
}

} // namespace amqp
