// The local store attacked as an outsider would: another local user, a
// damaged store, and commands stopped between two of their system calls.
#include "local_store.h"
#include "mqi/mqi.h"
#include "mqirules/names.h"
#include "other_user.h"
#include "process.h"
#include "qm_fixture.h"
#include "small_file_system.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <grp.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using util::Status;

const uid_t NOBODY = 65534;

class StoreAttack : public Store {
  protected:
    ProcessResult put(const std::string &file, const std::string &queue = "Q") const
    {
        return brenquil(file, "QM", queue);
    }
    std::string queueFolder(const std::string &queue = "Q") const
    {
        return Store::queueFolder("QM", queue);
    }
    // A program run as another user, given by setpriv's options; bounded
    // in time so that a wait on someone else shows as status 124.
    ProcessResult runAs(const std::vector<std::string> &user,
                        const std::vector<std::string> &command,
                        const std::vector<std::string> &extraEnv = {}) const
    {
        std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/setpriv"};
        argv.insert(argv.end(), user.begin(), user.end());
        argv.insert(argv.end(), command.begin(), command.end());
        std::vector<std::string> environment = env();
        environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
        return runProcess(argv[0], argv, environment);
    }
    static bool canSwitchUsers()
    {
        return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0 &&
               access("/usr/bin/timeout", X_OK) == 0;
    }
};

// The file's content, or nothing when it is not there.
std::string contentOf(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0 ? readFile(path) : std::string();
}

mode_t modeOf(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A manager given to a group is for the members of that group: they
// connect, put and get like its owner.
TEST_F(StoreAttack, MembersOfTheGroupUseASharedManager)
{
    if (!canSwitchUsers())
        GTEST_SKIP() << "needs root and setpriv to act as a member of the group";
    struct group *entry = getgrgid(0);
    ASSERT_NE(entry, nullptr);
    std::string group = entry->gr_name;
    ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
    qmOk({"create", "QM", "--group", group});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "from a member");
    ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    std::string output = folder.file("out");
    ASSERT_EQ(mkdir(output.c_str(), 0777), 0);
    ASSERT_EQ(chmod(output.c_str(), 0777), 0);

    // The build tree may sit in a folder the member cannot reach.
    CopyForOtherUsers brenquil(BRENQUIL_BINARY);
    CopyForOtherUsers qmTool(BRENQUIL_QM_BINARY);
    for (const CopyForOtherUsers *copy : {&brenquil, &qmTool}) {
        if (!copy->whyNot().empty())
            GTEST_SKIP() << copy->whyNot();
    }
    std::string blocked = folderOthersCannotSearch(folder.path());
    if (!blocked.empty())
        GTEST_SKIP() << "a member cannot search " << blocked << " to reach the root";
    const std::vector<std::string> member = {"--reuid=65534", "--regid=65534", "--groups=0"};
    ProcessResult put =
        runAs(member, {brenquil.path(), "-f", input, "-m", "QM", "-q", "Q"}, brenquil.env());
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos)
        << put.out << put.err;
    ProcessResult got =
        runAs(member, {qmTool.path(), "get", "QM", "Q", "--output", output + "/got"}, qmTool.env());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(contentOf(output + "/got"), "from a member");
}

// A member whose umask is 077 makes the lock and index again (an older
// store has none, and the index is only a hint an operator may remove):
// they must stay the group's, or every other member is shut out.
TEST_F(StoreAttack, FilesRemadeInASharedQueueStayTheGroups)
{
    struct group *entry = getgrgid(getegid());
    ASSERT_NE(entry, nullptr);
    qmOk({"create", "QM", "--group", entry->gr_name});
    qmOk({"define", "QM", "Q"});
    for (const char *file : {"/index", "/writers/lock"})
        ASSERT_EQ(unlink((queueFolder() + file).c_str()), 0);
    std::string input = folder.file("input.bin");
    writeFile(input, "data");
    mode_t was = umask(077);
    ProcessResult r = put(input);
    umask(was);
    EXPECT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    for (const char *file : {"/index", "/writers/lock"})
        EXPECT_EQ(modeOf(queueFolder() + file), 0660u)
            << file << " is " << std::oct << modeOf(queueFolder() + file);
}

