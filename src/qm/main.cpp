// brenquil-qm: creates and runs local queue managers and their queues, and
// shows or takes what arrived on them.  The command table and the argument
// handling that every command shares.
#include "names.h"
#include "qm.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qm {

int failure(const std::string &message)
{
    fprintf(stderr, "brenquil-qm: %s\n", message.c_str());
    return EXIT_FAILED;
}

int usageError(const Command &command, const std::string &message)
{
    fprintf(stderr, "brenquil-qm %s: %s (see brenquil-qm %s --help)\n", command.name,
            message.c_str(), command.name);
    return EXIT_USAGE;
}

bool splitArguments(const Command &command, const std::vector<std::string> &args,
                    const std::vector<std::string> &valued, const std::vector<std::string> &flags,
                    size_t nameCount, size_t optionalNames, Arguments *out, int *status)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg.compare(0, 2, "--") != 0) {
            out->names.push_back(arg);
            continue;
        }
        std::string key = arg.substr(2);
        bool isValued = false;
        bool isFlag = false;
        for (const std::string &v : valued)
            isValued = isValued || v == key;
        for (const std::string &f : flags)
            isFlag = isFlag || f == key;
        if (isFlag) {
            out->options.emplace_back(key, "");
        } else if (isValued) {
            if (i + 1 >= args.size()) {
                *status = usageError(command, "option " + arg + " needs a value");
                return false;
            }
            out->options.emplace_back(key, args[++i]);
        } else {
            *status = usageError(command, "unknown option " + arg);
            return false;
        }
    }
    if (out->names.size() < nameCount || out->names.size() > nameCount + optionalNames) {
        *status = usageError(command, out->names.size() < nameCount ? "missing argument"
                                                                    : "too many arguments");
        return false;
    }
    return true;
}

bool checkName(const std::string &name, const char *what, int *status)
{
    if (localqm::isValidName(name))
        return true;
    *status = failure(std::string("'") + name + "' is not a valid " + what +
                      " name (1 to 48 of A-Z a-z 0-9 . / _ %)");
    return false;
}

namespace {

const Command commands[] = {
    {"create", "create QMGR [--default] [--max-msg-length N] [--ccsid N] [--group NAME]",
     "Creates a queue manager, running.  --default makes it the one used when no\n"
     "name is given; --max-msg-length sets its longest message (104857600); --ccsid\n"
     "the character set of messages put with CodedCharSetId 0 (1208); --group shares\n"
     "it with a group (group-owned, group read and write), else it is private.",
     runCreate},
    {"delete", "delete QMGR [QUEUE] [--force]",
     "Deletes a stopped queue manager with all its queues and messages, or one queue\n"
     "that holds no messages.  --force deletes a running manager, or a queue with\n"
     "its messages.",
     runDelete},
    {"start", "start QMGR", "Lets applications connect to the queue manager again.", runStart},
    {"stop", "stop QMGR", "Refuses new connections to the queue manager (reason 2059).", runStop},
    {"define",
     "define QMGR QUEUE [--max-msg-length N] [--max-depth N] [--put enabled|disabled]\n"
     "                          [--default-priority 0-9] [--default-persistence yes|no]",
     "Defines a queue, or changes the given attributes of an existing one.\n"
     "Defaults: --max-msg-length 4194304 --max-depth 5000 --put enabled\n"
     "--default-priority 0 --default-persistence no.",
     runDefine},
    {"list", "list [QMGR]",
     "Lists the queue managers, or the queues of one with depth and attributes.", runList},
    {"depth", "depth QMGR QUEUE", "Prints the number of messages on the queue.", runDepth},
    {"browse", "browse QMGR QUEUE [--json] [--data none|text|hex|base64]",
     "Shows every message without removing it: each descriptor field, then the data\n"
     "(a hex dump by default).  --json prints one object per message per line, with\n"
     "DataLength and, when --data is given, Data.",
     runBrowse},
    {"get", "get QMGR QUEUE --output FILE",
     "Removes the first message and writes its data bytes exactly to FILE (- for\n"
     "standard output).  The message is removed only after FILE is written.",
     runGet},
    {"clear", "clear QMGR QUEUE", "Removes every message from the queue.", runClear},
};

void printUsage()
{
    printf("usage:\n");
    for (const Command &command : commands)
        printf("  brenquil-qm %s\n", command.synopsis);
    printf("Each command takes --help.  The queue managers live in $BRENQUIL_QM_ROOT,\n"
           "else in ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs.\n");
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "brenquil-qm: no command given (see brenquil-qm --help)\n");
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage();
        return 0;
    }
    for (const Command &command : commands) {
        if (name != command.name)
            continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        for (const std::string &arg : args) {
            if (arg == "--help" || arg == "-h") {
                printf("usage: brenquil-qm %s\n%s\n", command.synopsis, command.help);
                return 0;
            }
        }
        int status = command.run(command, args);
        if (fflush(stdout) != 0)
            return failure("cannot write to standard output");
        return status;
    }
    fprintf(stderr, "brenquil-qm: unknown command '%s' (see brenquil-qm --help)\n", name.c_str());
    return EXIT_USAGE;
}

} // namespace

} // namespace qm

int main(int argc, char **argv)
{
    return qm::run(argc, argv);
}
