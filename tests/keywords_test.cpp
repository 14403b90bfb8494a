// The keyword scan: what lands in the settings record, and how a faulty
// command line is refused.
#include "keywords.h"
#include "scripted_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the bytes a fixed-width field should hold. field("QM1", 48) is three letters and 45 NULs.
// A value of 60 characters gives its first 48 and no NUL. The cut has to come before the padding
// is counted, or width - text.size() would wrap round for a long value.
std::string field(const std::string &value, size_t width)
{
    std::string text = value.substr(0, width);
    return text + std::string(width - text.size(), '\0');
}

// A name whose option was not given stays 48 spaces, while one given as "" becomes 48 NULs. The
// tests keep the two apart.
const std::string BLANK_NAME(48, ' ');

// A copy of the global record taken after one scan. The strings are built by length and not up to
// a NUL, so padding and missing terminators show up in a comparison.
struct Parsed {
    std::string filename; // all FILE_NAME_LENGTH + 1 bytes
    std::string qmgr, queue, replyToQ, remoteQMgrName;
    char dataIsString;
};

Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "brenquil");
    // The pointers are taken after the insert above, which can move the strings. Nothing may be
    // added to args from here until the scan is done.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // The record is global, and an earlier scan with -s leaves 'Y' in it. Starting from 'N' makes
    // a later 'Y' the work of this scan.
    TransferSettings.dataIsString = 'N';
    setDefaultSettings();
    parseKeywords(static_cast<int>(args.size()), argv.data());
    // The record must hold copies, not pointers into the arguments.
    for (std::string &arg : args)
        std::fill(arg.begin(), arg.end(), '#');
    const TransferSettingsRecord &s = TransferSettings;
    return {std::string(s.filename, sizeof s.filename),
            std::string(s.qmgr, 48),
            std::string(s.queue, 48),
            std::string(s.replyToQ, 48),
            std::string(s.remoteQMgrName, 48),
            s.dataIsString};
}

std::string fileField(const std::string &value)
{
    return field(value, FILE_NAME_LENGTH) + '\0';
}

TEST(KeywordScan, RequiredOptionsFillFieldsWithNulsAndLeaveTheRestBlank)
{
    Parsed p = parse({"-f", "in.dat", "-m", "QM1", "-q", "Q.IN"});
    EXPECT_EQ(p.filename, fileField("in.dat"));
    EXPECT_EQ(p.qmgr, field("QM1", 48));
    EXPECT_EQ(p.queue, field("Q.IN", 48));
    EXPECT_EQ(p.replyToQ, BLANK_NAME);
    EXPECT_EQ(p.remoteQMgrName, BLANK_NAME);
    EXPECT_EQ(p.dataIsString, 'N');
}

// The letter after the dash decides, in either case, so -Mgr acts as -m and -Nx as -n. -S takes no
// value, which is why -Nx right after it is still read as a keyword.
TEST(KeywordScan, UpperCaseAndLongerSpellingsActAsTheKeyword)
{
    Parsed p = parse({"-FILE", "a", "-Mgr", "M", "-queue", "Q", "-R", "RQ", "-S", "-Nx", "RM"});
    EXPECT_EQ(p.filename, fileField("a"));
    EXPECT_EQ(p.qmgr, field("M", 48));
    EXPECT_EQ(p.queue, field("Q", 48));
    EXPECT_EQ(p.replyToQ, field("RQ", 48));
    EXPECT_EQ(p.remoteQMgrName, field("RM", 48));
    EXPECT_EQ(p.dataIsString, 'Y');
}

// A name of exactly 48 characters fills its field and one of 60 loses its twelve Bs. Neither
// leaves room for a NUL, so a reader of these fields must go by the width and not by strlen.
TEST(KeywordScan, LongValuesAreCutToTheFieldWithoutATerminator)
{
    std::string name48(48, 'N');
    std::string name60 = std::string(48, 'A') + std::string(12, 'B');
    std::string path300(300, 'p');
    Parsed p = parse({"-f", path300, "-m", name48, "-q", name60});
    EXPECT_EQ(p.qmgr, name48);
    EXPECT_EQ(p.queue, std::string(48, 'A'));
    // 260 characters, and the extra byte keeps the path terminated.
    EXPECT_EQ(p.filename, std::string(260, 'p') + '\0');
}

