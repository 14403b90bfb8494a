// The local store against what others do beside it: message files copied
// into a queue from outside, a claim whose place is taken, a member's
// delete that cannot finish, root's writes in a user's store, a link
// planted at the index, a lock held for ever.  Driven through the
// programs, and in process where a queue must be deep.
#include "local_store.h"
#include "localqm/message_file.h"
#include "lock_holder.h"
#include "mqi/mqi.h"
#include "other_user.h"
#include "qm_fixture.h"
#include "small_file_system.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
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

using util::Status;

const uid_t NOBODY = 65534;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Outsiders : public Qm {
  protected:
    std::vector<std::string> env() const { return {"BRENQUIL_QM_ROOT=" + root}; }
    std::string managerFolder() const { return registry::managerFolder(root, "QM"); }
    std::string queueFolder(const std::string &queue = "Q") const
    {
        return localqm::queueFolder(managerFolder(), queue);
    }
    std::string messages(const std::string &queue = "Q") const
    {
        return queueFolder(queue) + "/msg/";
    }
    // A put whose outcome the test reads itself.
    ProcessResult tryPut(const std::string &queue, const std::string &bytes)
    {
        std::string input = folder.file("input." + std::to_string(puts++));
        writeFile(input, bytes);
        return runProcess(BRENQUIL_BINARY, {"brenquil", "-f", input, "-m", "QM", "-q", queue},
                          env());
    }
    // What a get wrote, or "(status N: error)" when it failed.
    std::string get(const std::string &queue = "Q")
    {
        std::string output = folder.file("got");
        fs::remove(output);
        ProcessResult r = qm({"get", "QM", queue, "--output", output});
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
            if (line.rfind("lock-timeout-ms=", 0) != 0)
                kept += line + "\n";
        }
        writeFile(config, kept + "lock-timeout-ms=" + std::to_string(milliseconds) + "\n");
    }
};

// --- Message files outside the index's range ----------------------------

class StrayMessageFiles;

// Leaves two message files in Q that the index does not cover, holding
// "one" and "two" in that order.
struct Strays {
    const char *label;
    void (StrayMessageFiles::*plant)();
};

void PrintTo(const Strays &row, std::ostream *out)
{
    *out << row.label;
}

class StrayMessageFiles : public Outsiders, public ::testing::WithParamInterface<Strays> {
  public:
    // Copied aside while queued, the queue drained, copied back.
    void copiedBackAfterTheirGets()
    {
        for (const char *data : {"one", "two", "three"})
            put("Q", data);
        std::string msg = messages();
        std::string first = readFile(msg + arrival(1));
        std::string second = readFile(msg + arrival(2));
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(qm({"get", "QM", "Q", "--output", "-"}).status, 0);
        writeFile(msg + arrival(1), first);
        writeFile(msg + arrival(2), second);
    }
    // Arrivals 5 and 6 of another queue, in a queue that held one message.
    void fromAnotherQueue()
    {
        put("Q", "gone");
        ASSERT_EQ(qm({"get", "QM", "Q", "--output", "-"}).status, 0);
        qmOk({"define", "QM", "OTHER"});
        for (const char *data : {"a", "b", "c", "d", "one", "two"})
            put("OTHER", data);
        for (int at : {5, 6})
            fs::copy_file(messages("OTHER") + arrival(at), messages() + arrival(at));
        qmOk({"clear", "QM", "OTHER"});
    }
};

TEST_P(StrayMessageFiles, AreCountedRefusedToAPlainDeleteAndDelivered)
{
    (this->*GetParam().plant)();
    EXPECT_EQ(depth("Q"), "2\n");
    EXPECT_TRUE(contains(qm({"list", "QM"}).out, "depth=2 ")) << qm({"list", "QM"}).out;
    ProcessResult refused = qm({"delete", "QM", "Q"});
    EXPECT_TRUE(contains(refused.err, "holds 2 messages")) << refused.out << refused.err;
    EXPECT_EQ(get(), "one");
    EXPECT_EQ(get(), "two");
    EXPECT_TRUE(contains(get(), "is empty"));
}

