// brenquil-qm's commands and what they share: how they fail, and how they
// find what they work on.
#ifndef BRENQUIL_QM_QM_H
#define BRENQUIL_QM_QM_H

#include "localqm/layout.h"
#include "localqm/queue.h"
#include "qm/commands.h"
#include "util/status.h"

#include <string>
#include <vector>

namespace qm {

// Each status means one thing for every command: scripts tell an empty
// queue from a failure, a message in doubt from one refused, and what may
// work later from what never will.
const int EXIT_FAILED = 1; // refused or failed: the same again will not help
const int EXIT_USAGE = 2;
const int EXIT_EMPTY = 3;      // nothing there: no message, or none with that id
const int EXIT_IN_DOUBT = 4;   // a put that may or may not have arrived
const int EXIT_TRY_LATER = 75; // sysexits.h's EX_TEMPFAIL, as mail systems use it

// The status a failure gives, by its kind.
int exitStatusOf(const util::Status &status);
// Of two statuses of one run, the one it exits with: the first in the
// order 4, 75, 1 (then the others, then 0).
int firstStatus(int one, int other);

// One line on standard error; returns EXIT_FAILED.
int failure(const std::string &message);
// "what: " and the failure's words (its reason code and name first, where
// it has one); returns its status.
int failure(const std::string &what, const util::Status &why);
// "queue Q on M is empty", with how long it waited (0: a pointer to
// --wait); returns EXIT_EMPTY.
int emptyQueue(const std::string &queue, const std::string &manager, long long waitedMs);
// A deadline no following get reaches.
const long long FOR_EVER_MS = 1LL << 60;
// get's --follow and --count, which go with --all alone; a following get
// catches the stop signals (stop_signals.h) from here on.
bool parseFollowing(const Invocation &invocation, bool *follow, long long *count, int *status);
// How a drain that took messages, or a following one, ends: with status
// 0, and a line on standard error when a signal stopped it.
int stopped(long long delivered);
// One line on standard error pointing at the command's help (at brenquil-qm
// --help for an empty command); returns EXIT_USAGE.
int usageError(const Command &command, const std::string &message);
int usageError(const std::string &command, const std::string &message);
int unknownCommand(const std::string &name);

// An argument as a message repeats it: user information in a URL masked.
std::string shownArgument(const std::string &arg);
bool checkName(const std::string &name, const char *what, int *status);
// A queue name of a manager of that kind: the MQI's, or the kind's own.
bool checkQueueName(const std::string &name, const registry::Kind *kind, int *status);

// A relative path, taken from the current folder, made absolute for
// showing or keeping.
std::string absolutePath(const std::string &path);

// The root in use, opened; reports and fails when there is none.
bool findRoot(bool create, std::string *root, util::FileHandle *rootFd, int *status);
// How a manager that cannot be used is reported: found is what opening it
// gave.  Returns its status.
int managerFailure(const registry::Manager &manager, const util::Status &found);
// Opens a manager of any kind; reports and fails when there is none, or
// when it cannot be used.
bool findManager(int rootFd, const std::string &name, registry::Manager *manager, int *status);
// The root's default manager, found as MQCONN finds it for a blank name;
// reports and fails, with the reason MQCONN gives, when there is none.
bool findDefaultManager(util::FileHandle *rootFd, registry::Manager *manager, int *status);
// A queue of a local manager; reports and fails when there is none.
bool findQueue(const registry::Manager &manager, const std::string &queue, localqm::Queue *opened,
               int *status);
// The names of the whole entries, as list --names prints them.
std::vector<std::string> wholeNames(const std::vector<store::Entry> &entries);
// An entry that is no whole manager or queue, as one line; false for a
// whole one.
bool printIfNotWhole(const store::Entry &entry);

// The handlers of the table's rows.  managers.cpp:
int runCreate(Invocation &invocation);
int runDelete(Invocation &invocation);
int runStart(Invocation &invocation);
int runStop(Invocation &invocation);
int runListManagers(Invocation &invocation);
void printLocalListLine(const std::string &name, const registry::Manager &manager,
                        const std::string &problem, bool isDefault, bool json);
// list --json's line of an entry that is no whole manager or queue.
void printEntryJson(const store::Entry &entry);
// list --json's line of what cannot be listed whole: its name, its state
// (damaged, busy) and why.
void printStateJson(const std::string &name, const char *state, const std::string &detail);
int runRoot(Invocation &invocation);
int runDefault(Invocation &invocation);
// queues.cpp:
int runDefine(Invocation &invocation);
// The attributes define and alter take, those given over config's.
void applyQueueOptions(const Invocation &invocation, localqm::QueueConfig *config);
int runDepth(Invocation &invocation);
int runListQueues(Invocation &invocation);
int deleteOneQueue(const registry::Manager &manager, const std::string &queue, bool force);
// messages.cpp:
int runBrowse(Invocation &invocation);
int runGet(Invocation &invocation);
int runClear(Invocation &invocation);
// put.cpp:
int runPut(Invocation &invocation);
// usage.cpp:
int runHelp(Invocation &invocation);
// alter.cpp: a local manager or queue; and, for every kind, the rewrite of
// a manager's qmgr.conf that says what changed.
int runAlter(Invocation &invocation);
struct Change {
    std::string key;
    std::string before; // as shown; "" for none
    std::string after;
};
int rewriteManager(Invocation &invocation, const store::Settings &settings,
                   const std::vector<Change> &changes);

} // namespace qm

#endif
