// brenquil-qm get made for loops on a local queue: --wait woken by a put,
// with or without inotify, several getters waiting at once, a claim that
// goes back; the drain into a folder; the selection by id.
#include "local_store.h"
#include "mqirules/properties.h"
#include "other_user.h"
#include "qm_fixture.h"
#include "started_process.h"
#include "traced_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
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

// brenquil-qm get --wait, traced, and stopped on its way into its wait
// after a look that found nothing: what the test does next happens while
// it waits.  With inotify it waits in a poll of its instance; without, it
// sleeps between looks.
class WaitingGet {
  public:
    WaitingGet(const std::string &path, const std::vector<std::string> &argv,
               const std::vector<std::string> &env, const std::string &output,
               long waitCall = SYS_poll)
        : output_(output), process_(path, argv, env, output),
          waiting_(process_.stopBefore(waitCall, 0, ""))
    {
    }
    bool waiting() const { return waiting_; }
    // Lets it go on to its end; out holds both its outputs.
    ProcessResult result()
    {
        ProcessResult r;
        r.status = process_.finish(60);
        r.exited = r.status >= 0;
        r.out = readFile(output_);
        return r;
    }

  private:
    std::string output_;
    TracedProcess process_;
    bool waiting_;
};

class Get : public Qm {
  protected:
    // brenquil-qm ARGS in a thread of its own, for gets that race.
    std::future<ProcessResult> getInBackground(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        std::vector<std::string> environment = env();
        return std::async(std::launch::async, [args, environment] {
            return runProcess(BRENQUIL_QM_BINARY, args, environment);
        });
    }
    std::unique_ptr<WaitingGet> waitingGet(const std::string &output)
    {
        return std::make_unique<WaitingGet>(
            BRENQUIL_QM_BINARY,
            std::vector<std::string>{"brenquil-qm", "get", "QM", "Q", "-o", "-", "--wait", "60"},
            env(), folder.file(output));
    }
    // A message stored through the store itself, with the ids given.
    void store(const std::string &data, const std::string &msgId = "",
               const std::string &correlId = "", int priority = 0,
               const std::string &queueName = "Q",
               const mqirules::MessageExtras &extras = mqirules::MessageExtras())
    {
        localqm::Queue queue;
        ASSERT_EQ(openQueueAt(root, "QM", queueName, &queue), util::Status::OK);
        MQMD md = MQMD_DEFAULT;
        md.Priority = priority;
        memcpy(md.MsgId, msgId.data(), std::min(msgId.size(), sizeof md.MsgId));
        memcpy(md.CorrelId, correlId.data(), std::min(correlId.size(), sizeof md.CorrelId));
        ASSERT_EQ(localqm::putMessage(queue, 100, md, data.data(), data.size(), extras),
                  util::Status::OK);
    }
    // Flips a bit of the first message in delivery order, fromEnd bytes
    // before the end of its file.
    void damageTheFirst(off_t fromEnd)
    {
        const std::string messages =
            localqm::queueFolder(registry::managerFolder(root, "QM"), "Q") + "/msg";
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(messages))
            names.push_back(entry.path().string());
        std::sort(names.begin(), names.end());
        ASSERT_FALSE(names.empty());
        std::fstream file(names[0], std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-fromEnd, std::ios::end);
        char byte = static_cast<char>(file.get() ^ 1);
        file.seekp(-fromEnd, std::ios::end);
        file.put(byte);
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
    const std::string output = folder.file("out");
    writeFile(output, "there before");
    store(big);
    damageTheFirst(5);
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
    damageTheFirst(5);
    store("good");
    ProcessResult toStandardOutput = qm({"get", "QM", "Q", "--output", "-"});
    EXPECT_EQ(toStandardOutput.status, 0) << toStandardOutput.err;
    EXPECT_EQ(toStandardOutput.out, "good");
    EXPECT_NE(toStandardOutput.err.find("is damaged (data checksum mismatch)"), std::string::npos)
        << toStandardOutput.err;
    EXPECT_EQ(qm({"depth", "QM", "Q", "--damaged"}).out, "2\n");
}

