// The local queue manager under crashes, races, a full disk, missing
// permissions and a damaged store, driven through the real programs.
#include "local_store.h"
#include "mqi/mqi.h"
#include "other_user.h"
#include "process.h"
#include "qm_fixture.h"
#include "small_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using util::Status;

class Reliability : public Store {
  protected:
    ProcessResult put(const std::string &file, const std::string &manager,
                      const std::string &queue) const
    {
        return brenquil(file, manager, queue);
    }
    std::string pattern(size_t size, unsigned seed) const
    {
        std::string bytes(size, '\0');
        std::mt19937 random(seed);
        for (char &b : bytes)
            b = static_cast<char>(random());
        return bytes;
    }
    // Every visible message is whole and holds exactly expected; returns
    // how many there are.
    size_t checkMessages(const std::string &queue, const std::string &expected,
                         std::set<std::string> *ids = nullptr) const
    {
        std::string folder = queueFolder("QM", queue);
        for (const auto &entry : std::filesystem::directory_iterator(folder + "/msg")) {
            std::string name = entry.path().filename();
            EXPECT_EQ(name.size(), 26u) << "only message files in msg/: " << name;
            EXPECT_EQ(name.substr(22), ".msg") << name;
        }
        std::vector<std::string> names;
        localqm::Queue opened;
        EXPECT_EQ(openQueueAt(root, "QM", queue, &opened), Status::OK);
        EXPECT_EQ(localqm::listMessages(opened, &names), Status::OK);
        for (const std::string &name : names) {
            MQMD md;
            std::string data;
            std::string problem;
            EXPECT_EQ(localqm::readMessage(opened, name, &md, &data, &problem), Status::OK)
                << name << ": " << problem;
            EXPECT_TRUE(data == expected) << name << " holds " << data.size() << " bytes";
            if (ids != nullptr)
                ids->insert(std::string(reinterpret_cast<char *>(md.MsgId), 24));
        }
        return names.size();
    }
};

// Starts path with its output thrown away.  A traced child stops at its
// exec and then wherever this process lets it (ptrace).
pid_t startQuietly(const std::string &path, const std::vector<std::string> &argv,
                   const std::string &rootVariable, bool traced = false)
{
    // LeakSanitizer cannot stop a process that is already traced.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string withoutLeakCheck = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("BRENQUIL_QM_ROOT", rootVariable.c_str(), 1);
        if (traced) {
            setenv("ASAN_OPTIONS", withoutLeakCheck.c_str(), 1);
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit(126);
        }
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    return child;
}

