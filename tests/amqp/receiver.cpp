#include "receiver.h"

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace {

class Reader : public proton::messaging_handler {
  public:
    Reader(const ReceiveOptions &options, std::string address, size_t count)
        : options_(options), address_(std::move(address)), count_(count)
    {
    }

    void on_container_start(proton::container &container) override
    {
        proton::connection_options connect;
        connect.user(options_.user).password(options_.password);
        connect.sasl_allow_insecure_mechs(true).sasl_allowed_mechs("PLAIN");
        connect.max_frame_size(1 << 20);
        container.connect("amqp://127.0.0.1:" + std::to_string(options_.port), connect);
    }

    void on_connection_open(proton::connection &connection) override
    {
        connection_ = connection;
        connection.open_receiver(address_,
                                 proton::receiver_options().credit_window(0).auto_accept(false));
    }

    void on_receiver_open(proton::receiver &receiver) override
    {
        receiver.add_credit(static_cast<int>(count_));
    }

    void on_message(proton::delivery &delivery, proton::message &message) override
    {
        result.messages.push_back(message);
        delivery.accept();
        if (result.messages.size() == count_)
            delivery.connection().close();
    }

    void on_error(const proton::error_condition &error) override { result.error = error.what(); }

    void on_transport_close(proton::transport &) override { connection_ = proton::connection(); }

    Received result;

  private:
    ReceiveOptions options_;
    std::string address_;
    size_t count_;
    proton::connection connection_;
};

} // namespace

Received receiveMessages(const ReceiveOptions &options, const std::string &address, size_t count)
{
    Reader reader(options, address, count);
    proton::container container(reader);
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread runner([&] {
        container.run();
        finished.set_value();
    });
    if (done.wait_for(std::chrono::milliseconds(options.timeoutMs)) != std::future_status::ready)
        container.stop();
    runner.join();
    return reader.result;
}

std::string bodyBytes(const proton::message &message)
{
    const proton::value &body = message.body();
    if (body.type() == proton::BINARY) {
        proton::binary bytes = proton::get<proton::binary>(body);
        return std::string(bytes.begin(), bytes.end());
    }
    if (body.type() == proton::STRING)
        return proton::get<std::string>(body);
    return std::string();
}
