// brenquil-qm's commands and the argument handling they share.
#ifndef BRENQUIL_QM_QM_H
#define BRENQUIL_QM_QM_H

#include "localqm/layout.h"
#include "localqm/queue.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qm {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    int (*run)(const Command &self, const std::vector<std::string> &args);
};

// One line on standard error; returns EXIT_FAILED.
int failure(const std::string &message);
// One line on standard error pointing at the command's help; returns EXIT_USAGE.
int usageError(const Command &command, const std::string &message);
int usageError(const std::string &command, const std::string &message);

// Options of a sub-command: positional names first, then --key value pairs
// and --flags.
struct Arguments {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> options;
};

bool splitArguments(const Command &command, const std::vector<std::string> &args,
                    const std::vector<std::string> &valued, const std::vector<std::string> &flags,
                    size_t nameCount, size_t optionalNames, Arguments *out, int *status);

bool checkName(const std::string &name, const char *what, int *status);

// A relative path, taken from the current folder, made absolute for
// showing or keeping.
std::string absolutePath(const std::string &path);

// The root in use, opened; reports and fails when there is none.
bool findRoot(bool create, std::string *root, localqm::FileHandle *rootFd, int *status);
// Find a queue manager or queue by name; report and fail when there is none.
bool findManager(const std::string &name, localqm::Manager *manager, int *status);
bool findQueue(const std::string &manager, const std::string &queue, localqm::Queue *opened,
               int *status);
// The two names of a command on one queue, and no options.
bool findQueueArguments(const Command &command, const std::vector<std::string> &args,
                        localqm::Queue *queue, int *status);
// An entry that is no whole manager or queue, as one line; false for a
// whole one.
bool printIfNotWhole(const localqm::Entry &entry);

// managers.cpp
int runCreate(const Command &self, const std::vector<std::string> &args);
int runDelete(const Command &self, const std::vector<std::string> &args);
int runStart(const Command &self, const std::vector<std::string> &args);
int runStop(const Command &self, const std::vector<std::string> &args);
int runList(const Command &self, const std::vector<std::string> &args);
int runRoot(const Command &self, const std::vector<std::string> &args);
int runDefault(const Command &self, const std::vector<std::string> &args);

// queues.cpp
int runDefine(const Command &self, const std::vector<std::string> &args);
int runDepth(const Command &self, const std::vector<std::string> &args);
int printQueues(const std::string &managerName, bool namesOnly);
int deleteOneQueue(const std::string &managerName, const std::string &queue, bool force);

// messages.cpp
int runBrowse(const Command &self, const std::vector<std::string> &args);
int runGet(const Command &self, const std::vector<std::string> &args);
int runClear(const Command &self, const std::vector<std::string> &args);

} // namespace qm

#endif
