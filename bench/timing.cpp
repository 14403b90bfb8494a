/*
 * Starts a program directly, waits for it and turns the clock readings and the kernel's resource
 * figures into a Sample. The checked variant builds on the timed one and ends the whole benchmark
 * on a bad status, so its callers need no error handling. Untimed setup goes through the shell
 * instead, with paths quoted for it. The remaining helpers reduce lists of samples to a median and
 * read back captured output.
 */
#include "timing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds(const struct timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s is 1 - 0.8 =
// 0.2.
double secondsBetween(const struct timespec &start, const struct timespec &end)
{
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

Sample runTimed(const std::vector<std::string> &argv, const std::string &outputPath,
                const std::vector<std::string> &extraEnv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // The environment is built before the clock starts.
    std::vector<char *> env;
    for (char **variable = environ; *variable != nullptr; variable++) {
        bool replaced = false;
        for (const std::string &extra : extraEnv) {
            // The length includes the '=', so "PATH=" replaces PATH but leaves PATHEXT alone. Each
            // extra entry must therefore contain an '='.
            size_t nameLength = extra.find('=') + 1;
            replaced = replaced || strncmp(*variable, extra.c_str(), nameLength) == 0;
        }
        if (!replaced)
            env.push_back(*variable);
    }
    for (const std::string &extra : extraEnv)
        env.push_back(const_cast<char *>(extra.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is opened in the child only, so this process keeps its own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Sample sample;
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = 0;
    // posix_spawn returns the error number itself, and it takes args[0] as a path without
    // searching PATH.
    int error = posix_spawn(&child, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), strerror(error));
        exit(1);
    }
    int status = 0;
    struct rusage usage;
    // Waiting for this very child yields its own usage, even when other threads have children
    // running. A wait interrupted by a signal is repeated.
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    sample.wall = secondsBetween(start, end);
    sample.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    sample.peakKiB = usage.ru_maxrss;
    // A process killed by signal 9 gives 137, so death by a signal never looks like success.
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return sample;
}

Sample runChecked(const std::vector<std::string> &argv, const std::string &outputPath,
                  const std::vector<std::string> &extraEnv)
{
    Sample sample = runTimed(argv, outputPath, extraEnv);
    if (sample.status != 0) {
        std::string command;
        for (const std::string &arg : argv)
            command += " " + arg;
        fprintf(stderr, "failed (status %d):%s\n", sample.status, command.c_str());
        exit(1);
    }
    return sample;
}

void runQuietly(const std::string &command)
{
    if (system(command.c_str()) != 0) { // NOLINT(cert-env33-c): the commands are this program's own
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(1);
    }
}

// Sorts its own copy, so the caller's order is kept. {3, 1, 2} gives 2, {4, 1, 3, 2} gives 2.5,
// and an empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A file that cannot be opened reads as an empty string.
std::string readWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Inside single quotes sh takes everything literally except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string &path)
{
    std::string out = "'";
    for (char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