// A put that stops at every entry to and exit from a system call, so that
// it can be killed at a chosen step of its progress whatever the load of
// the machine: a killer racing a free-running put on two busy cores often
// comes too late.
class TracedPut {
  public:
    TracedPut(const std::vector<std::string> &argv, const std::string &root)
        : child_(startQuietly(argv[0], argv, root, true))
    {
        // The first stop is the exec's SIGTRAP, not passed on.
        bool stopped = waitpid(child_, &status_, 0) == child_ && WIFSTOPPED(status_);
        if (!stopped || ptrace(PTRACE_SETOPTIONS, child_, nullptr,
                               asData(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
            if (stopped) {
                ::kill(child_, SIGKILL);
                waitpid(child_, &status_, 0);
            }
            child_ = -1;
        }
    }
    TracedPut(const TracedPut &) = delete;
    TracedPut &operator=(const TracedPut &) = delete;
    ~TracedPut()
    {
        if (running())
            kill();
    }
    // False when the child could not be traced (the status says why).
    bool started() const { return child_ > 0; }
    pid_t pid() const { return child_; }
    bool running() const { return started() && WIFSTOPPED(status_); }
    int status() const { return status_; }
    int stops() const { return stops_; }

    // Lets the put run to its next stop; false once it has ended.
    bool step()
    {
        int signal = 0;
        while (running()) {
            if (ptrace(PTRACE_SYSCALL, child_, nullptr, asData(signal)) != 0 ||
                waitpid(child_, &status_, 0) != child_)
                return false;
            if (!WIFSTOPPED(status_))
                return false;
            if (WSTOPSIG(status_) == (SIGTRAP | 0x80)) {
                stops_++;
                return true;
            }
            signal = WSTOPSIG(status_); // a signal of its own: deliver it
        }
        return false;
    }
    // Kills the put where it stands, or after letting it go on: a long
    // write or flush that it is entering is then cut short part of the way.
    void kill(bool intoTheCall = false)
    {
        if (intoTheCall)
            ptrace(PTRACE_CONT, child_, nullptr, nullptr);
        ::kill(child_, SIGKILL);
        while (waitpid(child_, &status_, 0) == child_ && WIFSTOPPED(status_))
            ptrace(PTRACE_CONT, child_, nullptr, nullptr);
    }
    bool killed() const { return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }

  private:
    // ptrace takes its number arguments in a pointer.
    static void *asData(long value)
    {
        return reinterpret_cast<void *>(value); // NOLINT(performance-no-int-to-ptr)
    }
    pid_t child_;
    int status_ = 0;
    int stops_ = 0;
};

std::set<std::string> entriesOf(const std::string &folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename());
    return names;
}

// Whether the process holds open the message it is writing, which has no
// name until it is whole: a file of tmp/, or one without a name made in
// msg/ (its link reads "msg/#<inode> (deleted)").
bool writesInto(pid_t pid, const std::string &queue)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::string tmp = queue + "/tmp/";
    std::string unnamed = queue + "/msg/#";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.compare(0, tmp.size(), tmp) == 0 ||
            (target.compare(0, unnamed.size(), unnamed) == 0 &&
             target.size() > unnamed.size() + 10 &&
             target.compare(target.size() - 10, 10, " (deleted)") == 0))
            return true;
    }
    return false;
}

TEST_F(Reliability, PutsKilledAtRandomMomentsLeaveOnlyWholeMessages)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "NP.Q", "--max-msg-length", "16777216"});
    qmOk({"define", "QM", "P.Q", "--max-msg-length", "16777216", "--default-persistence", "yes"});
    std::string input = folder.file("eight-mib.bin");
    std::string content = pattern(8 << 20, 1);
    writeFile(input, content);
    std::mt19937 random(20261222);

    int killed = 0;
    for (const char *queue : {"NP.Q", "P.Q"}) {
        std::vector<std::string> argv = {BRENQUIL_BINARY, "-f", input, "-m", "QM", "-q", queue};
        std::string queuePath = std::filesystem::canonical(queueFolder("QM", queue));
        std::string tmp = queuePath + "/tmp";

        // One put followed to its end: how many stops it makes, and from
        // which to which it writes its message.
        int writingFrom = -1;
        int writingTo = -1;
        int stops = 0;
        {
            TracedPut whole(argv, root);
            ASSERT_TRUE(whole.started()) << "the put cannot be traced here (ptrace refused: exit "
                                         << WEXITSTATUS(whole.status()) << ")";
            while (whole.step()) {
                bool writing = writesInto(whole.pid(), queuePath);
                if (writing && writingFrom < 0)
                    writingFrom = whole.stops();
                if (!writing && writingFrom >= 0 && writingTo < 0)
                    writingTo = whole.stops();
            }
            ASSERT_TRUE(WIFEXITED(whole.status()) && WEXITSTATUS(whole.status()) == 0)
                << "status " << whole.status();
            stops = whole.stops();
            ASSERT_EQ(checkMessages(queue, content), 1u);
            qmOk({"clear", "QM", queue});
        }
        ASSERT_GT(stops, 10);
        if (writingTo < 0)
            writingTo = stops;
        std::uniform_int_distribution<int> anywhere(1, stops - 1);
        std::uniform_int_distribution<int> whileWriting(std::max(1, writingFrom - 2),
                                                        std::min(stops - 1, writingTo + 2));

        // At least 60 puts killed before their end on each queue, two in
        // three of them aimed at the writing of the message, and at least
        // 20 caught there: a put that does little outside its writing
        // leaves a narrow aim, and takes more rounds.
        int killedHere = 0;
        int caughtWriting = 0;
        for (int round = 0; (killedHere < 60 || caughtWriting < 20) && round < 300; round++) {
            bool aimAtWriting = writingFrom >= 0 && round % 3 != 0;
            int target = aimAtWriting ? whileWriting(random) : anywhere(random);
            {
                TracedPut traced(argv, root);
                ASSERT_TRUE(traced.started());
                while (traced.stops() < target && traced.step()) {
                }
                bool writing = traced.running() && writesInto(traced.pid(), queuePath);
                if (traced.running())
                    traced.kill(random() % 2 == 0);
                killedHere += traced.killed() ? 1 : 0;
                caughtWriting += writing && traced.killed() ? 1 : 0;
            }
            size_t whole = checkMessages(queue, content);
            ProcessResult depth = qm({"depth", "QM", queue});
            EXPECT_EQ(depth.out, std::to_string(whole) + "\n") << "the depth counts whole ones";
            for (const char *aside : {"/claimed", "/damaged"}) {
                EXPECT_TRUE(entriesOf(queueFolder("QM", queue) + aside).empty())
                    << "a killed put leaves nothing in " << aside;
            }
            if (round % 10 == 9) {
                // A put that runs to its end clears what the dead ones left.
                ASSERT_EQ(put(input, "QM", queue).status, 0);
                EXPECT_TRUE(std::filesystem::is_empty(tmp));
                checkMessages(queue, content);
                qmOk({"clear", "QM", queue});
            }
        }
        EXPECT_GE(killedHere, 60) << queue;
        EXPECT_GE(caughtWriting, 20) << queue << ": puts killed while writing their message";
        killed += killedHere;
    }
    EXPECT_GE(killed, 100) << "most puts must really be killed mid-way";
}

