// The AMQP peer (amqp_peer.cpp) run for one test: started by process id,
// killed by it when this goes away.
#ifndef BRENQUIL_TESTS_AMQP_PEER_PROCESS_H
#define BRENQUIL_TESTS_AMQP_PEER_PROCESS_H

#include "listening_process.h"

#include <string>
#include <vector>

class AmqpPeer : public ListeningProcess {
  public:
    // Waits (at most 30 s) until it listens; throws if it does not.  Its
    // log() holds "message ADDRESS SIZE" lines.
    explicit AmqpPeer(const std::vector<std::string> &options = {});
};

#endif
