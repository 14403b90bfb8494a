// An AMQP id written with its type, as get --json shows one and put
// --correlation-id takes one back: each type read and written again the
// same, what is no id refused with what it should be, and the 24 bytes of
// an MQMD field that each gives.
#include "amqp/typed_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TypedId, EachTypeIsReadAndWrittenTheSame)
{
    const struct {
        std::string text;
        amqp::IdType type;
        std::string bytes;
        std::string written; // when it is written otherwise than read
    } cases[] = {
        {"string:ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1", amqp::IdType::STRING,
         "ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1", ""},
        {"string:", amqp::IdType::STRING, "", ""},
        {"string:a:b c", amqp::IdType::STRING, "a:b c", ""},
        {"uuid:00112233-4455-6677-8899-aabbccddeeff", amqp::IdType::UUID,
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16), ""},
        {"uuid:00112233-4455-6677-8899-AABBCCDDEEFF", amqp::IdType::UUID,
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
         "uuid:00112233-4455-6677-8899-aabbccddeeff"},
        {"ulong:0", amqp::IdType::ULONG, std::string(8, '\0'), ""},
        {"ulong:18446744073709551615", amqp::IdType::ULONG, std::string(8, '\xff'), ""},
        {"ulong:0042", amqp::IdType::ULONG, std::string(7, '\0') + "\x2a", "ulong:42"},
        {"binary:00ff10", amqp::IdType::BINARY, std::string("\x00\xff\x10", 3), ""},
        {"binary:", amqp::IdType::BINARY, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(amqp::isTypedIdText(c.text));
        amqp::TypedId id;
        std::string problem;
        ASSERT_TRUE(amqp::parseTypedId(c.text, &id, &problem)) << problem;
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(id.bytes, c.bytes);
        EXPECT_EQ(amqp::typedIdText(id), c.written.empty() ? c.text : c.written);
    }
}

TEST(TypedId, WhatIsNoIdIsRefusedWithWhatItShouldBe)
{
    const struct {
        std::string text;
        bool typed; // taken for an id with its type at all
        std::string problem;
    } cases[] = {
        {"00112233445566778899aabbccddeeff0011223344556677", false, "an AMQP id is TYPE:VALUE"},
        {"symbol:abc", false, "an AMQP id is TYPE:VALUE"},
        {"String:abc", false, "an AMQP id is TYPE:VALUE"},
        {"uuid:00112233445566778899aabbccddeeff", true, "uuid: takes 8-4-4-4-12 hex digits"},
        {"uuid:00112233-4455-6677-8899-aabbccddeef", true, "uuid: takes"},
        {"uuid:0011223-34455-6677-8899-aabbccddeeff", true, "uuid: takes"},
        {"uuid:00112233-4455-6677-8899-aabbccddeefg", true, "uuid: takes"},
        {"ulong:", true, "ulong: takes a number from 0 to 18446744073709551615"},
        {"ulong:18446744073709551616", true, "ulong: takes"},
        {"ulong:-1", true, "ulong: takes"},
        {"ulong:+1", true, "ulong: takes"},
        {"binary:abc", true, "binary: takes hex digits, two for each byte"},
        {"binary:zz", true, "binary: takes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(amqp::isTypedIdText(c.text), c.typed);
        amqp::TypedId id;
        std::string problem;
        EXPECT_FALSE(amqp::parseTypedId(c.text, &id, &problem));
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
}

// What get shows in MsgId or CorrelId for such an id.
TEST(TypedId, EachGivesTheFieldGetShows)
{
    const std::string hex = "303132333435363738396162636465666768696a6b6c6d6e";
    const struct {
        std::string text;
        std::string field; // its first bytes
    } cases[] = {
        {"string:ID:" + hex, "0123456789abcdefghijklmn"},
        {"string:ID:order-17", "ID:order-17"},
        {"string:ID:c0ffee00-1234-5678-9abc-def012345678:1:1:1-1", "ID:c0ffee00-1234-5678-9a"},
        {"uuid:10111213-1415-1617-1819-1a1b1c1d1e1f",
         "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"},
        {"ulong:4242", "4242"},
        {"binary:" + hex + "6f70", "0123456789abcdefghijklmn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        amqp::TypedId id;
        std::string problem;
        ASSERT_TRUE(amqp::parseTypedId(c.text, &id, &problem)) << problem;
        MQBYTE field[MQ_CORREL_ID_LENGTH];
        memset(field, 0xee, sizeof field);
        amqp::idToField(id, field);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(field), sizeof field),
                  c.field + std::string(24 - c.field.size(), '\0'));
    }
}

} // namespace
