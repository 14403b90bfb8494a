// The registry of the root: each kind's qmgr.conf as the registry reads it
// and as a connection meets it, the guards on the file, a store written by
// release 1.2.1, and creates and deletes of one name racing.
#include "mqi/mqi.h"
#include "qm_fixture.h"
#include "registry/registry.h"

#include <sys/stat.h>
#include <thread>

namespace {

class Registry : public Store {
  protected:
    void SetUp() override { ASSERT_EQ(mkdir(root.c_str(), 0700), 0); }
    // A manager folder made by hand, as an operator's editor would leave it.
    void plant(const std::string &name, const std::string &content, mode_t mode = 0600)
    {
        std::string folderPath = root + "/" + name;
        ASSERT_EQ(mkdir(folderPath.c_str(), 0700), 0) << folderPath;
        writeFile(folderPath + "/qmgr.conf", content);
        ASSERT_EQ(chmod((folderPath + "/qmgr.conf").c_str(), mode), 0);
    }
    util::Code open(const std::string &name, registry::Manager *manager, std::string *problem)
    {
        util::FileHandle rootFd;
        EXPECT_EQ(registry::openRoot(root, false, &rootFd), util::Status::OK);
        util::Status status = registry::openManager(rootFd.get(), name, manager);
        *problem = status.cause();
        return status.code();
    }
    // MQCONN's reason code for the manager, from brenquil's line.
    int connectReason(const std::string &name)
    {
        std::string input = folder.file("one-byte");
        writeFile(input, "x");
        ProcessResult run =
            runProcess(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", name, "-q", "Q"},
                       {"BRENQUIL_QM_ROOT=" + root});
        const std::string lead = "MQCONN ended with cc ";
        size_t at = run.out.find(lead);
        if (at == std::string::npos)
            return -1;
        return std::stoi(run.out.substr(run.out.find(" rc ", at) + 4));
    }
};

struct HandEdited {
    const char *what;
    std::string content;
    util::Code status;
    const char *kind; // the kind the registry names, or "" for none
    int mqconn;       // MQCONN's reason code
    friend void PrintTo(const HandEdited &c, std::ostream *out) { *out << c.what; }
    const char *says; // in the registry's problem ("" for none)
};

class RegistryReads : public Registry, public testing::WithParamInterface<HandEdited> {};

// What each hand-edited qmgr.conf comes to.  A broker definition is read
// strictly, a local manager as every earlier store wrote it.
TEST_P(RegistryReads, HandEditedFile)
{
    const HandEdited &c = GetParam();
    plant("M", c.content);
    registry::Manager manager;
    std::string problem;
    EXPECT_EQ(open("M", &manager, &problem), c.status) << problem;
    if (c.status == util::Status::OK || std::string(c.kind) != "") {
        ASSERT_NE(manager.kind, nullptr) << problem;
        EXPECT_EQ(std::string(manager.kind->type), c.kind);
    } else {
        EXPECT_EQ(manager.kind, nullptr);
    }
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    if (std::string(c.says).find("control character") != std::string::npos) {
        EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }
    EXPECT_EQ(connectReason("M"), c.mqconn);
}

const std::string LOCAL = "name=M\nstate=running\nmax-msg-length=1000\n";
const std::string BROKER = "name=M\ntype=amqp\nurls=amqp://127.0.0.1:1\n";

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryReads,
    testing::Values(
        HandEdited{"local_without_type", LOCAL, util::Status::OK, "local", MQRC_NONE, ""},
        HandEdited{"local_typed", "type=local\n" + LOCAL, util::Status::OK, "local", MQRC_NONE, ""},
        HandEdited{"local_unknown_key_passed_over", LOCAL + "colour=blue\n", util::Status::OK,
                   "local", MQRC_NONE, ""},
        HandEdited{"local_first_of_a_repeated_key_counts", LOCAL + "state=stopped\n",
                   util::Status::OK, "local", MQRC_NONE, ""},
        HandEdited{"local_stopped", "name=M\nstate=stopped\nmax-msg-length=1\n", util::Status::OK,
                   "local", MQRC_Q_MGR_NOT_AVAILABLE, ""},
        HandEdited{"local_bad_state", "name=M\nstate=paused\nmax-msg-length=1\n",
                   util::Status::DAMAGED, "local", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: state=paused is neither running nor stopped"},
        HandEdited{"local_crlf", "name=M\r\nstate=running\r\nmax-msg-length=1\r\n",
                   util::Status::DAMAGED, "local", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: line 1 ends in a carriage return (the file has CRLF "
                   "line ends)"},
        HandEdited{"local_without_name", "state=running\nmax-msg-length=1\n", util::Status::DAMAGED,
                   "local", MQRC_RESOURCE_PROBLEM, "qmgr.conf is damaged: it has no name= line"},
        HandEdited{"local_lock_timeout_zero", LOCAL + "lock-timeout-ms=0\n", util::Status::DAMAGED,
                   "local", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: lock-timeout-ms=0 is not a number from 1 to 3600000"},
        HandEdited{"local_value_with_a_nul", LOCAL + std::string("ccsid=819\0junk\n", 16),
                   util::Status::DAMAGED, "local", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: line 4 holds a control character: "
                   "\"ccsid=819\\x00junk\""},
        HandEdited{"local_type_with_a_nul", std::string("type=local\0junk\n", 16) + LOCAL,
                   util::Status::DAMAGED, "", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: it names an unknown type \"local\\x00junk\" (local "
                   "or amqp)"},
        HandEdited{"copied_local_folder", "name=OTHER\nstate=running\nmax-msg-length=1\n",
                   util::Status::DAMAGED, "", MQRC_RESOURCE_PROBLEM, "records the name OTHER"},
        // Broker definitions: MQRC_HOST_NOT_AVAILABLE means the definition was
        // good and the connection was tried (nothing listens on port 1).
        HandEdited{"broker", BROKER, util::Status::OK, "amqp", MQRC_HOST_NOT_AVAILABLE, ""},
        HandEdited{"broker_unknown_key", BROKER + "caa=/etc/ca.pem\n", util::Status::DAMAGED,
                   "amqp", MQRC_CHANNEL_CONFIG_ERROR, "unknown key caa"},
        HandEdited{"broker_repeated_key", BROKER + "urls=amqp://elsewhere\n", util::Status::DAMAGED,
                   "amqp", MQRC_CHANNEL_CONFIG_ERROR, "key urls is given twice"},
        HandEdited{"broker_line_not_key_value", BROKER + "oops\n", util::Status::DAMAGED, "amqp",
                   MQRC_CHANNEL_CONFIG_ERROR, "is not key=value"},
        HandEdited{"broker_crlf", "name=M\r\ntype=amqp\r\nurls=amqp://127.0.0.1:1\r\n",
                   util::Status::DAMAGED, "amqp", MQRC_CHANNEL_CONFIG_ERROR, "carriage return"},
        HandEdited{"broker_without_name", "type=amqp\nurls=amqp://127.0.0.1:1\n",
                   util::Status::DAMAGED, "amqp", MQRC_CHANNEL_CONFIG_ERROR,
                   "qmgr.conf is damaged: it has no name= line"},
        // A definition's values are never shown, even in its damage.
        HandEdited{"broker_control_character", BROKER + "user=a\x01secret\n", util::Status::DAMAGED,
                   "amqp", MQRC_CHANNEL_CONFIG_ERROR,
                   "qmgr.conf is damaged: line 4 holds a control character"},
        // A value the kind cannot use is found as the registry opens it,
        // as for a local manager.
        HandEdited{"broker_bad_port", "name=M\ntype=amqp\nurls=amqp://127.0.0.1:0\n",
                   util::Status::DAMAGED, "amqp", MQRC_CHANNEL_CONFIG_ERROR,
                   "qmgr.conf is damaged: URL amqp://127.0.0.1:0 has a bad port"},
        HandEdited{"broker_priority_out_of_range", BROKER + "default-priority=12\n",
                   util::Status::DAMAGED, "amqp", MQRC_CHANNEL_CONFIG_ERROR,
                   "qmgr.conf is damaged: key default-priority has a value that is not valid (a "
                   "number from 0 to 9)"},
        HandEdited{"copied_broker_folder", "name=OTHER\ntype=amqp\nurls=amqp://127.0.0.1:1\n",
                   util::Status::DAMAGED, "", MQRC_RESOURCE_PROBLEM, "records the name OTHER"},
        // A kind's type written otherwise is that kind, damaged.
        HandEdited{"broker_type_in_capitals", "name=M\ntype=AMQP\nurls=amqp://127.0.0.1:1\n",
                   util::Status::DAMAGED, "amqp", MQRC_CHANNEL_CONFIG_ERROR,
                   "qmgr.conf is damaged: type AMQP is written amqp"},
        HandEdited{"local_type_with_a_blank", "type=local \n" + LOCAL, util::Status::DAMAGED,
                   "local", MQRC_RESOURCE_PROBLEM,
                   "qmgr.conf is damaged: type \"local \" (with a trailing blank) is written "
                   "local"},
        // Neither kind.
        HandEdited{"unknown_type", "name=M\ntype=mqtt\n", util::Status::DAMAGED, "", 2102,
                   "unknown type mqtt (local or amqp)"}),
    [](const testing::TestParamInfo<HandEdited> &info) { return std::string(info.param.what); });

TEST_F(Registry, ABrokerDefinitionOthersMayChangeIsRefusedAndALocalOneIsShared)
{
    plant("HUB", "name=HUB\ntype=amqp\nurls=amqp://127.0.0.1:1\n");
    plant("SHARED", "name=SHARED\nstate=running\nmax-msg-length=1\n", 0660);
    registry::Manager manager;
    std::string problem;
    for (mode_t mode : {0600, 0400, 0640, 0644}) {
        ASSERT_EQ(chmod((root + "/HUB/qmgr.conf").c_str(), mode), 0);
        EXPECT_EQ(open("HUB", &manager, &problem), util::Status::OK) << mode << problem;
    }
    for (mode_t mode : {0620, 0602, 0660, 0666}) {
        ASSERT_EQ(chmod((root + "/HUB/qmgr.conf").c_str(), mode), 0);
        EXPECT_EQ(open("HUB", &manager, &problem), util::Status::NO_ACCESS) << mode;
        EXPECT_NE(problem.find("changed by group or others"), std::string::npos) << problem;
        EXPECT_EQ(connectReason("HUB"), MQRC_NOT_AUTHORIZED);
    }
    // The owner may still remove it.
    qmOk({"delete", "HUB"});
    EXPECT_EQ(open("SHARED", &manager, &problem), util::Status::OK) << problem;
}

TEST_F(Registry, AQmgrConfBehindASymbolicLinkIsNotFollowed)
{
    for (const std::string &content : {LOCAL, BROKER}) {
        std::string target = folder.file("elsewhere.conf");
        writeFile(target, content);
        ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(mkdir((root + "/M").c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), (root + "/M/qmgr.conf").c_str()), 0);
        registry::Manager manager;
        std::string problem;
        EXPECT_NE(open("M", &manager, &problem), util::Status::OK);
        EXPECT_NE(connectReason("M"), MQRC_NONE);
        EXPECT_NE(connectReason("M"), MQRC_HOST_NOT_AVAILABLE);
        qmOk({"delete", "M", "--force"});
        EXPECT_EQ(readFile(target), content);
    }
}

// A create killed between making its hidden folder and locking it leaves
// an empty .making- folder: a builder at work for a minute, then a remnant
// that list shows and the next create clears.
TEST_F(Registry, AnOldHalfMadeFolderIsARemnantThatCreateClears)
{
    std::string young = root + "/.making-QM-00000000000000aa";
    std::string old = root + "/.making-QM-00000000000000bb";
    ASSERT_EQ(mkdir(young.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    ProcessResult list = qm({"list"});
    EXPECT_EQ(list.out, "QM" + std::string(46, ' ') + " remnant: left half-made in " +
                            ".making-QM-00000000000000bb\n");
    qmOk({"create", "QM"});
    std::vector<std::string> left = folderEntries(root);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".making-QM-00000000000000aa", "QM"}));
}

// A root as release 1.2.1 wrote it: a local manager (the default, with a
// CCSID of its own) holding a persistent message on ORDERS.IN, and a broker
// definition.
TEST_F(Registry, AStoreWrittenByRelease121IsReadAsItWas)
{
    std::string old = folder.file("old");
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    ProcessResult unpacked =
        runProcess("/bin/tar", {"tar", "-xf", std::string(BRENQUIL_FIXTURES) + "/store-1.2.1.tar",
                                "-C", old, "--no-same-owner"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    root = old + "/qmgrs";
    ProcessResult list = qm({"list"});
    EXPECT_EQ(list.out, "OLD.HUB" + std::string(41, ' ') +
                            " broker amqp://127.0.0.1:1,amqps://broker.example:5671\n" + "OLD.QM" +
                            std::string(42, ' ') +
                            " local running max-msg-length=104857600 default\n");
    EXPECT_NE(qm({"list", "OLD.HUB"}).out.find("address=/amq/queue/{queue}\n"), std::string::npos);
    EXPECT_EQ(connectReason("OLD.HUB"), MQRC_HOST_NOT_AVAILABLE);
    EXPECT_EQ(connectReason(""), MQRC_NONE); // the default, reached

    writeFile(folder.file("new"), "new one");
    ProcessResult put = runProcess(
        BRENQUIL_BINARY, {"brenquil", "-f", folder.file("new"), "-m", "OLD.QM", "-q", "ORDERS.IN"},
        {"BRENQUIL_QM_ROOT=" + root});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    EXPECT_EQ(qm({"depth", "OLD.QM", "ORDERS.IN"}).out, "2\n");
    qmOk({"get", "OLD.QM", "ORDERS.IN", "--output", folder.file("first")});
    EXPECT_EQ(readFile(folder.file("first")), "kept across versions\n");
    ProcessResult json =
        qm({"get", "OLD.QM", "ORDERS.IN", "--output", folder.file("second"), "--json"});
    EXPECT_EQ(jsonField(json.out, "CodedCharSetId"), "819") << json.out;
    EXPECT_EQ(readFile(folder.file("second")), "new one");

    // A stop and start rewrites the local config, keeps what it said, and
    // adds the lock timeout that release 1.2.1 did not know of.
    qmOk({"stop", "OLD.QM"});
    qmOk({"start", "OLD.QM"});
    EXPECT_EQ(readFile(root + "/OLD%2EQM/qmgr.conf"),
              "name=OLD.QM\ntype=local\nstate=running\nmax-msg-length=104857600\nccsid=819\n"
              "lock-timeout-ms=10000\n");
}

// A create of a broker definition, a local create and a delete of one
// name, three of each at once: every create either makes the manager or
// finds it there, and what is left is no manager or one whole one, with
// nothing half-made beside it.
TEST_F(Registry, CreatesOfBothKindsAndDeletesOfOneNameRacing)
{
    const int rounds = 400;
    for (int round = 0; round < rounds && !HasFailure(); round++) {
        std::vector<ProcessResult> creates(6);
        std::vector<std::thread> racers;
        for (int i = 0; i < 3; i++) {
            racers.emplace_back([&, i] {
                creates[2 * i] = qm({"create", "R", "--amqp", "amqp://127.0.0.1:1"});
            });
            racers.emplace_back([&, i] { creates[2 * i + 1] = qm({"create", "R"}); });
            racers.emplace_back([&] { qm({"delete", "R", "--force"}); });
        }
        for (std::thread &racer : racers)
            racer.join();
        for (const ProcessResult &created : creates) {
            EXPECT_TRUE(created.status == 0 || created.err.find("exists") != std::string::npos)
                << "round " << round << ": " << created.err;
        }
        std::vector<std::string> left = folderEntries(root);
        std::sort(left.begin(), left.end());
        EXPECT_TRUE(left == std::vector<std::string>{} || left == std::vector<std::string>{"R"})
            << "round " << round << ": " << testing::PrintToString(left);
        ProcessResult list = qm({"list"});
        if (!left.empty()) {
            EXPECT_TRUE(list.out.find(" local running") != std::string::npos ||
                        list.out.find(" broker amqp://") != std::string::npos)
                << "round " << round << ": " << list.out;
        }
        qm({"delete", "R", "--force"});
    }
}

} // namespace
