// The bash completion of brenquil-qm, run in bash against a real root.
#include "bash_completion.h"
#include "qm_fixture.h"

#include <algorithm>

namespace {

// Each test gets a new fixture and so a scratch root of its own: QM with the queues Q, IN.Q and
// OUT, and QM.B%2F/x with the queue FAR. The tables below list these names in full, so a manager
// or queue added in SetUp changes many expected answers at once, while HUB, made inside one test,
// shows in no other.
class Completion : public Qm {
  protected:
    // COMPREPLY for the words typed so far (the last one being completed),
    // sorted, one per line.
    std::string complete(const std::vector<std::string> &words)
    {
        return completeInBash(BRENQUIL_COMPLETION, "_brenquil_qm", BRENQUIL_QM_BINARY, words, -1,
                              root);
    }
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is then not run. Standing first, it also
        // spares the brenquil-qm runs below.
        if (access(BASH, X_OK) != 0)
            GTEST_SKIP() << "no bash to run the completion in";
        // Makes QM and Q. It has to come before the define calls, which need QM to exist.
        Qm::SetUp();
        // The name holds both a slash, which no folder name can hold, and a literal %2F; the cases
        // expect it back exactly as typed here.
        qmOk({"create", "QM.B%2F/x"});
        qmOk({"define", "QM", "IN.Q"});
        qmOk({"define", "QM", "OUT"});
        // FAR is on this manager alone, so a case that offers it shows that the queues come from
        // the manager named on the line.
        qmOk({"define", "QM.B%2F/x", "FAR"});
    }
};

