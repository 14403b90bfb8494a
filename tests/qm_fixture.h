// The fixtures of the tests of the store and of brenquil-qm: a scratch
// root, with or without manager QM and its queue Q, the programs run as
// whole processes against it, and small helpers.
#ifndef BRENQUIL_TESTS_QM_FIXTURE_H
#define BRENQUIL_TESTS_QM_FIXTURE_H

#include "localqm/layout.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline constexpr char SETPRIV[] = "/usr/bin/setpriv";

// A scratch root, empty.
class Store : public ::testing::Test {
  protected:
    ScratchFolder folder;
    std::string root = folder.file("qmgrs");

    std::vector<std::string> env() const { return {"BRENQUIL_QM_ROOT=" + root}; }
    ProcessResult qm(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "brenquil-qm");
        return runProcess(BRENQUIL_QM_BINARY, args, env());
    }
    void qmOk(const std::vector<std::string> &args) const
    {
        ProcessResult r = qm(args);
        ASSERT_TRUE(r.exited && r.status == 0)
            << testing::PrintToString(args) << ": " << r.out << r.err;
    }
    // brenquil putting file on queue of manager.
    ProcessResult brenquil(const std::string &file, const std::string &manager,
                           const std::string &queue) const
    {
        return runProcess(BRENQUIL_BINARY, {"brenquil", "-f", file, "-m", manager, "-q", queue},
                          env());
    }
    std::string queueFolder(const std::string &manager, const std::string &queue) const
    {
        return localqm::queueFolder(registry::managerFolder(root, manager), queue);
    }
    // brenquil-qm ARGS run by sh after SETUP (umask, ulimit, redirections).
    ProcessResult qmUnder(const std::string &setup, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"sh", "-c", setup + "; exec \"$0\" \"$@\"",
                                         BRENQUIL_QM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess("/bin/sh", argv, env());
    }
    // Root passes every permission check unless it gives up its
    // capabilities; anyone else is held to them anyway.
    ProcessResult qmHeldToPermissions(const std::vector<std::string> &args)
    {
        return qmUnder(geteuid() == 0 ? std::string("exec ") + SETPRIV +
                                            " --bounding-set=-all --inh-caps=-all \"$0\" \"$@\""
                                      : "true",
                       args);
    }
};

// Manager QM and its queue Q.
class Qm : public Store {
  protected:
    int puts = 0;

    void put(const std::string &queue, const std::string &bytes)
    {
        std::string input = folder.file("input." + std::to_string(puts++));
        writeFile(input, bytes);
        ProcessResult r = brenquil(input, "QM", queue);
        ASSERT_NE(r.out.find("MQPUT ended with reason code 0\n"), std::string::npos) << r.out;
    }
    std::string depth(const std::string &queue) { return qm({"depth", "QM", queue}).out; }
    void SetUp() override
    {
        qmOk({"create", "QM"});
        qmOk({"define", "QM", "Q"});
    }
};

inline std::string payload(size_t length)
{
    std::string bytes;
    for (size_t i = 0; i < length; i++)
        bytes += static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// The value of "Field":"..." or "Field":N in a JSON line.
inline std::string jsonField(const std::string &line, const std::string &field)
{
    std::string key = "\"" + field + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (line[at] == '"') {
        size_t end = at + 1;
        while (end < line.size() && line[end] != '"')
            end += line[end] == '\\' ? 2 : 1;
        return line.substr(at + 1, end - at - 1);
    }
    return line.substr(at, line.find_first_of(",}", at) - at);
}

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        result.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

inline std::vector<std::string> folderEntries(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    return names;
}

// The sub-commands that brenquil-qm --help names, help and --version aside.
inline std::vector<std::string> commandsOf(const std::string &usage)
{
    std::vector<std::string> commands;
    const std::string lead = "  brenquil-qm ";
    for (const std::string &line : lines(usage)) {
        if (line.rfind(lead, 0) != 0)
            continue;
        std::string command = line.substr(lead.size(), line.find(' ', lead.size()) - lead.size());
        if (command != "help" && command != "--version")
            commands.push_back(command);
    }
    return commands;
}

#endif