// Runs processes x putsEach puts of input at once; returns their outputs.
std::vector<std::string> racePuts(int processes, int putsEach,
                                  const std::function<ProcessResult()> &putOnce)
{
    std::vector<std::string> outputs(static_cast<size_t>(processes * putsEach));
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < putsEach; i++) {
                ProcessResult r = putOnce();
                outputs[static_cast<size_t>(p * putsEach + i)] = r.out + r.err;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return outputs;
}

size_t count(const std::vector<std::string> &outputs, const std::string &line)
{
    size_t n = 0;
    for (const std::string &out : outputs)
        n += out.find(line) != std::string::npos;
    return n;
}

TEST_F(Reliability, ThirtyTwoProcessesPuttingAtOnceLoseNothing)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "BUSY.Q"});
    qmOk({"define", "QM", "CAPPED.Q", "--max-depth", "300"});
    std::string input = folder.file("message.bin");
    std::string content = pattern(3000, 2);
    writeFile(input, content);

    std::vector<std::string> all = racePuts(32, 25, [&] { return put(input, "QM", "BUSY.Q"); });
    EXPECT_EQ(count(all, "MQPUT ended with reason code 0\n"), 800u);
    std::set<std::string> ids;
    EXPECT_EQ(checkMessages("BUSY.Q", content, &ids), 800u);
    EXPECT_EQ(ids.size(), 800u) << "every message id is distinct";

    std::vector<std::string> capped =
        racePuts(32, 25, [&] { return put(input, "QM", "CAPPED.Q"); });
    EXPECT_EQ(count(capped, "MQPUT ended with reason code 0\n"), 300u);
    EXPECT_EQ(count(capped, "MQPUT ended with reason code 2053\n"), 500u);
    EXPECT_EQ(checkMessages("CAPPED.Q", content), 300u);
    EXPECT_TRUE(std::filesystem::is_empty(queueFolder("QM", "CAPPED.Q") + "/tmp"));
}