// Readers are a kind of user the store knows (browse and depth fall back
// to reading): an older store made every file 0644 and kept its lock
// beside msg/, and an operator may let others browse.  A reader must not
// be able to hold up puts and gets: a read lock is taken with a read-only
// descriptor, so the lock lives where only writers may enter.
TEST_F(StoreAttack, AReaderCannotHoldUpPutsAndGets)
{
    if (!canSwitchUsers())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "data");
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // An older store: everything open to read, the lock beside msg/.
    std::filesystem::remove_all(queueFolder() + "/writers");
    writeFile(queueFolder() + "/lock", "");
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    chmod(root.c_str(), 0755);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string lock = queueFolder() + "/lock";
    pid_t reader = fork();
    if (reader == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            setresuid(NOBODY, NOBODY, NOBODY) != 0)
            _exit(1);
        int fd = open(lock.c_str(), O_RDONLY);
        struct flock shared = {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        char took = fd >= 0 && fcntl(fd, F_SETLK, &shared) == 0 ? 'y' : 'n';
        if (write(ready[1], &took, 1) != 1)
            _exit(1);
        sleep(60);
        _exit(0);
    }
    close(ready[1]);
    char took = '?';
    ASSERT_EQ(read(ready[0], &took, 1), 1);
    close(ready[0]);

    ProcessResult r =
        runProcess("/usr/bin/timeout",
                   {"timeout", "5", BRENQUIL_BINARY, "-f", input, "-m", "QM", "-q", "Q"}, env());
    ProcessResult got = runProcess(
        "/usr/bin/timeout",
        {"timeout", "5", BRENQUIL_QM_BINARY, "get", "QM", "Q", "--output", folder.file("got")},
        env());
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    EXPECT_NE(r.status, 124) << "the put waited on a reader's lock (reader took it: " << took
                             << ")";
    EXPECT_NE(got.status, 124) << "the get waited on a reader's lock";
    EXPECT_EQ(modeOf(queueFolder() + "/writers"), 0700u) << "the writers' lock is theirs alone";
}

// An index that must be rebuilt (missing, torn, or an older store) over a
// msg/ holding one name that cannot be renumbered above the others: the
// queue must go on, with the stray set aside, not refuse every call.
TEST_F(StoreAttack, AnIndexRebuiltOverAStrayHighNameKeepsTheQueueWorking)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "a good message");
    ASSERT_EQ(put(input).status, 0);
    ASSERT_EQ(put(input).status, 0);
    std::string msg = queueFolder() + "/msg/";
    writeFile(msg + "9-00999999999999999999.msg", readFile(msg + "9-00000000000000000002.msg"));
    writeFile(queueFolder() + "/index", "");

    std::string output = folder.file("got.bin");
    ProcessResult got = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(contentOf(output), "a good message");
    EXPECT_NE(put(input).out.find("MQPUT ended with reason code 0\n"), std::string::npos);
    ProcessResult depth = qm({"depth", "QM", "Q"});
    EXPECT_EQ(depth.status, 0) << depth.err;
    EXPECT_EQ(qm({"clear", "QM", "Q"}).status, 0);
}

// An application that opened the queue before a deletion began keeps its
// handle.  Once the deletion has begun its puts must be refused: a put
// acknowledged while the tombstone is being removed is a message lost,
// and one the deletion's count of removed messages never had.  The
// deleter is stopped after each of its unlinks in turn and a put made
// through the open handle.  On tmpfs a folder lists its newest entries
// first, so the deletion mark goes before queue.conf and msg/.
TEST_F(StoreAttack, NoPutIsAcknowledgedOnceADeletionHasBegun)
{
    SmallFileSystem small(folder.file("small"), "16m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    root = folder.file("small") + "/qmgrs";
    setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
    const std::vector<std::vector<std::string>> deletions = {
        {"brenquil-qm", "delete", "QM", "Q", "--force"},
        {"brenquil-qm", "delete", "QM", "--force"},
    };
    for (const std::vector<std::string> &deletion : deletions) {
        bool ended = false;
        for (int stop = 1; !ended && stop < 64; stop++) {
            if (access(registry::managerFolder(root, "QM").c_str(), F_OK) != 0)
                qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
            char manager[MQ_Q_MGR_NAME_LENGTH];
            mqirules::nameToField("QM", manager, sizeof manager);
            MQHCONN hconn = MQHC_UNUSABLE_HCONN;
            MQLONG cc = 0;
            MQLONG reason = 0;
            MQCONN(manager, &hconn, &cc, &reason);
            ASSERT_EQ(reason, MQRC_NONE);
            MQOD od = MQOD_DEFAULT;
            mqirules::nameToField("Q", od.ObjectName, sizeof od.ObjectName);
            MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
            MQOPEN(hconn, &od, MQOO_OUTPUT, &hobj, &cc, &reason);
            ASSERT_EQ(reason, MQRC_NONE);

            TracedProcess deleter(BRENQUIL_QM_BINARY, deletion, env(), folder.file("deleter.out"));
            ended = !deleter.stopAfter(SYS_unlinkat, 1, "", stop);
            MQMD md = MQMD_DEFAULT;
            MQPMO pmo = MQPMO_DEFAULT;
            char data[] = "acknowledged";
            MQPUT(hconn, hobj, &md, &pmo, sizeof data, data, &cc, &reason);
            int status = deleter.finish();
            MQLONG ignored = 0;
            MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &ignored);
            MQDISC(&hconn, &cc, &ignored);
            EXPECT_EQ(status, 0) << deletion[1] << " " << deletion[3] << ": "
                                 << contentOf(folder.file("deleter.out"));
            if (!ended) {
                EXPECT_NE(reason, MQRC_NONE)
                    << "a put said 0 after unlink " << stop << " of " << deletion[1] << " "
                    << deletion[3] << ", and the deletion removed the message";
            }
        }
        EXPECT_TRUE(ended);
    }
    unsetenv("BRENQUIL_QM_ROOT");
}

