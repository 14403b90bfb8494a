// brenquil-qm on broker definitions, without a broker: what create writes
// and refuses, how list tells the kinds apart, and that the commands of
// local managers refuse a broker definition.
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string SECRET = "s3cr3t-never-shown";

class BrokerDefinition : public ::testing::Test {
  protected:
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");
    std::string passwordFile = folder.file("hub.secret");

    void SetUp() override
    {
        writeFile(passwordFile, SECRET + "\n");
        ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
    }

    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        ProcessResult result = runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
        EXPECT_EQ(result.out.find(SECRET), std::string::npos) << "the password was printed";
        EXPECT_EQ(result.err.find(SECRET), std::string::npos) << "the password was printed";
        return result;
    }
    void qmOk(const std::vector<std::string> &args)
    {
        ProcessResult r = qm(args);
        ASSERT_TRUE(r.exited && r.status == 0) << testing::PrintToString(args) << ": " << r.err;
    }
    std::vector<std::string> createHub(const std::string &name = "ORDERS.HUB")
    {
        return {"create",
                name,
                "--amqp",
                "amqp://broker1:5672,amqp://broker2:5672",
                "--user",
                "app",
                "--password-file",
                passwordFile,
                "--default-persistence",
                "yes"};
    }
    mode_t modeOf(const std::string &path)
    {
        struct stat info;
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
};

TEST_F(BrokerDefinition, CreateWritesAPrivateDefinitionThatKeepsOnlyThePasswordPath)
{
    qmOk({"create", "LOCAL.QM"});
    std::vector<std::string> args = createHub();
    for (const char *extra : {"--ca", "ca.pem", "--address", "/amq/queue/{queue}",
                              "--default-priority", "7", "--max-msg-length", "4096", "--ccsid",
                              "819", "--connect-timeout", "1500", "--settle-timeout", "9000"})
        args.emplace_back(extra);
    writeFile(folder.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
    // Run from the scratch folder so that ca.pem is a relative path.
    ProcessResult created =
        runProcess("/bin/sh",
                   [&] {
                       std::vector<std::string> argv = {
                           "sh", "-c",          "cd \"$1\" && shift && exec \"$@\"",
                           "sh", folder.path(), BRENQUIL_QM_BINARY};
                       argv.insert(argv.end(), args.begin(), args.end());
                       return argv;
                   }(),
                   {"BRENQUIL_QM_ROOT=" + root});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Broker definition ORDERS.HUB created: 2 URLs.\n");

    std::string definitionFolder = root + "/ORDERS%2EHUB";
    EXPECT_EQ(modeOf(definitionFolder), 0700u);
    EXPECT_EQ(modeOf(definitionFolder + "/qmgr.conf"), 0600u);
    std::string text = readFile(definitionFolder + "/qmgr.conf");
    EXPECT_EQ(text, "name=ORDERS.HUB\ntype=amqp\nurls=amqp://broker1:5672,amqp://broker2:5672\n"
                    "user=app\npassword-file=" +
                        passwordFile + "\nca=" + folder.file("ca.pem") +
                        "\naddress=/amq/queue/{queue}\ndefault-persistence=yes\n"
                        "default-priority=7\nmax-msg-length=4096\nccsid=819\n"
                        "connect-timeout-ms=1500\nsettle-timeout-ms=9000\n");
    EXPECT_EQ(text.find(SECRET), std::string::npos);

    ProcessResult list = qm({"list"});
    EXPECT_EQ(list.out, std::string("LOCAL.QM") + std::string(40, ' ') +
                            " local running max-msg-length=104857600\n" + "ORDERS.HUB" +
                            std::string(38, ' ') +
                            " broker amqp://broker1:5672,amqp://broker2:5672 user=app\n");
    ProcessResult shown = qm({"list", "ORDERS.HUB"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("ORDERS.HUB is a broker definition"), std::string::npos);
    EXPECT_NE(shown.out.find("password-file=" + passwordFile + "\n"), std::string::npos);
}

TEST_F(BrokerDefinition, CreateRefusesWhatCannotWorkAndLeavesNothingBehind)
{
    qmOk({"create", "TAKEN"});
    std::string open = folder.file("open.secret");
    writeFile(open, SECRET);
    std::string missing = folder.file("missing.secret");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::string url = "amqp://127.0.0.1:5672";
    const Case cases[] = {
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password", SECRET},
         2,
         "never given on the command line"},
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password-file", open},
         1,
         "has mode 0644"},
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password-file", missing},
         1,
         "cannot read the password file"},
        {{"create", "HUB", "--amqp", url, "--user", "app"}, 2, "go together"},
        {{"create", "HUB", "--amqp", url, "--password-file", passwordFile}, 2, "go together"},
        {{"create", "HUB", "--amqp", "amqp://app:" + SECRET + "@host"}, 2, "--password-file"},
        {{"create", "HUB", "--amqp", "http://host:80"}, 2, "amqp://"},
        {{"create", "HUB", "--amqp", "amqp://host:99999"}, 2, "port"},
        {{"create", "HUB", "--amqp", url + ","}, 2, "URL"},
        {{"create", "HUB", "--amqp", url, "--address", "/amq/queue/"}, 2, "{queue}"},
        {{"create", "HUB", "--amqp", url, "--default-priority", "10"}, 2, "0 to 9"},
        {{"create", "HUB", "--amqp", url, "--default-persistence", "maybe"}, 2, "yes or no"},
        {{"create", "HUB", "--amqp", url, "--ccsid", "0"}, 2, "--ccsid"},
        {{"create", "HUB", "--amqp", url, "--connect-timeout", "0"}, 2, "milliseconds"},
        {{"create", "HUB", "--amqp", url, "--settle-timeout", "1s"}, 2, "milliseconds"},
        {{"create", "HUB", "--amqp", url, "--ca", missing}, 1, "cannot read"},
        {{"create", "HUB", "--amqp"}, 2, "needs a value"},
        {{"create", "bad name", "--amqp", url}, 2, "not a valid queue manager name"},
        {{"create", "TAKEN", "--amqp", url}, 1, "exists"},
    };
    for (mode_t mode : {0644, 0660, 0604, 0620}) {
        ASSERT_EQ(chmod(open.c_str(), mode), 0);
        for (const Case &c : cases) {
            if (c.says.rfind("has mode", 0) == 0 && mode != 0644) {
                char text[8];
                snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
                EXPECT_NE(qm(c.args).err.find(std::string("has mode ") + text), std::string::npos);
                continue;
            }
            if (mode != 0644)
                continue;
            ProcessResult r = qm(c.args);
            std::string shown = testing::PrintToString(c.args);
            EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
        }
    }
    EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1) << "a refused create left a folder";
    EXPECT_EQ(qm({"list"}).out.find("broker"), std::string::npos);
}

