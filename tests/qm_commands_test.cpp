// brenquil-qm's commands on managers and queues, help and version, as an
// operator runs them.
#include "qm_fixture.h"

#include <grp.h>

namespace {

// The command names come from the program's own --help text through commandsOf, so a command added
// there is checked here too. Each one must give the same text through "help NAME" and "NAME
// --help", and the list itself contains no hard-coded names to keep up to date.
TEST_F(Qm, HelpCommandAndVersion)
{
    std::vector<std::string> commands = commandsOf(qm({"--help"}).out);
    // Guards the loop below: if the names could not be read out of the help text, the loop would
    // run zero times and the test would pass without checking anything.
    EXPECT_GE(commands.size(), 12u) << testing::PrintToString(commands);
    for (const std::string &command : commands) {
        ProcessResult viaHelp = qm({"help", command});
        ProcessResult viaFlag = qm({command, "--help"});
        EXPECT_EQ(viaHelp.status, 0) << command;
        EXPECT_EQ(viaHelp.out, viaFlag.out) << command;
        // rfind with position 0 can match at the very start and nowhere else, so a result of 0
        // means "begins with". The same idiom is used throughout these tests.
        EXPECT_EQ(viaHelp.out.rfind(std::string("usage: brenquil-qm ") + command, 0), 0u);
    }
    EXPECT_EQ(qm({"help"}).out, qm({"--help"}).out);
    EXPECT_EQ(qm({"help", "help"}).out, qm({"--help"}).out);
    EXPECT_EQ(qm({"help", "--help"}).out, qm({"--help"}).out);
    for (const char *shown : {"--help", "--version"}) {
        // Writes to /dev/full fail with "no space left on device". The shell's exec redirects its
        // own standard output there, and the program started afterwards inherits it. Help and
        // version text must therefore be checked for write errors and end with status 1 instead of
        // reporting success.
        ProcessResult full = qmUnder("exec >/dev/full", {shown});
        EXPECT_EQ(full.status, 1) << shown;
        EXPECT_EQ(full.err, "brenquil-qm: cannot write to standard output\n") << shown;
    }
    EXPECT_NE(qm({"--help"}).out.find("brenquil-qm --version"), std::string::npos);

    ProcessResult version = qm({"--version"});
    EXPECT_EQ(version.status, 0);
    // BRENQUIL_VERSION has to be a string literal macro, since it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(version.out, "brenquil-qm " BRENQUIL_VERSION "\n");

    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    const Case bad[] = {
        {{"help", "frobnicate"}, "brenquil-qm: unknown command 'frobnicate'"},
        {{"help", "get", "browse"}, "brenquil-qm help: surplus operand 'browse'"},
    };
    for (const Case &c : bad) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        // Compares the beginning alone, so whatever follows the named operand, such as a pointer
        // to the help, may change without breaking this.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    }
}

// Puts a bad name in each operand position of the commands, manager as well as queue, and expects
// status 2, the status of a usage error, as opposed to 1 for a command that was understood but
// failed. The names need not exist: "QM*" or "Q!" must be refused for their characters.
TEST_F(Qm, InvalidNamesAreUsageErrors)
{
    // MQ names hold at most 48 characters, so 49 is the shortest length that must be refused.
    const std::string tooLong(49, 'A');
    const std::vector<std::string> bad[] = {
        {"create", "bad name"},
        {"create", tooLong},
        {"create", ""},
        {"delete", "QM*"},
        {"start", "bad name"},
        {"stop", "bad name"},
        {"define", "bad name", "Q"},
        {"define", "QM", "bad name"},
        {"define", "QM", tooLong},
        {"list", "bad name"},
        {"depth", "QM", "Q Q"},
        {"browse", "QM", "bad-q"},
        {"get", "QM", "bad q", "--output", "x"},
        {"clear", "QM", "Q!"},
    };
    for (const auto &args : bad) {
        ProcessResult r = qm(args);
        std::string shown = testing::PrintToString(args);
        EXPECT_TRUE(r.exited && r.status == 2) << shown << ": " << r.status;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("is not a valid"), std::string::npos) << shown << ": " << r.err;
        // The first newline must also be the last character, which makes the message exactly one
        // line. An empty err would slip through here, because find gives npos and size() - 1 wraps
        // round to the same value; the expectation before this one rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
    }
}

