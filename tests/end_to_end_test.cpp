// brenquil and brenquil-qm as an operator runs them, on the local queue
// manager.
#include "mqi/mqi.h"
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each test builds its own ScratchFolder, and every program run through the helpers gets the same
// BRENQUIL_QM_ROOT inside it. Queue managers made by one command are therefore there for the next
// command of that test, and are not shared with other tests.
class EndToEnd : public ::testing::Test {
  protected:
    ScratchFolder folder;
    // Must stay below folder: members are initialised in declaration order, and this one calls
    // folder.file().
    std::string root = folder.file("qmgrs");

    // Takes args by value because the program name is inserted in front as argv[0]; callers pass
    // only what follows it.
    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }
    // For setup steps that have to succeed. A fatal assertion needs a void function and leaves
    // only this helper, so the test itself carries on after a failure here.
    void qmOk(const std::vector<std::string> &args)
    {
        ProcessResult r = qm(args);
        ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    }
    ProcessResult brenquil(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil");
        return runProcess(BRENQUIL_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
    }
    // Writes 16 bytes of text and control characters followed by 3000 generated ones, 3016 in all.
    // Since 37 is odd, i * 37 modulo 256 runs through all 256 byte values before repeating, zero
    // bytes included, so handling the data as a C string or as text would show up as a difference.
    std::string fixture()
    {
        std::string bytes = "text line\r\nnext\x1a";
        for (int i = 0; i < 3000; i++)
            bytes += static_cast<char>((i * 37) & 0xFF);
        std::string path = folder.file("fixture.bin");
        writeFile(path, bytes);
        return path;
    }
};

TEST_F(EndToEnd, PutFileArrivesAndIsGotBackByteForByte)
{
    qmOk({"create", "QM.A", "--default"});
    qmOk({"define", "QM.A", "IN.Q"});
    std::string input = fixture();
    ProcessResult put = brenquil({"-f", input, "-m", "QM.A", "-q", "IN.Q", "-s", "-r", "REPLY.Q"});
    EXPECT_EQ(put.status, 0);
    EXPECT_EQ(put.err, "");
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;

    ProcessResult browse = qm({"browse", "QM.A", "IN.Q", "--json"});
    ASSERT_EQ(browse.status, 0) << browse.err;
    // 1 is MQMT_REQUEST, expected here because -r names a reply queue. The put without -r in the
    // next test expects 8, MQMT_DATAGRAM.
    EXPECT_NE(browse.out.find("\"MsgType\":1,"), std::string::npos) << browse.out;
    EXPECT_NE(browse.out.find("\"Format\":\"MQSTR\""), std::string::npos);
    EXPECT_NE(browse.out.find("\"ReplyToQ\":\"REPLY.Q\""), std::string::npos);
    EXPECT_NE(browse.out.find("\"PutApplName\":\"brenquil\""), std::string::npos);
    // The closing brace makes the match exact: without it, 3016 would also match a longer number
    // starting with those digits.
    EXPECT_NE(browse.out.find("\"DataLength\":" + std::to_string(readFile(input).size()) + "}"),
              std::string::npos);

    std::string output = folder.file("got.bin");
    ProcessResult get = qm({"get", "QM.A", "IN.Q", "--output", output});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(readFile(output), readFile(input));
    EXPECT_EQ(qm({"depth", "QM.A", "IN.Q"}).out, "0\n");
    EXPECT_NE(qm({"get", "QM.A", "IN.Q", "--output", output}).status, 0) << "the queue is empty";
}

