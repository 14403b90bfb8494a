// brenquil-qm as an operator runs it: its commands, what they print, and
// what get leaves on disk.
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Run by absolute path, both here and inside the shell command of qmHeldToPermissions. The tests
// that need it check that it is executable and skip themselves when it is not and they run as
// root.
const char SETPRIV[] = "/usr/bin/setpriv";

// Googletest builds a new fixture object for each test, so a test starts with its own root holding
// one manager, QM, with one empty queue, Q. Expected outputs further down count on that start:
// tests that compare the whole of list, for example, would break if SetUp made anything more.
class Qm : public ::testing::Test {
  protected:
    ScratchFolder folder;
    // Initialised from folder, so it has to stay declared after it: members are constructed in the
    // order of their declaration.
    std::string root = folder.file("qmgrs");
    // Numbers the input files of put, so that each message in a test has a file name of its own:
    // input.0, input.1 and so on.
    int puts = 0;

    // Takes args by value because it puts the program name in front as argv[0]. The result comes
    // back unjudged, since many tests expect a failure; qmOk is the variant for steps that must
    // succeed.
    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }
    // For preparation steps. A failed ASSERT returns from the function that holds it, here this
    // helper, so the calling test goes on after the failure is recorded.
    void qmOk(const std::vector<std::string> &args)
    {
        ProcessResult r = qm(args);
        ASSERT_TRUE(r.exited && r.status == 0) << testing::PrintToString(args) << ": " << r.err;
    }
    // brenquil-qm ARGS run by sh after SETUP (umask, ulimit, redirections).
    ProcessResult qmUnder(const std::string &setup, const std::vector<std::string> &args)
    {
        // After -c SCRIPT, sh takes the next word as $0 and the rest as $1 onwards, so the binary
        // becomes $0 and args become "$@". Arguments thus need no quoting, while setup is shell
        // text in which callers quote their own paths. With {"get", "QM"} the last step is exec
        // BINARY get QM. The exec lets brenquil-qm take over the shell's process, limits, umask
        // and redirections, so the status seen is its own.
        std::vector<std::string> argv = {"sh", "-c", setup + "; exec \"$0\" \"$@\"",
                                         BRENQUIL_QM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess("/bin/sh", argv, {"BRENQUIL_QM_ROOT=" + root});
    }
    // Root passes every permission check unless it gives up its
    // capabilities; anyone else is held to them anyway.
    ProcessResult qmHeldToPermissions(const std::vector<std::string> &args)
    {
        // For root the setup is itself an exec of setpriv, which then runs "$0" "$@", so the exec
        // that qmUnder appends is not reached. With the bounding and inheritable sets empty, the
        // program started by uid 0 gains no capabilities and its file access is checked like
        // another user's. Other users get the no-op "true" and go straight to the appended exec.
        return qmUnder(geteuid() == 0 ? std::string("exec ") + SETPRIV +
                                            " --bounding-set=-all --inh-caps=-all \"$0\" \"$@\""
                                      : "true",
                       args);
    }
    // Messages get onto a queue through the application binary, as brenquil-qm is given no put
    // command here. The manager is fixed to QM; tests that put elsewhere call runProcess
    // themselves.
    void put(const std::string &queue, const std::string &bytes)
    {
        std::string input = folder.file("input." + std::to_string(puts++));
        writeFile(input, bytes);
        ProcessResult r =
            runProcess(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "QM", "-q", queue},
                       {"BRENQUIL_QM_ROOT=" + root});
        // The output text is the evidence here, not the exit status. The newline in the pattern
        // makes 0 the whole reason code.
        ASSERT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    }
    // The raw output, newline included, so callers compare with "1\n". A failed command gives no
    // number and so fails that comparison.
    std::string depth(const std::string &queue) { return qm({"depth", "QM", queue}).out; }
    void SetUp() override
    {
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q"});
    }
};