// A full file system is when an operator drains or clears a queue.  One
// whose index is missing (an older store, or an operator who removed the
// hint) must still be counted, got and cleared without room to write it.
TEST_F(StoreAttack, AQueueWithoutItsIndexCanBeDrainedOnAFullFileSystem)
{
    SmallFileSystem small(folder.file("small"), "1m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    root = folder.file("small") + "/qmgrs";
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "a message to drain");
    ASSERT_EQ(put(input).status, 0);
    ASSERT_EQ(put(input).status, 0);
    ASSERT_EQ(unlink((queueFolder() + "/index").c_str()), 0);
    small.fill();

    ProcessResult depth = qm({"depth", "QM", "Q"});
    EXPECT_EQ(depth.out, "2\n") << depth.err;
    std::string output = folder.file("got");
    ProcessResult got = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(contentOf(output), "a message to drain");
    ProcessResult cleared = qm({"clear", "QM", "Q"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
}

// Two drains into one folder at once: each message once, none replaced,
// though their MsgIds repeat.
TEST_F(StoreAttack, TwoDrainsAtOnceDeliverEachMessageOnce)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q", "--max-depth", "1000"});
    localqm::Queue queue;
    ASSERT_EQ(openQueueAt(root, "QM", "Q", &queue), Status::OK);
    std::multiset<std::string> sent;
    for (int i = 0; i < 300; i++) {
        MQMD md = MQMD_DEFAULT;
        md.MsgId[0] = static_cast<MQBYTE>(i % 7);
        std::string data = "message " + std::to_string(i);
        ASSERT_EQ(localqm::putMessage(queue, 1000, md, data.data(), data.size()), Status::OK);
        sent.insert(data);
    }
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    auto drainer = [&] { return qm({"get", "QM", "Q", "--all", "--output-dir", out}); };
    auto one = std::async(std::launch::async, drainer);
    auto other = std::async(std::launch::async, drainer);
    ProcessResult results[] = {one.get(), other.get()};
    for (const ProcessResult &r : results)
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << ": " << r.err;
    std::multiset<std::string> got;
    size_t descriptors = 0;
    for (const std::string &name : folderEntries(out)) {
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
            descriptors++;
        } else {
            got.insert(readFile(out + "/" + name));
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(descriptors, sent.size());
    EXPECT_EQ(qm({"depth", "QM", "Q"}).out, "0\n");
}

// A drain into a full file system fails at the first message, which stays,
// and leaves no file behind; with room again it goes on.
TEST_F(StoreAttack, ADrainIntoAFullFileSystemKeepsTheMessage)
{
    SmallFileSystem small(folder.file("small"), "1m");
    if (!small.whyNot().empty())
        GTEST_SKIP() << small.whyNot();
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, std::string(200000, 'd'));
    ASSERT_EQ(put(input).status, 0);
    std::string out = folder.file("small") + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    small.fill();
    ProcessResult full = qm({"get", "QM", "Q", "--all", "--output-dir", out});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(qm({"depth", "QM", "Q"}).out, "1\n");
    EXPECT_TRUE(std::filesystem::is_empty(out));
    std::filesystem::remove(folder.file("small") + "/filler");
    ProcessResult room = qm({"get", "QM", "Q", "--all", "--output-dir", out});
    EXPECT_EQ(room.status, 0) << room.err;
    EXPECT_EQ(folderEntries(out).size(), 2u);
    EXPECT_EQ(qm({"depth", "QM", "Q"}).out, "0\n");
}

// A folder where a message file should be (a damaged store) is moved to
// damaged/ by get like any damaged message; clear must then empty
// damaged/ as it promises, not fail on it for ever.
TEST_F(StoreAttack, ClearRemovesAFolderThatGetMovedAside)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "a good message");
    ASSERT_EQ(put(input).status, 0);
    ASSERT_EQ(mkdir((queueFolder() + "/msg/0-00000000000000000001.msg").c_str(), 0700), 0);
    std::string output = folder.file("got");
    ProcessResult got = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(contentOf(output), "a good message");
    ASSERT_FALSE(std::filesystem::is_empty(queueFolder() + "/damaged"));

    ProcessResult cleared = qm({"clear", "QM", "Q"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_TRUE(std::filesystem::is_empty(queueFolder() + "/damaged"));
    ProcessResult deleted = qm({"delete", "QM", "Q"});
    EXPECT_EQ(deleted.status, 0) << "an empty queue is deleted without --force: " << deleted.err;
}

// A member of the group may write the manager's folder, but must not make
// root's brenquil-qm wait for ever: a FIFO planted as the deletion mark.
TEST_F(StoreAttack, AFifoPlantedAsTheDeletionMarkDoesNotHangTheDeletion)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    ASSERT_EQ(mkfifo((registry::managerFolder(root, "QM") + "/deleted").c_str(), 0600), 0);
    ProcessResult deleted =
        runProcess("/usr/bin/timeout",
                   {"timeout", "10", BRENQUIL_QM_BINARY, "delete", "QM", "--force"}, env());
    EXPECT_NE(deleted.status, 124) << "the deletion waited on the FIFO";
}

