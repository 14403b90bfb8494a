/*
 * Works out what fits the last word of a partly typed command line and prints the answer to
 * standard output. runCompletion scans the words before it against the command's table entry, then
 * settles whether an option's value, an option or an operand is being typed, in that order. Each
 * answer is a line naming the sort of offer, followed for words by the candidates that begin with
 * what is typed. Manager and queue names are read afresh from the registry, and a failure there
 * just leaves the list empty.
 */
#include "qm/completion.h"

#include "qm/arguments.h"
#include "qm/commands.h"
#include "qm/qm.h"

#include <algorithm>
#include <cstdio>

namespace qm {

namespace {

int offerWords(const std::vector<std::string> &candidates, const std::string &typed)
{
    printf("words\n");
    for (const std::string &candidate : candidates) {
        // A candidate shorter than what is typed compares unequal, and an empty typed word matches
        // every candidate.
        if (candidate.compare(0, typed.size(), typed) == 0)
            printf("%s\n", candidate.c_str());
    }
    return 0;
}

std::vector<std::string> managerNames();

int offerValue(const Option &option, const std::string &typed)
{
    switch (option.value.offer) {
    case Offer::FILES:
        printf("files\n");
        return 0;
    case Offer::FOLDERS:
        printf("folders\n");
        break;
    case Offer::GROUPS:
        printf("groups\n");
        return 0;
    case Offer::CHOICES:
        return offerWords(choicesOf(option.value), typed);
    case Offer::MANAGERS:
        return offerWords(managerNames(), typed);
    case Offer::NOTHING:
        break;
    }
    return offerWords({}, typed);
}

// Quietly: completion says nothing of a missing root or manager.
bool openQuietly(const std::string &name, util::FileHandle *rootFd, registry::Manager *manager)
{
    std::string root;
    // The order matters: openManager works from the descriptor that openRoot has just filled. An
    // empty name stops after the root, which is all that listing the managers needs.
    return registry::rootFolder(&root) &&
           registry::openRoot(root, false, rootFd) == util::Status::OK &&
           (name.empty() ||
            registry::openManager(rootFd->get(), name, manager) == util::Status::OK);
}

std::vector<std::string> managerNames()
{
    util::FileHandle rootFd;
    registry::Manager none;
    std::vector<store::Entry> entries;
    if (openQuietly("", &rootFd, &none))
        registry::listManagers(rootFd.get(), &entries);
    return wholeNames(entries);
}

std::vector<std::string> queueNames(const std::string &managerName)
{
    util::FileHandle rootFd;
    registry::Manager manager;
    std::vector<store::Entry> entries;
    // Queues are listed for a manager of the local kind; for another kind, or one that cannot be
    // opened, entries stays empty and no word is offered.
    if (openQuietly(managerName, &rootFd, &manager) && manager.is(localqm::LOCAL_KIND))
        localqm::listQueues(manager.folder.get(), &entries);
    return wholeNames(entries);
}

// The kinds whose options fit the line so far: that of the manager it
// names, or the one an option chose; every kind while that is not known.
KindSet kindsOfLine(const Command &command, const Scan &scan,
                    const std::vector<std::string> &operands)
{
    Operand first = command.operands.empty() ? Operand::COMMAND : command.operands[0].type;
    // A manager still to be made has no kind to look up, so the first option that chooses one
    // decides. Without such an option the line falls through to EVERY_KIND.
    if (first == Operand::NEW_MANAGER) {
        for (const Token &token : scan.tokens) {
            if (token.option != nullptr && token.option->choosesKind)
                return token.option->kinds;
        }
    }
    util::FileHandle rootFd;
    registry::Manager manager;
    // A kind without commands of its own does not narrow the offer either.
    if ((first == Operand::MANAGER || first == Operand::ENTRY) && !operands.empty() &&
        openQuietly(operands[0], &rootFd, &manager) && commandsOf(manager.kind) != nullptr)
        return bitOf(manager.kind);
    return EVERY_KIND;
}

int offerOptions(const Command &command, const Scan &scan, const std::vector<std::string> &operands,
                 const std::string &typed)
{
    KindSet kinds = kindsOfLine(command, scan, operands);
    std::vector<std::string> candidates;
    for (const Option &option : command.options) {
        bool given = false;
        // Compared by address: the scan's tokens must point at the Option objects of this same
        // command, not at copies.
        for (const Token &token : scan.tokens)
            given = given || token.option == &option;
        if (option.shown != Shown::HIDDEN && (option.kinds & kinds) != 0 &&
            (!given || option.repeats))
            candidates.push_back(std::string("--") + option.name());
    }
    candidates.emplace_back("--help");
    return offerWords(candidates, typed);
}

} // namespace

int runCompletion(const std::vector<std::string> &words)
{
    std::vector<std::string> commandNames;
    for (const Command &command : commands())
        commandNames.emplace_back(command.name);
    // The command itself is still being typed. With no words at all, every command is offered.
    if (words.size() <= 1) {
        commandNames.insert(commandNames.end(), {"--help", "--version"});
        return offerWords(commandNames, words.empty() ? "" : words[0]);
    }
    const Command *command = findCommand(words[0]);
    const std::string &typed = words.back();
    if (command == nullptr)
        return offerWords({}, typed);
    // Both the command and the word being completed are left out of the scan: of get, QM1, --a
    // only QM1 is scanned.
    Scan scan =
        scanArguments(*command, std::vector<std::string>(words.begin() + 1, words.end() - 1));
    std::vector<std::string> operands;
    for (const Token &token : scan.tokens) {
        if (token.shown.empty())
            operands.push_back(token.text);
    }
    // Must come before the test for a dash: after an option that lacks its value, even a word
    // beginning with - is that value.
    if (!scan.tokens.empty() && scan.tokens.back().valueMissing)
        return offerValue(*scan.tokens.back().option, typed);
    if (!scan.optionsEnded && !typed.empty() && typed[0] == '-') {
        size_t equals = typed.find('=');
        if (equals == std::string::npos)
            return offerOptions(*command, scan, operands, typed);
        // For --depth=4, equals is 7, so the name looked up is depth and the value completed is 4.
        // A single dash before the = finds no option.
        const Option *option = typed.compare(0, 2, "--") == 0
                                   ? command->findOption(typed.substr(2, equals - 2))
                                   : nullptr;
        if (option != nullptr && option->takesValue())
            return offerValue(*option, typed.substr(equals + 1));
        return offerWords({}, typed);
    }
    const std::vector<OperandRow> &rows = command->operands;
    bool repeating = !rows.empty() && rows.back().repeats;
    if (operands.size() >= rows.size() && !repeating)
        return offerWords({}, typed);
    // The test above has returned for an empty table, so rows.size() - 1 cannot wrap. With two
    // rows, the last repeating, and five operands given, the index is min(5, 1) = 1, the repeating
    // row.
    switch (rows[std::min(operands.size(), rows.size() - 1)].type) {
    case Operand::MANAGER:
    case Operand::ENTRY:
        return offerWords(managerNames(), typed);
    case Operand::QUEUE:
        // Relies on the table putting the manager first and a queue later, so that operands[0]
        // exists and names the manager.
        return offerWords(queueNames(operands[0]), typed);
    case Operand::COMMAND:
        return offerWords(commandNames, typed);
    case Operand::FILE:
        printf("files\n");
        return 0;
    case Operand::NEW_MANAGER:
        break;
    }
    return offerWords({}, typed);
}

} // namespace qm