// Copying "B" over the earlier value without clearing the field would leave "B.LONG.QUEUE.NAME".
TEST(KeywordScan, LastValueWinsWithNoTraceOfALongerEarlierOne)
{
    Parsed p = parse({"-q", "A.LONG.QUEUE.NAME", "-f", "x", "-m", "M", "-q", "B"});
    EXPECT_EQ(p.queue, field("B", 48));
}

// A keyword that needs a value takes the next argument unseen: the first -m is the file name, the
// second is the keyword, and -? is its manager. A comma in that place is a value too, not a
// separator.
TEST(KeywordScan, ValuesAreTakenWhateverTheyLookLike)
{
    Parsed p = parse({"-f", "-m", "-m", "-?", "-q", ",", "-r", "", "-n", " X", "-s", "-s"});
    EXPECT_EQ(p.filename, fileField("-m"));
    EXPECT_EQ(p.qmgr, field("-?", 48));
    EXPECT_EQ(p.queue, field(",", 48));
    EXPECT_EQ(p.replyToQ, std::string(48, '\0')); // empty: given, all NULs
    EXPECT_EQ(p.remoteQMgrName, field(" X", 48)); // blank first: counts as not given
    EXPECT_EQ(p.dataIsString, 'Y');
}

TEST(KeywordScan, CommasAreSkipped)
{
    Parsed p = parse({",", "-f", "a", ",", "-m", "M", "-q", "Q", ","});
    EXPECT_EQ(p.queue, field("Q", 48));
    EXPECT_EQ(p.dataIsString, 'N');
}

// The record brenquil keeps for strings and what(1): its five parts, each
// the bytes it was when the version was still typed in keywords.cpp.
TEST(VersionRecord, HoldsTheNameTheVersionTheBuildTimeAndTheSourceName)
{
    EXPECT_STREQ(versionInfo[0], "Brenquil ");
    EXPECT_STREQ(versionInfo[1], BRENQUIL_TEST_VERSION);
    EXPECT_EQ(strlen(versionInfo[2]), strlen("Jan  3 2027")) << versionInfo[2];
    EXPECT_EQ(strlen(versionInfo[3]), strlen("00:00:00")) << versionInfo[3];
    EXPECT_STREQ(versionInfo[4], "main.cpp");
}

TEST(UsageText, HasTheDocumentedShape)
{
    std::string text = usageText;
    // One line of 68, three of 59 and four of 67 characters, each with its newline: 69 + 180 + 272
    // = 521.
    ASSERT_EQ(text.size(), 521u);
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    // The check above that the text ends in a newline keeps this loop finite. Without a last
    // newline, find would give npos, end + 1 would wrap to 0 and the scan would start over.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].size(), 68u);
    EXPECT_EQ(lines[0][0], ' ');
    const char *keywords[] = {"-f", "-m", "-q", "-s", "-r", "-n", "-?"};
    for (size_t i = 1; i < 8; i++) {
        EXPECT_EQ(lines[i].compare(0, 2, keywords[i - 1]), 0) << lines[i];
        EXPECT_EQ(lines[i][17], ' ') << lines[i];
        EXPECT_NE(lines[i][18], ' ') << lines[i];
        // The three required options come first. The others carry a ten-character tag from column
        // 57, hence 67.
        EXPECT_EQ(lines[i].size(), i <= 3 ? 59u : 67u) << lines[i];
        if (i > 3) {
            EXPECT_EQ(lines[i].substr(57), "[Optional]");
        }
    }
}

// Refused command lines, run as a whole process -------------------------

std::string usageFor(const std::string &program)
{
    return "Usage:\n" + program + usageText + "\n";
}

// One refused command line and the whole output expected for it. The text in why also becomes the
// test's name, so it must stay unique once its punctuation and spaces are underscores.
struct Refusal {
    const char *why;
    std::vector<std::string> args;
    std::string out;
};