// Every command killed between any two of its system calls, from its
// first look at the root on: what it leaves must be a whole store, where
// an acknowledged message is never lost, the depth is exact, and the next
// command of the same kind finishes the work or undoes it.
class KilledCommand : public StoreAttack {
  protected:
    const std::string first = "the first message";
    const std::string second = "the second message";
    std::string input(const std::string &name, const std::string &content)
    {
        std::string path = folder.file(name);
        writeFile(path, content);
        return path;
    }
    // Stores a message on Q through the store itself: the checks after
    // each kill run in this process, so that each costs no programs.
    void store(const std::string &content, const std::string &msgId = "")
    {
        localqm::Queue queue;
        ASSERT_EQ(openQueueAt(root, "QM", "Q", &queue), Status::OK);
        MQMD md = MQMD_DEFAULT;
        memcpy(md.MsgId, msgId.data(), std::min(msgId.size(), sizeof md.MsgId));
        ASSERT_EQ(
            localqm::putMessage(queue, queue.config.maxDepth, md, content.data(), content.size()),
            Status::OK);
    }
    // A manager QM with queue Q holding the first and the second message.
    void twoMessages()
    {
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q"});
        store(first);
        store(second);
    }
    // What gets take from Q until it is empty, after checking that its
    // depth said as many.
    std::vector<std::string> drain(const std::string &where)
    {
        std::vector<std::string> taken;
        localqm::Queue queue;
        long long depth = -1;
        EXPECT_EQ(openQueueAt(root, "QM", "Q", &queue), Status::OK) << where;
        EXPECT_EQ(localqm::countMessages(queue, &depth), Status::OK) << where;
        for (int i = 0; i < 5; i++) {
            Status got = localqm::takeMessage(
                queue, localqm::Selection(),
                [&](const MQMD &, localqm::MessageData &data, const mqirules::MessageExtras &) {
                    std::string whole;
                    Status read = data.readAll(&whole);
                    taken.push_back(whole);
                    return read;
                },
                [&](const std::string &name, const std::string &problem) {
                    ADD_FAILURE() << where << name << " damaged: " << problem;
                });
            if (got != Status::OK) {
                EXPECT_EQ(got, Status::EMPTY) << where;
                break;
            }
        }
        EXPECT_EQ(depth, static_cast<long long>(taken.size())) << where << "depth said";
        return taken;
    }
    // No entry of the root or of QM is left damaged or half-made.
    void wholeListings(const std::string &where)
    {
        util::FileHandle rootFd;
        registry::Manager manager;
        std::vector<store::Entry> managers;
        std::vector<store::Entry> queues;
        ASSERT_EQ(registry::openRoot(root, false, &rootFd), Status::OK) << where;
        EXPECT_EQ(registry::listManagers(rootFd.get(), &managers), Status::OK) << where;
        ASSERT_EQ(openManagerAt(root, "QM", &manager), Status::OK) << where;
        EXPECT_EQ(localqm::listQueues(manager.folder.get(), &queues), Status::OK) << where;
        managers.insert(managers.end(), queues.begin(), queues.end());
        for (const store::Entry &entry : managers)
            EXPECT_EQ(entry.state, store::EntryState::OK)
                << where << entry.name << ": " << entry.detail;
    }
    // Runs command, killed after the count-th system call from its open
    // of the root; false once it ends before that.
    bool killAt(const std::vector<std::string> &command, int count)
    {
        std::string path = command[0] == "brenquil" ? BRENQUIL_BINARY : BRENQUIL_QM_BINARY;
        TracedProcess traced(path, command, env(), folder.file("killed.out"));
        bool stopped = traced.stopAfter(SYS_openat, 1, root) && traced.stopAfter(-1, 0, "", count);
        if (!stopped) {
            EXPECT_EQ(traced.finish(), 0) << contentOf(folder.file("killed.out"));
        }
        traced.kill();
        return stopped;
    }
    template <typename Setup, typename Check>
    void everywhere(const std::vector<std::string> &command, Setup setup, Check check)
    {
        std::string base = root;
        int count = 1;
        for (;; count++) {
            root = base + "-" + std::to_string(count);
            setup();
            if (!killAt(command, count))
                break;
            check(command[1] + " killed after system call " + std::to_string(count) + ": ");
            if (HasFailure())
                break;
        }
        EXPECT_GT(count, 10) << "the command ran through too soon to be killed in it";
        root = base;
    }
};

