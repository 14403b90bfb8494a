/*
 * Turns the words after a command's name into an Invocation and refuses what does not fit the
 * command's row. parseArguments has scanArguments cut the words into tokens, sorts these into
 * operands and given options, and makes the checks that need no manager; checkKind makes the rest
 * once invocation.kind is known. A check that refuses reports the problem, stores the exit status
 * in *status and returns false, while refusesPassword returns true for a refusal. The given
 * options are pointers into the command's own rows and are compared by address, so the Command
 * must outlive the Invocation.
 */
#include "qm/arguments.h"

#include "qm/qm.h"
#include "util/number.h"

#include <algorithm>

namespace qm {

namespace {

const char PASSWORD_PREFIX[] = "--password";
// An array and not a pointer, so that sizeof less one is the length of the text, 15, which
// refusesPassword uses as an index.
const char PASSWORD_FILE[] = "--password-file";

// compare stops at the end of a text shorter than the prefix, and the two then differ, so short
// arguments need no length check.
bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string dashed(const Option &option)
{
    return std::string("--") + option.name();
}

// "none, text, hex or base64"
std::string listOf(const std::vector<std::string> &choices)
{
    std::string listed;
    // The first choice gets no separator, the last gets " or ", those between get a comma. The
    // test for the first comes first, so a single choice stands alone.
    for (size_t i = 0; i < choices.size(); i++)
        listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    return listed;
}

// Three sorts of value, tried in this order: a number when the row names a unit, one of a fixed
// list when it has choices, otherwise free text, which may be anything but empty.
bool checkValue(const Command &command, const Option &option, const std::string &value, int *status)
{
    const Value &kind = option.value;
    if (kind.unit != nullptr) {
        // Filled by the parser and dropped: only whether the text parses within low and high
        // matters here, as the Invocation keeps the text.
        long long number = 0;
        if (kind.fraction ? parseSeconds(value, kind.low, kind.high, &number)
                          : util::parseNumber(value, kind.low, kind.high, &number))
            return true;
        *status =
            usageError(command, dashed(option) + " takes " + kind.unit + " from " +
                                    std::to_string(kind.low) + " to " + std::to_string(kind.high) +
                                    (kind.fraction ? ", to the millisecond (1.5)" : ""));
        return false;
    }
    std::vector<std::string> choices = choicesOf(kind);
    for (const std::string &choice : choices) {
        if (value == choice)
            return true;
    }
    if (!choices.empty()) {
        *status = usageError(command, dashed(option) + " takes " + listOf(choices));
        return false;
    }
    if (value.empty()) {
        *status = usageError(command, "option " + dashed(option) + " needs a value");
        return false;
    }
    return true;
}

bool isGiven(const Invocation &invocation, const Option &option)
{
    for (const auto &given : invocation.given) {
        if (given.first == &option)
            return true;
    }
    return false;
}

// Checks each option's tie to one other option of the command. A tie needs writing on one of the
// two rows only, since both options are looked up here. A tie whose other option this command
// lacks is skipped.
bool checkLinks(const Invocation &invocation, int *status)
{
    const Command &command = *invocation.command;
    for (const Option &option : command.options) {
        const Option *other = command.optionOf(option.tie.other);
        if (option.tie.link == Link::ALONE || other == nullptr)
            continue;
        Link link = option.tie.link;
        bool given = isGiven(invocation, option);
        bool both = given && isGiven(invocation, *other);
        std::string problem;
        // Unequal means that exactly one of the two was given; both or neither is fine.
        if (link == Link::WITH && given != isGiven(invocation, *other)) {
            problem = dashed(option) + " and " + dashed(*other) + " go together";
        } else if ((link == Link::NOT_WITH || link == Link::OR) && both) {
            problem = dashed(option) + " and " + dashed(*other) + " cannot be given together";
        } else if (link == Link::BEFORE && !given && isGiven(invocation, *other)) {
            // This tie has a direction: the option may stand alone, but the other may not come
            // without it.
            problem = dashed(*other) + " goes only with " + dashed(option);
        }
        if (!problem.empty()) {
            *status = usageError(command, problem);
            return false;
        }
    }
    return true;
}

std::string withValue(const Option &option)
{
    return dashed(option) + (option.takesValue() ? std::string(" ") + option.value.name : "");
}

// The required options of the kinds given (bits) that are missing; one
// that another may stand in for (Link::OR) is missing only when that is too.
bool checkRequired(const Invocation &invocation, KindSet kinds, int *status)
{
    const Command &command = *invocation.command;
    // An option serves only when it covers every bit asked for. With kinds 3, an option of kinds 1
    // gives 1 & 3 = 1, which is not 3, so it is not demanded yet; checkKind asks again with a
    // single bit. With kinds 0 every option would serve, which is why parseArguments does not call
    // this then.
    auto serves = [kinds](const Option &option) { return (option.kinds & kinds) == kinds; };
    for (const Option &option : command.options) {
        if (option.shown != Shown::REQUIRED || !serves(option) || isGiven(invocation, option))
            continue;
        std::string missing = withValue(option);
        const Option *instead = command.optionOf(option.tie.other);
        if (option.tie.link == Link::OR && instead != nullptr) {
            // Whether the one given serves the kind is checkKind's to say;
            // what is missing is said once the kind is known.
            if (isGiven(invocation, *instead) ||
                (!serves(*instead) && (instead->kinds & kinds) != 0))
                continue;
            // The option that must accompany the alternative, if any, so that the message names
            // everything the second way needs: "--a X or --b Y --c Z is required".
            const Option *along = command.optionOf(instead->tie.other);
            if (serves(*instead)) {
                missing += " or " + withValue(*instead);
                if (instead->tie.link == Link::WITH && along != nullptr)
                    missing += " " + withValue(*along);
            }
        }
        *status = usageError(command, missing + " is required");
        return false;
    }
    return true;
}

const char *nameKind(Operand type)
{
    return type == Operand::QUEUE ? "queue" : "queue manager";
}

} // namespace

// Looks at the rows only to learn whether an option takes a value, and leaves every complaint to
// the caller: an unknown option keeps a null pointer, a missing value sets a flag.
Scan scanArguments(const Command &command, const std::vector<std::string> &args)
{
    Scan scan;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        Token token;
        // An empty argument and a lone "-" are names, as is everything after "--". This test comes
        // before the one for "--", so a second "--" is a name as well.
        if (scan.optionsEnded || arg.size() < 2 || arg[0] != '-') {
            token.text = arg;
            scan.tokens.push_back(token);
            continue;
        }
        if (arg == "--") {
            scan.optionsEnded = true;
            continue;
        }
        size_t valueAt = std::string::npos;
        if (arg[1] == '-') {
            // The first equals sign divides name from value, so --x=a=b has the value a=b. Without
            // one, substr takes the whole argument. --x= gives an empty inline value, which is not
            // a missing one.
            size_t equals = arg.find('=');
            token.shown = arg.substr(0, equals);
            token.option = command.findOption(token.shown.substr(2));
            if (equals != std::string::npos)
                valueAt = equals + 1;
        } else {
            // A short option is one letter and the rest is its value: -x5 is -x with 5. Letters
            // are therefore not bundled, and an equals sign after the letter belongs to the value.
            token.shown = arg.substr(0, 2);
            token.option = command.findLetter(arg[1]);
            if (arg.size() > 2)
                valueAt = 2;
        }
        if (valueAt != std::string::npos) {
            token.inlineValue = true;
            token.text = arg.substr(valueAt);
        } else if (token.option != nullptr && token.option->takesValue()) {
            // The end of the list is tested first, so args[i + 1] exists when it is read. A value
            // with a single dash, such as -1, is accepted.
            token.valueMissing = i + 1 == args.size() || startsWith(args[i + 1], "--");
            if (!token.valueMissing)
                token.text = args[++i];
        }
        scan.tokens.push_back(token);
    }
    return scan;
}

