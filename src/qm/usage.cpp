#include "qm/usage.h"

#include "qm/qm.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qm {

namespace {

// The longest line that wrapping allows, not counting the newline.
const size_t WIDTH = 79;
const char PROGRAM[] = "brenquil-qm ";

std::string optionText(const Option &option)
{
    return std::string("--") + option.name() +
           (option.takesValue() ? std::string(" ") + option.value.name : "");
}

bool inForm(const Option &option, KindSet kinds)
{
    return option.shown != Shown::HIDDEN && (kinds == 0 || (option.kinds & kinds) == kinds);
}

// The command's name, its operands, and its options that serve the kinds
// (all of them for 0), in pieces that a wrapped line never splits.
std::vector<std::string> formPieces(const Command &command, KindSet kinds)
{
    std::vector<std::string> pieces = {command.name};
    for (const OperandRow &operand : command.operands) {
        std::string name = std::string(operand.name) + (operand.repeats ? "..." : "");
        pieces.push_back(operand.optional ? "[" + name + "]" : name);
    }
    // An option tied to by another is shown beside it, wherever its row is;
    // but one that only goes with a pair's second is shown at its own row,
    // as a pair shows no third.
    auto tiedBy = [&](const Option &option) -> const Option * {
        for (const Option &row : command.options) {
            if (row.tie.link != Link::ALONE && row.tie.other == option.id && inForm(row, kinds))
                return &row;
        }
        return nullptr;
    };
    auto shownBeside = [&](const Option &option) {
        const Option *by = tiedBy(option);
        return by != nullptr && !(by->tie.link == Link::BEFORE && tiedBy(*by) != nullptr);
    };
    auto partner = [&](const Option &option) {
        const Option *other = command.optionOf(option.tie.other);
        return other != nullptr && inForm(*other, kinds) ? other : nullptr;
    };
    // The option, with the one it goes together with: "--a X --b Y".
    auto group = [&](const Option &option) {
        std::string text = optionText(option);
        const Option *other = partner(option);
        if (option.tie.link == Link::WITH && other != nullptr)
            text += " " + optionText(*other);
        return text;
    };
    for (const Option &option : command.options) {
        if (!inForm(option, kinds) || shownBeside(option))
            continue;
        const Option *other = partner(option);
        if (other != nullptr && option.tie.link == Link::OR) {
            pieces.push_back("{" + group(option) + " | " + group(*other) + "}");
        } else if (other != nullptr && option.tie.link == Link::NOT_WITH) {
            pieces.push_back("[" + group(option) + " | " + group(*other) + "]");
        } else if (other != nullptr && option.tie.link == Link::BEFORE) {
            pieces.push_back("[" + optionText(option) + " [" + optionText(*other) + "]]");
        } else if (option.shown == Shown::REQUIRED) {
            pieces.push_back(group(option));
        } else {
            pieces.push_back("[" + group(option) + "]" + (option.repeats ? "..." : ""));
        }
    }
    return pieces;
}

std::vector<std::vector<std::string>> formsOf(const Command &command)
{
    std::vector<std::vector<std::string>> forms;
    if (command.kinds() == 0)
        forms.push_back(formPieces(command, 0));
    for (const registry::Kind *kind : registry::allKinds()) {
        if ((command.kinds() & bitOf(kind)) == 0)
            continue;
        std::vector<std::string> pieces = formPieces(command, bitOf(kind));
        if (std::find(forms.begin(), forms.end(), pieces) == forms.end())
            forms.push_back(pieces);
    }
    return forms;
}

// lead, then the pieces joined by blanks, lines wrapped at WIDTH to go on
// at column indent.
std::string wrapped(const std::string &lead, const std::vector<std::string> &pieces, size_t indent)
{
    std::string text = lead;
    size_t lineStart = 0;
    bool first = true;
    for (const std::string &piece : pieces) {
        // The 1 is the blank before the piece. With 70 characters on the line, a piece of 8 makes
        // 79 and fits, while one of 9 goes to the next line.
        bool fits = text.size() - lineStart + 1 + piece.size() <= WIDTH;
        // The first piece stays behind the lead however long it is, and takes no blank, since the
        // lead brings its own.
        if (!first && !fits) {
            text += "\n";
            lineStart = text.size();
            text += std::string(indent, ' ');
        } else if (!first) {
            text += " ";
        }
        text += piece;
        first = false;
    }
    return text + "\n";
}

std::vector<std::string> wordsOf(const std::string &text)
{
    std::vector<std::string> words;
    for (size_t at = text.find_first_not_of(' '); at != std::string::npos;) {
        // For the last word end is npos: substr then stops at the end of the text, and the next
        // search finds nothing, which ends the loop. Runs of blanks give no empty words.
        size_t end = text.find(' ', at);
        words.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(' ', end);
    }
    return words;
}

// Each form on its lines: the first after first, the others after as many
// blanks; a wrapped line goes on under the form's first operand.
void printForms(const Command &command, const std::string &first)
{
    bool firstForm = true;
    for (const std::vector<std::string> &pieces : formsOf(command)) {
        std::string lead = (firstForm ? first : std::string(first.size(), ' ')) + PROGRAM;
        // For "usage: " and a command of 6 letters, the lead is 7 + 12 = 19 long and the indent 19
        // + 6 + 1 = 26, the column of the first operand.
        printf("%s", wrapped(lead, pieces, lead.size() + pieces[0].size() + 1).c_str());
        firstForm = false;
    }
}

void printOptions(const Command &command)
{
    // A first pass finds the widest option and whether a letter is used, because the help column
    // must be known before the first line is printed.
    size_t width = 0;
    bool letters = false;
    for (const Option &option : command.options) {
        if (option.shown != Shown::HIDDEN)
            width = std::max(width, optionText(option).size());
        letters = letters || option.letter != 0;
    }
    if (width == 0)
        return;
    // Two blanks in front, four for "-x, " if some option has a letter, the widest option, and two
    // blanks after it. A widest option of 20 gives 28 with letters and 24 without.
    size_t column = 2 + (letters ? 4 : 0) + width + 2;
    printf("\n");
    for (const Option &option : command.options) {
        if (option.shown == Shown::HIDDEN)
            continue;
        std::string lead = "  ";
        if (letters)
            lead += option.letter != 0 ? std::string("-") + option.letter + ", " : "    ";
        lead += optionText(option);
        lead.resize(std::max(column, lead.size() + 1), ' ');
        std::string help = option.help;
        // The note is added when the option misses at least one of the command's kinds. A command
        // without kinds compares 0 with 0 and gets no note.
        if ((option.kinds & command.kinds()) != command.kinds())
            help += "; " + pluralOf(option.kinds) + " only";
        printf("%s", wrapped(lead, wordsOf(help), lead.size()).c_str());
    }
}

} // namespace

void printUsage()
{
    printf("usage:\n");
    for (const Command &command : commands())
        printForms(command, "  ");
    printf("  brenquil-qm --version\n"
           "Each command takes --help.  Options go before or after the names, as --name VALUE\n"
           "or --name=VALUE; -- ends them.  The queue managers live in $BRENQUIL_QM_ROOT,\n"
           "else in ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs (brenquil-qm root\n"
           "prints which).\n");
}

void printHelp(const Command &command)
{
    // Help on help is the usage of every command.
    if (command.alone == runHelp) {
        printUsage();
        return;
    }
    printForms(command, "usage: ");
    printf("%s\n", command.help);
    printOptions(command);
}

// With no operand it prints the usage of all commands. An unknown name returns what unknownCommand
// gives as the status.
int runHelp(Invocation &invocation)
{
    if (invocation.operands.empty()) {
        printUsage();
        return 0;
    }
    const Command *command = findCommand(invocation.operands[0]);
    if (command == nullptr)
        return unknownCommand(invocation.operands[0]);
    printHelp(*command);
    return 0;
}

} // namespace qm