TEST_F(KilledCommand, GetLosesNothingAndKeepsTheOrder)
{
    std::string output = folder.file("got");
    // The output's temporary has no name until it is whole: only a kill
    // between naming it and the rename leaves it.
    int temporariesLeft = 0;
    everywhere(
        {"brenquil-qm", "get", "QM", "Q", "--output", output}, [&] { twoMessages(); },
        [&](const std::string &where) {
            std::vector<std::string> later = drain(where);
            bool untouched = later == std::vector<std::string>{first, second};
            bool delivered = contentOf(output) == first &&
                             (later == std::vector<std::string>{second} || untouched);
            EXPECT_TRUE(untouched || delivered)
                << where << later.size() << " left, the killed get wrote '" << contentOf(output)
                << "'";
            unlink(output.c_str());
            for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
                if (entry.path().filename().string().rfind(".brenquil-qm-get.", 0) == 0) {
                    temporariesLeft++;
                    std::filesystem::remove(entry.path());
                }
            }
            wholeListings(where);
        });
    EXPECT_LE(temporariesLeft, 1);
}

// A get on a queue whose arrivals have gaps, as an older store numbered
// them, adopts them into the index's range first: killed anywhere in that,
// it loses nothing and the order holds.
TEST_F(KilledCommand, GetAdoptingAnOlderStoreLosesNothingAndKeepsTheOrder)
{
    const std::string third = "the third message";
    std::string output = folder.file("got");
    everywhere(
        {"brenquil-qm", "get", "QM", "Q", "--output", output},
        [&] {
            twoMessages();
            store(third);
            for (int i = 3; i > 1; i--) {
                char from[32];
                char to[32];
                snprintf(from, sizeof from, "9-%020d.msg", i);
                snprintf(to, sizeof to, "9-%020d.msg", 2 * i - 1);
                std::filesystem::rename(messagePath(queueFolder(), from),
                                        messagePath(queueFolder(), to));
            }
            std::filesystem::remove(queueFolder() + "/index");
        },
        [&](const std::string &where) {
            std::vector<std::string> later = drain(where);
            bool untouched = later == std::vector<std::string>{first, second, third};
            bool delivered =
                contentOf(output) == first && later == std::vector<std::string>{second, third};
            EXPECT_TRUE(untouched || delivered)
                << where << later.size() << " left, the killed get wrote '" << contentOf(output)
                << "'";
            unlink(output.c_str());
            wholeListings(where);
        });
}

// A get by MsgId brings its message to the front past the others: killed
// anywhere, the others keep their order and nothing is lost; the one it
// sought is delivered, or stays (nearer the front, as a failed get leaves
// its message), or both, as at least once allows.
TEST_F(KilledCommand, GetByMsgIdLosesNothingAndKeepsTheOrder)
{
    const std::string third = "the third message";
    std::string output = folder.file("got");
    everywhere(
        {"brenquil-qm", "get", "QM", "Q", "--msgid", hexOf(std::string(24, '3')), "--output",
         output},
        [&] {
            qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
            store(first, std::string(24, '1'));
            store(second, std::string(24, '2'));
            store(third, std::string(24, '3'));
        },
        [&](const std::string &where) {
            std::vector<std::string> later = drain(where);
            std::vector<std::string> others = later;
            others.erase(std::remove(others.begin(), others.end(), third), others.end());
            EXPECT_EQ(others, (std::vector<std::string>{first, second})) << where;
            size_t left = later.size() - others.size();
            EXPECT_LE(left, 1u) << where;
            if (left == 0) {
                EXPECT_EQ(contentOf(output), third) << where << "removed, never delivered";
            }
            unlink(output.c_str());
            wholeListings(where);
        });
}

