// The flow watch reads the broker's link flows out of the byte stream as
// it arrives, in pieces of any size, and nothing else for one.
#include "amqp/flow_watch.h"

#include <proton/codec.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A frame of type (0 AMQP, 1 SASL) with the performative encoded and
// payload after it; extended adds an extended header of 4 bytes.
std::string frame(pn_data_t *performative, const std::string &payload = "", int type = 0,
                  bool extended = false)
{
    std::string body;
    if (performative != nullptr) {
        std::vector<char> encoded(4096);
        ssize_t size = pn_data_encode(performative, encoded.data(), encoded.size());
        EXPECT_GT(size, 0);
        body.assign(encoded.data(), static_cast<size_t>(size));
        pn_data_free(performative);
    }
    body += payload;
    std::string head(extended ? 12 : 8, '\0');
    uint32_t size = static_cast<uint32_t>(head.size() + body.size());
    head[0] = static_cast<char>(size >> 24);
    head[1] = static_cast<char>(size >> 16);
    head[2] = static_cast<char>(size >> 8);
    head[3] = static_cast<char>(size);
    head[4] = static_cast<char>(head.size() / 4);
    head[5] = static_cast<char>(type);
    return head + body;
}

// A flow's fields in order; -1 stands for null, and a short list leaves
// the rest out, as the standard allows.
pn_data_t *flow(const std::vector<long long> &fields, bool symbolic = false)
{
    pn_data_t *data = pn_data(0);
    pn_data_put_described(data);
    pn_data_enter(data);
    if (symbolic)
        pn_data_put_symbol(data, pn_bytes(14, "amqp:flow:list"));
    else
        pn_data_put_ulong(data, 0x13);
    pn_data_put_list(data);
    pn_data_enter(data);
    for (long long field : fields) {
        if (field < 0)
            pn_data_put_null(data);
        else
            pn_data_put_uint(data, static_cast<uint32_t>(field));
    }
    pn_data_exit(data);
    pn_data_exit(data);
    return data;
}

pn_data_t *performative(uint64_t code)
{
    pn_data_t *data = pn_data(0);
    pn_data_put_described(data);
    pn_data_enter(data);
    pn_data_put_ulong(data, code);
    pn_data_put_list(data);
    pn_data_enter(data);
    pn_data_put_string(data, pn_bytes(4, "peer"));
    pn_data_exit(data);
    pn_data_exit(data);
    return data;
}

// next-incoming-id, incoming-window, next-outgoing-id, outgoing-window,
// handle, delivery-count, link-credit, available
std::vector<long long> linkFlow(long long credit, long long available)
{
    return {0, 65535, 0, 65535, 0, 0, credit, available};
}

struct Case {
    const char *what;
    std::string stream;
    uint64_t linkFlows;
    long long credit;
    long long available;
};

std::vector<Case> cases()
{
    const std::string saslHeader("AMQP\x03\x01\x00\x00", 8);
    const std::string amqpHeader("AMQP\x00\x01\x00\x00", 8);
    // A transfer too large to be a flow, whose payload holds a flow's bytes.
    std::string hidden = frame(flow(linkFlow(9, 9)));
    std::string transfer = frame(performative(0x14), hidden + std::string(1000, 'x'));
    return {
        {"the headers, SASL, an open and a session's flow",
         saslHeader + frame(performative(0x40), "", 1) + amqpHeader + frame(performative(0x10)) +
             frame(flow({0, 10, 0, 10})),
         0, -1, -1},
        {"a link's flow", amqpHeader + frame(flow(linkFlow(1, 0))), 1, 1, 0},
        {"the last of several counts",
         amqpHeader + frame(flow(linkFlow(1, 3))) + frame(nullptr) + frame(flow(linkFlow(2, 0))), 2,
         2, 0},
        {"a flow named by its symbol", amqpHeader + frame(flow(linkFlow(1, 5), true)), 1, 1, 5},
        {"an extended header", amqpHeader + frame(flow(linkFlow(1, 4)), "", 0, true), 1, 1, 4},
        {"a flow without available", amqpHeader + frame(flow({0, 1, 0, 1, 0, 0, 1})), 1, 1, -1},
        {"a transfer's payload is no flow", amqpHeader + transfer, 0, -1, -1},
        {"after a large transfer", amqpHeader + transfer + frame(flow(linkFlow(1, 0))), 1, 1, 0},
    };
}

TEST(FlowWatch, ReadsLinkFlowsWhateverThePiecesTheStreamComesIn)
{
    for (const Case &c : cases()) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
            amqp::FlowWatch watch;
            if (piece == 0) {
                watch.feed(c.stream.data(), c.stream.size());
            } else {
                for (size_t at = 0; at < c.stream.size(); at += piece)
                    watch.feed(c.stream.data() + at, std::min(piece, c.stream.size() - at));
            }
            SCOPED_TRACE(std::string(c.what) + ", in pieces of " + std::to_string(piece));
            EXPECT_EQ(watch.linkFlows(), c.linkFlows);
            EXPECT_EQ(watch.lastCredit(), c.credit);
            EXPECT_EQ(watch.lastAvailable(), c.available);
        }
    }
}

} // namespace
