// The fixture itself: what the broker tests take for granted about the
// private nodes.
#include "broker_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the private RabbitMQ nodes from the outside: which sockets their processes hold, what
// rabbitmqctl reports, and whether their ports accept connections. The SingleNode and Cluster
// tests read the shared fixture's file through BrokerFixture and skip when it gives a reason;
// other tests run the script by hand with a file in a scratch folder, so that the shared nodes
// stay as they are. Listener carries a socket from the kernel's tables to the loopback checks.
// Tests that kill a shared node start it again, because others use the same nodes.
struct Listener {
    std::string address; // as /proc/net/tcp writes it, hex
    int port;
};

// The TCP sockets a process listens on, from its descriptors and the
// kernel's socket tables.
std::vector<Listener> listenersOf(int pid)
{
    std::set<std::string> inodes;
    // Descriptors here are links, and those of sockets read "socket:[INODE]". The inode is what
    // ties a row of the kernel's tables to this process.
    std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *folder = opendir(fdFolder.c_str());
    // A process that is gone has no such folder and gives an empty list, which the tests below use
    // to see that a stopped node no longer listens.
    if (folder == nullptr)
        return {};
    while (dirent *entry = readdir(folder)) {
        char target[256];
        std::string link = fdFolder + "/" + entry->d_name;
        // readlink writes no terminating zero, so the string is built from the length it returns.
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        std::string text(target, static_cast<size_t>(length));
        // For "socket:[12345]", 14 characters, this keeps 14 - 9 = 5 from position 8: "12345".
        if (text.rfind("socket:[", 0) == 0)
            inodes.insert(text.substr(8, text.size() - 9));
    }
    closedir(folder);

    std::vector<Listener> found;
    // IPv6 sockets are listed only in the second table, so a listener on all IPv6 addresses would
    // be missed without it.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            // 0A is the kernel's code for the listening state. Connected sockets of the same
            // process are left out.
            if (state != "0A" || inodes.count(inode) == 0)
                continue;
            // "0100007F:1628" splits into the address 0100007F and the port 0x1628, which is 5672.
            std::string::size_type colon = local.find(':');
            found.push_back(
                {local.substr(0, colon), std::stoi(local.substr(colon + 1), nullptr, 16)});
        }
    }
    return found;
}

bool loopback(const std::string &hexAddress)
{
    return hexAddress == "0100007F" || hexAddress == "00000000000000000000000001000000";
}

// True once the TCP handshake succeeds. It says nothing about TLS or AMQP behind the port.
bool acceptsConnections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A failed
// command is recorded as a test failure, and whatever it printed is still returned.
std::string ctlOut(const BrokerFixture &broker, const std::string &node,
                   const std::vector<std::string> &args)
{
    ProcessResult result = broker.ctl(node, args);
    EXPECT_TRUE(result.exited && result.status == 0) << result.err;
    return result.out;
}

// Compares whole lines, so a wanted "q.vhost\ttrue" is not satisfied by a longer queue name or an
// extra column.
bool hasLine(const std::string &text, const std::string &wanted)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line == wanted)
            return true;
    return false;
}

class SingleNode : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp also keeps the test body from running, so the bodies may read values
        // that a skipped fixture would not have.
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
    }
    // Built anew for each test and before SetUp, so the skip reason is known there and the process
    // ids are those after any restart by an earlier test.
    BrokerFixture broker = BrokerFixture::single();
};

TEST_F(SingleNode, EverySocketOfTheNodesAndPortMapperIsOnTheLoopback)
{
    // The AMQP ports by node: main has its plain and TLS ports, small its plain port and the one
    // that asks for a client certificate.
    std::map<std::string, std::vector<int>> wanted = {
        {"main", {broker.amqpPort(), broker.amqpsPort()}},
        {"small", {broker.smallPort(), broker.peerCertPort()}}};
    std::vector<int> pids = {broker.epmdPid()};
    for (const std::string &node : broker.nodes())
        pids.push_back(broker.nodePid(node));
    // The list must not be empty, or a wrong process id would pass the loopback check with nothing
    // to look at.
    for (int pid : pids) {
        std::vector<Listener> listeners = listenersOf(pid);
        EXPECT_FALSE(listeners.empty()) << "pid " << pid << " listens on nothing";
        for (const Listener &listener : listeners)
            EXPECT_TRUE(loopback(listener.address))
                << "pid " << pid << " listens on " << listener.address << ":" << listener.port;
    }
    for (const auto &[node, ports] : wanted) {
        // A set, so a port open on both IPv4 and IPv6 counts once. With two AMQP ports and the
        // inter-node one, three are expected.
        std::set<int> open;
        for (const Listener &listener : listenersOf(broker.nodePid(node)))
            open.insert(listener.port);
        for (int port : ports)
            EXPECT_EQ(open.count(port), 1U) << node << " does not listen on " << port;
        // AMQP, inter-node, and nothing else.
        EXPECT_EQ(open.size(), ports.size() + 1) << node;
    }
}