// Makes bytes that show loss, repetition or reordering. The first values are 0, 131 and 6 (262 &
// 0xFF). Multiplying by 131 alone would repeat every 256 bytes; adding i / 251 shifts the pattern,
// so a byte differs from the one 256 places on by 1 or 2. Byte 251 is 32881 + 1 = 32882, which
// gives 114 instead of 113. The data also holds zero bytes and newlines, so text handling anywhere
// on the way would spoil it.
std::string payload(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes += static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// The value of "Field":"..." or "Field":N in a JSON line.
std::string jsonField(const std::string &line, const std::string &field)
{
    // A plain search for the first "Field": in the line, not a JSON parser. A field that is absent
    // gives an empty string, the same as a field whose value is empty.
    std::string key = "\"" + field + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (line[at] == '"') {
        size_t end = at + 1;
        // A backslash and the character after it are skipped together, so an escaped quote does
        // not end the value: for "a\"b" the result is a\"b. Escapes are returned as they stand in
        // the line, not decoded.
        while (end < line.size() && line[end] != '"')
            end += line[end] == '\\' ? 2 : 1;
        return line.substr(at + 1, end - at - 1);
    }
    // An unquoted value ends at the next comma or closing brace: "DataLength":6, gives 6.
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// Splits at newlines without adding an empty line after a final one: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives no lines. Tests therefore use the size of the result as the number of
// lines printed.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    for (size_t at = 0; at < text.size();) {
        // Without a further newline, end is npos and end - at is larger than what remains; substr
        // cuts that down to the rest of the text.
        size_t end = text.find('\n', at);
        result.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

// Bare names, hidden ones included, but without . and .., which directory_iterator leaves out. The
// searches for leftover .brenquil-qm files depend on the hidden ones being there.
std::vector<std::string> folderEntries(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    return names;
}

// The sub-commands that brenquil-qm --help names, help and --version aside.
std::vector<std::string> commandsOf(const std::string &usage)
{
    std::vector<std::string> commands;
    // The indent and the trailing space pick out the synopsis lines of the help text; a sentence
    // that mentions the program further along a line does not match.
    const std::string lead = "  brenquil-qm ";
    for (const std::string &line : lines(usage)) {
        if (line.rfind(lead, 0) != 0)
            continue;
        // The word from the end of lead to the next space. For "  brenquil-qm stop QMGR" lead is
        // 14 characters long and the result is "stop". A line with nothing after the command works
        // as well, since substr stops at the end of the line.
        std::string command = line.substr(lead.size(), line.find(' ', lead.size()) - lead.size());
        if (command != "help" && command != "--version")
            commands.push_back(command);
    }
    return commands;
}

// Takes the commands from the help text itself, so a command added there is checked without a
// change here: help NAME and NAME --help must agree and begin with that command's usage. Help for
// help, in its spellings, must be the general help.
TEST_F(Qm, HelpCommandAndVersion)
{
    std::vector<std::string> commands = commandsOf(qm({"--help"}).out);
    // Guards the loop below, which would pass without checking anything if the layout of the help
    // changed and commandsOf found nothing.
    EXPECT_GE(commands.size(), 12u) << testing::PrintToString(commands);
    for (const std::string &command : commands) {
        ProcessResult viaHelp = qm({"help", command});
        ProcessResult viaFlag = qm({command, "--help"});
        EXPECT_EQ(viaHelp.status, 0) << command;
        EXPECT_EQ(viaHelp.out, viaFlag.out) << command;
        EXPECT_EQ(viaHelp.out.rfind(std::string("usage: brenquil-qm ") + command, 0), 0u);
    }
    EXPECT_EQ(qm({"help"}).out, qm({"--help"}).out);
    EXPECT_EQ(qm({"help", "help"}).out, qm({"--help"}).out);
    EXPECT_EQ(qm({"help", "--help"}).out, qm({"--help"}).out);
    // Each write to /dev/full fails with ENOSPC. Output is commonly buffered, so such a failure
    // may show only when the buffer is flushed; the program has to notice it before it exits and
    // report status 1.
    for (const char *shown : {"--help", "--version"}) {
        ProcessResult full = qmUnder("exec >/dev/full", {shown});
        EXPECT_EQ(full.status, 1) << shown;
        EXPECT_EQ(full.err, "brenquil-qm: cannot write to standard output\n") << shown;
    }
    EXPECT_NE(qm({"--help"}).out.find("brenquil-qm --version"), std::string::npos);

    ProcessResult version = qm({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brenquil-qm " BRENQUIL_VERSION "\n");

    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    const Case bad[] = {
        {{"help", "frobnicate"}, "brenquil-qm: unknown command 'frobnicate'"},
        {{"help", "get", "browse"}, "brenquil-qm help: too many arguments"},
    };
    // Status 2 marks a usage error, as against 1 for a command that was understood but failed.
    // Searching backwards from position 0 can match there and nowhere else, so rfind(x, 0) == 0
    // means "begins with x"; the same idiom recurs in the tests below.
    for (const Case &c : bad) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    }
}

TEST_F(Qm, InvalidNamesAreUsageErrors)
{
    // One character more than the 48 that an MQ object name may have.
    const std::string tooLong(49, 'A');
    // Each row has one invalid name, in the manager's or the queue's place, and is otherwise
    // complete. That is why get is given --output: without it the command could be refused for
    // another reason.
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
        // The first newline is the last character, so the error is one whole line. For empty text
        // npos would equal size() - 1 and pass; the check before this one rules that out.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
    }
}

// The counts 0, 1 and 2 cover the singular and both plurals. Each clear empties the queue, so the
// next round's count starts from nothing.
TEST_F(Qm, ClearSaysHowManyMessagesInWords)
{
    const struct {
        int messages;
        const char *said;
    } cases[] = {
        {0, "0 messages removed from queue Q.\n"},
        {1, "1 message removed from queue Q.\n"},
        {2, "2 messages removed from queue Q.\n"},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < c.messages; i++)
            put("Q", "m");
        ProcessResult r = qm({"clear", "QM", "Q"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.said);
    }

    // Messages moved aside as damaged go too, and are counted apart.
    for (int damaged = 1; damaged <= 2; damaged++) {
        // A queue for each round, so that damaged messages set aside in round one are not counted
        // in round two.
        const std::string queue = "D" + std::to_string(damaged);
        qmOk({"define", "QM", queue});
        put(queue, "good");
        // Priority 9 sorts first: get meets these before the good one.
        for (int i = 1; i <= damaged; i++) {
            // Written straight into the queue's message folder, past the programs, because put can
            // make only whole messages. The name has the form of a stored message and the content
            // does not, so the damage is found when get opens it.
            writeFile(root + "/QM/queues/" + queue + "/msg/0-0000000000000000000" +
                          std::to_string(i) + ".msg",
                      "not a message");
        }
        // The get has to pass over the damaged files, set them aside and still deliver "good" with
        // status 0. That leaves the queue without whole messages, and the next put adds the one
        // that clear will report.
        ProcessResult got = qm({"get", "QM", queue, "--output", folder.file("got")});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(readFile(folder.file("got")), "good");
        put(queue, "another");
        ProcessResult r = qm({"clear", "QM", queue});
        EXPECT_EQ(r.status, 0) << r.err;
        // With damaged == 1 the line reads "1 message removed from queue D1, and 1 damaged
        // message."; with 2 the second part turns plural while the first stays as it is.
        EXPECT_EQ(r.out, "1 message removed from queue " + queue + ", and " +
                             (damaged == 1 ? "1 damaged message.\n" : "2 damaged messages.\n"));
    }
}

TEST_F(Qm, GetIntoAFolderSaysSoAndKeepsTheMessage)
{
    std::filesystem::create_directory(folder.file("out"));
    // An existing folder with and without its trailing slash, a path that does not exist but whose
    // slash says folder, and the file system's root. All four must give the same error and leave
    // the message on the queue. Clearing after each round brings the depth back to 0, so 1 is
    // right every time.
    for (const std::string &output :
         {folder.file("out"), folder.file("out/"), folder.file("missing/"), std::string("/")}) {
        put("Q", "kept");
        ProcessResult r = qm({"get", "QM", "Q", "--output", output});
        EXPECT_EQ(r.status, 1) << output;
        EXPECT_EQ(r.err, "brenquil-qm: cannot write " + output + ": is a directory\n");
        EXPECT_EQ(depth("Q"), "1\n") << output;
        qmOk({"clear", "QM", "Q"});
    }
}

// A regular file with one link is replaced whole; anything else is written
// in place, and a thing that cannot be flushed is no failure.
TEST_F(Qm, GetWritesEveryKindOfOutputAndOnlyThenRemovesTheMessage)
{
    const std::string data = payload(200000);
    // A row prepares its output path, and the loop then compares what lies under that name before
    // and after the get. The prepare lambdas capture nothing, which lets them convert to a plain
    // function pointer, and return void, which ASSERT needs inside them.
    struct Case {
        const char *name;
        std::string output;
        void (*prepare)(const std::string &path);
        bool replaced; // a new inode under the name
    };
    const Case cases[] = {
        {"absent file", folder.file("new.bin"), [](const std::string &) {}, true},
        {"existing file", folder.file("old.bin"),
         [](const std::string &path) { writeFile(path, "earlier content, longer than none"); },
         true},
        {"file with two links", folder.file("linked.bin"),
         [](const std::string &path) {
             // A rename over this name would leave linked.bin.other with "earlier". Writing in
             // place keeps both names on one inode, and after the loop the other name is read to
             // show it.
             writeFile(path, "earlier");
             ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0);
         },
         false},
        {"symlink to a file", folder.file("via-link.bin"),
         [](const std::string &path) {
             writeFile(path + ".target", "earlier");
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         },
         false},
        {"symlink to nothing yet", folder.file("dangling.bin"),
         [](const std::string &path) {
             // The target does not exist when get runs. The link itself does, so lstat succeeds
             // and the row counts as existing; the get must create the target and leave the link a
             // link.
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        put("Q", data);
        c.prepare(c.output);
        // lstat looks at the name itself and not at what a link points to. With stat, a symlink
        // replaced by a regular file could not be told from one written through, and the dangling
        // link would seem absent.
        struct stat before {};
        bool existed = lstat(c.output.c_str(), &before) == 0;
        ProcessResult r = qm({"get", "QM", "Q", "--output", c.output});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "200000 bytes written to " + c.output + "\n") << c.name;
        EXPECT_TRUE(readFile(c.output) == data) << c.name;
        EXPECT_EQ(depth("Q"), "0\n") << c.name;
        struct stat after {};
        ASSERT_EQ(lstat(c.output.c_str(), &after), 0) << c.name;
        if (existed) {
            // A temporary exists beside the old file until the rename, so a replacement has
            // another inode number. The absent file has nothing to compare with and skips this
            // block.
            EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.name;
            EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode)) << c.name;
        }
    }
    EXPECT_TRUE(readFile(folder.file("linked.bin.other")) == data) << "both links see it";
    EXPECT_TRUE(readFile(folder.file("via-link.bin.target")) == data);
    EXPECT_TRUE(readFile(folder.file("dangling.bin.target")) == data) << "made through the link";
    // Looks through the whole scratch folder after all rows, so a temporary left by any of them is
    // found.
    for (const std::string &name : folderEntries(folder.path()))
        EXPECT_EQ(name.find(".brenquil-qm"), std::string::npos) << "left behind: " << name;
}

