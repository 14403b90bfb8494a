/*
 * Runs a one-connection TCP relay on its own thread, which parses one direction of the traffic so
 * as to stop just before a chosen frame. The constructor listens on a port the kernel picks and
 * starts the thread; the thread accepts a client, connects to the broker, then copies bytes both
 * ways. In the watched direction, bytes are held back until it is known that they don't belong to
 * the frame to cut at. The destructor raises an atomic flag that the thread's polls notice within
 * about 100 ms, then joins it.
 */
#include "frame_cutter.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One way of the stream, cut into protocol headers and frames.
struct Stream {
    std::string held;       // bytes not yet passed on
    uint64_t frameLeft = 0; // bytes of the current frame still to pass
    int seen = 0;
};

// How many of held's bytes may pass, up to the frame to cut at; sets *cut
// when that frame begins at the returned count.
size_t passable(Stream *stream, uint8_t code, int count, bool *cut)
{
    size_t at = 0;
    for (;;) {
        if (stream->frameLeft > 0) {
            // With 100 bytes of a frame due and 60 held, 60 pass and 40 stay due for the next
            // call, which starts again at offset 0 because relay() erases what it passed.
            size_t part = std::min<uint64_t>(stream->frameLeft, stream->held.size() - at);
            at += part;
            stream->frameLeft -= part;
            if (stream->frameLeft > 0)
                return at;
        }
        const std::string &bytes = stream->held;
        // Read as a frame size these four letters would be over 1 GiB, so a header is told apart
        // by them alone.
        if (bytes.size() - at >= 4 && bytes.compare(at, 4, "AMQP") == 0) {
            if (bytes.size() - at < 8)
                return at;
            stream->frameLeft = 8; // a protocol header
            continue;
        }
        // A frame: its size, then doff (in words), type, channel, then the
        // performative, described by a small ulong.
        if (bytes.size() - at < 8)
            return at;
        auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        uint64_t size =
            static_cast<uint64_t>(byte(0)) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        size_t body = static_cast<size_t>(byte(4)) * 4;
        // An empty frame, size 8 with doff 2, has its body at 8 and so no performative to look at.
        if (size > body) {
            if (bytes.size() - at < body + 3)
                return at;
            // Reached only once all three bytes are held, so a frame arriving in pieces is counted
            // once.
            if (byte(body) == 0x00 && byte(body + 1) == 0x53 && byte(body + 2) == code &&
                ++stream->seen == count) {
                *cut = true;
                return at;
            }
        }
        // The size includes its own 8-byte header; a size of 0 taken as it stands would keep the
        // loop at the same offset forever.
        stream->frameLeft = size < 8 ? 8 : size;
    }
}

void resetAndClose(int fd)
{
    // Lingering on with a timeout of zero makes close() drop unsent data and send a reset instead
    // of an orderly end.
    struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

} // namespace

FrameCutter::FrameCutter(int brokerPort, Way way, uint8_t code, int count)
    : brokerPort_(brokerPort), way_(way), code_(code), count_(count)
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("the frame cutter cannot listen on the loopback");
    port_ = ntohs(address.sin_port);
    // Started last, since relay() reads the members set above.
    thread_ = std::thread([this] { relay(); });
}

FrameCutter::~FrameCutter()
{
    stop_ = true;
    thread_.join();
    close(listener_);
}

void FrameCutter::relay()
{
    struct pollfd waiting = {listener_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 100) <= 0) {
    }
    if (stop_)
        return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(brokerPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || broker < 0 ||
        connect(broker, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (client >= 0)
            close(client);
        if (broker >= 0)
            close(broker);
        return;
    }
    Stream streams[2]; // 0: from the broker, 1: to it
    int from[2] = {broker, client};
    int to[2] = {client, broker};
    int watched = way_ == Way::FROM_BROKER ? 0 : 1;
    while (!stop_ && !cut_) {
        struct pollfd ready[2] = {{broker, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(ready, 2, 100) <= 0)
            continue;
        bool ended = false;
        for (int way = 0; way < 2 && !cut_; way++) {
            if ((ready[way].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char chunk[65536];
            ssize_t got = recv(from[way], chunk, sizeof chunk, 0);
            if (got <= 0) {
                ended = true;
                break;
            }
            Stream &stream = streams[way];
            stream.held.append(chunk, static_cast<size_t>(got));
            bool cutHere = false;
            size_t pass = stream.held.size();
            if (way == watched)
                pass = passable(&stream, code_, count_, &cutHere);
            // The frames before the cut still go out, and only the rest stays held.
            if (pass > 0 && send(to[way], stream.held.data(), pass, MSG_NOSIGNAL) < 0)
                ended = true;
            stream.held.erase(0, pass);
            if (cutHere)
                cut_ = true;
        }
        if (ended)
            break;
    }
    resetAndClose(client);
    resetAndClose(broker);
}
