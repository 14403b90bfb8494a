// brenquil-qm: creates and runs local queue managers and broker
// definitions, and the queues of local ones, and shows or takes what
// arrived on them.  Every command line goes one way: taken apart against
// the table (commands.h), the manager it names resolved through the
// registry, then run for the kind found.
#include "amqp/definition.h"
#include "mqirules/names.h"
#include "mqirules/reasons.h"
#include "qm/arguments.h"
#include "qm/completion.h"
#include "qm/qm.h"
#include "qm/usage.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qm {

int failure(const std::string &message)
{
    fprintf(stderr, "brenquil-qm: %s\n", message.c_str());
    return EXIT_FAILED;
}

int failure(const std::string &what, const util::Status &why)
{
    // A failure that says nothing is still one, never a success.
    std::string words = why.ok() ? "it failed, and no cause was kept" : mqirules::failureText(why);
    fprintf(stderr, "brenquil-qm: %s\n", (what.empty() ? words : what + ": " + words).c_str());
    return why.ok() ? EXIT_FAILED : exitStatusOf(why);
}

int exitStatusOf(const util::Status &status)
{
    switch (status.code()) {
    case util::Code::OK:
        return 0;
    case util::Code::IN_DOUBT:
        return EXIT_IN_DOUBT;
    case util::Code::EMPTY:
        return EXIT_EMPTY;
    case util::Code::TIMED_OUT:
    case util::Code::QUEUE_FULL:
    case util::Code::NO_SPACE:
    case util::Code::UNAVAILABLE:
        return EXIT_TRY_LATER;
    default:
        return EXIT_FAILED;
    }
}

int firstStatus(int one, int other)
{
    for (int status : {EXIT_IN_DOUBT, EXIT_TRY_LATER, EXIT_FAILED}) {
        if (one == status || other == status)
            return status;
    }
    return one != 0 ? one : other;
}

int emptyQueue(const std::string &queue, const std::string &manager, long long waitedMs)
{
    std::string waited = "see --wait";
    if (waitedMs > 0) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%lld.%03lld", waitedMs / 1000, waitedMs % 1000);
        std::string shown = seconds;
        // 1.500 as 1.5, 2.000 as 2.
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.')
            shown.pop_back();
        waited = "waited " + shown + " s";
    }
    fprintf(stderr, "brenquil-qm: queue %s on %s is empty (%s)\n", queue.c_str(), manager.c_str(),
            waited.c_str());
    return EXIT_EMPTY;
}

int usageError(const std::string &command, const std::string &message)
{
    if (command.empty()) {
        fprintf(stderr, "brenquil-qm: %s (see brenquil-qm --help)\n", message.c_str());
    } else {
        fprintf(stderr, "brenquil-qm %s: %s (see brenquil-qm %s --help)\n", command.c_str(),
                message.c_str(), command.c_str());
    }
    return EXIT_USAGE;
}

int usageError(const Command &command, const std::string &message)
{
    return usageError(std::string(command.name), message);
}

int unknownCommand(const std::string &name)
{
    fprintf(stderr, "brenquil-qm: unknown command '%s' (see brenquil-qm --help)\n", name.c_str());
    return EXIT_USAGE;
}

std::string shownArgument(const std::string &arg)
{
    // A URL typed where a name goes may hold a password.
    return amqp::shownUrl(arg);
}

bool checkName(const std::string &name, const char *what, int *status)
{
    if (mqirules::isValidName(name))
        return true;
    // A bad value on the command line, as a bad number is.
    fprintf(stderr, "brenquil-qm: '%s' is not a valid %s name (1 to 48 of A-Z a-z 0-9 . / _ %%)\n",
            shownArgument(name).c_str(), what);
    *status = EXIT_USAGE;
    return false;
}

bool checkQueueName(const std::string &name, const registry::Kind *kind, int *status)
{
    const KindCommands *row = kind != nullptr ? commandsOf(kind) : nullptr;
    if (row == nullptr || row->isQueueName == nullptr)
        return checkName(name, "queue", status);
    if (row->isQueueName(name))
        return true;
    fprintf(stderr, "brenquil-qm: '%s' is not a valid queue name of a %s (%s)\n",
            shownArgument(name).c_str(), kind->noun, row->queueNameRule);
    *status = EXIT_USAGE;
    return false;
}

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
        invocation->found = util::Status::OK;
    } else if (type == Operand::MANAGER) {
        if (!findManager(invocation->rootFd.get(), name, &invocation->manager, status))
            return false;
        invocation->found = util::Status::OK;
    } else {
        // What is left of a manager is for delete to clear.
        invocation->found =
            registry::openManager(invocation->rootFd.get(), name, &invocation->manager);
    }
    if (invocation->found == util::Status::OK) {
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
    int status = qm::run(std::vector<std::string>(argv + 1, argv + argc));
    // Help or a listing that did not reach its reader is a failure too.
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        return qm::failure("cannot write to standard output");
    return status;
}
