// Fuzzes the walk of a message's sections as its bytes arrive.  The first
// byte chooses the pieces the rest comes in: what the walk finds and hands
// on must not depend on them, nor pass a limit.  The seeds hold descriptors
// written as codes and as symbols, and messages of one body section alone.
#include "amqp/body_sections.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const size_t KEPT_LIMIT = 4096;
const uint64_t BODY_LIMIT = 65536;

struct Walked {
    amqp::Walk walk = amqp::Walk::OK;
    amqp::BodyShape shape = amqp::BodyShape::NONE;
    std::string body;
    std::string head;
    std::string kept;
    uint64_t bodyLength = 0;
};

Walked walk(const char *bytes, size_t size, size_t piece)
{
    amqp::BodySections sections(KEPT_LIMIT, BODY_LIMIT);
    Walked out;
    for (size_t at = 0; at < size && out.walk == amqp::Walk::OK; at += piece) {
        size_t count = size - at < piece ? size - at : piece;
        out.walk = sections.feed(bytes + at, count, [&](const char *body, size_t length) {
            out.body.append(body, length);
            return true;
        });
    }
    if (out.walk == amqp::Walk::OK)
        out.walk = sections.finish();
    out.shape = sections.shape();
    out.head = sections.head();
    out.kept = sections.keptBody();
    out.bodyLength = sections.bodyLength();
    if ((out.walk == amqp::Walk::OK) != sections.problem().empty())
        abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = data[0] % 32 + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    Walked whole = walk(bytes, size - 1, size);
    Walked pieces = walk(bytes, size - 1, piece);
    if (whole.walk != pieces.walk || whole.shape != pieces.shape || whole.body != pieces.body ||
        whole.head != pieces.head || whole.kept != pieces.kept)
        abort();
    if (whole.body.size() > BODY_LIMIT || whole.head.size() + whole.kept.size() > KEPT_LIMIT)
        abort();
    if (whole.walk == amqp::Walk::OK && whole.body.size() != whole.bodyLength)
        abort();
    // The head handed to Proton is a message without a body, its
    // descriptors as codes: walked again, it comes back the same.
    if (whole.walk == amqp::Walk::OK) {
        Walked again = walk(whole.head.data(), whole.head.size(), whole.head.size() + 1);
        if (again.walk != amqp::Walk::OK || again.shape != amqp::BodyShape::NONE ||
            again.head != whole.head)
            abort();
    }
    return 0;
}
