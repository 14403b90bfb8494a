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

#include <string>

namespace localqm {

// name with a random suffix, as claims and damaged messages are named.
Status asideName(const std::string &name, std::string *aside);
// Moves name out of fromFd into damaged/, as *aside.
Status moveAside(const Queue &queue, int fromFd, const std::string &name, std::string *aside);
// The latest arrival of each priority among the claims, 0 where it has
// none (or only one that could only have been planted).
void latestClaims(const Queue &queue, unsigned long long *latest);
Status countClaims(const Queue &queue, long long *claims);
// Returns the claims whose getter died to the front of their priority,
// in their order.  Called with the lock held.
Status returnDeadClaims(const Queue &queue, Index *index);
// Puts a claim back at the front of its priority after a failed delivery.
Status returnClaim(const Queue &queue, const std::string &claim, int claimFd);
// Claims the message at the front of priority, under the lock: locked by
// this process, moved to claimed/, the index past it.  *claim stays empty
// when there was no message to claim there (gone meanwhile, or moved aside
// as damaged), for the caller to look again.
Status claimFront(const Queue &queue, Index *index, int priority, FileHandle *fd, std::string *name,
                  std::string *claim, const DamagedFunction &damaged);

} // namespace localqm

#endif
