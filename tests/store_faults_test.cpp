// The local store against a damaged or hostile folder tree: copied and
// half-made managers, planted names and symlinks, flipped bytes, loose
// modes, stalled readers.  Driven through the real programs only, and
// knowing no more of the store than its folder layout.
#include "process.h"
#include "qm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts a program with the store's root and its output discarded.  With
// a gate (a pipe), it waits for the gate's write end to close before it
// execs, so that its process id is known before it runs.
pid_t spawn(const std::string &path, const std::vector<std::string> &argv, const std::string &root,
            const int *gate = nullptr)
{
    // From here two processes run this code. The parent falls through to the return at the end,
    // where the process id is all it hands out, so reaping the child is the caller's duty
    // (endsWithin or killAndReap).
    pid_t child = fork();
    if (child == 0) {
        if (gate != nullptr) {
            // The child inherits both ends of the pipe. Unless it closes its own copy of the write
            // end, the read below would never see end of file, as the child itself would hold the
            // pipe open.
            close(gate[1]);
            char byte;
            // No byte is ever sent: read returns 0 once the parent closes its write end, which
            // ends the loop. Only an interruption by a signal makes it wait again.
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            close(gate[0]);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // Set after the fork, so the variable reaches the started program without changing the
        // environment of the test process.
        setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
        std::vector<char *> args;
        // The pointers lead into argv's own strings, which outlive the execv. execv takes pointers
        // to non-const characters but does not write through them, hence the cast.
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, which would otherwise run or appear twice; 127 is the shell's
        // status for a command that could not be started.
        _exit(127);
    }
    return child;
}

// Uses the monotonic clock, so setting the system time does not disturb a timeout. The nanosecond
// part may be negative and still sums up right: from 10 s 900000000 ns to 12 s 100000000 ns gives
// 2 - 0.8 = 1.2.
double secondsSince(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Reaps child if it ends within seconds; it is left running otherwise.
bool endsWithin(pid_t child, double seconds, int *status)
{
    // Polls every 5 ms instead of blocking, since waitpid has no timeout of its own. *status is
    // meaningful only when the result is true; after false the caller still has to kill and reap
    // the child.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t done = waitpid(child, status, WNOHANG);
        if (done == child)
            return true;
        // waitpid gives 0 while the child runs, which goes on to the timeout. An error other than
        // an interruption, such as no such child, would not go away by waiting, so it ends the
        // loop.
        if (done < 0 && errno != EINTR)
            return false;
        if (secondsSince(start) > seconds)
            return false;
        usleep(5000);
    }
}

// Only for a child not yet reaped: once waitpid has returned it, its process id may belong to
// another process. SIGKILL cannot be caught, so the blocking waitpid comes to an end.
void killAndReap(pid_t child)
{
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

// The exit status means something only after a normal exit, so WIFEXITED comes first; a child
// ended by a signal counts as a failure.
bool exitedZero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits (bounded) until child sleeps opening a FIFO that has no reader;
// a failure of the test when it never does.
[[nodiscard]] bool waitUntilOpeningFifo(pid_t child)
{
    // On Linux this file names the kernel function in which a process sleeps. Opening a FIFO for
    // writing blocks until a reader opens it, and the kernel functions for that wait carry "fifo"
    // or "partner" in their names.
    std::string wchan = "/proc/" + std::to_string(child) + "/wchan";
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (secondsSince(start) < 5) {
        std::ifstream stream(wchan);
        std::string where;
        stream >> where;
        if (where.find("fifo") != std::string::npos || where.find("partner") != std::string::npos)
            return true;
        usleep(5000);
    }
    // The child still runs after this. Both callers kill and reap it and leave the test, since
    // without the stalled get they would test nothing.
    ADD_FAILURE() << "process " << child << " never came to open its FIFO (it sleeps in "
                  << readFile(wchan) << ")";
    return false;
}

// The reason of the first MQI call that failed, else that of MQPUT; -1
// when the program reached neither.
long reasonOf(const std::string &out)
{
    // Works on the text the program prints. With "MQCONN ended with cc 2 rc 2058" the result is
    // 2058; with an MQOPEN reason of 0 the search goes on to MQPUT, whose reason is returned even
    // when it is 0.
    long cc = 0;
    long rc = 0;
    size_t at = out.find("MQCONN ended with cc ");
    // A connect counts only when the line is there, both numbers parse and cc is 2, the completion
    // code for failure. A connect that ended with a warning (cc 1) is passed over in favour of the
    // later calls.
    if (at != std::string::npos &&
        sscanf(out.c_str() + at, "MQCONN ended with cc %ld rc %ld", &cc, &rc) == 2 && cc == 2)
        return rc;
    for (const char *call : {"MQOPEN ended with reason code ", "MQPUT ended with reason code "}) {
        at = out.find(call);
        if (at != std::string::npos) {
            rc = strtol(out.c_str() + at + strlen(call), nullptr, 10);
            // A zero from MQOPEN says that the open worked, so the loop goes on to the put. A zero
            // from MQPUT is the answer itself.
            if (rc != 0 || strcmp(call, "MQPUT ended with reason code ") == 0)
                return rc;
        }
    }
    return -1;
}

// Every entry under folder: files with their content, symlinks with
// their target, folders as such.
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    // Names are kept relative to folder and sorted by the map, so two snapshots of the same tree
    // compare equal whatever order the file system lists them in. Modes, owners and times are not
    // recorded; expectModes looks at modes.
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder);
        // Must be asked first: is_directory and readFile follow a symlink, so a planted link would
        // otherwise be recorded as the thing it points to. The iterator does not descend into
        // linked folders either.
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name + "/"] = "";
        else
            entries[name] = readFile(entry.path());
    }
    return entries;
}

// The entries that differ between two snapshots, one a line.
std::string changes(const std::map<std::string, std::string> &before,
                    const std::map<std::string, std::string> &after)
{
    // Empty when nothing differs, so tests compare it with "" and a failure prints the list of
    // differences. From {a:1, b:2} to {b:3, c:4} it gives "removed a", "changed b" and "added c".
    std::string text;
    for (const auto &entry : before) {
        auto found = after.find(entry.first);
        if (found == after.end())
            text += "removed " + entry.first + "\n";
        else if (found->second != entry.second)
            text += "changed " + entry.first + "\n";
    }
    // The first pass walks the old names and so cannot meet a new one; this second pass finds
    // those.
    for (const auto &entry : after) {
        if (before.count(entry.first) == 0)
            text += "added " + entry.first + "\n";
    }
    return text;
}