TEST_F(SingleNode, DefinitionsGiveDurableQueuesAndAWriteOnlyPublisher)
{
    // Both nodes must show the same definitions, so each check runs against main and small.
    for (const std::string &node : broker.nodes()) {
        std::string queues =
            ctlOut(broker, node,
                   {"-q", "list_queues", "--no-table-headers", "name", "durable", "arguments"});
        EXPECT_TRUE(hasLine(queues, "q.small\ttrue\t[]")) << queues;
        EXPECT_TRUE(hasLine(queues, "q.large\ttrue\t[]")) << queues;
        EXPECT_TRUE(hasLine(queues, "q.full\ttrue\t[{\"x-max-length\",1},"
                                    "{\"x-overflow\",\"reject-publish\"}]"))
            << queues;
        std::string permissions =
            ctlOut(broker, node, {"-q", "list_permissions", "--no-table-headers"});
        EXPECT_TRUE(hasLine(permissions, "app\t.*\t.*\t.*")) << permissions;
        // The columns are user, configure, write and read. Configure and read are empty, which
        // matches no name; write is ".*", which matches all.
        EXPECT_TRUE(hasLine(permissions, "publisher\t\t.*\t")) << permissions;
        // The second virtual host, app's alone, with its queue.
        std::string inVhost = ctlOut(
            broker, node,
            {"-q", "list_queues", "-p", broker.vhost(), "--no-table-headers", "name", "durable"});
        EXPECT_TRUE(hasLine(inVhost, "q.vhost\ttrue")) << inVhost;
        // No guest: nobody gets in without the fixture's passwords.
        std::string users = ctlOut(broker, node, {"-q", "list_users", "--no-table-headers"});
        EXPECT_EQ(users.find("guest"), std::string::npos) << users;
    }
    // The right passwords are proven over AMQP (broker_probe_test.cpp), not on
    // a command line that every local user can read.
    ProcessResult wrong =
        broker.ctl("main", {"-q", "authenticate_user", broker.user(), "not-the-password"});
    // Shows that the node really checks passwords: a wrong one must make the command fail.
    EXPECT_NE(wrong.status, 0) << wrong.out;
}

TEST_F(SingleNode, SmallNodeHasTheSmallMessageLimit)
{
    std::string limit =
        ctlOut(broker, "small", {"-q", "eval", "application:get_env(rabbit, max_message_size)."});
    // eval prints the Erlang term and a newline, hence the braces and the line end in the expected
    // text.
    EXPECT_EQ(limit, "{ok," + std::to_string(broker.smallMaxMessageSize()) + "}\n");
    std::string mainLimit =
        ctlOut(broker, "main", {"-q", "eval", "application:get_env(rabbit, max_message_size)."});
    // 134217728 is 128 MiB, above the 104857600 bytes of a 100 MiB body, which leaves room for the
    // rest of the message.
    EXPECT_EQ(mainLimit, "{ok,134217728}\n") << "the 100 MiB round trip needs more than 100 MiB";
}

TEST_F(SingleNode, SecretsAreReadableByTheOwnerAlone)
{
    for (const std::string &file : {broker.passwordFile(), broker.publisherPasswordFile()}) {
        // lstat does not follow links, so a symbolic link to a regular file would fail the S_ISREG
        // check.
        struct stat status {};
        ASSERT_EQ(lstat(file.c_str(), &status), 0) << file;
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // Masks off the file type and compares all nine permission bits: read and write for the
        // owner, nothing for group and others.
        EXPECT_EQ(status.st_mode & 0777, 0600U) << file;
        std::string password = readFile(file);
        EXPECT_GE(password.size(), 16U);
        // BrokerFixture::password() returns the file's text as readFile gives it, so a line end
        // would become part of the password.
        EXPECT_EQ(password.find('\n'), std::string::npos) << "no newline after the password";
    }
    EXPECT_NE(broker.password(), broker.publisherPassword());
}

