// What an operator meets, through each command that meets it: one line
// that names the cause (the file and the key, the system's words, the
// broker's answer), and a status that tells "try again later" (75) from
// "this will not work" (1) and "nothing there" (3).
#include "qm_fixture.h"
#include "small_file_system.h"

#include <string>
#include <vector>

namespace {

class Causes : public Qm {
  public:
    // What the rows plant with.
    using Qm::put;
    using Store::qmOk;
    using Store::queueFolder;

    std::string input = folder.file("input.xml");

    void SetUp() override
    {
        Qm::SetUp();
        writeFile(input, "<order/>");
    }
    std::string managerConfig(const std::string &manager) const
    {
        return registry::managerFolder(root, manager) + "/qmgr.conf";
    }
    void replaceIn(const std::string &path, const std::string &from, const std::string &to) const
    {
        std::string content = readFile(path);
        size_t at = content.find(from);
        ASSERT_NE(at, std::string::npos) << path << " holds no " << from;
        writeFile(path, content.replace(at, from.size(), to));
    }
};

struct Met {
    const char *label;
    void (*plant)(Causes &causes);
    std::vector<std::string> args; // "@IN": a file to put
    int status;
    std::string says;           // on standard error
    const char *setup = "true"; // sh before the command
    std::string alsoSays = "";  // further on the same line
};

void PrintTo(const Met &row, std::ostream *out)
{
    *out << row.label;
}

class FailureCause : public Causes, public testing::WithParamInterface<Met> {};

TEST_P(FailureCause, NamesItsCauseAndGivesItsStatus)
{
    const Met &met = GetParam();
    met.plant(*this);
    std::vector<std::string> args;
    for (const std::string &arg : met.args)
        args.push_back(arg == "@IN" ? input : arg);
    ProcessResult r = qmUnder(met.setup, args);
    EXPECT_EQ(r.status, met.status) << r.err;
    EXPECT_NE(r.err.find(met.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(met.alsoSays), std::string::npos) << r.err;
    // One line, the only one on standard error.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

void nothing(Causes & /*causes*/) {}

void aMessage(Causes &causes)
{
    causes.put("Q", "waiting");
}

void anUnreachableBroker(Causes &causes)
{
    causes.qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
}

// An alias edited by hand whose queue holds a blank, which ends a pair.
void anAliasCutByABlank(Causes &causes)
{
    causes.qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
    causes.replaceIn(causes.managerConfig("HUB"), "default-persistence=",
                     "aliases=ORDER.EVENTS=order events\ndefault-persistence=");
}

void aBrokerPriorityOutOfRange(Causes &causes)
{
    causes.qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
    causes.replaceIn(causes.managerConfig("HUB"), "default-priority=0", "default-priority=12");
}

void aLockTimeoutOfZero(Causes &causes)
{
    aMessage(causes);
    causes.replaceIn(causes.managerConfig("QM"), "lock-timeout-ms=10000", "lock-timeout-ms=0");
}

void aNulAfterTheType(Causes &causes)
{
    std::string path = causes.managerConfig("QM");
    writeFile(path, std::string("type=local\0junk\n", 16) + readFile(path));
}

void lineEndsOfCrLf(Causes &causes)
{
    std::string path = causes.managerConfig("QM");
    std::string crlf;
    for (char c : readFile(path))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    writeFile(path, crlf);
}

void aMaxDepthOutOfRange(Causes &causes)
{
    aMessage(causes);
    causes.replaceIn(causes.queueFolder("QM", "Q") + "/queue.conf", "max-depth=5000",
                     "max-depth=-1");
}

void aStoppedManager(Causes &causes)
{
    causes.qmOk({"stop", "QM"});
}

void aFullQueue(Causes &causes)
{
    causes.qmOk({"define", "QM", "Q", "--max-depth", "1"});
    aMessage(causes);
}

void putsDisabled(Causes &causes)
{
    causes.qmOk({"define", "QM", "Q", "--put", "disabled"});
}

// brenquil-qm copied alone into a folder of its own, without the AMQP plugin
// that lies beside it in the build, or with a file of that name there that
// is no library, or of another version.  The library path, the loader's
// last resort, which a test run may set, is cleared.
#define ALONE                                                                                      \
    "unset LD_LIBRARY_PATH; d=\"${BRENQUIL_QM_ROOT%/*}/alone\" && mkdir -p \"$d\" && "             \
    "cp \"$0\" \"$d/\" && "
#define RUN_ALONE "exec \"$d/brenquil-qm\" \"$@\""
const char *const WITHOUT_PLUGIN = ALONE RUN_ALONE;
const char *const WITH_A_BROKEN_PLUGIN =
    ALONE "printf '%0200d' 0 > \"$d/libbrenquil-amqp.so.1\" && " RUN_ALONE;
const char *const WITH_A_PLUGIN_OF_ANOTHER_VERSION =
    ALONE "cp '" BRENQUIL_OTHER_VERSION_PLUGIN "' \"$d/libbrenquil-amqp.so.1\" && " RUN_ALONE;
const std::string NO_PLUGIN = "2059 MQRC_Q_MGR_NOT_AVAILABLE: the provider of managers of type "
                              "amqp cannot be loaded: libbrenquil-amqp.so.1: cannot open shared "
                              "object file: No such file or directory";
const std::string BROKEN_PLUGIN =
    "2059 MQRC_Q_MGR_NOT_AVAILABLE: the provider of managers of type amqp cannot be loaded: /";
// Its path, and why it is no library.
const std::string BROKEN_PLUGIN_WHY = "/alone/libbrenquil-amqp.so.1: invalid ELF header";
const std::string TOO_MANY_FILES = "Too many open files";
const std::string UNREACHABLE =
    "2538 MQRC_HOST_NOT_AVAILABLE: amqp://127.0.0.1:1: Connection refused";
const std::string PRIORITY =
    "qmgr.conf is damaged: key default-priority has a value that is not valid (a number from "
    "0 to 9)";
const std::string CUT_ALIAS =
    "qmgr.conf is damaged: aliases= holds a pair without '=' (its pairs are NAME=QUEUE, "
    "blank-separated: an alias's queue holds no blank)";
const std::string LOCK_TIMEOUT =
    "qmgr.conf is damaged: lock-timeout-ms=0 is not a number from 1 to 3600000";
const std::string NUL = "qmgr.conf is damaged: it names an unknown type \"local\\x00junk\"";
const std::string CRLF = "qmgr.conf is damaged: line 1 ends in a carriage return (the file has "
                         "CRLF line ends)";
const std::string MAX_DEPTH =
    "queue.conf is damaged: max-depth=-1 is not a number from 0 to 999999999";

INSTANTIATE_TEST_SUITE_P(
    Table, FailureCause,
    testing::Values(
        // The system's words, whatever the call.
        Met{"TooManyOpenFilesDepth",
            aMessage,
            {"depth", "QM", "Q"},
            1,
            TOO_MANY_FILES,
            "ulimit -n 6"},
        Met{"TooManyOpenFilesGet",
            aMessage,
            {"get", "QM", "Q", "-o", "-"},
            1,
            TOO_MANY_FILES,
            "ulimit -n 6"},
        Met{"TooManyOpenFilesPut",
            nothing,
            {"put", "QM", "Q", "@IN"},
            1,
            TOO_MANY_FILES,
            "ulimit -n 6"},
        Met{"TooManyOpenFilesBrowse",
            aMessage,
            {"browse", "QM", "Q"},
            1,
            TOO_MANY_FILES,
            "ulimit -n 6"},
        Met{"TooManyOpenFilesList", aMessage, {"list", "QM"}, 1, TOO_MANY_FILES, "ulimit -n 6"},
        // A broker out of reach: the code, its name and the cause, in the
        // same words for put and get, and worth another try.
        Met{"UnreachableBrokerPut",
            anUnreachableBroker,
            {"put", "HUB", "Q", "@IN"},
            75,
            "brenquil-qm: cannot connect to HUB: " + UNREACHABLE},
        Met{"UnreachableBrokerGet",
            anUnreachableBroker,
            {"get", "HUB", "Q", "-o", "-"},
            75,
            "brenquil-qm: get from Q on HUB: " + UNREACHABLE},
        // Without the plugin, put and get say alike why it cannot be had,
        // and that it will not come by waiting; so does a check of a TLS
        // file, which the plugin reads as a connection will.
        Met{"MissingPluginPut",
            anUnreachableBroker,
            {"put", "HUB", "Q", "@IN"},
            1,
            "brenquil-qm: cannot connect to HUB: " + NO_PLUGIN,
            WITHOUT_PLUGIN},
        Met{"MissingPluginGet",
            anUnreachableBroker,
            {"get", "HUB", "Q", "-o", "-"},
            1,
            "brenquil-qm: get from Q on HUB: " + NO_PLUGIN,
            WITHOUT_PLUGIN},
        Met{"MissingPluginDrain",
            anUnreachableBroker,
            {"get", "HUB", "Q", "--all", "--output-dir", "."},
            1,
            "brenquil-qm: get from Q on HUB: " + NO_PLUGIN,
            WITHOUT_PLUGIN},
        Met{"MissingPluginCreateWithCa",
            nothing,
            {"create", "HUB", "--amqp", "amqps://127.0.0.1:1", "--ca", "@IN"},
            1,
            "brenquil-qm: cannot check the TLS files of HUB: " + NO_PLUGIN,
            WITHOUT_PLUGIN},
        Met{"BrokenPluginPut",
            anUnreachableBroker,
            {"put", "HUB", "Q", "@IN"},
            1,
            "brenquil-qm: cannot connect to HUB: " + BROKEN_PLUGIN,
            WITH_A_BROKEN_PLUGIN,
            BROKEN_PLUGIN_WHY},
        Met{"BrokenPluginGet",
            anUnreachableBroker,
            {"get", "HUB", "Q", "-o", "-"},
            1,
            "brenquil-qm: get from Q on HUB: " + BROKEN_PLUGIN,
            WITH_A_BROKEN_PLUGIN,
            BROKEN_PLUGIN_WHY},
        Met{"PluginOfAnotherVersionPut",
            anUnreachableBroker,
            {"put", "HUB", "Q", "@IN"},
            1,
            "brenquil-qm: cannot connect to HUB: 2059 MQRC_Q_MGR_NOT_AVAILABLE: the provider "
            "library libbrenquil-amqp.so.1 exports no brenquil_provider",
            WITH_A_PLUGIN_OF_ANOTHER_VERSION},
        Met{"PluginOfAnotherVersionGet",
            anUnreachableBroker,
            {"get", "HUB", "Q", "-o", "-"},
            1,
            "brenquil-qm: get from Q on HUB: 2059 MQRC_Q_MGR_NOT_AVAILABLE: the provider library "
            "libbrenquil-amqp.so.1 is of broker commands version 2, not 1",
            WITH_A_PLUGIN_OF_ANOTHER_VERSION},
        // A hand-edited definition or config: the file, the key and the rule.
        Met{"BrokerPriorityPut",
            aBrokerPriorityOutOfRange,
            {"put", "HUB", "Q", "@IN"},
            1,
            PRIORITY},
        Met{"BrokerPriorityGet",
            aBrokerPriorityOutOfRange,
            {"get", "HUB", "Q", "-o", "-"},
            1,
            PRIORITY},
        Met{"CutAliasPut", anAliasCutByABlank, {"put", "HUB", "Q", "@IN"}, 1, CUT_ALIAS},
        Met{"CutAliasGet", anAliasCutByABlank, {"get", "HUB", "Q", "-o", "-"}, 1, CUT_ALIAS},
        Met{"LockTimeoutPut",
            aLockTimeoutOfZero,
            {"put", "QM", "Q", "@IN"},
            1,
            "queue manager QM: " + LOCK_TIMEOUT},
        Met{"LockTimeoutGet",
            aLockTimeoutOfZero,
            {"get", "QM", "Q", "-o", "-"},
            1,
            "queue manager QM: " + LOCK_TIMEOUT},
        Met{"LockTimeoutDepth", aLockTimeoutOfZero, {"depth", "QM", "Q"}, 1, LOCK_TIMEOUT},
        Met{"NulPut", aNulAfterTheType, {"put", "QM", "Q", "@IN"}, 1, NUL},
        Met{"NulGet", aNulAfterTheType, {"get", "QM", "Q", "-o", "-"}, 1, NUL},
        Met{"CrLfPut", lineEndsOfCrLf, {"put", "QM", "Q", "@IN"}, 1, CRLF},
        Met{"CrLfGet", lineEndsOfCrLf, {"get", "QM", "Q", "-o", "-"}, 1, CRLF},
        // A queue.conf out of range refuses puts and keeps its messages.
        Met{"MaxDepthPut",
            aMaxDepthOutOfRange,
            {"put", "QM", "Q", "@IN"},
            1,
            "cannot open queue Q on QM: 2102 MQRC_RESOURCE_PROBLEM: " + MAX_DEPTH},
        Met{"MaxDepthGet", aMaxDepthOutOfRange, {"get", "QM", "Q", "-o", "/dev/null"}, 0, ""},
        // What will not work by waiting, and what may.
        Met{"NoSuchQueuePut",
            nothing,
            {"put", "QM", "NONE", "@IN"},
            1,
            "2085 MQRC_UNKNOWN_OBJECT_NAME: no such queue"},
        Met{"StoppedManagerPut",
            aStoppedManager,
            {"put", "QM", "Q", "@IN"},
            75,
            "2059 MQRC_Q_MGR_NOT_AVAILABLE: queue manager QM: it is stopped"},
        Met{"FullQueuePut",
            aFullQueue,
            {"put", "QM", "Q", "@IN"},
            75,
            "2053 MQRC_Q_FULL: it holds its maximum depth of 1 messages"},
        Met{"PutsDisabledPut",
            putsDisabled,
            {"put", "QM", "Q", "@IN"},
            75,
            "2051 MQRC_PUT_INHIBITED: puts to queue Q are disabled"}),
    [](const testing::TestParamInfo<Met> &info) { return std::string(info.param.label); });

// list says what is wrong with a queue.conf, whole, its value as it
// stands; the queue's messages stay reachable.
TEST_F(Causes, ListSaysWhatIsWrongWithAQueueConfig)
{
    const struct {
        const char *from;
        std::string to;
        std::string says;
    } cases[] = {
        {"max-depth=5000", "max-depth=-1",
         "Q" + std::string(47, ' ') +
             " damaged: queue.conf is damaged: max-depth=-1 is not a number from 0 to 999999999\n"},
        {"put=enabled", "put=enabled ",
         "Q" + std::string(47, ' ') +
             " damaged: queue.conf is damaged: put=\"enabled \" (with a trailing blank) is "
             "neither enabled nor disabled\n"},
        {"put=enabled", "put=en\x1b[2Jabled",
         "Q" + std::string(47, ' ') +
             " damaged: queue.conf is damaged: line 4 holds a control character: "
             "\"put=en\\x1b[2Jabled\"\n"},
    };
    std::string config = queueFolder("QM", "Q") + "/queue.conf";
    std::string good = readFile(config);
    put("Q", "kept");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        writeFile(config, good);
        replaceIn(config, c.from, c.to);
        ProcessResult listed = qm({"list", "QM"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, c.says);
        EXPECT_EQ(listed.out.find("damaged: damaged"), std::string::npos);
    }
    EXPECT_EQ(qm({"get", "QM", "Q", "-o", "-"}).out, "kept");
}

// A full file system is no fault of the file: try again later.
TEST_F(Causes, APutOntoAFullFileSystemIsWorthAnotherTry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    SmallFileSystem small(folder.file("small"), "1m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    std::vector<std::string> env = {"BRENQUIL_QM_ROOT=" + folder.file("small") + "/qmgrs"};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, env);
    };
    ASSERT_EQ(run({"create", "QM"}).status, 0);
    ASSERT_EQ(run({"define", "QM", "Q"}).status, 0);
    small.fill();
    ProcessResult r = run({"put", "QM", "Q", input});
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("2056 MQRC_Q_SPACE_NOT_AVAILABLE: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// A get's output on a full file system is worth another try too, and the
// message stays for it.
TEST_F(Causes, AGetOntoAFullFileSystemIsWorthAnotherTry)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    SmallFileSystem small(folder.file("small"), "1m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    put("Q", std::string(64 * 1024, 'x'));
    small.fill();
    const struct {
        const char *label;
        std::vector<std::string> output;
    } cases[] = {
        {"a file", {"-o", folder.file("small") + "/copy"}},
        {"a drain into a folder there", {"--all", "--output-dir", folder.file("small")}},
        {"a drain into a folder to make", {"--all", "--output-dir", folder.file("small") + "/new"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"get", "QM", "Q"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 75) << c.label << ": " << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << c.label << r.err;
        EXPECT_EQ(depth("Q"), "1\n") << c.label;
    }
}

// A run that meets several exits with the first of 4, 75 and 1.
TEST_F(Causes, APutOfSeveralFilesExitsWithTheWorstThatMayStillChange)
{
    qmOk({"define", "QM", "ONE", "--max-depth", "1"});
    ProcessResult r =
        qm({"put", "QM", "ONE", folder.file("missing"), input, input, "--keep-going"});
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2053 MQRC_Q_FULL"), std::string::npos) << r.err;
}

} // namespace
