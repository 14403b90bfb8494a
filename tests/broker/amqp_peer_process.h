// The AMQP peer (amqp_peer.cpp) run for one test: started by process id,
// killed by it when this goes away.
#ifndef BRENQUIL_TESTS_AMQP_PEER_PROCESS_H
#define BRENQUIL_TESTS_AMQP_PEER_PROCESS_H

#include "process.h"

#include <string>
#include <sys/types.h>
#include <vector>

class AmqpPeer {
  public:
    // Waits (at most 30 s) until it listens; throws if it does not.
    explicit AmqpPeer(const std::vector<std::string> &options = {});
    ~AmqpPeer();
    AmqpPeer(const AmqpPeer &) = delete;
    AmqpPeer &operator=(const AmqpPeer &) = delete;

    int port() const { return port_; }
    // Waits up to timeoutMs for it to exit by itself; true if it did.
    bool waitExit(int timeoutMs);
    pid_t pid() const { return pid_; }
    // What it logged: "message ADDRESS SIZE" lines.
    std::string log() const { return readFile(folder_.file("peer.log")); }

  private:
    ScratchFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

#endif
