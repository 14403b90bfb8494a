#include "localqm/queue_watch.h"

#include "util/clock.h"

#include <algorithm>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace localqm {

namespace {

// Watched through the open folder, never by a path that could be swapped.
bool watchFolder(int inotifyFd, int folderFd, uint32_t events)
{
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    return inotify_add_watch(inotifyFd, path.c_str(), events | IN_ONLYDIR) >= 0;
}

// Reads what events there are: which ones does not matter, only that
// something happened.
void drain(int inotifyFd)
{
    alignas(struct inotify_event) char events[4096];
    // The descriptor is non-blocking, so read fails once nothing is left and ends the loop; events
    // left behind would make the next poll return at once.
    while (read(inotifyFd, events, sizeof events) > 0) {
    }
}

} // namespace

QueueWatch::QueueWatch(const Queue &queue) : queue_(queue)
{
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.valid() &&
        !(watchFolder(inotify_.get(), queue.messages.get(), IN_CREATE | IN_MOVED_TO) &&
          watchFolder(inotify_.get(), queue.claimed.get(), IN_MOVED_FROM) &&
          watchFolder(inotify_.get(), queue.folder.get(),
                      IN_CREATE | IN_MOVE_SELF | IN_DELETE_SELF)))
        inotify_.reset();
}

bool QueueWatch::claimsOut() const
{
    std::vector<std::string> claims;
    return store::listFolderAt(queue_.claimed.get(), &claims) == Status::OK && !claims.empty();
}

void QueueWatch::wait(long long deadlineMs)
{
    long long timeout = std::max(0LL, deadlineMs - util::nowMs());
    if (!inotify_.valid()) {
        // A signal ends the wait early: the caller looks again, and may
        // have been asked to stop.
        polling_.pause(timeout * 1000);
        return;
    }
    timeout = std::min(timeout, claimsOut() ? CLAIMS_LOOK_MS : SAFETY_LOOK_MS);
    struct pollfd watched = {inotify_.get(), POLLIN, 0};
    poll(&watched, 1, static_cast<int>(timeout));
    drain(inotify_.get());
}

} // namespace localqm
