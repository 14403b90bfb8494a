/*
 * Runs the scripted program in a scratch folder and turns the record it leaves into a list of
 * calls a test can query. The script goes into a file, and two environment variables tell the
 * program where the script and the record are. Each record line is then read as a call name
 * followed by name=value words.
 */
#include "scripted_run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

std::vector<std::string> ScriptedRun::callNames() const
{
    std::vector<std::string> names;
    for (const RecordedCall &call : calls)
        names.push_back(call.name);
    return names;
}

const std::map<std::string, std::string> &ScriptedRun::call(const std::string &name) const
{
    // The first call of that name wins; later ones are reached through calls.
    for (const RecordedCall &recorded : calls)
        if (recorded.name == name)
            return recorded.args;
    ADD_FAILURE() << "no " << name << " call was made";
    // Static, so that the returned reference outlives this function.
    static const std::map<std::string, std::string> none;
    return none;
}

ScriptedRun runScriptedArgv(const ScratchFolder &folder, const std::vector<std::string> &argv,
                            const std::string &script)
{
    std::string scriptPath = folder.file("script");
    std::string recordPath = folder.file("record");
    writeFile(scriptPath, script);
    // A folder may serve several runs, and a leftover record would pass for this run's calls.
    unlink(recordPath.c_str());
    ScriptedRun run;
    run.result =
        runProcess(BRENQUIL_SCRIPTED, argv,
                   {"BRENQUIL_TEST_SCRIPT=" + scriptPath, "BRENQUIL_TEST_RECORD=" + recordPath});
    // Without a record the list of calls stays empty, where readFile would throw.
    if (access(recordPath.c_str(), F_OK) != 0)
        return run;
    std::istringstream lines(readFile(recordPath));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        RecordedCall call;
        words >> call.name;
        std::string word;
        while (words >> word) {
            // Only the first '=' splits, so "hconn=7" is stored as "7" under "hconn".
            size_t equals = word.find('=');
            call.args[word.substr(0, equals)] = word.substr(equals + 1);
        }
        run.calls.push_back(call);
    }
    return run;
}

ScriptedRun runScripted(const ScratchFolder &folder, const std::vector<std::string> &args,
                        const std::string &script)
{
    std::vector<std::string> argv = {"brenquil"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runScriptedArgv(folder, argv, script);
}

std::string bytesOf(const void *data, size_t length)
{
    return hexOf(std::string(static_cast<const char *>(data), length));
}
