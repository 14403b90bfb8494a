// The local store attacked as an outsider would: another local user, a
// damaged store, and commands stopped between two of their system calls.
#include "local_store.h"
#include "mqi.h"
#include "names.h"
#include "process.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using localqm::Status;

const uid_t NOBODY = 65534;

class StoreAttack : public ::testing::Test {
  protected:
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");

    std::vector<std::string> env() const { return {"BRENQUIL_QM_ROOT=" + root}; }
    ProcessResult qm(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, env());
    }
    void qmOk(const std::vector<std::string> &args) const
    {
        ProcessResult r = qm(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ProcessResult put(const std::string &file, const std::string &queue = "Q") const
    {
        return runProcess(BRENQUIL_BINARY, {"brenquil", "-f", file, "-m", "QM", "-q", queue},
                          env());
    }
    std::string queueFolder(const std::string &queue = "Q") const
    {
        return localqm::queueFolder(localqm::managerFolder(root, "QM"), queue);
    }
    // A program run as another user, given by setpriv's options; bounded
    // in time so that a wait on someone else shows as status 124.
    ProcessResult runAs(const std::vector<std::string> &user,
                        const std::vector<std::string> &command) const
    {
        std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/setpriv"};
        argv.insert(argv.end(), user.begin(), user.end());
        argv.insert(argv.end(), command.begin(), command.end());
        return runProcess(argv[0], argv, env());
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

    const std::vector<std::string> member = {"--reuid=65534", "--regid=65534", "--groups=0"};
    ProcessResult put = runAs(member, {BRENQUIL_BINARY, "-f", input, "-m", "QM", "-q", "Q"});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos)
        << put.out << put.err;
    ProcessResult got =
        runAs(member, {BRENQUIL_QM_BINARY, "get", "QM", "Q", "--output", output + "/got"});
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
    for (const char *file : {"/index", "/lock"})
        ASSERT_EQ(unlink((queueFolder() + file).c_str()), 0);
    std::string input = folder.file("input.bin");
    writeFile(input, "data");
    mode_t was = umask(077);
    ProcessResult r = put(input);
    umask(was);
    EXPECT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    for (const char *file : {"/index", "/lock"})
        EXPECT_EQ(modeOf(queueFolder() + file), 0660u)
            << file << " is " << std::oct << modeOf(queueFolder() + file);
}

// Readers are a kind of user the store knows (browse and depth fall back
// to reading): an older store made every file 0644, and an operator may
// let others browse.  A reader must not be able to hold up puts and gets:
// a read lock on the queue's lock is taken with a read-only descriptor.
TEST_F(StoreAttack, AReaderCannotHoldUpPutsAndGets)
{
    if (!canSwitchUsers())
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    qmOk({"create", "QM"});
    qmOk({"define", "QM", "Q"});
    std::string input = folder.file("input.bin");
    writeFile(input, "data");
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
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
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string small = folder.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    root = small + "/qmgrs";
    setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
    const std::vector<std::vector<std::string>> deletions = {
        {"brenquil-qm", "delete", "QM", "Q", "--force"},
        {"brenquil-qm", "delete", "QM", "--force"},
    };
    for (const std::vector<std::string> &deletion : deletions) {
        bool ended = false;
        for (int stop = 1; !ended && stop < 64; stop++) {
            if (access(localqm::managerFolder(root, "QM").c_str(), F_OK) != 0)
                qmOk({"create", "QM"});
            qmOk({"define", "QM", "Q"});
            char manager[MQ_Q_MGR_NAME_LENGTH];
            localqm::nameToField("QM", manager, sizeof manager);
            MQHCONN hconn = MQHC_UNUSABLE_HCONN;
            MQLONG cc = 0;
            MQLONG reason = 0;
            MQCONN(manager, &hconn, &cc, &reason);
            ASSERT_EQ(reason, MQRC_NONE);
            MQOD od = MQOD_DEFAULT;
            localqm::nameToField("Q", od.ObjectName, sizeof od.ObjectName);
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
    umount2(small.c_str(), MNT_DETACH);
}

} // namespace
