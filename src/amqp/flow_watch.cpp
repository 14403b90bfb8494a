/*
 * Cuts the incoming byte stream into frames and takes the credit and available of the latest link
 * flow from it. feed gathers the 8 bytes of a frame's fixed header, frameHeaderDone works out how
 * much follows and whether to keep it, and flowDone decodes a kept body once its last byte is in.
 * Progress lives in the members between calls, so bytes must come in order with none left out:
 * after one lost byte, later data would be read as frame sizes.
 */
#include "amqp/flow_watch.h"

#include <proton/codec.h>

#include <algorithm>
#include <cstring>

namespace amqp {

namespace {

const uint64_t FLOW_CODE = 0x13;
const char FLOW_SYMBOL[] = "amqp:flow:list";
// A flow of every field at its widest is under 100 bytes.
const size_t LARGEST_FLOW = 512;
const size_t HANDLE_FIELD = 4;
const size_t CREDIT_FIELD = 6;
const size_t AVAILABLE_FIELD = 7;

uint32_t bigEndian32(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A uint field as a number; -1 for null or anything else.
long long uintOf(pn_data_t *data)
{
    return pn_data_type(data) == PN_UINT ? static_cast<long long>(pn_data_get_uint(data)) : -1;
}

} // namespace

void FlowWatch::feed(const char *bytes, size_t size)
{
    while (size > 0) {
        if (left_ == 0) {
            // A piece may end anywhere: with 3 header bytes held, at most 5 more are taken here,
            // and a shorter piece leaves headGot_ for the next call.
            size_t take = std::min(size, sizeof head_ - headGot_);
            memcpy(head_ + headGot_, bytes, take);
            headGot_ += take;
            bytes += take;
            size -= take;
            if (headGot_ == sizeof head_) {
                headGot_ = 0;
                frameHeaderDone();
            }
            continue;
        }
        size_t take = std::min(size, left_);
        // Extended header bytes count in left_ but stay out of body_; a piece can end among them,
        // so skip_ carries the rest over.
        size_t skipped = std::min(take, skip_);
        skip_ -= skipped;
        if (keeping_)
            body_.append(bytes + skipped, take - skipped);
        bytes += take;
        size -= take;
        left_ -= take;
        if (left_ == 0 && keeping_)
            flowDone();
    }
}

void FlowWatch::frameHeaderDone()
{
    // A protocol header (before SASL and after it), never a frame: its
    // "size" would be over a gigabyte.
    if (memcmp(head_, "AMQP", 4) == 0)
        return;
    uint32_t size = bigEndian32(head_);
    size_t offset = static_cast<size_t>(static_cast<unsigned char>(head_[4])) * 4;
    bool amqp = head_[5] == 0;
    if (size < 8 || offset < 8 || offset > size)
        return; // the engine itself refuses such a stream
    // An empty frame has size 8: left_ stays 0, and the next byte begins a new header.
    left_ = size - 8;
    skip_ = offset - 8;
    keeping_ = amqp && size <= LARGEST_FLOW && left_ > skip_;
    body_.clear();
}

void FlowWatch::flowDone()
{
    keeping_ = false;
    pn_data_t *data = pn_data(0);
    if (data == nullptr)
        return;
    bool flow = false;
    long long handle = -1;
    long long credit = -1;
    long long available = -1;
    if (pn_data_decode(data, body_.data(), body_.size()) > 0) {
        pn_data_rewind(data);
        if (pn_data_next(data) && pn_data_type(data) == PN_DESCRIBED && pn_data_enter(data) &&
            pn_data_next(data)) {
            // A descriptor may be the numeric code or the symbol; either marks a flow.
            if (pn_data_type(data) == PN_ULONG) {
                flow = pn_data_get_ulong(data) == FLOW_CODE;
            } else if (pn_data_type(data) == PN_SYMBOL) {
                pn_bytes_t symbol = pn_data_get_symbol(data);
                flow = symbol.size == sizeof FLOW_SYMBOL - 1 &&
                       memcmp(symbol.start, FLOW_SYMBOL, symbol.size) == 0;
            }
        }
        if (flow && pn_data_next(data) && pn_data_type(data) == PN_LIST && pn_data_enter(data)) {
            // A list may stop before its trailing null fields; those not reached keep -1.
            for (size_t field = 0; pn_data_next(data); field++) {
                if (field == HANDLE_FIELD) {
                    handle = uintOf(data);
                } else if (field == CREDIT_FIELD) {
                    credit = uintOf(data);
                } else if (field == AVAILABLE_FIELD) {
                    available = uintOf(data);
                }
            }
        }
    }
    pn_data_free(data);
    // A session's flow names no link.
    if (!flow || handle < 0)
        return;
    linkFlows_++;
    // A missing field overwrites the earlier value with -1, so both numbers come from the same
    // flow.
    credit_ = credit;
    available_ = available;
}

} // namespace amqp
