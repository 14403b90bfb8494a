// brenquil-qm get made for loops on a local queue: --wait woken by a put,
// with or without inotify, several getters waiting at once, a claim that
// goes back; the drain into a folder; the selection by id.
#include "local_store.h"
#include "other_user.h"
#include "qm_fixture.h"
#include "traced_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Long enough for a getter to be waiting; if it is not yet, it takes the
// message at its first look, which the tests accept as well.
void letItWait()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

class Get : public Qm {
  protected:
    std::future<ProcessResult> getInBackground(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        std::vector<std::string> environment = env();
        return std::async(std::launch::async, [args, environment] {
            return runProcess(BRENQUIL_QM_BINARY, args, environment);
        });
    }
    // A message stored through the store itself, with the ids given.
    void store(const std::string &data, const std::string &msgId = "",
               const std::string &correlId = "", int priority = 0,
               const std::string &queueName = "Q")
    {
        localqm::Queue queue;
        ASSERT_EQ(openQueueAt(root, "QM", queueName, &queue), util::Status::OK);
        MQMD md = MQMD_DEFAULT;
        md.Priority = priority;
        memcpy(md.MsgId, msgId.data(), std::min(msgId.size(), sizeof md.MsgId));
        memcpy(md.CorrelId, correlId.data(), std::min(correlId.size(), sizeof md.CorrelId));
        ASSERT_EQ(localqm::putMessage(queue, 100, md, data.data(), data.size()), util::Status::OK);
    }
    std::vector<std::string> drained()
    {
        std::vector<std::string> data;
        for (ProcessResult r = qm({"get", "QM", "Q", "-o", "-"}); r.status == 0;
             r = qm({"get", "QM", "Q", "-o", "-"}))
            data.push_back(r.out);
        return data;
    }
};

// A get streams the data in pieces and knows its checksum only after the
// last: a message damaged past its first piece goes aside, and none of it
// is delivered as good.  A file that stood at the output stays as it was;
// standard output, which cannot be taken back, gets only the good message
// after it.
TEST_F(Get, AMessageDamagedPastItsFirstPieceIsNeverDeliveredAsGood)
{
    const std::string big(3 * localqm::MessageData::PIECE + 17, 'x');
    const std::string messages =
        localqm::queueFolder(registry::managerFolder(root, "QM"), "Q") + "/msg";
    auto damageTheFirst = [&] {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(messages))
            names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        ASSERT_FALSE(names.empty());
        std::fstream file(names[0], std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-5, std::ios::end);
        file.put('y');
    };
    const std::string output = folder.file("out");
    writeFile(output, "there before");
    store(big);
    damageTheFirst();
    ProcessResult toFile = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(toFile.status, 3) << toFile.err;
    EXPECT_NE(toFile.err.find("is damaged (data checksum mismatch): moved aside"),
              std::string::npos)
        << toFile.err;
    EXPECT_EQ(readFile(output), "there before");
    for (const auto &entry : fs::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".brenquil-qm-get.", 0), 0u)
            << "a temporary was left: " << entry.path();

    store(big);
    damageTheFirst();
    store("good");
    ProcessResult toStandardOutput = qm({"get", "QM", "Q", "--output", "-"});
    EXPECT_EQ(toStandardOutput.status, 0) << toStandardOutput.err;
    EXPECT_EQ(toStandardOutput.out, "good");
    EXPECT_NE(toStandardOutput.err.find("is damaged (data checksum mismatch)"), std::string::npos)
        << toStandardOutput.err;
    EXPECT_EQ(qm({"depth", "QM", "Q", "--damaged"}).out, "2\n");
}