// Names only, without their folder, in sorted order, since a directory lists its entries in no
// fixed order. With the error code given, a folder that cannot be opened yields an empty list
// instead of an exception.
std::vector<std::string> entriesOf(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Counts line ends: text after the last newline is not counted, so "a\nb" has one line.
size_t lineCount(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Base of the fixtures below. Messages go in through brenquil, while qm manages, browses and gets,
// and the path helpers hold what these tests know of the layout: root/MANAGER/queues/QUEUE/msg.
class StoreFaults : public Store {
  protected:
    // Just a path until a test makes something there: the symlink tests make it a folder,
    // PlantedConfigTemporary a plain file. Either way nothing in it may change.
    std::string outside = folder.file("outside");
    // Shared by inputOf and get, so the numbers in both kinds of file name run on together: after
    // two puts the first get writes got-3. It is not guarded, so these helpers belong to the
    // test's own thread.
    int inputs = 0;

    std::string inputOf(const std::string &content)
    {
        std::string path = folder.file("input-" + std::to_string(++inputs));
        writeFile(path, content);
        return path;
    }
    // Gives back the result whatever it is, for tests in which the put may or must fail; putOk is
    // the one that insists on reason code 0.
    ProcessResult put(const std::string &manager, const std::string &queue,
                      const std::string &content)
    {
        return brenquil(inputOf(content), manager, queue);
    }
    void putOk(const std::string &manager, const std::string &queue, const std::string &content)
    {
        // A failing ASSERT leaves only this helper, not the calling test, which goes on with the
        // failure recorded.
        ProcessResult r = put(manager, queue, content);
        ASSERT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    }
    // Runs a get into a file; returns what it wrote there.
    std::string get(const std::string &manager, const std::string &queue, ProcessResult *result,
                    const std::vector<std::string> &options = {})
    {
        // A fresh name for each call, so that output left by an earlier get cannot be mistaken for
        // what this one delivered.
        std::string output = folder.file("got-" + std::to_string(++inputs));
        std::vector<std::string> args = {"get", manager, queue, "--output", output};
        args.insert(args.end(), options.begin(), options.end());
        *result = qm(args);
        // A get that made no file and one that delivered an empty message both give "", so a
        // caller that has to tell them apart looks at *result.
        return fs::exists(output) ? readFile(output) : std::string();
    }
    std::string managerPath(const std::string &manager) const { return root + "/" + manager; }
    std::string queuePath(const std::string &manager, const std::string &queue) const
    {
        return root + "/" + manager + "/queues/" + queue;
    }
    std::string messagesOf(const std::string &manager, const std::string &queue) const
    {
        return queuePath(manager, queue) + "/msg";
    }
    // The file name, not its path. Tests call it right after the first put, before a second
    // message joins the folder, because the store picks the name itself and a later look could not
    // tell which message is which.
    std::string onlyMessage(const std::string &manager, const std::string &queue) const
    {
        std::vector<std::string> names = entriesOf(messagesOf(manager, queue));
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : names.front();
    }
    // Deletes a manager, forcing it when a plain delete refuses.
    ProcessResult deleteManager(const std::string &manager) const
    {
        // The status and output returned are those of the last run, but err joins the text of
        // both, so a failure message still shows why the plain delete refused.
        ProcessResult r = qm({"delete", manager});
        if (r.status != 0) {
            std::string refused = r.err;
            r = qm({"delete", manager, "--force"});
            r.err = refused + r.err;
        }
        return r;
    }
};

// --- A manager folder copied under another name ---------------------------

class CopiedManager : public StoreFaults {
  protected:
    std::map<std::string, std::string> before;

    void SetUp() override
    {
        qmOk({"create", "PROD"});
        qmOk({"define", "PROD", "Q1"});
        putOk("PROD", "Q1", "a production message");
        // cp -a keeps modes, times and links, so TEST differs from PROD in nothing but its folder
        // name. What is inside still belongs to a manager called PROD.
        ProcessResult copied =
            runProcess("/bin/cp", {"cp", "-a", managerPath("PROD"), managerPath("TEST")}, {});
        ASSERT_EQ(copied.status, 0) << copied.err;
        // Taken last, so that the set-up's own writes are not counted as changes. It covers the
        // whole root, both PROD and TEST.
        before = snapshot(root);
    }
};

TEST_F(CopiedManager, DeletingTheCopyRemovesTheCopyAlone)
{
    // Compared in content as well as existence: a delete that went by the name inside the copy
    // could leave PROD's folder standing and still empty it.
    auto prod = snapshot(managerPath("PROD"));
    // The result is ignored on purpose; whether delete complains about the copy is open here, and
    // only what remains on disk counts.
    deleteManager("TEST");
    EXPECT_FALSE(fs::exists(managerPath("TEST")));
    ASSERT_TRUE(fs::exists(managerPath("PROD"))) << "delete TEST removed PROD";
    EXPECT_EQ(changes(prod, snapshot(managerPath("PROD"))), "");
}

TEST_F(CopiedManager, ListShowsTheCopyAsDamaged)
{
    ProcessResult r = qm({"list"});
    std::string testLine;
    std::string prodLine;
    size_t start = 0;
    // Goes through the output line by line. On a last line without a newline, end is npos, the
    // length given to substr is cut to what is left, and start moves to the end of the text to
    // stop the loop.
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        std::string line = r.out.substr(start, end - start);
        // The space belongs to the comparison: it ends the name, so a line for a manager called
        // TEST2 would not be taken for TEST.
        if (line.compare(0, 5, "TEST ") == 0)
            testLine = line;
        if (line.compare(0, 5, "PROD ") == 0)
            prodLine = line;
        start = end == std::string::npos ? r.out.size() : end + 1;
    }
    EXPECT_NE(testLine.find("damaged"), std::string::npos) << r.out;
    EXPECT_NE(prodLine.find("running"), std::string::npos) << r.out;
    EXPECT_EQ(changes(before, snapshot(root)), "");
}

TEST_F(CopiedManager, ConnectingToTheCopyFails)
{
    ProcessResult r = put("TEST", "Q1", "through the copy");
    // Only a connect with cc 0 is ruled out; the reason of the refusal is left open. The snapshot
    // then shows that the attempt left no trace in either folder.
    EXPECT_EQ(r.out.find("MQCONN ended with cc 0 "), std::string::npos) << r.out;
    EXPECT_EQ(changes(before, snapshot(root)), "");
}

struct CommandCase {
    const char *label;
    std::vector<std::string> args; // "@OUT" stands for a file outside the root
};

// GoogleTest finds this overload through the type of the row and uses it to print the parameter.
// Without it a failure would show the bytes of the struct. The other row types below have one for
// the same reason.
void PrintTo(const CommandCase &row, std::ostream *out)
{
    *out << row.label;
}

class CopiedManagerCommand : public CopiedManager,
                             public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CopiedManagerCommand, IsRefusedAsDamagedAndChangesNothing)
{
    // A copy, because the parameter is const and shared. The table is built before any fixture
    // exists, so the real path behind "@OUT" can only be filled in here.
    std::vector<std::string> args = GetParam().args;
    for (std::string &arg : args) {
        if (arg == "@OUT")
            arg = folder.file("got");
    }
    ProcessResult r = qm(args);
    // All three are needed: the command fails, says why, and leaves both folders as they were. A
    // command that refused after a partial write would pass the first two.
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(changes(before, snapshot(root)), "")
        << "acted on a manager through a name it does not have";
}

// The last argument turns each label into the end of the test's name, so labels must be unique
// within a table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    StoreFaults, CopiedManagerCommand,
    ::testing::Values(CommandCase{"Stop", {"stop", "TEST"}},
                      CommandCase{"Start", {"start", "TEST"}},
                      CommandCase{"DefineNew", {"define", "TEST", "Q2"}},
                      CommandCase{"DefineExisting", {"define", "TEST", "Q1", "--max-depth", "3"}},
                      CommandCase{"Depth", {"depth", "TEST", "Q1"}},
                      CommandCase{"Browse", {"browse", "TEST", "Q1"}},
                      CommandCase{"Get", {"get", "TEST", "Q1", "--output", "@OUT"}},
                      CommandCase{"Clear", {"clear", "TEST", "Q1"}},
                      CommandCase{"ListQueues", {"list", "TEST"}}),
    [](const auto &info) { return std::string(info.param.label); });

// --- Planted message names -----------------------------------------------

