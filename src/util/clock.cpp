/*
 * Reads the monotonic clock and sleeps with nanosleep, either to the end or until a signal.
 */
#include "util/clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace util {

namespace {

// For example, 1500000 becomes 1 second and 500000000 nanoseconds.
struct timespec spanOf(long long microseconds)
{
    return {static_cast<time_t>(microseconds / 1000000),
            static_cast<long>(microseconds % 1000000) * 1000};
}

} // namespace

long long nowUs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

long long nowMs()
{
    return nowUs() / 1000;
}

void sleepUs(long long microseconds)
{
    if (microseconds <= 0)
        return;
    struct timespec pause = spanOf(microseconds);
    // An interrupted nanosleep stores the time left in pause, so each round sleeps only the rest.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void napUs(long long microseconds)
{
    if (microseconds <= 0)
        return;
    struct timespec pause = spanOf(microseconds);
    nanosleep(&pause, nullptr);
}

void Backoff::pause(long long leftUs)
{
    napUs(std::min(next_, leftUs));
    // Backoff(1000, 5000) pauses 1000, 2000, 4000, then 5000 each time.
    next_ = std::min(next_ * 2, longest_);
}

} // namespace util
