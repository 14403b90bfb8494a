// What brenquil-qm get makes of a message as it arrives: the body's bytes
// in the order of their sections, and the descriptor's defaults.
#include "amqp/body_sections.h"
#include "qm/broker_mapping.h"

#include <proton/codec.h>
#include <proton/message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string encode(pn_message_t *message)
{
    std::vector<char> buffer(4096);
    size_t size = buffer.size();
    EXPECT_EQ(pn_message_encode(message, buffer.data(), &size), 0);
    return std::string(buffer.data(), size);
}

// One more section after the message: a data section, or an amqp-value.
std::string section(uint64_t code, const std::string &bytes)
{
    pn_data_t *data = pn_data(0);
    pn_data_put_described(data);
    pn_data_enter(data);
    pn_data_put_ulong(data, code);
    pn_data_put_binary(data, pn_bytes(bytes.size(), bytes.data()));
    pn_data_exit(data);
    std::vector<char> buffer(bytes.size() + 64);
    ssize_t size = pn_data_encode(data, buffer.data(), buffer.size());
    pn_data_free(data);
    return std::string(buffer.data(), static_cast<size_t>(size));
}

struct Decoded {
    bool ok = false;
    MQMD md = {};
    std::string data;
    std::string problem;
};

// As get takes it: walked as it arrives (in pieces of one byte too), then
// described.
Decoded decode(const std::string &bytes)
{
    amqp::Definition definition;
    definition.name = "HUB";
    definition.ccsid = 819;
    definition.address = "/amq/queue/{queue}";
    Decoded whole;
    for (size_t piece : {bytes.size(), size_t{1}}) {
        Decoded out;
        amqp::BodySections sections(1 << 20, 1 << 20);
        amqp::Walk walk = amqp::Walk::OK;
        for (size_t at = 0; at < bytes.size() && walk == amqp::Walk::OK; at += piece) {
            walk = sections.feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                                 [&](const char *body, size_t size) {
                                     out.data.append(body, size);
                                     return true;
                                 });
        }
        if (walk == amqp::Walk::OK)
            walk = sections.finish();
        out.problem = sections.problem();
        out.ok =
            walk == amqp::Walk::OK && brokerqm::describeDelivery(sections.head(), sections.shape(),
                                                                 definition, &out.md, &out.problem);
        if (piece != bytes.size()) {
            EXPECT_EQ(out.ok, whole.ok);
            EXPECT_EQ(out.data, whole.data);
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
    pn_data_put_binary(pn_message_body(message), pn_bytes(2, "ab"));
    std::string head = encode(message);
    pn_message_free(message);
    Decoded three = decode(head + section(0x75, std::string("c\0d", 3)) + section(0x75, "ef"));
    ASSERT_TRUE(three.ok) << three.problem;
    EXPECT_EQ(three.data, std::string("abc\0def", 7));
    EXPECT_EQ(std::string(three.md.Format, 8), "        ");
    EXPECT_EQ(three.md.CodedCharSetId, 819) << "the definition's, for bytes of unknown text";
    EXPECT_EQ(three.md.MsgType, MQMT_DATAGRAM);
    EXPECT_EQ(three.md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(three.md.Priority, 4) << "AMQP's own default";
}

TEST(BrokerMapping, AmqpValueBodiesAndWhatCannotBeWritten)
{
    struct Case {
        const char *name;
        void (*fill)(pn_message_t *);
        bool ok;
        std::string data;
        const char *format;
        MQLONG ccsid;
    };
    const Case cases[] = {
        {"string",
         [](pn_message_t *m) { pn_data_put_string(pn_message_body(m), pn_bytes(4, "t\xc3\xa9x")); },
         true, "t\xc3\xa9x", "MQSTR   ", 1208},
        {"binary",
         [](pn_message_t *m) {
             pn_message_set_inferred(m, false);
             pn_data_put_binary(pn_message_body(m), pn_bytes(3, "\x00\x01\x02"));
         },
         true, std::string("\x00\x01\x02", 3), "        ", 819},
        {"text content type",
         [](pn_message_t *m) {
             pn_message_set_inferred(m, true);
             pn_message_set_content_type(m, "text/plain; charset=utf-8");
             pn_data_put_binary(pn_message_body(m), pn_bytes(2, "hi"));
         },
         true, "hi", "MQSTR   ", 1208},
        {"map",
         [](pn_message_t *m) {
             pn_data_put_map(pn_message_body(m));
             pn_data_enter(pn_message_body(m));
             pn_data_put_string(pn_message_body(m), pn_bytes(1, "k"));
             pn_data_put_int(pn_message_body(m), 1);
             pn_data_exit(pn_message_body(m));
         },
         false, "", "", 0},
        {"no body", [](pn_message_t *) {}, true, "", "        ", 819},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pn_message_t *message = pn_message();
        c.fill(message);
        Decoded d = decode(encode(message));
        pn_message_free(message);
        ASSERT_EQ(d.ok, c.ok) << d.problem;
        if (!c.ok) {
            EXPECT_NE(d.problem.find("neither a string nor binary"), std::string::npos)
                << d.problem;
            continue;
        }
        EXPECT_EQ(d.data, c.data);
        EXPECT_EQ(std::string(d.md.Format, 8), c.format);
        EXPECT_EQ(d.md.CodedCharSetId, c.ccsid);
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
    EXPECT_EQ(std::string(d.md.ReplyToQ, 13), "orders.reply ");
    EXPECT_EQ(std::string(d.md.ReplyToQMgr, 4), "HUB ");
    EXPECT_EQ(std::string(d.md.PutDate, 8), "20251222");
    EXPECT_EQ(std::string(d.md.PutTime, 8), "08000012");

    for (const std::string &garbage :
         {std::string("\x00\x53\x75\xb0\xff\xff", 6), std::string("\xff\xff\xff", 3)}) {
        Decoded bad = decode(garbage);
        EXPECT_FALSE(bad.ok);
        EXPECT_FALSE(bad.problem.empty());
    }
}

} // namespace