TEST_P(StrayMessageFiles, AreCountedByTheDeletionOfTheirManager)
{
    (this->*GetParam().plant)();
    ProcessResult deleted = qm({"delete", "QM", "--force"});
    EXPECT_TRUE(contains(deleted.out, "; 2 messages removed.")) << deleted.out << deleted.err;
}

INSTANTIATE_TEST_SUITE_P(Outsiders, StrayMessageFiles,
                         ::testing::Values(Strays{"CopiedBackAfterTheirGets",
                                                  &StrayMessageFiles::copiedBackAfterTheirGets},
                                           Strays{"FromAnotherQueue",
                                                  &StrayMessageFiles::fromAnotherQueue}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- A dead claim whose place in the queue is taken ----------------------

struct AfterTheClaim {
    const char *label;
    std::vector<std::string> args;
};

void PrintTo(const AfterTheClaim &row, std::ostream *out)
{
    *out << row.label;
}

class TakenPlace : public Outsiders, public ::testing::WithParamInterface<AfterTheClaim> {};

// A get killed once it has claimed the first message, and the file copied
// back into that message's place: the claim goes back elsewhere, and
// nothing is overwritten.
TEST_P(TakenPlace, DoesNotWedgeTheQueue)
{
    for (const char *data : {"one", "two", "three"})
        put("Q", data);
    std::string copy = readFile(messages() + arrival(1));
    {
        TracedProcess getter(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "QM", "Q", "--output", folder.file("killed")},
                             env(), folder.file("getter.out"));
        // Claimed, and the index moved past it.
        ASSERT_TRUE(getter.stopAfter(SYS_renameat2, 0, "", 1) &&
                    getter.stopAfter(SYS_pwrite64, 0, "", 1))
            << "it claimed nothing";
        getter.kill();
    }
    ASSERT_EQ(folderEntries(queueFolder() + "/claimed").size(), 1u);
    writeFile(messages() + arrival(1), copy);

    std::vector<std::string> args = GetParam().args;
    std::replace(args.begin(), args.end(), std::string("@GOT"), folder.file("got"));
    ProcessResult r = qm(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (GetParam().args[0] == "clear") {
        EXPECT_TRUE(contains(r.out, "4 messages removed")) << r.out;
        return;
    }
    std::vector<std::string> delivered = {readFile(folder.file("got"))};
    for (int i = 0; i < 3; i++)
        delivered.push_back(get());
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{"one", "one", "three", "two"}));
    EXPECT_TRUE(contains(get(), "is empty"));
}

INSTANTIATE_TEST_SUITE_P(Outsiders, TakenPlace,
                         ::testing::Values(AfterTheClaim{"Get",
                                                         {"get", "QM", "Q", "--output", "@GOT"}},
                                           AfterTheClaim{"Clear", {"clear", "QM", "Q"}}),
                         [](const auto &info) { return std::string(info.param.label); });

// --- A queue.conf that cannot be read ------------------------------------

struct BadQueueConfig {
    const char *label;
    std::string content;
};

void PrintTo(const BadQueueConfig &row, std::ostream *out)
{
    *out << row.label;
}

class DamagedQueueConfig : public Outsiders, public ::testing::WithParamInterface<BadQueueConfig> {
  protected:
    void damage() { writeFile(queueFolder() + "/queue.conf", GetParam().content); }
};