// A password typed on the command line is refused wherever it stands, and
// no message repeats it.
TEST_F(BrokerDefinition, APasswordArgumentIsRefusedAndNeverRepeated)
{
    qmOk({"create", "QM"});
    const std::string url = "amqp://127.0.0.1:5672";
    const std::vector<std::string> cases[] = {
        {"create", "P", "--amqp", url, "--user", "app", "--password=" + SECRET},
        {"create", "P", "--amqp", url, "--user", "app", "--password", SECRET},
        {"create", "P", "--amqp", url, "--user", "--password=" + SECRET},
        {"create", "P", "--amqp", url, "--user", "app", "--password-file=" + passwordFile,
         "--password" + SECRET},
        {"create", "--", "P", "--password=" + SECRET},
        {"get", "QM", "Q", "--output", "x", "--password=" + SECRET},
        {"--password=" + SECRET},
        {"frobnicate", "--password=" + SECRET},
    };
    for (const auto &args : cases) {
        ProcessResult r = qm(args);
        std::string shown = args[0] + " ... " + std::to_string(args.size());
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("a password is never given on the command line: put it in a file "
                             "of mode 0600 and give --password-file FILE"),
                  std::string::npos)
            << shown << ": " << r.err;
        EXPECT_EQ(r.err.find("--password="), std::string::npos) << shown << ": " << r.err;
    }
    // A URL with credentials typed where a name goes is repeated masked.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"create", "amqp://app:" + SECRET + "@host"},
          {"create", "P", "amqp://app:" + SECRET + "@host"}}) {
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("'amqp://***@host'"), std::string::npos) << r.err;
    }
    EXPECT_EQ(access((root + "/P").c_str(), F_OK), -1) << "nothing was created";
}

