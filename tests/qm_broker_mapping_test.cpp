// What brenquil-qm get makes of a message as it arrives: the body's bytes
// in the order of their sections, and the descriptor's defaults.
#include "amqp/body_sections.h"
#include "amqp/delivery_mapping.h"
#include "amqp/sections.h"

#include <proton/codec.h>
#include <proton/message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The size passed to pn_message_encode is the room in the buffer on the way in and the bytes
// written on the way out, so the string returned holds the encoding alone. Encodings contain NUL
// bytes, hence the string built with an explicit length. A message that needs more than 4096 bytes
// fails the expectation here.
std::string encode(pn_message_t *message)
{
    std::vector<char> buffer(4096);
    size_t size = buffer.size();
    EXPECT_EQ(pn_message_encode(message, buffer.data(), &size), 0);
    return std::string(buffer.data(), size);
}

// The outcome of one pass of decode. The descriptor starts from the same initial state in every
// pass, so two passes that set the same fields leave equal bytes, which the memcmp in decode
// relies on.
struct Decoded {
    bool ok = false;
    MQMD md = {};
    // What describeDelivery reports beside the descriptor: here the tests read the ids with their
    // types and the name of a character set it did not know.
    amqp::BeyondDescriptor unheld;
    std::string data;
    std::string problem;
};

// As get takes it: walked as it arrives (in pieces of one byte too), then
// described.
Decoded decode(const std::string &bytes)
{
    // The definition supplies what a message leaves open: its ccsid is the 819 expected wherever
    // nothing names a character set, its name becomes ReplyToQMgr, and its address is the template
    // a reply address is matched against.
    amqp::Definition definition;
    definition.name = "HUB";
    definition.ccsid = 819;
    definition.address = "/amq/queue/{queue}";
    Decoded whole;
    // The whole input goes first because its result is what the pass of single bytes is compared
    // with. Any section header or length is then split at every possible place, and a walk that
    // loses its state between two calls of feed shows up as a difference.
    for (size_t piece : {bytes.size(), size_t{1}}) {
        Decoded out;
        amqp::BodySections sections(1 << 20, 1 << 20);
        amqp::Walk walk = amqp::Walk::OK;
        // The walk stops at the first result other than OK, so nothing is fed after a failure. The
        // last piece is cut to what is left of the input.
        for (size_t at = 0; at < bytes.size() && walk == amqp::Walk::OK; at += piece) {
            walk = sections.feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                                 [&](const char *body, size_t size) {
                                     out.data.append(body, size);
                                     return true;
                                 });
        }
        // Only the end of the input can show that a section was left incomplete, so finish is
        // asked once all bytes have been accepted, and not after a failed feed.
        if (walk == amqp::Walk::OK)
            walk = sections.finish();
        out.problem = sections.problem();
        // The && keeps describeDelivery from running on a head and shape that a failed walk left
        // half filled. The problem is copied from the walk before this, so that describeDelivery
        // can put its own in its place.
        out.ok = walk == amqp::Walk::OK &&
                 amqp::describeDelivery(sections.head(), sections.shape(), definition, &out.md,
                                        &out.unheld, &out.problem);
        // A body that does not stream is written whole at its end.
        if (out.ok && amqp::isEncodedBody(sections.shape()))
            out.data = sections.keptBody();
        if (piece != bytes.size()) {
            EXPECT_EQ(out.ok, whole.ok);
            EXPECT_EQ(out.data, whole.data);
            // The descriptor is compared as raw bytes, which covers all its fields, those no test
            // looks at by name included.
            EXPECT_EQ(memcmp(&out.md, &whole.md, sizeof out.md), 0);
        } else {
            whole = out;
        }
    }
    return whole;
}