TEST_F(Qm, DefineSaysTheLongestMessageAndHowToRaiseIt)
{
    // A limit of 1000 lets the cases step across it with 999, 1000 and 1001.
    qmOk({"create", "SMALL", "--max-msg-length", "1000"});
    // Expected when the queue's own limit is above the manager's, so that the manager's limit is
    // the one a put meets first. At 1001 against 1000, a message of 1001 bytes fits the queue but
    // fails with 2031, the manager's reason, not 2030, the queue's.
    const std::string bounded = "Puts to it are bounded by the queue manager's maximum message "
                                "length, 1000 bytes (reason 2031 above it).\n";
    // The order matters, as each case starts from the queue the previous ones left. Q is defined
    // at 999, repeated without change, then raised to 1000 and 1001. The --max-depth case gives no
    // length, yet still gets the bounded text because 1001 is kept. DEFAULTS gets that text too,
    // so the default length is above 1000. The last BELOW case stays silent about length because
    // puts are still disabled from the case before it.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"define", "SMALL", "Q", "--max-msg-length", "999"},
         "Queue Q defined on queue manager SMALL.\nIts messages may be up to 999 bytes long "
         "(reason 2030 above that); --max-msg-length raises it up to the queue manager's 1000.\n"},
        {{"define", "SMALL", "Q", "--max-msg-length", "999"},
         "Queue Q unchanged on queue manager SMALL.\n"},
        {{"define", "SMALL", "Q", "--max-msg-length", "1000"},
         "Queue Q changed on queue manager SMALL.\nIts messages may be up to 1000 bytes long, the "
         "queue manager's maximum (reason 2031 above that).\n"},
        {{"define", "SMALL", "Q", "--max-msg-length", "1001"},
         "Queue Q changed on queue manager SMALL.\n" + bounded},
        {{"define", "SMALL", "Q", "--max-depth", "3"},
         "Queue Q changed on queue manager SMALL.\n" + bounded},
        {{"define", "SMALL", "DEFAULTS"},
         "Queue DEFAULTS defined on queue manager SMALL.\n" + bounded},
        {{"define", "SMALL", "BELOW", "--max-msg-length", "10"},
         "Queue BELOW defined on queue manager SMALL.\nIts messages may be up to 10 bytes long "
         "(reason 2030 above that); --max-msg-length raises it up to the queue manager's 1000.\n"},
        // Puts turned off: no word on the length of messages it refuses.
        {{"define", "SMALL", "BELOW", "--put", "disabled"},
         "Queue BELOW changed on queue manager SMALL.\n"},
        {{"define", "SMALL", "BELOW", "--max-depth", "7"},
         "Queue BELOW changed on queue manager SMALL.\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << ": " << r.err;
        EXPECT_EQ(r.out, c.said) << testing::PrintToString(c.args);
    }
    // A queue length above the manager's limit is stored as 1001, not cut down to 1000, and
    // redefining the depth to 3 left it alone.
    EXPECT_NE(qm({"list", "SMALL"}).out.find("max-depth=3 max-msg-length=1001 "), std::string::npos)
        << "accepted as given";
}

