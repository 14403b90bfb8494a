// The input file: measured, refused, loaded byte for byte.
#include "input.h"
#include "scripted_run.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whole-output comparisons are built from these pieces in the order a run prints them: START,
// CONNECT_AND_OPEN, the lines about the file, CLOSE_AND_END. A file that cannot be used adds its
// error line right after START.
const std::string START = "Starting Brenquil\n";
const std::string CONNECT_AND_OPEN = "MQCONN ended with cc 0 rc 0\nTarget queue is Q\n"
                                     "MQOPEN ended with reason code 0\n";
const std::string CLOSE_AND_END = "MQCLOSE ended with reason code 0\n"
                                  "MQDISC ended with reason code 0\n"
                                  "Brenquil is ending.\n";

// Queue name Q has to match the "Target queue is Q" line inside CONNECT_AND_OPEN.
ScriptedRun putFile(const ScratchFolder &folder, const std::string &path)
{
    return runScripted(folder, {"-f", path, "-m", "QM", "-q", "Q"});
}

// Extending an empty file with truncate gives a file that reads as zeros without writing its
// bytes, which keeps the 4 GiB case quick. A failed ASSERT here leaves only this helper, and the
// calling test carries on.
void makeSparse(const std::string &path, off_t size)
{
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// An FNV hash in which the XOR step is left out, because XOR with a zero byte changes nothing.
// Only the multiplication per byte remains, wrapping as unsigned arithmetic does.
unsigned long long fingerprintOfZeros(size_t length)
{
    unsigned long long hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; i++)
        hash *= 1099511628211ull;
    return hash;
}

TEST(InputFile, EveryByteValueIsLoadedUnchanged)
{
    ScratchFolder folder;
    // The explicit length carries the copy past the embedded NUL, where a plain C string would end
    // after 29 bytes. With the extra NUL and the 256 values below, the content is 32 + 1 + 256 =
    // 289 bytes.
    std::string content =
        std::string("line one\r\nline two\r\n\x1a middle\xff\0 end", 32) + std::string(1, '\0');
    for (int b = 0; b < 256; b++)
        content += static_cast<char>(b);
    std::string path = folder.file("mixed.bin");
    writeFile(path, content);
    ScriptedRun run = putFile(folder, path);
    std::string size = std::to_string(content.size());
    EXPECT_EQ(run.result.out, START + CONNECT_AND_OPEN + "File size is " + size + "\nRead " + size +
                                  " bytes from file " + path +
                                  "\nMQPUT ended with reason code 0\n" + CLOSE_AND_END);
    EXPECT_EQ(run.call("MQPUT").at("data"), hexOf(content));
}

// Where char is signed, 0xff stored in a char equals EOF, so a read loop that mixes the two would
// take this file for an empty one.
TEST(InputFile, SingleByteFFIsOneByteOfData)
{
    ScratchFolder folder;
    std::string path = folder.file("ff.bin");
    writeFile(path, "\xff");
    ScriptedRun run = putFile(folder, path);
    EXPECT_EQ(run.call("MQPUT").at("length"), "1");
    EXPECT_EQ(run.call("MQPUT").at("data"), "ff");
}

// The error line stands before the MQCONN line, so the file is examined before connecting. The run
// still goes through open and close, skips MQPUT and exits with 0.
TEST(InputFile, MissingEmptyOrDirectoryIsReportedAndTheQueueStillOpensAndCloses)
{
    ScratchFolder folder;
    std::string empty = folder.file("empty");
    writeFile(empty, "");
    // A directory gets the same message as a missing file, and an empty path leaves two spaces
    // where its name would be.
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {folder.file("missing"), "Error: File " + folder.file("missing") + " does not exist!!!!\n"},
        {folder.path(), "Error: File " + folder.path() + " does not exist!!!!\n"},
        {"", "Error: File  does not exist!!!!\n"},
        {empty, "Error: File " + empty + " is empty!!!!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ScriptedRun run = putFile(folder, c.path);
        EXPECT_EQ(run.result.out, START + c.line + CONNECT_AND_OPEN + CLOSE_AND_END);
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.callNames(),
                  (std::vector<std::string>{"MQCONN", "MQOPEN", "MQCLOSE", "MQDISC"}));
    }
}

TEST(InputFile, ExactlyTheLimitIsLoadedWhole)
{
    ScratchFolder folder;
    std::string path = folder.file("limit.bin");
    makeSparse(path, MAX_MESSAGE_BYTES);
    ScriptedRun run = putFile(folder, path);
    EXPECT_EQ(run.result.out, START + CONNECT_AND_OPEN +
                                  "File size is 104857600\n"
                                  "Read 104857600 bytes from file " +
                                  path + "\nMQPUT ended with reason code 0\n" + CLOSE_AND_END);
    EXPECT_EQ(run.call("MQPUT").at("length"), "104857600");
    // Comparing the fingerprint covers the content without building a hex string of 209715200
    // characters.
    EXPECT_EQ(run.call("MQPUT").at("fnv"), std::to_string(fingerprintOfZeros(MAX_MESSAGE_BYTES)));
}

TEST(InputFile, LargerThanTheLimitIsRefusedWithItsTrueSizeBeforeAnyCall)
{
    ScratchFolder folder;
    // 4 GiB + 10 would read as 10 in a 32-bit size.
    for (long long size : {MAX_MESSAGE_BYTES + 1LL, (4LL << 30) + 10}) {
        std::string path = folder.file("big-" + std::to_string(size));
        makeSparse(path, size);
        ScriptedRun run = putFile(folder, path);
        EXPECT_EQ(run.result.out, START + "File size of " + std::to_string(size) +
                                      " is too large to be an MQ message\n");
        // An exit code of -1 reaches the parent as its low eight bits, 255.
        EXPECT_EQ(run.result.status, 255);
        EXPECT_TRUE(run.calls.empty());
    }
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
// blocking open would hang the test.
TEST(InputFile, SizeThatCannotBeMeasuredEndsTheRunWithoutBlocking)
{
    ScratchFolder folder;
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ScriptedRun run = putFile(folder, fifo);
    EXPECT_EQ(run.result.out, START + "Error: Size of file " + fifo + " cannot be measured!!!!\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 255);
    EXPECT_TRUE(run.calls.empty());
}

TEST(InputFile, FullLengthPathIsOpenedAsItsFirst260Characters)
{
    ScratchFolder folder;
    std::string path = folder.path();
    // Each round adds a slash and at most 60 letters, keeping every folder name short enough for
    // the file system. The loop ends at 200 or 201 characters; from 201, the file name below gets
    // 58 letters and 201 + 1 + 58 makes 260.
    while (path.size() < 200)
        path += "/" + std::string(std::min<size_t>(60, 200 - path.size()), 'd');
    ASSERT_EQ(system(("mkdir -p " + path).c_str()), 0);
    path += "/" + std::string(259 - path.size(), 'f');
    ASSERT_EQ(path.size(), 260u);
    writeFile(path, "deep");
    // Only the first 260 characters name an existing file, so the data arrives only if the suffix
    // is dropped.
    ScriptedRun run = putFile(folder, path + "-and-more-that-is-cut-off");
    EXPECT_EQ(run.call("MQPUT").at("data"), hexOf("deep"));
    EXPECT_NE(run.result.out.find("Read 4 bytes from file " + path + "\n"), std::string::npos);
}

} // namespace
