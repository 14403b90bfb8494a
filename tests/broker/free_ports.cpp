// Prints N distinct TCP ports of 127.0.0.1 that nothing listens on now,
// one a line.  All N sockets stay bound until every port is chosen, so
// the kernel never hands out the same one twice; a port can still be
// taken by someone else before the caller binds it, so callers retry.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (count < 1 || count > 64) {
        std::fprintf(stderr, "usage: %s COUNT (1 to 64)\n", argv[0]);
        return 2;
    }
    std::vector<int> sockets;
    for (long i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            std::perror("free_ports");
            return 1;
        }
        std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
        sockets.push_back(fd);
    }
    for (int fd : sockets)
        close(fd);
    return 0;
}