TEST_F(Reliability, FullFileSystemRefusesThePutAndRecoversOnceThereIsRoom)
{
    SmallFileSystem small(folder.file("small"), "4m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot() << "; run the suite as root to cover 2056";
    root = folder.file("small") + "/qmgrs";
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q", "--max-msg-length", "104857600"});
    std::string input = folder.file("three-mib.bin");
    std::string content = pattern(3 << 20, 3);
    writeFile(input, content);

    EXPECT_NE(put(input, "QM", "Q").out.find("MQPUT ended with reason code 0\n"),
              std::string::npos);
    ProcessResult full = put(input, "QM", "Q");
    EXPECT_NE(full.out.find("MQPUT ended with reason code 2056\n"), std::string::npos) << full.out;
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(checkMessages("Q", content), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(queueFolder("QM", "Q") + "/tmp")) << "no partial file";

    // Fill what is left to the last byte, so that the write itself fails.
    std::string filler = folder.file("small") + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    std::string tiny = folder.file("tiny.bin");
    writeFile(tiny, "tiny");
    EXPECT_NE(put(tiny, "QM", "Q").out.find("MQPUT ended with reason code 2056\n"),
              std::string::npos);
    unlink(filler.c_str());

    qmOk({"clear", "QM", "Q"});
    EXPECT_NE(put(input, "QM", "Q").out.find("MQPUT ended with reason code 0\n"),
              std::string::npos);
    EXPECT_EQ(checkMessages("Q", content), 1u);
}

TEST_F(Reliability, FoldersTheUserMayNotUseAreNotAuthorizedAndNothingIsWritten)
{
    // Root ignores file modes: then the program runs as an unprivileged user.
    bool asRoot = geteuid() == 0;
    std::vector<std::string> runner;
    std::string program = BRENQUIL_BINARY;
    std::vector<std::string> userEnv = env();
    std::unique_ptr<CopyForOtherUsers> copy;
    if (asRoot) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv to drop privileges";
        runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        chmod(folder.path().c_str(), 0755);
        std::string blocked = folderOthersCannotSearch(folder.path());
        if (!blocked.empty())
            GTEST_SKIP() << "the user cannot search " << blocked << " to reach the queues";
        // The build tree may sit in a folder the user cannot reach.
        copy = std::make_unique<CopyForOtherUsers>(BRENQUIL_BINARY);
        if (!copy->whyNot().empty())
            GTEST_SKIP() << copy->whyNot();
        program = copy->path();
        for (const std::string &entry : copy->env())
            userEnv.push_back(entry);
    }
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "data");
    chmod(input.c_str(), 0644);
    auto putAsUser = [&] {
        std::vector<std::string> argv = runner;
        for (const char *arg : {program.c_str(), "-f", input.c_str(), "-m", "QM", "-q", "Q"})
            argv.push_back(arg);
        return runProcess(argv[0], argv, userEnv);
    };
    std::string managerFolder = registry::managerFolder(root, "QM");
    std::string queue = queueFolder("QM", "Q");

    // The store is private to its owner: another user cannot even connect.
    if (!asRoot) {
        ASSERT_EQ(chmod(managerFolder.c_str(), 0), 0);
    }
    ProcessResult noManager = putAsUser();
    EXPECT_EQ(noManager.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2035\n")
        << noManager.err;
    EXPECT_EQ(noManager.status, 2035 & 0xFF);

    // Opened up as far as the queue's folders, which stay the owner's: as
    // root they belong to root, so the user cannot write them; as a user,
    // take the write bit away.
    for (const std::string &path : {root, managerFolder, managerFolder + "/queues", queue})
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    ASSERT_EQ(chmod((managerFolder + "/qmgr.conf").c_str(), 0644), 0);
    if (!asRoot) {
        ASSERT_EQ(chmod((queue + "/msg").c_str(), 0555), 0);
    }
    ProcessResult noQueue = putAsUser();
    EXPECT_NE(noQueue.out.find("MQOPEN ended with reason code 2035\n"
                               "unable to open queue for output\n"),
              std::string::npos)
        << noQueue.out << noQueue.err;
    chmod((queue + "/msg").c_str(), 0755);
    EXPECT_TRUE(std::filesystem::is_empty(queue + "/msg"));
    EXPECT_TRUE(std::filesystem::is_empty(queue + "/tmp"));
}