// Works on the raw arguments, before any row is consulted, and does not stop at "--". --password,
// --password=x and --passwords are refused, and so is --password-files; only --password-file,
// alone or followed by an equals sign, passes.
bool refusesPassword(const std::vector<std::string> &args, const std::string &command, int *status)
{
    for (const std::string &arg : args) {
        bool passwordFile =
            startsWith(arg, PASSWORD_FILE) &&
            (arg.size() == sizeof PASSWORD_FILE - 1 || arg[sizeof PASSWORD_FILE - 1] == '=');
        if (startsWith(arg, PASSWORD_PREFIX) && !passwordFile) {
            *status = usageError(command, "a password is never given on the command line: put it "
                                          "in a file of mode 0600 and give --password-file FILE");
            return true;
        }
    }
    return false;
}

bool wantsHelp(const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        if (arg == "--")
            return false;
        if (arg == "--help" || arg == "-h")
            return true;
    }
    return false;
}

// The order decides which mistake is reported first: options, number of operands, their names,
// option values, ties, and last what is required.
bool parseArguments(const Command &command, const std::vector<std::string> &args,
                    Invocation *invocation, int *status)
{
    invocation->command = &command;
    for (const Token &token : scanArguments(command, args).tokens) {
        // Only names have an empty shown; an option has at least its dash there.
        if (token.shown.empty()) {
            invocation->operands.push_back(token.text);
            continue;
        }
        const Option *option = token.option;
        // The null test must stay first, as the next one reads through the pointer.
        std::string problem = option == nullptr ? "unknown option " + token.shown
                              : !option->takesValue() && token.inlineValue
                                  ? "option " + token.shown + " takes no value"
                              : token.valueMissing ? "option " + token.shown + " needs a value"
                                                   : "";
        if (!problem.empty()) {
            *status = usageError(command, problem);
            return false;
        }
        invocation->given.emplace_back(option, token.text);
    }

    const std::vector<OperandRow> &rows = command.operands;
    const std::vector<std::string> &operands = invocation->operands;
    // The number of operands that must be there. With one required row and one optional, it is 1.
    // Naming the missing one by operands.size() relies on the required rows standing before the
    // optional ones.
    size_t least = 0;
    for (const OperandRow &row : rows)
        least += row.optional ? 0 : 1;
    if (operands.size() < least) {
        *status = usageError(command, std::string("missing operand ") + rows[operands.size()].name);
        return false;
    }
    bool repeating = !rows.empty() && rows.back().repeats;
    if (operands.size() > rows.size() && !repeating) {
        *status =
            usageError(command, "surplus operand '" + shownArgument(operands[rows.size()]) + "'");
        return false;
    }
    // A queue's name is the kind's to judge, once the kind is known.
    for (size_t i = 0; i < operands.size(); i++) {
        // Operands beyond the last row are judged by that row, which repeats: with two rows, the
        // fifth operand uses row 1. With no rows this is not reached, because any operand was
        // refused as surplus above.
        const OperandRow &row = rows[std::min(i, rows.size() - 1)];
        Operand type = row.type;
        // An empty name stands for the default manager on such a row, so it must not reach
        // checkName, which judges names.
        if (operands[i].empty() && row.emptyIsDefault)
            continue;
        if (type != Operand::COMMAND && type != Operand::FILE && type != Operand::QUEUE &&
            !checkName(operands[i], nameKind(type), status))
            return false;
    }
    for (const auto &given : invocation->given) {
        if (given.first->takesValue() && !checkValue(command, *given.first, given.second, status))
            return false;
    }
    // What every kind requires is said before any manager is looked for.
    return checkLinks(*invocation, status) &&
           (command.kinds() == 0 || checkRequired(*invocation, command.kinds(), status));
}

