// The yardstick of the AMQP get figures: a straightforward receiver made
// with Qpid Proton's C++ binding, as its examples write one.  It takes one
// message with a credit of 1, writes its body to a temporary beside FILE,
// flushes it, renames it to FILE, flushes the folder, and only then
// accepts the message.
//
//   amqp_plain_receiver PORT USER PASSWORD_FILE ADDRESS FILE
//
// Exit status 0 once accepted, 1 otherwise.
#include <proton/binary.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// True only once the data, the rename and the folder entry have all been flushed. A false can
// still come after the rename, when just the folder flush failed, so path may already hold the new
// content.
bool writeDurably(const std::string &path, const proton::binary &bytes)
{
    std::string temporary = path + ".part";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than asked: of 10 bytes with 6 taken, the next round starts at
    // offset 6 with 4 left. An empty body skips the loop and gives an empty file.
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    // The flush comes before the rename, so that after a crash the final name cannot stand for
    // data that never reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
        return false;
    // The rename lives in the folder, which needs its own flush: "/tmp/got" gives "/tmp", a bare
    // "got" gives ".".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool flushed = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0)
        close(dir);
    return flushed;
}

class Receiver : public proton::messaging_handler {
  public:
    Receiver(std::string url, proton::connection_options options, std::string address,
             std::string path)
        : url_(std::move(url)), options_(std::move(options)), address_(std::move(address)),
          path_(std::move(path))
    {
    }

    void on_container_start(proton::container &container) override
    {
        container.connect(url_, options_);
    }

    void on_connection_open(proton::connection &connection) override
    {
        // With auto_accept left on, Proton would accept the message when on_message returns, even
        // after a failed write.
        connection.open_receiver(address_,
                                 proton::receiver_options().credit_window(1).auto_accept(false));
    }

    void on_message(proton::delivery &delivery, proton::message &message) override
    {
        // proton::get throws if the body is not binary.
        if (writeDurably(path_, proton::get<proton::binary>(message.body()))) {
            delivery.accept();
            accepted = true;
        } else {
            // Released, the message goes back to the broker undelivered.
            delivery.release();
        }
        // Closing on either outcome lets run() in main return.
        delivery.connection().close();
    }

    bool accepted = false;

  private:
    std::string url_;
    proton::connection_options options_;
    std::string address_;
    std::string path_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::cerr << "usage: amqp_plain_receiver PORT USER PASSWORD_FILE ADDRESS FILE\n";
        return 1;
    }
    std::ifstream secret(argv[3]);
    std::string password;
    std::getline(secret, password);
    proton::connection_options options;
    // Proton refuses PLAIN on an unencrypted connection unless insecure mechanisms are allowed.
    options.user(argv[2]).password(password).sasl_allow_insecure_mechs(true).sasl_allowed_mechs(
        "PLAIN");
    Receiver receiver(std::string("amqp://127.0.0.1:") + argv[1], options, argv[4], argv[5]);
    try {
        proton::container(receiver).run();
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return receiver.accepted ? 0 : 1;
}
