/*
 * Forks a child whose output goes to two files, then lets the test signal it, wait for it and read
 * those files back. pid_ and status_ carry the state: status_ stays -1 until wait() reaps the
 * child, and signal() and the destructor act just while it is negative, because a reaped pid may
 * be reused by another process.
 */
#include "started_process.h"

#include "process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

StartedProcess::StartedProcess(const std::string &path, const std::vector<std::string> &argv,
                               const std::vector<std::string> &extraEnv,
                               const std::string &outputStem)
    : out_(outputStem + ".out"), err_(outputStem + ".err")
{
    // Everything the child needs, made before the fork.
    std::vector<std::string> args = argv;
    std::vector<char *> raw;
    for (std::string &arg : args)
        raw.push_back(arg.data());
    raw.push_back(nullptr);
    std::vector<std::string> variables = extraEnv;
    pid_ = fork();
    if (pid_ != 0)
        return;
    // putenv keeps the pointer instead of copying, so variables has to stay alive and unchanged
    // until execv.
    for (std::string &variable : variables)
        putenv(variable.data());
    // The opened descriptors close on exec, but their dup2 copies on 0, 1 and 2 do not carry that
    // flag and stay open.
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || input < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || dup2(input, STDIN_FILENO) < 0)
        _exit(127);
    execv(path.c_str(), raw.data());
    _exit(127);
}

StartedProcess::~StartedProcess()
{
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void StartedProcess::signal(int number) const
{
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, number);
}

int StartedProcess::wait(double seconds)
{
    waitUntil(seconds, [this] {
        int raw = 0;
        // Once status_ is set no further waitpid is made, so repeated waits return the same value.
        // A child killed by SIGTERM (15) gives 143.
        if (status_ < 0 && waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_ >= 0;
    });
    return status_;
}

std::string StartedProcess::out() const
{
    return readFile(out_);
}

std::string StartedProcess::err() const
{
    return readFile(err_);
}

bool waitUntil(double seconds, const std::function<bool()> &done)
{
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    // done() is tested before the clock, so it runs at least once even with zero seconds.
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
