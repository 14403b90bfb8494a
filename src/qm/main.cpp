// brenquil-qm: creates and runs local queue managers and broker
// definitions, and the queues of local ones, and shows or takes what
// arrived on them.  Every command line goes one way: taken apart against
// the table (commands.h), the manager it names resolved through the
// registry, then run for the kind found.
#include "qm/arguments.h"
#include "qm/completion.h"
#include "qm/qm.h"
#include "qm/usage.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace qm {

namespace {

const char COMPLETE[] = "--complete";

// The kind the command runs for: that of the manager its first name
// resolves to, or for create the kind it is asked to make.
bool resolve(Invocation *invocation, int *status)
{
    const Command &command = *invocation->command;
    if (command.operands.empty())
        return true;
    Operand type = command.operands[0].type;
    if (type == Operand::NEW_MANAGER) {
        // The first kind it serves, unless an option chooses another.
        for (const registry::Kind *kind : registry::allKinds()) {
            if (invocation->kind == nullptr && (command.kinds() & bitOf(kind)) != 0)
                invocation->kind = kind;
            for (const auto &given : invocation->given) {
                if (given.first->choosesKind && given.first->kinds == bitOf(kind))
                    invocation->kind = kind;
            }
        }
        return true;
    }
    if (type != Operand::MANAGER && type != Operand::ENTRY)
        return true;
    if (!findRoot(false, &invocation->root, &invocation->rootFd, status))
        return false;
    if (invocation->operands.empty())
        return true;
    const std::string &name = invocation->operands[0];
    if (type == Operand::MANAGER && name.empty() && command.operands[0].emptyIsDefault) {
        if (!findDefaultManager(&invocation->rootFd, &invocation->manager, status))
            return false;
        invocation->managerOpened = util::Status::OK;
    } else if (type == Operand::MANAGER) {
        if (!findManager(invocation->rootFd.get(), name, &invocation->manager, status))
            return false;
        invocation->managerOpened = util::Status::OK;
    } else {
        // What is left of a manager is for delete to clear.
        invocation->managerOpened =
            registry::openManager(invocation->rootFd.get(), name, &invocation->manager);
    }
    if (invocation->managerOpened == util::Status::OK) {
        invocation->kind = invocation->manager.kind;
        if (commandsOf(invocation->kind) == nullptr) {
            *status = failure(name + " is a manager of type " + invocation->manager.kind->type +
                              ", which this brenquil-qm does not know");
            return false;
        }
    }
    return true;
}

int run(const std::vector<std::string> &args)
{
    int status = 0;
    std::vector<std::string> rest(args.begin() + std::min<size_t>(args.size(), 1), args.end());
    // Completion repeats no argument: it may complete --password-file.
    if (!args.empty() && args[0] == COMPLETE)
        return runCompletion(rest);
    const Command *command = args.empty() ? nullptr : findCommand(args[0]);
    if (refusesPassword(args, command != nullptr ? command->name : "", &status))
        return status;
    if (args.empty()) {
        fprintf(stderr, "brenquil-qm: no command given (see brenquil-qm --help)\n");
        return EXIT_USAGE;
    }
    const std::string &name = args[0];
    if (name == "--version") {
        printf("brenquil-qm %s\n", BRENQUIL_VERSION);
        return 0;
    }
    if (name == "--help" || name == "-h") {
        printUsage();
        return 0;
    }
    if (command == nullptr)
        return unknownCommand(name);
    if (wantsHelp(rest)) {
        printHelp(*command);
        return 0;
    }
    Invocation invocation;
    if (!parseArguments(*command, rest, &invocation, &status) || !resolve(&invocation, &status) ||
        !checkKind(invocation, &status))
        return status;
    return command->runFor(invocation.kind)(invocation);
}

} // namespace

} // namespace qm

int main(int argc, char **argv)
{
    // A reader that goes away, or a file size limit, makes a write fail
    // and the message stay, rather than ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    int status = qm::run(std::vector<std::string>(argv + 1, argv + argc));
    // Help or a listing that did not reach its reader is a failure too.
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        return qm::failure("cannot write to standard output");
    return status;
}