TEST_F(EndToEnd, RemoteManagerNameDeliversToTheOtherManagersQueue)
{
    qmOk({"create", "QM.A"});
    qmOk({"create", "QM.B"});
    qmOk({"define", "QM.B", "FAR.Q", "--default-priority", "7", "--default-persistence", "yes"});
    std::string input = fixture();
    ProcessResult put = brenquil({"-f", input, "-m", "QM.A", "-q", "FAR.Q", "-n", "QM.B"});
    EXPECT_NE(put.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << put.out;
    EXPECT_EQ(qm({"depth", "QM.B", "FAR.Q"}).out, "1\n");
    ProcessResult browse = qm({"browse", "QM.B", "FAR.Q", "--json", "--data", "base64"});
    EXPECT_NE(browse.out.find("\"MsgType\":8,"), std::string::npos) << browse.out;
    // The put names neither value, so both must come from the defaults given when FAR.Q was
    // defined.
    EXPECT_NE(browse.out.find("\"Priority\":7,\"Persistence\":1,"), std::string::npos);
    EXPECT_NE(browse.out.find("\"Data\":\"dGV4dCBsaW5lDQpuZXh0Gg"), std::string::npos);

    // Without -n the queue is looked up on QM.A, where FAR.Q was never defined, hence 2085.
    ProcessResult missing = brenquil({"-f", input, "-m", "QM.A", "-q", "FAR.Q"});
    EXPECT_NE(missing.out.find("MQOPEN ended with reason code 2085\nunable to open queue"),
              std::string::npos);
}

TEST_F(EndToEnd, ConnectFailuresExitWithTheReasonCut)
{
    std::string input = fixture();
    ProcessResult unknown = brenquil({"-f", input, "-m", "NO.QM", "-q", "Q"});
    EXPECT_EQ(unknown.out, "Starting Brenquil\nMQCONN ended with cc 2 rc 2058\n");
    // An exit status keeps only the low eight bits: 2058 is 8 * 256 + 10, so the shell sees 10,
    // and 2059 below becomes 11.
    EXPECT_EQ(unknown.status, 2058 & 0xFF);
    qmOk({"create", "QM.S"});
    qmOk({"stop", "QM.S"});
    EXPECT_EQ(brenquil({"-f", input, "-m", "QM.S", "-q", "Q"}).status, 2059 & 0xFF);
    qmOk({"start", "QM.S"});
    // Q is never defined on QM.S, so this shows only that the connection works again; a failed
    // open is expected to leave the exit status at 0.
    EXPECT_EQ(brenquil({"-f", input, "-m", "QM.S", "-q", "Q"}).status, 0);
}

TEST_F(EndToEnd, AdministrationErrorsAreOneLineOnStandardErrorAndNonZero)
{
    // QM.A has to exist so that creating it again is a duplicate and the define cases fail on
    // their options, not on the manager name.
    qmOk({"create", "QM.A"});
    const std::vector<std::string> bad[] = {
        {},
        {"frobnicate"},
        {"create", "QM.A"},
        {"create", "bad name"},
        {"create", "QM.X", "--max-msg-length", "-5"},
        {"define", "NO.QM", "Q"},
        {"define", "QM.A", "Q", "--max-depth", "many"},
        {"define", "QM.A", "Q", "--put", "maybe"},
        {"define", "QM.A", "Q", "--default-priority", "10"},
        {"define", "QM.A", "Q", "--unknown", "1"},
        {"depth", "QM.A", "NO.Q"},
        {"browse", "QM.A", "NO.Q"},
        {"browse", "QM.A", "NO.Q", "--data", "pictures"},
        {"get", "QM.A", "NO.Q"},
        {"list", "NO.QM"},
        {"delete", "NO.QM"},
    };
    for (const auto &args : bad) {
        ProcessResult r = qm(args);
        std::string shown = testing::PrintToString(args);
        EXPECT_TRUE(r.exited) << shown;
        EXPECT_NE(r.status, 0) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // Has to stop the test: with an empty string, find gives npos and size() - 1 wraps to the
        // same value, so the next check would pass.
        ASSERT_FALSE(r.err.empty()) << shown;
        // The first newline being the last character means exactly one complete line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
    }
    for (const char *command : {"create", "delete", "start", "stop", "define", "list", "depth",
                                "browse", "get", "clear"}) {
        ProcessResult help = qm({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(help.out.rfind(std::string("usage: brenquil-qm ") + command, 0), 0u) << help.out;
    }
}

TEST_F(EndToEnd, ListShowsManagersAndQueuesWithTheirAttributes)
{
    qmOk({"create", "QM.A", "--default"});
    qmOk({"define", "QM.A", "Q.ONE", "--max-depth", "7", "--put", "disabled"});
    ProcessResult managers = qm({"list"});
    EXPECT_NE(managers.out.find("QM.A"), std::string::npos);
    EXPECT_NE(managers.out.find("running max-msg-length=104857600 default\n"), std::string::npos);
    ProcessResult queues = qm({"list", "QM.A"});
    EXPECT_NE(queues.out.find("depth=0 max-depth=7 max-msg-length=4194304 put=disabled "
                              "default-priority=0 default-persistence=no\n"),
              std::string::npos)
        << queues.out;
    qmOk({"define", "QM.A", "Q.ONE", "--put", "enabled"});
    EXPECT_NE(qm({"list", "QM.A"}).out.find("max-depth=7 max-msg-length=4194304 put=enabled"),
              std::string::npos)
        << "redefining keeps what is not given again";
    // create leaves the manager running, as the list above shows, so a plain delete is refused
    // until --force is given.
    EXPECT_EQ(qm({"delete", "QM.A"}).status, 1) << "a running manager is kept";
    qmOk({"delete", "QM.A", "--force"});
    EXPECT_EQ(qm({"list"}).out, "");
}

TEST_F(EndToEnd, RacingProcessesNeverExceedTheMaximumDepth)
{
    qmOk({"create", "QM.R"});
    qmOk({"define", "QM.R", "RACE.Q", "--max-depth", "12"});
    std::string input = fixture();
    const int processes = 8;
    const int putsEach = 3;
    // Sized before the threads start, so each run writes its own element and no lock is needed:
    // thread 2, put 1 fills element 2 * 3 + 1 = 7.
    std::vector<std::string> outputs(processes * putsEach);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; p++) {
        // p is captured by value because the loop goes on changing it; the rest may be references
        // since the threads are joined before those variables go away.
        threads.emplace_back([&, p] {
            for (int i = 0; i < putsEach; i++)
                outputs[p * putsEach + i] =
                    brenquil({"-f", input, "-m", "QM.R", "-q", "RACE.Q"}).out;
        });
    }
    for (std::thread &t : threads)
        t.join();
    int accepted = 0;
    int full = 0;
    for (const std::string &out : outputs) {
        accepted += out.find("MQPUT ended with reason code 0\n") != std::string::npos;
        full += out.find("MQPUT ended with reason code 2053\n") != std::string::npos;
    }
    EXPECT_EQ(accepted, 12);
    // 24 puts compete for 12 places, so the other 12 must report 2053, MQRC_Q_FULL. Together the
    // two counts leave no run with any other outcome.
    EXPECT_EQ(full, processes * putsEach - 12);
    // Checks the stored depth as well, in case what the programs reported and what the queue holds
    // disagree.
    EXPECT_EQ(qm({"depth", "QM.R", "RACE.Q"}).out, "12\n");
}

} // namespace
