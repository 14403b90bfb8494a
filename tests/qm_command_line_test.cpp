// brenquil-qm's command line as people type it: the forms it takes, what
// each refusal says, and the synopsis that brenquil-qm(1) and the README
// show, which must be the one the program prints.
#include "qm_fixture.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace {

// One run of the program and all it should give back. The arguments leave out the program's name,
// and both outputs are compared whole, so a stray line on either stream fails the step.
struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The steps run in the order given and build on what earlier ones left behind. A failed step does
// not stop the rest, so when several fail the first is the one to read. The run is passed in
// because qm belongs to the fixture.
void expectSteps(const std::vector<Step> &steps,
                 const std::function<ProcessResult(const std::vector<std::string> &)> &run)
{
    for (const Step &s : steps) {
        ProcessResult r = run(s.args);
        std::string shown = testing::PrintToString(s.args);
        EXPECT_EQ(r.status, s.status) << shown << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << shown;
        EXPECT_EQ(r.err, s.err) << shown;
    }
}

TEST_F(Qm, TakesOptionsInEveryFormAndSaysWhatItDid)
{
    // Three messages for the three gets below. Each get must take the oldest, which the contents
    // of f1, f2 and f3 show at the end.
    put("Q", "one");
    put("Q", "two");
    put("Q", "three");
    const std::string f1 = folder.file("f1");
    const std::string f2 = folder.file("f2");
    const std::string f3 = folder.file("f3");
    const std::string unchanged = "Queue Q unchanged on queue manager QM.\n";
    // The order matters: depth gives 0 only after the three gets, "unchanged" follows a define
    // that has already disabled puts, and "already stopped" needs the stop before it. An empty
    // queue is no failure to browse: the status is 0 and the note goes to stderr, which leaves
    // stdout empty for a script.
    const std::vector<Step> steps = {
        {{"get", "QM", "Q", "--output=" + f1}, 0, "3 bytes written to " + f1 + "\n", ""},
        {{"get", "-o", f2, "QM", "Q"}, 0, "3 bytes written to " + f2 + "\n", ""},
        {{"get", "QM", "-o", folder.file("overridden"), "-o" + f3, "Q"},
         0,
         "5 bytes written to " + f3 + "\n",
         ""},
        {{"depth", "QM", "--", "Q"}, 0, "0\n", ""},
        {{"browse", "--data=hex", "QM", "Q"}, 0, "", "brenquil-qm: queue Q is empty\n"},
        {{"define", "QM", "Q"}, 0, unchanged, ""},
        {{"define", "QM", "Q", "--max-depth=5000", "--put", "enabled"}, 0, unchanged, ""},
        // No word on the length of the messages it now refuses.
        {{"define", "--put", "disabled", "QM", "Q"},
         0,
         "Queue Q changed on queue manager QM.\n",
         ""},
        {{"define", "QM", "Q", "--put=disabled"}, 0, unchanged, ""},
        {{"start", "QM"}, 0, "Queue manager QM is already running.\n", ""},
        {{"stop", "QM"}, 0, "Queue manager QM stopped.\n", ""},
        {{"stop", "QM"}, 0, "Queue manager QM is already stopped.\n", ""},
        {{"start", "QM"}, 0, "Queue manager QM started.\n", ""},
        {{"default", "QM"}, 0, "Queue manager QM is the default.\n", ""},
        {{"default", "QM"}, 0, "Queue manager QM is already the default.\n", ""},
    };
    expectSteps(steps, [&](const std::vector<std::string> &args) { return qm(args); });
    EXPECT_EQ(readFile(f1), "one");
    EXPECT_EQ(readFile(f2), "two");
    EXPECT_EQ(readFile(f3), "three");
    EXPECT_FALSE(std::filesystem::exists(folder.file("overridden"))) << "the last -o counts";
    // The setting made by define is still there after the stop and start in between. The blanks on
    // both sides keep a longer word from matching.
    EXPECT_NE(qm({"list", "QM"}).out.find(" put=disabled "), std::string::npos);
}