TEST_P(DamagedQueueConfig, IsDeletedWithForceAndCountedWithout)
{
    put("Q", "kept");
    damage();
    ProcessResult refused = qm({"delete", "QM", "Q"});
    EXPECT_TRUE(contains(refused.err, "holds 1 message:")) << refused.err;
    ProcessResult deleted = qm({"delete", "QM", "Q", "--force"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_TRUE(contains(deleted.out, "; 1 message removed.")) << deleted.out;
    EXPECT_FALSE(fs::exists(queueFolder()));
}

TEST_P(DamagedQueueConfig, IsWrittenAnewByDefineKeepingTheMessages)
{
    damage();
    qmOk({"define", "QM", "Q"});
    put("Q", "kept");
    damage();
    ProcessResult refused = qm({"define", "QM", "Q", "--max-depth", "7"});
    EXPECT_TRUE(contains(refused.err, "holds 1 message: give --force")) << refused.err;
    EXPECT_EQ(readFile(queueFolder() + "/queue.conf"), GetParam().content);
    qmOk({"define", "QM", "Q", "--max-depth", "7", "--force"});
    EXPECT_TRUE(contains(qm({"list", "QM"}).out, "depth=1 max-depth=7 "));
    EXPECT_EQ(get(), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, DamagedQueueConfig,
    ::testing::Values(BadQueueConfig{"OnlyItsName", "name=Q\n"},
                      BadQueueConfig{"PastItsLimit", "name=Q\n" + std::string(70000, '#')},
                      BadQueueConfig{"AnotherQueuesName",
                                     "name=OTHER\nmax-msg-length=4194304\nmax-depth=5000\n"
                                     "put=enabled\ndefault-priority=0\ndefault-persistence=no\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// --- A link planted at the index ---------------------------------------

// What a member (or, where fs.protected_hardlinks is 0, anyone) may plant
// at the index: the store replaces it rather than write through it.
struct PlantedIndex {
    const char *label;
    void (*plant)(const std::string &victim, const std::string &index);
    bool victimIsOutside; // and must stay as it was
};

void PrintTo(const PlantedIndex &row, std::ostream *out)
{
    *out << row.label;
}

class IndexNotTheStores : public Outsiders, public ::testing::WithParamInterface<PlantedIndex> {};

TEST_P(IndexNotTheStores, IsReplacedNotWrittenThrough)
{
    if (!GetParam().victimIsOutside && geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    put("Q", "before");
    std::string index = queueFolder() + "/index";
    std::string victim = folder.file("victim");
    const std::string precious(300, 'p');
    writeFile(victim, precious);
    ASSERT_EQ(unlink(index.c_str()), 0);
    GetParam().plant(victim, index);

    put("Q", "after");
    if (GetParam().victimIsOutside) {
        EXPECT_EQ(readFile(victim), precious) << "the put wrote through the index";
    }
    struct stat info;
    ASSERT_EQ(lstat(index.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == geteuid())
        << "links " << info.st_nlink << ", owner " << info.st_uid;
    EXPECT_EQ(get(), "before");
    EXPECT_EQ(get(), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, IndexNotTheStores,
    ::testing::Values(PlantedIndex{"HardLinkToAFileOutside",
                                   [](const std::string &victim, const std::string &index) {
                                       ASSERT_EQ(link(victim.c_str(), index.c_str()), 0);
                                   },
                                   true},
                      PlantedIndex{"SymbolicLinkToAFileOutside",
                                   [](const std::string &victim, const std::string &index) {
                                       ASSERT_EQ(symlink(victim.c_str(), index.c_str()), 0);
                                   },
                                   true},
                      PlantedIndex{"AnotherUsersFile",
                                   [](const std::string &victim, const std::string &index) {
                                       ASSERT_EQ(chown(victim.c_str(), NOBODY, NOBODY), 0);
                                       ASSERT_EQ(rename(victim.c_str(), index.c_str()), 0);
                                   },
                                   false}),
    [](const auto &info) { return std::string(info.param.label); });

// A name near the end of the numbering can only have been planted: copied
// into an empty queue, it is delivered, and puts go on beside it and after
// it.  (Which comes first of it and a put is no order anyone gave.)
TEST_F(Outsiders, AMessageFileAtTheEndOfTheNumberingStopsNoPut)
{
    put("Q", "planted");
    std::string planted = readFile(messages() + arrival(1));
    ASSERT_EQ(qm({"clear", "QM", "Q"}).status, 0);
    writeFile(messages() + "9-00999999999999999999.msg", planted);
    put("Q", "beside it");
    std::vector<std::string> delivered = {get(), get()};
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{"beside it", "planted"}));
    put("Q", "after it");
    EXPECT_EQ(get(), "after it");
}

// A full file system is when an operator drains a queue.  One of an older
// store, its arrivals with gaps and no index, drains in order all the same,
// though no index can be written.
TEST_F(Outsiders, AQueueWithGapsDrainsInOrderOnAFullFileSystem)
{
    SmallFileSystem small(folder.file("small"), "1m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    root = folder.file("small/qmgrs");
    Qm::SetUp();
    for (const char *data : {"one", "two", "three"})
        put("Q", data);
    for (int i = 3; i > 1; i--) {
        ASSERT_EQ(
            rename((messages() + arrival(i)).c_str(), (messages() + arrival(2 * i - 1)).c_str()),
            0);
    }
    ASSERT_EQ(unlink((queueFolder() + "/index").c_str()), 0);
    small.fill();

    for (const char *data : {"one", "two", "three"})
        EXPECT_EQ(qm({"get", "QM", "Q", "--output", "-"}).out, data);
    EXPECT_TRUE(contains(get(), "is empty"));
}

// --- Damaged messages and deliveries ----------------------------------

TEST_F(Outsiders, DamagedMessagesAreCountedListedAndRefusedToAPlainDelete)
{
    put("Q", "damaged soon");
    put("Q", "good");
    std::string damaged = messages() + arrival(1);
    std::string bytes = readFile(damaged);
    bytes.back() ^= 1;
    writeFile(damaged, bytes);
    EXPECT_EQ(get(), "good");

    EXPECT_EQ(depth("Q"), "0\n");
    EXPECT_EQ(qm({"depth", "QM", "Q", "--damaged"}).out, "1\n");
    EXPECT_TRUE(contains(qm({"list", "QM"}).out, " damaged=1\n")) << qm({"list", "QM"}).out;
    EXPECT_TRUE(contains(qm({"delete", "QM", "Q"}).err, "holds 1 message:"));
    EXPECT_TRUE(contains(qm({"delete", "QM", "Q", "--force"}).out, "; 1 message removed."));
}

// A get killed once its output is in place, before it removed the
// message: the next get delivers it again, with the same MsgId, by which
// a consumer drops the second delivery.
TEST_F(Outsiders, AGetKilledAfterItsOutputDeliversTheSameMessageAgain)
{
    put("Q", "at least once");
    std::string msgId = jsonField(qm({"browse", "QM", "Q", "--json"}).out, "MsgId");
    std::string output = folder.file("first");
    {
        TracedProcess getter(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "QM", "Q", "--output", output}, env(),
                             folder.file("getter.out"));
        ASSERT_TRUE(getter.stopAfter(SYS_renameat, 0, "", 1)) << "its output was never renamed";
        getter.kill();
    }
    EXPECT_EQ(readFile(output), "at least once");
    ProcessResult again = qm({"get", "QM", "Q", "--output", folder.file("second"), "--json"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(folder.file("second")), "at least once");
    EXPECT_EQ(jsonField(again.out, "MsgId"), msgId);
}

// --- The queue's lock, held by someone else -----------------------------

struct Waiter {
    const char *label;
    std::vector<std::string> args; // "@IN": a file to put
    const char *says;              // on standard output, or standard error
    int status;                    // its exit status
};

void PrintTo(const Waiter &row, std::ostream *out)
{
    *out << row.label;
}

class LockHeldForEver : public Outsiders, public ::testing::WithParamInterface<Waiter> {};

TEST_P(LockHeldForEver, FailsTheWaitWithinTheManagersTimeout)
{
    put("Q", "waiting");
    setLockTimeout(300);
    std::string input = folder.file("waiting");
    writeFile(input, "waiting too");
    LockHolder holder(queueFolder() + "/writers/lock");
    ASSERT_TRUE(holder.holds());
    std::vector<std::string> argv = {"/usr/bin/timeout", "10"};
    for (const std::string &arg : GetParam().args)
        argv.push_back(arg == "@IN" ? input : arg);
    argv[2] = argv[2] == "brenquil" ? BRENQUIL_BINARY : BRENQUIL_QM_BINARY;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runProcess(argv[0], argv, env());
    double waited = secondsSince(start);
    EXPECT_NE(r.status, 124) << "it waited on the lock without end";
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(contains(r.out + r.err, GetParam().says)) << r.out << r.err;
    EXPECT_EQ(r.status, GetParam().status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, LockHeldForEver,
    ::testing::Values(
        Waiter{"Put",
               {"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q"},
               "MQPUT ended with reason code 2102\n",
               0},
        Waiter{"Get",
               {"brenquil-qm", "get", "QM", "Q", "--output", "-"},
               "brenquil-qm: get from Q on QM: the queue's lock was not free within the queue "
               "manager's lock timeout of 300 ms\n",
               75},
        Waiter{"Clear", {"brenquil-qm", "clear", "QM", "Q"}, "lock timeout of 300 ms\n", 75},
        Waiter{"Depth", {"brenquil-qm", "depth", "QM", "Q"}, "lock timeout of 300 ms\n", 75},
        Waiter{"PutOfBrenquilQm",
               {"brenquil-qm", "put", "QM", "Q", "@IN"},
               ": 2102 MQRC_RESOURCE_PROBLEM: the queue's lock was not free within the queue "
               "manager's lock timeout of 300 ms\n",
               75},
        // Each file says so, and the run exits with try again later.
        Waiter{"PutOfManyGoingOn",
               {"brenquil-qm", "put", "QM", "Q", "@IN", "@IN", "--keep-going"},
               ": 2102 MQRC_RESOURCE_PROBLEM: the queue's lock was not free within the queue "
               "manager's lock timeout of 300 ms\nbrenquil-qm: ",
               75},
        Waiter{"ListOfQueues", {"brenquil-qm", "list", "QM"}, " the queue's lock was not free", 0}),
    [](const auto &info) { return std::string(info.param.label); });

// A wait for the lock that gave up goes on in the kernel, on a thread of
// the queue's own: once the holder lets go, it must not keep the lock
// from others, nor from the queue's next put, which waits for a holder
// that lets go within the timeout.
TEST_F(Outsiders, AWaitThatGaveUpLeavesTheLockFreeOnceItsHolderLetsGo)
{
    setLockTimeout(400);
    localqm::Queue queue;
    ASSERT_EQ(openQueueAt(root, "QM", "Q", &queue), Status::OK);
    MQMD md = MQMD_DEFAULT;
    const std::string lock = queueFolder() + "/writers/lock";
    auto holder = std::make_unique<LockHolder>(lock);
    ASSERT_TRUE(holder->holds());
    for (int wait = 0; wait < 2; wait++)
        EXPECT_EQ(localqm::putMessage(queue, 100, md, "gave up", 7), Status::TIMED_OUT);
    holder.reset();
    ProcessResult other = tryPut("Q", "another process");
    EXPECT_TRUE(contains(other.out, "MQPUT ended with reason code 0\n")) << other.out;
    EXPECT_EQ(localqm::putMessage(queue, 100, md, "the same queue", 14), Status::OK);

    holder = std::make_unique<LockHolder>(lock);
    ASSERT_TRUE(holder->holds());
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.reset();
    });
    EXPECT_EQ(localqm::putMessage(queue, 100, md, "waited", 6), Status::OK);
    letGo.join();
    long long depth = 0;
    EXPECT_EQ(localqm::countMessages(queue, &depth), Status::OK);
    EXPECT_EQ(depth, 3);
}

// The bound is on waiting for the lock alone: a get into a reader that
// takes its time delivers all the same.
TEST_F(Outsiders, AGetIntoASlowReaderIsNoWaitForTheLock)
{
    put("Q", "slowly read");
    setLockTimeout(100);
    std::string fifo = folder.file("slow.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string read;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        read = readFile(fifo);
    });
    ProcessResult got = qm({"get", "QM", "Q", "--output", fifo});
    reader.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read, "slowly read");
}

// A queue too deep to clear or adopt in one hold of the lock: the long
// holder lets it go between batches, and the puts beside it get in, each
// acknowledged, rather than all waiting for the end.
class DeepQueue : public Outsiders {
  protected:
    static const int DEEP = 30000;
    void SetUp() override
    {
        qmOk({"create", "QM", "--lock-timeout", "1000"});
        qmOk({"define", "QM", "Q", "--max-depth", "999999"});
    }
    // Puts one message after another while the command runs, and says how
    // many it made.  None of them may have waited for most of the command:
    // it would have, had the lock been held throughout.
    int putsBeside(const std::vector<std::string> &args, ProcessResult *result)
    {
        std::atomic<bool> done{false};
        auto start = std::chrono::steady_clock::now();
        double took = 0;
        std::thread command([&] {
            *result = qm(args);
            took = secondsSince(start);
            done = true;
        });
        int made = 0;
        double longest = 0;
        while (!done) {
            auto putStart = std::chrono::steady_clock::now();
            ProcessResult r = tryPut("Q", "beside");
            longest = std::max(longest, secondsSince(putStart));
            EXPECT_TRUE(contains(r.out, "MQPUT ended with reason code 0\n")) << r.out;
            made++;
        }
        command.join();
        EXPECT_LT(longest, took / 2) << "a put waited " << longest << " s of the " << took << " s";
        return made;
    }
};

TEST_F(DeepQueue, AClearLetsThePutsBesideItIn)
{
    put("Q", "deep");
    std::string image = readFile(messages() + arrival(1));
    for (int i = 2; i <= DEEP; i++)
        writeFile(messages() + arrival(i), image);
    ProcessResult cleared;
    int made = putsBeside({"clear", "QM", "Q"}, &cleared);
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    long long removed = strtoll(cleared.out.c_str(), nullptr, 10);
    EXPECT_EQ(removed + strtoll(depth("Q").c_str(), nullptr, 10), DEEP + made)
        << cleared.out << "while " << made << " were put";
}

// An older store numbered its messages across priorities, so each has
// gaps.  The get that adopts them keeps their order, lets the puts in
// behind them, and when killed half-way leaves the rest to the next get.
TEST_F(DeepQueue, AnAdoptionKeepsTheOrderAndLetsThePutsBesideItIn)
{
    // Message i at arrival 2i - 1, written as the store writes them.
    MQMD md = MQMD_DEFAULT;
    for (int i = 1; i <= DEEP; i++) {
        std::string data = "m" + std::to_string(i);
        writeFile(messages() + arrival(2 * i - 1), messageFileOf(md, data));
    }
    {
        TracedProcess killed(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "QM", "Q", "--output", folder.file("killed")},
                             env(), folder.file("killed.out"));
        ASSERT_TRUE(killed.stopAfter(SYS_renameat2, 0, "", 100)) << "it adopted nothing";
        killed.kill();
    }
    ProcessResult first;
    int made = putsBeside({"get", "QM", "Q", "--output", folder.file("first")}, &first);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(readFile(folder.file("first")), "m1");

    // What the gets take next, in the order of the names.
    EXPECT_EQ(depth("Q"), std::to_string(DEEP - 1 + made) + "\n");
    std::vector<std::string> names = folderEntries(messages());
    std::sort(names.begin(), names.end());
    std::vector<std::string> waiting;
    for (const std::string &name : names) {
        std::string file = readFile(messages() + name);
        waiting.push_back(file.substr(localqm::MESSAGE_PREAMBLE_LENGTH));
    }
    std::vector<std::string> expected;
    for (int i = 2; i <= DEEP; i++)
        expected.push_back("m" + std::to_string(i));
    expected.insert(expected.end(), static_cast<size_t>(made), "beside");
    EXPECT_TRUE(waiting == expected) << waiting.size() << " waiting of " << expected.size();
}

// --- Other users --------------------------------------------------------

// Programs run as another user, from copies that user can reach.
class OtherUsers : public Outsiders {
  protected:
    std::unique_ptr<CopyForOtherUsers> brenquil;
    std::unique_ptr<CopyForOtherUsers> qmTool;
    void SetUp() override
    {
        if (geteuid() != 0 || access(SETPRIV, X_OK) != 0)
            GTEST_SKIP() << "needs root and setpriv to act as another user";
        Outsiders::SetUp();
        brenquil = std::make_unique<CopyForOtherUsers>(BRENQUIL_BINARY);
        qmTool = std::make_unique<CopyForOtherUsers>(BRENQUIL_QM_BINARY);
        for (const CopyForOtherUsers *copy : {brenquil.get(), qmTool.get()}) {
            if (!copy->whyNot().empty())
                GTEST_SKIP() << copy->whyNot();
        }
        ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
        std::string blocked = folderOthersCannotSearch(folder.path());
        if (!blocked.empty())
            GTEST_SKIP() << "others cannot search " << blocked << " to reach the root";
    }
    // argv[0] is brenquil or brenquil-qm; user holds setpriv's options.
    ProcessResult as(const std::vector<std::string> &user, std::vector<std::string> argv)
    {
        const CopyForOtherUsers &copy = argv[0] == "brenquil" ? *brenquil : *qmTool;
        argv[0] = copy.path();
        argv.insert(argv.begin(), user.begin(), user.end());
        argv.insert(argv.begin(), {"/usr/bin/timeout", "20", SETPRIV});
        std::vector<std::string> environment = env();
        environment.push_back(copy.env()[0]);
        return runProcess(argv[0], argv, environment);
    }
    // An input file anyone may read.
    std::string input(const std::string &bytes)
    {
        std::string path = folder.file("input." + std::to_string(puts++));
        writeFile(path, bytes);
        chmod(path.c_str(), 0644);
        return path;
    }
    const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    // Who owns each path below the manager, where it is not owner.
    std::string ownedByOthers(uid_t owner)
    {
        std::string found;
        for (const auto &entry : fs::recursive_directory_iterator(managerFolder())) {
            struct stat info;
            if (lstat(entry.path().c_str(), &info) == 0 && info.st_uid != owner)
                found += entry.path().string() + " is " + std::to_string(info.st_uid) + "'s\n";
        }
        return found;
    }
};

struct RootsWrite {
    const char *label;
    std::vector<std::string> removedFirst;        // in the queue's folder
    std::vector<std::vector<std::string>> byRoot; // "@IN": a file to put
    std::vector<std::string> byOwner;
    const char *ownerSees;
};

void PrintTo(const RootsWrite &row, std::ostream *out)
{
    *out << row.label;
}

class RootInAUsersStore : public OtherUsers, public ::testing::WithParamInterface<RootsWrite> {
  protected:
    // QM is made by nobody, in a root folder of nobody's.
    void SetUp() override
    {
        OtherUsers::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        fs::remove_all(root);
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(chown(root.c_str(), NOBODY, NOBODY), 0);
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"brenquil-qm", "create", "QM"},
              std::vector<std::string>{"brenquil-qm", "define", "QM", "Q"},
              std::vector<std::string>{"brenquil", "-f", input("the owner's"), "-m", "QM", "-q",
                                       "Q"}}) {
            ProcessResult r = as(nobody, command);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }
    std::vector<std::string> withInput(std::vector<std::string> argv)
    {
        for (std::string &arg : argv) {
            if (arg == "@IN")
                arg = input("root's");
        }
        return argv;
    }
};

// The documentation lets root use any user's manager: what root makes
// there becomes the owner's, and the owner goes on using it.
TEST_P(RootInAUsersStore, LeavesTheOwnerItsStore)
{
    for (const std::string &part : GetParam().removedFirst)
        fs::remove_all(queueFolder() + "/" + part);
    for (const std::vector<std::string> &command : GetParam().byRoot) {
        std::vector<std::string> argv = withInput(command);
        ProcessResult r = argv[0] == "brenquil" ? runProcess(BRENQUIL_BINARY, argv, env())
                                                : runProcess(BRENQUIL_QM_BINARY, argv, env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_FALSE(contains(r.out, "reason code 2")) << r.out;
    }
    EXPECT_EQ(ownedByOthers(NOBODY), "");
    ProcessResult seen = as(nobody, withInput(GetParam().byOwner));
    EXPECT_TRUE(contains(seen.out, GetParam().ownerSees)) << seen.out << seen.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outsiders, RootInAUsersStore,
    ::testing::Values(RootsWrite{"Put",
                                 {},
                                 {{"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q"}},
                                 {"brenquil-qm", "browse", "QM", "Q", "--json", "--data", "text"},
                                 "\"Data\":\"root's\""},
                      RootsWrite{"StopAndStart",
                                 {},
                                 {{"brenquil-qm", "stop", "QM"}, {"brenquil-qm", "start", "QM"}},
                                 {"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q"},
                                 "MQPUT ended with reason code 0\n"},
                      RootsWrite{"MakeItTheDefault",
                                 {},
                                 {{"brenquil-qm", "default", "QM"}},
                                 {"brenquil-qm", "default"},
                                 "QM\n"},
                      RootsWrite{"DefineAQueue",
                                 {},
                                 {{"brenquil-qm", "define", "QM", "Q2"}},
                                 {"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q2"},
                                 "MQPUT ended with reason code 0\n"},
                      // An older store has no lock, index, claimed/ or damaged/ yet.
                      RootsWrite{"PutToAnOlderStore",
                                 {"writers", "index", "claimed", "damaged"},
                                 {{"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q"}},
                                 {"brenquil", "-f", "@IN", "-m", "QM", "-q", "Q"},
                                 "MQPUT ended with reason code 0\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// Another user who is not root cannot give what they make to the owner:
// where the owner's modes let them in, they are refused before anything
// is written.
TEST_F(OtherUsers, ANonOwnerIsRefusedBeforeWritingInAPrivateStore)
{
    for (const auto &entry : fs::recursive_directory_iterator(root))
        chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    chmod(root.c_str(), 0777);
    put("Q", "the owner's");
    auto before = folderEntries(messages());
    const std::vector<std::string> stranger = {"--reuid=12345", "--regid=12345", "--clear-groups"};
    ProcessResult put =
        as(stranger, {"brenquil", "-f", input("a stranger's"), "-m", "QM", "-q", "Q"});
    EXPECT_TRUE(contains(put.out, "MQPUT ended with reason code 2035\n")) << put.out;
    ProcessResult defined = as(stranger, {"brenquil-qm", "define", "QM", "Q2"});
    EXPECT_TRUE(contains(defined.err, "permission denied")) << defined.err;
    ProcessResult stopped = as(stranger, {"brenquil-qm", "stop", "QM"});
    EXPECT_TRUE(contains(stopped.err, "permission denied")) << stopped.err;
    EXPECT_EQ(folderEntries(messages()), before);
    EXPECT_EQ(ownedByOthers(geteuid()), "");
}

// A member of a group's manager may write in it, not in the root: its
// delete is refused before anything is marked, and the manager stays
// whole.
class MembersDelete : public OtherUsers, public ::testing::WithParamInterface<bool> {};

TEST_P(MembersDelete, IsRefusedBeforeAnythingIsMarked)
{
    bool stopFirst = GetParam();
    struct group *nogroup = getgrgid(NOBODY);
    if (nogroup == nullptr)
        GTEST_SKIP() << "no group " << NOBODY;
    qmOk({"delete", "QM", "--force"});
    qmOk({"create", "QM", "--group", nogroup->gr_name});
    qmOk({"define", "QM", "Q"});
    put("Q", "kept");
    const std::vector<std::string> member = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    if (stopFirst) {
        ProcessResult stopped = as(member, {"brenquil-qm", "stop", "QM"});
        ASSERT_EQ(stopped.status, 0) << stopped.err;
    }
    // Forced either way: without it, the message it holds refuses it first.
    std::vector<std::string> deletion = {"brenquil-qm", "delete", "QM", "--force"};
    ProcessResult refused = as(member, deletion);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "permission denied")) << refused.err;

    EXPECT_FALSE(fs::exists(managerFolder() + "/deleted"));
    EXPECT_FALSE(fs::exists(queueFolder() + "/deleted"));
    EXPECT_TRUE(contains(qm({"list"}).out, stopFirst ? " local stopped " : " local running "))
        << qm({"list"}).out;
    EXPECT_EQ(depth("Q"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(Outsiders, MembersDelete, ::testing::Values(false, true),
                         [](const auto &info) {
                             return std::string(info.param ? "AfterAStop" : "Forced");
                         });

} // namespace