// Without a kind, only the queue names can be looked at, with no kind to judge them by. With one,
// the command itself is checked before its options, so nobody is told to correct an option of a
// command that cannot work on this manager.
bool checkKind(const Invocation &invocation, int *status)
{
    const registry::Kind *kind = invocation.kind;
    const Command &command = *invocation.command;
    if (kind == nullptr) {
        for (size_t i = 0; i < invocation.operands.size() && i < command.operands.size(); i++) {
            if (command.operands[i].type == Operand::QUEUE &&
                !checkQueueName(invocation.operands[i], nullptr, status))
                return false;
        }
        return true;
    }
    // The default manager is said by its own name.
    const std::string &name = invocation.managerOpened == util::Status::OK ? invocation.manager.name
                                                                           : invocation.operands[0];
    if (command.runFor(kind) == nullptr) {
        *status = failure(name + " is a " + kind->noun + ": this command works on " +
                          pluralOf(command.kinds()) + " only" +
                          (command.refusal != nullptr ? std::string("; ") + command.refusal : ""));
        return false;
    }
    // What this installation cannot do for the kind, said once, by its row.
    if (kind->unavailable != nullptr && commandsOf(kind)->handlerOf(command.name)->needsProvider) {
        *status = failure(
            name + (invocation.managerOpened == util::Status::OK ? " is a " : " would be a ") +
            kind->noun + ": " + kind->unavailable);
        return false;
    }
    // The end of the message that refuses an option; it says why the kind is what it is.
    std::string which = name + " is a " + kind->noun;
    if (invocation.managerOpened != util::Status::OK) {
        // create names no manager yet: the kind is what it would make.
        which = name + " would be a " + kind->noun;
        for (const Option &option : command.options) {
            // The option whose presence decides the kind is named in the message. If it serves
            // this kind alone it must have been given, hence "with"; otherwise its absence led
            // here, hence "without".
            if (option.choosesKind) {
                which.insert(0, std::string(option.kinds == bitOf(kind) ? "with " : "without ") +
                                    dashed(option) + ", ");
            }
        }
    }
    for (const auto &given : invocation.given) {
        if ((given.first->kinds & bitOf(kind)) == 0) {
            *status = usageError(command, "option " + dashed(*given.first) + " serves " +
                                              pluralOf(given.first->kinds) + " only, and " + which);
            return false;
        }
    }
    for (size_t i = 0; i < invocation.operands.size() && i < command.operands.size(); i++) {
        if (command.operands[i].type == Operand::QUEUE &&
            !checkQueueName(invocation.operands[i], kind, status))
            return false;
    }
    // The second call with a single kind finds the options that only this kind requires, which the
    // call in parseArguments had to pass over.
    return checkRequired(invocation, bitOf(kind), status);
}

} // namespace qm
