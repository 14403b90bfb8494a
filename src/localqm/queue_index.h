// A queue's index: per priority, the first and the next arrival number of
// the messages waiting in msg/, so that a put and a get find their
// message file without listing msg/; whether the queue is being deleted;
// and how many claims gets may have out, so that a put knows the depth
// without listing claimed/.
//
// Within each priority the arrival numbers of msg/ run from first to next.
// The store keeps the index as it goes, under the queue's lock: a put
// names its file at next, then writes next past it; a get raises the
// claims count, moves its claim out, then writes first past it, and a get
// that finds the count above 0 lists claimed/ and sets it to what it holds
// (a delivered claim is removed with no lock held).  So a process killed
// between two of those steps leaves at most one message of each priority
// past its next (which the next put of that priority steps over, a get
// takes in once the range is empty, and a count finds), a gap at the front
// of a range (which a get steps over), or a claims count above what is out,
// never below.  What stands outside the store's own
// steps (files copied in or removed from outside, an older store) is
// found and mended as index_rebuild.h says.
//
// Index file, version 2 (200 bytes), little-endian as the machine stores it:
//
//   offset  size  field
//        0     8  magic "BRQIDX\r\n"
//        8     4  version, 2
//       12     4  a bit per priority that still has files to adopt
//       16     4  flags: 1, the queue is being deleted
//       20     4  0
//       24     8  claims: at least as many as gets have out
//       32   160  for priorities 0 to 9, the first and the next arrival
//                 (8 bytes each)
//      192     8  XXH3-64 of the 192 bytes before it
//
// After it, 88 bytes that earlier releases leave as they are: for
// priorities 0 to 9, the arrival from which a put that named its message
// with the lock's front let go (queue_lock.h) may have died before naming
// it, 0 for none (8 bytes each), then the XXH3-64 of those 80 bytes.  Only
// a count looks behind that arrival for gaps; a tail that is damaged has
// every range looked through.  A 200-byte file has no such arrivals.
//
// Version 1 (184 bytes, as earlier releases wrote it): the magic, version 1,
// the adoption bits, the 160 bytes of ranges, the XXH3-64 of the 176
// bytes before it; it knows no claims and no deletion, and is trusted for
// nothing until it is mended and written again as version 2.
#ifndef BRENQUIL_LOCALQM_QUEUE_INDEX_H
#define BRENQUIL_LOCALQM_QUEUE_INDEX_H

#include "localqm/message_name.h"
#include "localqm/queue.h"

#include <cstddef>
#include <cstdint>

namespace localqm {

struct Index {
    unsigned long long first[PRIORITIES] = {};
    unsigned long long next[PRIORITIES] = {};
    uint32_t adopting = 0; // a bit per priority with files outside its range
    bool deleted = false;
    // At least as many as claimed/ holds of the store's own; -1 when not
    // known (a version 1 index).
    long long claims = -1;
    // Read from a version 2 index, whose ranges the store keeps as it
    // goes: no name needs looking at to trust them.
    bool kept = false;
    // Per priority, from which arrival a gap may stand in the range; 0
    // for none.
    unsigned long long unchecked[PRIORITIES] = {};
};

const size_t INDEX_LENGTH = 200;
const size_t INDEX_TAIL_LENGTH = 88;
const size_t INDEX_V1_LENGTH = 184;

// Into INDEX_LENGTH + INDEX_TAIL_LENGTH bytes.
void encodeIndex(const Index &index, unsigned char *bytes);
// length: as many bytes as the file held.
bool decodeIndex(const unsigned char *bytes, size_t length, Index *index);
// Reads the index file as it stands; false when it is missing or bad.
bool readIndexFile(const Queue &queue, Index *index);
// Rewritten in place under the lock: one small write, which the
// checksum shows whole or not.
Status writeIndexFile(const Queue &queue, const Index &index);
// The messages the index says wait, claims left out.
long long waitingIn(const Index &index);

} // namespace localqm

#endif