TEST_F(Completion, OffersCommandsOptionsValuesAndNamesUnderTheRoot)
{
    // The only entry of the scratch folder that begins with "output.", so that prefix has a single
    // answer.
    writeFile(folder.file("output.one"), "");
    const struct {
        std::vector<std::string> words;
        std::string offered;
    } cases[] = {
        {{""},
         "--help\n--"
         "version\nalter\nbrowse\nclear\ncreate\ndefault\ndefine\ndelete\ndepth\nget\nhelp\n"
         "list\nput\nroot\nstart\nstop\n"},
        {{"de"}, "default\ndefine\ndelete\ndepth\n"},
        {{"default", ""}, "QM\nQM.B%2F/x\n"},
        {{"root", ""}, ""},
        {{"help", "b"}, "browse\n"},
        {{"help", "get", ""}, ""},
        {{"browse", ""}, "QM\nQM.B%2F/x\n"},
        {{"delete", "QM."}, "QM.B%2F/x\n"},
        {{"list", ""}, "QM\nQM.B%2F/x\n"},
        {{"list", "QM", ""}, ""},
        {{"create", ""}, ""},
        {{"browse", "QM", ""}, "IN.Q\nOUT\nQ\n"},
        {{"get", "QM.B%2F/x", ""}, "FAR\n"},
        {{"get", "--output", "x", "QM", "I"}, "IN.Q\n"},
        {{"clear", "--help", "QM", "O"}, "OUT\n"},
        {{"depth", "NO.QM", ""}, ""},
        {{"depth", "QM", "Q", ""}, ""},
        {{"browse", "QM", "Q", "--"}, "--data\n--first\n--help\n--json\n--max-data\n--msgid\n"},
        {{"browse", "QM", "Q", "--data", ""}, "base64\nhex\nnone\ntext\n"},
        {{"browse", "QM", "Q", "--first", ""}, ""},
        {{"define", "QM", "Q", "--put", "e"}, "enabled\n"},
        {{"define", "QM", "Q", "--default-persistence", ""}, "no\nyes\n"},
        {{"create", "QM2", "--"},
         "--address\n--alias\n--allow-plaintext-password\n--amqp\n--ca\n--ccsid\n--cert\n"
         "--connect-timeout\n--default\n--default-persistence\n--default-priority\n--group\n"
         "--help\n--key\n--lock-timeout\n--max-msg-length\n--message-form\n--password-file\n"
         "--settle-timeout\n--user\n--vhost\n"},
        {{"create", "QM2", "--group", "roo"}, "root\n"},
        {{"create", "QM2", "--ccsid", ""}, ""},
        {{"delete", "QM", "O"}, "OUT\n"},
        {{"delete", "--force", "QM", "IN.Q", ""}, ""},
        {{"get", "QM", "Q", "--output", folder.file("output.")}, folder.file("output.one") + "\n"},
        {{"put", "QM", "Q", folder.file("output.")}, folder.file("output.one") + "\n"},
        {{"put", "QM", "Q", "x", "-", folder.file("output.")}, folder.file("output.one") + "\n"},
        {{"put", "QM", ""}, "IN.Q\nOUT\nQ\n"},
        {{"put", "QM", "Q", "--remote-qmgr", ""}, "QM\nQM.B%2F/x\n"},
        {{"put", "QM", "Q", "-n", "QM."}, "QM.B%2F/x\n"},
        {{"put", "QM", "Q", "--remote-qmgr=Q"}, "--remote-qmgr=QM\n--remote-qmgr=QM.B%2F/x\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words), c.offered) << testing::PrintToString(c.words);
}

// What the words typed so far make of the one being completed: the forms
// the command line takes, and the kind of the manager named.
TEST_F(Completion, FollowsTheFormsOfTheLineAndTheKindOfItsManager)
{
    // A manager of the other kind: for get it is offered --reject but neither --msgid nor
    // --correlation-id, the reverse of QM.
    qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
    writeFile(folder.file("output.one"), "");
    // Shares its prefix with output.one, so --output must offer both and --output-dir this one
    // alone.
    ASSERT_EQ(mkdir(folder.file("output.dir").c_str(), 0700), 0);
    const std::string queues = "IN.Q\nOUT\nQ\n";
    // The answer replaces only the word being completed. Split at '=', the last word of --data = t
    // is t, and the answer is text; unsplit, --data=b is one word, and the answer must repeat the
    // option: --data=base64. An option already given, such as --json, is not offered again.
    const struct {
        std::vector<std::string> words; // as bash splits them, at '=' too
        std::string offered;
    } cases[] = {
        {{"get", "QM", "Q", "--"},
         "--all\n--correlation-id\n--count\n--file-name-property\n--follow\n--help\n"
         "--json\n--msgid\n--output\n--output-dir\n--quiet\n--wait\n"},
        {{"get", "HUB", "Q", "--"},
         "--all\n--count\n--file-name-property\n--follow\n--help\n--json\n--output\n"
         "--output-dir\n--quiet\n--reject\n--wait\n"},
        {{"get", "QM", "Q", "--json", "--"},
         "--all\n--correlation-id\n--count\n--file-name-property\n--follow\n--help\n"
         "--msgid\n--output\n--output-dir\n--quiet\n--wait\n"},
        // Folders alone.
        {{"get", "QM", "Q", "--all", "--output-dir", folder.file("output.")},
         folder.file("output.dir") + "\n"},
        {{"create", "NEW", "--amqp", "amqp://h", "--g"}, ""},
        {{"create", "NEW", "--amqp=amqp://h", "--d"},
         "--default\n--default-persistence\n--default-priority\n"},
        {{"create", "NEW", "--amqp", "amqp://h", "--password"}, "--password-file\n"},
        {{"browse", "QM", "Q", "--data", "=", "t"}, "text\n"},
        {{"browse", "QM", "Q", "--data", "="}, "base64\nhex\nnone\ntext\n"},
        {{"browse", "QM", "Q", "--data=b"}, "--data=base64\n"},
        {{"get", "-o", "x", "QM", ""}, queues},
        {{"get", "--output", "=", "x", "QM", ""}, queues},
        {{"get", "-ox", "QM", ""}, queues},
        {{"depth", "--", "QM", ""}, queues},
        {{"depth", "QM", "--", "-"}, ""},
        {{"get", "QM", "Q", "-o", folder.file("output.")},
         folder.file("output.dir") + "\n" + folder.file("output.one") + "\n"},
        {{"get", "QM", "Q", "--output", "=", folder.file("output.")},
         folder.file("output.dir") + "\n" + folder.file("output.one") + "\n"},
        {{"list", "HUB", ""}, ""},
        {{"default", "H"}, "HUB\n"},
        {{"help", ""},
         "alter\nbrowse\nclear\ncreate\ndefault\ndefine\ndelete\ndepth\nget\nhelp\nlist\nput\n"
         "root\nstart\nstop\n"},
        {{"frob", ""}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words), c.offered) << testing::PrintToString(c.words);
}

// The options offered are those that each command's usage line names.
TEST_F(Completion, OffersTheOptionsEachCommandTakes)
{
    std::vector<std::string> commands = commandsOf(qm({"--help"}).out);
    // With no commands the loop would check nothing and the test would pass.
    ASSERT_FALSE(commands.empty());
    std::string offered = complete({""});
    for (const std::string &command : commands) {
        // The newlines on both sides make only a whole line match. The leading one can be relied
        // on because --help sorts before the commands, so none of them is the first line.
        EXPECT_NE(offered.find("\n" + command + "\n"), std::string::npos) << command;
        // The usage line and the indented lines that continue it.
        std::string usage = qm({"help", command}).out;
        size_t end = usage.find('\n');
        // When the newline is the last character, end + 1 equals the size, which compare accepts:
        // it compares an empty string with the space, and the loop ends.
        while (end != std::string::npos && usage.compare(end + 1, 1, " ") == 0)
            end = usage.find('\n', end + 1);
        usage = usage.substr(0, end);
        // Put in by hand, as --help is expected for each command whether or not its usage line
        // names it; a second one is dropped below.
        std::vector<std::string> options = {"--help"};
        for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at)) {
            // The hyphen is in the set, so --max-data is taken whole and ends at the space or
            // bracket after it. A name that ends the text gives npos: substr then takes the rest,
            // and the next find from npos ends the loop.
            size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
            options.push_back(usage.substr(at, end - at));
            at = end;
        }
        // A command with two forms (create) names some options in both.
        std::sort(options.begin(), options.end());
        // unique drops only neighbours that are equal, so the sort must come first; it also gives
        // the order in which complete() returns its lines.
        options.erase(std::unique(options.begin(), options.end()), options.end());
        std::string expected;
        for (const std::string &option : options)
            expected += option + "\n";
        // No manager and no --amqp is typed here to narrow the choice, so the options of all forms
        // in the usage are expected together.
        EXPECT_EQ(complete({command, "--"}), expected) << command;
    }
}

} // namespace
