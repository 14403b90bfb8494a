// The provider's mapping without a broker: the descriptor there and back,
// and the checks MQCONN makes before it reaches the network.  What each
// answer of a broker becomes is tested through puts to the tests' peer
// (amqp_peer_outcome_test.cpp).
#include "amqp/message_map.h"
#include "broker_run.h"

#include <gtest/gtest.h>

#include <proton/codec.h>

#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace {

// --- the descriptor there and back ------------------------------------------

void setText(char *field, size_t width, const char *text)
{
    // The blanks go first and the text over them, so the field has no terminator and is blank to
    // its full width: "app" in the 12 bytes of UserIdentifier becomes "app" and nine blanks. Text
    // longer than the field is cut at width by strnlen. The tests compare whole fields, padding
    // included.
    memset(field, ' ', width);
    memcpy(field, text, strnlen(text, width));
}

// The property of the field as it went on the wire; a null type when the
// message has none of that name.
pn_type_t propertyType(pn_message_t *message, const std::string &key, std::string *text)
{
    // A pn_data_t is read through a cursor. Rewind puts it before the first node, next steps onto
    // the map and enter goes down to the map's children. A message without properties fails at
    // next or enter and counts as having none of that name.
    pn_data_t *properties = pn_message_properties(message);
    pn_data_rewind(properties);
    if (!pn_data_next(properties) || !pn_data_enter(properties))
        return PN_NULL;
    // A map's children lie flat, key and value in turn, so each round steps twice: once onto the
    // key and once onto its value. A skipped key has had its value stepped over already, which
    // keeps the next round on a key.
    while (pn_data_next(properties)) {
        pn_bytes_t name = pn_data_get_string(properties);
        if (!pn_data_next(properties))
            break;
        if (std::string(name.start, name.size) != key)
            continue;
        pn_type_t type = pn_data_type(properties);
        // Only a string value is written to text. For any other type text keeps what an earlier
        // call left there, so a caller has to look at the returned type before it trusts the text.
        if (type == PN_STRING) {
            pn_bytes_t value = pn_data_get_string(properties);
            text->assign(value.start, value.size);
        }
        pn_data_exit(properties);
        return type;
    }
    pn_data_exit(properties);
    return PN_NULL;
}

// String and binary ids both keep their bytes in as_bytes of the id's union. For the other types
// that member is not the one in use, so the answer is empty and the union is left unread.
std::string idText(pn_msgid_t id)
{
    return id.type == PN_STRING || id.type == PN_BINARY
               ? std::string(id.u.as_bytes.start, id.u.as_bytes.size)
               : "";
}

