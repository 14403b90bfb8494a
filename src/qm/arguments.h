// A command line taken apart against its command's row of the table, as
// people type it: --name value or --name=value, a short -o value, options
// before or after the names, and -- ending the options.
#ifndef BRENQUIL_QM_ARGUMENTS_H
#define BRENQUIL_QM_ARGUMENTS_H

#include "qm/commands.h"

#include <string>
#include <vector>

namespace qm {

// One argument, or an option with its value.
struct Token {
    const Option *option = nullptr; // null: a name, or an option the row lacks
    std::string shown;              // the option as typed, without its value; empty for a name
    std::string text;               // the name, or the option's value
    bool inlineValue = false;       // --name=value or -oVALUE
    bool valueMissing = false;      // the option takes a value and none follows
};

struct Scan {
    std::vector<Token> tokens;
    bool optionsEnded = false; // a -- came: what follows are names
};

// Never fails: every argument becomes a token, for the checks and for
// completion.  A value that starts with -- is not taken for the option
// before it (--user --password=... is no user).
Scan scanArguments(const Command &command, const std::vector<std::string> &args);

// An argument that starts with --password and is not --password-file:
// reported without repeating it, a usage error.
bool refusesPassword(const std::vector<std::string> &args, const std::string &command, int *status);
// --help or -h before any --.
bool wantsHelp(const std::vector<std::string> &args);

// The arguments after the command's name, with every check that needs no
// manager: the options exist and have their values, the names are as many
// as the command takes and valid, the values are within their range, and
// the options that go together (or never do) are given so.
bool parseArguments(const Command &command, const std::vector<std::string> &args,
                    Invocation *invocation, int *status);
// Once the kind is known: the command serves it, as do the options given,
// and those the kind requires are given.  Refusing the command is a
// failure (the manager is what it is); refusing an option, a usage error.
bool checkKind(const Invocation &invocation, int *status);

} // namespace qm

#endif
