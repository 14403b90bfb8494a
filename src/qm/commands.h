// brenquil-qm's command line as one table (commands.cpp): each command, the
// names it takes and its options, with the kinds of manager each option
// serves; and, in each kind's own row (kinds.cpp), what runs each command
// it serves.  The table drives the parsing (arguments.cpp), the help and
// synopsis (usage.cpp) and the shell's completion (completion.cpp).  A new
// option is one row here and what its handler does with it; a new command
// is one row and its handlers in the rows of the kinds that serve it.
#ifndef BRENQUIL_QM_COMMANDS_H
#define BRENQUIL_QM_COMMANDS_H

#include "registry/registry.h"

#include <string>
#include <utility>
#include <vector>

namespace qm {

// Kinds of manager, as a set: a bit for each in the registry's list.
using KindSet = unsigned;
const KindSet EVERY_KIND = ~0U;
// The kind of that type alone (none for a type the registry lacks).
KindSet only(const char *type);
KindSet bitOf(const registry::Kind *kind);
// "local queue managers and broker definitions".
std::string pluralOf(KindSet kinds);

// What completion offers for an option's value.
enum class Offer { NOTHING, CHOICES, FILES, FOLDERS, GROUPS, MANAGERS };

struct Value {
    const char *name = nullptr; // as help shows it; null: the option is a flag
    Offer offer = Offer::NOTHING;
    // A number's unit as its range is told ("a number", "milliseconds");
    // null for a value that is no number.
    const char *unit = nullptr;
    long long low = 0;
    long long high = 0;
    // Seconds that may have a fraction, to the millisecond (1.5, 0.25).
    bool fraction = false;
};
Value text(const char *name);
Value file(const char *name);
Value folder(const char *name);
Value group(const char *name);
Value manager(const char *name);
// "yes|no": the name is the choices, each accepted and offered.
Value oneOf(const char *choices);
Value number(const char *name, long long low, long long high, const char *unit = "a number");
// Seconds from low to high, whole or with up to three decimals.
Value seconds(const char *name, long long low, long long high);
// The milliseconds of such a value; false for anything else.
bool parseSeconds(const std::string &text, long long low, long long high, long long *ms);
std::vector<std::string> choicesOf(const Value &value);

enum class Shown { OPTIONAL, REQUIRED, HIDDEN };

// Every option of the table, by a name the compiler checks: the rows and
// the handlers say OptionName::FORCE, never a string that a typing slip
// turns into an option no row has.  Each is spelt once, in commands.cpp.
enum class OptionName {
    ADDRESS,
    ALIAS,
    ALL,
    ALLOW_EMPTY,
    ALLOW_PLAINTEXT_PASSWORD,
    AMQP,
    CA,
    CCSID,
    CERT,
    CONNECT_TIMEOUT,
    CONTENT_TYPE,
    CORRELATION_ID,
    COUNT,
    DAMAGED,
    DATA,
    DEFAULT,
    DEFAULT_PERSISTENCE,
    DEFAULT_PRIORITY,
    DRY_RUN,
    EXPIRY,
    FILE_NAME_PROPERTY,
    FIRST,
    FOLLOW,
    FORCE,
    FORMAT,
    GROUP,
    JSON,
    KEEP_GOING,
    KEY,
    LOCK_TIMEOUT,
    MAX_DATA,
    MAX_DEPTH,
    MAX_MSG_LENGTH,
    MESSAGE_FORM,
    MSGID,
    NAMES,
    OUTPUT,
    OUTPUT_DIR,
    PASSWORD_FILE,
    PERSISTENCE,
    PRIORITY,
    PROPERTY,
    PUT,
    QUIET,
    REJECT,
    REMOTE_QMGR,
    REMOVE_ALIAS,
    REPLY_TO,
    REPLY_TO_QMGR,
    SETTLE_TIMEOUT,
    TEXT,
    UNSET,
    USER,
    VHOST,
    WAIT,
    END // no option: how many there are
};
// As typed, without its dashes; null for END.
const char *spellingOf(OptionName option);

// How an option goes with another of its command, named in its row.
enum class Link {
    ALONE,
    WITH,     // both or neither: [--user USER --password-file FILE]
    NOT_WITH, // not both: [--msgid HEX | --first N]
    BEFORE,   // the other only with this one: [--reply-to Q [--reply-to-qmgr M]]
    // A required option, or the other (with its own WITH) in its place,
    // never both: {--output FILE | --all --output-dir DIR}
    OR
};
struct Tie {
    Link link = Link::ALONE;
    OptionName other = OptionName::END;
};
inline Tie with(OptionName other)
{
    return {Link::WITH, other};
}
inline Tie notWith(OptionName other)
{
    return {Link::NOT_WITH, other};
}
inline Tie before(OptionName other)
{
    return {Link::BEFORE, other};
}
inline Tie orElse(OptionName other)
{
    return {Link::OR, other};
}

struct Option {
    OptionName id;
    Value value;
    KindSet kinds; // the kinds of manager it serves
    const char *help;
    Shown shown = Shown::OPTIONAL;
    Tie tie = Tie();
    char letter = 0; // its short form (-o), if any
    // Given, the command runs for the kind the option serves (create
    // --amqp); not given, for the first kind the command serves.
    bool choosesKind = false;
    // Each time it is given adds a value, rather than overriding.
    bool repeats = false;

