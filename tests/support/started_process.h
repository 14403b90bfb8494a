// A program started by process id for a test that signals it while it
// runs (a following get); its output goes to files.  Killed, by that id,
// when this goes away, if it is still running.
#ifndef BRENQUIL_TESTS_STARTED_PROCESS_H
#define BRENQUIL_TESTS_STARTED_PROCESS_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class StartedProcess {
  public:
    // argv[0] included; the environment plus extraEnv; its standard output
    // and error go to outputStem.out and outputStem.err.
    StartedProcess(const std::string &path, const std::vector<std::string> &argv,
                   const std::vector<std::string> &extraEnv, const std::string &outputStem);
    ~StartedProcess();
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;

    void signal(int number) const;
    // Its exit status (128 + the signal that killed it), once it ended
    // within seconds; -1 while it runs.
    int wait(double seconds);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Looks until done() holds, at most seconds; false if it never did.
bool waitUntil(double seconds, const std::function<bool()> &done);

#endif
