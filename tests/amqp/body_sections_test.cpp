// The walk of a message's sections as its bytes arrive: which bytes are the
// body, what is kept for Proton, and what is refused, whatever the pieces
// the bytes come in.
#include "amqp/body_sections.h"
#include "amqp/message_map.h"
#include "sections.h"

#include <gtest/gtest.h>

#include <proton/codec.h>
#include <proton/message.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using amqp::BodyShape;
using amqp::Walk;

// The sections before the body, as brenquil's put writes them.
std::string head()
{
    // Encodes a message with a body of length 0 and cuts off the data section that ends it: three
    // bytes of descriptor, one of constructor and four of length. What is left can be put before
    // any body.
    pn_message_t *message = pn_message();
    MQMD md = MQMD_DEFAULT;
    memcpy(md.MsgId, "BQA test message id 1234", 24);
    amqp::descriptorToMessage(md, "/amq/queue/reply", amqp::MessageForm::INTEROPERABLE, message);
    std::vector<char> bytes;
    EXPECT_TRUE(amqp::encodeMessageHead(message, 0, &bytes));
    pn_message_free(message);
    return std::string(bytes.data(), bytes.size() - 8); // without the empty data section
}

// The second term shifts the sequence every 251 bytes, so it does not simply repeat every 256:
// byte 0 is 0, but byte 256 is 1792 + 1, which is 1 in a char. A piece lost, doubled or swapped
// thus shows in the comparison.
std::string pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// What one walk left behind, taken also when it was refused, so that a test can check how much had
// been handed on by then.
struct Walked {
    Walk walk = Walk::OK;
    BodyShape shape = BodyShape::NONE;
    std::string body;
    std::string head;
    std::string kept;
};

// Feeds the message in pieces of the given size, the last one perhaps shorter, and stops at the
// first result that is not OK. The default for stopAfter is the largest size_t, so the receiver
// then never says no.
Walked walk(const std::string &message, size_t piece, size_t keptLimit, uint64_t bodyLimit,
            size_t stopAfter = ~size_t{0})
{
    amqp::BodySections sections(keptLimit, bodyLimit);
    Walked out;
    for (size_t at = 0; at < message.size() && out.walk == Walk::OK; at += piece) {
        out.walk = sections.feed(message.data() + at, std::min(piece, message.size() - at),
                                 [&](const char *bytes, size_t size) {
                                     // The bytes are counted before the answer is given, so the
                                     // call that gets the no has still delivered its own.
                                     out.body.append(bytes, size);
                                     return out.body.size() < stopAfter;
                                 });
    }
    // Only the end of the input shows that a section was cut short, so finish is what turns such a
    // message into DAMAGED. It is not called after a refusal, whose result must stand.
    if (out.walk == Walk::OK)
        out.walk = sections.finish();
    // A problem text must be there exactly when the walk did not end well, and that includes a
    // receiver's no.
    EXPECT_EQ(out.walk == Walk::OK, sections.problem().empty()) << sections.problem();
    out.shape = sections.shape();
    out.head = sections.head();
    out.kept = sections.keptBody();
    return out;
}

// body and keptBody hold for refused messages too: they are what was handed on or kept before the
// refusal. keptLimit bounds the head, a kept body and the footer together, while bodyLimit bounds
// the bytes handed on, summed over the sections.
struct Case {
    const char *name;
    std::string message;
    Walk walk;
    BodyShape shape;
    std::string body; // handed on
    size_t keptBody;  // bytes of the body kept whole
    size_t keptLimit = 1 << 20;
    uint64_t bodyLimit = 1 << 20;
};