TEST(BrokerMapping, SeveralDataSectionsAreJoinedInTheirOrder)
{
    pn_message_t *message = pn_message();
    pn_message_set_inferred(message, true);
    // With inferred set, Proton writes a binary body as a data section rather than as a value
    // section holding a binary. The two sections appended below therefore continue a body of the
    // same kind.
    pn_data_put_binary(pn_message_body(message), pn_bytes(2, "ab"));
    std::string head = encode(message);
    pn_message_free(message);
    // An encoded message is a plain run of sections, so more can be appended to it as bytes. The
    // pieces "ab", "c\0d" and "ef" give seven bytes. The lengths are explicit because a C string
    // would end at the NUL.
    Decoded three = decode(head + binary(0x75, std::string("c\0d", 3)) + binary(0x75, "ef"));
    ASSERT_TRUE(three.ok) << three.problem;
    EXPECT_EQ(three.data, std::string("abc\0def", 7));
    EXPECT_EQ(std::string(three.md.Format, 8), "        ");
    EXPECT_EQ(three.md.CodedCharSetId, 819) << "the definition's, for bytes of unknown text";
    EXPECT_EQ(three.md.MsgType, MQMT_DATAGRAM);
    EXPECT_EQ(three.md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(three.md.Priority, 4) << "AMQP's own default";
}

// Every body that decodes is delivered: bytes where it has them, nothing
// for a null, and otherwise the encoding of its sections, said by Format.
TEST(BrokerMapping, EveryBodyThatDecodesIsDelivered)
{
    pn_message_t *plain = pn_message();
    // The encoding of a message given no body, used as the start of every case: the sections
    // appended to it are the body, and on its own it is the "no body" case.
    const std::string head = encode(plain);
    pn_message_free(plain);
    // In Proton's codec a map or list is filled between enter and exit, with keys and values of a
    // map put in turn. Without enter the values would follow the map instead of going into it.
    auto map = [](pn_data_t *d) {
        pn_data_put_map(d);
        pn_data_enter(d);
        pn_data_put_string(d, pn_bytes(1, "k"));
        pn_data_put_int(d, 1);
        pn_data_exit(d);
    };
    auto list = [](pn_data_t *d) {
        pn_data_put_list(d);
        pn_data_enter(d);
        pn_data_put_string(d, pn_bytes(1, "a"));
        pn_data_put_long(d, 7);
        pn_data_exit(d);
    };
    // These encodings are kept because they serve twice, as part of the message and as the data
    // expected. A map, an int or a sequence has no bytes of its own to deliver, so its section is
    // expected back byte for byte, descriptor included.
    const std::string mapValue = section(0x77, map);
    const std::string intValue = section(0x77, [](pn_data_t *d) { pn_data_put_int(d, -5); });
    const std::string sequence = section(0x76, list);
    struct Case {
        const char *name;
        std::string message;
        std::string data;
        const char *format;
        MQLONG ccsid;
    };
    // An AMQP string is UTF-8 by definition, so the first case gets 1208 and MQSTR without any
    // content type. The other cases name no character set and keep 819. Format is compared as
    // eight characters, hence the blanks that pad it.
    const Case cases[] = {
        {"string",
         head +
             section(0x77, [](pn_data_t *d) { pn_data_put_string(d, pn_bytes(4, "t\xc3\xa9x")); }),
         "t\xc3\xa9x", "MQSTR   ", 1208},
        {"binary",
         head + section(0x77, [](pn_data_t *d) { pn_data_put_binary(d, pn_bytes(3, "\0\1\2")); }),
         std::string("\0\1\2", 3), "        ", 819},
        {"null", head + section(0x77, [](pn_data_t *d) { pn_data_put_null(d); }), "", "        ",
         819},
        {"no body", head, "", "        ", 819},
        {"map", head + mapValue, mapValue, "AMQPBODY", 819},
        {"int", head + intValue, intValue, "AMQPBODY", 819},
        {"two sequence sections", head + sequence + sequence, sequence + sequence, "AMQPBODY", 819},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.message);
        ASSERT_TRUE(d.ok) << d.problem;
        // Compared with EXPECT_TRUE so that a failure prints the two sizes and not the binary
        // data.
        EXPECT_TRUE(d.data == c.data) << d.data.size() << " bytes, not " << c.data.size();
        EXPECT_EQ(std::string(d.md.Format, 8), c.format);
        EXPECT_EQ(d.md.CodedCharSetId, c.ccsid);
    }
}

