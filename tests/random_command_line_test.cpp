// Thousands of random command lines against the real program: never a
// signal, never a byte on standard error, always one of the output forms
// the program defines, and an exit status that matches what it printed.
#include "keywords.h"
#include "process.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The lines of a run that got past the command line, in the only order in
// which they may come; each at most once.
const std::vector<std::regex> &transferLines()
{
    // Built once, on first use. The worker threads all reach this through judge, and the language
    // makes the initialization of a function's static safe between threads; after that the
    // patterns are only read.
    static const std::vector<std::regex> lines = {
        std::regex("Error: File .* does not exist!!!!|Error: File .* is empty!!!!"),
        std::regex("MQCONN ended with cc [0-9]+ rc [0-9]+"),
        std::regex("Target queue is [^\\n]{0,48}"),
        std::regex("MQOPEN ended with reason code [0-9]+"),
        std::regex("unable to open queue for output"),
        std::regex("File size is [0-9]+"),
        std::regex("Read [0-9]+ bytes from file .*|Error: Reading file .* failed after [0-9]+ "
                   "bytes!!!!|Error: Not enough memory to load file .*!!!!"),
        std::regex("md\\.Format=MQSTR   "),
        std::regex("MQPUT ended with reason code [0-9]+"),
        std::regex("MQCLOSE ended with reason code [0-9]+"),
        std::regex("MQDISC ended with reason code [0-9]+"),
        std::regex("Brenquil is ending\\."),
    };
    return lines;
}