// A URL with credentials in a hand-edited definition: whatever shows it
// shows its host and port, and stars for its user information.
TEST_F(BrokerDefinition, AUrlFromADefinitionIsShownWithoutItsUserInformation)
{
    qmOk(createHub("HUB"));
    std::string config = readFile(root + "/HUB/qmgr.conf");
    size_t urls = config.find("urls=");
    config.replace(urls, config.find('\n', urls) - urls,
                   "urls=amqp://broker1:5672,amqp://app:" + SECRET + "@host:5760");
    writeFile(root + "/HUB/qmgr.conf", config);
    ASSERT_EQ(chmod((root + "/HUB/qmgr.conf").c_str(), 0600), 0);
    const std::vector<std::string> commands[] = {
        {"list"},
        {"list", "HUB"},
        {"get", "HUB", "Q", "--output", folder.file("out")},
    };
    for (const auto &args : commands) {
        ProcessResult r = qm(args);
        std::string said = r.out + r.err;
        EXPECT_NE(said.find("amqp://***@host:5760"), std::string::npos) << args[0] << ": " << said;
        EXPECT_EQ(said.find("app:"), std::string::npos) << args[0] << ": " << said;
    }
}

TEST_F(BrokerDefinition, CommandsOfLocalManagersSayItIsABrokerDefinition)
{
    qmOk(createHub("HUB"));
    const std::vector<std::string> localOnly[] = {
        {"define", "HUB", "Q"}, {"depth", "HUB", "Q"}, {"clear", "HUB", "Q"},
        {"start", "HUB"},       {"stop", "HUB"},
    };
    for (const auto &args : localOnly) {
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "brenquil-qm: HUB is a broker definition: this command works on local "
                         "queue managers only\n")
            << args[0];
    }
    ProcessResult browse = qm({"browse", "HUB", "Q"});
    EXPECT_EQ(browse.status, 1);
    EXPECT_EQ(browse.err, "brenquil-qm: HUB is a broker definition: this command works on local "
                          "queue managers only; a broker shows no message without taking it: "
                          "use get\n");
    // Nothing of a local manager grew inside the definition's folder.
    EXPECT_EQ(access((root + "/HUB/queues").c_str(), F_OK), -1);
    EXPECT_EQ(readFile(root + "/HUB/qmgr.conf").find("state="), std::string::npos);
}