// Each field gets a value of its own, then the descriptor makes the whole trip once for each form:
// to a message, to wire bytes with a body behind them, decoded, and back to a second descriptor.
// The checks in between look at the message as another AMQP client would see it, so a mistake made
// alike in both directions still shows.
TEST(MessageMap, DescriptorComesBackAsItWasPutInEitherForm)
{
    MQMD md = MQMD_DEFAULT;
    md.Report = 0x100;
    md.MsgType = MQMT_REQUEST;
    md.Expiry = 600;
    md.Feedback = 7;
    md.Encoding = 0x111;
    md.CodedCharSetId = 1208;
    memcpy(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
    md.Priority = 6;
    md.Persistence = MQPER_PERSISTENT;
    // MsgId runs 01 to 18 in hex, which makes the expected id easy to read off. CorrelId runs down
    // from F0 to D9, bytes outside ASCII that would suffer if they were carried as plain text.
    for (int i = 0; i < 24; i++) {
        md.MsgId[i] = static_cast<MQBYTE>(i + 1);
        md.CorrelId[i] = static_cast<MQBYTE>(0xF0 - i);
    }
    setText(md.ReplyToQ, sizeof md.ReplyToQ, "orders.reply");
    setText(md.ReplyToQMgr, sizeof md.ReplyToQMgr, "ORDERS.HUB");
    setText(md.UserIdentifier, sizeof md.UserIdentifier, "app");
    // The token is 00, 03, 06 and so on up to 5d (31 * 3 = 93). Its first byte is zero, so code
    // that took the token for a C string would find it empty.
    for (int i = 0; i < 32; i++)
        md.AccountingToken[i] = static_cast<MQBYTE>(i * 3);
    setText(md.ApplIdentityData, sizeof md.ApplIdentityData, "ident");
    md.PutApplType = MQAT_UNIX;
    setText(md.PutApplName, sizeof md.PutApplName, "brenquil");
    memcpy(md.PutDate, "20261222", 8);
    memcpy(md.PutTime, "07153012", 8);
    setText(md.ApplOriginData, sizeof md.ApplOriginData, "ab");

    // What one form must put on the wire: the AMQP type of both ids and the bytes of the message
    // id, the name of the Format property, and the type of the accounting token.
    struct Form {
        amqp::MessageForm form;
        pn_type_t idType;
        std::string msgId;
        std::string formatKey;
        pn_type_t tokenType;
        std::string shownId; // as get --json shows it
    };
    // The interoperable form writes the 24 id bytes as "ID:" and 48 hex digits in a string, and
    // the original form sends them raw as binary. The property prefix differs as well, an
    // underscore in one and a dot in the other.
    const Form forms[] = {
        {amqp::MessageForm::INTEROPERABLE, PN_STRING,
         "ID:0102030405060708090a0b0c0d0e0f101112131415161718", "brenquil_Format", PN_STRING,
         "string:ID:0102030405060708090a0b0c0d0e0f101112131415161718"},
        {amqp::MessageForm::ORIGINAL, PN_BINARY,
         std::string(reinterpret_cast<char *>(md.MsgId), 24), "brenquil.Format", PN_BINARY,
         "binary:0102030405060708090a0b0c0d0e0f101112131415161718"},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.formatKey);
        pn_message_t *message = pn_message();
        amqp::descriptorToMessage(md, "/amq/queue/orders.reply", form.form, message);
        // Expiry counts tenths of a second and the AMQP ttl milliseconds: 600 * 100 = 60000.
        EXPECT_EQ(pn_message_get_ttl(message), 60000u);
        EXPECT_STREQ(pn_message_get_content_type(message), "text/plain; charset=utf-8");
        EXPECT_STREQ(pn_message_get_reply_to(message), "/amq/queue/orders.reply");
        // 2026-12-22 07:15:30.12 UTC
        EXPECT_EQ(pn_message_get_creation_time(message), 1797923730120);
        EXPECT_EQ(pn_message_get_id(message).type, form.idType);
        EXPECT_EQ(idText(pn_message_get_id(message)), form.msgId);
        EXPECT_EQ(pn_message_get_correlation_id(message).type, form.idType);
        std::string text;
        EXPECT_EQ(propertyType(message, form.formatKey, &text), PN_STRING);
        EXPECT_EQ(text, "MQSTR");
        // The first nine characters of the key are the prefix with its separator, "brenquil_" or
        // "brenquil.", so this gives the token's name in the form under test.
        std::string tokenKey = form.formatKey.substr(0, 9) + "AccountingToken";
        EXPECT_EQ(propertyType(message, tokenKey, &text), form.tokenType);
        // The binary token leaves text at the "MQSTR" of the call before, so there is a text to
        // compare only in the interoperable form. Its 64 hex digits are the 32 bytes of the token.
        if (form.tokenType == PN_STRING) {
            EXPECT_EQ(text, "000306090c0f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d");
        }

        // The length is given because the constructor from a plain C string would stop at the NUL
        // after 7 of the 18 bytes.
        const std::string body = std::string("payload\0with a NUL", 18);
        std::vector<char> wire;
        // encodeMessageHead is given only the length of the body, and the bytes are appended after
        // it. The head must therefore end with the start of a binary section of exactly 18 bytes;
        // a wrong length would show in the decode or in the comparison of the body below.
        ASSERT_TRUE(amqp::encodeMessageHead(message, body.size(), &wire));
        wire.insert(wire.end(), body.begin(), body.end());
        pn_message_free(message);

        pn_message_t *decoded = pn_message();
        ASSERT_EQ(pn_message_decode(decoded, wire.data(), wire.size()), 0);
        pn_data_t *section = pn_message_body(decoded);
        pn_data_rewind(section);
        ASSERT_TRUE(pn_data_next(section));
        ASSERT_EQ(pn_data_type(section), PN_BINARY);
        pn_bytes_t bytes = pn_data_get_binary(section);
        EXPECT_EQ(std::string(bytes.start, bytes.size), body);

        // No MQMD_DEFAULT here: whatever the comparisons below find in this descriptor has to have
        // been put there by messageToDescriptor.
        MQMD back;
        amqp::BeyondDescriptor unheld;
        amqp::messageToDescriptor(decoded, &back, &unheld);
        pn_message_free(decoded);
        EXPECT_EQ(back.Report, md.Report);
        EXPECT_EQ(back.MsgType, md.MsgType);
        EXPECT_EQ(back.Expiry, md.Expiry);
        EXPECT_EQ(back.Feedback, md.Feedback);
        EXPECT_EQ(back.Encoding, md.Encoding);
        EXPECT_EQ(back.CodedCharSetId, md.CodedCharSetId);
        EXPECT_EQ(std::string(back.Format, 8), std::string(md.Format, 8));
        EXPECT_EQ(back.Priority, md.Priority);
        EXPECT_EQ(back.Persistence, md.Persistence);
        EXPECT_EQ(memcmp(back.MsgId, md.MsgId, 24), 0);
        EXPECT_EQ(memcmp(back.CorrelId, md.CorrelId, 24), 0);
        // The id comes back twice: as the 24 bytes of MsgId, which are the same for both forms,
        // and as text that begins with the AMQP type it had on the wire, "string:" or "binary:".
        EXPECT_EQ(unheld.messageId, form.shownId) << "whole, with its type";
        EXPECT_EQ(std::string(back.ReplyToQ, 48), std::string(md.ReplyToQ, 48));
        EXPECT_EQ(std::string(back.ReplyToQMgr, 48), std::string(md.ReplyToQMgr, 48));
        EXPECT_EQ(std::string(back.UserIdentifier, 12), std::string(md.UserIdentifier, 12));
        EXPECT_EQ(memcmp(back.AccountingToken, md.AccountingToken, 32), 0);
        EXPECT_EQ(std::string(back.ApplIdentityData, 32), std::string(md.ApplIdentityData, 32));
        EXPECT_EQ(back.PutApplType, md.PutApplType);
        EXPECT_EQ(std::string(back.PutApplName, 28), std::string(md.PutApplName, 28));
        EXPECT_EQ(std::string(back.PutDate, 8), "20261222");
        EXPECT_EQ(std::string(back.PutTime, 8), "07153012");
        EXPECT_EQ(std::string(back.ApplOriginData, 4), std::string(md.ApplOriginData, 4));
    }
}