// A message's extras follow its data and are checked before any of the
// data goes: damaged ones put the message aside as damaged data does,
// even where the output cannot be taken back, and the good message after
// it comes with its own.
TEST_F(Get, AMessageWhoseExtrasAreDamagedIsNeverDeliveredAsGood)
{
    const std::string big(2 * localqm::MessageData::PIECE, 'x');
    auto withOrder = [](long long order) {
        mqirules::MessageExtras extras;
        mqirules::Property property;
        property.name = "order";
        property.type = mqirules::PropertyType::INTEGER;
        property.integer = order;
        extras.properties.push_back(property);
        extras.contentType = "text/plain";
        return extras;
    };
    const std::string drain = folder.file("drain");
    const std::string output = folder.file("out");
    const struct {
        const char *to;
        std::vector<std::string> options;
    } cases[] = {
        {"standard output", {"--output", "-"}},
        {"a file", {"--output", output, "--json"}},
        {"a drain", {"--all", "--output-dir", drain}},
    };
    int damaged = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        store(big, "", "", 0, "Q", withOrder(1));
        // The last bytes of a file of the third format are its extras'
        // checksum.
        damageTheFirst(3);
        store("good", "", "", 0, "Q", withOrder(2));
        std::vector<std::string> args = {"get", "QM", "Q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult got = qm(args);
        damaged++;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.err.find("is damaged (properties checksum mismatch): moved aside"),
                  std::string::npos)
            << got.err;
        EXPECT_EQ(qm({"depth", "QM", "Q", "--damaged"}).out, std::to_string(damaged) + "\n");
        EXPECT_EQ(qm({"depth", "QM", "Q"}).out, "0\n");
        const std::string shown = "\"ContentType\":\"text/plain\",\"Properties\":{\"order\":2}";
        if (c.options[1] == "-") {
            // Not compared as text: a fault would print half a MiB.
            EXPECT_TRUE(got.out == "good") << got.out.size() << " bytes written";
        } else if (c.options[0] == "--output") {
            EXPECT_TRUE(readFile(output) == "good") << readFile(output).size() << " bytes written";
            EXPECT_NE(got.out.find(shown), std::string::npos) << got.out;
        } else {
            std::vector<std::string> names;
            for (const auto &entry : fs::directory_iterator(drain))
                names.push_back(entry.path().string());
            std::sort(names.begin(), names.end());
            ASSERT_EQ(names.size(), 2u);
            EXPECT_TRUE(readFile(names[0]) == "good") << readFile(names[0]).size() << " bytes";
            EXPECT_NE(readFile(names[1]).find(shown), std::string::npos) << readFile(names[1]);
        }
    }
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

    auto getter = waitingGet("getter.out");
    ASSERT_TRUE(getter->waiting());
    auto putAt = Clock::now();
    put("Q", "awaited");
    double putSeconds = secondsSince(putAt);
    ProcessResult got = getter->result();
    double woken = secondsSince(putAt);
    EXPECT_EQ(got.status, 0) << got.out;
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
    // However the test ends: it would pause for ever.
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{holder};
    close(ready[1]);
    char refused = '?';
    ASSERT_EQ(read(ready[0], &refused, 1), 1);
    close(ready[0]);
    EXPECT_EQ(refused, 'y') << "the user's inotify instances were not all taken";

    std::vector<std::string> get = {SETPRIV,
                                    "--reuid=" + userName,
                                    "--regid=" + userName,
                                    "--clear-groups",
                                    tool.path(),
                                    "get",
                                    "THEIRS",
                                    "Q",
                                    "-o",
                                    "-",
                                    "--wait",
                                    "60"};
    WaitingGet getter(SETPRIV, get, environment, folder.file("getter.out"), SYS_clock_nanosleep);
    ASSERT_TRUE(getter.waiting()) << readFile(folder.file("getter.out"));
    std::string input = home + "/input";
    writeFile(input, "polled for");
    ASSERT_EQ(chown(input.c_str(), user, user), 0);
    auto putAt = Clock::now();
    EXPECT_EQ(asUser({"put", "THEIRS", "Q", input}).status, 0);
    ProcessResult got = getter.result();
    double found = secondsSince(putAt);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "polled for");
    EXPECT_LT(found, 2.0) << "found by its safety look, not by its poll";
}

