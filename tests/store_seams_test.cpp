// The local store at the seams of what its second round added: the folder
// a get writes into swapped for a link while root writes there, selection
// by id past message files outside the index, an index rebuilt beside a
// dead claim, a waiting get whose queue is deleted or adopted beside it,
// a clear that fails part-way, and a put naming its message with the
// lock's front let go.  Each window between two system calls
// is opened by stopping the program there.
#include "local_store.h"
#include "localqm/message_file.h"
#include "lock_holder.h"
#include "mqi/mqi.h"
#include "other_user.h"
#include "qm_fixture.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const uid_t NOBODY = 65534;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file's content, or nothing when it is not there.
std::string contentOf(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
}

// Waits until process pid blocks in system call number, as its
// /proc/PID/syscall shows; false after seconds.
bool waitUntilIn(pid_t pid, long number, double seconds = 20)
{
    std::string state = "/proc/" + std::to_string(pid) + "/syscall";
    std::string prefix = std::to_string(number) + " ";
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        try {
            if (readFile(state).rfind(prefix, 0) == 0)
                return true;
        } catch (const std::exception &) {
            // not started yet
        }
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class Seams : public Qm {
  protected:
    std::string managerFolder() const { return registry::managerFolder(root, "QM"); }
    std::string queueFolder() const { return localqm::queueFolder(managerFolder(), "Q"); }
    std::string messages() const { return queueFolder() + "/msg/"; }
    // What a get wrote, or "(status N: error)" when it failed.
    std::string get(const std::vector<std::string> &options = {})
    {
        std::string output = folder.file("got");
        fs::remove(output);
        std::vector<std::string> args = {"get", "QM", "Q", "--output", output};
        args.insert(args.end(), options.begin(), options.end());
        ProcessResult r = qm(args);
        return r.status == 0 ? readFile(output)
                             : "(status " + std::to_string(r.status) + ": " + r.err + ")";
    }
    // Sets QM's lock timeout in its qmgr.conf, as create --lock-timeout
    // writes it.
    void setLockTimeout(int milliseconds)
    {
        std::string config = managerFolder() + "/qmgr.conf";
        std::string kept;
        for (const std::string &line : lines(readFile(config))) {
            if (!line.empty() && line.rfind("lock-timeout-ms=", 0) != 0)
                kept += line + "\n";
        }
        writeFile(config, kept + "lock-timeout-ms=" + std::to_string(milliseconds) + "\n");
    }
    std::string msgIdOf(const std::string &name)
    {
        std::string listed = qm({"browse", "QM", "Q", "--json", "--data", "none"}).out;
        std::vector<std::string> all = lines(listed);
        std::vector<std::string> names = folderEntries(messages());
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < names.size() && i < all.size(); i++) {
            if (names[i] == name)
                return jsonField(all[i], "MsgId");
        }
        return "";
    }
    // Claimed by a get that is then killed, so that its claim waits in
    // claimed/ for the next get to return it.
    void claimAndDie()
    {
        TracedProcess getter(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "QM", "Q", "--output", folder.file("killed")},
                             env(), folder.file("getter.out"));
        // Claimed, and the index moved past it.
        ASSERT_TRUE(getter.stopAfter(SYS_renameat2, 0, "", 1) &&
                    getter.stopAfter(SYS_pwrite64, 0, "", 1))
            << "it claimed nothing";
        getter.kill();
        ASSERT_EQ(folderEntries(queueFolder() + "/claimed").size(), 1u);
    }
};

// --- The folder a get writes into, swapped for a link --------------------

// Root gets into a folder of another user's, who swaps it for a link to a
// folder of root's once the get is under way.
struct Swap {
    const char *label;
    std::vector<std::string> args; // after "get QM Q"; "@DIR" is the folder
    long call;                     // the folder is swapped after it...
    bool namingTheFolder;          // ...when it names the folder or a file in it
    int count;                     // ...the count-th time
    size_t written;                // files the get leaves in the folder it found
    const char *left;              // the depth after it
};

