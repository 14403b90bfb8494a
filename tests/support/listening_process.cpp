/*
 * Starts a program as a child process and polls a port file in a scratch folder until the child
 * has written its port there. The constructor returns only with a port in hand; otherwise it
 * throws. pid_ ties the methods together: while above zero it names a child still to be reaped,
 * and waitExit sets it to -1 so that the destructor does not signal a number the system may have
 * reused.
 */
#include "listening_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ListeningProcess::ListeningProcess(const std::string &program, std::vector<std::string> argv)
{
    argv.push_back(folder_.file("port"));
    // These pointers refer to the strings inside argv, which must not change from here to the
    // exec.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::string logFile = folder_.file("log");

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execv(program.c_str(), args.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, whose polling
        // loop then sees the child end.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string port =
            access(folder_.file("port").c_str(), R_OK) == 0 ? readFile(folder_.file("port")) : "";
        // Written whole: a number and its line end.
        if (!port.empty() && port.back() == '\n') {
            // stoi stops at the line end, so "8080\n" gives 8080.
            port_ = std::stoi(port);
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(program + " exited: " + readFile(logFile));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error(program + " did not listen within 30 s");
}

ListeningProcess::~ListeningProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ListeningProcess::waitExit(int timeoutMs)
{
    // Counts sleeps, not clock time: 50 polls at 0, 20 and 40, and 0 still polls once.
    for (int waited = 0; pid_ > 0 && waited <= timeoutMs; waited += 20) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return pid_ < 0;
}
