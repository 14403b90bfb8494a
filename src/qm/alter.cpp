// alter: a manager's settings, or a local queue's attributes, changed in
// place.  The file is rewritten whole through the store's build-and-rename
// (a connection reads it once, whole: it sees the old file or the new),
// every key not asked for kept, the result checked as the kind checks it
// before anything is written, and what changed said, key by key.
#include "qm/qm.h"

#include "localqm/layout.h"
#include "localqm/local_kind.h"

#include <cstdio>
#include <string>
#include <vector>

using util::Status;

namespace qm {

namespace {

// Both sides of an alter go through this function, so the two lists hold the same keys in the same
// order and changesOf can compare them by position. A key added here is reported as changed
// without further work; one left out would change silently, or be called unchanged and not
// written.
std::vector<std::pair<std::string, std::string>> queueLines(const localqm::QueueConfig &config)
{
    return {{"max-msg-length", std::to_string(config.maxMsgLength)},
            {"max-depth", std::to_string(config.maxDepth)},
            {"put", config.putEnabled ? "enabled" : "disabled"},
            {"default-priority", std::to_string(config.defaultPriority)},
            {"default-persistence", config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no"}};
}

// Pairs entries by index and compares the values alone; the key is taken from after. Both lists
// must therefore come from the same builder. With max-depth 5000 before and 100 after, the result
// is one Change {max-depth, 5000, 100}, and equal values give none.
std::vector<Change> changesOf(const std::vector<std::pair<std::string, std::string>> &before,
                              const std::vector<std::pair<std::string, std::string>> &after)
{
    std::vector<Change> changes;
    for (size_t i = 0; i < after.size() && i < before.size(); i++) {
        if (after[i].second != before[i].second)
            changes.push_back({after[i].first, before[i].second, after[i].second});
    }
    return changes;
}

// Called only once the write has succeeded, so that no change is announced that did not happen.
void printChanges(const std::string &what, const std::vector<Change> &changes)
{
    printf("%s changed:\n", what.c_str());
    for (const Change &change : changes) {
        printf("  %s: %s -> %s\n", change.key.c_str(),
               change.before.empty() ? "(none)" : change.before.c_str(),
               change.after.empty() ? "(none)" : change.after.c_str());
    }
}

// Refused by runAlter when no queue is named. MAX_MSG_LENGTH is not among them because a manager
// has that setting too.
const OptionName QUEUE_OPTIONS[] = {OptionName::MAX_DEPTH, OptionName::PUT,
                                    OptionName::DEFAULT_PRIORITY, OptionName::DEFAULT_PERSISTENCE};

// Needs a second operand, which runAlter has checked. The manager's own options are refused before
// the queue is opened, so a mixed command changes nothing.
int alterQueue(Invocation &invocation)
{
    const registry::Manager &manager = invocation.manager;
    const std::string &name = invocation.operands[1];
    for (OptionName option : {OptionName::CCSID, OptionName::LOCK_TIMEOUT}) {
        if (invocation.has(option)) {
            return usageError("alter", std::string("--") + spellingOf(option) +
                                           " is the queue manager's: alter " + manager.name +
                                           " without a queue");
        }
    }
    localqm::QueueConfig config;
    util::FileHandle queueFd;
    Status found = localqm::openQueueFolder(manager, name, &queueFd, &config);
    if (found == Status::NOT_FOUND)
        found = Status(Status::NOT_FOUND, "no such queue (define makes one)");
    // An OK status is not enough: the folder can open while its config carries a damage text. Such
    // a config is not a base for keeping the keys not asked for, so it is refused with a hint to
    // define.
    if (found == Status::OK && !config.damage.empty()) {
        found = Status(Status::DAMAGED, config.damage + " (define writes it anew)");
    }
    if (found != Status::OK)
        return failure("queue " + name + " on " + manager.name, found);
    // Copied first, because applyQueueOptions changes config in place and the old values are
    // needed for the comparison.
    localqm::QueueConfig before = config;
    applyQueueOptions(invocation, &config);
    std::vector<Change> changes = changesOf(queueLines(before), queueLines(config));
    std::string what = "Queue " + name + " on queue manager " + manager.name;
    // Giving an option the value it already has counts as no change: nothing is written and the
    // command succeeds.
    if (changes.empty()) {
        printf("%s unchanged.\n", what.c_str());
        return 0;
    }
    bool created = false;
    long long held = 0;
    Status defined = localqm::defineQueue(manager, config, false, &created, &held);
    if (defined != Status::OK)
        return failure("cannot alter queue " + name + " on " + manager.name, defined);
    printChanges(what, changes);
    return 0;
}

} // namespace

// The last step for local managers and, through runBrokerAlter, for broker definitions. The caller
// hands over the complete new settings and the list of changes, which serves only to decide
// whether to write and what to print.
int rewriteManager(Invocation &invocation, const store::Settings &settings,
                   const std::vector<Change> &changes)
{
    const registry::Manager &manager = invocation.manager;
    std::string what = std::string(manager.kind->title) + " " + manager.name;
    // The kind's title opens a sentence here. The blank appended above means there is a first
    // character, and the cast is needed because toupper is undefined for negative char values.
    what[0] = static_cast<char>(toupper(static_cast<unsigned char>(what[0])));
    if (changes.empty()) {
        printf("%s unchanged.\n", what.c_str());
        return 0;
    }
    // Another alter, a stop or a start since this one read the file would
    // be undone by the rewrite: refused, to be run again.
    registry::Manager now;
    Status reread = registry::openManager(invocation.rootFd.get(), manager.name, &now);
    // The sizes are compared first so that one index is valid in both lists; the loop then stops
    // at the first key or value that differs. A file that can no longer be opened counts as
    // changed too.
    bool same = reread == Status::OK && now.settings.lines.size() == manager.settings.lines.size();
    for (size_t i = 0; same && i < now.settings.lines.size(); i++) {
        same = now.settings.lines[i].key == manager.settings.lines[i].key &&
               now.settings.lines[i].value == manager.settings.lines[i].value;
    }
    if (!same) {
        return failure("cannot alter " + manager.name,
                       Status(Status::UNAVAILABLE, "its qmgr.conf changed while alter read it: run "
                                                   "alter again"));
    }
    Status written = registry::rewriteSettings(manager, settings);
    if (written != Status::OK)
        return failure("cannot alter " + manager.name, written);
    printChanges(what, changes);
    return 0;
}

int runAlter(Invocation &invocation)
{
    if (invocation.operands.size() > 1)
        return alterQueue(invocation);
    for (OptionName option : QUEUE_OPTIONS) {
        if (invocation.has(option)) {
            return usageError("alter", std::string("--") + spellingOf(option) +
                                           " is a queue's: alter QMGR QUEUE");
        }
    }
    // The current settings are the fallback of each number below, so an option not given leaves
    // its value alone.
    localqm::ManagerConfig config = localqm::configOf(invocation.manager);
    localqm::ManagerConfig before = config;
    config.maxMsgLength = invocation.number(OptionName::MAX_MSG_LENGTH, config.maxMsgLength);
    config.ccsid = static_cast<long>(invocation.number(OptionName::CCSID, config.ccsid));
    config.lockTimeoutMs = invocation.number(OptionName::LOCK_TIMEOUT, config.lockTimeoutMs);
    store::Settings settings = localqm::localSettings(config);
    std::vector<std::pair<std::string, std::string>> was;
    std::vector<std::pair<std::string, std::string>> now;
    // Old and new settings pass through the same localSettings, which keeps the two lists in step
    // for changesOf.
    for (const store::Setting &line : localqm::localSettings(before).lines)
        was.emplace_back(line.key, line.value);
    for (const store::Setting &line : settings.lines)
        now.emplace_back(line.key, line.value);
    return rewriteManager(invocation, settings, changesOf(was, now));
}

} // namespace qm
