/*
 * Turns the queue's index into bytes and back, so that the per-priority arrival ranges survive
 * between processes. Writing encodes a fixed-size image and puts it at offset 0 of the file;
 * reading takes one pread and accepts it only if magic, version, checksum and ranges all hold. A
 * false from reading means the index cannot be used as it stands. Numbers are copied in the
 * machine's own byte order.
 */
#include "localqm/queue_index.h"

#include "localqm/message_file.h"
#include "util/file_toolkit.h"

#include <cstring>
#include <unistd.h>

namespace localqm {

namespace {

const char INDEX_MAGIC[8] = {'B', 'R', 'Q', 'I', 'D', 'X', '\r', '\n'};
const uint32_t INDEX_VERSION = 2;
const uint32_t DELETED_FLAG = 1;
const size_t V2_RANGES = 32;
const size_t V1_RANGES = 16;

// Each priority takes 16 bytes, first and then next: priority 3 has first at offset 48 and next at
// 56 from the start of the ranges.
void putRanges(const Index &index, unsigned char *at)
{
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(at + static_cast<size_t>(p) * 16, &index.first[p], 8);
        memcpy(at + static_cast<size_t>(p) * 16 + 8, &index.next[p], 8);
    }
}

bool takeRanges(const unsigned char *at, Index *index)
{
    for (int p = 0; p < PRIORITIES; p++) {
        memcpy(&index->first[p], at + static_cast<size_t>(p) * 16, 8);
        memcpy(&index->next[p], at + static_cast<size_t>(p) * 16 + 8, 8);
        // Arrivals start at 1, so a zeroed range is refused, while first equal to next is a valid
        // empty one. waitingIn's unsigned subtraction relies on this order.
        if (index->first[p] < 1 || index->first[p] > index->next[p] ||
            index->next[p] > ARRIVAL_LIMIT)
            return false;
    }
    return true;
}

} // namespace

// The buffer must hold INDEX_LENGTH + INDEX_TAIL_LENGTH bytes. The tail has its own checksum, so
// that damage there does not cost the ranges.
void encodeIndex(const Index &index, unsigned char *bytes)
{
    memset(bytes, 0, INDEX_LENGTH);
    memcpy(bytes, INDEX_MAGIC, 8);
    memcpy(bytes + 8, &INDEX_VERSION, 4);
    memcpy(bytes + 12, &index.adopting, 4);
    uint32_t flags = index.deleted ? DELETED_FLAG : 0;
    memcpy(bytes + 16, &flags, 4);
    uint64_t claims = index.claims > 0 ? static_cast<uint64_t>(index.claims) : 0;
    memcpy(bytes + 24, &claims, 8);
    putRanges(index, bytes + V2_RANGES);
    uint64_t sum = checksumOf(bytes, INDEX_LENGTH - 8);
    memcpy(bytes + INDEX_LENGTH - 8, &sum, 8);
    unsigned char *tail = bytes + INDEX_LENGTH;
    memcpy(tail, index.unchecked, sizeof index.unchecked);
    uint64_t tailSum = checksumOf(tail, INDEX_TAIL_LENGTH - 8);
    memcpy(tail + INDEX_TAIL_LENGTH - 8, &tailSum, 8);
}

// After a false, *index may be partly filled and must not be used.
bool decodeIndex(const unsigned char *bytes, size_t length, Index *index)
{
    uint32_t version;
    uint64_t sum;
    if (length < 16 || memcmp(bytes, INDEX_MAGIC, 8) != 0)
        return false;
    memcpy(&version, bytes + 8, 4);
    size_t expected = version == INDEX_VERSION ? INDEX_LENGTH : INDEX_V1_LENGTH;
    // A longer file holds what an earlier, longer index left behind it.
    if ((version != 1 && version != INDEX_VERSION) || length < expected)
        return false;
    memcpy(&sum, bytes + expected - 8, 8);
    if (checksumOf(bytes, expected - 8) != sum)
        return false;
    *index = Index();
    memcpy(&index->adopting, bytes + 12, 4);
    // One bit for each priority; a higher bit set means the index is not valid.
    if (index->adopting >= 1u << PRIORITIES)
        return false;
    // Version 1 has no flags, claim count or tail, so kept is not set here.
    if (version == 1)
        return takeRanges(bytes + V1_RANGES, index);
    uint32_t flags;
    uint64_t claims;
    memcpy(&flags, bytes + 16, 4);
    memcpy(&claims, bytes + 24, 8);
    if ((flags & ~DELETED_FLAG) != 0 || claims > ARRIVAL_LIMIT)
        return false;
    index->deleted = (flags & DELETED_FLAG) != 0;
    index->claims = static_cast<long long>(claims);
    index->kept = true;
    if (!takeRanges(bytes + V2_RANGES, index))
        return false;
    const unsigned char *tail = bytes + INDEX_LENGTH;
    if (length < INDEX_LENGTH + INDEX_TAIL_LENGTH)
        return true;
    memcpy(&sum, tail + INDEX_TAIL_LENGTH - 8, 8);
    bool whole = checksumOf(tail, INDEX_TAIL_LENGTH - 8) == sum;
    if (whole)
        memcpy(index->unchecked, tail, sizeof index->unchecked);
    // With a damaged tail, unchecked falls back to the front of each range, and the index still
    // counts as good.
    for (int p = 0; p < PRIORITIES; p++) {
        if (!whole)
            index->unchecked[p] = index->first[p];
    }
    return true;
}

// An emptied file gives got == 0 and so false, as does an invalid handle.
bool readIndexFile(const Queue &queue, Index *index)
{
    unsigned char bytes[INDEX_LENGTH + INDEX_TAIL_LENGTH + 1];
    ssize_t got = queue.index.valid() ? pread(queue.index.get(), bytes, sizeof bytes, 0) : -1;
    return got > 0 && decodeIndex(bytes, static_cast<size_t>(got), index);
}

Status writeIndexFile(const Queue &queue, const Index &index)
{
    unsigned char bytes[INDEX_LENGTH + INDEX_TAIL_LENGTH];
    encodeIndex(index, bytes);
    return util::writeAllAt(queue.index.get(), bytes, sizeof bytes, 0);
}

// Counts arrival numbers, gaps included: first 5 and next 9 give 4, even if one of those files is
// gone.
long long waitingIn(const Index &index)
{
    long long depth = 0;
    for (int p = 0; p < PRIORITIES; p++)
        depth += static_cast<long long>(index.next[p] - index.first[p]);
    return depth;
}

} // namespace localqm