TEST_F(Qm, GetIntoWhatCannotBeFlushedDeliversAndRemovesTheMessage)
{
    // More than the 64 KiB a Linux pipe holds by default, so writing the whole message needs a
    // reader at the other end at the same time and takes more than one filling of the pipe.
    const std::string data = payload(100000);
    // Standard output of the test's child is a pipe.
    for (const char *output : {"-", "/dev/stdout", "/dev/null"}) {
        put("Q", data);
        ProcessResult r = qm({"get", "QM", "Q", "--output", output});
        EXPECT_EQ(r.status, 0) << output << ": " << r.err;
        EXPECT_EQ(r.err, "") << output;
        // For "-" standard output carries the data alone. /dev/stdout is named like a file, so the
        // usual report is printed as well and follows the data into the same pipe. /dev/null
        // swallows the data and leaves just the report. EXPECT_TRUE keeps 100000 bytes out of a
        // failure message.
        EXPECT_TRUE(r.out == (std::string(output) == "/dev/null" ? "100000 bytes written to "
                                                                   "/dev/null\n"
                              : std::string(output) == "-"       ? data
                                                                 : data + "100000 bytes written to "
                                                                          "/dev/stdout\n"))
            << output << ": " << r.out.size() << " bytes out";
        EXPECT_EQ(depth("Q"), "0\n") << output;
    }

    // A FIFO, read by someone else while get writes it.
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the open return although there is no writer yet; a blocking open would wait
    // here, before the get has started. With the reading end already open, the get's own open for
    // writing does not wait either.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    // Reads while the main thread is held up in runProcess: the FIFO takes less than the message,
    // so without this the get would stop part way. The thread alone touches received until the
    // join. The 20-second deadline ends the test if the get delivers too little.
    std::thread readIt([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {reader, POLLIN, 0};
            // Waits at most 100 ms at a time, so the deadline is looked at again even when nothing
            // arrives. A read that gives 0 or fails adds nothing and the loop tries again.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[65536];
            ssize_t got = read(reader, chunk, sizeof chunk);
            if (got > 0)
                received.append(chunk, static_cast<size_t>(got));
        }
    });
    put("Q", data);
    ProcessResult r = qm({"get", "QM", "Q", "--output", fifo});
    // The join comes first: received may be compared, and reader closed, only when the thread is
    // done with them.
    readIt.join();
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(received == data) << received.size() << " bytes through the FIFO";
    EXPECT_EQ(depth("Q"), "0\n");

    // Standard output redirected to a regular file.
    put("Q", data);
    std::string file = folder.file("redirected.bin");
    // The shell opens the file and brenquil-qm inherits it as standard output. The content must be
    // exactly the data, so a report line added to it would fail the comparison.
    r = qmUnder("exec >'" + file + "'", {"get", "QM", "Q", "--output", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(file) == data);
    EXPECT_EQ(depth("Q"), "0\n");
}