TEST_F(Reliability, DamagedMessageFilesAreReportedClearlyAndNeverCrashTheTools)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "a good message");
    ASSERT_EQ(put(input, "QM", "Q").status, 0);
    std::string msg = queueFolder("QM", "Q") + "/msg/";
    std::vector<std::string> good;
    localqm::Queue opened;
    ASSERT_EQ(openQueueAt(root, "QM", "Q", &opened), Status::OK);
    ASSERT_EQ(localqm::listMessages(opened, &good), Status::OK);
    std::string image = readFile(msg + good[0]);

    // Priority 9 names sort first, so get meets a damaged one first.
    const struct {
        const char *name;
        std::string bytes;
        const char *says;
    } damaged[] = {
        {"0-00000000000000000001.msg", image.substr(0, image.size() - 3), "truncated"},
        {"0-00000000000000000002.msg", std::string(image.size(), '\0'), "bad magic"},
        {"0-00000000000000000003.msg", pattern(5000, 4), "bad magic"},
        {"0-00000000000000000004.msg", "", "truncated"},
    };
    for (const auto &d : damaged)
        writeFile(msg + d.name, d.bytes);
    ASSERT_EQ(symlink("/etc/passwd", (msg + "0-00000000000000000005.msg").c_str()), 0);

    for (const std::vector<std::string> &browse :
         {std::vector<std::string>{"browse", "QM", "Q"},
          std::vector<std::string>{"browse", "QM", "Q", "--json", "--data", "base64"}}) {
        ProcessResult r = qm(browse);
        EXPECT_TRUE(r.exited) << "no signal";
        EXPECT_EQ(r.status, 1);
        for (const auto &d : damaged) {
            size_t at = r.err.find(d.name);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find(d.says), std::string::npos)
                << r.err;
        }
        EXPECT_NE(r.err.find("0-00000000000000000005.msg"), std::string::npos) << "the link";
        bool goodShown = r.out.find(good[0]) != std::string::npos ||
                         r.out.find("\"DataLength\":14") != std::string::npos;
        EXPECT_TRUE(goodShown) << "the good message is still shown: " << r.out;
    }

    // A get moves each damaged message aside with a line of its own and
    // delivers the good one behind them.
    std::string output = folder.file("got.bin");
    ProcessResult got = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(readFile(output), "a good message");
    for (const auto &d : damaged) {
        size_t at = got.err.find(d.name);
        ASSERT_NE(at, std::string::npos) << got.err;
        EXPECT_NE(got.err.substr(at, got.err.find('\n', at) - at).find(d.says), std::string::npos)
            << got.err;
        EXPECT_NE(access((msg + d.name).c_str(), F_OK), 0) << "moved out of msg/";
    }
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 5) << got.err;
    EXPECT_EQ(access("/etc/passwd", R_OK), 0) << "the link's target is untouched";
    std::string aside = queueFolder("QM", "Q") + "/damaged";
    size_t movedAside = 0;
    for (const auto &entry : std::filesystem::directory_iterator(aside))
        movedAside += entry.path().filename().string().substr(0, 2) == "0-";
    EXPECT_EQ(movedAside, 5u);

    ProcessResult browse = qm({"browse", "QM", "Q"});
    EXPECT_EQ(std::count(browse.err.begin(), browse.err.end(), '\n'), 5)
        << "browse lists what was moved aside: " << browse.err;
    ProcessResult cleared = qm({"clear", "QM", "Q"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_TRUE(std::filesystem::is_empty(aside)) << "clear empties the damaged messages";
    EXPECT_EQ(qm({"get", "QM", "Q", "--output", output}).status, 3) << "nothing left";
}

} // namespace
