/*
 * Starts a program with pipes on its standard output and error, drains both until they close, and
 * only then reaps it, so a caller gets the whole output and the exit status together. The scratch
 * folder class owns a newly made folder and removes it on destruction. The remaining helpers move
 * whole files as raw bytes and turn bytes into hex text. A pipe, folder or file that cannot be had
 * throws std::runtime_error, while cleanup ignores its errors.
 */
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ProcessResult runProcess(const std::string &path, const std::vector<std::string> &argv,
                         const std::vector<std::string> &extraEnv)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string item = *entry;
        bool replaced = false;
        // Compares up to and including the '=', so "TMP=x" replaces "TMP=y" but leaves "TMPDIR=z"
        // alone. Each extra entry must therefore contain a '='.
        for (const std::string &extra : extraEnv)
            replaced = replaced || item.compare(0, extra.find('=') + 1,
                                                extra.substr(0, extra.find('=') + 1)) == 0;
        if (!replaced)
            env.push_back(item);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    // These arrays point into argv and env, so neither may change between here and execve.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &item : env)
        envp.push_back(const_cast<char *>(item.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec drops the child's original pipe ends at execve; the copies dup2 makes do not
    // inherit the flag and stay open as 1 and 2.
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(path.c_str(), args.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test process.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    // Both pipes are watched at once, since a child blocked on a full error pipe would never
    // finish the output being waited for.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

ScratchFolder::ScratchFolder()
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] ? base : "/tmp") + "/brenquil-test-XXXXXX";
    // mkdtemp overwrites the X's in place and needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    // Folders a test made unreadable must be opened up before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are left out because permissions() would follow them and change a target outside
        // the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // The iterator does not visit the top folder itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string hexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Unsigned, so that bytes from 0x80 up do not give a negative index.
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xF];
    }
    return text;
}