struct PlantedName {
    const char *label;
    // A message name is one digit, a dash, and a number padded to 20 digits. The digit is 9 minus
    // the priority (priority 0 gives 9, priority 5 gives 4), so names in sorted order put higher
    // priorities first and, within one priority, lower numbers first.
    const char *name;
};

void PrintTo(const PlantedName &row, std::ostream *out)
{
    *out << row.label;
}

class PlantedMessageName : public StoreFaults, public ::testing::WithParamInterface<PlantedName> {};

TEST_P(PlantedMessageName, NoLaterPutReplacesAMessage)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "planted");
    std::string msg = messagesOf("QM", "Q1");
    // Only the name is damaged; the file's content is still a whole message. The planted name
    // shares the digit 9 with the puts that follow, so they have to find their numbers beside it.
    fs::rename(msg + "/" + onlyMessage("QM", "Q1"), msg + "/" + GetParam().name);

    std::vector<std::string> acknowledged;
    // Several puts, because the trouble may come late: after 18446744073709551614 one number is
    // left below 2 to the 64th, and a counter going further would wrap to 0. A put may be refused,
    // but one that was acknowledged must be found on the queue.
    for (int i = 1; i <= 4; i++) {
        std::string content = "message-" + std::to_string(i);
        if (put("QM", "Q1", content).out.find("MQPUT ended with reason code 0\n") !=
            std::string::npos)
            acknowledged.push_back(content);
    }
    ASSERT_FALSE(acknowledged.empty()) << "a damaged name must not stop every put";
    ProcessResult browsed = qm({"browse", "QM", "Q1", "--json", "--data", "text"});
    for (const std::string &content : acknowledged) {
        // The closing quote makes the match exact. A count of 0 means that an acknowledged message
        // was lost or replaced, 2 that it is there twice.
        std::string field = "\"Data\":\"" + content + "\"";
        size_t seen = 0;
        for (size_t at = browsed.out.find(field); at != std::string::npos;
             at = browsed.out.find(field, at + 1))
            seen++;
        EXPECT_EQ(seen, 1u) << content << " was acknowledged; on the queue:\n"
                            << browsed.out << browsed.err;
    }
}

// The first number, twenty nines, does not fit 64 bits; the second is the largest that does and so
// has no successor; the third has exactly one; the last has the right length but a letter among
// its digits.
INSTANTIATE_TEST_SUITE_P(
    StoreFaults, PlantedMessageName,
    ::testing::Values(PlantedName{"AboveTheRange", "9-99999999999999999999.msg"},
                      PlantedName{"TopOfTheRange", "9-18446744073709551615.msg"},
                      PlantedName{"OneBelowTheTop", "9-18446744073709551614.msg"},
                      PlantedName{"NotANumber", "9-00000000000000000x01.msg"}),
    [](const auto &info) { return std::string(info.param.label); });

// --- Half-created and half-deleted managers and queues -------------------

struct Remnant {
    const char *label;
    const char *folder;             // under the root
    std::vector<std::string> files; // inside it, empty
    const char *listed;             // what list must name, or nullptr
};

void PrintTo(const Remnant &row, std::ostream *out)
{
    *out << row.label;
}

class ManagerRemnant : public StoreFaults, public ::testing::WithParamInterface<Remnant> {
  protected:
    void SetUp() override
    {
        // Builds the remnant by hand, with no command run before it, so what a test finds comes
        // from this row alone.
        std::string path = root + "/" + GetParam().folder;
        fs::create_directories(path + "/queues");
        for (const std::string &file : GetParam().files) {
            // Some rows name files several folders down, such as queues/Q1/msg/..., so the folders
            // between have to be made first.
            fs::create_directories(fs::path(path + "/" + file).parent_path());
            // The same text goes into each file, whatever its name. It breaks off in the middle of
            // a key, as a config does when its writer is killed.
            writeFile(path + "/" + file, "name=QM\nsta");
        }
    }
};

TEST_P(ManagerRemnant, ListReportsItWithoutTouchingIt)
{
    // Listing must only read: a list that repaired or removed the remnant could destroy a manager
    // that another process is just building.
    auto before = snapshot(root);
    ProcessResult r = qm({"list"});
    if (GetParam().listed != nullptr) {
        EXPECT_NE((r.out + r.err).find(GetParam().listed), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(changes(before, snapshot(root)), "");
}

TEST_P(ManagerRemnant, CreateOfTheSameNameWorks)
{
    // A successful create is not enough, so a message goes through the new manager. The row
    // DeleteKilledHalfWay leaves a message file in Q1, and the get below would bring up that one
    // if create or define had taken the old folder over.
    ProcessResult r = qm({"create", "QM"});
    ASSERT_EQ(r.status, 0) << r.err;
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "after the remnant");
    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got), "after the remnant") << got.err;
}

// Remnants left under the manager's own name, as today's create leaves them.
const Remnant visibleRemnants[] = {
    {"KilledBeforeItsConfig", "QM", {}, "QM"},
    {"KilledWritingItsConfig", "QM", {"qmgr.conf.new.4242"}, "QM"},
    // Today's delete removes the config first, then the tree.
    {"DeleteKilledHalfWay",
     "QM",
     {"queues/Q1/queue.conf", "queues/Q1/msg/9-00000000000000000007.msg", "queues/Q2/lock"},
     "QM"},
};

INSTANTIATE_TEST_SUITE_P(StoreFaults, ManagerRemnant,
                         ::testing::Values(visibleRemnants[0], visibleRemnants[1],
                                           visibleRemnants[2],
                                           Remnant{"HiddenBuilder", ".building-QM", {}, nullptr}),
                         [](const auto &info) { return std::string(info.param.label); });

// A type of its own because GoogleTest runs a TEST_P for the instantiations of its own fixture
// only. In this way the delete test takes the three rows under the manager's name and not the
// hidden builder's folder.
class VisibleManagerRemnant : public ManagerRemnant {};