TEST(BodySections, EachShapeAndEachRefusalInAnyPieces)
{
    const std::string h = head();
    const std::string small = pattern(100);
    const std::string large = pattern(70000);
    const std::string value42 = section(0x77, [](pn_data_t *d) { pn_data_put_int(d, 42); });
    const std::string nothing = section(0x77, [](pn_data_t *d) { pn_data_put_null(d); });
    // Items go into the list only between enter and exit; without them they would be put beside
    // it.
    const std::string sequence = section(0x76, [](pn_data_t *d) {
        pn_data_put_list(d);
        pn_data_enter(d);
        pn_data_put_int(d, 1);
        pn_data_exit(d);
    });
    const std::string footer = section(0x78, [](pn_data_t *d) {
        pn_data_put_map(d);
        pn_data_enter(d);
        pn_data_put_symbol(d, pn_bytes(1, "k"));
        pn_data_put_int(d, 1);
        pn_data_exit(d);
    });
    // The same section with its symbol in place of the code. It is longer, and the kept size
    // expected below is that of this form, not of the short one.
    const std::string symbolicSequence = symbolic("amqp:amqp-sequence:list", sequence);
    // The full ulong descriptor, vbin8.
    const std::string longCode = std::string("\x00\x80\0\0\0\0\0\0\0\x75\xa0\x03xyz", 15);
    // Worked sizes: a body cut 5000 bytes after the head yields 4992, as eight go to the section's
    // framing. With a limit of 70000, the first 100 bytes are handed on, then the declared 70000
    // would make 70100, so none of the second section follows; a limit of 70100 lets both through.
    // A section that breaks a rule or the kept limit adds nothing to what is kept: null then a
    // value keeps the null alone. A footer is not counted in the kept body either. Strings with
    // zero bytes are given their length, or they would end at the first.
    const Case cases[] = {
        {"one data section", h + binary(0x75, large), Walk::OK, BodyShape::DATA, large, 0},
        {"data sections joined in order",
         h + binary(0x75, small) + binary(0x75, "") + binary(0x75, large) + longCode, Walk::OK,
         BodyShape::DATA, small + large + "xyz", 0},
        {"a footer after the body", h + binary(0x75, small) + footer, Walk::OK, BodyShape::DATA,
         small, 0},
        {"amqp-value string", h + text(0x77, large), Walk::OK, BodyShape::STRING, large, 0},
        {"amqp-value binary", binary(0x77, small), Walk::OK, BodyShape::BINARY, small, 0},
        {"amqp-value of another type, kept", h + value42, Walk::OK, BodyShape::VALUE, "",
         value42.size()},
        {"amqp-value null", h + nothing, Walk::OK, BodyShape::NULL_VALUE, "", nothing.size()},
        {"null then a value", h + nothing + value42, Walk::DAMAGED, BodyShape::NULL_VALUE, "",
         nothing.size()},
        {"amqp-sequence sections, kept", h + sequence + sequence, Walk::OK, BodyShape::SEQUENCE, "",
         2 * sequence.size()},
        {"no body", h, Walk::OK, BodyShape::NONE, "", 0},
        {"nothing at all", "", Walk::OK, BodyShape::NONE, "", 0},
        {"data then value", h + binary(0x75, small) + binary(0x77, small), Walk::DAMAGED,
         BodyShape::DATA, small, 0},
        {"two values", h + text(0x77, "a") + text(0x77, "b"), Walk::DAMAGED, BodyShape::STRING, "a",
         0},
        {"data holding a string", h + text(0x75, "abc"), Walk::DAMAGED, BodyShape::NONE, "", 0},
        {"not a described value", std::string("\x53\x75\xa0\x01x", 5), Walk::DAMAGED,
         BodyShape::NONE, "", 0},
        {"no valid constructor", std::string("\x00\x53\x70\x10", 4), Walk::DAMAGED, BodyShape::NONE,
         "", 0},
        {"a kept section Proton cannot decode", std::string("\x00\x53\x70\xc0\x02\x01\x46", 7),
         Walk::DAMAGED, BodyShape::NONE, "", 0},
        {"cut in the body", (h + binary(0x75, large)).substr(0, h.size() + 5000), Walk::DAMAGED,
         BodyShape::DATA, large.substr(0, 5000 - 8), 0},
        {"cut in a data section's framing", h + binary(0x75, large).substr(0, 6), Walk::DAMAGED,
         BodyShape::NONE, "", 0},
        {"cut in the head", h.substr(0, h.size() - 1), Walk::DAMAGED, BodyShape::NONE, "", 0},
        // Refused on the length it declares, before any of it is handed on.
        {"body above the limit", h + binary(0x75, small) + binary(0x75, large), Walk::BODY_TOO_LONG,
         BodyShape::DATA, small, 0, 1 << 20, 70000},
        {"body at the limit", h + binary(0x75, small) + binary(0x75, large), Walk::OK,
         BodyShape::DATA, small + large, 0, 1 << 20, 70100},
        {"head above the kept limit", h + binary(0x75, small), Walk::KEPT_TOO_LONG, BodyShape::NONE,
         "", 0, h.size() - 1},
        {"kept body above the kept limit", h + value42, Walk::KEPT_TOO_LONG, BodyShape::VALUE, "",
         0, h.size() + value42.size() - 1},
        {"footer above the kept limit", h + binary(0x75, small) + footer, Walk::KEPT_TOO_LONG,
         BodyShape::DATA, small, 0, h.size() + 4},
        {"a length of four gigabytes", h + std::string("\x00\x53\x75\xb0\xff\xff\xff\xff", 8),
         Walk::BODY_TOO_LONG, BodyShape::DATA, "", 0},
        // A descriptor written as its symbol is the same section.
        {"symbolic data", h + symbolic("amqp:data:binary", binary(0x75, large)), Walk::OK,
         BodyShape::DATA, large, 0},
        {"symbolic data, as a sym32",
         binary(0x75, small) + symbolic("amqp:data:binary", binary(0x75, large), true), Walk::OK,
         BodyShape::DATA, small + large, 0},
        {"symbolic amqp-value", symbolic("amqp:amqp-value:*", text(0x77, small)), Walk::OK,
         BodyShape::STRING, small, 0},
        // A body written as its encoding is written as it came.
        {"symbolic sequence and footer", symbolicSequence + symbolic("amqp:footer:map", footer),
         Walk::OK, BodyShape::SEQUENCE, "", symbolicSequence.size()},
        // Refused, never passed over: such a section may hold the data.
        {"a symbol of no section", h + symbolic("amqp:data:bogus", binary(0x75, small)),
         Walk::DAMAGED, BodyShape::NONE, "", 0},
        {"a code of no section", h + binary(0x79, small), Walk::DAMAGED, BodyShape::NONE, "", 0},
        {"a private descriptor after the body",
         binary(0x75, small) + symbolic("com.example:more", binary(0x75, small)), Walk::DAMAGED,
         BodyShape::DATA, small, 0},
        {"a head section after the body", binary(0x75, small) + h, Walk::DAMAGED, BodyShape::DATA,
         small, 0},
        {"a head section twice", h + h + binary(0x75, small), Walk::DAMAGED, BodyShape::NONE, "",
         0},
        {"body after the footer", binary(0x75, small) + footer + binary(0x75, small), Walk::DAMAGED,
         BodyShape::DATA, small, 0},
    };
    for (const Case &c : cases) {
        // The outcome must not depend on the pieces. The first size gives the message in one feed,
        // 1 breaks inside every descriptor and length, 7 puts the breaks at odd places, and 4096
        // splits the large bodies only now and then.
        for (size_t piece : {c.message.size() + 1, size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            Walked got = walk(c.message, piece, c.keptLimit, c.bodyLimit);
            EXPECT_EQ(got.walk, c.walk);
            EXPECT_EQ(got.shape, c.shape);
            // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 70000
            // bytes of binary.
            EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes, not " << c.body.size();
            EXPECT_EQ(got.kept.size(), c.keptBody);
        }
    }
}

// get warns when it joins several: RabbitMQ 3.10 hands them on reversed.
TEST(BodySections, DataSectionsAreCounted)
{
    const std::string h = head();
    struct Count {
        std::string message;
        int sections;
    };
    // An empty data section counts like the others, which is why the last message has three. An
    // amqp-value is not a data section and leaves the count at 0.
    const Count counts[] = {
        {h, 0},
        {h + text(0x77, "a"), 0},
        {h + binary(0x75, "a"), 1},
        {h + binary(0x75, "a") + binary(0x75, "") + binary(0x75, pattern(5000)), 3},
    };
    for (const Count &count : counts) {
        amqp::BodySections sections(1 << 20, 1 << 20);
        // The receiver has to return true, or the walk would end as STOPPED. The count is read
        // without finish, as it is complete once the bytes are fed.
        ASSERT_EQ(sections.feed(count.message.data(), count.message.size(),
                                [](const char *, size_t) { return true; }),
                  Walk::OK);
        EXPECT_EQ(sections.dataSections(), count.sections);
    }
}

// Proton's decoder reads a head section only by its code: symbols are
// given to it as codes.
TEST(BodySections, TheHeadIsGivenToProtonWithEachDescriptorAsItsCode)
{
    const std::string h = head();
    // Finds where the properties section starts by its descriptor, code 0x73, to split the head in
    // two. The length 3 is needed because the first byte is zero.
    size_t properties = h.find(std::string("\x00\x53\x73", 3));
    ASSERT_NE(properties, std::string::npos);
    // The first symbol is written as a sym32 and the walk below goes in pieces of 5, so the longer
    // length and the names are split between feeds.
    std::string symbolicHead = symbolic("amqp:header:list", h.substr(0, properties), true) +
                               symbolic("amqp:properties:list", h.substr(properties));
    Walked got = walk(symbolicHead + binary(0x75, "x"), 5, 1 << 20, 1 << 20);
    ASSERT_EQ(got.walk, Walk::OK);
    // Equal to the byte: each symbol has become the short code again and the rest of the section
    // is untouched.
    EXPECT_EQ(got.head, h);
}

TEST(BodySections, TheHeadIsWhatProtonDecodesTheMessageFrom)
{
    Walked got = walk(head() + binary(0x75, pattern(300)), 3, 1 << 20, 1 << 20);
    ASSERT_EQ(got.walk, Walk::OK);
    EXPECT_EQ(got.head, head());
    pn_message_t *message = pn_message();
    // The head alone must be enough for Proton, without a body section after it. The reply address
    // read next is the one head() put in.
    ASSERT_EQ(pn_message_decode(message, got.head.data(), got.head.size()), 0);
    EXPECT_STREQ(pn_message_get_reply_to(message), "/amq/queue/reply");
    pn_message_free(message);
}

TEST(BodySections, AReceiverThatSaysNoStopsTheWalk)
{
    std::string message = head() + binary(0x75, pattern(5000)) + binary(0x75, pattern(10));
    // Pieces of 1000 bytes with a receiver that says no once it has 1500.
    Walked got = walk(message, 1000, 1 << 20, 1 << 20, 1500);
    EXPECT_EQ(got.walk, Walk::STOPPED);
    // Before the no it holds at most 1499 bytes, and one piece adds at most 1000, so 2499 is the
    // most it can have. The rest of the 5000 and the second section must not reach it.
    EXPECT_LT(got.body.size(), 2500u) << "nothing more after the no";
}

} // namespace