// googletest finds this by argument type and prints the reason instead of the object's raw bytes.
void PrintTo(const Refusal &refusal, std::ostream *os)
{
    *os << refusal.why;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, PrintsItsMessageAndExitsWithMinusOne)
{
    ScratchFolder folder;
    const Refusal &refusal = GetParam();
    ScriptedRun run = runScripted(folder, refusal.args);
    EXPECT_EQ(run.result.out, refusal.out);
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.result.exited);
    // An exit status keeps its low eight bits, so -1 arrives as 255.
    EXPECT_EQ(run.result.status, 255);
    EXPECT_TRUE(run.calls.empty()) << "no MQI call may be made";
}

const std::string START = "Starting Brenquil\n";
// The starting line shows how far a run came: it is printed once the number of arguments is
// accepted, so a refusal for the count alone shows the usage without it.
std::string keywordError(const std::string &argument)
{
    return START + "Error with keyword parameter!\nParameter=" + argument + "\n";
}

// Six arguments are the fewest that pass the count. Cases that leave out an option are filled up
// with -s, so that the missing option is what gets refused and not the count.
const std::vector<std::string> VALID = {"-f", "a", "-m", "M", "-q", "Q"};

std::vector<std::string> valid(std::vector<std::string> more)
{
    std::vector<std::string> args = VALID;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Refused,
    ::testing::Values(
        Refusal{"no arguments", {}, usageFor("brenquil")},
        Refusal{"help alone is too few", {"-?"}, usageFor("brenquil")},
        Refusal{"five arguments", {"-f", "a", "-m", "M", "-q"}, usageFor("brenquil")},
        Refusal{"twelve arguments", valid({"-r", "R", "-n", "N", "-s", ","}), usageFor("brenquil")},
        Refusal{"unknown keyword", valid({"-x"}), keywordError("-x")},
        Refusal{"bare word", {"word", "-f", "a", "-m", "M", "-q", "Q"}, keywordError("word")},
        Refusal{"lone dash", valid({"-"}), keywordError("-")},
        Refusal{"empty argument", valid({""}), keywordError("")},
        Refusal{"comma with more", valid({",x"}), keywordError(",x")},
        Refusal{"help after valid options", valid({"-?"}), START + usageFor("brenquil")},
        Refusal{"unknown before help",
                {"-x", "-?", "-f", "a", "-m", "M", "-q", "Q"},
                keywordError("-x")},
        Refusal{"help stops the scan",
                {"-?", "-x", "-f", "a", "-m", "M", "-q"},
                START + usageFor("brenquil")},
        Refusal{"no queue", {"-f", "a", "-m", "M", "-s", "-s"}, START + usageFor("brenquil")},
        Refusal{"no file", {"-q", "Q", "-m", "M", "-s", "-s"}, START + usageFor("brenquil")},
        Refusal{
            "blank-first queue", {"-f", "a", "-m", "M", "-q", " Q"}, START + usageFor("brenquil")},
        Refusal{"value missing", valid({"-r"}), START + usageFor("brenquil")},
        Refusal{"value missing after an earlier value", valid({"-q"}),
                START + usageFor("brenquil")}),
    [](const ::testing::TestParamInfo<Refusal> &info) {
        // googletest allows only letters, digits and underscores here: "bare word" becomes
        // bare_word.
        std::string name = info.param.why;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(RefusedProgramName, IsShownAsInvokedOrAsBrenquilWhenAbsent)
{
    ScratchFolder folder;
    // The list given here includes the program's own name. With -? as the only argument the count
    // is refused first, so no starting line is expected.
    ScriptedRun named = runScriptedArgv(folder, {"/opt/mq/bin/putfile", "-?"});
    EXPECT_EQ(named.result.out, usageFor("/opt/mq/bin/putfile"));
    ScriptedRun empty = runScriptedArgv(folder, {});
    EXPECT_EQ(empty.result.out, usageFor("brenquil"));
    EXPECT_EQ(empty.result.status, 255);
}

} // namespace
