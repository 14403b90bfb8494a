/*
 * Puts a program name in front of the test's options, as argv[0], and has ListeningProcess start
 * the peer with them.
 */
#include "amqp_peer_process.h"

namespace {

std::vector<std::string> peerArguments(const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {"brenquil-amqp-peer"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

} // namespace

AmqpPeer::AmqpPeer(const std::vector<std::string> &options)
    : ListeningProcess(BRENQUIL_AMQP_PEER, peerArguments(options))
{
}