TEST_F(Qm, AFailedGetKeepsTheMessageAndLeavesTheOutputAsItWas)
{
    const std::string data = payload(50000);
    // One put serves the whole test. Each failed get must leave the message for the next, and the
    // successful get at the end shows that it is still complete.
    put("Q", data);
    struct Case {
        const char *name;
        std::string setup;
        std::string output;
        const char *error;
    };
    // sh's ulimit -f counts 512-byte blocks: the write fails with EFBIG, and
    // brenquil-qm is not killed by SIGXFSZ.
    const Case cases[] = {
        {"file size limit, existing file", "ulimit -f 8", folder.file("kept.bin"),
         "File too large"},
        {"file size limit, new file", "ulimit -f 8", folder.file("never.bin"), "File too large"},
        {"full device", "true", "/dev/full", "No space left on device"},
        {"no such folder", "true", folder.file("nowhere/out.bin"), "No such file or directory"},
    };
    // With ulimit -f 8 a file may grow to 8 * 512 = 4096 bytes, far less than the 50000 of the
    // message, so the write breaks off part way. The earlier content must survive that, which it
    // could not if the file were emptied and written directly.
    writeFile(folder.file("kept.bin"), "what was there before");
    for (const Case &c : cases) {
        ProcessResult r = qmUnder(c.setup, {"get", "QM", "Q", "--output", c.output});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "brenquil-qm: cannot write " + c.output + ": " + c.error + "\n") << c.name;
        EXPECT_EQ(depth("Q"), "1\n") << c.name;
    }
    EXPECT_EQ(readFile(folder.file("kept.bin")), "what was there before");
    // A write that breaks off must not leave a partial file under the requested name, where it
    // could be taken for the message.
    EXPECT_FALSE(std::filesystem::exists(folder.file("never.bin")));
    for (const std::string &name : folderEntries(folder.path()))
        EXPECT_EQ(name.find(".brenquil-qm"), std::string::npos) << "left behind: " << name;

    // The same path that failed under the size limit, now without one: the earlier failure must
    // not stand in the way of a later get.
    std::string output = folder.file("kept.bin");
    ProcessResult r = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(output) == data) << "the kept message is whole";
}

// Without the right to add a file beside FILE there is no temporary: a
// FILE that may be written is written in place, and none is made.
TEST_F(Qm, GetIntoAFolderThatTakesNoNewFileWritesAnExistingFileInPlace)
{
    // Only root needs setpriv, to be held to the folder's mode; for another user the mode counts
    // as it is.
    if (geteuid() == 0 && access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv to give up its capabilities";
    const std::string data = payload(30000);
    std::string locked = folder.file("locked");
    std::filesystem::create_directory(locked);
    writeFile(locked + "/out.bin", "earlier");
    // The file is made and opened to writing before the folder is closed to new entries, since
    // afterwards an ordinary user could not create it. Mode 0555 on the folder forbids adding or
    // renaming names in it but does not stop a write to a file that is already there.
    ASSERT_EQ(chmod((locked + "/out.bin").c_str(), 0666), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat((locked + "/out.bin").c_str(), &before), 0);
    put("Q", data);
    auto get = [&](const std::string &output) {
        return qmHeldToPermissions({"get", "QM", "Q", "--output", output});
    };

    // The failing case goes first, so that its message is still on the queue for the get that
    // succeeds.
    ProcessResult absent = get(locked + "/new.bin");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "brenquil-qm: cannot write " + locked + "/new.bin: Permission denied\n");
    EXPECT_EQ(depth("Q"), "1\n");

    ProcessResult existing = get(locked + "/out.bin");
    EXPECT_EQ(existing.status, 0) << existing.err;
    EXPECT_TRUE(readFile(locked + "/out.bin") == data);
    struct stat after {};
    ASSERT_EQ(stat((locked + "/out.bin").c_str(), &after), 0);
    // The same inode before and after shows that no other file was put under the name. With the
    // entry count below, it rules out both a replacement and a leftover temporary.
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(depth("Q"), "0\n");
    EXPECT_EQ(folderEntries(locked).size(), 1u);
    // Gives back the right to remove entries, without which an ordinary user could not delete
    // out.bin and then the folder.
    chmod(locked.c_str(), 0755);
}

// A file of another user in a sticky folder, as in /tmp, may be written but
// not replaced by a rename.
TEST_F(Qm, GetIntoAnotherUsersFileInAStickyFolderWritesItInPlace)
{
    // Giving files to another user takes root, and being bound by the sticky bit takes giving up
    // capabilities again, so both conditions are needed here, unlike in the test above.
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv: to give a file to another user, then to be "
                        "held to the sticky bit";
    const std::string data = payload(20000);
    std::string sticky = folder.file("sticky");
    std::filesystem::create_directory(sticky);
    // In a sticky folder a name may be replaced by the file's owner, the folder's owner or a
    // process with the capability to override that. The get runs as uid 0 without capabilities,
    // and both owners are uid 65534, so a rename over the file is refused although mode 0666 lets
    // it be written.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    // Neither the folder nor the file is root's, so the sticky bit binds.
    ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0);
    std::string theirs = sticky + "/theirs.bin";
    writeFile(theirs, "their earlier content");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    put("Q", data);
    ProcessResult r = qmHeldToPermissions({"get", "QM", "Q", "--output", theirs});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(theirs) == data);
    struct stat after {};
    ASSERT_EQ(stat(theirs.c_str(), &after), 0);
    // A replacement would belong to uid 0, which ran the get. The owner therefore tells writing in
    // place from replacing, without comparing inodes.
    EXPECT_EQ(after.st_uid, 65534u) << "still their file";
    EXPECT_EQ(depth("Q"), "0\n");
    // Mode 01777 lets anyone add a name, so here a temporary can be made and it is the rename that
    // fails. One entry means the temporary was cleared away before the get fell back to writing in
    // place.
    EXPECT_EQ(folderEntries(sticky).size(), 1u) << "no temporary left";
}

TEST_F(Qm, GetCreatesItsOutputWithTheModeOfANewFile)
{
    // The expected mode is 0666 without the bits of the umask: for 027 that is 0666 & ~0027 =
    // 0640.
    const struct {
        const char *umask;
        mode_t mode;
    } cases[] = {{"022", 0644}, {"077", 0600}, {"000", 0666}, {"027", 0640}};
    std::string output = folder.file("out.bin");
    writeFile(output, "earlier");
    // A mode that none of the rows expects, so a get that carried over the old file's mode would
    // fail at once. Later rows find the mode of the row before, which differs from their own too.
    ASSERT_EQ(chmod(output.c_str(), 0604), 0);
    for (const auto &c : cases) {
        put("Q", "x");
        ProcessResult r =
            qmUnder(std::string("umask ") + c.umask, {"get", "QM", "Q", "--output", output});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        // st_mode also holds the file type; the mask leaves the permission, set-id and sticky
        // bits.
        EXPECT_EQ(status.st_mode & 07777, c.mode) << "umask " << c.umask;
    }
}