TEST_P(VisibleManagerRemnant, IsClearedByDeleteWhenNoOneBuildsIt)
{
    ProcessResult r = deleteManager("QM");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(root + "/" + GetParam().folder));
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, VisibleManagerRemnant, ::testing::ValuesIn(visibleRemnants),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(StoreFaults, DeleteRacingEightPuttersLeavesNoFolder)
{
    // Large messages keep each put long between its connect and its taking
    // the queue's lock, so that puts land inside the delete.
    std::vector<std::string> files;
    // Eight inputs of 4 x 1048576 = 4194304 bytes, each of one letter from a to h. They are made
    // once and only read afterwards, so all rounds and threads can share them.
    for (int p = 0; p < 8; p++)
        files.push_back(inputOf(std::string(size_t{4} << 20, static_cast<char>('a' + p))));
    for (int round = 0; round < 10; round++) {
        qmOk({"create", "QM"});
        // Far above what a round can reach, 3000 fillers and at most 8 x 200 = 1600 puts, so no
        // putter is turned away by a full queue.
        qmOk({"define", "QM", "Q1", "--max-depth", "100000"});
        // A deep queue keeps the delete busy while the putters go on.
        putOk("QM", "Q1", "filler");
        std::string msg = messagesOf("QM", "Q1");
        // A real message written by the store serves as the pattern, so the copies are whole
        // messages too. Writing 2999 files directly spares as many runs of the program.
        std::string filler = readFile(msg + "/" + onlyMessage("QM", "Q1"));
        for (int i = 2; i <= 3000; i++) {
            // The name takes 2 + 20 + 4 = 26 characters and the closing zero, so it fits.
            char name[32];
            // Priority 9: no name a put of priority 0 may take.
            snprintf(name, sizeof name, "0-%020d.msg", i);
            writeFile(msg + "/" + name, filler);
        }
        // Atomic because the eight putter threads and the main thread share both without a lock:
        // the putters add to the count, the main thread sets the flag.
        std::atomic<int> acknowledged{0};
        std::atomic<bool> deleted{false};
        std::vector<std::thread> putters;
        for (int p = 0; p < 8; p++) {
            // p is captured by value, as the loop changes it while the threads run; the rest is
            // captured by reference and outlives them, since they are joined before the round
            // ends.
            putters.emplace_back([&, p] {
                // Put until the manager is gone, a few after the delete.
                int afterDelete = 0;
                for (int i = 0; i < 200 && afterDelete < 3; i++) {
                    // Adds 1 for each put begun after the delete was done, so a putter makes three
                    // such attempts to bring the manager back and then stops. The limit of 200
                    // ends the loop in any case.
                    afterDelete += deleted.load();
                    // Runs the program directly instead of through put, whose inputOf would change
                    // the shared counter from eight threads at once.
                    ProcessResult r = runProcess(
                        BRENQUIL_BINARY,
                        {"brenquil", "-f", files[static_cast<size_t>(p)], "-m", "QM", "-q", "Q1"},
                        env());
                    acknowledged +=
                        r.out.find("MQPUT ended with reason code 0\n") != std::string::npos;
                }
            });
        }
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // Waits until 16 puts have gone through, so that the delete starts amid running putters.
        // The time limit lets the round go on even if puts are slow or fail.
        while (acknowledged < 16 && secondsSince(start) < 10)
            usleep(1000);
        ProcessResult r = deleteManager("QM");
        // Must come before the joins, as the putters count their last attempts from it. The
        // threads have to be joined before the vector goes, since destroying a joinable thread
        // ends the process.
        deleted = true;
        for (std::thread &putter : putters)
            putter.join();
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        // Putters still running when the delete ended may not bring the
        // manager back, nor any part of it.
        for (const std::string &entry : entriesOf(root))
            EXPECT_FALSE(fs::is_directory(root + "/" + entry))
                << "round " << round << ": " << entry << " left behind";
        // Clears up after a round that failed, so that the next create does not stumble over its
        // leavings and report the same failure again.
        fs::remove_all(managerPath("QM"));
    }
}

TEST_F(StoreFaults, QueueDeletionRefusesMessagesUnlessForced)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "FULL"});
    qmOk({"define", "QM", "EMPTY"});
    putOk("QM", "FULL", "still wanted");

    ProcessResult refused = qm({"delete", "QM", "FULL"});
    EXPECT_NE(refused.status, 0);
    // The refusal must also have kept the message; a delete that emptied the queue and then failed
    // would show 0 here.
    EXPECT_EQ(qm({"depth", "QM", "FULL"}).out, "1\n");

    ProcessResult empty = qm({"delete", "QM", "EMPTY"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_FALSE(fs::exists(queuePath("QM", "EMPTY")));

    ProcessResult forced = qm({"delete", "QM", "FULL", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fs::exists(queuePath("QM", "FULL")));
    // An error, not a depth of 0: a queue that is gone must not be taken for an empty one.
    EXPECT_NE(qm({"depth", "QM", "FULL"}).status, 0);

    // Deleting queues must leave the manager itself in order, so listing it still succeeds and
    // names neither of them.
    ProcessResult listed = qm({"list", "QM"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("FULL"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("EMPTY"), std::string::npos) << listed.out;
}

TEST_F(StoreFaults, HalfDeletedQueueDoesNotBlockNorHauntItsRedefinition)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "deleted one");
    putOk("QM", "Q1", "deleted two");
    // A deletion killed half-way: config and lock gone, one message left.
    std::string queue = queuePath("QM", "Q1");
    fs::remove(queue + "/queue.conf");
    fs::remove(queue + "/lock");
    // entriesOf sorts, so front is the message put first and the second one stays behind. The
    // define below has to make a fresh queue of this folder without counting that message.
    fs::remove(queue + "/msg/" + entriesOf(queue + "/msg").front());

    ProcessResult defined = qm({"define", "QM", "Q1"});
    ASSERT_EQ(defined.status, 0) << defined.err;
    EXPECT_EQ(qm({"depth", "QM", "Q1"}).out, "0\n") << "messages of the deleted queue came back";
    putOk("QM", "Q1", "new one");
    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got), "new one") << got.err;
}

// --- Damaged message files -----------------------------------------------

void flipByte(const std::string &path, off_t offset)
{
    // A negative offset counts from the end: -1 in a file of 500 bytes becomes 499, the last byte.
    // The file's length stays the same, so only a look at the content can reveal the change.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    if (offset < 0)
        offset += lseek(fd, 0, SEEK_END);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    // Exclusive-or with a value other than 0 changes the byte whatever it was, which overwriting
    // with a fixed value would not.
    byte ^= 0x5A;
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
}

void truncateTo(const std::string &path, off_t length)
{
    // A negative length says how much to cut off: -1 turns a file of 500 bytes into one of 499.
    if (length < 0)
        length += static_cast<off_t>(fs::file_size(path));
    ASSERT_EQ(truncate(path.c_str(), length), 0);
}

struct Damage {
    const char *label;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. It gets the full path of the message file.
    void (*apply)(const std::string &path);
};

void PrintTo(const Damage &row, std::ostream *out)
{
    *out << row.label;
}

class DamagedFirstMessage : public StoreFaults, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFirstMessage, IsMovedAsideAndTheNextOneDelivered)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "first message");
    // Noted before the second put, while the folder still holds one message.
    std::string damagedName = onlyMessage("QM", "Q1");
    putOk("QM", "Q1", "second message");
    GetParam().apply(messagesOf("QM", "Q1") + "/" + damagedName);

    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got), "second message");
    EXPECT_EQ(got.status, 0) << got.err;
    // One damaged message gives one line, which names the file as it was called in msg.
    EXPECT_EQ(lineCount(got.err), 1u) << got.err;
    EXPECT_NE(got.err.find(damagedName), std::string::npos) << got.err;
    // Both have left msg: the second because it was delivered, the first because it was moved
    // aside, so that it cannot hold up the next get.
    EXPECT_TRUE(entriesOf(messagesOf("QM", "Q1")).empty());
    std::vector<std::string> aside = entriesOf(queuePath("QM", "Q1") + "/damaged");
    ASSERT_EQ(aside.size(), 1u);

    // Its name in damaged is not fixed here, only that there is one entry and that browse mentions
    // it under the name it has there.
    ProcessResult browsed = qm({"browse", "QM", "Q1"});
    EXPECT_NE((browsed.out + browsed.err).find(aside.front()), std::string::npos)
        << browsed.out << browsed.err;

    qmOk({"clear", "QM", "Q1"});
    EXPECT_TRUE(entriesOf(queuePath("QM", "Q1") + "/damaged").empty());
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, DamagedFirstMessage,
    ::testing::Values(Damage{"Empty", [](const std::string &p) { truncateTo(p, 0); }},
                      Damage{"ShorterThanItsHeader",
                             [](const std::string &p) { truncateTo(p, 20); }},
                      Damage{"BadMagic", [](const std::string &p) { flipByte(p, 0); }},
                      Damage{"DescriptorFlipped", [](const std::string &p) { flipByte(p, 64); }},
                      Damage{"DataCutShort", [](const std::string &p) { truncateTo(p, -1); }},
                      Damage{"NotAFile",
                             [](const std::string &p) {
                                 // The file has to go first, as a folder cannot be made under a
                                 // name already taken. This row checks that an entry which cannot
                                 // be read as a file is moved aside like the rest.
                                 fs::remove(p);
                                 fs::create_directory(p);
                             }}),
    [](const auto &info) { return std::string(info.param.label); });

