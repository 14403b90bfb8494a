#include "localqm/queue_watch.h"

#include <algorithm>
#include <ctime>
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

long long QueueWatch::nowMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool QueueWatch::claimsOut() const
{
    std::vector<std::string> claims;
    return store::listFolderAt(queue_.claimed.get(), &claims) == Status::OK && !claims.empty();
}

void QueueWatch::wait(long long deadlineMs)
{
    long long now = nowMs();
    long long timeout = std::max(0LL, deadlineMs - now);
    if (!inotify_.valid()) {
        timeout = std::min(timeout, pollMs_);
        pollMs_ = std::min(pollMs_ * 2, POLL_LONGEST_MS);
        struct timespec pause = {static_cast<time_t>(timeout / 1000),
                                 static_cast<long>(timeout % 1000) * 1000000};
        // A signal ends the wait early: the caller looks again, and may
        // have been asked to stop.
        nanosleep(&pause, nullptr);
        return;
    }
    timeout = std::min(timeout, claimsOut() ? CLAIMS_LOOK_MS : SAFETY_LOOK_MS);
    struct pollfd watched = {inotify_.get(), POLLIN, 0};
    poll(&watched, 1, static_cast<int>(timeout));
    drain(inotify_.get());
}

} // namespace localqm