// Makes an expected property in one expression. Integers, booleans and timestamps carry their
// value in the integer or boolean member and leave text empty; a NUMBER carries its digits as
// text. The tag names the AMQP type where the property's own type would not tell it.
mqirules::Property property(const char *name, mqirules::PropertyType type, const std::string &text,
                            long long integer = 0, bool boolean = false, const char *tag = "")
{
    mqirules::Property made;
    made.name = name;
    made.type = type;
    made.text = text;
    made.integer = integer;
    made.boolean = boolean;
    made.tag = tag;
    return made;
}

// A message through its encoding, and what get makes of it.
amqp::BeyondDescriptor readBack(pn_message_t *message, MQMD *md)
{
    // The message goes through its wire bytes with an empty body, so the reader sees what a
    // receiver would. EXPECT is used throughout because ASSERT needs a function that returns void.
    // The decoded copy is freed here; the message passed in stays the caller's.
    std::vector<char> wire;
    EXPECT_TRUE(amqp::encodeMessageHead(message, 0, &wire));
    pn_message_t *decoded = pn_message();
    EXPECT_EQ(pn_message_decode(decoded, wire.data(), wire.size()), 0);
    amqp::BeyondDescriptor unheld;
    amqp::messageToDescriptor(decoded, md, &unheld);
    pn_message_free(decoded);
    return unheld;
}