// Used both for the data that is put and for the offsets of the damage, so the two always agree on
// where the data ends.
const size_t DATA_LENGTH = 4096;

// Damage to the data bytes of a message file alone, wherever the format
// keeps them.
struct DataDamage {
    const char *label;
    // data is the offset of the first data byte within the file. SetUp finds it by searching, so
    // the rows need no knowledge of the format.
    void (*apply)(const std::string &path, off_t data);
};

void PrintTo(const DataDamage &row, std::ostream *out)
{
    *out << row.label;
}

// Overwrites in place. The range lies within the file, so the length stays as it was and cannot
// give the damage away.
void zeroBytes(const std::string &path, off_t offset, size_t length)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    std::string zeros(length, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
}

class CorruptedData : public StoreFaults, public ::testing::WithParamInterface<DataDamage> {
  protected:
    std::string corrupted;   // its file name
    std::string damagedData; // what its data bytes became

    void SetUp() override
    {
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q1"});
        std::string data(DATA_LENGTH, '\0');
        // A fixed seed makes the same data on each run. 4096 mixed letters will not turn up
        // elsewhere in the file, so the search below finds the data itself, and being letters they
        // also differ from the zeros of the last row.
        std::mt19937 random(8);
        for (char &c : data)
            c = static_cast<char>('A' + random() % 26);
        putOk("QM", "Q1", data);
        corrupted = onlyMessage("QM", "Q1");
        std::string path = messagesOf("QM", "Q1") + "/" + corrupted;
        // Put after the first name was noted and before the damage is done, so the queue has a
        // good message behind the bad one for both tests.
        putOk("QM", "Q1", "good message");
        size_t at = readFile(path).find(data);
        ASSERT_NE(at, std::string::npos) << "the data is stored as it came";
        GetParam().apply(path, static_cast<off_t>(at));
        damagedData = readFile(path).substr(at, DATA_LENGTH);
        // Guards the tests themselves: if the damage had changed nothing, they would be judging a
        // good message.
        ASSERT_NE(damagedData, data);
    }
};

TEST_P(CorruptedData, BrowseReportsItAndShowsNotItsBytes)
{
    // Hex shows each byte the same way, zeros included, so the search for the damaged bytes does
    // not depend on how text is escaped.
    ProcessResult browsed = qm({"browse", "QM", "Q1", "--json", "--data", "hex"});
    // Status 1 although the good message is shown: browse goes on past the damage but still tells
    // its caller that something was wrong.
    EXPECT_EQ(browsed.status, 1);
    EXPECT_NE(browsed.err.find(corrupted), std::string::npos) << browsed.err;
    EXPECT_EQ(browsed.out.find(hexOf(damagedData)), std::string::npos)
        << "damaged bytes shown as a good message";
    EXPECT_NE(browsed.out.find(hexOf("good message")), std::string::npos) << browsed.out;
}

TEST_P(CorruptedData, GetReportsItAndDeliversTheNextOne)
{
    ProcessResult got;
    std::string output = get("QM", "Q1", &got);
    // Names the worst outcome apart, success reported together with the damaged bytes, so that it
    // stands out from a get that merely failed.
    EXPECT_FALSE(got.status == 0 && output == damagedData) << "damaged bytes delivered as good";
    EXPECT_EQ(output, "good message");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find(corrupted), std::string::npos) << got.err;
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, CorruptedData,
    ::testing::Values(DataDamage{"FirstByteFlipped",
                                 [](const std::string &p, off_t d) { flipByte(p, d); }},
                      DataDamage{"MiddleByteFlipped",
                                 [](const std::string &p, off_t d) {
                                     // Offset 2048 of the data, well away from both ends. The rows
                                     // for the first and last byte (offsets 0 and 4095) show that
                                     // the check covers the data to its edges.
                                     flipByte(p, d + static_cast<off_t>(DATA_LENGTH / 2));
                                 }},
                      DataDamage{"LastByteFlipped",
                                 [](const std::string &p, off_t d) {
                                     flipByte(p, d + static_cast<off_t>(DATA_LENGTH) - 1);
                                 }},
                      // As a power cut leaves a reserved file whose data never reached
                      // the disk.
                      DataDamage{"DataZeroed", [](const std::string &p,
                                                  off_t d) { zeroBytes(p, d, DATA_LENGTH); }}),
    [](const auto &info) { return std::string(info.param.label); });

// A message file of the first format, as the store wrote it before data
// checksums: it holds this text.
const char FIRST_FORMAT_TEXT[] = "A message stored in the first format.\n";

TEST_F(StoreFaults, FirstFormatMessageStillReadsAndGets)
{
    qmOk({"create", "QM"});
    // The queue as the first format's store left it: no index, no
    // claimed/ or damaged/.
    std::string queue = queuePath("QM", "Q1");
    // Made by hand and not with define, which would lay the queue out as the present store does.
    fs::create_directories(queue + "/msg");
    fs::create_directories(queue + "/tmp");
    // The modes of folders just created depend on the umask of the test, so they are set outright
    // to what the store gives its own.
    for (const std::string &path : {queue, queue + "/msg", queue + "/tmp"})
        chmod(path.c_str(), 0700);
    writeFile(queue + "/queue.conf", "name=Q1\nmax-msg-length=4194304\nmax-depth=5000\n"
                                     "put=enabled\ndefault-priority=0\ndefault-persistence=no\n");
    std::string message = queue + "/msg/9-00000000000000000001.msg";
    writeFile(message, readFile(std::string(BRENQUIL_FIXTURES) + "/v1-message.msg"));
    chmod(message.c_str(), 0600);
    chmod((queue + "/queue.conf").c_str(), 0600);

    // Depth and browse come before the get because they leave the message in place, while the get
    // takes it away.
    EXPECT_EQ(qm({"depth", "QM", "Q1"}).out, "1\n");
    ProcessResult browsed = qm({"browse", "QM", "Q1", "--data", "text"});
    EXPECT_EQ(browsed.status, 0) << browsed.err;
    EXPECT_NE(browsed.out.find(FIRST_FORMAT_TEXT), std::string::npos) << browsed.out;
    // A new message joins the old one in the same queue, so both formats have to be read side by
    // side. The old one has number 1 and must still come first.
    putOk("QM", "Q1", "second format");
    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got), FIRST_FORMAT_TEXT);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(get("QM", "Q1", &got), "second format");
    EXPECT_EQ(got.status, 0) << got.err;
}

// A message file of the second format (data checksums), the one release
// 1.2.1 writes, made by the build before message properties: brenquil-qm
// put --text --priority 5 --persistence yes --correlation-id 0123...cdef
// --reply-to REPLY.Q --expiry 3600 of this text.  Every later store must
// read it as it was put.
const char SECOND_FORMAT_TEXT[] = "A message stored in the second format, with a data checksum.\n";

