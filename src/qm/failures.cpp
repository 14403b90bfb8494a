// How every command of brenquil-qm fails: the line it prints and the
// status it exits with (qm.h).
#include "amqp/definition.h"
#include "mqirules/names.h"
#include "mqirules/reasons.h"
#include "qm/qm.h"

#include <cstdio>
#include <string>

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

} // namespace qm