// A define or start that changes nothing writes nothing: a rewrite would
// be a new file renamed into place.
TEST_F(Qm, ACommandThatChangesNothingLeavesTheFilesAlone)
{
    // These paths are where the program keeps its settings under the fixture's root. A change of
    // that layout makes the first stat fail here, before anything is compared.
    const std::string config = root + "/QM/queues/Q/queue.conf";
    const std::string managerConfig = root + "/QM/qmgr.conf";
    struct stat before {};
    struct stat managerBefore {};
    ASSERT_EQ(stat(config.c_str(), &before), 0);
    ASSERT_EQ(stat(managerConfig.c_str(), &managerBefore), 0);
    // 5000 is the depth the queue already has, and the manager is already running, so neither
    // command has anything to write.
    qmOk({"define", "QM", "Q", "--max-depth", "5000"});
    qmOk({"start", "QM"});
    struct stat after {};
    struct stat managerAfter {};
    ASSERT_EQ(stat(config.c_str(), &after), 0);
    ASSERT_EQ(stat(managerConfig.c_str(), &managerAfter), 0);
    // The inode number tells the two apart: a new file is made while the old one still holds its
    // number, so the file renamed into place has another. Unlike a time stamp, this does not
    // depend on how fast the test runs.
    EXPECT_EQ(after.st_ino, before.st_ino) << "queue.conf was rewritten";
    EXPECT_EQ(managerAfter.st_ino, managerBefore.st_ino) << "qmgr.conf was rewritten";
}

