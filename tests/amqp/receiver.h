// Reads messages back from a broker for the tests, with Qpid Proton's C++
// binding: code of its own, so a fault of the provider's mapping is not
// repeated on the way back.
#ifndef BRENQUIL_TESTS_AMQP_RECEIVER_H
#define BRENQUIL_TESTS_AMQP_RECEIVER_H

#include <proton/message.hpp>

#include <string>
#include <vector>

struct ReceiveOptions {
    int port = 0; // of 127.0.0.1
    std::string user;
    std::string password;
    int timeoutMs = 30000;
};

struct Received {
    std::vector<proton::message> messages;
    std::string error; // a connection or link error, if any
};

// Takes up to count messages from address, accepting each, and stops
// when it has them or at the timeout.
Received receiveMessages(const ReceiveOptions &options, const std::string &address, size_t count);

// The body as bytes: one data section (binary) or a string value.
std::string bodyBytes(const proton::message &message);

#endif
