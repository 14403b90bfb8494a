// The transfer sequence against the scripted MQI: whole transcripts, the
// calls made, and the exact structures handed to them.
#include "mqi/mqi.h"
#include "scripted_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string START = "Starting Brenquil\n";

// Gives each test its own scratch folder with a six-byte input file. That size is repeated in the
// default of loaded() and in LOADED, so changing the content means changing those too.
class Transfer : public ::testing::Test {
  protected:
    ScratchFolder folder;
    // Declared after folder because its initialiser uses it; members are initialised in order of
    // declaration.
    std::string input = folder.file("input.bin");
    void SetUp() override { writeFile(input, "hello\n"); }

    // Runs the program with the usual file, queue manager and queue, followed by the options in
    // more. An empty script gives the run in which each call succeeds.
    ScriptedRun put(const std::string &script = "", std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"-f", input, "-m", "QM1", "-q", "Q1"};
        args.insert(args.end(), more.begin(), more.end());
        return runScripted(folder, args, script);
    }
    // Fits only runs that read the whole file, since one size fills both lines; tests whose file
    // changes on the way spell the text out.
    std::string loaded(size_t size = 6)
    {
        return "File size is " + std::to_string(size) + "\nRead " + std::to_string(size) +
               " bytes from file " + input + "\n";
    }
};

// Has to stay below START, because strings at namespace scope in one file are initialised in the
// order they are defined.
const std::string CONNECTED = START + "MQCONN ended with cc 0 rc 0\nTarget queue is Q1\n";

