// alter on a local queue manager and its queues: each setting that can
// change does, alone, and the manager and its messages go on as they were.
#include "qm_fixture.h"
#include "traced_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

namespace {

class QmAlter : public Qm {
  protected:
    std::string managerConf() { return readFile(root + "/QM/qmgr.conf"); }
    std::string queueConf() { return readFile(queueFolder("QM", "Q") + "/queue.conf"); }
};

TEST_F(QmAlter, AManagersSettingsChangeAndTheRestStays)
{
    qmOk({"stop", "QM"});
    const struct {
        std::vector<std::string> options;
        const char *line;
        const char *says;
    } cases[] = {
        {{"--max-msg-length", "2048"},
         "max-msg-length=2048\n",
         "  max-msg-length: 104857600 -> 2048\n"},
        {{"--ccsid", "819"}, "ccsid=819\n", "  ccsid: 1208 -> 819\n"},
        {{"--lock-timeout", "250"}, "lock-timeout-ms=250\n", "  lock-timeout-ms: 10000 -> 250\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"alter", "QM"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult altered = qm(args);
        ASSERT_EQ(altered.status, 0) << altered.err;
        EXPECT_EQ(altered.out, std::string("Queue manager QM changed:\n") + c.says);
        EXPECT_NE(managerConf().find(c.line), std::string::npos) << managerConf();
        EXPECT_NE(managerConf().find("state=stopped\n"), std::string::npos)
            << "a stopped manager stays stopped";
        EXPECT_EQ(qm(args).out, "Queue manager QM unchanged.\n");
    }
    qmOk({"start", "QM"});
    std::string big = folder.file("big");
    writeFile(big, std::string(2049, 'x'));
    ProcessResult refused = qm({"put", "QM", "Q", big});
    EXPECT_NE(refused.err.find("2031"), std::string::npos) << "the new maximum holds";
}

TEST_F(QmAlter, AQueuesAttributesChangeAndItsMessagesStay)
{
    put("Q", "kept");
    ProcessResult altered = qm({"alter", "QM", "Q", "--max-depth", "1", "--put", "disabled"});
    ASSERT_EQ(altered.status, 0) << altered.err;
    EXPECT_EQ(altered.out, "Queue Q on queue manager QM changed:\n"
                           "  max-depth: 5000 -> 1\n"
                           "  put: enabled -> disabled\n");
    EXPECT_NE(queueConf().find("max-depth=1\n"), std::string::npos);
    EXPECT_EQ(depth("Q"), "1\n");
    std::string input = folder.file("refused");
    writeFile(input, "refused");
    ProcessResult disabled = qm({"put", "QM", "Q", input});
    EXPECT_EQ(disabled.status, 75) << disabled.err;
    EXPECT_EQ(qm({"alter", "QM", "Q", "--max-depth", "1"}).out,
              "Queue Q on queue manager QM unchanged.\n");
}

TEST_F(QmAlter, WhatCannotChangeHereIsRefusedAndNothingIsWritten)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"QM", "--max-depth", "3"}, 2, "--max-depth is a queue's: alter QMGR QUEUE"},
        {{"QM", "Q", "--ccsid", "819"}, 2, "--ccsid is the queue manager's"},
        {{"QM", "NO.SUCH.Q", "--max-depth", "3"}, 1, "no such queue (define makes one)"},
        {{"QM", "order-events", "--max-depth", "3"}, 2, "is not a valid queue name"},
        {{"QM", "--vhost", "v"}, 2, "serves broker definitions only"},
        {{"QM", "--ccsid", "0"}, 2, "--ccsid takes a number from 1 to 65535"},
        {{"NO.SUCH.QM", "--ccsid", "819"}, 1, "no such queue manager"},
    };
    for (const auto &c : cases) {
        std::string manager = managerConf();
        std::string queue = queueConf();
        std::vector<std::string> args = {"alter"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult refused = qm(args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(refused.status, c.status) << what << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << what << refused.err;
        EXPECT_EQ(managerConf(), manager) << what;
        EXPECT_EQ(queueConf(), queue) << what;
    }
}

// Puts go on while the manager's settings change under them: each reads
// the old file or the new, whole, and none fails for it.
TEST_F(QmAlter, PutsBesideAnAlterSeeTheOldSettingsOrTheNew)
{
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::atomic<int> puts{0};
    std::string input = folder.file("small");
    writeFile(input, "small");
    std::thread putter([&] {
        while (!done) {
            ProcessResult r = brenquil(input, "QM", "Q");
            if (r.out.find("MQPUT ended with reason code 0\n") == std::string::npos)
                failed++;
            puts++;
        }
    });
    for (int i = 0; i < 40; i++) {
        ProcessResult altered = qm({"alter", "QM", "--lock-timeout", std::to_string(1000 + i),
                                    "--ccsid", i % 2 == 0 ? "819" : "1208"});
        EXPECT_TRUE(altered.status == 0 || altered.status == 75) << altered.err;
    }
    done = true;
    putter.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(depth("Q"), std::to_string(puts.load()) + "\n");
}

// An alter and a stop at once, each having read qmgr.conf before the other
// wrote it: neither may undo the other.  One that says it changed the
// manager has its change in the file; one that finds the file changed
// since it read it is refused with 75, to be run again.
TEST_F(QmAlter, AnAlterAndAStopAtOnceNeverUndoEachOther)
{
    TracedProcess alter(BRENQUIL_QM_BINARY, {"brenquil-qm", "alter", "QM", "--ccsid", "819"}, env(),
                        folder.file("alter.out"));
    // Its new file written, not yet in place.
    ASSERT_TRUE(alter.stopBefore(SYS_renameat, 3, "qmgr.conf"))
        << readFile(folder.file("alter.out"));
    TracedProcess stop(BRENQUIL_QM_BINARY, {"brenquil-qm", "stop", "QM"}, env(),
                       folder.file("stop.out"));
    // Its read done: stopped where it would wait for the alter, or ended.
    stop.stopBefore(SYS_flock, 0, "", 1, 10);
    int altered = alter.finish();
    int stopped = stop.finish();
    std::string conf = managerConf();
    SCOPED_TRACE(readFile(folder.file("alter.out")) + readFile(folder.file("stop.out")) + conf);
    EXPECT_TRUE(altered == 0 || altered == 75) << altered;
    EXPECT_TRUE(stopped == 0 || stopped == 75) << stopped;
    EXPECT_TRUE(altered == 0 || stopped == 0) << "one of them goes through";
    if (altered == 0) {
        EXPECT_NE(conf.find("ccsid=819\n"), std::string::npos) << "the alter stays";
    }
    if (stopped == 0) {
        EXPECT_NE(conf.find("state=stopped\n"), std::string::npos) << "the stop stays";
    }
}

} // namespace