// A put's own properties go after the descriptor's fields, each of its
// type, its content type in place of the one of its Format, and get reads
// them back as they were put, the fields apart, in either form.
TEST(MessageMap, APutsOwnPropertiesFollowTheFieldsWithTheirTypesAndComeBack)
{
    using mqirules::PropertyType;
    // One property of each type that put is given here, and INT64_MIN as the lowest value an AMQP
    // long can hold. The 42 is small enough for a shorter AMQP type but must still go as a long.
    mqirules::MessageExtras extras;
    extras.contentType = "application/xml";
    extras.properties = {property("x-order", PropertyType::INTEGER, "", 42),
                         property("customer", PropertyType::STRING, "ACME"),
                         property("urgent", PropertyType::BOOLEAN, "", 0, true),
                         property("lowest", PropertyType::INTEGER, "", INT64_MIN)};
    MQMD md = MQMD_DEFAULT;
    memcpy(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
    md.CodedCharSetId = 1208;
    // MQMD_DEFAULT leaves priority and persistence to the queue's defaults. Plain values take
    // their place, so the mapping has something definite to write to the header.
    md.Priority = 0;
    md.Persistence = 0;
    for (amqp::MessageForm form : {amqp::MessageForm::INTEROPERABLE, amqp::MessageForm::ORIGINAL}) {
        SCOPED_TRACE(form == amqp::MessageForm::ORIGINAL ? "original" : "interoperable");
        pn_message_t *message = pn_message();
        amqp::descriptorToMessage(md, "", form, message, nullptr, &extras);
        // With the string format and CCSID 1208 the content type would be "text/plain;
        // charset=utf-8", as the plain message at the end of this test has it. The one in the
        // extras must win.
        EXPECT_STREQ(pn_message_get_content_type(message), "application/xml");
        std::string text;
        EXPECT_EQ(propertyType(message, "x-order", &text), PN_LONG);
        EXPECT_EQ(propertyType(message, "customer", &text), PN_STRING);
        EXPECT_EQ(text, "ACME");
        EXPECT_EQ(propertyType(message, "urgent", &text), PN_BOOL);
        EXPECT_EQ(propertyType(message, "lowest", &text), PN_LONG);
        MQMD back;
        amqp::BeyondDescriptor unheld = readBack(message, &back);
        pn_message_free(message);
        // The four properties put must come back and no others. A descriptor field that slipped
        // through the filter would make the list longer.
        EXPECT_TRUE(unheld.extras == extras);
        // The fields still say what they said.
        EXPECT_EQ(std::string(back.Format, 8), std::string(MQFMT_STRING, 8));
        EXPECT_EQ(back.CodedCharSetId, 1208);
    }
    // The counterpart without extras: the descriptor's fields are on the wire as application
    // properties, yet get must report an empty list, and the content type comes from the format
    // again.
    pn_message_t *plain = pn_message();
    amqp::descriptorToMessage(md, "", amqp::MessageForm::INTEROPERABLE, plain);
    MQMD back;
    amqp::BeyondDescriptor unheld = readBack(plain, &back);
    pn_message_free(plain);
    EXPECT_TRUE(unheld.extras.properties.empty()) << "the fields are no properties of their own";
    EXPECT_EQ(unheld.extras.contentType, "text/plain; charset=utf-8");
}

// Another sender's application properties, of every type AMQP has for
// them, each as JSON shows it; the descriptor's fields under either prefix
// left out, and a name given twice kept as it came first.
TEST(MessageMap, AnotherSendersPropertiesComeWithTheirTypes)
{
    using mqirules::PropertyType;
    // The properties are built by hand, with types that a put of ours does not choose, to stand
    // for a sender that knows nothing of the mapping.
    pn_message_t *message = pn_message();
    pn_message_set_content_type(message, "application/xml");
    pn_message_set_subject(message, "order");
    pn_data_t *map = pn_message_properties(message);
    pn_data_put_map(map);
    pn_data_enter(map);
    // Puts only the name. The value has to be the very next thing put, since the map is a flat run
    // of keys and values and one put too many or too few would turn later values into keys.
    auto key = [map](const char *name) { pn_data_put_string(map, pn_bytes(strlen(name), name)); };
    key("long");
    pn_data_put_long(map, -42);
    key("int");
    pn_data_put_int(map, 7);
    key("ubyte");
    pn_data_put_ubyte(map, 255);
    key("byte");
    pn_data_put_byte(map, -128);
    key("ushort");
    pn_data_put_ushort(map, 65535);
    key("short");
    pn_data_put_short(map, -2);
    key("uint");
    pn_data_put_uint(map, 4294967295u);
    key("ulong");
    pn_data_put_ulong(map, 42);
    // UINT64_MAX does not fit the signed integer member, so it is expected as a NUMBER with its 20
    // digits as text, while the ulong 42 above stays an INTEGER.
    key("huge");
    pn_data_put_ulong(map, UINT64_MAX);
    key("double");
    pn_data_put_double(map, 0.1);
    // A double without a fraction is expected as "2.0", so that it does not read as an integer.
    key("whole");
    pn_data_put_double(map, 2);
    key("float");
    pn_data_put_float(map, 0.5f);
    // JSON has no number for NaN, so it is expected as the string "NaN" with the tag "double" to
    // say what it was.
    key("nan");
    pn_data_put_double(map, NAN);
    key("yes");
    pn_data_put_bool(map, true);
    key("none");
    pn_data_put_null(map);
    key("text");
    pn_data_put_string(map, pn_bytes(4, "ACME"));
    key("symbol");
    pn_data_put_symbol(map, pn_bytes(3, "sym"));
    key("binary");
    pn_data_put_binary(map, pn_bytes(2, "\x01\xff"));
    key("uuid");
    pn_uuid_t uuid;
    // The bytes run from 10 to 1f in hex, so a group out of order would be easy to spot in the
    // text, which splits them 4-2-2-2-6.
    for (int i = 0; i < 16; i++)
        uuid.bytes[i] = static_cast<char>(0x10 + i);
    pn_data_put_uuid(map, uuid);
    key("when");
    pn_data_put_timestamp(map, 1766390400120);
    key("char");
    // U+20AC is the euro sign, expected as its three UTF-8 bytes e2 82 ac.
    pn_data_put_char(map, 0x20AC);
    key("decimal");
    // The decimal is not turned into a number: its 32 bits are expected as eight hex digits, under
    // the tag "decimal32".
    pn_data_put_decimal32(map, 0x2238000Cu);
    key("list");
    // An empty list that is never entered, so the next key lands beside it in the map and not
    // inside it. A list has no value to show, and its type's name is expected in place of one.
    pn_data_put_list(map);
    // Both prefixes are kept out of the list whichever form the rest of the message has. The
    // second key names no field of the descriptor and is left out for its prefix alone, while the
    // first still sets Format.
    key("brenquil_Format");
    pn_data_put_string(map, pn_bytes(5, "MQSTR"));
    key("brenquil.Other");
    pn_data_put_string(map, pn_bytes(1, "x"));
    key("text");
    pn_data_put_string(map, pn_bytes(5, "again"));
    // A key need not be a string. The symbol "by-name" is taken as a name and gives its value 1,
    // but the integer key 99 has no name to offer, so its pair is dropped and reading goes on.
    pn_data_put_symbol(map, pn_bytes(7, "by-name"));
    pn_data_put_int(map, 1);
    pn_data_put_int(map, 99);
    pn_data_put_int(map, 2);
    pn_data_exit(map);

    MQMD md;
    amqp::BeyondDescriptor unheld = readBack(message, &md);
    pn_message_free(message);
    EXPECT_EQ(unheld.extras.contentType, "application/xml");
    EXPECT_EQ(unheld.subject, "order");
    EXPECT_EQ(std::string(md.Format, 8), std::string(MQFMT_STRING, 8)) << "the field still read";
    // In the order of the puts, as the comparison goes by index. Of the 28 pairs put, four are
    // missing: the two with a prefix, the second "text" and the one with the integer key.
    const std::vector<mqirules::Property> expected = {
        property("long", PropertyType::INTEGER, "", -42),
        property("int", PropertyType::INTEGER, "", 7),
        property("ubyte", PropertyType::INTEGER, "", 255),
        property("byte", PropertyType::INTEGER, "", -128),
        property("ushort", PropertyType::INTEGER, "", 65535),
        property("short", PropertyType::INTEGER, "", -2),
        property("uint", PropertyType::INTEGER, "", 4294967295LL),
        property("ulong", PropertyType::INTEGER, "", 42),
        property("huge", PropertyType::NUMBER, "18446744073709551615"),
        property("double", PropertyType::NUMBER, "0.1"),
        property("whole", PropertyType::NUMBER, "2.0"),
        property("float", PropertyType::NUMBER, "0.5"),
        property("nan", PropertyType::STRING, "NaN", 0, false, "double"),
        property("yes", PropertyType::BOOLEAN, "", 0, true),
        property("none", PropertyType::NUL, ""),
        property("text", PropertyType::STRING, "ACME"),
        property("symbol", PropertyType::STRING, "sym", 0, false, "symbol"),
        property("binary", PropertyType::STRING, "01ff", 0, false, "binary"),
        property("uuid", PropertyType::STRING, "10111213-1415-1617-1819-1a1b1c1d1e1f", 0, false,
                 "uuid"),
        property("when", PropertyType::INTEGER, "", 1766390400120, false, "timestamp"),
        property("char", PropertyType::STRING, "\xe2\x82\xac", 0, false, "char"),
        property("decimal", PropertyType::STRING, "2238000c", 0, false, "decimal32"),
        property("list", PropertyType::STRING, "list", 0, false, "amqp"),
        property("by-name", PropertyType::INTEGER, "", 1),
    };
    // ASSERT and not EXPECT, since the loop below indexes the list by the expected size and would
    // run past the end of a shorter one.
    ASSERT_EQ(unheld.extras.properties.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_TRUE(unheld.extras.properties[i] == expected[i])
            << unheld.extras.properties[i].name << " "
            << static_cast<int>(unheld.extras.properties[i].type) << " "
            << unheld.extras.properties[i].text << " " << unheld.extras.properties[i].integer << " "
            << unheld.extras.properties[i].tag;
    }
}

// One format and character set with the content type they must give. The first member becomes the
// test's name, so it is unique in the table and holds only letters, digits and underscores.
struct ContentTypeRow {
    const char *what;
    const char *format;
    MQLONG ccsid;
    const char *contentType;
};

// GoogleTest prints a parameter through this operator, which it finds because it is in the row's
// own namespace. Without it a failure would show the row's raw bytes.
std::ostream &operator<<(std::ostream &out, const ContentTypeRow &row)
{
    return out << row.what;
}

class ContentType : public testing::TestWithParam<ContentTypeRow> {};

TEST_P(ContentType, FollowsFormatAndCharacterSet)
{
    MQMD md = MQMD_DEFAULT;
    // The MQFMT constants are padded with blanks to 8 characters, so copying 8 bytes fills the
    // field without reading past the literal.
    memcpy(md.Format, GetParam().format, 8);
    md.CodedCharSetId = GetParam().ccsid;
    md.Priority = 0;
    md.Persistence = 0;
    pn_message_t *message = pn_message();
    amqp::descriptorToMessage(md, "", amqp::MessageForm::INTEROPERABLE, message);
    EXPECT_STREQ(pn_message_get_content_type(message), GetParam().contentType);
    // The empty address passed above must leave reply-to unset, not set to an empty string.
    EXPECT_EQ(pn_message_get_reply_to(message), nullptr);
    pn_message_free(message);
}

// For the string format the charset follows the CCSID. MQFMT_NONE promises no text, so it gives
// bytes even with CCSIDs that have a charset name in the rows above.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentType,
    testing::Values(
        ContentTypeRow{"string_utf8", MQFMT_STRING, 1208, "text/plain; charset=utf-8"},
        ContentTypeRow{"string_latin1", MQFMT_STRING, 819, "text/plain; charset=iso-8859-1"},
        ContentTypeRow{"string_ascii", MQFMT_STRING, 367, "text/plain; charset=us-ascii"},
        ContentTypeRow{"string_utf16_big_endian", MQFMT_STRING, 1200,
                       "text/plain; charset=utf-16be"},
        ContentTypeRow{"string_ebcdic", MQFMT_STRING, 37, "text/plain; charset=ibm037"},
        // A CCSID without a charset name goes as bytes.
        ContentTypeRow{"string_without_a_name", MQFMT_STRING, 1047, "application/octet-stream"},
        ContentTypeRow{"none_utf8", MQFMT_NONE, 1208, "application/octet-stream"},
        ContentTypeRow{"none_latin1", MQFMT_NONE, 819, "application/octet-stream"}),
    [](const testing::TestParamInfo<ContentTypeRow> &info) {
        return std::string(info.param.what);
    });

