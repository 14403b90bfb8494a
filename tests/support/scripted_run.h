// Runs the program linked against the scripted MQI and reads back what
// each call was given.
#ifndef BRENQUIL_TESTS_SCRIPTED_RUN_H
#define BRENQUIL_TESTS_SCRIPTED_RUN_H

#include "process.h"

#include <map>
#include <string>
#include <vector>

struct RecordedCall {
    std::string name;
    std::map<std::string, std::string> args;
};

struct ScriptedRun {
    ProcessResult result;
    std::vector<RecordedCall> calls;

    std::vector<std::string> callNames() const;
    // The arguments of the one call of that name; fails the test if absent.
    const std::map<std::string, std::string> &call(const std::string &name) const;
};

// args are the arguments after the program's name, which is "brenquil".
ScriptedRun runScripted(const ScratchFolder &folder, const std::vector<std::string> &args,
                        const std::string &script = "");
ScriptedRun runScriptedArgv(const ScratchFolder &folder, const std::vector<std::string> &argv,
                            const std::string &script = "");

std::string bytesOf(const void *data, size_t length);

#endif