TEST_F(StoreFaults, SecondFormatMessageReadsWithEveryFieldAsPut)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    // The name has to match the content: the message has priority 5, and 9 - 5 = 4 gives the
    // leading digit.
    std::string message = queuePath("QM", "Q1") + "/msg/4-00000000000000000001.msg";
    writeFile(message, readFile(std::string(BRENQUIL_FIXTURES) + "/v2-message.msg"));
    chmod(message.c_str(), 0600);

    ProcessResult browsed = qm({"browse", "QM", "Q1", "--json", "--data", "text"});
    ASSERT_EQ(browsed.status, 0) << browsed.err;
    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got, {"--json"}), SECOND_FORMAT_TEXT);
    ASSERT_EQ(got.status, 0) << got.err;
    // Browse and get each describe the message in a line of JSON, and both must show the same
    // fields. The expiry is 36000 because MQ counts it in tenths of a second, and the length of 61
    // includes the newline at the end of the text.
    for (const std::string &line : {browsed.out, got.out}) {
        const std::pair<const char *, const char *> fields[] = {
            {"Format", "MQSTR"},
            {"Priority", "5"},
            {"Persistence", "1"},
            {"Expiry", "36000"},
            {"MsgType", "1"},
            {"CorrelId", "0123456789abcdef0123456789abcdef0123456789abcdef"},
            {"MsgId", "42515020428316fb261df718175100000100000095b7dfb0"},
            {"ReplyToQ", "REPLY.Q"},
            {"PutApplName", "brenquil-qm"},
            {"PutDate", "20270103"},
            {"DataLength", "61"}};
        for (const auto &field : fields)
            EXPECT_EQ(jsonField(line, field.first), field.second) << field.first << " in " << line;
    }
    // The expected text stops short of the newline, which JSON shows as an escape.
    EXPECT_NE(browsed.out.find("\"Data\":\"A message stored in the second format"),
              std::string::npos)
        << browsed.out;
    EXPECT_EQ(qm({"depth", "QM", "Q1"}).out, "0\n");
}

// A message file of the third format (properties and a content type after
// the data), as the build that brought it wrote it: browse and a streamed
// get show it as it was put.
TEST_F(StoreFaults, ThirdFormatMessageReadsWithItsProperties)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    std::string message = queuePath("QM", "Q1") + "/msg/4-00000000000000000001.msg";
    writeFile(message, readFile(std::string(BRENQUIL_FIXTURES) + "/v3-message.msg"));
    chmod(message.c_str(), 0600);

    // Shared by both commands: browse goes on with the data after it, while get closes the object
    // there, as its data went to the output file. The note holds two letters in UTF-8, which stay
    // as they are, and quotes, which are escaped.
    const std::string shown =
        "\"DataLength\":8,\"ContentType\":\"application/xml\",\"Properties\":{\"x-order\":42,"
        "\"customer\":\"ACME\",\"urgent\":true,\"note\":\"gr\xc3\xbc\xc3\x9f \\\"q\\\"\"}";
    ProcessResult browsed = qm({"browse", "QM", "Q1", "--json", "--data", "text"});
    ASSERT_EQ(browsed.status, 0) << browsed.err;
    EXPECT_NE(browsed.out.find(shown + ",\"Data\":\"<order/>\"}"), std::string::npos)
        << browsed.out;
    ProcessResult got;
    EXPECT_EQ(get("QM", "Q1", &got, {"--json"}), "<order/>");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find(shown + "}"), std::string::npos) << got.out;
    EXPECT_EQ(qm({"depth", "QM", "Q1"}).out, "0\n");
}

// --- Symlinks planted inside the root ------------------------------------

class SymlinkedQueueFolder : public StoreFaults,
                             public ::testing::WithParamInterface<const char *> {};

TEST_P(SymlinkedQueueFolder, PutFailsAndWritesNothingOutside)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    fs::create_directory(outside);
    std::string planted = queuePath("QM", "Q1") + "/" + GetParam();
    // The real folder has to go before a link can take its name. The link leads to an existing,
    // writable folder, so a store that followed it would succeed and leave something there.
    fs::remove_all(planted);
    fs::create_directory_symlink(outside, planted);

    ProcessResult r = put("QM", "Q1", "must stay inside");
    long reason = reasonOf(r.out);
    // Either 2102 (resource problem) or 2035 (not authorized) will do; what matters is that the
    // put is not acknowledged and the folder outside stays empty.
    EXPECT_TRUE(reason == 2102 || reason == 2035) << r.out;
    EXPECT_TRUE(entriesOf(outside).empty()) << "written outside the root";
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, SymlinkedQueueFolder, ::testing::Values("tmp", "msg"),
                         [](const auto &info) { return std::string(info.param); });

struct OutsideVictim {
    const char *label;
    const char *folder; // of the queue, replaced by a symlink
    // It must look like a file the store would clear away, or a cleaner that did follow the link
    // would pass it by and the test would prove nothing.
    const char *victim; // a file outside named as the store names its own
    bool byClear;       // else by a put
};

void PrintTo(const OutsideVictim &row, std::ostream *out)
{
    *out << row.label;
}

class SymlinkedCleaner : public StoreFaults, public ::testing::WithParamInterface<OutsideVictim> {};

TEST_P(SymlinkedCleaner, UnlinksNothingOutside)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    fs::create_directory(outside);
    std::string victim = outside + "/" + GetParam().victim;
    writeFile(victim, "not the store's");
    std::string planted = queuePath("QM", "Q1") + "/" + GetParam().folder;
    fs::remove_all(planted);
    fs::create_directory_symlink(outside, planted);

    // The results are ignored: the command may fail or succeed, as long as the file behind the
    // link survives with its content.
    if (GetParam().byClear)
        qm({"clear", "QM", "Q1"});
    else
        put("QM", "Q1", "a put cleans tmp/");
    ASSERT_TRUE(fs::exists(victim)) << "unlinked outside the root";
    EXPECT_EQ(readFile(victim), "not the store's");
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, SymlinkedCleaner,
    ::testing::Values(OutsideVictim{"ClearThroughMsg", "msg", "9-00000000000000000001.msg", true},
                      OutsideVictim{"ClearThroughTmp", "tmp", "1-0-00000000.tmp", true},
                      OutsideVictim{"PutThroughTmp", "tmp", "1-0-00000000.tmp", false}),
    [](const auto &info) { return std::string(info.param.label); });

struct PlantedTemporary {
    const char *label;
    // The name of the temporary file ends in the writer's process id, so the link can be planted
    // only once that id is known. This is what the gate of spawn is for.
    const char *prefix;   // under the root; the command's process id follows
    const char *rewrites; // the config the command replaces, under the root
    std::vector<std::string> args;
};

void PrintTo(const PlantedTemporary &row, std::ostream *out)
{
    *out << row.label;
}

class PlantedConfigTemporary : public StoreFaults,
                               public ::testing::WithParamInterface<PlantedTemporary> {};

