/*
 * Forks a child that locks the file and reports one byte through a pipe, so the constructor
 * returns with the outcome known; the destructor kills and reaps the child.
 */
#include "lock_holder.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

LockHolder::LockHolder(const std::string &lockFile)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(lockFile.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char took = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
        if (write(ready[1], &took, 1) == 1)
            pause();
        _exit(0);
    }
    // With this end left open, the read below would never see end of file if the child died early.
    close(ready[1]);
    if (read(ready[0], &took_, 1) != 1)
        took_ = 'n';
    close(ready[0]);
}

LockHolder::~LockHolder()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}
