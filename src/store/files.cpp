#include "store/files.h"

#include "util/random.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

namespace {

int openAtRetrying(int folderFd, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(folderFd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

Access accessOfFolder(int folderFd)
{
    struct stat info;
    Access access;
    if (fstat(folderFd, &info) != 0)
        return access;
    access.group = (info.st_mode & S_ISGID) != 0 && (info.st_mode & S_IWGRP) != 0;
    access.owner = info.st_uid;
    access.ownerGroup = info.st_gid;
    return access;
}

Status giveToStore(int fd, const Access &access, mode_t mode)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
        return Status::fromErrno(errno, "fstat");
    // In a group's store any member makes files, and the group is what
    // shares them; in a private one the owner is.
    bool ownerWrong =
        !access.group && access.owner != static_cast<uid_t>(-1) && info.st_uid != access.owner;
    bool groupWrong =
        access.ownerGroup != static_cast<gid_t>(-1) && info.st_gid != access.ownerGroup;
    if ((ownerWrong || groupWrong) &&
        fchown(fd, ownerWrong ? access.owner : static_cast<uid_t>(-1), access.ownerGroup) != 0 &&
        (ownerWrong || access.group)) {
        return Status(Status::NO_ACCESS,
                      "permission denied: what it makes here must become the store owner's, "
                      "which only root can do",
                      errno);
    }
    // After the owner: a change of owner may clear the set-group-id bit.
    return fchmod(fd, mode) == 0 ? Status() : Status::fromErrno(errno, "fchmod");
}

bool isStoreFile(int fd, const Access &access)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return false;
    if (access.group)
        return access.ownerGroup == static_cast<gid_t>(-1) || info.st_gid == access.ownerGroup;
    return access.owner == static_cast<uid_t>(-1) || info.st_uid == access.owner;
}

Status openFolderAt(int parentFd, const std::string &name, FileHandle *folder)
{
    folder->reset(openAtRetrying(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY));
    return folder->valid() ? Status() : Status::fromErrno(errno, "openat " + name);
}

Status createFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder)
{
    if (mkdirat(parentFd, name.c_str(), 0700) != 0)
        return Status::fromErrno(errno, "mkdirat " + name);
    Status status = openFolderAt(parentFd, name, folder);
    if (status == Status::OK)
        status = giveToStore(folder->get(), access, access.folderMode());
    if (status == Status::NO_ACCESS) {
        folder->reset();
        unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    }
    return status;
}

Status ensureFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder)
{
    Status status = openFolderAt(parentFd, name, folder);
    if (status != Status::NOT_FOUND)
        return status;
    status = createFolderAt(parentFd, name, access, folder);
    return status == Status::EXISTS ? openFolderAt(parentFd, name, folder) : status;
}

Status readSmallFileAt(int folderFd, const std::string &name, std::string *content, mode_t *mode)
{
    FileHandle fd(openAtRetrying(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK));
    struct stat info;
    if (!fd.valid())
        return Status::fromErrno(errno, "openat " + name);
    if (fstat(fd.get(), &info) != 0)
        return Status::fromErrno(errno, "fstat " + name);
    if (!S_ISREG(info.st_mode) || info.st_size > 65536)
        return Status(Status::DAMAGED, name + " is not a regular file of at most 64 KiB");
    if (mode != nullptr)
        *mode = info.st_mode;
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Status::fromErrno(errno, "read " + name);
        if (got == 0)
            return Status::OK;
        content->append(chunk, static_cast<size_t>(got));
        if (content->size() > 65536)
            return Status(Status::DAMAGED, name + " is not a regular file of at most 64 KiB");
    }
}

Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          const Access &access, mode_t mode, FileHandle *file, std::string *name)
{
    for (int attempt = 0; attempt < 16; attempt++) {
        *name = prefix;
        *name += util::randomHex(8);
        *name += suffix;
        file->reset(openAtRetrying(folderFd, name->c_str(), O_RDWR | O_CREAT | O_EXCL, mode));
        if (file->valid()) {
            Status status = giveToStore(file->get(), access, mode);
            if (status != Status::OK) {
                file->reset();
                unlinkat(folderFd, name->c_str(), 0);
            }
            return status;
        }
        if (errno != EEXIST)
            return Status::fromErrno(errno, "openat " + *name);
    }
    return Status(Status::IO_ERROR, "no free name for a new file after 16 tries");
}

Status writeAllAt(int fd, const void *data, size_t length, off_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t written = pwrite(fd, bytes, length, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Status::fromErrno(errno, "pwrite");
        }
        bytes += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return Status::OK;
}

Status writeFileAtomicallyAt(int folderFd, const std::string &name, const std::string &content,
                             const Access &access, mode_t mode)
{
    FileHandle fd;
    std::string temporary;
    Status status =
        createUniqueFileAt(folderFd, "." + name + ".", ".new", access, mode, &fd, &temporary);
    if (status != Status::OK)
        return status;
    status = writeAllAt(fd.get(), content.data(), content.size(), 0);
    if (status == Status::OK && fsync(fd.get()) != 0)
        status = Status::fromErrno(errno, "fsync " + temporary);
    if (fd.close() != 0 && status == Status::OK)
        status = Status::fromErrno(errno, "close " + temporary);
    if (status == Status::OK && renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0)
        status = Status::fromErrno(errno, "renameat " + temporary + " " + name);
    if (status != Status::OK) {
        unlinkat(folderFd, temporary.c_str(), 0);
        return status;
    }
    return syncFolder(folderFd);
}

Status syncFolder(int folderFd)
{
    return fsync(folderFd) == 0 ? Status() : Status::fromErrno(errno, "fsync of the folder");
}

Status listFolderAt(int folderFd, std::vector<std::string> *names)
{
    names->clear();
    int fd = openAtRetrying(folderFd, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return Status::fromErrno(errno, "opening a folder to list it");
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        Status status = Status::fromErrno(errno, "fdopendir");
        ::close(fd);
        return status;
    }
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
        errno = 0;
    }
    Status status = errno != 0 ? Status::fromErrno(errno, "readdir") : Status();
    closedir(dir);
    return status;
}

bool existsAt(int folderFd, const char *name)
{
    struct stat info;
    return fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Status removeTreeAt(int parentFd, const std::string &name)
{
    if (unlinkat(parentFd, name.c_str(), 0) == 0)
        return Status::OK;
    if (errno == ENOENT)
        return Status::OK;
    if (errno != EISDIR && errno != EPERM)
        return Status::fromErrno(errno, "unlinkat " + name);
    FileHandle folder;
    Status status = openFolderAt(parentFd, name, &folder);
    if (status != Status::OK)
        return status == Status::NOT_FOUND ? Status::OK : status;
    std::vector<std::string> entries;
    status = listFolderAt(folder.get(), &entries);
    // Folders first: a folder's own files (a deletion mark, a config)
    // outlive the folders they guard, so a process that still holds the
    // tree open is refused until there is nothing left to write into.
    std::stable_partition(entries.begin(), entries.end(), [&](const std::string &entry) {
        struct stat info;
        return fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(info.st_mode);
    });
    for (const std::string &entry : entries) {
        Status removed = removeTreeAt(folder.get(), entry);
        if (removed != Status::OK)
            status = removed;
    }
    if (status != Status::OK)
        return status;
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Status::fromErrno(errno, "unlinkat " + name);
    return Status::OK;
}

Status lockExclusive(int fd, bool wait)
{
    while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EWOULDBLOCK)
            return Status::BUSY;
        if (errno != EINTR)
            return Status::fromErrno(errno, "flock");
    }
    return Status::OK;
}

} // namespace store