void PrintTo(const Swap &row, std::ostream *out)
{
    *out << row.label;
}

class SwappedFolder : public Seams, public ::testing::WithParamInterface<Swap> {};

TEST_P(SwappedFolder, RootWritesOnlyIntoTheFolderItFound)
{
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
    std::string blocked = folderOthersCannotSearch(folder.path());
    if (!blocked.empty())
        GTEST_SKIP() << "others cannot search " << blocked;
    std::string home = folder.file("home1");
    std::string inbox = home + "/inbox";
    std::string rootsOwn = folder.file("private");
    for (const std::string &path : {home, inbox}) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(mkdir(rootsOwn.c_str(), 0700), 0);
    for (const char *data : {"one", "two", "three"})
        put("Q", data);

    std::vector<std::string> argv = {"brenquil-qm", "get", "QM", "Q"};
    for (const std::string &arg : GetParam().args)
        argv.push_back(arg.rfind("@DIR", 0) == 0 ? inbox + arg.substr(4) : arg);
    TracedProcess getter(BRENQUIL_QM_BINARY, argv, env(), folder.file("getter.out"));
    ASSERT_TRUE(getter.stopAfter(GetParam().call, 1, GetParam().namingTheFolder ? inbox + "*" : "",
                                 GetParam().count))
        << contentOf(folder.file("getter.out"));
    ProcessResult swapped = runProcess(
        SETPRIV, {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                  "cd \"$0\" && mv inbox inbox.was && ln -s \"$1\" inbox", home, rootsOwn});
    ASSERT_EQ(swapped.status, 0) << swapped.err;
    EXPECT_EQ(getter.finish(), 0) << contentOf(folder.file("getter.out"));

    EXPECT_EQ(folderEntries(rootsOwn), std::vector<std::string>{}) << "written through the link";
    EXPECT_EQ(folderEntries(home + "/inbox.was").size(), GetParam().written);
    EXPECT_EQ(depth("Q"), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Seams, SwappedFolder,
    ::testing::Values(
        // After the folder's flush for the first message: the next two,
        // data and descriptor, go where the first went.
        Swap{"Drain", {"--all", "--output-dir", "@DIR"}, SYS_fsync, false, 3, 6, "0\n"},
        // After its first look at the output's folder.
        Swap{"Output", {"--output", "@DIR/out"}, -1, true, 1, 1, "2\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// A drain's folder that is a link already is refused before anything is
// taken: the link may lead anywhere by the time the next file is made.
TEST_F(Seams, ADrainIntoALinkIsRefusedAndTakesNothing)
{
    std::string target = folder.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), folder.file("link").c_str()), 0);
    put("Q", "stays");
    ProcessResult r = qm({"get", "QM", "Q", "--all", "--output-dir", folder.file("link")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.err, ": cannot write in " + folder.file("link") + ": it is a symbolic link\n"))
        << r.err;
    EXPECT_EQ(folderEntries(target), std::vector<std::string>{});
    EXPECT_EQ(get(), "stays");
}

// --- Selection by id past message files outside the index ----------------

class SelectionPastStrays;

struct StraySelection {
    const char *label;
    // Leaves Q holding messages the index does not cover, and says what
    // to select: an option and its id.
    void (SelectionPastStrays::*plant)(std::vector<std::string> *selection);
    const char *got; // nullptr: none is there to be got
    std::vector<std::string> after;
};

void PrintTo(const StraySelection &row, std::ostream *out)
{
    *out << row.label;
}

class SelectionPastStrays : public Seams, public ::testing::WithParamInterface<StraySelection> {
  public:
    // A queue of three, and a message file copied in at arrival 10.
    void afterTheRange(std::vector<std::string> *selection)
    {
        for (const char *data : {"one", "two", "three", "stray"})
            put("Q", data);
        *selection = {"--msgid", msgIdOf(arrival(4))};
        ASSERT_EQ(rename((messages() + arrival(4)).c_str(), (messages() + arrival(10)).c_str()), 0);
    }
    // Puts each message with its CorrelId (none for ""), gets the first
    // taken of them, and restores old copies of those.
    void restoredBelowTheRange(const std::vector<std::pair<std::string, char>> &put, size_t taken)
    {
        for (const auto &[data, digit] : put) {
            std::string input = folder.file(data);
            writeFile(input, data);
            std::vector<std::string> args = {"put", "QM", "Q", input};
            if (digit != 0)
                args.insert(args.end(), {"--correlation-id", std::string(48, digit)});
            qmOk(args);
        }
        std::vector<std::string> copies;
        for (size_t i = 1; i <= taken; i++)
            copies.push_back(readFile(messages() + arrival(i)));
        for (size_t i = 0; i < taken; i++)
            ASSERT_EQ(get(), put[i].first);
        for (size_t i = 1; i <= taken; i++)
            writeFile(messages() + arrival(i), copies[i - 1]);
    }
    // An old copy restored below the range, with the CorrelId of a
    // message in it.
    void correlIdBeforeTheRange(std::vector<std::string> *selection)
    {
        restoredBelowTheRange({{"old", 'c'}, {"a", 0}, {"b", 'c'}}, 1);
        *selection = {"--correlation-id", std::string(48, 'c')};
    }
    // Two old copies, the later one selected: the earlier stays first.
    void laterOfTwoOldCopies(std::vector<std::string> *selection)
    {
        restoredBelowTheRange({{"old1", 'c'}, {"old2", 'd'}, {"a", 0}, {"b", 0}}, 2);
        *selection = {"--correlation-id", std::string(48, 'd')};
    }
    // A file copied in at arrival 10, and a MsgId no message has.
    void noneOfThem(std::vector<std::string> *selection)
    {
        for (const char *data : {"one", "stray"})
            put("Q", data);
        ASSERT_EQ(rename((messages() + arrival(2)).c_str(), (messages() + arrival(10)).c_str()), 0);
        *selection = {"--msgid", std::string(48, 'e')};
    }
};

TEST_P(SelectionPastStrays, DeliversTheMatchOrSaysThereIsNoneAtOnce)
{
    const int timeoutMs = 4000;
    setLockTimeout(timeoutMs);
    std::vector<std::string> selection;
    (this->*GetParam().plant)(&selection);
    ASSERT_FALSE(HasFatalFailure());
    auto start = std::chrono::steady_clock::now();
    std::string got = get(selection);
    EXPECT_LT(secondsSince(start), timeoutMs / 2000.0) << "it waited for a lock no one held";
    if (GetParam().got != nullptr) {
        EXPECT_EQ(got, GetParam().got);
    } else {
        EXPECT_TRUE(contains(got, "(status 3: brenquil-qm: no message with ")) << got;
    }
    for (const std::string &next : GetParam().after)
        EXPECT_EQ(get(), next);
    EXPECT_TRUE(contains(get(), "is empty"));
}

INSTANTIATE_TEST_SUITE_P(Seams, SelectionPastStrays,
                         ::testing::Values(StraySelection{"MsgIdOfAFileAfterTheRange",
                                                          &SelectionPastStrays::afterTheRange,
                                                          "stray",
                                                          {"one", "two", "three"}},
                                           StraySelection{
                                               "CorrelIdOfAnOldCopyBeforeTheRange",
                                               &SelectionPastStrays::correlIdBeforeTheRange,
                                               "old",
                                               {"a", "b"}},
                                           StraySelection{"CorrelIdOfTheLaterOfTwoOldCopies",
                                                          &SelectionPastStrays::laterOfTwoOldCopies,
                                                          "old2",
                                                          {"old1", "a", "b"}},
                                           StraySelection{"NoMatchBesideAFileAfterTheRange",
                                                          &SelectionPastStrays::noneOfThem,
                                                          nullptr,
                                                          {"one", "stray"}}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- An index rebuilt beside a dead claim --------------------------------

struct LostIndex {
    const char *label;
    std::string command; // run by sh in the root folder
    const char *removed; // or a file of the queue removed
};

void PrintTo(const LostIndex &row, std::ostream *out)
{
    *out << row.label;
}

class RebuiltBesideAClaim : public Seams, public ::testing::WithParamInterface<LostIndex> {};

// The claim of a get that died goes back in front of what came after it,
// though the index that left room for it is gone.
TEST_P(RebuiltBesideAClaim, ReturnsTheClaimInFront)
{
    put("Q", "A");
    claimAndDie();
    ASSERT_FALSE(HasFatalFailure());
    if (!GetParam().command.empty()) {
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && " + GetParam().command, root};
        ProcessResult r = runProcess("/bin/sh", argv);
        ASSERT_EQ(r.status, 0) << r.err;
    } else {
        ASSERT_EQ(unlink((queueFolder() + "/" + GetParam().removed).c_str()), 0);
    }
    put("Q", "C");
    EXPECT_EQ(depth("Q"), "2\n");
    EXPECT_EQ(get(), "A");
    EXPECT_EQ(get(), "C");
    EXPECT_TRUE(contains(get(), "is empty"));
}

INSTANTIATE_TEST_SUITE_P(Seams, RebuiltBesideAClaim,
                         // A hard-link backup makes the index not the store's own.
                         ::testing::Values(LostIndex{"HardLinkBackup", "cp -al . ../backup", ""},
                                           LostIndex{"IndexRemoved", "", "index"}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- A waiting get whose queue is deleted --------------------------------

struct WhileItWaits {
    const char *label;
    std::vector<std::vector<std::string>> commands;
    bool putAfter; // a message put on the queue of the same name after them
};

void PrintTo(const WhileItWaits &row, std::ostream *out)
{
    *out << row.label;
}

class DeletedUnderAWaitingGet : public Seams, public ::testing::WithParamInterface<WhileItWaits> {};

// It takes the message of the queue defined again, or says that its queue
// was deleted; it never waits on the deleted one to the end.
TEST_P(DeletedUnderAWaitingGet, TakesTheMessageOrSaysSo)
{
    const double waitSeconds = 6;
    std::string output = folder.file("got");
    std::string said = folder.file("waiter.out");
    auto start = std::chrono::steady_clock::now();
    TracedProcess waiter(BRENQUIL_QM_BINARY,
                         {"brenquil-qm", "get", "QM", "Q", "--output", output, "--wait",
                          std::to_string(static_cast<int>(waitSeconds))},
                         env(), said);
    bool waited = false;
    std::thread deleter([&] {
        waited = waitUntilIn(waiter.pid(), SYS_poll);
        for (const std::vector<std::string> &command : GetParam().commands)
            qmOk(command);
        if (GetParam().putAfter)
            put("Q", "after");
    });
    // Until it wakes in its poll, or its wait ends.
    waiter.stopAfter(SYS_poll, 0, "", 1, 2 * waitSeconds);
    deleter.join();
    ASSERT_TRUE(waited) << "it never waited: " << contentOf(said);
    int status = waiter.finish(2 * waitSeconds);
    double took = secondsSince(start);

    bool delivered = status == 0 && contentOf(output) == "after";
    bool toldSo = status != 0 && status != 3 && contains(contentOf(said), "deleted");
    EXPECT_TRUE(delivered || toldSo) << "status " << status << ": " << contentOf(said);
    EXPECT_LT(took, waitSeconds - 2) << "it waited on the deleted queue";
    if (GetParam().putAfter && !delivered) {
        EXPECT_EQ(depth("Q"), "1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seams, DeletedUnderAWaitingGet,
    ::testing::Values(
        WhileItWaits{
            "AndDefinedAgain", {{"delete", "QM", "Q", "--force"}, {"define", "QM", "Q"}}, true},
        WhileItWaits{"AndNotDefinedAgain", {{"delete", "QM", "Q", "--force"}}, false}),
    [](const auto &info) { return std::string(info.param.label); });

// --- Gets beside an adoption ---------------------------------------------

struct BesideAnAdoption {
    const char *label;
    bool goesOn;     // the adopter keeps going, or stays stopped between batches
    int waitSeconds; // the second get's --wait
    bool delivers;   // the second get takes the second message
};

void PrintTo(const BesideAnAdoption &row, std::ostream *out)
{
    *out << row.label;
}

class GetBesideAnAdoption : public Seams, public ::testing::WithParamInterface<BesideAnAdoption> {
  protected:
    static const int STRAYS = 4000;
    void SetUp() override
    {
        qmOk({"create", "QM", "--lock-timeout", "300"});
        qmOk({"define", "QM", "Q", "--max-depth", "999999"});
    }
};

// A get that waits on another's adoption waits as long as it goes on, and
// at least its --wait; one that stalls fails it then, never before.
TEST_P(GetBesideAnAdoption, WaitsAsLongAsItGoesOnOrItsWaitSays)
{
    // An older store's layout: message i at arrival 2i - 1.
    MQMD md = MQMD_DEFAULT;
    for (int i = 1; i <= STRAYS; i++) {
        std::string data = "m" + std::to_string(i);
        writeFile(messages() + arrival(2 * i - 1), messageFileOf(md, data));
    }
    TracedProcess adopter(BRENQUIL_QM_BINARY,
                          {"brenquil-qm", "get", "QM", "Q", "--output", folder.file("first")},
                          env(), folder.file("adopter.out"));
    // Between two batches, the queue's lock let go.
    ASSERT_TRUE(adopter.stopAfter(SYS_renameat2, 0, "", 100) &&
                adopter.stopAfter(SYS_fcntl, 0, "", 1))
        << "it adopted nothing";

    std::atomic<bool> done{false};
    ProcessResult second;
    double took = 0;
    std::thread waiter([&] {
        auto start = std::chrono::steady_clock::now();
        second = qm({"get", "QM", "Q", "--output", folder.file("second"), "--wait",
                     std::to_string(GetParam().waitSeconds)});
        took = secondsSince(start);
        done = true;
    });
    while (GetParam().goesOn && !done && adopter.stopAfter(SYS_renameat2, 0, "", 20)) {
    }
    waiter.join();
    EXPECT_EQ(adopter.finish(60), 0) << contentOf(folder.file("adopter.out"));
    EXPECT_EQ(contentOf(folder.file("first")), "m1");
    if (GetParam().delivers) {
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(contentOf(folder.file("second")), "m2");
        EXPECT_EQ(depth("Q"), std::to_string(STRAYS - 2) + "\n");
    } else {
        EXPECT_NE(second.status, 0);
        EXPECT_TRUE(contains(second.err, "lock")) << second.err;
        EXPECT_GE(took, GetParam().waitSeconds) << "it gave up before its --wait";
        EXPECT_EQ(depth("Q"), std::to_string(STRAYS - 1) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Seams, GetBesideAnAdoption,
                         ::testing::Values(BesideAnAdoption{"UnderWay", true, 20, true},
                                           BesideAnAdoption{"Stalled", false, 2, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- A clear that fails part-way -----------------------------------------

// Another process takes the lock in a pause between the clear's batches
// and keeps it: the clear fails, and says how many it removed first.
TEST_F(Seams, AClearThatFailsPartWaySaysHowManyItRemoved)
{
    const int messagesPut = 10000;
    qmOk({"define", "QM", "Q", "--max-depth", "999999"});
    setLockTimeout(300);
    {
        localqm::Queue queue;
        ASSERT_EQ(openQueueAt(root, "QM", "Q", &queue), localqm::Status::OK);
        MQMD md = MQMD_DEFAULT;
        for (int i = 0; i < messagesPut; i++)
            ASSERT_EQ(localqm::putMessage(queue, messagesPut, md, "deep", 4), localqm::Status::OK);
    }
    std::string said = folder.file("clear.out");
    int status = -1;
    {
        TracedProcess clear(BRENQUIL_QM_BINARY, {"brenquil-qm", "clear", "QM", "Q"}, env(), said);
        // After its 100th removal, where it next lets the lock go.
        ASSERT_TRUE(clear.stopAfter(SYS_unlinkat, 0, "", 100) &&
                    clear.stopAfter(SYS_fcntl, 0, "", 1))
            << contentOf(said);
        LockHolder holder(queueFolder() + "/writers/lock");
        ASSERT_TRUE(holder.holds());
        status = clear.finish(60);
    }
    long long left = strtoll(depth("Q").c_str(), nullptr, 10);
    EXPECT_NE(status, 0) << contentOf(said);
    EXPECT_LT(left, messagesPut);
    std::string count = std::to_string(messagesPut - left);
    EXPECT_TRUE(contains(contentOf(said), "brenquil-qm: cannot clear queue Q after removing " +
                                              count + " messages: "))
        << contentOf(said);
}

// --- A put naming its message with the lock's front let go -------------

struct Naming {
    const char *label;
    bool killed;      // or let go on
    bool tailDamaged; // the index's bytes after its first 200
    std::vector<std::string> delivered;
};

class PutNamingItsMessage : public Seams, public ::testing::WithParamInterface<Naming> {};

// A put stopped on its way into naming its message: the index gives it
// its arrival and the front of the lock is free.  Another put goes
// through meanwhile; whoever looks at msg/ waits for the name, and so
// does an earlier release, which takes the whole lock; the depth and the
// order come out as if each had named its message under the lock.
TEST_P(PutNamingItsMessage, HoldsOffOnlyThoseWhoLookAtTheMessages)
{
    setLockTimeout(300);
    // A queue that has had a message keeps an index its puts trust; one
    // message waits in front, so that the arrival below is in the middle.
    put("Q", "before");
    ASSERT_EQ(get(), "before");
    put("Q", "zero");
    std::string first = folder.file("first");
    writeFile(first, "first");
    std::string said = folder.file("naming.out");
    {
        TracedProcess naming(BRENQUIL_QM_BINARY, {"brenquil-qm", "put", "QM", "Q", first}, env(),
                             said);
        ASSERT_TRUE(naming.stopBefore(SYS_linkat, 0, "")) << contentOf(said);
        put("Q", "second");
        ASSERT_FALSE(HasFatalFailure());
        ProcessResult counted = qm({"depth", "QM", "Q"});
        EXPECT_EQ(counted.status, 75) << counted.out << counted.err;
        EXPECT_TRUE(contains(counted.err, "lock was not free")) << counted.err;
        EXPECT_TRUE(contains(get(), "(status 75: ")) << "a get took a message meanwhile";
        EXPECT_FALSE(LockHolder(queueFolder() + "/writers/lock").holds());
        if (GetParam().killed)
            naming.kill();
        else
            EXPECT_EQ(naming.finish(), 0) << contentOf(said);
    }
    put("Q", "third");
    ASSERT_FALSE(HasFatalFailure());
    if (GetParam().tailDamaged) {
        util::FileHandle index(open((queueFolder() + "/index").c_str(), O_RDWR));
        ASSERT_EQ(pwrite(index.get(), "?", 1, 210), 1);
    }
    EXPECT_EQ(depth("Q"), std::to_string(GetParam().delivered.size()) + "\n");
    for (const std::string &message : GetParam().delivered)
        EXPECT_EQ(get(), message);
    EXPECT_TRUE(contains(get(), "is empty"));
}

INSTANTIATE_TEST_SUITE_P(
    Seams, PutNamingItsMessage,
    ::testing::Values(Naming{"Named", false, false, {"zero", "first", "second", "third"}},
                      // Its arrival a gap in the middle of the range.
                      Naming{"Killed", true, false, {"zero", "second", "third"}},
                      // Every range looked through for gaps.
                      Naming{"KilledTailDamaged", true, true, {"zero", "second", "third"}}),
    [](const auto &info) { return std::string(info.param.label); });

// An earlier release takes the whole lock for a put: the puts of this
// one wait for it.
TEST_F(Seams, AWholeLockAsAnEarlierReleaseTakesItHoldsOffAPut)
{
    setLockTimeout(300);
    LockHolder earlier(queueFolder() + "/writers/lock");
    ASSERT_TRUE(earlier.holds());
    std::string input = folder.file("held-off");
    writeFile(input, "held off");
    ProcessResult r = brenquil(input, "QM", "Q");
    EXPECT_TRUE(contains(r.out, "MQPUT ended with reason code 2102")) << r.out;
}

// Several puts on their way at once, each stopped before it names its
// message: one is killed there, and the others name theirs in the
// opposite order to the one they numbered them in.  The queue is then
// given one place more than what arrived, so that the gap the killed put
// left must not count against it.
struct OnTheirWay {
    const char *label;
    std::vector<int> priorities; // of the puts stopped, in the order they number
    size_t killed;
    std::vector<std::string> delivered; // "put N" for the put stopped N-th
};

class PutsOnTheirWay : public Seams, public ::testing::WithParamInterface<OnTheirWay> {};

TEST_P(PutsOnTheirWay, OrderAndDepthComeOutAsIfEachHadNamedItsMessageUnderTheLock)
{
    const OnTheirWay &row = GetParam();
    setLockTimeout(300);
    put("Q", "before");
    std::vector<std::unique_ptr<TracedProcess>> puts;
    for (size_t i = 0; i < row.priorities.size(); i++) {
        std::string input = folder.file("put " + std::to_string(i));
        writeFile(input, "put " + std::to_string(i));
        puts.push_back(std::make_unique<TracedProcess>(
            BRENQUIL_QM_BINARY,
            std::vector<std::string>{"brenquil-qm", "put", "QM", "Q", input, "--priority",
                                     std::to_string(row.priorities[i])},
            env(), input + ".out"));
        ASSERT_TRUE(puts.back()->stopBefore(SYS_linkat, 0, "")) << contentOf(input + ".out");
    }
    EXPECT_EQ(qm({"depth", "QM", "Q"}).status, 75) << "a count waits for the names on their way";
    for (size_t i = puts.size(); i-- > 0;) {
        if (i == row.killed) {
            puts[i]->kill();
        } else {
            EXPECT_EQ(puts[i]->finish(), 0);
        }
    }
    // Near its maximum only now: a put there counts exactly, and so waits
    // for the names on their way.
    qmOk({"define", "QM", "Q", "--max-depth", std::to_string(row.delivered.size() + 2)});
    put("Q", "after");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(depth("Q"), std::to_string(row.delivered.size() + 1) + "\n");
    // The last place, which the gap must leave free; then none.
    put("Q", "last");
    ASSERT_FALSE(HasFatalFailure());
    std::string over = folder.file("over");
    writeFile(over, "over");
    ProcessResult full = qm({"put", "QM", "Q", over});
    EXPECT_EQ(full.status, 75) << full.err;
    EXPECT_TRUE(contains(full.err, "2053 MQRC_Q_FULL")) << full.err;
    for (const std::string &message : row.delivered)
        EXPECT_EQ(get(), message);
    EXPECT_EQ(get(), "after");
    EXPECT_EQ(get(), "last");
    EXPECT_TRUE(contains(get(), "is empty"));
}

INSTANTIATE_TEST_SUITE_P(
    Seams, PutsOnTheirWay,
    ::testing::Values(
        // The gap between two names on their way of the same priority.
        OnTheirWay{"OnePriority", {0, 0, 0}, 1, {"before", "put 0", "put 2"}},
        // The first arrival of its priority given and never named.
        OnTheirWay{"Priorities", {5, 0, 5, 0}, 0, {"put 2", "before", "put 1", "put 3"}},
        // The last arrival of its priority given and never named.
        OnTheirWay{"LastOfAll", {0, 5, 0}, 2, {"put 1", "before", "put 0"}}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