TEST_F(Qm, GetJsonShowsTheDescriptorOfTheMessageItTook)
{
    put("Q", "first message");
    put("Q", "second");
    std::vector<std::string> browsed = lines(qm({"browse", "QM", "Q", "--json"}).out);
    ASSERT_EQ(browsed.size(), 2u);

    std::string output = folder.file("got.txt");
    ProcessResult toFile = qm({"get", "QM", "Q", "--output", output, "--json"});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, browsed[0] + "\n") << "the line browse --json showed";
    EXPECT_EQ(toFile.err, "");
    EXPECT_EQ(readFile(output), "first message");

    // Standard output is taken by the data here, so the JSON line moves to standard error. A
    // pipeline can then read the message unmixed and still get its descriptor.
    ProcessResult toStdout = qm({"get", "QM", "Q", "--json", "--output", "-"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.out, "second") << "the data alone on standard output";
    EXPECT_EQ(toStdout.err, browsed[1] + "\n");
    EXPECT_EQ(jsonField(toStdout.err, "DataLength"), "6");
}

TEST_F(Qm, BrowseOneMessageByMsgIdOrTheFirstFew)
{
    for (const char *data : {"one", "two", "three"})
        put("Q", data);
    std::vector<std::string> all = lines(qm({"browse", "QM", "Q", "--json"}).out);
    ASSERT_EQ(all.size(), 3u);
    std::string second = jsonField(all[1], "MsgId");
    // A MsgId is 24 bytes and is shown as 48 hexadecimal digits. Rows further down cut or lengthen
    // this string, and rely on that size.
    ASSERT_EQ(second.size(), 48u);
    std::string upper = second;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    // Digits in either case must find the same message, and the output must show the id as browse
    // showed it at first, whichever spelling was asked for.
    for (const std::string &id : {second, upper}) {
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--data", "text", "--msgid", id});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shown = lines(r.out);
        ASSERT_EQ(shown.size(), 1u) << r.out;
        EXPECT_EQ(jsonField(shown[0], "Data"), "two");
        EXPECT_EQ(jsonField(shown[0], "MsgId"), second);
    }
    ProcessResult text = qm({"browse", "QM", "Q", "--msgid", second, "--data", "text"});
    // The number is the message's place on the queue, not its place in the output: one message is
    // shown, and it is still called 2.
    EXPECT_EQ(text.out.rfind("Message 2 (", 0), 0u) << "numbered by its place: " << text.out;
    EXPECT_NE(text.out.find("\ntwo\n"), std::string::npos) << text.out;

    // A limit equal to or above the number of messages shows them all; 50 on a queue of three is
    // no error.
    const struct {
        const char *first;
        size_t shown;
    } firsts[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"50", 3}};
    for (const auto &c : firsts) {
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--first", c.first});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shown = lines(r.out);
        ASSERT_EQ(shown.size(), c.shown) << "--first " << c.first;
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(shown[i], all[i]) << "in delivery order";
    }

    std::string absent(48, '0');
    // On a queue that holds messages, an id that matches none is a failure with status 1. On an
    // empty queue the same option succeeds, as the next test checks.
    ProcessResult missing = qm({"browse", "QM", "Q", "--msgid", absent});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "brenquil-qm: no message with MsgId " + absent + " on queue Q\n");

    // Ids of 46 and 50 digits, then one of the right length whose first two characters are no
    // hexadecimal digits, then an empty one. The --first rows are below 1 or not a number, and the
    // last row joins two options that exclude each other.
    const std::vector<std::string> usage[] = {
        {"--msgid", second.substr(2)},
        {"--msgid", second + "00"},
        {"--msgid", "zz" + second.substr(2)},
        {"--msgid", ""},
        {"--first", "0"},
        {"--first", "-1"},
        {"--first", "many"},
        {"--first", "2", "--msgid", second},
    };
    // Copies each row, because the command and its two names are put in front of it.
    for (std::vector<std::string> args : usage) {
        args.insert(args.begin(), {"browse", "QM", "Q"});
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("brenquil-qm browse: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(depth("Q"), "3\n") << "browse takes nothing";
}

TEST_F(Qm, BrowseOfAnEmptyQueueSaysSoAndSucceeds)
{
    // Written out as a vector, the first element gives the list its type; the braces after it
    // could not do so. Emptiness comes before the other options, so even a MsgId that cannot be
    // found ends with status 0. The notice goes to standard error and leaves standard output empty
    // for a program that reads JSON.
    for (const std::vector<std::string> &options : {std::vector<std::string>{},
                                                    {"--json"},
                                                    {"--first", "3"},
                                                    {"--msgid", std::string(48, 'a')}}) {
        std::vector<std::string> args = {"browse", "QM", "Q"};
        args.insert(args.end(), options.begin(), options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "brenquil-qm: queue Q is empty\n");
    }
}

TEST_F(Qm, BrowseJsonTextKeepsUtf8AndRefusesWhatIsNotUtf8)
{
    const struct {
        const char *name;
        std::string data;
        const char *json; // nullptr: refused
    } cases[] = {
        {"accented", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three and four bytes", "\xe2\x98\x83 \xf0\x9f\x98\x80", "\xe2\x98\x83 \xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"what JSON escapes", std::string("\"q\" \\ \n\t\x01\x1f", 10) + std::string(1, '\0'),
         "\\\"q\\\" \\\\ \\u000a\\u0009\\u0001\\u001f\\u0000"},
        {"DEL stays", "a\x7f", "a\x7f"},
        {"lone continuation byte", "a\x80", nullptr},
        {"byte never in UTF-8", "\xff", nullptr},
        {"Latin-1 e acute", "caf\xe9", nullptr},
        {"overlong slash", "\xc0\xaf", nullptr},
        {"overlong three bytes", "\xe0\x80\xaf", nullptr},
        {"surrogate", "\xed\xa0\x80", nullptr},
        {"past U+10FFFF", "\xf4\x90\x80\x80", nullptr},
        {"cut short", "\xe2\x98", nullptr},
        {"cut short at the end", "ok\xf0\x9f\x98", nullptr},
    };
    for (const auto &c : cases) {
        // Leaves one message on the queue for each row. The last row's message is not cleared and
        // serves the mixed check after the loop.
        qmOk({"clear", "QM", "Q"});
        put("Q", c.data);
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--data", "text"});
        if (c.json != nullptr) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            // The pattern runs from the comma to the closing brace and newline, so Data must be
            // the last field and hold exactly these characters.
            EXPECT_NE(r.out.find(std::string(",\"Data\":\"") + c.json + "\"}\n"), std::string::npos)
                << c.name << ": " << r.out;
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find("is not UTF-8 text"), std::string::npos) << c.name << r.err;
            EXPECT_NE(r.err.find("use --data base64"), std::string::npos) << c.name;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name;
        }
    }
    // The messages that are text are still shown beside one that is not.
    put("Q", "fine");
    // The queue now holds the cut-short message of the last row and "fine". The good one must be
    // printed although the command ends with status 1, so the status alone does not mean that
    // nothing was shown.
    ProcessResult mixed = qm({"browse", "QM", "Q", "--json", "--data", "text"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("\"Data\":\"fine\""), std::string::npos) << mixed.out;
}

} // namespace