TEST_P(PlantedConfigTemporary, IsNotFollowed)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    writeFile(outside, "precious\n");

    std::vector<std::string> argv = {"brenquil-qm"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // The child now waits at the gate. Its id is known but the command has not begun, so the link
    // below is in place before it can write its config.
    pid_t child = spawn(BRENQUIL_QM_BINARY, argv, root, gate);
    close(gate[0]);
    std::string planted = root + "/" + GetParam().prefix + std::to_string(child);
    // A failure is kept and checked later. An ASSERT here would leave the test with the gate still
    // closed and the child waiting behind it, not reaped.
    std::error_code error;
    fs::create_symlink(outside, planted, error);
    // Opens the gate: this was the last write end, so the child reads end of file and starts the
    // command.
    close(gate[1]);
    int status = 0;
    bool ended = endsWithin(child, 20, &status);
    if (!ended)
        killAndReap(child);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(ended);

    EXPECT_EQ(readFile(outside), "precious\n") << "wrote through a planted symlink";
    EXPECT_TRUE(exitedZero(status));
    struct stat info;
    // lstat, not stat: if the command had renamed the planted link over its config, stat would
    // follow the link and report the plain file outside.
    ASSERT_EQ(lstat((root + "/" + GetParam().rewrites).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << GetParam().rewrites << " is no longer a plain file";
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, PlantedConfigTemporary,
    ::testing::Values(
        PlantedTemporary{
            "ManagerConfigOnStop", "QM/qmgr.conf.new.", "QM/qmgr.conf", {"stop", "QM"}},
        PlantedTemporary{"QueueConfigOnDefine",
                         "QM/queues/Q1/queue.conf.new.",
                         "QM/queues/Q1/queue.conf",
                         {"define", "QM", "Q1", "--max-depth", "7"}},
        PlantedTemporary{
            "DefaultOnCreate", ".default.new.", ".default", {"create", "QM2", "--default"}}),
    [](const auto &info) { return std::string(info.param.label); });

// --- Modes ----------------------------------------------------------------

// Restores the umask the test process had.
class UmaskScope {
  public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process and is inherited by the programs started while the object lives.
    explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskScope() { umask(saved_); }
    // A copy would restore the mask a second time, perhaps after another scope had set its own.
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

  private:
    mode_t saved_;
};

// Every folder and file under (and including) top has these modes and,
// when group is given, that group.
void expectModes(const std::string &top, mode_t folderMode, mode_t fileMode, gid_t group = -1)
{
    // The iterator yields what is below top but not top itself, so it is added by hand.
    std::vector<std::string> paths = {top};
    for (const auto &entry : fs::recursive_directory_iterator(top))
        paths.push_back(entry.path());
    for (const std::string &path : paths) {
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        mode_t expected = S_ISDIR(info.st_mode) ? folderMode : fileMode;
        char shown[16];
        snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        // The comparison takes in the set-user, set-group and sticky bits as well as the
        // permissions, so a folder expected at 02770 fails with plain 0770.
        EXPECT_EQ(info.st_mode & 07777, expected) << path << " has mode " << shown;
        // gid_t is unsigned, so the default of -1 is its largest value, used here to say that no
        // group is to be checked.
        if (group != static_cast<gid_t>(-1)) {
            EXPECT_EQ(info.st_gid, group) << path;
        }
    }
}

class PrivateStore : public StoreFaults, public ::testing::WithParamInterface<mode_t> {};

TEST_P(PrivateStore, IsOwnerOnlyWhateverTheUmask)
{
    // Set before the first command, so that each file of the store is made under this mask. With a
    // mask of 0 nothing is taken away, and the modes seen are just those the store asked for.
    UmaskScope mask(GetParam());
    qmOk({"create", "QM", "--default"});
    qmOk({"define", "QM", "Q1"});
    qmOk({"define", "QM", "P1", "--default-persistence", "yes"});
    std::string input = inputOf("a private message");
    chmod(input.c_str(), 0600);
    // One queue takes the message by its defaults, the other as persistent, so that files written
    // on both ways are checked.
    for (const char *queue : {"Q1", "P1"}) {
        ProcessResult r =
            runProcess(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "QM", "-q", queue}, env());
        ASSERT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    }
    // Stop and start replace the manager's config, so the modes of a rewritten file are checked
    // too, not just those of a new one.
    qmOk({"stop", "QM"});
    qmOk({"start", "QM"});

    struct stat lock;
    ASSERT_EQ(stat((queuePath("QM", "Q1") + "/writers/lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u) << "a reader of the lock could stop every put";
    expectModes(root, 0700, 0600);
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, PrivateStore, ::testing::Values(022, 0, 027),
                         [](const auto &info) {
                             char name[16];
                             snprintf(name, sizeof name, "Umask%03o",
                                      static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

// A group the test user may give files to, other than its own when it can.
bool pickGroup(gid_t *gid, std::string *name)
{
    // With a size of 0 getgroups only counts. One more is reserved so that the second call never
    // passes 0 and so returns a list, not another count.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    *gid = getegid();
    // The last group that differs from the effective one wins. Another group makes the test
    // stronger, as files would get the effective group by themselves.
    for (gid_t group : groups) {
        if (group != getegid())
            *gid = group;
    }
    if (*gid == getegid() && geteuid() == 0) {
        // Root may give files to any group.
        setgrent();
        while (struct group *entry = getgrent()) {
            if (entry->gr_gid != getegid()) {
                *gid = entry->gr_gid;
                break;
            }
        }
        endgrent();
    }
    // The group is handed to create by name, so one without an entry is of no use and the test is
    // skipped.
    struct group *entry = getgrgid(*gid);
    if (entry == nullptr)
        return false;
    *name = entry->gr_name;
    return true;
}

TEST_F(StoreFaults, GroupManagerIsSharedWithItsGroupAlone)
{
    gid_t gid;
    std::string group;
    if (!pickGroup(&gid, &group))
        GTEST_SKIP() << "the test user's group has no name";
    // This mask takes write access from the group: a file asked for with 0660 would end as 0640.
    // The modes below therefore come out only if the store sets them itself.
    UmaskScope mask(022);
    ProcessResult created = qm({"create", "QM", "--group", group});
    ASSERT_EQ(created.status, 0) << created.err;
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "for the group");
    // The set-group bit on the folders makes new entries take over the folder's group, whoever of
    // its members creates them.
    expectModes(managerPath("QM"), 02770, 0660, gid);
}

// Whether a shell script run as another user (nobody) succeeds on path.
bool otherUserCan(const char *script, const std::string &path)
{
    // The path goes in as an argument and not into the script's text: "sh" becomes $0 and path $1,
    // so no character in it needs quoting. Clearing the extra groups leaves the other user no
    // access through them.
    ProcessResult r = runProcess("/usr/bin/setpriv",
                                 {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "--", "/bin/sh", "-c", script, "sh", path});
    return r.exited && r.status == 0;
}

TEST_F(StoreFaults, AnotherUserCannotOpenTheLockToHoldIt)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    UmaskScope mask(022);
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "locked away");
    // Open the way to the lock, so that only its own mode decides.
    std::string lock = queuePath("QM", "Q1") + "/writers/lock";
    // Climbs from the lock to folder.path() and opens each folder on the way, the last one
    // included, but not the lock. Mode 0711 lets others pass through without listing. It ends only
    // if the lock's path begins with folder.path(), spelt the same.
    for (std::string step = lock; step != folder.path();) {
        step = fs::path(step).parent_path();
        chmod(step.c_str(), 0711);
    }
    // Shows that the other user does reach the queue's folder. Otherwise the refusal below could
    // come from a closed folder above and would say nothing about the lock.
    ASSERT_TRUE(otherUserCan("cd \"$1\"", queuePath("QM", "Q1"))) << "the way is not open";
    EXPECT_FALSE(otherUserCan("exec 3<\"$1\"", lock)) << "a reader's lock would stop every put";
}

// --- Readers that stall or die -------------------------------------------

TEST_F(StoreFaults, GetIntoAStalledFifoDoesNotBlockPuts)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "into the fifo");
    std::string fifo = folder.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Started without waiting for it, since opening a FIFO for writing blocks until someone reads.
    // The get thus stalls at its output for as long as the test wants.
    pid_t getter =
        spawn(BRENQUIL_QM_BINARY, {"brenquil-qm", "get", "QM", "Q1", "--output", fifo}, root);
    if (!waitUntilOpeningFifo(getter)) {
        killAndReap(getter);
        return;
    }

    pid_t putter =
        spawn(BRENQUIL_BINARY,
              {"brenquil", "-f", inputOf("while the get waits"), "-m", "QM", "-q", "Q1"}, root);
    int putStatus = 0;
    // Nobody reads the FIFO during this time, so the put can end only if the waiting get holds
    // nothing that a put needs.
    bool putEnded = endsWithin(putter, 5, &putStatus);
    EXPECT_TRUE(putEnded) << "a get waiting on its output blocks puts";

    // Now read the FIFO, so that the get can end.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string delivered;
    int getStatus = 0;
    bool getEnded = false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (secondsSince(start) < 10) {
        char buffer[4096];
        // The FIFO is opened without blocking, so a read returns at once: 0 while no writer has it
        // open, -1 when a writer has sent nothing yet. Both mean nothing for now and lead on to
        // the check of the get.
        ssize_t got = read(reader, buffer, sizeof buffer);
        if (got > 0) {
            delivered.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // Looked at after an empty read and before the next waitpid, so that once the get has
        // ended the loop reads again and picks up what it wrote just before.
        if (getEnded)
            break;
        getEnded = waitpid(getter, &getStatus, WNOHANG) == getter;
        if (!getEnded)
            usleep(5000);
    }
    close(reader);
    if (!getEnded)
        killAndReap(getter);
    // A put that was blocked gets another 5 seconds now that the get is through, and is killed
    // only after that. The failure noted above stands either way.
    if (!putEnded && !(putEnded = endsWithin(putter, 5, &putStatus)))
        killAndReap(putter);

    // Whether the get then keeps or removes its message is a matter of
    // flushing a FIFO, not of the lock: only that it ends is asked here.
    EXPECT_TRUE(getEnded);
    EXPECT_EQ(delivered, "into the fifo");
    EXPECT_TRUE(putEnded && exitedZero(putStatus));
    ProcessResult browsed = qm({"browse", "QM", "Q1", "--data", "text"});
    EXPECT_NE(browsed.out.find("while the get waits"), std::string::npos) << browsed.out;
}

TEST_F(StoreFaults, GetKilledWritingOutLeavesItsMessageFirst)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "first");
    putOk("QM", "Q1", "second");
    std::string fifo = folder.file("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t getter =
        spawn(BRENQUIL_QM_BINARY, {"brenquil-qm", "get", "QM", "Q1", "--output", fifo}, root);
    if (!waitUntilOpeningFifo(getter)) {
        killAndReap(getter);
        return;
    }
    // The get dies while opening its output, with nothing delivered yet, so its message must not
    // count as taken.
    killAndReap(getter);

    ProcessResult got;
    // Checks the order as well as the presence: the message must come back to its old place, ahead
    // of the second, and be delivered once, as the next get brings the second.
    EXPECT_EQ(get("QM", "Q1", &got), "first") << got.err;
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(get("QM", "Q1", &got), "second") << got.err;
    EXPECT_EQ(got.status, 0);
}

// --- A huge message file --------------------------------------------------

TEST_F(StoreFaults, SparseTerabyteFileIsDamagedNotACrash)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    putOk("QM", "Q1", "about to grow");
    // Noted while it is the only message, so that the right file is grown below.
    std::string huge = onlyMessage("QM", "Q1");
    putOk("QM", "Q1", "good message");
    // A sparse terabyte: the first message's file, grown in place.
    int made = truncate((messagesOf("QM", "Q1") + "/" + huge).c_str(), off_t{1} << 40);
    // The length asked for is 2 to the 40th, 1099511627776 bytes. The file is sparse and takes up
    // next to no space, but some file systems have a lower limit on length.
    if (made != 0)
        GTEST_SKIP() << "this file system holds no 1 TB file: " << strerror(errno);

    ProcessResult browsed = qm({"browse", "QM", "Q1", "--data", "text"});
    // Tells a crash from an error: reading the whole file into memory could end the process by a
    // signal, while damage that was noticed gives a normal exit with status 1.
    ASSERT_TRUE(browsed.exited) << "browse died of signal " << browsed.status;
    EXPECT_EQ(browsed.status, 1);
    EXPECT_NE(browsed.err.find(huge), std::string::npos) << browsed.err;
    EXPECT_NE(browsed.out.find("good message"), std::string::npos) << browsed.out;

    ProcessResult got;
    std::string output = get("QM", "Q1", &got);
    ASSERT_TRUE(got.exited) << "get died of signal " << got.status;
    EXPECT_EQ(output, "good message");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find(huge), std::string::npos) << got.err;
}

