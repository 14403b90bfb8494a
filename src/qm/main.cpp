// brenquil-qm: creates and runs local queue managers and their queues, and
// shows or takes what arrived on them.  The command table and the argument
// handling that every command shares.
#include "mqirules/names.h"
#include "qm/broker_commands.h"
#include "qm/encodings.h"
#include "qm/qm.h"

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

int usageError(const std::string &command, const std::string &message)
{
    fprintf(stderr, "brenquil-qm %s: %s (see brenquil-qm %s --help)\n", command.c_str(),
            message.c_str(), command.c_str());
    return EXIT_USAGE;
}

int usageError(const Command &command, const std::string &message)
{
    return usageError(std::string(command.name), message);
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
    if (mqirules::isValidName(name))
        return true;
    // A bad value on the command line, as a bad number is.
    fprintf(stderr, "brenquil-qm: '%s' is not a valid %s name (1 to 48 of A-Z a-z 0-9 . / _ %%)\n",
            name.c_str(), what);
    *status = EXIT_USAGE;
    return false;
}

namespace {

const Command commands[] = {
    {"create",
     "create QMGR [--default] [--max-msg-length N] [--ccsid N] [--group NAME]\n"
     "  brenquil-qm create QMGR --amqp URL[,URL...] [--user U --password-file FILE]\n"
     "                          [--ca FILE] [--address TEMPLATE] [--default-persistence yes|no]\n"
     "                          [--default-priority 0-9] [--max-msg-length N] [--ccsid N]\n"
     "                          [--connect-timeout MS] [--settle-timeout MS] [--default]",
     "Creates a queue manager, running.  --default makes it the one used when no\n"
     "name is given; --max-msg-length sets its longest message (104857600); --ccsid\n"
     "the character set of messages put with CodedCharSetId 0 (1208); --group shares\n"
     "it with a group (group-owned, group read and write), else it is private.\n"
     "It says in which folder it made the manager.\n"
     "With --amqp it creates a broker definition instead: brenquil connects by that\n"
     "name to the first of the AMQP 1.0 URLs (amqp://host[:port], amqps://...) that\n"
     "answers.  The password is read from FILE at each connection (mode 0600; only\n"
     "its path is kept).  --ca: PEM trust for amqps://.  --address: how a queue name\n"
     "becomes a broker address ({queue}, e.g. /amq/queue/{queue}).  Defaults:\n"
     "--default-persistence no --default-priority 0 --max-msg-length 104857600\n"
     "--ccsid 1208 --connect-timeout 5000 (per URL) --settle-timeout 30000.",
     runCreate},
    {"delete", "delete QMGR [QUEUE] [--force]",
     "Deletes a stopped queue manager with all its queues and messages, or one queue\n"
     "that holds no messages, and says how many messages went.  --force deletes a\n"
     "running manager, or a queue with its messages.  A broker definition is deleted\n"
     "alone (the broker and the password file are left as they are).",
     runDelete},
    {"default", "default [QMGR]",
     "Makes an existing queue manager the default, the one used when an application\n"
     "gives no name; without QMGR, prints the default's name.",
     runDefault},
    {"start", "start QMGR", "Lets applications connect to the queue manager again.", runStart},
    {"stop", "stop QMGR", "Refuses new connections to the queue manager (reason 2059).", runStop},
    {"define",
     "define QMGR QUEUE [--max-msg-length N] [--max-depth N] [--put enabled|disabled]\n"
     "                          [--default-priority 0-9] [--default-persistence yes|no]",
     "Defines a queue, or changes the given attributes of an existing one.\n"
     "Defaults: --max-msg-length 4194304 --max-depth 5000 --put enabled\n"
     "--default-priority 0 --default-persistence no.  A queue may allow longer\n"
     "messages than its queue manager; puts to it are bounded by the manager's.",
     runDefine},
    {"list", "list [QMGR]",
     "Lists the queue managers, each local (with its state) or broker (with its\n"
     "URLs), or the queues of a local one with depth and attributes; of a broker\n"
     "definition, its settings.\n"
     "Damaged entries and remnants of a create or delete that did not finish are\n"
     "listed as such.  A root that does not exist is an error (status 1); an\n"
     "existing empty one lists nothing.",
     runList},
    {"root", "root",
     "Prints the root folder in use: $BRENQUIL_QM_ROOT (a relative one is taken from\n"
     "the current folder), else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs.\n"
     "Without either variable or HOME there is none, and every command fails.",
     runRoot},
    {"depth", "depth QMGR QUEUE", "Prints the number of messages on the queue.", runDepth},
    {"browse",
     "browse QMGR QUEUE [--json] [--data none|text|hex|base64]\n"
     "                          [--msgid HEX | --first N]",
     "Shows messages without removing them, in delivery order: each descriptor field,\n"
     "then the data (a hex dump by default).  --json prints one object per message\n"
     "per line, with DataLength and, when --data is given, Data; --data text there\n"
     "refuses data that is not UTF-8 (use base64).  --msgid shows the first message\n"
     "with that MsgId (48 hex digits), --first N the first N.  An empty queue is\n"
     "said on standard error, with status 0.  Not for broker definitions: a broker\n"
     "shows no message without taking it.",
     runBrowse},
    {"get", "get QMGR QUEUE --output FILE [--json] [--wait SECONDS]",
     "Removes the first message and writes its data bytes exactly to FILE (- for\n"
     "standard output).  The message is removed only once FILE is on disk: a\n"
     "regular FILE is replaced whole, never left half written.  --json prints the\n"
     "message's descriptor as browse --json does, on standard error when the data\n"
     "goes to standard output.  From a broker definition: one message is asked for\n"
     "and accepted only once FILE is on disk; an empty queue is reported when none\n"
     "came within two seconds, or within --wait SECONDS.",
     runGet},
    {"clear", "clear QMGR QUEUE",
     "Removes every message from the queue, and those moved aside as damaged.", runClear},
};

void printUsage()
{
    printf("usage:\n");
    for (const Command &command : commands)
        printf("  brenquil-qm %s\n", command.synopsis);
    printf("  brenquil-qm help COMMAND\n"
           "  brenquil-qm --version\n"
           "Each command takes --help.  The queue managers live in $BRENQUIL_QM_ROOT,\n"
           "else in ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs (brenquil-qm root\n"
           "prints which).\n");
}

void printHelp(const Command &command)
{
    printf("usage: brenquil-qm %s\n%s\n", command.synopsis, command.help);
}

const Command *findCommand(const std::string &name)
{
    for (const Command &command : commands) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

int unknownCommand(const std::string &name)
{
    fprintf(stderr, "brenquil-qm: unknown command '%s' (see brenquil-qm --help)\n", name.c_str());
    return EXIT_USAGE;
}

int run(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "brenquil-qm: no command given (see brenquil-qm --help)\n");
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "--version") {
        printf("brenquil-qm %s\n", BRENQUIL_VERSION);
        return 0;
    }
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        printUsage();
        return 0;
    }
    if (name == "help") {
        std::string topic = argv[2];
        if (argc == 3 && (topic == "help" || topic == "--help" || topic == "-h")) {
            printUsage();
            return 0;
        }
        const Command *command = findCommand(argv[2]);
        if (argc > 3) {
            fprintf(stderr, "brenquil-qm help: too many arguments (see brenquil-qm --help)\n");
            return EXIT_USAGE;
        }
        if (command == nullptr)
            return unknownCommand(argv[2]);
        printHelp(*command);
        return 0;
    }
    const Command *command = findCommand(name);
    if (command == nullptr)
        return unknownCommand(name);
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            printHelp(*command);
            return 0;
        }
    }
    int status = 0;
    if (brokerqm::runCommand(name, args, printDescriptorJson, &status))
        return status;
    return command->run(*command, args);
}

} // namespace

} // namespace qm

int main(int argc, char **argv)
{
    int status = qm::run(argc, argv);
    // Help or a listing that did not reach its reader is a failure too.
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        return qm::failure("cannot write to standard output");
    return status;
}