// The waiter holds no lock: the put beside it goes through at once, and
// wakes it at once, far sooner than its look every few seconds would.
TEST_F(Get, WaitIsWokenByAPutAndHoldsNoLock)
{
    auto started = Clock::now();
    ProcessResult empty = qm({"get", "QM", "Q", "-o", "-", "--wait", "1"});
    EXPECT_EQ(empty.status, 3);
    EXPECT_EQ(empty.err, "brenquil-qm: queue Q on QM is empty (waited 1 s)\n");
    EXPECT_GE(secondsSince(started), 0.9) << "it waited";

    auto getter = getInBackground({"get", "QM", "Q", "-o", "-", "--wait", "60"});
    letItWait();
    auto putAt = Clock::now();
    put("Q", "awaited");
    double putSeconds = secondsSince(putAt);
    ProcessResult got = getter.get();
    double woken = secondsSince(putAt);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "awaited");
    EXPECT_LT(putSeconds, 2.0) << "the put waited for the waiter's lock";
    EXPECT_LT(woken, 2.0) << "woken by its safety look, not by the put";
}

// Where inotify cannot be had, a bounded poll finds the message.  The
// getter runs as a user of its own whose inotify instances a process of
// the test holds, all of them, which leaves every other user's alone.
TEST_F(Get, WaitWithoutInotifyPollsAndFindsThePut)
{
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to use up another user's inotify instances";
    long most = 0;
    FILE *limit = fopen("/proc/sys/fs/inotify/max_user_instances", "r");
    ASSERT_NE(limit, nullptr);
    ASSERT_EQ(fscanf(limit, "%ld", &most), 1);
    fclose(limit);
    if (most > 65536)
        GTEST_SKIP() << "max_user_instances is " << most << ": too many to hold";
    CopyForOtherUsers tool(BRENQUIL_QM_BINARY);
    if (!tool.whyNot().empty())
        GTEST_SKIP() << tool.whyNot();
    const uid_t user = 3900000000u + static_cast<uid_t>(getpid() % 100000);
    const std::string userName = std::to_string(user);
    std::string home = folder.file("theirs");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
    std::string blocked = folderOthersCannotSearch(folder.path());
    if (!blocked.empty())
        GTEST_SKIP() << "the user cannot search " << blocked;
    std::vector<std::string> environment = tool.env();
    environment.push_back("BRENQUIL_QM_ROOT=" + home + "/qmgrs");
    auto asUser = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {SETPRIV, "--reuid=" + userName, "--regid=" + userName,
                                         "--clear-groups", tool.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(SETPRIV, argv, environment);
    };
    ASSERT_EQ(asUser({"create", "THEIRS"}).status, 0);
    ASSERT_EQ(asUser({"define", "THEIRS", "Q"}).status, 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        struct rlimit files = {static_cast<rlim_t>(most + 64), static_cast<rlim_t>(most + 64)};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setresgid(user, user, user) != 0 ||
            setresuid(user, user, user) != 0)
            _exit(1);
        long held = 0;
        while (inotify_init1(IN_CLOEXEC) >= 0)
            held++;
        char refused = errno == EMFILE && held == most ? 'y' : 'n';
        if (write(ready[1], &refused, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char refused = '?';
    ASSERT_EQ(read(ready[0], &refused, 1), 1);
    close(ready[0]);
    EXPECT_EQ(refused, 'y') << "the user's inotify instances were not all taken";

    auto getter = std::async(std::launch::async, [&] {
        return asUser({"get", "THEIRS", "Q", "-o", "-", "--wait", "60"});
    });
    letItWait();
    std::string input = home + "/input";
    writeFile(input, "polled for");
    ASSERT_EQ(chown(input.c_str(), user, user), 0);
    auto putAt = Clock::now();
    EXPECT_EQ(asUser({"put", "THEIRS", "Q", input}).status, 0);
    ProcessResult got = getter.get();
    double found = secondsSince(putAt);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "polled for");
    EXPECT_LT(found, 2.0) << "found by its safety look, not by its poll";
}

// No message goes to two of them, and each gets one.
TEST_F(Get, SeveralWaitingGettersTakeAMessageEach)
{
    std::vector<std::future<ProcessResult>> getters;
    for (int i = 0; i < 4; i++)
        getters.push_back(getInBackground({"get", "QM", "Q", "-o", "-", "--wait", "60"}));
    letItWait();
    std::vector<std::string> files;
    for (int i = 0; i < 4; i++) {
        files.push_back(folder.file("m" + std::to_string(i)));
        writeFile(files.back(), "message " + std::to_string(i));
    }
    std::vector<std::string> args = {"put", "QM", "Q"};
    args.insert(args.end(), files.begin(), files.end());
    qmOk(args);
    std::multiset<std::string> got;
    for (auto &getter : getters) {
        ProcessResult r = getter.get();
        EXPECT_EQ(r.status, 0) << r.err;
        got.insert(r.out);
    }
    EXPECT_EQ(got,
              (std::multiset<std::string>{"message 0", "message 1", "message 2", "message 3"}));
    EXPECT_EQ(depth("Q"), "0\n");
}

// The only message is claimed by a get that then fails (or is killed):
// it goes back to the queue, and the waiter takes it.
TEST_F(Get, AClaimThatGoesBackWakesAWaiter)
{
    for (bool killed : {false, true}) {
        put("Q", "back again");
        TracedProcess first(BRENQUIL_QM_BINARY,
                            {"brenquil-qm", "get", "QM", "Q", "-o", folder.file("none/out")}, env(),
                            folder.file("first.out"));
        // Claimed (moved into claimed/), and the queue's lock let go.
        ASSERT_TRUE(first.stopAfter(SYS_renameat2, 0, "", 1));
        ASSERT_TRUE(first.stopAfter(SYS_fcntl, 0, "", 1));
        auto waiter = getInBackground({"get", "QM", "Q", "-o", "-", "--wait", "60"});
        letItWait();
        auto back = Clock::now();
        if (killed) {
            first.kill();
        } else {
            EXPECT_EQ(first.finish(), 1);
        }
        ProcessResult got = waiter.get();
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "back again") << got.err;
        EXPECT_LT(secondsSince(back), 2.0) << (killed ? "killed" : "failed") << got.err;
    }
}

