// Claims: a get takes a message by moving it, under the lock, from msg/
// to claimed/ as "<message name>.<hex>", locked (flock) by that get while
// it writes the message out with no lock held.  The claim is removed once
// the message is delivered, and returned to the front of its priority when
// the delivery failed or the get died (its flock then free).  A message
// that fails its checks goes to damaged/ under the same kind of name.
#ifndef BRENQUIL_LOCALQM_CLAIMS_H
#define BRENQUIL_LOCALQM_CLAIMS_H

#include "localqm/queue.h"
#include "localqm/queue_index.h"
#include "localqm/queue_lock.h"

#include <string>

namespace localqm {

// name with a random suffix, as claims and damaged messages are named.
Status asideName(const std::string &name, std::string *aside);
// Moves name out of fromFd into damaged/, as *aside.
Status moveAside(const Queue &queue, int fromFd, const std::string &name, std::string *aside);
// The latest arrival of each priority among the claims, 0 where it has
// none (or only one that could only have been planted); returns how many
// claims there are, -1 when claimed/ cannot be listed.
long long latestClaims(const Queue &queue, unsigned long long *latest);
Status countClaims(const Queue &queue, long long *claims);
// Returns the claims whose getter died to the front of their priority,
// in their order, and counts in the index those still out.  Called with
// the lock held.
Status returnDeadClaims(const Queue &queue, Index *index);
// Returns dead claims, and counts those out again, when the count says any
// may be out: a claim is removed once delivered with no lock held, so the
// count stays above what is out until the next get counts them.  Called
// with the lock held.
Status settleClaims(const Queue &queue, Index *index);
// Takes the lock for a get: the index loaded, what a rebuild marked
// adopted (BUSY while another process adopts), and the claims settled.
Status lockForTaking(const Queue &queue, QueueLock *lock, Index *index);
// Puts a claim back at the front of its priority after a failed delivery.
Status returnClaim(const Queue &queue, const std::string &claim, int claimFd);
// Claims the message at the front of priority, under the lock: locked by
// this process, moved to claimed/, the index past it.  What is no message
// there (a gap, a file removed meanwhile, something that is no regular
// file, moved aside as damaged) is stepped over, and with stepOver the
// next taken; *claim stays empty when no message was claimed.
Status claimFront(const Queue &queue, Index *index, int priority, bool stepOver, FileHandle *fd,
                  std::string *name, std::string *claim, const DamagedFunction &damaged);

} // namespace localqm

#endif