TEST_F(SingleNode, TlsMaterialChainsToTheCaAndNotToTheWrongOne)
{
    // The server's certificate is looked up in the folder of the CA file.
    std::string serverCert = broker.caFile().substr(0, broker.caFile().rfind('/')) + "/server.pem";
    // The paths go in as $1 and $2 and not into the command text, so the shell does not split or
    // expand them; the second "sh" fills $0. Besides the chain, this checks the names clients
    // connect by, localhost and 127.0.0.1.
    auto verify = [&](const std::string &ca) {
        return runProcess("/bin/sh", {"sh", "-c",
                                      "openssl verify -CAfile \"$1\" -verify_hostname localhost "
                                      "-verify_ip 127.0.0.1 \"$2\"",
                                      "sh", ca, serverCert});
    };
    ProcessResult good = verify(broker.caFile());
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    // Only the CA differs from the good run, so a failure here comes from the chain and not from
    // the names.
    ProcessResult bad = verify(broker.badCaFile());
    EXPECT_NE(bad.status, 0) << bad.out << bad.err;
}

TEST_F(SingleNode, KilledNodeStartsAgainWithItsQueuesAndStopsWhenAsked)
{
    // Noted before the kill, because startNode changes the id in the file that nodePid reads.
    int before = broker.nodePid("small");
    broker.killNode("small");
    EXPECT_TRUE(listenersOf(before).empty()) << "the killed node still listens";
    EXPECT_FALSE(acceptsConnections(broker.smallPort()));
    broker.startNode("small");
    int after = broker.nodePid("small");
    EXPECT_NE(after, before);
    EXPECT_TRUE(acceptsConnections(broker.smallPort()));
    // 0 and not -1: the queue is still declared after the kill. An absent queue gives -1, as the
    // last line of this test checks.
    EXPECT_EQ(broker.queueDepth("small", "q.small"), 0);

    // The orderly way, stop and then start, must also end in a new process with the queues in
    // place.
    broker.restartNode("small");
    EXPECT_NE(broker.nodePid("small"), after);
    EXPECT_TRUE(acceptsConnections(broker.smallPort()));
    EXPECT_EQ(broker.queueDepth("small", "q.full"), 0);
    EXPECT_EQ(broker.queueDepth("small", "no.such.queue"), -1);
}