// Runs the shell completion without a terminal, by setting the variables that bash would set and
// calling the function directly. Its SetUp adds managers and queues with awkward names to those of
// the base fixture.
class Completion : public Qm {
  protected:
    // COMPREPLY for the words typed so far (the last one being completed),
    // sorted, one per line.
    std::string complete(const std::vector<std::string> &words)
    {
        // "bash" after the script is $0 and the completion file is $1; after the shift, "$@" is
        // the command line starting with the binary. COMP_CWORD is the index of the last word: for
        // {"browse", "QM", ""} there are four words and it is 3. The sort under LC_ALL=C gives
        // byte order whatever the locale, so "--help" comes before "browse" and capitals before
        // small letters.
        std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _brenquil_qm; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort";
        std::vector<std::string> argv = {
            "bash", "-c", script, "bash", BRENQUIL_COMPLETION, BRENQUIL_QM_BINARY};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessResult r = runProcess(bash, argv, {"BRENQUIL_QM_ROOT=" + root});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // With an empty COMPREPLY printf still prints its format once, a lone newline, which means
        // that nothing was offered.
        return r.out == "\n" ? "" : r.out;
    }
    std::string bash = "/bin/bash";
    void SetUp() override
    {
        // Comes before Qm::SetUp, so without bash no manager is made for nothing. A skip in SetUp
        // keeps the test's body from running.
        if (access(bash.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no bash to run the completion in";
        Qm::SetUp();
        // The name holds a literal "%2F" as well as a slash. Names become folder names in an
        // encoded form, and a completion that decoded too little or too much would turn this one
        // into another name.
        qmOk({"create", "QM.B%2F/x"});
        qmOk({"define", "QM", "IN.Q"});
        qmOk({"define", "QM", "OUT"});
        qmOk({"define", "QM.B%2F/x", "FAR"});
    }
};

TEST_F(Completion, OffersCommandsOptionsValuesAndNamesUnderTheRoot)
{
    // Something for the completion of --output to find, in the last row of the table.
    writeFile(folder.file("output.one"), "");
    const struct {
        std::vector<std::string> words;
        std::string offered;
    } cases[] = {
        {{""},
         "--help\n--"
         "version\nbrowse\nclear\ncreate\ndefault\ndefine\ndelete\ndepth\nget\nhelp\nlist\n"
         "root\nstart\nstop\n"},
        {{"de"}, "default\ndefine\ndelete\ndepth\n"},
        {{"default", ""}, "QM\nQM.B%2F/x\n"},
        {{"root", ""}, ""},
        {{"help", "b"}, "browse\n"},
        {{"help", "get", ""}, ""},
        {{"browse", ""}, "QM\nQM.B%2F/x\n"},
        {{"delete", "QM."}, "QM.B%2F/x\n"},
        {{"list", ""}, "QM\nQM.B%2F/x\n"},
        {{"list", "QM", ""}, ""},
        {{"create", ""}, ""},
        {{"browse", "QM", ""}, "IN.Q\nOUT\nQ\n"},
        {{"get", "QM.B%2F/x", ""}, "FAR\n"},
        {{"get", "--output", "x", "QM", "I"}, "IN.Q\n"},
        {{"clear", "--help", "QM", "O"}, "OUT\n"},
        {{"depth", "NO.QM", ""}, ""},
        {{"depth", "QM", "Q", ""}, ""},
        {{"browse", "QM", "Q", "--"}, "--data\n--first\n--help\n--json\n--msgid\n"},
        {{"browse", "QM", "Q", "--data", ""}, "base64\nhex\nnone\ntext\n"},
        {{"browse", "QM", "Q", "--first", ""}, ""},
        {{"define", "QM", "Q", "--put", "e"}, "enabled\n"},
        {{"define", "QM", "Q", "--default-persistence", ""}, "no\nyes\n"},
        {{"create", "QM2", "--"}, "--ccsid\n--default\n--group\n--help\n--max-msg-length\n"},
        {{"create", "QM2", "--group", "roo"}, "root\n"},
        {{"create", "QM2", "--ccsid", ""}, ""},
        {{"delete", "QM", "O"}, "OUT\n"},
        {{"delete", "--force", "QM", "IN.Q", ""}, ""},
        {{"get", "QM", "Q", "--output", folder.file("output.")}, folder.file("output.one") + "\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words), c.offered) << testing::PrintToString(c.words);
}

// The options offered are those that each command's usage line names.
TEST_F(Completion, OffersTheOptionsEachCommandTakes)
{
    // Compares the completion with the help, so an option or command added to one and not the
    // other fails here.
    std::vector<std::string> commands = commandsOf(qm({"--help"}).out);
    ASSERT_FALSE(commands.empty());
    std::string offered = complete({""});
    for (const std::string &command : commands) {
        // Newlines on both sides make it a whole-line match, so "de" could not pass for "define".
        // Options sort ahead of the commands, so even the first command has a newline before it.
        EXPECT_NE(offered.find("\n" + command + "\n"), std::string::npos) << command;
        // The usage line and the indented lines that continue it.
        std::string usage = qm({"help", command}).out;
        // Moves end on while the following line starts with a space, and so takes in the
        // continuation lines. Options described in the text below the usage are then left out.
        size_t end = usage.find('\n');
        while (end != std::string::npos && usage.compare(end + 1, 1, " ") == 0)
            end = usage.find('\n', end + 1);
        usage = usage.substr(0, end);
        std::vector<std::string> options = {"--help"};
        // From each "--" the name runs over small letters and hyphens: "[--max-depth N]" gives
        // "--max-depth". The next search starts where the name ended. If the name ends the text,
        // at becomes npos and the loop stops.
        for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at)) {
            size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
            options.push_back(usage.substr(at, end - at));
            at = end;
        }
        // complete() returns its lines sorted by bytes, which is how std::string compares too, so
        // the two lists can be compared as text.
        std::sort(options.begin(), options.end());
        std::string expected;
        for (const std::string &option : options)
            expected += option + "\n";
        EXPECT_EQ(complete({command, "--"}), expected) << command;
    }
}

TEST_F(Qm, AQueueMayAllowLongerMessagesThanItsManagerButIsToldSo)
{
    qmOk({"create", "SMALL", "--max-msg-length", "1000"});
    const std::string bounded = "Puts to it are bounded by the queue manager's maximum message "
                                "length, 1000 bytes (reason 2031 above it).\n";
    // The rows build on each other. The first defines Q and the next three change it. 999 and 1000
    // do not exceed the manager's 1000 bytes and bring no note; 1001 does. Setting only
    // --max-depth brings the note again, because Q keeps its 1001. DEFAULTS shows that the default
    // length of a queue is above 1000 too.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"define", "SMALL", "Q", "--max-msg-length", "999"},
         "Queue Q defined on queue manager SMALL.\n"},
        {{"define", "SMALL", "Q", "--max-msg-length", "1000"},
         "Queue Q changed on queue manager SMALL.\n"},
        {{"define", "SMALL", "Q", "--max-msg-length", "1001"},
         "Queue Q changed on queue manager SMALL.\n" + bounded},
        {{"define", "SMALL", "Q", "--max-depth", "3"},
         "Queue Q changed on queue manager SMALL.\n" + bounded},
        {{"define", "SMALL", "DEFAULTS"},
         "Queue DEFAULTS defined on queue manager SMALL.\n" + bounded},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << ": " << r.err;
        EXPECT_EQ(r.out, c.said) << testing::PrintToString(c.args);
    }
    // Both values in one line: the last change set the depth and left the length of the change
    // before it alone.
    EXPECT_NE(qm({"list", "SMALL"}).out.find("max-depth=3 max-msg-length=1001 "), std::string::npos)
        << "accepted as given";
}