TEST_F(Qm, EachUsageErrorSaysWhatIsWrong)
{
    // The message that a get refused too late would take; the depth of 1 at the end counts it.
    put("Q", "kept");
    // A broker definition, to be refused the options of local queue managers. Usage errors are
    // found before any connection is made, so it does not matter that no broker answers at this
    // address.
    qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
    // Builds the line a command prints: usage("get", "unknown option -x") is "brenquil-qm get:
    // unknown option -x (see brenquil-qm get --help)". The last two steps spell theirs out, as
    // without a known command there is only the general help to point to.
    auto usage = [](const std::string &command, const std::string &what) {
        return "brenquil-qm " + command + ": " + what + " (see brenquil-qm " + command +
               " --help)\n";
    };
    // Given as output file, directory, certificate and password file alike. It must not exist
    // afterwards, which shows that an output is not opened before the whole line has been checked.
    const std::string x = folder.file("x");
    // An option that needs a value does not take the next option for it: "--output --json" lacks
    // its value, as does "--output=". After "--" even --json is an operand. For get the kind of
    // manager comes from its name, while for create it comes from the presence of --amqp, so the
    // two refusals are worded differently.
    const std::vector<Step> steps = {
        {{"depth", "QM", "Q", "--frob"}, 2, "", usage("depth", "unknown option --frob")},
        {{"depth", "QM", "Q", "--frob=1"}, 2, "", usage("depth", "unknown option --frob")},
        {{"get", "QM", "Q", "-x", x}, 2, "", usage("get", "unknown option -x")},
        {{"get", "QM", "Q", "-o", x, "extra"}, 2, "", usage("get", "surplus operand 'extra'")},
        {{"depth", "QM", "Q", "--", "--json"}, 2, "", usage("depth", "surplus operand '--json'")},
        {{"get", "QM", "-o", x}, 2, "", usage("get", "missing operand QUEUE")},
        {{"define"}, 2, "", usage("define", "missing operand QMGR")},
        {{"get", "QM", "Q", "--output"}, 2, "", usage("get", "option --output needs a value")},
        {{"get", "QM", "Q", "-o"}, 2, "", usage("get", "option -o needs a value")},
        {{"get", "QM", "Q", "--output", "--json"},
         2,
         "",
         usage("get", "option --output needs a value")},
        {{"get", "QM", "Q", "--output="}, 2, "", usage("get", "option --output needs a value")},
        {{"get", "QM", "Q", "-o", x, "--json=yes"},
         2,
         "",
         usage("get", "option --json takes no value")},
        {{"get", "QM", "Q"},
         2,
         "",
         usage("get", "--output FILE or --all --output-dir DIR is required")},
        {{"get", "HUB", "Q"},
         2,
         "",
         usage("get", "--output FILE or --all --output-dir DIR is required")},
        {{"get", "QM", "Q", "--all"}, 2, "", usage("get", "--all and --output-dir go together")},
        {{"get", "QM", "Q", "--output-dir", x},
         2,
         "",
         usage("get", "--all and --output-dir go together")},
        {{"get", "QM", "Q", "-o", x, "--all", "--output-dir", x},
         2,
         "",
         usage("get", "--output and --all cannot be given together")},
        {{"get", "HUB", "Q", "-o", x, "--correlation-id", std::string(48, '0')},
         2,
         "",
         usage("get", "option --correlation-id serves local queue managers only, and HUB is a "
                      "broker definition")},
        {{"get", "HUB", "Q", "-o", x, "--msgid", std::string(48, '0')},
         2,
         "",
         usage("get", "option --msgid serves local queue managers only, and HUB is a broker "
                      "definition")},
        {{"get", "QM", "Q", "-o", x, "--msgid", "00"},
         2,
         "",
         usage("get", "--msgid takes 48 hex digits")},
        {{"get", "QM", "Q", "-o", x, "--msgid", std::string(48, '0'), "--correlation-id",
          std::string(48, '0')},
         2,
         "",
         usage("get", "--msgid and --correlation-id cannot be given together")},
        {{"create", "NEW", "--ca", x},
         2,
         "",
         usage("create", "option --ca serves broker definitions only, and without --amqp, NEW "
                         "would be a local queue manager")},
        {{"create", "NEW", "--amqp", "amqp://h", "--group", "root"},
         2,
         "",
         usage("create", "option --group serves local queue managers only, and with --amqp, "
                         "NEW would be a broker definition")},
        {{"list", "HUB", "--names"},
         2,
         "",
         usage("list", "option --names serves local queue managers only, and HUB is a broker "
                       "definition")},
        {{"browse", "QM", "Q", "--data=xml"},
         2,
         "",
         usage("browse", "--data takes none, text, hex or base64")},
        {{"define", "QM", "Q", "--max-depth=-1"},
         2,
         "",
         usage("define", "--max-depth takes a number from 0 to 999999999")},
        {{"browse", "QM", "Q", "--first", "1", "--msgid", std::string(48, '0')},
         2,
         "",
         usage("browse", "--msgid and --first cannot be given together")},
        {{"create", "NEW", "--amqp", "amqp://h", "--user", "app"},
         2,
         "",
         usage("create", "--user and --password-file go together")},
        {{"create", "NEW", "--amqp", "amqp://h", "--password-file", x},
         2,
         "",
         usage("create", "--user and --password-file go together")},
        {{"frob", "QM"}, 2, "", "brenquil-qm: unknown command 'frob' (see brenquil-qm --help)\n"},
        {{}, 2, "", "brenquil-qm: no command given (see brenquil-qm --help)\n"},
    };
    expectSteps(steps, [&](const std::vector<std::string> &args) { return qm(args); });
    // These are checked once after all steps, so a failure here does not say which command did it;
    // the steps have to be run one at a time to find out.
    EXPECT_EQ(depth("Q"), "1\n") << "no refused get took a message";
    EXPECT_FALSE(std::filesystem::exists(x));
    EXPECT_FALSE(std::filesystem::exists(root + "/NEW"));
}

// The forms of brenquil-qm --help, each on one line.
std::vector<std::string> formsOfUsage(const std::string &usage)
{
    std::vector<std::string> forms;
    for (const std::string &line : lines(usage)) {
        // A form starts after exactly two blanks, and a deeper line continues the one before it.
        // The continuation keeps its leading blanks, which separate its first word from the last
        // one, and the callers squeeze them later. A deeply indented line after the last form
        // would be joined to it and fail the check of forms.back().
        if (line.rfind("  brenquil-qm ", 0) == 0)
            forms.push_back(line.substr(2));
        else if (line.rfind("   ", 0) == 0 && !forms.empty())
            forms.back() += line;
    }
    return forms;
}

