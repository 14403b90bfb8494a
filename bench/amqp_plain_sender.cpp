// The yardstick of the AMQP figures: a straightforward sender made with
// Qpid Proton's C++ binding, as its examples write one.  It loads the file,
// makes one message of it, sends it unsettled and waits for the broker to
// accept it.
//
//   amqp_plain_sender PORT USER PASSWORD_FILE ADDRESS FILE
//
// Exit status 0 once accepted, 1 otherwise.
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/tracker.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

class Sender : public proton::messaging_handler {
  public:
    Sender(std::string url, proton::connection_options options, std::string address,
           proton::message message)
        : url_(std::move(url)), options_(std::move(options)), address_(std::move(address)),
          message_(std::move(message))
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
        if (sent_)
            return;
        sender.send(message_);
        sent_ = true;
    }

    void on_tracker_accept(proton::tracker &tracker) override
    {
        accepted = true;
        tracker.connection().close();
    }

    void on_tracker_reject(proton::tracker &tracker) override { tracker.connection().close(); }
    void on_tracker_release(proton::tracker &tracker) override { tracker.connection().close(); }

    bool accepted = false;

  private:
    std::string url_;
    proton::connection_options options_;
    std::string address_;
    proton::message message_;
    bool sent_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::cerr << "usage: amqp_plain_sender PORT USER PASSWORD_FILE ADDRESS FILE\n";
        return 1;
    }
    std::ifstream secret(argv[3]);
    std::string password;
    std::getline(secret, password);
    std::ifstream in(argv[5], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    proton::message message;
    message.body(proton::binary(data.begin(), data.end()));
    message.durable(false);
    proton::connection_options options;
    options.user(argv[2]).password(password).sasl_allow_insecure_mechs(true).sasl_allowed_mechs(
        "PLAIN");
    Sender sender(std::string("amqp://127.0.0.1:") + argv[1], options, argv[4], message);
    try {
        proton::container(sender).run();
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return sender.accepted ? 0 : 1;
}