// The script run by hand, apart from the fixture's nodes.
ProcessResult rabbitSh(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // The first entry is the program's own name, so the script's path comes second and its
    // arguments after it.
    std::vector<std::string> argv = {"sh", BRENQUIL_RABBIT_SH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess("/bin/sh", argv, env);
}

TEST(FixtureScript, SkipsWithTheReasonWhereRabbitMqIsMissingAndFailsUnderCi)
{
    ScratchFolder folder;
    std::string env = folder.file("broker.env");
    // The scratch folder holds no "none", so RabbitMQ is missing for the script even on a machine
    // that has it. CI is given in both runs so that the outcome does not depend on where the test
    // runs.
    ProcessResult skipped =
        rabbitSh({"setup", env}, {"BRENQUIL_RABBITMQ_BIN=" + folder.file("none"), "CI=false"});
    EXPECT_TRUE(skipped.exited);
    EXPECT_EQ(skipped.status, 77);
    // rfind with position 0 looks only at the start, so this tests for a prefix. The skip still
    // writes the file, which carries the reason to BrokerFixture.
    EXPECT_EQ(readFile(env).rfind("BRENQUIL_TEST_BROKER_SKIP=RabbitMQ is not installed", 0), 0U)
        << readFile(env);
    EXPECT_EQ(BrokerFixture(env).skipReason().rfind("RabbitMQ is not installed", 0), 0U);
    EXPECT_EQ(rabbitSh({"cleanup", env}, {}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(env));

    // The cleanup above removed the file, so its absence after this run shows that a failed setup
    // writes none.
    ProcessResult failed =
        rabbitSh({"setup", env}, {"BRENQUIL_RABBITMQ_BIN=" + folder.file("none"), "CI=true"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("CI=true"), std::string::npos) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(env));
}

// A second fixture beside this one, as a second clone's would be: nothing
// shared, and it ends by itself.
TEST_F(SingleNode, SecondFixtureSharesNothingAndIsKilledWhenItsLifetimeIsOver)
{
    ScratchFolder folder;
    std::string env = folder.file("broker.env");
    ProcessResult started = rabbitSh(
        {"setup", env}, {"BRENQUIL_BROKER_LIFETIME=60",
                         "BRENQUIL_FREE_PORTS=" + broker.value("BRENQUIL_TEST_BROKER_FREE_PORTS")});
    // Stops the test here, since BrokerFixture needs the file that a successful setup writes.
    ASSERT_EQ(started.status, 0) << started.err;
    BrokerFixture leftBehind(env);
    std::string state = leftBehind.value("BRENQUIL_TEST_BROKER_DIR");
    std::string ours = broker.value("BRENQUIL_TEST_BROKER_DIR");
    EXPECT_NE(state, ours);
    // A set drops duplicates, so six entries mean that no port is shared, within a fixture or
    // between the two.
    std::set<int> ports = {broker.amqpPort(),     broker.amqpsPort(),     broker.smallPort(),
                           leftBehind.amqpPort(), leftBehind.amqpsPort(), leftBehind.smallPort()};
    EXPECT_EQ(ports.size(), 6U);
    EXPECT_NE(leftBehind.epmdPid(), broker.epmdPid());
    EXPECT_NE(readFile(state + "/home/.erlang.cookie"), readFile(ours + "/home/.erlang.cookie"));
    // Only the first 40 characters are compared, so that differences further down in the files
    // cannot make this pass.
    EXPECT_NE(readFile(state + "/main/node.vars").substr(0, 40),
              readFile(ours + "/main/node.vars").substr(0, 40))
        << "node names";
    EXPECT_NE(leftBehind.password(), broker.password());
    EXPECT_EQ(leftBehind.queueDepth("main", "q.small"), 0) << "it works";
    EXPECT_FALSE(listenersOf(broker.epmdPid()).empty()) << "ours is still there";
    // Collected while the second fixture is up, to look for leftovers once its folder has gone.
    std::vector<int> pids = {leftBehind.epmdPid(), leftBehind.nodePid("main"),
                             leftBehind.nodePid("small")};
    // Nobody calls cleanup here; the nodes must end by themselves after their 60 seconds. The wait
    // looks once a second and gives up after 180, which leaves two minutes for the shutdown.
    for (int waited = 0; waited < 180 && std::filesystem::exists(state); waited++)
        sleep(1);
    EXPECT_FALSE(std::filesystem::exists(state));
    for (int pid : pids)
        EXPECT_TRUE(listenersOf(pid).empty()) << pid << " still listens";
    EXPECT_FALSE(acceptsConnections(leftBehind.amqpPort()));
    EXPECT_EQ(rabbitSh({"cleanup", env}, {}).status, 0) << "a cleanup after it still works";
}

// A process that has ended, even if nobody has reaped it yet.
bool running(int pid)
{
    // The line reads like "123 (name) S 1 ...". The name may itself contain parentheses, so the
    // search is for the last one, and the state letter stands two characters after it. Z is a
    // process that has ended but was not reaped. Without the file the line is empty, no
    // parenthesis is found and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ctest --repeat runs the setup again before any cleanup: the nodes its
// file names are stopped before the file names new ones.
TEST_F(SingleNode, SetupAgainStopsTheNodesItsFileNamesBeforeItWritesIt)
{
    ScratchFolder folder;
    std::string env = folder.file("broker.env");
    const std::vector<std::string> vars = {"BRENQUIL_BROKER_LIFETIME=600",
                                           "BRENQUIL_FREE_PORTS=" +
                                               broker.value("BRENQUIL_TEST_BROKER_FREE_PORTS")};
    ProcessResult started = rabbitSh({"setup", env}, vars);
    ASSERT_EQ(started.status, 0) << started.err;
    BrokerFixture first(env);
    std::string firstState = first.value("BRENQUIL_TEST_BROKER_DIR");
    // Must be read before the second setup: nodePid goes by what the file says now, and would then
    // return the new nodes' ids.
    std::vector<int> firstPids = {first.epmdPid(), first.nodePid("main"), first.nodePid("small")};
    ProcessResult again = rabbitSh({"setup", env}, vars);
    ASSERT_EQ(again.status, 0) << again.err;
    BrokerFixture second(env);
    EXPECT_NE(second.value("BRENQUIL_TEST_BROKER_DIR"), firstState);
    EXPECT_FALSE(std::filesystem::exists(firstState));
    // Asks for the process itself and not its sockets, since one that has stopped listening could
    // still be running.
    for (int pid : firstPids)
        EXPECT_FALSE(running(pid)) << pid << " of the first setup still runs";
    EXPECT_EQ(second.queueDepth("main", "q.small"), 0) << "the second works";
    std::vector<int> secondPids = {second.epmdPid(), second.nodePid("main"),
                                   second.nodePid("small")};
    // Cleanup works from the same file, which now names the second set of nodes, so these have to
    // be gone as well.
    EXPECT_EQ(rabbitSh({"cleanup", env}, {}).status, 0);
    for (int pid : secondPids)
        EXPECT_FALSE(running(pid)) << pid << " of the second setup still runs";
}

// Nothing is bound to the port in between, so the connection must be refused.
TEST(UnusedLoopbackPort, NothingListensThere)
{
    EXPECT_FALSE(acceptsConnections(unusedLoopbackPort()));
}

class Cluster : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!cluster.skipReason().empty())
            GTEST_SKIP() << cluster.skipReason();
    }
    BrokerFixture cluster = BrokerFixture::cluster();

    // The full Erlang node name from the node's own file, since rabbitmqctl prints that and not
    // the short n1. The 9 skips "NODENAME=", and the value runs to the end of its line.
    std::string nodeName(const std::string &node)
    {
        std::string vars =
            readFile(cluster.value("BRENQUIL_TEST_BROKER_DIR") + "/" + node + "/node.vars");
        std::string::size_type start = vars.find("NODENAME=") + 9;
        return vars.substr(start, vars.find('\n', start) - start);
    }

    // "leader\tmembers" of the quorum queue, as a node sees it.
    std::string quorumView(const std::string &node) { return cluster.quorumView(node); }
};