TEST_F(Transfer, SuccessfulRunReportsEveryCallAndExitsZero)
{
    ScriptedRun run = put();
    EXPECT_EQ(run.result.out, CONNECTED + "MQOPEN ended with reason code 0\n" + loaded() +
                                  "MQPUT ended with reason code 0\n"
                                  "MQCLOSE ended with reason code 0\n"
                                  "MQDISC ended with reason code 0\n"
                                  "Brenquil is ending.\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 0);
    // Comparing the whole list checks the order as well, and that no further call was made.
    EXPECT_EQ(run.callNames(),
              (std::vector<std::string>{"MQCONN", "MQOPEN", "MQPUT", "MQCLOSE", "MQDISC"}));
    // The record holds text, so numbers are compared as strings. The same hconn has to appear in
    // the open and the disconnect, and the same hobj in the put and the close.
    EXPECT_EQ(run.call("MQOPEN").at("hconn"), "7");
    EXPECT_EQ(run.call("MQOPEN").at("options"), "8208");
    EXPECT_EQ(run.call("MQPUT").at("hobj"), "11");
    EXPECT_EQ(run.call("MQPUT").at("length"), "6");
    EXPECT_EQ(run.call("MQPUT").at("data"), hexOf("hello\n"));
    EXPECT_EQ(run.call("MQCLOSE").at("hobj"), "11");
    EXPECT_EQ(run.call("MQCLOSE").at("options"), "0");
    EXPECT_EQ(run.call("MQDISC").at("hconn"), "7");
}

TEST_F(Transfer, DescriptorsReachTheCallsWithOnlyTheirDocumentedChanges)
{
    struct Case {
        std::vector<std::string> options;
        std::string replyToQ; // in md, 48 bytes
        MQLONG msgType;
        std::string format; // 8 bytes
        std::string remote; // ObjectQMgrName, 48 bytes
    };
    const std::string blanks(48, ' ');
    // Names given as options are filled up with zero bytes: "REPLY.Q" has 7 characters and takes
    // 41, "FAR.QM" has 6 and takes 42. Fifty R's are cut to 48, leaving no terminator. A reply
    // queue starting with a blank counts as not given, so the message stays a datagram, yet an
    // empty one counts as given and makes a request with a field of zeros.
    const Case cases[] = {
        {{}, blanks, MQMT_DATAGRAM, MQFMT_NONE, blanks},
        {{"-r", "REPLY.Q"}, "REPLY.Q" + std::string(41, '\0'), MQMT_REQUEST, MQFMT_NONE, blanks},
        {{"-r", std::string(50, 'R')}, std::string(48, 'R'), MQMT_REQUEST, MQFMT_NONE, blanks},
        {{"-r", " R"}, blanks, MQMT_DATAGRAM, MQFMT_NONE, blanks},
        {{"-r", ""}, std::string(48, '\0'), MQMT_REQUEST, MQFMT_NONE, blanks},
        {{"-s"}, blanks, MQMT_DATAGRAM, MQFMT_STRING, blanks},
        {{"-n", "FAR.QM"}, blanks, MQMT_DATAGRAM, MQFMT_NONE, "FAR.QM" + std::string(42, '\0')},
    };
    for (const Case &c : cases) {
        // Names the options of the failing case, which the loop would otherwise hide.
        SCOPED_TRACE(testing::PrintToString(c.options));
        ScriptedRun run = put("", c.options);

        // The expected structures start from the defaults and take only the changes of the case.
        // Since all their bytes are compared, a change to any other field fails the test too.
        MQOD od = MQOD_DEFAULT;
        memcpy(od.ObjectName, "Q1", 2);
        // Copies 48 bytes whatever the string's length, so each remote and replyToQ in the table
        // must be exactly that long, and each format 8.
        memcpy(od.ObjectQMgrName, c.remote.data(), 48);
        EXPECT_EQ(run.call("MQOPEN").at("od"), bytesOf(&od, sizeof od));

        MQMD md = MQMD_DEFAULT;
        md.MsgType = c.msgType;
        memcpy(md.ReplyToQ, c.replyToQ.data(), 48);
        memcpy(md.Format, c.format.data(), 8);
        EXPECT_EQ(run.call("MQPUT").at("md"), bytesOf(&md, sizeof md));

        MQPMO pmo = MQPMO_DEFAULT;
        EXPECT_EQ(run.call("MQPUT").at("pmo"), bytesOf(&pmo, sizeof pmo));
    }
}

TEST_F(Transfer, QueueManagerNameReachesTheConnectAsItsWholeField)
{
    ScriptedRun run = put();
    // 3 characters and 45 zero bytes make up the 48 of the field, so what follows the name is
    // checked as well.
    EXPECT_EQ(run.call("MQCONN").at("qmgr"), hexOf("QM1" + std::string(45, '\0')));
}

TEST_F(Transfer, StringFlagPrintsTheFormatBetweenTheLoadAndThePut)
{
    ScriptedRun run = put("", {"-s"});
    // The format is printed at its full width of 8, which is why three blanks follow MQSTR.
    EXPECT_EQ(run.result.out, CONNECTED + "MQOPEN ended with reason code 0\n" + loaded() +
                                  "md.Format=MQSTR   \n"
                                  "MQPUT ended with reason code 0\n"
                                  "MQCLOSE ended with reason code 0\n"
                                  "MQDISC ended with reason code 0\n"
                                  "Brenquil is ending.\n");
}

TEST_F(Transfer, FailedConnectEndsTheRunWithItsReasonAsExitStatus)
{
    // The shell sees 8 bits: 2058 reads as 10; a reason whose low 8 bits
    // are 0 must still not read as success.
    const struct {
        // 2035 is 7 * 256 + 243, so it reads as 243. 2304 is 9 * 256 exactly, which would leave 0,
        // and 1 is expected instead.
        MQLONG reason;
        int status;
    } cases[] = {{2058, 10}, {2059, 11}, {2035, 243}, {2304, 1}};
    for (const auto &c : cases) {
        // A script line gives the call, its completion code and its reason. After a failed connect
        // the transcript stops at the MQCONN line, without even the closing message.
        ScriptedRun run = put("MQCONN 2 " + std::to_string(c.reason));
        EXPECT_EQ(run.result.out,
                  START + "MQCONN ended with cc 2 rc " + std::to_string(c.reason) + "\n");
        EXPECT_EQ(run.result.status, c.status);
        EXPECT_EQ(run.callNames(), std::vector<std::string>{"MQCONN"});
    }
}

TEST_F(Transfer, QueueNameOfFortyEightCharactersIsPrintedWhole)
{
    std::string name(48, 'Q');
    // The name passed has 52 characters. Matching from the line break before the target line up to
    // MQOPEN shows that exactly 48 are printed, with neither the tail nor stray bytes after them.
    ScriptedRun run = runScripted(folder, {"-f", input, "-m", "M", "-q", name + "TAIL"});
    EXPECT_NE(run.result.out.find("\nTarget queue is " + name + "\nMQOPEN"), std::string::npos)
        << run.result.out;
}

TEST_F(Transfer, FileThatShrinksIsPutWithTheBytesRead)
{
    // The file is cut to 3 bytes during MQOPEN, yet the size reported is still 6: it is measured
    // before the open, although it is printed after it. The put must use the count really read.
    ScriptedRun run = put("MQOPEN 0 0 do=truncate:" + input + ":3");
    EXPECT_NE(run.result.out.find("File size is 6\nRead 3 bytes from file "), std::string::npos);
    EXPECT_EQ(run.call("MQPUT").at("length"), "3");
    EXPECT_EQ(run.call("MQPUT").at("data"), hexOf("hel"));
}

TEST_F(Transfer, FileThatGrowsIsPutUpToItsMeasuredSize)
{
    // The file grows during MQOPEN, after it was measured, so the load must stop at 6 bytes and
    // leave the appended ones out.
    ScriptedRun run = put("MQOPEN 0 0 do=append:" + input + ":5000");
    EXPECT_NE(run.result.out.find("File size is 6\nRead 6 bytes from file "), std::string::npos);
    EXPECT_EQ(run.call("MQPUT").at("data"), hexOf("hello\n"));
}

// What the scripted MQI answers, and the whole transcript and calls that
// follow.  In the transcripts, {input} stands for the input file's path
// and {connected} for the start, a good connect and the target line.
struct Transcript {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *what;
    std::string script; // {input} as in the transcript
    std::vector<std::string> options;
    std::string out;
    std::vector<std::string> calls;
    // GoogleTest finds this by the type of its argument and prints the short name in place of the
    // object's raw bytes.
    friend void PrintTo(const Transcript &t, std::ostream *os) { *os << t.what; }
};

const std::vector<std::string> ALL_CALLS = {"MQCONN", "MQOPEN", "MQPUT", "MQCLOSE", "MQDISC"};
const std::string PUT_AND_END = "MQPUT ended with reason code 0\n"
                                "MQCLOSE ended with reason code 0\n"
                                "MQDISC ended with reason code 0\n"
                                "Brenquil is ending.\n";
// Keeps the {input} mark because the path is known only once a fixture has made its folder, while
// the table is written without one.
const std::string LOADED = "File size is 6\nRead 6 bytes from file {input}\n";
// Starts with a line break because the rows put it straight after the reason code of the open.
const std::string UNOPENED = "\nunable to open queue for output\n"
                             "MQDISC ended with reason code 0\n"
                             "Brenquil is ending.\n";
const std::string CLOSED_UNPUT = "MQCLOSE ended with reason code 0\n"
                                 "MQDISC ended with reason code 0\n"
                                 "Brenquil is ending.\n";

// Runs one table row per test on top of the Transfer fixture, with a new folder and input file for
// each.
class TransferTranscript : public Transfer, public testing::WithParamInterface<Transcript> {
  protected:
    std::string filled(std::string text)
    {
        for (const auto &[mark, value] : {std::make_pair(std::string("{connected}"), CONNECTED),
                                          std::make_pair(std::string("{input}"), input)}) {
            // The search resumes at the start of the text just put in, so a value must not contain
            // its own mark, or the loop would never end.
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
                text.replace(at, mark.size(), value);
        }
        return text;
    }
};

TEST_P(TransferTranscript, RunsAsScripted)
{
    const Transcript &t = GetParam();
    // The script is filled in as well, because its do= actions name the input file.
    ScriptedRun run = put(filled(t.script), t.options);
    EXPECT_EQ(run.result.out, filled(t.out));
    EXPECT_EQ(run.result.err, "");
    // Holds for each row: once the connect has not failed, later failures show in the transcript
    // and not in the exit status.
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.callNames(), t.calls);
}