// Makes text laid out differently comparable: runs of blanks become one and those at either end
// go, so "  a   b " gives "a b". Tabs and line ends are kept.
std::string squeezed(const std::string &text)
{
    std::string result;
    for (char c : text) {
        // A blank is added only after a character that is not one. With the result still empty it
        // is dropped, which trims the start; at most one is left at the end for the loop below to
        // remove.
        if (c != ' ' || (!result.empty() && result.back() != ' '))
            result += c;
    }
    while (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}

// A line of the man page's SYNOPSIS as it reads: bold and roman words as
// they are, italic ones (the operands and values) in capitals, as help
// shows them.
std::string roffLine(const std::string &line)
{
    std::vector<std::string> words;
    // One letter for each font, used in turn for the words. Plain text and .SY lines keep the
    // single R.
    std::string fonts = "R";
    std::string rest = line;
    if (line.rfind(".SY", 0) == 0) {
        rest = line.substr(3);
    } else if (line[0] == '.') {
        size_t blank = line.find(' ');
        // The letters of the macro's name are the fonts: .B gives "B" and .RI gives "RI". A macro
        // without arguments has no blank, and then the whole name is taken and no words follow.
        fonts = line.substr(1, blank - 1);
        rest = blank == std::string::npos ? "" : line.substr(blank);
    }
    for (size_t at = 0; at < rest.size();) {
        if (rest[at] == ' ') {
            at++;
        } else if (rest[at] == '"') {
            // A quoted argument is one word with its blanks kept, as roff reads it, so it counts
            // once when the fonts alternate.
            size_t end = rest.find('"', at + 1);
            words.push_back(rest.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            size_t end = rest.find(' ', at);
            words.push_back(rest.substr(at, end - at));
            // The last word has no blank after it; the position is then set to the end, as npos
            // could not be used to go on from.
            at = end == std::string::npos ? rest.size() : end;
        }
    }
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        std::string word;
        // Roff writes a minus as a backslash and a hyphen. Both characters are consumed for the
        // one '-' added, the extra step being the at++ inside the expression.
        for (size_t at = 0; at < words[i].size(); at++)
            word += words[i].compare(at, 2, "\\-") == 0 ? (at++, '-') : words[i][at];
        if (fonts[i % fonts.size()] == 'I') {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which bytes beyond ASCII can have as char.
            for (char &c : word)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        // One font alone joins its words with blanks; alternating fonts
        // join theirs without.
        text += (i > 0 && fonts.size() == 1 ? " " : "") + word;
    }
    return text;
}

// Forms are read from the SYNOPSIS section alone and kept in the order of the page. Each .SY opens
// one, and the lines after it are joined with a blank until the next; .YS only closes the block
// and adds no text.
std::vector<std::string> formsOfManPage(const std::string &page)
{
    std::vector<std::string> forms;
    bool inSynopsis = false;
    for (const std::string &line : lines(page)) {
        if (line.rfind(".SH", 0) == 0)
            inSynopsis = line == ".SH SYNOPSIS";
        else if (inSynopsis && line.rfind(".SY", 0) == 0)
            forms.push_back(roffLine(line));
        else if (inSynopsis && line != ".YS" && !forms.empty() && !line.empty())
            forms.back() += " " + roffLine(line);
    }
    // Squeezed last, because a quoted argument may bring blanks of its own next to the one put
    // between lines.
    for (std::string &form : forms)
        form = squeezed(form);
    return forms;
}

// The forms in the README's plain blocks (a block of commands to run is
// marked sh).
std::vector<std::string> formsOfReadme(const std::string &readme)
{
    std::vector<std::string> forms;
    bool inBlock = false;
    bool plain = false;
    for (const std::string &line : lines(readme)) {
        if (line.rfind("```", 0) == 0) {
            // Set before inBlock is turned over, since only an opening fence decides the kind of
            // block. A bare fence that closes a block would otherwise make it look plain, and one
            // with a word after it, such as sh, is never plain.
            plain = !inBlock && line == "```";
            inBlock = !inBlock;
        } else if (inBlock && plain && line.rfind("brenquil-qm ", 0) == 0) {
            // In the README a form starts at the margin and a line that begins with a blank
            // continues it, whereas the program's help indents both.
            forms.push_back(line);
        } else if (inBlock && plain && line.rfind(" ", 0) == 0 && !forms.empty()) {
            forms.back() += line;
        }
    }
    for (std::string &form : forms)
        form = squeezed(form);
    // Sorted after squeezing, so that the order depends on the words alone and agrees with that of
    // the list it is compared with.
    std::sort(forms.begin(), forms.end());
    return forms;
}

TEST_F(Qm, ManPageAndReadmeShowTheSynopsisTheProgramPrints)
{
    std::vector<std::string> forms = formsOfUsage(qm({"--help"}).out);
    for (std::string &form : forms)
        form = squeezed(form);
    // Keeps the comparisons from passing on empty lists, should the layout of the help change so
    // that no form is recognised, and makes back() below valid.
    ASSERT_GE(forms.size(), 14u);
    EXPECT_EQ(forms.back(), "brenquil-qm --version");
    // The man page must list the forms in the order of the help, so this comes before the sort.
    // The README spreads them over its sections, and there only the set of forms counts.
    EXPECT_EQ(formsOfManPage(readFile(BRENQUIL_MAN_PAGE)), forms);
    std::sort(forms.begin(), forms.end());
    EXPECT_EQ(formsOfReadme(readFile(BRENQUIL_README)), forms);
}

// Help on a command shows each of its options, with its value and what it
// is for, and the kinds it serves when those are not all of the command's.
TEST_F(Qm, HelpOfACommandShowsEachOfItsOptions)
{
    // Each text begins with a blank so that the option is found as a word of its own. A blank at
    // the end shows that the description stops there: the note on the kinds served would follow
    // directly as a semicolon, so --all must carry none.
    const struct {
        const char *command;
        std::vector<std::string> shown; // blanks and line ends squeezed to one blank
    } cases[] = {
        {"get",
         {" -o, --output FILE where the data goes, its bytes exactly",
          " --wait SECONDS how long to wait for a message, to the millisecond (1.5): on a local "
          "queue woken by the put (0), from a broker (0: until it says it has none)",
          " --follow with --all, waits for ever: takes each message as it comes until SIGINT or "
          "SIGTERM",
          " --all takes every message, until the queue is empty (or none came within --wait) ",
          " --msgid HEX the first message with that MsgId (48 hex digits); local queue managers "
          "only"}},
        {"create",
         {" --group NAME shares it with the group",
          "(private to its owner); local queue managers only ",
          " --ca FILE PEM certificates trusted for amqps:// (the system's); broker definitions "
          "only ",
          " --default makes it the default"}},
        {"browse", {" --data none|text|hex|base64 how the data is shown"}},
    };
    for (const auto &c : cases) {
        std::string out = qm({"help", c.command}).out;
        // Line ends become blanks first, as squeezed joins only blanks. A description then matches
        // wherever the help breaks its lines, and rewrapping it does not fail the test.
        std::replace(out.begin(), out.end(), '\n', ' ');
        for (const std::string &shown : c.shown)
            EXPECT_NE(squeezed(out).find(shown), std::string::npos) << c.command << ": " << shown;
    }
    EXPECT_NE(qm({"list", "--help"}).out.find("--names"), std::string::npos)
        << "documented, as scripts and completion use it";
    // Two blanks before the dashes mark a line of the option list; an option merely mentioned in a
    // sentence has one blank before it and does not match.
    EXPECT_EQ(qm({"root", "--help"}).out.find("  --"), std::string::npos) << "no options";
}

} // namespace
