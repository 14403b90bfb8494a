// A server of a test's own, run for one test: started by process id with
// a file to write its port to as its last argument, and killed by that id
// when this goes away.
#ifndef BRENQUIL_TESTS_LISTENING_PROCESS_H
#define BRENQUIL_TESTS_LISTENING_PROCESS_H

#include "process.h"

#include <string>
#include <sys/types.h>
#include <vector>

class ListeningProcess {
  public:
    // Runs program with argv (argv[0] included), then the port file; waits
    // (at most 30 s) until the port is written, and throws if it is not.
    ListeningProcess(const std::string &program, std::vector<std::string> argv);
    ~ListeningProcess();
    ListeningProcess(const ListeningProcess &) = delete;
    ListeningProcess &operator=(const ListeningProcess &) = delete;

    int port() const { return port_; }
    // Waits up to timeoutMs for it to exit by itself; true if it did.
    bool waitExit(int timeoutMs);
    pid_t pid() const { return pid_; }
    // What it wrote on standard output and standard error.
    std::string log() const { return readFile(folder_.file("log")); }

  private:
    ScratchFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

#endif