// A row scripts only the calls that should answer differently; the others succeed. For example
// "MQCONN 1 2002" leaves MQDISC out of both transcript and calls, whereas "MQCONN 1 2009" keeps
// it. Rows that pass -s but load nothing expect no md.Format line, which shows that the format is
// not printed unless there is data to put.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferTranscript,
    testing::Values(
        // A warning from the connect runs the whole sequence.
        Transcript{"connect_warning",
                   "MQCONN 1 2009",
                   {},
                   START +
                       "MQCONN ended with cc 1 rc 2009\nTarget queue is Q1\n"
                       "MQOPEN ended with reason code 0\n" +
                       LOADED + PUT_AND_END,
                   ALL_CALLS},
        // Already connected: no disconnect, whatever the open gives.
        Transcript{"already_connected",
                   "MQCONN 1 2002",
                   {},
                   START +
                       "MQCONN ended with cc 1 rc 2002\nTarget queue is Q1\n"
                       "MQOPEN ended with reason code 0\n" +
                       LOADED +
                       "MQPUT ended with reason code 0\n"
                       "MQCLOSE ended with reason code 0\n"
                       "Brenquil is ending.\n",
                   {"MQCONN", "MQOPEN", "MQPUT", "MQCLOSE"}},
        Transcript{"already_connected_open_failed",
                   "MQCONN 1 2002\nMQOPEN 2 2085",
                   {},
                   START + "MQCONN ended with cc 1 rc 2002\nTarget queue is Q1\n"
                           "MQOPEN ended with reason code 2085\n"
                           "unable to open queue for output\n"
                           "Brenquil is ending.\n",
                   {"MQCONN", "MQOPEN"}},
        // An open that fails or warns loads, puts and closes nothing.
        Transcript{"open_failure",
                   "MQOPEN 2 2085",
                   {"-s"},
                   "{connected}MQOPEN ended with reason code 2085" + UNOPENED,
                   {"MQCONN", "MQOPEN", "MQDISC"}},
        Transcript{"open_warning",
                   "MQOPEN 1 2045",
                   {"-s"},
                   "{connected}MQOPEN ended with reason code 2045" + UNOPENED,
                   {"MQCONN", "MQOPEN", "MQDISC"}},
        // Later failures are reported and the run still ends normally.
        Transcript{"later_failures",
                   "MQPUT 2 2053\nMQCLOSE 2 2019\nMQDISC 2 2018",
                   {},
                   "{connected}MQOPEN ended with reason code 0\n" + LOADED +
                       "MQPUT ended with reason code 2053\n"
                       "MQCLOSE ended with reason code 2019\n"
                       "MQDISC ended with reason code 2018\n"
                       "Brenquil is ending.\n",
                   ALL_CALLS},
        // The input file changing between the measuring and the loading.
        Transcript{"file_vanishes_before_loading",
                   "MQOPEN 0 0 do=remove:{input}",
                   {"-s"},
                   "{connected}MQOPEN ended with reason code 0\nFile size is 6\n" + CLOSED_UNPUT,
                   {"MQCONN", "MQOPEN", "MQCLOSE", "MQDISC"}},
        Transcript{"file_emptied_before_loading",
                   "MQOPEN 0 0 do=truncate:{input}:0",
                   {},
                   "{connected}MQOPEN ended with reason code 0\nFile size is 6\n"
                   "Read 0 bytes from file {input}\n" +
                       CLOSED_UNPUT,
                   {"MQCONN", "MQOPEN", "MQCLOSE", "MQDISC"}},
        Transcript{"read_error_during_the_load",
                   "MQOPEN 0 0 do=dir:{input}",
                   {},
                   "{connected}MQOPEN ended with reason code 0\nFile size is 6\n"
                   "Error: Reading file {input} failed after 0 bytes!!!!\n" +
                       CLOSED_UNPUT,
                   {"MQCONN", "MQOPEN", "MQCLOSE", "MQDISC"}}),
    [](const testing::TestParamInfo<Transcript> &info) { return std::string(info.param.what); });