// A drain killed anywhere: each message is still on the queue, or its data
// and descriptor are both in the folder, or both (at least once); a data
// file without its descriptor only for a message that stayed.
TEST_F(KilledCommand, ADrainLosesNothing)
{
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    everywhere(
        {"brenquil-qm", "get", "QM", "Q", "--all", "--output-dir", out}, [&] { twoMessages(); },
        [&](const std::string &where) {
            std::vector<std::string> later = drain(where);
            bool ordered = later == std::vector<std::string>{first, second} ||
                           later == std::vector<std::string>{second} || later.empty();
            EXPECT_TRUE(ordered) << where << later.size() << " left";
            std::vector<std::string> delivered;
            std::vector<std::string> names = folderEntries(out);
            for (const std::string &name : names) {
                std::string path = out + "/" + name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                    EXPECT_EQ(access(path.substr(0, path.size() - 5).c_str(), F_OK), 0)
                        << where << name << " without its data";
                } else if (access((path + ".json").c_str(), F_OK) == 0) {
                    delivered.push_back(readFile(path));
                    EXPECT_EQ(jsonField(readFile(path + ".json"), "DataLength"),
                              std::to_string(delivered.back().size()))
                        << where << name;
                } else {
                    EXPECT_NE(std::find(later.begin(), later.end(), readFile(path)), later.end())
                        << where << name << ": a data file alone, of a message that went";
                }
            }
            // Only once all are seen: a listing's order is no order.
            for (const std::string &name : names)
                std::filesystem::remove(out + "/" + name);
            for (const std::string &message : {first, second}) {
                bool stayed = std::find(later.begin(), later.end(), message) != later.end();
                size_t copies = std::count(delivered.begin(), delivered.end(), message);
                EXPECT_TRUE(stayed || copies == 1) << where << "'" << message << "' lost";
                EXPECT_LE(copies, 1u) << where;
            }
            wholeListings(where);
        });
}

// The process this thread started last, and the only one still running.
pid_t childOfThisThread()
{
    std::string self = std::to_string(syscall(SYS_gettid));
    std::string children = readFile("/proc/" + self + "/task/" + self + "/children");
    return static_cast<pid_t>(strtol(children.c_str(), nullptr, 10));
}

