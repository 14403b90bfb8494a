// The bash completion of brenquil, run in bash against a real root, with
// the brenquil-qm beside the brenquil typed.
#include "bash_completion.h"
#include "qm_fixture.h"

namespace {

class ProgramCompletion : public Qm {
  protected:
    // COMPREPLY for brenquil followed by the words typed so far, the word
    // at `cursor` (the last one when negative) being completed.
    std::string complete(const std::vector<std::string> &words, int cursor = -1)
    {
        return completeInBash(BRENQUIL_PROGRAM_COMPLETION, "_brenquil", BRENQUIL_BINARY, words,
                              cursor, root);
    }
    void SetUp() override
    {
        if (access(BASH, X_OK) != 0)
            GTEST_SKIP() << "no bash to run the completion in";
        Qm::SetUp();
        qmOk({"create", "QM2"});
        qmOk({"define", "QM2", "FAR"});
    }
};

const char allKeywords[] = "-f\n-m\n-n\n-q\n-r\n-s\n";
const char managers[] = "QM\nQM.DEF\nQM2\n";

TEST_F(ProgramCompletion, ReadsTheLineAsBrenquilDoes)
{
    qmOk({"define", "QM", "IN.Q"});
    qmOk({"define", "QM", "OUT"});
    qmOk({"create", "QM.DEF", "--default"});
    qmOk({"define", "QM.DEF", "DEF.Q"});
    writeFile(folder.file("input.xml"), "<a/>");
    const struct {
        std::vector<std::string> words;
        std::string offered;
        int cursor = -1;
    } cases[] = {
        // Keywords: those not given yet, upper case after "-" and a capital;
        // a keyword is known by its first two characters in either case.
        {{""}, allKeywords},
        {{"-"}, allKeywords},
        {{"-M"}, "-M\n"},
        {{"-", "-m", "QM"}, "-f\n-n\n-q\n-r\n-s\n", 0},
        {{"-f", "x", "-m", "QM", ""}, "-n\n-q\n-r\n-s\n"},
        {{"-File", "x", "-MGR", "QM", "-s", "-"}, "-n\n-q\n-r\n"},
        {{",", "-"}, allKeywords},
        {{"-s", "-q"}, "-q\n"},
        // Values: a file, the managers under the root, the queues of the
        // manager that the line names.
        {{"-f", folder.file("input.")}, folder.file("input.xml") + "\n"},
        {{"-F", folder.file("input.")}, folder.file("input.xml") + "\n"},
        {{"-m", ""}, managers},
        {{"-Mgr", "QM."}, "QM.DEF\n"},
        {{"-n", ""}, managers},
        {{"-m", "QM", "-q", ""}, "IN.Q\nOUT\nQ\n"},
        {{"-m", "QM", "-s", "-Queue", "I"}, "IN.Q\n"},
        {{"-m", "QM", "-r", "O"}, "OUT\n"},
        {{"-q", "", "-m", "QM2"}, "FAR\n", 1},
        {{"-m", "QM", "-m", "QM2", "-q", ""}, "FAR\n"},
        {{"-m", "\"QM2\"", "-q", ""}, "FAR\n"},
        {{"-m", "NO.QM", "-q", ""}, ""},
        // No manager, or a blank one, is the default.
        {{"-q", ""}, "DEF.Q\n"},
        {{"-m", "''", "-r", ""}, "DEF.Q\n"},
        // The target queue is on the -n manager; the reply comes back to -m.
        {{"-m", "QM", "-n", "QM2", "-q", ""}, "FAR\n"},
        {{"-m", "QM", "-n", "QM2", "-r", ""}, "IN.Q\nOUT\nQ\n"},
        // A value is taken whatever it looks like: "-m" is the queue here.
        {{"-q", "-m", "-r", ""}, "DEF.Q\n"},
        {{"-q", "-m", ""}, "-f\n-m\n-n\n-r\n-s\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words, c.cursor), c.offered)
            << testing::PrintToString(c.words) << " at " << c.cursor;
}

// Without a default manager, nothing is offered for a queue of no manager.
TEST_F(ProgramCompletion, OffersNoQueueWithoutAManager)
{
    EXPECT_EQ(complete({"-q", ""}), "");
    EXPECT_EQ(complete({"-m", "QM2", "-q", ""}), "FAR\n");
}

} // namespace