// Every message as a file named by its MsgId, never over another file: a
// repeated MsgId, or a file there before (data or descriptor), gets the
// next suffix.
TEST_F(Get, DrainWritesEachMessageBesideItsDescriptorAndReplacesNothing)
{
    const std::string id = "repeated.id.of.24.bytes!";
    const std::string hex = hexOf(id);
    store("first", id);
    store("second", "another id");
    store("third", id);
    store("fourth", id);
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    writeFile(out + "/" + hex + ".1", "there before");
    writeFile(out + "/" + hex + ".2.json", "a descriptor alone");

    ProcessResult r = qm({"get", "QM", "Q", "--all", "--output-dir", out + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string other = hexOf(std::string("another id") + std::string(14, '\0'));
    const struct {
        std::string name;
        std::string data;
    } written[] = {
        {hex, "first"}, {other, "second"}, {hex + ".3", "third"}, {hex + ".4", "fourth"}};
    std::string said;
    for (const auto &w : written) {
        said += std::to_string(w.data.size()) + " bytes written to " + out + "/" + w.name + "\n";
        EXPECT_EQ(readFile(out + "/" + w.name), w.data) << w.name;
        std::string json = readFile(out + "/" + w.name + ".json");
        EXPECT_EQ(jsonField(json, "DataLength"), std::to_string(w.data.size())) << json;
        EXPECT_EQ(jsonField(json, "MsgId"), w.name.substr(0, 48)) << json;
    }
    EXPECT_EQ(r.out, said);
    EXPECT_EQ(readFile(out + "/" + hex + ".1"), "there before");
    EXPECT_EQ(readFile(out + "/" + hex + ".2.json"), "a descriptor alone");
    EXPECT_EQ(folderEntries(out).size(), 10u);
    EXPECT_EQ(depth("Q"), "0\n");

    ProcessResult again = qm({"get", "QM", "Q", "--all", "--output-dir", out, "--wait", "1"});
    EXPECT_EQ(again.status, 3) << "an empty queue drained";
    ProcessResult nowhere = qm({"get", "QM", "Q", "--all", "--output-dir", folder.file("none")});
    EXPECT_EQ(nowhere.status, 3) << "an empty queue is said before any folder is needed";
    put("Q", "kept");
    nowhere = qm({"get", "QM", "Q", "--all", "--output-dir", folder.file("none")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "brenquil-qm: get from Q on QM: cannot write in " + folder.file("none") +
                               ": No such file or directory\n");
    EXPECT_EQ(depth("Q"), "1\n");
}

// A get by id takes the first message with it, wherever it is, and leaves
// the others in their order.
TEST_F(Get, ByIdTakesTheFirstMessageWithItAndKeepsTheOrderOfTheRest)
{
    store("1", "a", "x", 0);
    store("2", "b", "y", 5);
    store("3", "c", "x", 0);
    store("4", "b", "z", 0);
    store("5", "d", "x", 0);
    const struct {
        std::vector<std::string> by;
        int status;
        std::string got;
        std::vector<std::string> left; // in delivery order
    } cases[] = {
        {{"--correlation-id", hexOf("x" + std::string(23, '\0'))}, 0, "1", {"2", "3", "4", "5"}},
        {{"--msgid", hexOf("b" + std::string(23, '\0'))}, 0, "2", {"1", "3", "4", "5"}},
        {{"--msgid", hexOf("d" + std::string(23, '\0'))}, 0, "5", {"2", "1", "3", "4"}},
        {{"--correlation-id", hexOf("z" + std::string(23, '\0'))}, 0, "4", {"2", "1", "3", "5"}},
        {{"--msgid", hexOf("e" + std::string(23, '\0'))}, 3, "", {"2", "1", "3", "4", "5"}},
    };
    for (const auto &c : cases) {
        qmOk({"clear", "QM", "Q"});
        store("1", "a", "x", 0);
        store("2", "b", "y", 5);
        store("3", "c", "x", 0);
        store("4", "b", "z", 0);
        store("5", "d", "x", 0);
        std::vector<std::string> args = {"get", "QM", "Q", "-o", "-"};
        args.insert(args.end(), c.by.begin(), c.by.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << c.by[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.got) << c.by[1];
        EXPECT_EQ(depth("Q"), std::to_string(c.left.size()) + "\n") << c.by[1];
        EXPECT_EQ(drained(), c.left) << c.by[1];
    }
    ProcessResult none =
        qm({"get", "QM", "Q", "-o", "-", "--msgid", hexOf("e" + std::string(23, '\0'))});
    EXPECT_EQ(none.err, "brenquil-qm: no message with MsgId " + hexOf("e" + std::string(23, '\0')) +
                            " on queue Q\n");

    // A damaged message before it is left to the get that meets it.
    qmOk({"define", "QM", "D"});
    store("good", "a", "", 0, "D");
    writeFile(queueFolder("QM", "D") + "/msg/9-00000000000000000002.msg", "not a message");
    store("wanted", "w", "", 0, "D");
    ProcessResult byId =
        qm({"get", "QM", "D", "-o", "-", "--msgid", hexOf("w" + std::string(23, '\0'))});
    EXPECT_EQ(byId.status, 0) << byId.err;
    EXPECT_EQ(byId.out, "wanted");
    EXPECT_EQ(depth("D"), "2\n");
    EXPECT_EQ(qm({"get", "QM", "D", "-o", "-"}).out, "good");
    ProcessResult damaged = qm({"get", "QM", "D", "-o", "-"});
    EXPECT_EQ(damaged.status, 3);
    EXPECT_NE(damaged.err.find("is damaged"), std::string::npos) << damaged.err;
}

} // namespace