// MQMD_DEFAULT has an unlimited expiry and a CorrelId of zeros. Neither may turn into a value on
// the wire: a ttl of 0 is Proton's way of saying there is none, and the correlation id must be
// null and not 24 zero bytes.
TEST(MessageMap, NoExpiryNoCorrelationSendsNeither)
{
    MQMD md = MQMD_DEFAULT;
    md.Priority = 0;
    md.Persistence = 0;
    pn_message_t *message = pn_message();
    amqp::descriptorToMessage(md, "", amqp::MessageForm::INTEROPERABLE, message);
    EXPECT_EQ(pn_message_get_ttl(message), 0u);
    EXPECT_EQ(pn_message_get_correlation_id(message).type, PN_NULL);
    EXPECT_FALSE(pn_message_is_durable(message));
    pn_message_free(message);
}

// The message has nothing but an id, and one without the "ID:" and hex digits of our own. Its five
// characters go into MsgId as they are with zeros behind them, and each field the sender said
// nothing about gets its default; priority 4 is AMQP's own.
TEST(MessageMap, ForeignMessageGetsDefaults)
{
    pn_message_t *message = pn_message();
    pn_msgid_t id;
    id.type = PN_STRING;
    id.u.as_bytes = pn_bytes(5, "abcde");
    pn_message_set_id(message, id);
    MQMD md;
    amqp::BeyondDescriptor unheld;
    amqp::messageToDescriptor(message, &md, &unheld);
    pn_message_free(message);
    EXPECT_EQ(md.MsgType, MQMT_DATAGRAM);
    EXPECT_EQ(md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(md.Priority, 4);
    EXPECT_EQ(md.Persistence, MQPER_NOT_PERSISTENT);
    EXPECT_EQ(memcmp(md.MsgId, "abcde\0\0\0", 8), 0);
    EXPECT_EQ(std::string(md.Format, 8), std::string(MQFMT_NONE));
}

// --- MQCONN refusals before the network ----------------------------------------

struct ConnectRow {
    const char *what;
    int passwordMode; // 0: no password file at all
    // The mode set on qmgr.conf after it is written.
    int definitionMode;
    const char *extraLine;
    long reason;
};

std::ostream &operator<<(std::ostream &out, const ConnectRow &row)
{
    return out << row.what;
}

class ConnectBeforeNetwork : public testing::TestWithParam<ConnectRow> {};

TEST_P(ConnectBeforeNetwork, Refuses)
{
    const ConnectRow &row = GetParam();
    DefinitionRoot root;
    // With passwordMode 0 this path goes into the definition though no such file is made;
    // otherwise it is replaced by a file with the row's mode.
    std::string password = root.path() + "/absent.password";
    if (row.passwordMode != 0)
        password = root.secretFile("hub.password", "secret\n", row.passwordMode);
    // Nothing listens there: a code other than 2538 shows the check came first.
    std::vector<std::string> lines = {"urls=amqp://127.0.0.1:1", "user=app",
                                      "password-file=" + password};
    if (row.extraLine != nullptr)
        lines.push_back(row.extraLine);
    root.define("HUB", lines);
    // Set with chmod after the file is there, because chmod is not narrowed by the umask: 0666
    // really becomes 0666.
    chmod((root.path() + "/HUB/qmgr.conf").c_str(), static_cast<mode_t>(row.definitionMode));
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), row.reason) << run.out;
    EXPECT_EQ(run.err, "");
    // Whatever the outcome, the password read from the file must not turn up in the output.
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
}

