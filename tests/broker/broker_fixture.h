// The private RabbitMQ nodes that rabbit.sh starts for the tests labelled
// broker and cluster, as the tests see them: the KEY=VALUE file the CTest
// fixture writes, and the node-control commands of the same script.
#ifndef BRENQUIL_TESTS_BROKER_FIXTURE_H
#define BRENQUIL_TESTS_BROKER_FIXTURE_H

#include "process.h"

#include <map>
#include <string>
#include <vector>

class BrokerFixture {
  public:
    // Reads the file named by BRENQUIL_TEST_BROKER_ENV, else the single-node
    // fixture's file in the build tree.
    static BrokerFixture single();
    // Reads BRENQUIL_TEST_CLUSTER_ENV, else the cluster fixture's file.
    static BrokerFixture cluster();
    explicit BrokerFixture(const std::string &envFile);

    // Why the broker tests cannot run here (not installed); empty when they
    // can.  A test does: if (!f.skipReason().empty()) GTEST_SKIP() << ...
    const std::string &skipReason() const { return skip_; }

    // A value of the file; throws std::runtime_error when it is missing.
    std::string value(const std::string &key) const;
    int intValue(const std::string &key) const;

    // Single node: "main" (TCP and TLS, max_message_size 128 MiB) and
    // "small" (TCP, a max_message_size of smallMaxMessageSize()).
    int amqpPort() const { return intValue("BRENQUIL_TEST_AMQP_PORT"); }
    int amqpsPort() const { return intValue("BRENQUIL_TEST_AMQPS_PORT"); }
    int smallPort() const { return intValue("BRENQUIL_TEST_AMQP_SMALL_PORT"); }
    long smallMaxMessageSize() const
    {
        return intValue("BRENQUIL_TEST_AMQP_SMALL_MAX_MESSAGE_SIZE");
    }
    // small's TLS listener, which requires a client certificate that the
    // CA signed: clientCert() and clientKey().
    int peerCertPort() const { return intValue("BRENQUIL_TEST_AMQPS_PEER_CERT_PORT"); }
    std::string clientCert() const { return value("BRENQUIL_TEST_AMQP_CLIENT_CERT"); }
    std::string clientKey() const { return value("BRENQUIL_TEST_AMQP_CLIENT_KEY"); }
    // A virtual host beside /, in which app may do everything; its queue
    // q.vhost.
    std::string vhost() const { return value("BRENQUIL_TEST_AMQP_VHOST"); }
    std::string caFile() const { return value("BRENQUIL_TEST_AMQP_CA"); }
    std::string badCaFile() const { return value("BRENQUIL_TEST_AMQP_BAD_CA"); }
    // Users: app (everything) and publisher (may write, not read or declare).
    std::string user() const { return value("BRENQUIL_TEST_AMQP_USER"); }
    std::string passwordFile() const { return value("BRENQUIL_TEST_AMQP_PASSWORD_FILE"); }
    std::string password() const { return readFile(passwordFile()); }
    std::string publisher() const { return value("BRENQUIL_TEST_AMQP_PUBLISHER"); }
    std::string publisherPasswordFile() const
    {
        return value("BRENQUIL_TEST_AMQP_PUBLISHER_PASSWORD_FILE");
    }
    std::string publisherPassword() const { return readFile(publisherPasswordFile()); }

    // Cluster: the AMQP ports of n1, n2, n3, and the quorum queue declared
    // after the joins.
    std::vector<int> clusterPorts() const;
    std::string clusterQueue() const { return value("BRENQUIL_TEST_CLUSTER_QUEUE"); }

    // The node names this file knows: "main small" or "n1 n2 n3".
    std::vector<std::string> nodes() const;
    // The process id of a node as the file says now (start and restart
    // update it).
    int nodePid(const std::string &node) const;
    int epmdPid() const { return intValue("BRENQUIL_TEST_BROKER_EPMD_PID"); }

    // Node control; each returns once it is done (start and restart once the
    // node has booted) and throws if the script fails.
    void killNode(const std::string &node) const;    // SIGKILL by pid
    void stopNode(const std::string &node) const;    // SIGTERM, bounded wait
    void startNode(const std::string &node) const;   // after a kill or stop
    void restartNode(const std::string &node) const; // stop then start
    // rabbitmqctl against a node; the result whatever its status.
    ProcessResult ctl(const std::string &node, const std::vector<std::string> &args) const;
    // The cluster's quorum queue as a node sees it: "leader\tmembers", empty
    // when that node lists none.
    std::string quorumView(const std::string &node) const;
    // After a node of the cluster is killed: waits (at most a minute) until
    // asked sees the quorum queue led by another node, which a message then
    // sent through any node needs (RabbitMQ 3.10 fails the session of one
    // sent during the election).  Returns the leader, or empty.
    std::string waitForLeaderOtherThan(const std::string &node, const std::string &asked) const;
    // Messages ready in a queue (rabbitmqctl list_queues); -1 if no such queue.
    long queueDepth(const std::string &node, const std::string &queue) const;
    void purgeQueue(const std::string &node, const std::string &queue) const;

  private:
    void run(const std::vector<std::string> &args) const;
    void reload() const;

    std::string file_;
    std::string skip_;
    mutable std::map<std::string, std::string> values_;
};

// A TCP port of 127.0.0.1 on which nothing listened a moment ago.
int unusedLoopbackPort();

#endif
