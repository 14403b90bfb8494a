/*
 * Forks a child that asks to be traced, then drives it from one system call stop to the next until
 * a chosen call is entered or left. stopAfter() and stopBefore() share stopAt(), which resumes the
 * child, collects each stop through waitStop() and matches names read from the child's memory.
 * Between calls the child stays stopped, so the test can act on files meanwhile. finish() detaches
 * and lets it run out, while kill() ends it. ended_ and status_ record that the child was reaped,
 * after which its pid is no longer used.
 */
#include "traced_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Monotonic, so setting the system clock does not move a deadline.
double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// name, or a prefix of it followed by '*'.
bool named(const std::string &text, const std::string &name)
{
    // back() needs a non-empty name, which stopAt() checks first. With "/tmp/a*" the first 6
    // characters are compared, and "*" alone matches any text.
    if (name.back() == '*')
        return text.compare(0, name.size() - 1, name, 0, name.size() - 1) == 0;
    return text == name;
}

} // namespace

TracedProcess::TracedProcess(const std::string &path, const std::vector<std::string> &argv,
                             const std::vector<std::string> &extraEnv,
                             const std::string &outputFile)
{
    // LeakSanitizer cannot run in a traced process; the same program runs
    // untraced in the other tests.
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string item = *entry;
        // The option goes after the inherited ones because the last setting of an option wins; 13
        // is the length of "ASAN_OPTIONS=".
        if (item.compare(0, 13, "ASAN_OPTIONS=") == 0)
            sanitizer = item + ":detect_leaks=0";
        else
            env.push_back(item);
    }
    env.push_back(sanitizer);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    // These pointers lead into the strings of env, so env must not change from here until execve.
    std::vector<char *> envp;
    for (const std::string &item : env)
        envp.push_back(const_cast<char *>(item.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // Stops the child so that the parent can set the trace options before execve. That execve
        // is therefore among the calls stopAt() sees.
        raise(SIGSTOP);
        execve(path.c_str(), args.data(), envp.data());
        _exit(127);
    }
    int signal = 0;
    if (!waitStop(10, &signal))
        throw std::runtime_error("the traced program did not start");
    // TRACESYSGOOD marks system call stops with 0x80, EXITKILL ends the child if the test process
    // dies, and TRACEEXEC turns the exec trap into an event stop.
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
}

TracedProcess::~TracedProcess()
{
    kill();
}

// Polls instead of blocking so that the deadline can be kept. False means either that the child
// ended, with ended_ and status_ set, or that time ran out or waitpid failed, with ended_ still
// false.
bool TracedProcess::waitStop(double seconds, int *stopSignal)
{
    double deadline = now() + seconds;
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG | __WALL);
        if (got == pid_) {
            if (WIFSTOPPED(status)) {
                *stopSignal = WSTOPSIG(status);
                return true;
            }
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        if (got < 0 && errno != EINTR)
            return false;
        if (now() > deadline)
            return false;
        usleep(20);
    }
}

std::string TracedProcess::readString(unsigned long long address) const
{
    std::string text;
    std::string memory = "/proc/" + std::to_string(pid_) + "/mem";
    int fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[256];
    for (;;) {
        // A read may come back short at the edge of mapped memory; the next one then continues
        // from the bytes already gathered. A zero byte ends the text, and so does passing 4096
        // characters.
        ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(address + text.size()));
        if (got <= 0)
            break;
        size_t length = strnlen(chunk, static_cast<size_t>(got));
        text.append(chunk, length);
        if (length < static_cast<size_t>(got) || text.size() > 4096)
            break;
    }
    close(fd);
    return text;
}

bool TracedProcess::stopAfter(long number, int nameArgument, const std::string &name, int count,
                              double seconds)
{
    return stopAt(false, number, nameArgument, name, count, seconds);
}

bool TracedProcess::stopBefore(long number, int nameArgument, const std::string &name, int count,
                               double seconds)
{
    return stopAt(true, number, nameArgument, name, count, seconds);
}

bool TracedProcess::stopAt(bool entry, long number, int nameArgument, const std::string &name,
                           int count, double seconds)
{
    double deadline = now() + seconds;
    int seen = 0;
    // The stop on leaving a call reports its result but not its number or arguments, so the match
    // made on entry is remembered here.
    bool matchedEntry = false;
    int pending = 0;
    while (!ended_) {
        // pending is the signal handed to the child as it resumes; 0 delivers none.
        if (ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void *>(pending)) != 0)
            return false;
        pending = 0;
        int signal = 0;
        if (!waitStop(deadline - now(), &signal))
            return false;
        if (signal != (SIGTRAP | 0x80)) {
            // An exec event or a signal of its own: pass real signals on.
            if (signal != SIGTRAP && signal != SIGSTOP)
                pending = signal;
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0)
            continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            // With an empty name the argument is not read as an address, so nameArgument does not
            // matter then.
            matchedEntry = (number < 0 || static_cast<long>(info.entry.nr) == number) &&
                           (name.empty() || named(readString(info.entry.args[nameArgument]), name));
            if (entry && matchedEntry) {
                // Cleared so that leaving this call is not counted as a second match. With count
                // 2, the first match makes seen 1 and the loop goes on.
                matchedEntry = false;
                if (++seen == count)
                    return true;
            }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && matchedEntry) {
            matchedEntry = false;
            if (++seen == count) {
                // The raw kernel result, so a failure is a negative errno such as -2 for ENOENT.
                // stopBefore() leaves the earlier value in place.
                lastResult_ = info.exit.rval;
                return true;
            }
        }
    }
    return false;
}

int TracedProcess::finish(double seconds)
{
    if (!ended_) {
        // Detaching resumes the child without further system call stops; it is still our child, so
        // waitpid keeps working. On a timeout it goes on running until kill() or the destructor.
        ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        double deadline = now() + seconds;
        while (!ended_ && now() < deadline) {
            int status = 0;
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_ && !WIFSTOPPED(status)) {
                ended_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(1000);
        }
    }
    return ended_ ? status_ : -1;
}

void TracedProcess::kill()
{
    // Does nothing once the child was reaped, so the destructor may follow an explicit kill() or
    // finish(). A later finish() gives 137, which is 128 + 9.
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, __WALL);
        ended_ = true;
        status_ = 128 + SIGKILL;
    }
}
