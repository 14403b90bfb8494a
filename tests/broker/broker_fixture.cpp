/*
 * Gives the tests their view of running RabbitMQ nodes through a KEY=VALUE file and a shell
 * script. The constructor loads the file into a map, and the accessors look keys up there and
 * throw when one is missing. Node control goes through run(), which calls the script and then
 * reads the file again, so a process id asked for afterwards is the current one. The rabbitmqctl
 * queries go through ctl(), whose output the queue helpers parse.
 */
#include "broker_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string fromEnvironment(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the path compiled in is used.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

} // namespace

BrokerFixture BrokerFixture::single()
{
    return BrokerFixture(fromEnvironment("BRENQUIL_TEST_BROKER_ENV", BRENQUIL_BROKER_ENV_FILE));
}

BrokerFixture BrokerFixture::cluster()
{
    return BrokerFixture(fromEnvironment("BRENQUIL_TEST_CLUSTER_ENV", BRENQUIL_CLUSTER_ENV_FILE));
}

BrokerFixture::BrokerFixture(const std::string &envFile) : file_(envFile)
{
    reload();
    // A skip reason is enough on its own. Without one the state directory must be named, so a file
    // that has neither fails here and not at some later lookup.
    auto skip = values_.find("BRENQUIL_TEST_BROKER_SKIP");
    if (skip != values_.end())
        skip_ = skip->second;
    else if (values_.count("BRENQUIL_TEST_BROKER_DIR") == 0)
        throw std::runtime_error("the broker fixture wrote no usable " + file_ +
                                 " (run the tests through ctest, which starts the nodes)");
}

void BrokerFixture::reload() const
{
    std::ifstream in(file_);
    if (!in)
        throw std::runtime_error("no broker fixture file " + file_ +
                                 " (run the tests through ctest, which starts the nodes)");
    // Cleared after the open succeeded, so a missing file leaves the earlier values in place,
    // while keys that the script no longer writes disappear.
    values_.clear();
    for (std::string line; std::getline(in, line);) {
        // The first '=' splits the line, so "A=b=c" gives key "A" and value "b=c". Lines without
        // one are ignored.
        std::string::size_type equals = line.find('=');
        if (equals != std::string::npos)
            values_[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

std::string BrokerFixture::value(const std::string &key) const
{
    auto found = values_.find(key);
    if (found == values_.end())
        throw std::runtime_error(file_ + " has no " + key);
    return found->second;
}

int BrokerFixture::intValue(const std::string &key) const
{
    return std::stoi(value(key));
}

std::vector<int> BrokerFixture::clusterPorts() const
{
    std::vector<int> ports;
    for (const std::string &word : words(value("BRENQUIL_TEST_CLUSTER_PORTS")))
        ports.push_back(std::stoi(word));
    return ports;
}

std::vector<std::string> BrokerFixture::nodes() const
{
    return words(value("BRENQUIL_TEST_BROKER_NODES"));
}

int BrokerFixture::nodePid(const std::string &node) const
{
    std::string upper;
    for (char c : node)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // "n1" becomes "N1" and reads BRENQUIL_TEST_CLUSTER_N1_PID; "main" reads
    // BRENQUIL_TEST_BROKER_MAIN_PID.
    if (upper.size() == 2 && upper[0] == 'N')
        return intValue("BRENQUIL_TEST_CLUSTER_" + upper + "_PID");
    return intValue("BRENQUIL_TEST_BROKER_" + upper + "_PID");
}

void BrokerFixture::run(const std::vector<std::string> &args) const
{
    // The first element is the shell's own argv[0], so the script path comes second. args must
    // hold at least the command, because the error text names args[0].
    std::vector<std::string> argv = {"sh", value("BRENQUIL_TEST_BROKER_SCRIPT")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = runProcess("/bin/sh", argv);
    // Read before the status is judged, so the map follows the file even when the command failed.
    reload();
    if (!result.exited || result.status != 0)
        throw std::runtime_error("rabbit.sh " + args[0] + " failed: " + result.err);
}

void BrokerFixture::killNode(const std::string &node) const
{
    run({"kill", file_, node});
}

void BrokerFixture::stopNode(const std::string &node) const
{
    run({"stop", file_, node});
}

void BrokerFixture::startNode(const std::string &node) const
{
    run({"start", file_, node});
}

void BrokerFixture::restartNode(const std::string &node) const
{
    run({"restart", file_, node});
}

ProcessResult BrokerFixture::ctl(const std::string &node,
                                 const std::vector<std::string> &args) const
{
    std::vector<std::string> argv = {"sh", value("BRENQUIL_TEST_BROKER_SCRIPT"), "ctl", file_,
                                     node};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess("/bin/sh", argv);
}

long BrokerFixture::queueDepth(const std::string &node, const std::string &queue) const
{
    ProcessResult listed =
        ctl(node, {"-q", "list_queues", "--no-table-headers", "name", "messages_ready"});
    if (!listed.exited || listed.status != 0)
        throw std::runtime_error("rabbitmqctl list_queues failed: " + listed.err);
    std::istringstream in(listed.out);
    // Name and count are split at white space, which relies on queue names without spaces.
    for (std::string name, count; in >> name >> count;)
        if (name == queue)
            return std::stol(count);
    return -1;
}

std::string BrokerFixture::quorumView(const std::string &node) const
{
    // The status is not checked: a command that prints no matching row ends as the empty string,
    // which waitForLeaderOtherThan takes as "not yet".
    ProcessResult listed =
        ctl(node, {"-q", "list_queues", "--no-table-headers", "name", "type", "leader", "members"});
    // With the tabs and the type in the prefix, a queue whose name merely starts the same does not
    // match, and what follows the prefix is the leader and the members.
    std::string lead = clusterQueue() + "\tquorum\t";
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(lead, 0) == 0)
            return line.substr(lead.size());
    return "";
}

std::string BrokerFixture::waitForLeaderOtherThan(const std::string &node,
                                                  const std::string &asked) const
{
    std::string vars = readFile(value("BRENQUIL_TEST_BROKER_DIR") + "/" + node + "/node.vars");
    // 9 is the length of "NODENAME=", so start is at the first character of the name.
    std::string::size_type start = vars.find("NODENAME=") + 9;
    std::string gone = vars.substr(start, vars.find('\n', start) - start);
    // Sixty tries a second apart, on top of the time that each rabbitmqctl call takes.
    for (int attempt = 0; attempt < 60; attempt++) {
        std::string view = quorumView(asked);
        std::string leader = view.substr(0, view.find('\t'));
        // The dead node may still be listed as leader until the election is over, so its name is
        // waited out just like an empty view.
        if (!leader.empty() && leader != gone)
            return leader;
        sleep(1);
    }
    return "";
}

void BrokerFixture::purgeQueue(const std::string &node, const std::string &queue) const
{
    ProcessResult purged = ctl(node, {"-q", "purge_queue", queue});
    if (!purged.exited || purged.status != 0)
        throw std::runtime_error("rabbitmqctl purge_queue " + queue + " failed: " + purged.err);
}

int unusedLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, which lets the kernel pick a free one; getsockname then
    // reads back which it was.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no loopback port to be had");
    // Nothing reserves the port from here on, so a caller should use it soon.
    close(fd);
    return ntohs(address.sin_port);
}