// The character set of text, from its content type or our property of any
// integer type; one that no row names keeps the definition's (819 here).
TEST(BrokerMapping, TheCharacterSetOfTextIsTakenFromTheMessage)
{
    struct Case {
        const char *contentType;
        const char *property; // CodedCharSetId as this type, or null
        long long value;
        const char *format;
        MQLONG ccsid;
        const char *unknown;
    };
    // Names match in any case, quoted or not, and after other parameters; text without a charset
    // is 1208. The property outranks the content type: 1252 wins over utf-8. A charset on
    // application/json is passed over. 1LL << 40 does not fit the 32 bits of an MQLONG and a
    // string is no integer, so both leave 819. Only koi8-r is reported as unknown.
    const Case cases[] = {
        {"text/plain; charset=iso-8859-1", nullptr, 0, "MQSTR   ", 819, ""},
        {"text/plain;charset=\"US-ASCII\"", nullptr, 0, "MQSTR   ", 367, ""},
        {"Text/HTML; level=1; charset=utf-16le", nullptr, 0, "MQSTR   ", 1202, ""},
        {"text/plain", nullptr, 0, "MQSTR   ", 1208, ""},
        {"text/plain; charset=koi8-r", nullptr, 0, "MQSTR   ", 819, "koi8-r"},
        {"application/json; charset=utf-8", nullptr, 0, "        ", 819, ""},
        {nullptr, "long", 1208, "        ", 1208, ""},
        {nullptr, "ulong", 367, "        ", 367, ""},
        {nullptr, "short", 37, "        ", 37, ""},
        {nullptr, "ubyte", 37, "        ", 37, ""},
        {nullptr, "byte", 37, "        ", 37, ""},
        {"text/plain; charset=utf-8", "long", 1252, "MQSTR   ", 1252, ""},
        {nullptr, "long", 1LL << 40, "        ", 819, ""},
        {nullptr, "string", 0, "        ", 819, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.contentType != nullptr ? c.contentType : "-") + " " +
                     (c.property != nullptr ? c.property : "-"));
        pn_message_t *message = pn_message();
        if (c.contentType != nullptr)
            pn_message_set_content_type(message, c.contentType);
        if (c.property != nullptr) {
            pn_data_t *p = pn_message_properties(message);
            pn_data_put_map(p);
            pn_data_enter(p);
            // 23 is the length of the name without its NUL; it must change with the name, or the
            // key would be cut or run past its end.
            pn_data_put_string(p, pn_bytes(23, "brenquil_CodedCharSetId"));
            std::string type = c.property;
            if (type == "long") {
                pn_data_put_long(p, c.value);
            } else if (type == "ulong") {
                pn_data_put_ulong(p, static_cast<uint64_t>(c.value));
            } else if (type == "short") {
                pn_data_put_short(p, static_cast<int16_t>(c.value));
            } else if (type == "ubyte") {
                pn_data_put_ubyte(p, static_cast<uint8_t>(c.value));
            } else if (type == "byte") {
                pn_data_put_byte(p, static_cast<int8_t>(c.value));
            } else {
                // The text is a number that would be valid as an integer, so the 819 expected
                // shows that a string is not parsed.
                pn_data_put_string(p, pn_bytes(4, "1208"));
            }
            pn_data_exit(p);
        }
        // The body is sent as a data section, which says nothing about text. MQSTR in a row can
        // therefore come only from the content type.
        pn_message_set_inferred(message, true);
        pn_data_put_binary(pn_message_body(message), pn_bytes(2, "hi"));
        Decoded d = decode(encode(message));
        pn_message_free(message);
        ASSERT_TRUE(d.ok) << d.problem;
        EXPECT_EQ(std::string(d.md.Format, 8), c.format);
        EXPECT_EQ(d.md.CodedCharSetId, c.ccsid);
        EXPECT_EQ(d.unheld.charset, c.unknown);
    }
}

