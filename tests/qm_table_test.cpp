// brenquil-qm's table of commands checked as a whole, so that a fault in a
// row is found by this test rather than by the one command line that
// happens to reach it; and ties between options that hold whatever the
// order of the rows.
#include "qm/arguments.h"
#include "qm/commands.h"
#include "qm/usage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using qm::Command;
using qm::Option;
using qm::OptionName;

// An option that takes no value. A letter of 0 stands for none: the --json, --quiet and --names
// case below has three such rows and is not reported as sharing a letter.
Option flag(OptionName id, qm::Tie tie = qm::Tie(), char letter = 0)
{
    return {id, qm::Value(), qm::EVERY_KIND, "help", qm::Shown::OPTIONAL, tie, letter};
}

Option valued(OptionName id, const char *value, qm::Tie tie = qm::Tie())
{
    return {id, qm::text(value), qm::EVERY_KIND, "help", qm::Shown::OPTIONAL, tie};
}

// The command is named "try", which is why each expected fault below begins with "try: ".
Command commandOf(std::vector<Option> options)
{
    return {"try", {}, std::move(options), "Tries.", nullptr};
}

TEST(QmTable, EveryOptionHasOneSpellingOfItsOwn)
{
    std::set<std::string> spellings;
    // Relies on the ids running from 0 up to END without a gap, so an id added before END is
    // checked with no change here.
    for (int i = 0; i < static_cast<int>(OptionName::END); i++) {
        const char *spelling = qm::spellingOf(static_cast<OptionName>(i));
        // Stops the test at a null spelling, since the insert below would build a std::string from
        // it.
        ASSERT_NE(spelling, nullptr) << "option " << i;
        EXPECT_TRUE(spellings.insert(spelling).second) << spelling;
    }
    EXPECT_EQ(qm::spellingOf(OptionName::END), nullptr);
}

TEST(QmTable, TheProgramsTableHasNoFault)
{
    EXPECT_EQ(qm::tableFault(qm::commands()), "");
}

TEST(QmTable, EachFaultOfARowIsFoundByTheCheck)
{
    // Each case holds one fault. Rows are counted from 0, so END in the second row is "option 1",
    // and a row tied to itself (--text) counts as tied to an option the command lacks.
    const struct {
        std::vector<Option> options;
        std::string fault;
    } cases[] = {
        {{flag(OptionName::FORCE), flag(OptionName::END)}, "try: option 1 has no spelling"},
        {{flag(OptionName::FORCE), flag(OptionName::QUIET), flag(OptionName::FORCE)},
         "try: --force has two rows"},
        {{flag(OptionName::FORCE, qm::Tie(), 'f'), flag(OptionName::FOLLOW, qm::Tie(), 'f')},
         "try: --force and --follow share a letter"},
        {{valued(OptionName::USER, "USER", qm::with(OptionName::PASSWORD_FILE))},
         "try: --user is tied to an option the command lacks"},
        {{flag(OptionName::TEXT, qm::notWith(OptionName::TEXT))},
         "try: --text is tied to an option the command lacks"},
        {{flag(OptionName::JSON, qm::notWith(OptionName::NAMES)),
          flag(OptionName::QUIET, qm::notWith(OptionName::NAMES)), flag(OptionName::NAMES)},
         "try: --names is tied to by two rows"},
        {{flag(OptionName::WAIT, qm::notWith(OptionName::FOLLOW)),
          flag(OptionName::FOLLOW, qm::with(OptionName::COUNT)), flag(OptionName::COUNT)},
         "try: --follow is tied to and ties another"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qm::tableFault({commandOf(c.options)}), c.fault);
        // With a command of the real table in front, the fault must still be found in a later
        // command and reported in the same words.
        EXPECT_EQ(qm::tableFault({qm::commands()[0], commandOf(c.options)}), c.fault);
    }
}

// The old rule tied a row to the one after it: moving a row tied --user to
// whatever came next.  A tie names its option, so the order is the help's
// alone.
TEST(QmTable, ATieHoldsWhateverTheOrderOfTheRows)
{
    // Only --user carries the tie. A tie back from --password-file would make a row that is both
    // tied to and ties another, a fault as in the --follow case above.
    const Option user = valued(OptionName::USER, "USER", qm::with(OptionName::PASSWORD_FILE));
    const Option file = valued(OptionName::PASSWORD_FILE, "FILE");
    const Option ca = valued(OptionName::CA, "FILE");
    for (const std::vector<Option> &rows :
         std::vector<std::vector<Option>>{{user, file, ca}, {file, ca, user}, {user, ca, file}}) {
        const Command command = commandOf(rows);
        ASSERT_EQ(qm::tableFault({command}), "");

        qm::Invocation alone;
        int status = 0;
        testing::internal::CaptureStderr();
        // --ca is given because in the order user, ca, file it is the row after --user, so a tie
        // by position would wrongly accept this line.
        EXPECT_FALSE(qm::parseArguments(command, {"--user", "u", "--ca", "c"}, &alone, &status));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("--user and --password-file go together"), std::string::npos) << err;
        EXPECT_EQ(status, 2);

        qm::Invocation both;
        // The arguments put --user last, so the pair is accepted whichever half comes first.
        EXPECT_TRUE(qm::parseArguments(
            command, {"--ca", "c", "--password-file", "f", "--user", "u"}, &both, &status));

        testing::internal::CaptureStdout();
        qm::printHelp(command);
        std::string help = testing::internal::GetCapturedStdout();
        EXPECT_NE(help.find("[--user USER --password-file FILE]"), std::string::npos) << help;
        // The tied option appears inside the brackets of --user and must not be listed again by
        // itself, even where its row comes first.
        EXPECT_EQ(help.find("[--password-file FILE]"), std::string::npos) << help;
    }
}

} // namespace