// Empty when the run is one of the defined forms, else what is wrong.
std::string judge(const std::vector<std::string> &argv, const ProcessResult &r)
{
    // Signal and standard error come first, since either is a fault whatever the run printed.
    if (!r.exited)
        return "ended by signal " + std::to_string(r.status);
    if (!r.err.empty())
        return "wrote to standard error: " + r.err;
    const std::string start = "Starting Brenquil\n";
    std::string usage = "Usage:\n" + argv[0] + usageText + "\n";
    // Usage must be the whole output, with or without the start line before it, so a single stray
    // byte sends the run on to the stricter checks below.
    if (r.out == usage || r.out == start + usage)
        return r.status == 255 ? "" : "usage with status " + std::to_string(r.status);
    const std::string keywordError = start + "Error with keyword parameter!\nParameter=";
    if (r.out.compare(0, keywordError.size(), keywordError) == 0) {
        // Everything after "Parameter=" has to be one of the arguments, byte for byte, plus a
        // newline. The search starts at 1 to pass over the program name; an empty argument is
        // matched by a lone newline.
        std::string argument = r.out.substr(keywordError.size());
        for (size_t i = 1; i < argv.size(); i++)
            if (argument == argv[i] + "\n")
                return r.status == 255 ? ""
                                       : "keyword error with status " + std::to_string(r.status);
        return "keyword error names no argument";
    }
    if (r.out.compare(0, start.size(), start) != 0)
        return "no start line";

    std::vector<std::string> lines;
    // Cuts the rest at each newline. An empty line is kept as an empty string, which no pattern
    // matches, so it is reported further down.
    for (size_t at = start.size(); at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            return "unterminated last line";
        lines.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    static const std::regex tooLarge("File size of [0-9]+ is too large to be an MQ message");
    static const std::regex unmeasurable("Error: Size of file .* cannot be measured!!!!");
    // These two refusals count only as the sole line after the start line. Next to other lines
    // they meet transferLines, which does not know them.
    if (lines.size() == 1 &&
        (std::regex_match(lines[0], tooLarge) || std::regex_match(lines[0], unmeasurable)))
        return r.status == 255 ? "" : "refused file with status " + std::to_string(r.status);

    // The cursor only moves forward, which enforces both the order and the at-most-once rule.
    // After an MQCONN line (pattern 1) next is 2; a "File size is 5" line then skips to pattern 5
    // and leaves 6. A second MQCONN line would run to the end and be reported. Skipped patterns
    // are no fault, as a step may be missing.
    size_t next = 0;
    for (const std::string &line : lines) {
        while (next < transferLines().size() && !std::regex_match(line, transferLines()[next]))
            next++;
        if (next == transferLines().size())
            return "line out of place or unknown: " + line;
        next++;
    }
    static const std::regex failedConnect("MQCONN ended with cc 2 rc ([0-9]+)");
    std::smatch match;
    for (const std::string &line : lines) {
        if (std::regex_match(line, match, failedConnect)) {
            long reason = std::stol(match[1]);
            // An exit status holds eight bits, so the reason code is cut to its low byte: 2059 is
            // 0x80B and gives 11. A code such as 2304, whose low byte is zero, must give 1, or the
            // failure would look like success.
            int expected = (reason & 0xFF) != 0 ? static_cast<int>(reason & 0xFF) : 1;
            if (line != lines.back())
                return "lines after a failed connect";
            return r.status == expected ? ""
                                        : "failed connect with status " + std::to_string(r.status);
        }
    }
    if (lines.back() != "Brenquil is ending.")
        return "no closing line";
    return r.status == 0 ? "" : "completed run with status " + std::to_string(r.status);
}

// All command lines are drawn first, on one thread, so the sequence does not depend on scheduling;
// the workers then run them against one shared store and pass each result to judge.
TEST(RandomCommandLines, AlwaysGiveADefinedOutputAndAMatchingStatus)
{
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");
    std::vector<std::string> env = {"BRENQUIL_QM_ROOT=" + root};
    auto qm = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "brenquil-qm");
        ASSERT_EQ(runProcess(BRENQUIL_QM_BINARY, args, env).status, 0);
    };
    qm({"create", "QM1", "--default"});
    // No run takes messages off Q1, so whatever the 3000 runs put there piles up; this depth
    // leaves room for all of it.
    qm({"define", "QM1", "Q1", "--max-depth", "999999"});
    qm({"create", "OFF"});
    qm({"stop", "OFF"});
    std::string small = folder.file("small.bin");
    writeFile(small, "some data\r\n\xff");
    std::string empty = folder.file("empty.bin");
    writeFile(empty, "");

    const std::vector<std::string> keywords = {"-f",    "-m", "-q", "-r", "-s", "-n", "-?",
                                               ",",     "-F", "-M", "-Q", "-R", "-S", "-N",
                                               "-file", "-x", "-",  "",   ",x", "--", "-mq"};
    // The order of the first eight entries matters: the whole command lines below pick files from
    // 0 to 3, managers from 4 to 7 and queues from 6 to 7. Add new values at the end.
    const std::vector<std::string> values = {small,
                                             empty,
                                             folder.path(),
                                             folder.file("missing"),
                                             "QM1",
                                             "OFF",
                                             "Q1",
                                             "NO.SUCH",
                                             " QM1",
                                             "",
                                             ",",
                                             "-m",
                                             "Q/..",
                                             std::string(48, 'Q'),
                                             std::string(300, 'p'),
                                             "\xc3\xa9t\xc3\xa9",
                                             "\xff\xfe",
                                             "a b",
                                             "%2F"};
    // A fixed seed, with plain remainders instead of library distributions, draws the same choices
    // on every run.
    std::mt19937 random(424242);
    std::vector<std::vector<std::string>> commandLines;
    for (int i = 0; i < 3000; i++) {
        std::vector<std::string> argv = {"brenquil"};
        int count = static_cast<int>(random() % 15);
        for (int a = 0; a < count; a++) {
            // Half the arguments are keywords, a quarter are listed values and a quarter are
            // random bytes.
            switch (random() % 4) {
            case 0:
            case 1:
                argv.push_back(keywords[random() % keywords.size()]);
                break;
            case 2:
                argv.push_back(values[random() % values.size()]);
                break;
            default: {
                std::string junk;
                for (int c = static_cast<int>(random() % 12); c > 0; c--) {
                    // Bytes run from 1 to 255, because a zero would end the argument early. A
                    // newline becomes n, since judge splits the output into lines.
                    char byte = static_cast<char>(1 + random() % 255);
                    junk += byte == '\n' ? 'n' : byte;
                }
                argv.push_back(junk);
            }
            }
        }
        // A share of lines that are whole, so the transfer itself runs.
        if (i % 5 == 0)
            argv = {"brenquil",
                    "-f",
                    values[random() % 4],
                    "-m",
                    values[4 + random() % 4],
                    "-q",
                    values[6 + random() % 2]};
        commandLines.push_back(argv);
    }

    std::mutex lock;
    std::vector<std::string> faults;
    std::vector<std::thread> workers;
    // hardware_concurrency may return 0 when the number is unknown, so there are at least two
    // workers.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < threads; w++) {
        workers.emplace_back([&, w] {
            // Each worker strides through the list from its own index: with four threads, worker 1
            // takes 1, 5, 9 and so on. No line is run twice, and only faults needs the lock.
            for (size_t i = w; i < commandLines.size(); i += threads) {
                ProcessResult r = runProcess(BRENQUIL_BINARY, commandLines[i], env);
                std::string fault = judge(commandLines[i], r);
                if (!fault.empty()) {
                    std::lock_guard<std::mutex> guard(lock);
                    faults.push_back(testing::PrintToString(commandLines[i]) + ": " + fault + "\n" +
                                     r.out);
                }
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // The message is evaluated only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n" << faults.front();
}

} // namespace