// --- Reason codes ---------------------------------------------------------

class MissingQueueFolder : public StoreFaults,
                           public ::testing::WithParamInterface<const char *> {};

TEST_P(MissingQueueFolder, IsAResourceProblemNotAPermission)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    fs::remove_all(queuePath("QM", "Q1") + "/" + GetParam());

    ProcessResult r = put("QM", "Q1", "to a damaged queue");
    long reason = reasonOf(r.out);
    // Two answers are allowed: the store reports a resource problem (2102), or it makes the folder
    // anew and takes the message. 2035 would point to permissions, which are not what is wrong.
    EXPECT_TRUE(reason == 2102 || reason == 0) << r.out;
    if (reason == 0) {
        // A put that claims success is held to it: the message must be counted on the queue.
        EXPECT_EQ(qm({"depth", "QM", "Q1"}).out, "1\n") << "put said 0 but kept nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(StoreFaults, MissingQueueFolder, ::testing::Values("msg", "tmp"),
                         [](const auto &info) { return std::string(info.param); });

struct BrokenConfig {
    const char *label;
    const char *content; // nullptr: a folder in its place
};

void PrintTo(const BrokenConfig &row, std::ostream *out)
{
    *out << row.label;
}

class DamagedManagerConfig : public StoreFaults,
                             public ::testing::WithParamInterface<BrokenConfig> {};

TEST_P(DamagedManagerConfig, ConnectGivesResourceProblem)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q1"});
    std::string config = managerPath("QM") + "/qmgr.conf";
    // Removed first, as a folder cannot take the place of an existing file.
    fs::remove(config);
    if (GetParam().content == nullptr) {
        fs::create_directory(config);
    } else {
        writeFile(config, GetParam().content);
        // Gives the new file the mode the store uses for its own, so that its content is the only
        // thing wrong with it.
        chmod(config.c_str(), 0600);
    }
    ProcessResult r = put("QM", "Q1", "to a damaged manager");
    // The manager's folder is there, so the answer must be 2102, a resource problem, and not the
    // 2058 that MissingManagerIsUnknownName expects for a manager that does not exist.
    EXPECT_EQ(reasonOf(r.out), 2102) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    StoreFaults, DamagedManagerConfig,
    ::testing::Values(BrokenConfig{"Garbage", "\x7f\x45\x4c\x46 not a config at all\n"},
                      BrokenConfig{"Empty", ""},
                      BrokenConfig{"NoName", "state=running\nmax-msg-length=4194304\n"},
                      BrokenConfig{"BadNumber", "name=QM\nstate=running\nmax-msg-length=lots\n"},
                      BrokenConfig{"AFolder", nullptr}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(StoreFaults, MissingManagerIsUnknownName)
{
    // Neither the root nor the manager exists yet, then only the root.
    EXPECT_EQ(reasonOf(put("QM", "Q1", "to nobody").out), 2058);
    // Another manager makes the root exist while QM still does not, so the second put fails at the
    // manager's name and not at the root; the program must see the same reason in both cases.
    qmOk({"create", "OTHER"});
    EXPECT_EQ(reasonOf(put("QM", "Q1", "to nobody").out), 2058);
}

} // namespace
