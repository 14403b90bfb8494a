// A program run under ptrace, so that a test can stop it between two of
// its system calls, act, and then let it go on or kill it there.
#ifndef BRENQUIL_TESTS_TRACED_PROCESS_H
#define BRENQUIL_TESTS_TRACED_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

class TracedProcess {
  public:
    // Starts path with argv and the environment plus extraEnv; its output
    // goes to outputFile.  It is stopped before its first instruction.
    TracedProcess(const std::string &path, const std::vector<std::string> &argv,
                  const std::vector<std::string> &extraEnv, const std::string &outputFile);
    ~TracedProcess();
    TracedProcess(const TracedProcess &) = delete;
    TracedProcess &operator=(const TracedProcess &) = delete;

    // Runs until the return from the count-th call of system call number
    // whose argument nameArgument is the string name (a prefix when it
    // ends in '*', any name when it is empty; any call when number is
    // negative).  False when the program ended first, or
    // after seconds.
    bool stopAfter(long number, int nameArgument, const std::string &name, int count = 1,
                   double seconds = 20);
    // The same, stopped on the way into the call instead: it makes the
    // call when it goes on, so whatever the test does meanwhile happened
    // before it.
    bool stopBefore(long number, int nameArgument, const std::string &name, int count = 1,
                    double seconds = 20);
    // Lets it run to its end (at most seconds) and gives its exit status,
    // or -1 when it did not end.
    int finish(double seconds = 20);
    void kill();
    // What the call stopped after returned.
    long long lastResult() const { return lastResult_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
    long long lastResult_ = 0;
    bool waitStop(double seconds, int *stopSignal);
    bool stopAt(bool entry, long number, int nameArgument, const std::string &name, int count,
                double seconds);
    std::string readString(unsigned long long address) const;
};

#endif
