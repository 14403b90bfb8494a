// Fills a broker queue for the drain figures: COUNT messages of one file on
// one link, each with a message-id of its own (a ulong) or with none, as a
// client that sets none sends them; it waits until the broker accepted
// every one.
//
//   amqp_fill PORT USER PASSWORD_FILE ADDRESS FILE COUNT with-ids|without-ids
//
// Exit status 0 once all are accepted, 1 otherwise.
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/tracker.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// Runs as a chain of Proton callbacks on the thread that calls run() in main: container start
// opens the connection, its opening creates the sender, and credit from the broker drives the
// sends. Accepted messages are counted until the total matches, which closes the connection and
// lets run() return. main then turns the two counters' outcome into the exit status, so the
// handler has to outlive the container.
class Filler : public proton::messaging_handler {
  public:
    Filler(std::string url, proton::connection_options options, std::string address,
           proton::message message, long count, bool withIds)
        : url_(std::move(url)), options_(std::move(options)), address_(std::move(address)),
          message_(std::move(message)), count_(count), withIds_(withIds)
    {
    }

    void on_container_start(proton::container &container) override
    {
        container.connect(url_, options_);
    }

    void on_connection_open(proton::connection &connection) override
    {
        connection.open_sender(address_);
    }

    void on_sendable(proton::sender &sender) override
    {
        // Credit may cover only part of the count, so sent_ carries over between calls: with a
        // count of 5 and credit for 3, this call sends 1 to 3 and a later one 4 and 5.
        while (sender.credit() > 0 && sent_ < count_) {
            sent_++;
            // The one message object is reused, so its id is overwritten before each send; ids run
            // from 1 to count_.
            if (withIds_)
                message_.id(proton::message_id(static_cast<uint64_t>(sent_)));
            sender.send(message_);
        }
    }

    void on_tracker_accept(proton::tracker &tracker) override
    {
        // Closing any sooner would cut off messages whose outcome is still pending.
        if (++accepted_ == count_)
            tracker.connection().close();
    }

    // One refusal ends the run: accepted_ can no longer reach count_, so allAccepted() stays
    // false.
    void on_tracker_reject(proton::tracker &tracker) override { tracker.connection().close(); }
    void on_tracker_release(proton::tracker &tracker) override { tracker.connection().close(); }

    bool allAccepted() const { return accepted_ == count_; }

  private:
    std::string url_;
    proton::connection_options options_;
    std::string address_;
    proton::message message_;
    long count_;
    bool withIds_;
    long sent_ = 0;
    long accepted_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 8) {
        std::cerr << "usage: amqp_fill PORT USER PASSWORD_FILE ADDRESS FILE COUNT "
                     "with-ids|without-ids\n";
        return 1;
    }
    std::ifstream secret(argv[3]);
    std::string password;
    // getline drops the line ending, which would otherwise become part of the password.
    std::getline(secret, password);
    std::ifstream in(argv[5], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long count = std::strtol(argv[6], nullptr, 10);
    bool withIds = std::string(argv[7]) == "with-ids";

    proton::message message;
    message.body(proton::binary(data.begin(), data.end()));
    message.durable(false);
    proton::connection_options options;
    // PLAIN sends the password in clear, and Proton refuses it on an unencrypted connection unless
    // insecure mechanisms are allowed.
    options.user(argv[2]).password(password).sasl_allow_insecure_mechs(true).sasl_allowed_mechs(
        "PLAIN");
    Filler filler(std::string("amqp://127.0.0.1:") + argv[1], options, argv[4], message, count,
                  withIds);
    try {
        proton::container(filler).run();
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return filler.allAccepted() ? 0 : 1;
}