TEST_F(Transfer, BlockThatCannotBeObtainedIsReportedAndNothingIsPut)
{
#ifdef BRENQUIL_SANITIZED
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit leaves";
#endif
    // A 64 MiB block cannot be had under a 32 MiB address-space limit.
    std::string big = folder.file("big.bin");
    writeFile(big, "");
    // Growing an empty file gives it a size of 64 MiB without writing that much data.
    ASSERT_EQ(truncate(big.c_str(), 64 << 20), 0);
    // The limit comes in during MQOPEN, so the program has started and connected by then, and the
    // block for the file is requested under it.
    ScriptedRun run = runScripted(folder, {"-f", big, "-m", "QM1", "-q", "Q1"},
                                  "MQOPEN 0 0 do=memory:" + std::to_string(32 << 20));
    // 64 * 1048576 is 67108864, so the size is still reported in full. The failed load then skips
    // the put, while the close and the disconnect still follow.
    EXPECT_EQ(run.result.out, CONNECTED +
                                  "MQOPEN ended with reason code 0\nFile size is 67108864\n"
                                  "Error: Not enough memory to load file " +
                                  big +
                                  "!!!!\n"
                                  "MQCLOSE ended with reason code 0\n"
                                  "MQDISC ended with reason code 0\n"
                                  "Brenquil is ending.\n");
    EXPECT_EQ(run.result.status, 0);
}

} // namespace