// Where the managers live: the variables that choose the root, and none.
TEST_F(Qm, RootIsChosenByTheEnvironmentAndNeverGuessed)
{
    const std::string base = folder.path();
    // BRENQUIL_QM_ROOT comes first, then XDG_DATA_HOME, then HOME, and an empty root variable
    // counts as unset. A relative root is made absolute from the current folder. A root that does
    // not exist is still an answer with status 0; the remark about it goes to standard error, so a
    // script reading standard output gets the path alone.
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
        ProcessResult r = qmUnder("cd '" + base + "' && " + c.setup, {"root"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(Qm, WithoutARootEveryCommandFailsAndNothingIsMade)
{
    // Run by the shell after runProcess has set the root, so the variables are taken away again
    // just before brenquil-qm starts.
    const std::string none =
        "cd '" + folder.path() + "' && unset BRENQUIL_QM_ROOT XDG_DATA_HOME HOME";
    std::vector<std::string> before = folderEntries(folder.path());
    // The place that an empty HOME would lead to. A machine may already have it, and then its
    // presence afterwards proves nothing, so the check below is made only when it was absent.
    bool guessedBefore = std::filesystem::exists("/.local/share/brenquil");
    // Commands that read and commands that write, with and without names. Each must stop at the
    // missing root with the same error, before it looks at its names or creates something.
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
    // Built like the argument list of qmUnder, which starts brenquil-qm and so cannot be used for
    // the application.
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
    ProcessResult put = runProcess("/bin/sh", argv, {"BRENQUIL_QM_ROOT=" + root});
    // The application meets the missing root as a failed connect: completion code 2, failure, with
    // reason 2058, the MQ code for a queue manager name that is not known. It stops there and does
    // not go on to open or put.
    EXPECT_EQ(put.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2058\n");
    EXPECT_EQ(depth("Q"), "0\n");
}

TEST_F(Qm, ListTellsAMissingRootFromAnEmptyOne)
{
    const std::string missing = folder.file("mistyped");
    // A root that is not there may be a typing error, so list fails and names the path. An
    // existing folder without managers is an ordinary answer: status 0 and no output at all.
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
    // The dot in A.B is stored as %2E, its ASCII code in hexadecimal, and the message gives the
    // real folder, so the path can be used as printed. The check after the loop finds qmgr.conf
    // there.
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

    // A relative root still gives an absolute path in the message, which stays right when it is
    // read from another folder.
    ProcessResult relative =
        qmUnder("cd '" + folder.path() + "' && export BRENQUIL_QM_ROOT=rel", {"create", "R"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out,
              "Queue manager R created in " + folder.path() + "/rel/R; it is running.\n");
}

TEST_F(Qm, DefaultMakesAnExistingManagerTheDefault)
{
    qmOk({"create", "OTHER"});
    // Each step works on the state that the earlier ones left. The failed choice of NO.QM is
    // followed by a query that must still print OTHER, so an unknown name does not clear or change
    // the default.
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
         "brenquil-qm default: too many arguments (see brenquil-qm default --help)\n"},
    };
    for (const auto &s : steps) {
        ProcessResult r = qm(s.args);
        EXPECT_EQ(r.status, s.status) << testing::PrintToString(s.args);
        EXPECT_EQ(r.out, s.out) << testing::PrintToString(s.args);
        EXPECT_EQ(r.err, s.err) << testing::PrintToString(s.args);
    }
    ProcessResult list = qm({"list"});
    EXPECT_NE(list.out.find("max-msg-length=104857600 default\n"), std::string::npos) << list.out;
    // The first and the last occurrence are the same, so exactly one manager is marked. It depends
    // on no manager in this test having "default" in its name.
    EXPECT_EQ(list.out.find("default"), list.out.rfind("default")) << "one default";
    EXPECT_EQ(list.out.rfind("OTHER", 0), 0u) << list.out;

    // An application that names no manager now reaches OTHER.
    qmOk({"define", "OTHER", "Q"});
    writeFile(folder.file("in.txt"), "to the default");
    // Called directly, because put() names QM. The empty -m leaves the choice to the default, and
    // the two depths after it show that the message went to OTHER and not to QM.
    ProcessResult put =
        runProcess(BRENQUIL_BINARY, {"brenquil", "-f", folder.file("in.txt"), "-m", "", "-q", "Q"},
                   {"BRENQUIL_QM_ROOT=" + root});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    EXPECT_EQ(qm({"depth", "OTHER", "Q"}).out, "1\n");
    EXPECT_EQ(depth("Q"), "0\n");
}

TEST_F(Qm, DeleteKeepsARunningManagerOrAFullQueueUnlessForced)
{
    // Messages on the queues do not hold back the deletion of a stopped manager; running does,
    // until --force is given. The output states how many messages went with it.
    const struct {
        const char *name;
        int messages;
        bool stop;
        std::vector<std::string> options;
        int status;
        std::string said;
    } cases[] = {
        {"running, refused", 2, false, {}, 1, ""},
        {"stopped", 2, true, {}, 0, "Queue manager QM deleted; 2 messages removed.\n"},
        {"running, forced",
         1,
         false,
         {"--force"},
         0,
         "Queue manager QM deleted; 1 message removed.\n"},
        {"stopped, empty", 0, true, {}, 0, "Queue manager QM deleted; 0 messages removed.\n"},
    };
    for (const auto &c : cases) {
        // A successful row deletes QM, so the next makes it again, and a new manager is already
        // running. After the refused row QM is still there and is used as it is.
        if (qm({"list", "QM"}).status != 0) {
            qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
        }
        for (int i = 0; i < c.messages; i++)
            put("Q", "m");
        if (c.stop)
            qmOk({"stop", "QM"});
        std::vector<std::string> args = {"delete", "QM"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.said) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(r.err, "brenquil-qm: cannot delete queue manager QM: it is running: stop it "
                             "first, or give --force\n")
                << c.name;
            EXPECT_EQ(depth("Q"), std::to_string(c.messages) + "\n") << "nothing lost";
            // Removes the two messages that the refusal kept, so that the next row's count is 2
            // and not 4.
            qmOk({"clear", "QM", "Q"});
        } else {
            // QM was the only manager under this root, so an empty list shows that it is gone.
            EXPECT_EQ(qm({"list"}).out, "") << c.name;
        }
    }
}

TEST_F(Qm, DeleteOfAQueueKeepsItsMessagesUnlessForced)
{
    // Unlike a manager, a queue is held back by its messages and not by running: QM runs
    // throughout. An empty queue needs no --force.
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
        // Defines Q again if the row before deleted it, and the clear then removes what a refused
        // row left, so each row starts with an empty queue.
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
        // Q is QM's only queue, so its line either begins the output, at position 0, or is not
        // there at all.
        EXPECT_EQ(queues.out.find("Q "), c.status == 0 ? std::string::npos : 0u) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(depth("Q"), std::to_string(c.messages) + "\n") << "nothing lost";
        }
    }
    // The error is about the queue, and a failed queue deletion must not be taken as one of the
    // manager, which the last check confirms.
    ProcessResult missing = qm({"delete", "QM", "NO.Q"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "brenquil-qm: cannot delete queue NO.Q: no such queue\n");
    EXPECT_EQ(qm({"list"}).out.rfind("QM ", 0), 0u) << "the manager stays";
}

TEST_F(Qm, ListShowsDamagedEntriesAndRemnantsWithoutTouchingThem)
{
    qmOk({"create", "PROD"});
    // A copied folder is complete but its qmgr.conf still says PROD. List compares that with the
    // folder's name, so TEST counts as damaged instead of being shown as a second PROD.
    std::filesystem::copy(root + "/PROD", root + "/TEST", std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(root + "/BROKEN");
    writeFile(root + "/BROKEN/qmgr.conf", "not a config\n");
    // The form of a creation that did not finish. List shows it by the manager's name inside it,
    // HALF, and sorts it by that name between BROKEN and PROD, not by its leading dot.
    std::filesystem::create_directory(root + "/.building-HALF-0123456789abcdef");
    ProcessResult r = qm({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> shown = lines(r.out);
    ASSERT_EQ(shown.size(), 5u) << r.out;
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
    // Damaged entries and the remnant are left out of --names, so what it prints can be used as a
    // manager name.
    EXPECT_EQ(qm({"list", "--names"}).out, "PROD\nQM\n") << "completion offers whole ones";
}

TEST_F(Qm, CreateCcsidIsTheCharacterSetOfMessagesPutWithNone)
{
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
        // The manager's name is the second word of the create command, so the row need not repeat
        // it.
        const std::string &manager = c.create[1];
        qmOk({"define", manager, "Q"});
        ProcessResult put = runProcess(
            BRENQUIL_BINARY, {"brenquil", "-f", folder.file("in.txt"), "-m", manager, "-q", "Q"},
            {"BRENQUIL_QM_ROOT=" + root});
        ASSERT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
        std::string line = qm({"browse", manager, "Q", "--json"}).out;
        EXPECT_EQ(jsonField(line, "CodedCharSetId"), c.ccsid) << manager << ": " << line;
    }
    // 0 and 65536 lie just outside the range, and the table above has 65535 as its accepted upper
    // end. An empty value must be refused as well, not read as 0 or as the default.
    for (const char *bad : {"0", "65536", "-1", "utf8", ""}) {
        ProcessResult r = qm({"create", "BAD", "--ccsid", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err, "brenquil-qm create: --ccsid takes a number from 1 to 65535 (see "
                         "brenquil-qm create --help)\n")
            << bad;
    }
    // The values are checked before anything is written, so after five refused creates there is no
    // BAD to list.
    EXPECT_EQ(qm({"list", "BAD"}).status, 1) << "nothing made";
}