// Ids of either form of ours, and of other senders: the field holds what
// it can (a string longer than it is cut there), and every id is also
// shown whole with its type, as put --correlation-id takes it back.
TEST(BrokerMapping, IdsOfEveryTypeAndStringsBeyondTheField)
{
    const std::string bytes = "0123456789abcdefghijklmn"; // 24
    const std::string hex = "303132333435363738396162636465666768696a6b6c6d6e";
    const std::string uuid = "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f";
    const std::string jms = "ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1";
    struct Case {
        const char *name;
        pn_type_t type;
        std::string id;
        std::string field; // the first bytes of the 24
        std::string shown;
    };
    // "ID:" and 48 hex digits is turned back into 24 bytes; in capitals too, where 3A gives ':' as
    // the first byte. With 46 digits it is ordinary text, and the field takes "ID:" and the first
    // 21 digits. A ulong goes in as its decimal text, 20 characters for the largest one. The id
    // shown keeps the sender's spelling, capitals included.
    const Case cases[] = {
        {"interoperable", PN_STRING, "ID:" + hex, bytes, "string:ID:" + hex},
        {"interoperable in capitals", PN_STRING, "ID:" + std::string(hex).replace(0, 2, "3A"),
         ":" + bytes.substr(1), "string:ID:3A" + hex.substr(2)},
        {"original", PN_BINARY, bytes, bytes, "binary:" + hex},
        {"a short string", PN_STRING, "ID:order-17", "ID:order-17", "string:ID:order-17"},
        {"a long string", PN_STRING, jms, jms.substr(0, 24), "string:" + jms},
        {"ID: and hex of the wrong length", PN_STRING, "ID:" + hex.substr(2),
         ("ID:" + hex.substr(2)).substr(0, 24), "string:ID:" + hex.substr(2)},
        {"a uuid", PN_UUID, uuid, uuid, "uuid:10111213-1415-1617-1819-1a1b1c1d1e1f"},
        {"a ulong", PN_ULONG, "18446744073709551615", "18446744073709551615",
         "ulong:18446744073709551615"},
        {"a short binary", PN_BINARY, std::string("\0\x01", 2), std::string("\0\x01", 2),
         "binary:0001"},
        {"an empty string", PN_STRING, "", "", "string:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool correlation : {false, true}) {
            pn_message_t *message = pn_message();
            pn_msgid_t id;
            id.type = c.type;
            if (c.type == PN_UUID) {
                memcpy(id.u.as_uuid.bytes, c.id.data(), 16);
            } else if (c.type == PN_ULONG) {
                id.u.as_ulong = std::stoull(c.id);
            } else {
                // Strings and binaries share this member of the union and differ in the type
                // alone. The bytes are borrowed from the case, which outlives the message.
                id.u.as_bytes = pn_bytes(c.id.size(), c.id.data());
            }
            if (correlation) {
                pn_message_set_correlation_id(message, id);
            } else {
                pn_message_set_id(message, id);
            }
            Decoded d = decode(encode(message));
            pn_message_free(message);
            ASSERT_TRUE(d.ok) << d.problem;
            const MQBYTE *field = correlation ? d.md.CorrelId : d.md.MsgId;
            // A shorter id is followed by NUL bytes up to 24. No field in the table is longer than
            // 24, so the unsigned subtraction cannot wrap.
            std::string expected = c.field + std::string(24 - c.field.size(), '\0');
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(field), 24), expected);
            EXPECT_EQ(correlation ? d.unheld.correlationId : d.unheld.messageId, c.shown);
            EXPECT_EQ(correlation ? d.unheld.messageId : d.unheld.correlationId, "")
                << "none shown for an id the message lacks";
        }
    }
}