// Where the managers live: the variables that choose the root, and none.
TEST_F(Qm, RootIsChosenByTheEnvironmentAndNeverGuessed)
{
    const std::string base = folder.path();
    // BRENQUIL_QM_ROOT is used as it stands, while XDG_DATA_HOME gets /brenquil/qmgrs added and
    // HOME gets /.local/share/brenquil/qmgrs. An empty BRENQUIL_QM_ROOT counts as unset. A root
    // that does not exist is still printed with status 0, and the note about it goes to standard
    // error so that the output stays a bare path. The two relative cases expect no note, so they
    // rely on qmgrs being in the scratch folder already.
    const struct {
        const char *name;
        std::string setup; // run by sh in the scratch folder
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"given", "true", 0, root + "\n", ""},
        {"given, not there yet", "export BRENQUIL_QM_ROOT=" + base + "/absent", 0,
         base + "/absent\n",
         "brenquil-qm: " + base + "/absent does not exist yet; create makes it\n"},
        {"relative, from the current folder", "export BRENQUIL_QM_ROOT=qmgrs", 0, base + "/qmgrs\n",
         ""},
        {"relative with ./", "export BRENQUIL_QM_ROOT=./qmgrs", 0, base + "/qmgrs\n", ""},
        {"from XDG_DATA_HOME", "unset BRENQUIL_QM_ROOT; export XDG_DATA_HOME=" + base + "/data", 0,
         base + "/data/brenquil/qmgrs\n",
         "brenquil-qm: " + base + "/data/brenquil/qmgrs does not exist yet; create makes it\n"},
        {"from HOME", "unset BRENQUIL_QM_ROOT XDG_DATA_HOME; export HOME=" + base + "/home", 0,
         base + "/home/.local/share/brenquil/qmgrs\n",
         "brenquil-qm: " + base +
             "/home/.local/share/brenquil/qmgrs does not exist yet; create makes it\n"},
        {"empty root variable, HOME", "export BRENQUIL_QM_ROOT= HOME=" + base + "/home", 0,
         base + "/home/.local/share/brenquil/qmgrs\n",
         "brenquil-qm: " + base +
             "/home/.local/share/brenquil/qmgrs does not exist yet; create makes it\n"},
        {"nothing to go by", "unset BRENQUIL_QM_ROOT XDG_DATA_HOME HOME", 1, "",
         "brenquil-qm: no root folder: set BRENQUIL_QM_ROOT (or HOME)\n"},
    };
    for (const auto &c : cases) {
        // The cd comes first because a relative root is resolved against the current folder, and
        // the expected output is the absolute path.
        ProcessResult r = qmUnder("cd '" + base + "' && " + c.setup, {"root"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// With all three variables unset there is no root to use, and commands that read must fail in the
// same way as those that create or delete. The entries of the scratch folder are recorded first
// and compared afterwards, to show that no command fell back to the current folder.
TEST_F(Qm, WithoutARootEveryCommandFailsAndNothingIsMade)
{
    const std::string none =
        "cd '" + folder.path() + "' && unset BRENQUIL_QM_ROOT XDG_DATA_HOME HOME";
    std::vector<std::string> before = folderEntries(folder.path());
    // This is the path that results if a missing HOME is treated as an empty string. If the
    // machine has such a folder before the run, its presence proves nothing, so the later check is
    // skipped.
    bool guessedBefore = std::filesystem::exists("/.local/share/brenquil");
    const std::vector<std::string> commands[] = {
        {"create", "NEW"},
        {"list"},
        {"list", "QM"},
        {"default"},
        {"default", "QM"},
        {"start", "QM"},
        {"define", "QM", "Q2"},
        {"browse", "QM", "Q"},
        {"get", "QM", "Q", "--output", "x"},
        {"delete", "QM", "--force"},
    };
    for (const auto &args : commands) {
        ProcessResult r = qmUnder(none, args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
        EXPECT_EQ(r.err, "brenquil-qm: no root folder: set BRENQUIL_QM_ROOT (or HOME)\n")
            << testing::PrintToString(args);
    }
    EXPECT_EQ(folderEntries(folder.path()), before) << "nothing made in the current folder";
    if (!guessedBefore) {
        EXPECT_FALSE(std::filesystem::exists("/.local/share/brenquil"))
            << "nothing made at the file system's root";
    }

    writeFile(folder.file("in.txt"), "data");
    // In sh -c, the first argument after the script becomes $0 and the rest $@, so the script ends
    // by replacing the shell with the program and its arguments, each kept whole by the quotes.
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     none + "; exec \"$0\" \"$@\"",
                                     BRENQUIL_BINARY,
                                     "-f",
                                     folder.file("in.txt"),
                                     "-m",
                                     "QM",
                                     "-q",
                                     "Q"};
    // The environment passed in names a valid root, and the script unsets it before exec. The put
    // would find QM if that setting were still in force.
    ProcessResult put = runProcess("/bin/sh", argv, {"BRENQUIL_QM_ROOT=" + root});
    // Completion code 2 is a failed call, and reason 2058 is MQ's queue manager name error: to an
    // application, having no root looks like an unknown manager.
    EXPECT_EQ(put.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2058\n");
    EXPECT_EQ(depth("Q"), "0\n");
}

// A mistyped root would look like "no managers yet" if both gave empty output. A missing folder is
// therefore an error with status 1, and an existing empty one succeeds with no output at all.
TEST_F(Qm, ListTellsAMissingRootFromAnEmptyOne)
{
    const std::string missing = folder.file("mistyped");
    ProcessResult r = qmUnder("export BRENQUIL_QM_ROOT='" + missing + "'", {"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brenquil-qm: " + missing + " does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(missing)) << "list makes nothing";

    std::filesystem::create_directory(folder.file("empty"));
    r = qmUnder("export BRENQUIL_QM_ROOT='" + folder.file("empty") + "'", {"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(Qm, CreateSaysWhereItMadeTheManager)
{
    // The folder name is not simply the manager's name: a dot is written as % and its hexadecimal
    // code, 2E, so A.B lives in A%2EB. The message must show the folder as it is on disk.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"create", "PLAIN"},
         "Queue manager PLAIN created in " + root + "/PLAIN; it is running.\n"},
        {{"create", "A.B", "--default"},
         "Queue manager A.B created as the default in " + root + "/A%2EB; it is running.\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/A%2EB/qmgr.conf"));

    // The root is given as rel, but the message must show the full path, which stays meaningful
    // from another folder. The root does not have to exist beforehand; create makes it.
    ProcessResult relative =
        qmUnder("cd '" + folder.path() + "' && export BRENQUIL_QM_ROOT=rel", {"create", "R"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out,
              "Queue manager R created in " + folder.path() + "/rel/R; it is running.\n");
}

TEST_F(Qm, DefaultMakesAnExistingManagerTheDefault)
{
    qmOk({"create", "OTHER"});
    // The steps run in order and share one root. Each bare "default" reads back what the step
    // before it did: after the failed attempt with NO.QM it must still print OTHER, so a refused
    // change leaves the setting as it was.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } steps[] = {
        {{"default"},
         1,
         "",
         "brenquil-qm: no default queue manager (brenquil-qm default QMGR makes one)\n"},
        {{"default", "QM"}, 0, "Queue manager QM is the default.\n", ""},
        {{"default"}, 0, "QM\n", ""},
        {{"default", "OTHER"}, 0, "Queue manager OTHER is the default.\n", ""},
        {{"default"}, 0, "OTHER\n", ""},
        {{"default", "NO.QM"}, 1, "", "brenquil-qm: queue manager NO.QM: no such queue manager\n"},
        {{"default"}, 0, "OTHER\n", ""},
        {{"default", "QM", "OTHER"},
         2,
         "",
         "brenquil-qm default: surplus operand 'OTHER' (see brenquil-qm default --help)\n"},
    };
    for (const auto &s : steps) {
        ProcessResult r = qm(s.args);
        EXPECT_EQ(r.status, s.status) << testing::PrintToString(s.args);
        EXPECT_EQ(r.out, s.out) << testing::PrintToString(s.args);
        EXPECT_EQ(r.err, s.err) << testing::PrintToString(s.args);
    }
    ProcessResult list = qm({"list"});
    EXPECT_NE(list.out.find("max-msg-length=104857600 default\n"), std::string::npos) << list.out;
    // The first and last occurrence being at the same place means that the word appears once, so
    // making OTHER the default took the mark away from QM.
    EXPECT_EQ(list.out.find("default"), list.out.rfind("default")) << "one default";
    EXPECT_EQ(list.out.rfind("OTHER", 0), 0u) << list.out;

    // An application that names no manager now reaches OTHER.
    qmOk({"define", "OTHER", "Q"});
    writeFile(folder.file("in.txt"), "to the default");
    ProcessResult put =
        runProcess(BRENQUIL_BINARY, {"brenquil", "-f", folder.file("in.txt"), "-m", "", "-q", "Q"},
                   {"BRENQUIL_QM_ROOT=" + root});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    // Both managers have a queue called Q, so the two depths together show which of them received
    // the message: 1 in OTHER and 0 in QM.
    EXPECT_EQ(qm({"depth", "OTHER", "Q"}).out, "1\n");
    EXPECT_EQ(depth("Q"), "0\n");
}

// One rule: removing messages takes --force, from a manager as from a
// queue; so does a running manager.
TEST_F(Qm, DeleteKeepsARunningManagerOrAFullQueueUnlessForced)
{
    const std::string running =
        "brenquil-qm: cannot delete queue manager QM: it is running: stop it first, or give "
        "--force\n";
    // The refusals are tested in their order: a running manager is refused for running although it
    // holds 2 messages, and the message count is the reason once it is stopped. --force overrides
    // both. An empty, stopped manager needs no --force.
    const struct {
        const char *name;
        int messages;
        bool stop;
        std::vector<std::string> options;
        int status;
        std::string said;
        std::string err;
    } cases[] = {
        {"running, refused", 2, false, {}, 1, "", running},
        {"stopped, with messages, refused",
         2,
         true,
         {},
         1,
         "",
         "brenquil-qm: cannot delete queue manager QM: it holds 2 messages: give --force to "
         "delete them with it\n"},
        {"stopped, forced",
         2,
         true,
         {"--force"},
         0,
         "Queue manager QM deleted; 2 messages removed.\n",
         ""},
        {"running, forced",
         1,
         false,
         {"--force"},
         0,
         "Queue manager QM deleted; 1 message removed.\n",
         ""},
        {"stopped, empty", 0, true, {}, 0, "Queue manager QM deleted; 0 messages removed.\n", ""},
    };
    for (const auto &c : cases) {
        // A case that succeeded has deleted QM, so the next one has to build it again with its
        // queue. After a refusal it is still there and is used as it is.
        if (qm({"list", "QM"}).status != 0) {
            qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
        }
        for (int i = 0; i < c.messages; i++)
            put("Q", "m");
        // Stopping comes after the puts, which need a running manager.
        if (c.stop)
            qmOk({"stop", "QM"});
        std::vector<std::string> args = {"delete", "QM"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.said) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        if (c.status != 0) {
            // Started again so that the messages can be counted. In the first case the manager was
            // not stopped, so start is also run on one that is already running.
            qmOk({"start", "QM"});
            EXPECT_EQ(depth("Q"), std::to_string(c.messages) + "\n") << "nothing lost";
            // Empties the queue for the next case. Without this the second case would hold 2 + 2
            // messages and its expected text, "it holds 2 messages", would not match.
            qmOk({"clear", "QM", "Q"});
        } else {
            // QM is the sole manager in this root, so once it is deleted the list must be empty.
            EXPECT_EQ(qm({"list"}).out, "") << c.name;
        }
    }
}

// A queue can be deleted while its manager runs; its messages alone call for --force. One and
// three messages are both tried because the wording changes between "1 message" and "3 messages".
TEST_F(Qm, DeleteOfAQueueKeepsItsMessagesUnlessForced)
{
    const struct {
        const char *name;
        int messages;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"empty", 0, {}, 0, "Queue Q deleted from queue manager QM; 0 messages removed.\n", ""},
        {"one message",
         1,
         {},
         1,
         "",
         "brenquil-qm: queue Q holds 1 message: give --force to delete them with it\n"},
        {"three messages",
         3,
         {},
         1,
         "",
         "brenquil-qm: queue Q holds 3 messages: give --force to delete them with it\n"},
        {"one message, forced",
         1,
         {"--force"},
         0,
         "Queue Q deleted from queue manager QM; 1 message removed.\n",
         ""},
        {"three, forced",
         3,
         {"--force"},
         0,
         "Queue Q deleted from queue manager QM; 3 messages removed.\n",
         ""},
    };
    for (const auto &c : cases) {
        // Depth fails when the queue is gone, which is how a case learns that the one before it
        // deleted Q. The clear that follows removes messages left by a refused delete: without it,
        // the three-message case would find 1 + 3.
        if (qm({"depth", "QM", "Q"}).status != 0)
            qmOk({"define", "QM", "Q"});
        qmOk({"clear", "QM", "Q"});
        for (int i = 0; i < c.messages; i++)
            put("Q", "m");
        std::vector<std::string> args = {"delete", "QM", "Q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        ProcessResult queues = qm({"list", "QM"});
        // Q is the one queue listed, so its line starts the output at position 0 when the delete
        // was refused, and is not found at all when it went through.
        EXPECT_EQ(queues.out.find("Q "), c.status == 0 ? std::string::npos : 0u) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(depth("Q"), std::to_string(c.messages) + "\n") << "nothing lost";
        }
    }
    ProcessResult missing = qm({"delete", "QM", "NO.Q"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "brenquil-qm: cannot delete queue NO.Q: no such queue\n");
    EXPECT_EQ(qm({"list"}).out.rfind("QM ", 0), 0u) << "the manager stays";
}

// list --json says what the lines say, one object per line, and a
// group's manager says its group either way.
TEST_F(Qm, ListJsonSaysWhatItsLinesSay)
{
    // The process's own effective group is used because an ordinary user may give files to it
    // without extra rights. The lookup returns null if the group id has no entry, hence the
    // assertion before the name is read.
    struct group *own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    // Copied at once, since getgrgid returns storage that a later lookup may overwrite.
    const std::string group = own->gr_name;
    qmOk({"create", "SHARED", "--group", group});
    qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1,amqp://127.0.0.1:2"});
    qmOk({"default", "QM"});
    qmOk({"stop", "SHARED"});
    // The copied folder is called COPY while the qmgr.conf inside still records QM. That mismatch
    // is what makes list report it as damaged.
    std::filesystem::copy(root + "/QM", root + "/COPY", std::filesystem::copy_options::recursive);
    put("Q", "m");
    // Managers come out in name order. A damaged one has a Detail in place of the settings, and
    // --names leaves it out. Absent values are written as null, not dropped, as with User and
    // Group. The Depth of 1 is the message put just above.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"list", "--json"},
         "{\"Name\":\"COPY\",\"State\":\"damaged\",\"Detail\":\"its qmgr.conf records the "
         "name QM\"}\n"
         "{\"Name\":\"HUB\",\"Type\":\"amqp\",\"State\":\"ok\",\"Urls\":[\"amqp://"
         "127.0.0.1:1\",\"amqp://127.0.0.1:2\"],\"User\":null,\"PasswordInClear\":false,"
         "\"Default\":false}\n"
         "{\"Name\":\"QM\",\"Type\":\"local\",\"State\":\"running\",\"MaxMsgLength\":"
         "104857600,\"Group\":null,\"Default\":true}\n"
         "{\"Name\":\"SHARED\",\"Type\":\"local\",\"State\":\"stopped\",\"MaxMsgLength\":"
         "104857600,\"Group\":\"" +
             group + "\",\"Default\":false}\n"},
        {{"list", "QM", "--json"},
         "{\"Name\":\"Q\",\"Depth\":1,\"MaxDepth\":5000,\"MaxMsgLength\":4194304,\"Put\":"
         "\"enabled\",\"DefaultPriority\":0,\"DefaultPersistence\":\"no\",\"Damaged\":0}\n"},
        {{"list", "--names"}, "HUB\nQM\nSHARED\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    std::string text = qm({"list"}).out;
    EXPECT_NE(text.find(" local stopped max-msg-length=104857600 group=" + group + "\n"),
              std::string::npos)
        << text;
    std::string hub = qm({"list", "HUB", "--json"}).out;
    // Compares just the start of the object, up to the addresses, which must keep the order given
    // to create.
    EXPECT_EQ(hub.rfind("{\"Name\":\"HUB\",\"Type\":\"amqp\",\"urls\":\"amqp://127.0.0.1:1,amqp://"
                        "127.0.0.1:2\"",
                        0),
              0u)
        << hub;
}

TEST_F(Qm, ListShowsDamagedEntriesAndRemnantsWithoutTouchingThem)
{
    qmOk({"create", "PROD"});
    // A whole copy under another name: TEST has a readable qmgr.conf, but one that names PROD.
    // BROKEN, next, has one that cannot be read as a configuration.
    std::filesystem::copy(root + "/PROD", root + "/TEST", std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(root + "/BROKEN");
    writeFile(root + "/BROKEN/qmgr.conf", "not a config\n");
    // Imitates what an interrupted create leaves behind. It must be listed under the manager's
    // name, HALF, without the prefix and the hexadecimal suffix.
    std::filesystem::create_directory(root + "/.building-HALF-0123456789abcdef");
    ProcessResult r = qm({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown = lines(r.out);
    ASSERT_EQ(shown.size(), 5u) << r.out;
    // The order is that of the names shown, not of the folders: HALF comes between BROKEN and PROD
    // although its folder name starts with a dot.
    const struct {
        size_t line;
        const char *name;
        const char *state;
    } expected[] = {
        {0, "BROKEN", "damaged: "},
        {1, "HALF", "remnant: "},
        {2, "PROD", "running"},
        {3, "QM", "running"},
        {4, "TEST", "damaged: its qmgr.conf records the name PROD"},
    };
    for (const auto &e : expected) {
        EXPECT_EQ(shown[e.line].rfind(e.name, 0), 0u) << shown[e.line];
        EXPECT_NE(shown[e.line].find(e.state), std::string::npos) << shown[e.line];
    }
    EXPECT_TRUE(std::filesystem::exists(root + "/.building-HALF-0123456789abcdef"))
        << "list leaves a remnant where it is";
    EXPECT_EQ(qm({"list", "--names"}).out, "PROD\nQM\n") << "completion offers whole ones";
}

TEST_F(Qm, CreateCcsidIsTheCharacterSetOfMessagesPutWithNone)
{
    // With no --ccsid the manager uses 1208, which is UTF-8. 37 is an EBCDIC set, and 65535 is the
    // highest number accepted.
    const struct {
        std::vector<std::string> create;
        const char *ccsid;
    } cases[] = {
        {{"create", "DEFAULT.CS"}, "1208"},
        {{"create", "EBCDIC", "--ccsid", "37"}, "37"},
        {{"create", "HIGHEST", "--ccsid", "65535"}, "65535"},
    };
    writeFile(folder.file("in.txt"), "text");
    for (const auto &c : cases) {
        qmOk(c.create);
        // In each case the manager's name is the second word of its create command.
        const std::string &manager = c.create[1];
        qmOk({"define", manager, "Q"});
        ProcessResult put = runProcess(
            BRENQUIL_BINARY, {"brenquil", "-f", folder.file("in.txt"), "-m", manager, "-q", "Q"},
            {"BRENQUIL_QM_ROOT=" + root});
        // Stops here if the put failed, as there would be no message for browse to show.
        ASSERT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
        std::string line = qm({"browse", manager, "Q", "--json"}).out;
        EXPECT_EQ(jsonField(line, "CodedCharSetId"), c.ccsid) << manager << ": " << line;
    }
    // 0 and 65536 lie just outside the two ends of the range 1 to 65535. The others are negative,
    // not a number, or empty, and all get the same message.
    for (const char *bad : {"0", "65536", "-1", "utf8", ""}) {
        ProcessResult r = qm({"create", "BAD", "--ccsid", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, "brenquil-qm create: --ccsid takes a number from 1 to 65535 (see "
                         "brenquil-qm create --help)\n")
            << bad;
    }
    // Listing BAD must fail because no such manager exists: the option is checked before create
    // makes anything.
    EXPECT_EQ(qm({"list", "BAD"}).status, 1) << "nothing made";
}

} // namespace