TEST_F(Cluster, NodesTwoAndThreeJoinedNodeOneAndTheQuorumQueueSpansAllThree)
{
    // ASSERT for the names and the number of ports, since the rest of the test relies on all three
    // nodes being there.
    ASSERT_EQ(cluster.nodes(), (std::vector<std::string>{"n1", "n2", "n3"}));
    ASSERT_EQ(cluster.clusterPorts().size(), 3U);
    // Asked of n3, and the queue's view of n2, so that the joins show on the nodes that joined and
    // not only on n1.
    std::string status =
        ctlOut(cluster, "n3", {"-q", "eval", "lists:sort(rabbit_nodes:all_running())."});
    for (const std::string &node : cluster.nodes())
        EXPECT_NE(status.find(nodeName(node)), std::string::npos) << status;
    std::string view = quorumView("n2");
    for (const std::string &node : cluster.nodes())
        EXPECT_NE(view.find(nodeName(node)), std::string::npos) << node << " in " << view;
    for (int pid :
         {cluster.epmdPid(), cluster.nodePid("n1"), cluster.nodePid("n2"), cluster.nodePid("n3")})
        for (const Listener &listener : listenersOf(pid))
            EXPECT_TRUE(loopback(listener.address)) << pid << " on " << listener.port;
}

TEST_F(Cluster, KillingNodeOneMovesTheLeaderAndItRejoinsWhenStarted)
{
    std::string first = nodeName("n1");
    // After the kill the remaining questions go to n3, because n1 can no longer answer.
    cluster.killNode("n1");
    EXPECT_FALSE(acceptsConnections(cluster.clusterPorts()[0]));
    // Comes back empty if no other leader is found in time, which matches neither name below and
    // fails the test.
    std::string leader = cluster.waitForLeaderOtherThan("n1", "n3");
    EXPECT_TRUE(leader == nodeName("n2") || leader == nodeName("n3")) << leader;
    EXPECT_TRUE(acceptsConnections(cluster.clusterPorts()[2]));

    // Part of the test, and it also gives the other cluster tests their three nodes back.
    cluster.startNode("n1");
    EXPECT_TRUE(acceptsConnections(cluster.clusterPorts()[0]));
    // n3 must list n1 again: an open port alone would not show that it is back in the cluster.
    std::string status = ctlOut(cluster, "n3", {"-q", "eval", "rabbit_nodes:all_running()."});
    EXPECT_NE(status.find(first), std::string::npos) << status;
}

} // namespace