// A creation time stands for the put time where it fits PutDate (up to the
// end of 9999, in milliseconds); beyond, or in microseconds, as some
// senders write it, both stay blank as for a message without one.  A ttl
// is Expiry in tenths of a second, rounded up, up to the largest ttl.
TEST(BrokerMapping, TimesAndTtlsAtTheirLimits)
{
    // Blank here means eight NUL bytes, not spaces.
    const std::string blank(8, '\0');
    // PutTime ends in hundredths, cut and not rounded: 120 ms gives 12, 1 ms gives 00 and 999 ms
    // gives 99. The fourth row is one millisecond after the third and already needs a year of five
    // digits. A time before 1970 stays blank too.
    const struct {
        pn_timestamp_t created;
        std::string date;
        std::string time;
    } times[] = {
        {1766390400120, "20251222", "08000012"},
        {1, "19700101", "00000000"},
        {253402300799999, "99991231", "23595999"},
        {253402300800000, blank, blank},
        {1766390400120000, blank, blank},
        {pn_timestamp_t{1} << 62, blank, blank},
        {-1766390400120, blank, blank},
    };
    for (const auto &t : times) {
        SCOPED_TRACE(t.created);
        pn_message_t *message = pn_message();
        pn_message_set_creation_time(message, t.created);
        Decoded d = decode(encode(message));
        pn_message_free(message);
        ASSERT_TRUE(d.ok) << d.problem;
        EXPECT_EQ(std::string(d.md.PutDate, 8), t.date);
        EXPECT_EQ(std::string(d.md.PutTime, 8), t.time);
    }
    // 101 ms is 1.01 tenths and becomes 2. The last two rows sit at the edge of 32 bits: 99 can
    // still be added to 4294967196, but 4294967295 + 99 would wrap to 98 and give an Expiry of 0.
    // A ttl of 0 means none, not one that has run out.
    const struct {
        pn_millis_t ttl;
        MQLONG expiry;
    } ttls[] = {
        {0, MQEI_UNLIMITED},    {1, 1}, {100, 1}, {101, 2}, {1500, 15}, {4294967196u, 42949672},
        {4294967295u, 42949673}};
    for (const auto &t : ttls) {
        SCOPED_TRACE(t.ttl);
        pn_message_t *message = pn_message();
        pn_message_set_ttl(message, t.ttl);
        Decoded d = decode(encode(message));
        pn_message_free(message);
        ASSERT_TRUE(d.ok) << d.problem;
        EXPECT_EQ(d.md.Expiry, t.expiry);
    }
}

TEST(BrokerMapping, ReplyToGoesBackThroughTheTemplateAndDamageIsRefused)
{
    pn_message_t *message = pn_message();
    pn_message_set_reply_to(message, "/amq/queue/orders.reply");
    pn_message_set_creation_time(message, 1766390400120);
    Decoded d = decode(encode(message));
    pn_message_free(message);
    ASSERT_TRUE(d.ok) << d.problem;
    // The template /amq/queue/{queue} leaves orders.reply as the queue. One character more is
    // compared, to see that the name ends there and is padded with a blank.
    EXPECT_EQ(std::string(d.md.ReplyToQ, 13), "orders.reply ");
    EXPECT_EQ(std::string(d.md.ReplyToQMgr, 4), "HUB ");
    EXPECT_EQ(std::string(d.md.PutDate, 8), "20251222");
    EXPECT_EQ(std::string(d.md.PutTime, 8), "08000012");

    // The lengths are needed because the first string begins with a NUL and would otherwise be
    // empty. Each is also fed byte by byte, so the refusal must not depend on seeing the damage in
    // one piece.
    for (const std::string &garbage :
         {std::string("\x00\x53\x75\xb0\xff\xff", 6), std::string("\xff\xff\xff", 3)}) {
        Decoded bad = decode(garbage);
        EXPECT_FALSE(bad.ok);
        EXPECT_FALSE(bad.problem.empty());
    }
}

} // namespace