TEST_F(BrokerDefinition, DeleteRemovesTheDefinitionAndItsDefaultMark)
{
    qmOk({"create", "LOCAL.QM"});
    std::vector<std::string> args = createHub("HUB");
    args.emplace_back("--default");
    ProcessResult created = qm(args);
    EXPECT_EQ(created.out, "Broker definition HUB created as the default: 2 URLs.\n");
    EXPECT_EQ(readFile(root + "/.default"), "HUB\n");
    ProcessResult deleted = qm({"delete", "HUB"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Broker definition HUB deleted.\n");
    EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1);
    EXPECT_EQ(access((root + "/.default").c_str(), F_OK), -1);
    EXPECT_EQ(qm({"list"}).out.find("HUB"), std::string::npos);
    EXPECT_NE(qm({"list"}).out.find("LOCAL.QM"), std::string::npos);
    EXPECT_NE(qm({"delete", "HUB"}).status, 0);
    // The password file is the operator's: it stays.
    EXPECT_EQ(readFile(passwordFile), SECRET + "\n");
    // A name that was a broker definition can be a local manager again.
    qmOk({"create", "HUB"});
    EXPECT_NE(qm({"list"}).out.find(" local running"), std::string::npos);
}

// An application that names no manager may reach a broker as well.
TEST_F(BrokerDefinition, ABrokerDefinitionMayBeTheDefault)
{
    qmOk({"create", "LOCAL.QM", "--default"});
    qmOk(createHub("HUB"));
    const struct {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        {{"default", "HUB"}, "Broker definition HUB is the default.\n"},
        {{"default"}, "HUB\n"},
        {{"default", "HUB"}, "Broker definition HUB is already the default.\n"},
    };
    for (const auto &s : steps) {
        ProcessResult r = qm(s.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(s.args) << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << testing::PrintToString(s.args);
    }
    std::string listed = qm({"list"}).out;
    EXPECT_NE(listed.find(" user=app default\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("max-msg-length=104857600 default"), std::string::npos) << listed;
}

TEST_F(BrokerDefinition, RacingCreatesOfOneNameLeaveOneWholeDefinition)
{
    const int racers = 8;
    std::vector<ProcessResult> results(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; i++) {
        threads.emplace_back([&, i] {
            std::vector<std::string> args = createHub("RACE");
            // Each racer its own URL, to tell which one won.
            args[3] = "amqp://racer" + std::to_string(i) + ":5672";
            results[i] = qm(args);
        });
    }
    for (std::thread &t : threads)
        t.join();
    int won = -1;
    for (int i = 0; i < racers; i++) {
        if (results[i].status == 0) {
            EXPECT_EQ(won, -1) << "two creates of one name succeeded";
            won = i;
        } else {
            EXPECT_NE(results[i].err.find("exists"), std::string::npos) << results[i].err;
        }
    }
    ASSERT_NE(won, -1);
    std::string text = readFile(root + "/RACE/qmgr.conf");
    EXPECT_NE(text.find("urls=amqp://racer" + std::to_string(won) + ":5672\n"), std::string::npos)
        << text;
    // Nothing half-built is left beside it.
    ProcessResult hidden = runProcess("/bin/sh", {"sh", "-c", "ls -A \"$0\"", root});
    EXPECT_EQ(hidden.out, "RACE\n");
}

TEST_F(BrokerDefinition, APlantedSymlinkIsNeitherFollowedNorRemovedThrough)
{
    // Another user's folder holding a definition, linked in under the root.
    std::string elsewhere = folder.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    writeFile(elsewhere + "/qmgr.conf", "name=EVIL\ntype=amqp\nurls=amqp://127.0.0.1:5672\n");
    qmOk({"create", "OTHER"});
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/EVIL").c_str()), 0);
    // Reported as what it is, never read as a definition.
    std::string listed = qm({"list"}).out;
    size_t evil = listed.find("EVIL");
    ASSERT_NE(evil, std::string::npos) << listed;
    EXPECT_NE(listed.substr(evil, listed.find('\n', evil) - evil).find("damaged"),
              std::string::npos)
        << listed;
    ProcessResult get = qm({"get", "EVIL", "Q", "--output", folder.file("out")});
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.err.find("not a folder"), std::string::npos) << get.err;
    EXPECT_NE(qm({"delete", "EVIL"}).status, 0);
    EXPECT_EQ(readFile(elsewhere + "/qmgr.conf").substr(0, 10), "name=EVIL\n");
}

TEST_F(BrokerDefinition, DamagedDefinitionIsReportedAndCanStillBeDeleted)
{
    qmOk(createHub("HUB"));
    writeFile(root + "/HUB/qmgr.conf", "name=HUB\ntype=amqp\nurls=amqp://h\nsurprise=1\n");
    ProcessResult get = qm({"get", "HUB", "Q", "--output", folder.file("out")});
    EXPECT_EQ(get.status, 1);
    EXPECT_NE(get.err.find("damaged broker definition"), std::string::npos) << get.err;
    EXPECT_NE(qm({"list"}).out.find(" broker damaged ("), std::string::npos);
    EXPECT_NE(get.err.find("surprise"), std::string::npos) << get.err;
    ProcessResult deleted = qm({"delete", "HUB"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Broker definition HUB deleted.\n");
    EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1);
}

TEST_F(BrokerDefinition, HelpOfCreateAndGetShowTheBrokerOptions)
{
    ProcessResult create = qm({"create", "--help"});
    for (const char *option :
         {"--amqp URL[,URL...]", "--password-file FILE", "--ca FILE", "--address TEMPLATE",
          "--connect-timeout MS", "--settle-timeout MS", "--ccsid N", "--default-priority 0-9"})
        EXPECT_NE(create.out.find(option), std::string::npos) << option;
    EXPECT_NE(qm({"get", "--help"}).out.find("--wait SECONDS"), std::string::npos);
}

} // namespace