// The first row is the control: with both files private the connect gets as far as the closed port
// and gives 2538. Each other row changes one thing from it, so its code can only come from that
// change. Read access for the group is enough to refuse the password file.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectBeforeNetwork,
    testing::Values(ConnectRow{"reaches_the_network", 0600, 0600, nullptr, 2538},
                    ConnectRow{"password_file_missing", 0, 0600, nullptr, 2035},
                    ConnectRow{"password_file_group_readable", 0640, 0600, nullptr, 2035},
                    ConnectRow{"password_file_world_readable", 0644, 0600, nullptr, 2035},
                    ConnectRow{"definition_writable_by_others", 0600, 0666, nullptr, 2035},
                    ConnectRow{"definition_damaged", 0600, 0600, "colour=blue", 2539}),
    [](const testing::TestParamInfo<ConnectRow> &info) { return std::string(info.param.what); });

TEST(ConnectBeforeNetworkName, DefinitionOfAnotherNameIsNoManager)
{
    DefinitionRoot root;
    root.define("HUB", {"urls=amqp://127.0.0.1:1"});
    // The folder says HUB; its file says OTHER.
    writeFile(root.path() + "/HUB/qmgr.conf", "name=OTHER\ntype=amqp\nurls=amqp://127.0.0.1:1\n");
    // A private mode, so that the answer cannot be the 2035 that a definition writable by others
    // gets.
    chmod((root.path() + "/HUB/qmgr.conf").c_str(), 0600);
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    // A folder whose definition records another name is damaged, as a
    // local manager's copied folder is: a resource problem.
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), 2102) << run.out;
}

} // namespace