// No message goes to two of them, and each gets one.
TEST_F(Get, SeveralWaitingGettersTakeAMessageEach)
{
    std::vector<std::unique_ptr<WaitingGet>> getters;
    for (int i = 0; i < 4; i++) {
        getters.push_back(waitingGet("getter." + std::to_string(i)));
        ASSERT_TRUE(getters.back()->waiting()) << i;
    }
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
        ProcessResult r = getter->result();
        EXPECT_EQ(r.status, 0) << r.out;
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
        auto waiter = waitingGet(killed ? "waiter.killed" : "waiter.failed");
        ASSERT_TRUE(waiter->waiting());
        auto back = Clock::now();
        if (killed) {
            first.kill();
        } else {
            EXPECT_EQ(first.finish(), 1);
        }
        ProcessResult got = waiter->result();
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_EQ(got.out, "back again");
        EXPECT_LT(secondsSince(back), 2.0) << (killed ? "killed" : "failed") << got.out;
    }
}

// Every message as a file named by a sequence number and its MsgId, so
// that the names sort in delivery order, whatever the ids (repeated, or
// none at all); the sequence goes on from the highest in the folder, and
// nothing there is replaced.  --json names the file of each line.
TEST_F(Get, DrainNamesSortInDeliveryOrderAndReplaceNothing)
{
    const std::string id = "repeated.id.of.24.bytes!";
    const std::string hex = hexOf(id);
    const std::string none(48, '0');
    const std::string other = hexOf(std::string("another id") + std::string(14, '\0'));
    store("first", id);
    store("second", "another id");
    store("third", id);
    store("fourth");
    store("fifth");
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    writeFile(out + "/000000000041-" + none, "there before");
    writeFile(out + "/000000000042-" + none + ".json", "a descriptor alone");
    writeFile(out + "/999-notes.txt", "not a drain's");

    ProcessResult r = qm({"get", "QM", "Q", "--all", "--output-dir", out + "/", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const struct {
        std::string name;
        std::string data;
    } written[] = {{"000000000043-" + hex, "first"},
                   {"000000000044-" + other, "second"},
                   {"000000000045-" + hex, "third"},
                   {"000000000046-" + none, "fourth"},
                   {"000000000047-" + none, "fifth"}};
    std::vector<std::string> said = lines(r.out);
    ASSERT_EQ(said.size(), 5u) << r.out;
    for (size_t i = 0; i < said.size(); i++) {
        const auto &w = written[i];
        EXPECT_EQ(jsonField(said[i], "File"), out + "/" + w.name) << said[i];
        EXPECT_EQ(readFile(out + "/" + w.name), w.data) << w.name;
        std::string json = readFile(out + "/" + w.name + ".json");
        EXPECT_EQ(jsonField(json, "DataLength"), std::to_string(w.data.size())) << json;
        EXPECT_EQ(jsonField(json, "MsgId"), w.name.substr(13)) << json;
    }
    EXPECT_EQ(readFile(out + "/000000000041-" + none), "there before");
    EXPECT_EQ(readFile(out + "/000000000042-" + none + ".json"), "a descriptor alone");
    std::vector<std::string> names = folderEntries(out);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 13u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(names[2 + 2 * i], written[i].name) << "ls shows them in delivery order";
    EXPECT_EQ(depth("Q"), "0\n");

    ProcessResult again = qm({"get", "QM", "Q", "--all", "--output-dir", out, "--wait", "1"});
    EXPECT_EQ(again.status, 3) << "an empty queue drained";
}

// Named by a property where its value is a safe name that is free in the
// folder; any other message keeps its sequence name, and its line says why.
// Nothing in the folder is replaced, nothing is written beside it.
TEST_F(Get, DrainNamesFilesByAPropertyOnlyWhereThatIsSafe)
{
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    writeFile(out + "/taken", "there before");
    writeFile(out + "/descriptor.json", "someone's");
    writeFile(folder.file("outside"), "not to be touched");
    ASSERT_EQ(symlink(folder.file("outside").c_str(), (out + "/link").c_str()), 0);
    const std::string longest(250, 'l');
    const struct {
        std::vector<std::string> property; // put's options
        std::string name;                  // the data file's, "" for a sequence name
        std::string fallback;
    } cases[] = {
        {{"--property", "FileName=order 17.xml"}, "order 17.xml", ""},
        {{"--property", "FileName=\xc3\xa9t\xc3\xa9.txt"}, "\xc3\xa9t\xc3\xa9.txt", ""},
        {{"--property", "FileName=" + longest}, longest, ""},
        {{"--property", "FileName=a.json"}, "a.json", ""},
        {{"--property", "FileName=" + longest + "l"},
         "",
         "property FileName is longer than 250 bytes"},
        {{}, "", "no property FileName"},
        {{"--property", "Other=x"}, "", "no property FileName"},
        {{"--property", "FileName:=17"}, "", "property FileName is no string"},
        {{"--property", "FileName="}, "", "property FileName is empty"},
        {{"--property", "FileName=.profile"},
         "",
         "property FileName begins with a dot (a hidden file, or the folder or its parent)"},
        {{"--property", "FileName=.."},
         "",
         "property FileName begins with a dot (a hidden file, or the folder or its parent)"},
        {{"--property", "FileName=../escaped"},
         "",
         "property FileName begins with a dot (a hidden file, or the folder or its parent)"},
        {{"--property", "FileName=sub/escaped"}, "", "property FileName holds a /"},
        {{"--property", "FileName=/tmp/escaped"}, "", "property FileName holds a /"},
        {{"--property", "FileName=-rf"},
         "",
         "property FileName begins with - (an option to the commands that read the folder)"},
        {{"--property", "FileName=two\nlines"}, "", "property FileName holds a control character"},
        {{"--property", "FileName=taken"},
         "",
         "property FileName: a file named taken is in the folder"},
        {{"--property", "FileName=link"},
         "",
         "property FileName: a file named link is in the folder"},
        {{"--property", "FileName=descriptor"},
         "",
         "property FileName: a file named descriptor.json is in the folder"},
        // The first of the name has it; the next finds it taken.
        {{"--property", "FileName=order 17.xml"},
         "",
         "property FileName: a file named order 17.xml is in the folder"},
        // An earlier message's data is this one's descriptor.
        {{"--property", "FileName=a"},
         "",
         "property FileName: a file named a.json is in the folder"},
    };
    std::string input = folder.file("input");
    int number = 0;
    for (const auto &c : cases) {
        writeFile(input, "message " + std::to_string(number++));
        std::vector<std::string> args = {"put", "QM", "Q", input};
        args.insert(args.end(), c.property.begin(), c.property.end());
        qmOk(args);
    }
    ProcessResult r = qm({"get", "QM", "Q", "--all", "--output-dir", out, "--file-name-property",
                          "FileName", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> said = lines(r.out);
    ASSERT_EQ(said.size(), std::size(cases)) << r.out;
    unsigned long long sequence = 0;
    for (size_t i = 0; i < said.size(); i++) {
        const auto &c = cases[i];
        std::string file = jsonField(said[i], "File");
        std::string name = file.substr(out.size() + 1);
        if (c.name.empty()) {
            char sequenceName[16];
            snprintf(sequenceName, sizeof sequenceName, "%012llu-", ++sequence);
            EXPECT_EQ(name.substr(0, 13), sequenceName) << testing::PrintToString(c.property);
        } else {
            EXPECT_EQ(name, c.name);
        }
        EXPECT_EQ(jsonField(said[i], "NameFallback"), c.fallback)
            << testing::PrintToString(c.property);
        EXPECT_EQ(readFile(out + "/" + name), "message " + std::to_string(i)) << name;
        EXPECT_EQ(jsonField(readFile(out + "/" + name + ".json"), "MsgId"),
                  jsonField(said[i], "MsgId"))
            << name;
    }
    EXPECT_EQ(readFile(out + "/taken"), "there before");
    EXPECT_EQ(readFile(out + "/descriptor.json"), "someone's");
    EXPECT_EQ(readFile(folder.file("outside")), "not to be touched");
    EXPECT_EQ(folderEntries(folder.path()).size(), 4U) << "out, outside, input and the root";
    // Two files for each message, and the three there before.
    EXPECT_EQ(folderEntries(out).size(), 2 * std::size(cases) + 3);
    EXPECT_EQ(depth("Q"), "0\n");

    ProcessResult alone =
        qm({"get", "QM", "Q", "--output", folder.file("one"), "--file-name-property", "FileName"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "brenquil-qm get: --file-name-property goes only with --output-dir (see "
                         "brenquil-qm get --help)\n");
}

// A missing folder is made, then opened as any is, without following a
// link; what cannot be made or opened fails before a message is taken.
TEST_F(Get, DrainMakesAMissingFolderAndRefusesWhatItCannotOpen)
{
    std::string made = folder.file("made");
    std::string aFile = folder.file("a-file");
    writeFile(aFile, "x");
    std::string link = folder.file("link");
    ASSERT_EQ(mkdir(folder.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder.file("real").c_str(), link.c_str()), 0);
    const struct {
        std::string dir;
        int status;
        std::string err;
    } cases[] = {
        {made, 0, ""},
        {folder.file("no/such"), 1,
         "brenquil-qm: get from Q on QM: cannot write in " + folder.file("no/such") +
             ": No such file or directory\n"},
        {aFile, 1,
         "brenquil-qm: get from Q on QM: cannot write in " + aFile + ": Not a directory\n"},
        {link, 1,
         "brenquil-qm: get from Q on QM: cannot write in " + link + ": it is a symbolic link\n"},
    };
    for (const auto &c : cases) {
        store("kept");
        ProcessResult r = qm({"get", "QM", "Q", "--all", "--output-dir", c.dir});
        EXPECT_EQ(r.status, c.status) << c.dir << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.dir;
        EXPECT_EQ(depth("Q"), c.status == 0 ? "0\n" : "1\n") << c.dir;
        qm({"clear", "QM", "Q"});
    }
    struct stat info {};
    ASSERT_EQ(lstat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(folderEntries(made).size(), 2u);
    EXPECT_TRUE(folderEntries(folder.file("real")).empty()) << "nothing went through the link";
}

// Two drains into one folder at once: every message once, none replaced.
TEST_F(Get, TwoDrainsIntoOneFolderLoseNothing)
{
    const int messages = 90; // store() puts up to a depth of 100
    for (int i = 0; i < messages; i++)
        store(std::to_string(i));
    std::string out = folder.file("out");
    auto one = getInBackground({"get", "QM", "Q", "--all", "--output-dir", out});
    auto two = getInBackground({"get", "QM", "Q", "--all", "--output-dir", out});
    ProcessResult a = one.get();
    ProcessResult b = two.get();
    EXPECT_TRUE(a.status == 0 || a.status == 3) << a.err;
    EXPECT_TRUE(b.status == 0 || b.status == 3) << b.err;
    std::set<std::string> data;
    size_t files = 0;
    for (const std::string &name : folderEntries(out)) {
        if (name.size() > 5 && name.substr(name.size() - 5) == ".json")
            continue;
        files++;
        data.insert(readFile(out + "/" + name));
    }
    EXPECT_EQ(files, static_cast<size_t>(messages));
    EXPECT_EQ(data.size(), static_cast<size_t>(messages));
    EXPECT_EQ(depth("Q"), "0\n");
}

size_t wholeMessagesIn(const std::string &folder)
{
    size_t count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        count += name.size() > 5 && name.substr(name.size() - 5) == ".json" ? 1 : 0;
    }
    return count;
}

// A wait is a duration to the millisecond, never a word or a sign.
TEST_F(Get, WaitTakesFractionsOfASecond)
{
    const struct {
        std::string wait;
        int status;
        std::string err;
    } cases[] = {
        {"0.2", 3, "brenquil-qm: queue Q on QM is empty (waited 0.2 s)\n"},
        {"0.25", 3, "brenquil-qm: queue Q on QM is empty (waited 0.25 s)\n"},
        {"1.000", 3, "brenquil-qm: queue Q on QM is empty (waited 1 s)\n"},
        {"-1", 2, ""},
        {"forever", 2, ""},
        {"1.2345", 2, ""},
        {"1.", 2, ""},
        {".5", 2, ""},
        {"86400.001", 2, ""},
    };
    for (const auto &c : cases) {
        auto started = Clock::now();
        ProcessResult r = qm({"get", "QM", "Q", "-o", "-", "--wait", c.wait});
        EXPECT_EQ(r.status, c.status) << c.wait << ": " << r.err;
        if (c.status == 3) {
            EXPECT_EQ(r.err, c.err) << c.wait;
            EXPECT_GE(secondsSince(started), std::stod(c.wait) - 0.01) << c.wait;
        } else {
            EXPECT_NE(r.err.find("--wait takes seconds from 0 to 86400, to the millisecond"),
                      std::string::npos)
                << r.err;
        }
    }
}

// A following drain takes each message as it comes, at once, and ends on
// SIGINT or SIGTERM with status 0 and every message taken whole.
TEST_F(Get, AFollowingDrainTakesEachMessageAsItComesUntilASignal)
{
    for (int signal : {SIGTERM, SIGINT}) {
        std::string name = strsignal(signal);
        std::string out = folder.file("follow." + std::to_string(signal));
        StartedProcess drain(
            BRENQUIL_QM_BINARY,
            {"brenquil-qm", "get", "QM", "Q", "--all", "--output-dir", out, "--follow", "--json"},
            env(), out);
        for (int i = 1; i <= 3; i++) {
            put("Q", "message " + std::to_string(i));
            EXPECT_TRUE(
                waitUntil(10, [&] { return wholeMessagesIn(out) == static_cast<size_t>(i); }))
                << name << ": message " << i << " not taken";
        }
        EXPECT_EQ(drain.wait(0.3), -1) << name << ": it ended by itself: " << drain.err();
        drain.signal(signal);
        EXPECT_EQ(drain.wait(5), 0) << name << ": " << drain.err();
        EXPECT_EQ(drain.err(), "brenquil-qm: stopped by " +
                                   std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                   " after 3 messages\n");
        std::vector<std::string> said = lines(drain.out());
        ASSERT_EQ(said.size(), 3u) << drain.out();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(readFile(jsonField(said[i], "File")), "message " + std::to_string(i + 1));
        EXPECT_EQ(depth("Q"), "0\n");
    }
}

// A signal while a message is written: that message is finished, the
// rest stay on the queue.
TEST_F(Get, ASignalDuringAMessageFinishesItAndLeavesTheRest)
{
    for (int i = 1; i <= 3; i++)
        put("Q", "message " + std::to_string(i));
    std::string out = folder.file("out");
    TracedProcess drain(BRENQUIL_QM_BINARY,
                        {"brenquil-qm", "get", "QM", "Q", "--all", "--output-dir", out, "--follow"},
                        env(), folder.file("drain.out"));
    // Its data file named, its descriptor not yet.
    ASSERT_TRUE(drain.stopAfter(SYS_linkat, 0, "", 1)) << readFile(folder.file("drain.out"));
    kill(drain.pid(), SIGTERM);
    EXPECT_EQ(drain.finish(), 0) << readFile(folder.file("drain.out"));
    EXPECT_NE(readFile(folder.file("drain.out")).find("stopped by SIGTERM after 1 message\n"),
              std::string::npos)
        << readFile(folder.file("drain.out"));
    std::vector<std::string> names = folderEntries(out);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(readFile(out + "/" + names[0]), "message 1");
    EXPECT_EQ(names[1], names[0] + ".json");
    EXPECT_EQ(drained(), (std::vector<std::string>{"message 2", "message 3"}));
}

// --count bounds a drain, following or not.
TEST_F(Get, CountEndsADrainAfterSoManyMessages)
{
    const struct {
        const char *name;
        int before; // messages on the queue at the start
        std::vector<std::string> options;
        int later; // put once it runs
        int status;
        size_t taken;
    } cases[] = {
        {"fewer than there are", 3, {"--count", "2"}, 0, 0, 2},
        {"more than there are", 2, {"--count", "5"}, 0, 0, 2},
        {"following, as they come", 1, {"--count", "3", "--follow"}, 2, 0, 3},
    };
    for (const auto &c : cases) {
        qm({"clear", "QM", "Q"});
        for (int i = 0; i < c.before; i++)
            put("Q", "before " + std::to_string(i));
        std::string out = folder.file(std::string("count.") + c.name);
        std::vector<std::string> args = {"brenquil-qm", "get",          "QM", "Q",
                                         "--all",       "--output-dir", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        StartedProcess drain(BRENQUIL_QM_BINARY, args, env(), out);
        if (c.later > 0) {
            ASSERT_TRUE(waitUntil(10, [&] { return wholeMessagesIn(out) == 1; })) << c.name;
            for (int i = 0; i < c.later; i++)
                put("Q", "later " + std::to_string(i));
        }
        EXPECT_EQ(drain.wait(10), c.status) << c.name << ": " << drain.err();
        EXPECT_EQ(wholeMessagesIn(out), c.taken) << c.name;
        EXPECT_EQ(depth("Q"), std::to_string(c.before + c.later - static_cast<int>(c.taken)) + "\n")
            << c.name;
    }
    ProcessResult alone = qm({"get", "QM", "Q", "-o", "-", "--count", "1"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--count goes only with --all"), std::string::npos) << alone.err;
    ProcessResult both =
        qm({"get", "QM", "Q", "--all", "--output-dir", "x", "--follow", "--wait", "1"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--wait and --follow cannot be given together"), std::string::npos)
        << both.err;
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