// A get waiting on an empty queue, killed at every step after a put woke
// it: the message is delivered, or stays, or both; never lost.
TEST_F(KilledCommand, AWaitingGetLosesNothing)
{
    std::string output = folder.file("got");
    std::string base = root;
    int count = 1;
    for (;; count++) {
        root = base + "-" + std::to_string(count);
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q"});
        std::string where = "killed after system call " + std::to_string(count) + " of its wake: ";
        TracedProcess waiter(BRENQUIL_QM_BINARY,
                             {"brenquil-qm", "get", "QM", "Q", "--output", output, "--wait", "30"},
                             env(), folder.file("waiter.out"));
        // The put comes while it waits in poll, found empty, and wakes it
        // there, rather than after the poll's own timeout of seconds.
        std::string in = "/proc/" + std::to_string(childOfThisThread()) + "/syscall";
        bool sawPoll = false;
        std::thread putter([&] {
            std::string waiting = std::to_string(SYS_poll) + " ";
            auto inPoll = [&] {
                try {
                    return readFile(in).rfind(waiting, 0) == 0;
                } catch (const std::exception &) {
                    return false; // not started yet, or ended
                }
            };
            for (int tries = 0; tries < 2000 && !sawPoll; tries++) {
                sawPoll = inPoll();
                if (!sawPoll)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            store(first);
        });
        bool woken = waiter.stopAfter(SYS_poll, 0, "", 1);
        putter.join();
        ASSERT_TRUE(woken) << contentOf(folder.file("waiter.out"));
        ASSERT_TRUE(sawPoll) << "the put came before the get waited";
        bool stopped = waiter.stopAfter(-1, 0, "", count);
        if (!stopped) {
            EXPECT_EQ(waiter.finish(), 0) << contentOf(folder.file("waiter.out"));
        }
        waiter.kill();
        std::vector<std::string> later = drain(where);
        bool delivered = contentOf(output) == first;
        EXPECT_TRUE(later == std::vector<std::string>{first} || (delivered && later.empty()))
            << where << later.size() << " left, wrote '" << contentOf(output) << "'";
        unlink(output.c_str());
        wholeListings(where);
        if (!stopped || HasFailure())
            break;
    }
    EXPECT_GT(count, 10) << "the get ran through too soon to be killed in it";
    root = base;
}

TEST_F(KilledCommand, PutLeavesTheMessageWholeOrNotAtAll)
{
    std::string third = input("third", "the third message");
    everywhere(
        {"brenquil", "-f", third, "-m", "QM", "-q", "Q"}, [&] { twoMessages(); },
        [&](const std::string &where) {
            store(first);
            std::vector<std::string> later = drain(where);
            bool without = later == std::vector<std::string>{first, second, first};
            bool with =
                later == std::vector<std::string>{first, second, "the third message", first};
            EXPECT_TRUE(without || with) << where << later.size() << " messages";
            EXPECT_TRUE(std::filesystem::is_empty(queueFolder() + "/tmp")) << where;
            wholeListings(where);
        });
}

TEST_F(KilledCommand, ClearLeavesAnExactDepth)
{
    everywhere(
        {"brenquil-qm", "clear", "QM", "Q"}, [&] { twoMessages(); },
        [&](const std::string &where) {
            std::vector<std::string> later = drain(where);
            for (const std::string &message : later)
                EXPECT_TRUE(message == first || message == second) << where << message;
            wholeListings(where);
        });
}

TEST_F(KilledCommand, CreateIsFinishedOrUndone)
{
    everywhere(
        {"brenquil-qm", "create", "QM"}, [&] {},
        [&](const std::string &where) {
            ProcessResult again = qm({"create", "QM"});
            if (again.status != 0) {
                EXPECT_NE(again.err.find("a queue manager of that name exists"), std::string::npos)
                    << where << again.err;
            }
            ProcessResult defined = qm({"define", "QM", "Q"});
            EXPECT_EQ(defined.status, 0) << where << defined.err;
            wholeListings(where);
        });
}

TEST_F(KilledCommand, DefineIsFinishedOrUndone)
{
    everywhere(
        {"brenquil-qm", "define", "QM", "Q"},
        [&] {
            qmOk({"create", "QM"});
        },
        [&](const std::string &where) {
            ProcessResult again = qm({"define", "QM", "Q"});
            EXPECT_EQ(again.status, 0) << where << again.err;
            store(first);
            EXPECT_EQ(drain(where), std::vector<std::string>{first}) << where;
            wholeListings(where);
        });
}

TEST_F(KilledCommand, DeletingAQueueIsFinishedByTheNextDelete)
{
    everywhere(
        {"brenquil-qm", "delete", "QM", "Q", "--force"}, [&] { twoMessages(); },
        [&](const std::string &where) {
            ProcessResult again = qm({"delete", "QM", "Q", "--force"});
            if (again.status != 0) {
                EXPECT_NE(again.err.find("no such queue"), std::string::npos) << where << again.err;
            }
            ProcessResult defined = qm({"define", "QM", "Q"});
            EXPECT_EQ(defined.status, 0) << where << defined.err;
            EXPECT_EQ(drain(where).size(), 0u) << where << "a new queue starts empty";
            wholeListings(where);
        });
}

TEST_F(KilledCommand, DeletingAManagerIsFinishedByTheNextDelete)
{
    everywhere(
        {"brenquil-qm", "delete", "QM", "--force"}, [&] { twoMessages(); },
        [&](const std::string &where) {
            ProcessResult again = qm({"delete", "QM", "--force"});
            if (again.status != 0) {
                EXPECT_NE(again.err.find("no such queue manager"), std::string::npos)
                    << where << again.err;
            }
            qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
            EXPECT_EQ(drain(where).size(), 0u) << where << "a new manager starts empty";
            wholeListings(where);
        });
}

// Two commands racing, one of them stopped between two system calls
// while the other runs.
TEST_F(KilledCommand, AGetWhoseOutputFailedDoesNotTurnAwayTheNextGet)
{
    twoMessages();
    // The first get cannot write its output and returns the message.
    TracedProcess failing(BRENQUIL_QM_BINARY,
                          {"brenquil-qm", "get", "QM", "Q", "--output", folder.file("none/got")},
                          env(), folder.file("failing.out"));
    // Claimed, returned, and the queue's lock let go.
    ASSERT_TRUE(failing.stopAfter(SYS_renameat2, 0, "", 2));
    ASSERT_TRUE(failing.stopAfter(SYS_fcntl, 0, "", 1));
    std::string output = folder.file("got");
    ProcessResult next = runProcess(
        "/usr/bin/timeout",
        {"timeout", "10", BRENQUIL_QM_BINARY, "get", "QM", "Q", "--output", output}, env());
    EXPECT_EQ(failing.finish(), 1);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(contentOf(output), first);
}

TEST_F(KilledCommand, ACreateIsNotClearedAsARemnantByAnotherCreate)
{
    TracedProcess building(BRENQUIL_QM_BINARY, {"brenquil-qm", "create", "ONE"}, env(),
                           folder.file("one.out"));
    // Its hidden folder is made and not yet locked.
    ASSERT_TRUE(building.stopAfter(SYS_mkdirat, 1, ".*"));
    ProcessResult other = runProcess("/usr/bin/timeout",
                                     {"timeout", "10", BRENQUIL_QM_BINARY, "create", "TWO"}, env());
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(building.finish(), 0) << contentOf(folder.file("one.out"));
    EXPECT_EQ(qm({"define", "ONE", "Q"}).status, 0);
}

// A deletion stopped once it has marked the manager, while a create of
// the same name runs: create may refuse while the deletion runs, but a
// manager it reports made, and the message put to it, must still be there
// when the deletion has ended.
TEST_F(KilledCommand, ACreateDuringADeletionOfTheSameNameIsNotDeletedAfterIt)
{
    twoMessages();
    TracedProcess deleting(BRENQUIL_QM_BINARY, {"brenquil-qm", "delete", "QM", "--force"}, env(),
                           folder.file("deleting.out"));
    ASSERT_TRUE(deleting.stopAfter(SYS_openat, 1, "deleted"));
    ProcessResult created = runProcess(
        "/usr/bin/timeout", {"timeout", "10", BRENQUIL_QM_BINARY, "create", "QM"}, env());
    if (created.status == 0) {
        qmOk({"define", "QM", "Q"});
        EXPECT_NE(put(input("third", "the third message")).out.find("reason code 0\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(created.status, 1) << "a refusal, not a wait: " << created.err;
    }
    EXPECT_EQ(deleting.finish(), 0) << contentOf(folder.file("deleting.out"));
    if (created.status == 0) {
        std::vector<std::string> later = drain("after the deletion ended: ");
        EXPECT_EQ(later, std::vector<std::string>{"the third message"})
            << "the new manager and its message are gone";
    } else {
        ProcessResult list = qm({"list"});
        EXPECT_EQ(list.out, "") << "the deletion went through";
        qmOk({"create", "QM"});
    }
}

// A clear killed half-way through a full queue (the moment an operator
// clears one) leaves the index saying full: puts must not be refused as
// full while the queue holds fewer than its maximum.
TEST_F(KilledCommand, AClearKilledOnAFullQueueDoesNotKeepRefusingPuts)
{
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q", "--max-depth", "2"});
    ASSERT_EQ(put(input("first", first)).status, 0);
    ASSERT_EQ(put(input("second", second)).status, 0);
    {
        TracedProcess clearing(BRENQUIL_QM_BINARY, {"brenquil-qm", "clear", "QM", "Q"}, env(),
                               folder.file("clearing.out"));
        ASSERT_TRUE(clearing.stopAfter(SYS_unlinkat, 1, "*"));
        clearing.kill();
    }
    ProcessResult again = put(input("third", "the third message"));
    EXPECT_NE(again.out.find("MQPUT ended with reason code 0\n"), std::string::npos)
        << again.out << "(depth " << qm({"depth", "QM", "Q"}).out << ")";
}

// A clear killed after some of its unlinks, with more messages than the
// index's two ends: the depth must still be what a drain finds.
TEST_F(KilledCommand, AClearKilledHalfWayLeavesAnExactDepth)
{
    for (int unlinks = 1; unlinks <= 5; unlinks++) {
        root = folder.file("clear-" + std::to_string(unlinks));
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q"});
        for (int i = 0; i < 6; i++)
            store(first);
        {
            TracedProcess clearing(BRENQUIL_QM_BINARY, {"brenquil-qm", "clear", "QM", "Q"}, env(),
                                   folder.file("clearing.out"));
            ASSERT_TRUE(clearing.stopAfter(SYS_unlinkat, 1, "*", unlinks));
            clearing.kill();
        }
        drain("clear killed after " + std::to_string(unlinks) + " unlinks: ");
    }
}

} // namespace
