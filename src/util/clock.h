// The one clock that deadlines and waits are measured on (the monotonic one,
// which no change of the date moves), a sleep that a signal does not cut
// short, and the one way to wait for something that has no wait of its
// own: look again, ever less often.
#ifndef BRENQUIL_UTIL_CLOCK_H
#define BRENQUIL_UTIL_CLOCK_H

namespace util {

long long nowUs();
long long nowMs();
// Sleeps the whole time, whatever signals come.
void sleepUs(long long microseconds);
// Sleeps at most that long: a caught signal ends it.
void napUs(long long microseconds);

// A pause that starts at firstUs and doubles up to longestUs, never past
// what is left of a wait.  A caught signal ends it early, since whoever
// looks again may have been asked to stop.
class Backoff {
  public:
    Backoff(long long firstUs, long long longestUs) : next_(firstUs), longest_(longestUs) {}
    void pause(long long leftUs);

  private:
    long long next_;
    long long longest_;
};

} // namespace util

#endif
