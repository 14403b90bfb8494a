// A queue's index: per priority, the first and the next arrival number of
// the messages waiting in msg/, so that a put and a get find their
// message file without listing msg/.  Within each priority the arrival
// numbers of msg/ run without gaps from first to next.  The index is a
// hint that the store checks under the queue's lock and mends when it is
// wrong (index_rebuild.h).
//
// Index file (184 bytes): magic "BRQIDX\r\n", version 1 (4 bytes), a bit
// per priority that still has files to adopt (4 bytes), then for
// priorities 0 to 9 the first and the next arrival (8 bytes each), then
// the XXH3-64 of the 176 bytes before it.
#ifndef BRENQUIL_LOCALQM_QUEUE_INDEX_H
#define BRENQUIL_LOCALQM_QUEUE_INDEX_H

#include "localqm/message_name.h"
#include "localqm/queue.h"

#include <cstddef>
#include <cstdint>

namespace localqm {

struct Index {
    unsigned long long first[PRIORITIES];
    unsigned long long next[PRIORITIES];
    uint32_t adopting = 0; // a bit per priority with files outside its range
};

const size_t INDEX_BODY_LENGTH = 16 + PRIORITIES * 16;
const size_t INDEX_LENGTH = INDEX_BODY_LENGTH + 8;

void encodeIndex(const Index &index, unsigned char *bytes);
bool decodeIndex(const unsigned char *bytes, Index *index);
// Reads the index file as it stands; false when it is missing or bad.
bool readIndexFile(const Queue &queue, Index *index);
// Rewritten in place under the lock: one small write, which the
// checksum shows whole or not.
Status writeIndexFile(const Queue &queue, const Index &index);
// The messages the index says wait, claims left out.
long long waitingIn(const Index &index);

} // namespace localqm

#endif