    bool takesValue() const { return value.name != nullptr; }
    const char *name() const { return spellingOf(id); }
};

enum class Operand {
    NEW_MANAGER, // a name for create
    MANAGER,     // an existing manager, resolved through the registry
    ENTRY,       // a manager, or what is left of one (delete)
    QUEUE,       // a queue of the manager named before it
    COMMAND,     // a command of this table (help)
    FILE         // a path, - for standard input
};

struct OperandRow {
    const char *name; // as help shows it
    Operand type;
    bool optional;
    bool repeats = false; // the last may be given any number of times
    // A manager that may be named "", as MQCONN takes a blank name: the
    // root's default manager.
    bool emptyIsDefault = false;
};

struct Invocation;
using Run = int (*)(Invocation &invocation);

struct Command {
    const char *name;
    std::vector<OperandRow> operands;
    std::vector<Option> options;
    const char *help;
    // What runs it without a manager (none named, or none left to
    // resolve); null where it needs one.
    Run alone;
    // Why it refuses the kinds it does not serve, when there is more to
    // say than that.
    const char *refusal = nullptr;

    // The kinds whose rows run it.
    KindSet kinds() const;
    // Null where it does not run (for kind, or without one).
    Run runFor(const registry::Kind *kind) const;
    // By its spelling, as typed; null for one no row has.
    const Option *findOption(const std::string &name) const;
    const Option *optionOf(OptionName option) const;
    const Option *findLetter(char letter) const;
};

const std::vector<Command> &commands();
// The first fault of a table of commands in words, or empty: an option
// without its spelling, or in two rows of a command, two options of a
// letter, a tie to an option its command lacks or that another row ties.
std::string tableFault(const std::vector<Command> &table);
// Null for a name no row has.
const Command *findCommand(const std::string &name);

// brenquil-qm's part of a kind's row (registry/kind.h): what it runs for
// each command that kind serves; kinds.cpp has one for each kind.
struct KindCommands {
    const registry::Kind *kind;
    struct Handler {
        const char *command;
        Run run;
        // It needs the kind's provider: refused, with the row's words,
        // where this installation lacks it.
        bool needsProvider = false;
    };
    std::vector<Handler> handlers;
    // list's line of one of its managers; problem: why the registry
    // found it damaged, or empty.
    void (*listLine)(const std::string &name, const registry::Manager &manager,
                     const std::string &problem, bool isDefault, bool json);
    // Whether listLine also says a damaged one (otherwise list does).
    bool listsDamaged;
    // What a queue of its managers may be named, and that rule in words;
    // null for the MQI's names.
    bool (*isQueueName)(const std::string &name) = nullptr;
    const char *queueNameRule = nullptr;

    const Handler *handlerOf(const std::string &command) const;
};
const std::vector<KindCommands> &kindCommands();
// Null for a kind brenquil-qm has no row for.
const KindCommands *commandsOf(const registry::Kind *kind);

// A command line taken apart against its command's row, and what it names.
struct Invocation {
    const Command *command = nullptr;
    std::vector<std::string> operands;
    std::vector<std::pair<const Option *, std::string>> given;
    // The kind it runs for; null when it runs alone.
    const registry::Kind *kind = nullptr;
    // The root in use, opened for a command that names managers.
    std::string root;
    util::FileHandle rootFd;
    // The manager named, when managerOpened is OK.
    registry::Manager manager;
    util::Status managerOpened = util::Status::NOT_FOUND;

    bool has(OptionName option) const;
    // Empty when the option is not given.
    const std::string &text(OptionName option) const;
    // Each value of an option that repeats, in the order given.
    std::vector<std::string> texts(OptionName option) const;
    // A number option's value, checked against its range when parsed.
    long long number(OptionName option, long long otherwise) const;
    // A seconds option's value, in milliseconds.
    long long milliseconds(OptionName option, long long otherwise) const;
};

} // namespace qm

#endif
