/*
 * Makes, opens, reads, replaces, lists, locks and removes files and folders relative to folder
 * descriptors, and gives what it makes the owner, group and mode of the store. An Access, which
 * accessOfFolder can read off an existing folder, is handed to the creating functions, and these
 * pass the new descriptor through giveToStore before they report success. Results come back as a
 * Status made from errno, taken before another call can change it. The locks and the folder syncs
 * are separate calls, so their order is up to the caller: store/entries.cpp locks a hidden folder
 * first, then fills, syncs and renames it.
 */
#include "store/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

// A store counts as a group's only when its folder has both the set-group-id bit and group write:
// 02770 does, 0770 and 02750 do not. When fstat fails the Access comes back as constructed.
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

// An owner or group of -1 in access means that one is not compared, and fchown leaves it alone.
// *changed is written only once the ownership step has passed, and tells whether anything differed
// on entry.
Status giveToStore(int fd, const Access &access, mode_t mode, bool *changed)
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
    // A failed fchown is fatal when the owner had to change or when the group is what shares the
    // store. In a private store whose owner is right, a group that cannot be set is let pass and
    // the mode is still applied.
    if ((ownerWrong || groupWrong) &&
        fchown(fd, ownerWrong ? access.owner : static_cast<uid_t>(-1), access.ownerGroup) != 0 &&
        (ownerWrong || access.group)) {
        return Status(Status::NO_ACCESS,
                      "permission denied: what it makes here must become the store owner's, "
                      "which only root can do",
                      errno);
    }
    if (changed != nullptr)
        *changed = ownerWrong || groupWrong || (info.st_mode & 07777) != mode;
    // After the owner: a change of owner may clear the set-group-id bit.
    if (!ownerWrong && !groupWrong && (info.st_mode & 07777) == mode)
        return Status::OK;
    // Reached even for an equal mode if ownership was wrong, because info dates from before the
    // fchown.
    return fchmod(fd, mode) == 0 ? Status() : Status::fromErrno(errno, "fchmod");
}

// The link count must be 1, so a file that also has another name, perhaps outside the store, is
// refused. A group's store compares the group alone, since any member may own the file.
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
    int fd;
    do {
        fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    folder->reset(fd);
    return folder->valid() ? Status() : Status::fromErrno(errno, "openat " + name);
}

Status createFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder)
{
    // Starts at 0700, so nobody else gets in before owner and group are settled; giveToStore then
    // sets the final mode, which the umask does not cut down.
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

// A folder that already stands is opened as it is, its owner and mode untouched. EXISTS from the
// creation means another process made it after the first open, so it is opened again.
Status ensureFolderAt(int parentFd, const std::string &name, const Access &access,
                      FileHandle *folder)
{
    Status status = openFolderAt(parentFd, name, folder);
    if (status != Status::NOT_FOUND)
        return status;
    status = createFolderAt(parentFd, name, access, folder);
    return status == Status::EXISTS ? openFolderAt(parentFd, name, folder) : status;
}

namespace {

// What was just made, as the store has it, or removed again.
Status madeForStore(Status made, int folderFd, const std::string &name, const Access &access,
                    mode_t mode, FileHandle *file)
{
    if (made == Status::OK)
        made = giveToStore(file->get(), access, mode);
    // A valid handle is the sign that the file was made here. After a failed creation, such as
    // EXISTS, the name may be another process's file and must not be unlinked.
    if (made != Status::OK && file->valid()) {
        file->reset();
        unlinkat(folderFd, name.c_str(), 0);
    }
    return made;
}

const size_t SMALL_FILE_LIMIT = 65536;

} // namespace

Status createFileAt(int folderFd, const std::string &name, const Access &access, FileHandle *file)
{
    mode_t mode = access.fileMode();
    return madeForStore(util::createFileAt(folderFd, name, mode, file), folderFd, name, access,
                        mode, file);
}

// Each round opens, then creates if the name is missing; EXISTS means someone made it in between,
// so the next round opens theirs. OK does not vouch for an existing file's type or owner, which is
// what isStoreFile checks.
Status openOrCreateFileAt(int folderFd, const std::string &name, const Access &access,
                          FileHandle *file)
{
    // Never waits on a FIFO planted at the name.
    for (int attempt = 0; attempt < 4; attempt++) {
        file->reset(openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file->valid())
            return Status::OK;
        if (errno != ENOENT)
            return Status::fromErrno(errno, "openat " + name);
        Status status = createFileAt(folderFd, name, access, file);
        if (status != Status::EXISTS)
            return status;
    }
    return Status(Status::BUSY, name + " came and went while it was opened");
}

Status createUniqueFileAt(int folderFd, const std::string &prefix, const std::string &suffix,
                          const Access &access, FileHandle *file, std::string *name)
{
    mode_t mode = access.fileMode();
    Status made = util::createUniqueFileAt(folderFd, prefix, suffix, mode, file, name);
    return madeForStore(made, folderFd, *name, access, mode, file);
}

// On success the file is still pending under its temporary name, and the caller has to commit it.
Status createPendingFileAt(int folderFd, const std::string &temporaryPrefix, const Access &access,
                           util::PendingFile *file)
{
    Status status = file->create(folderFd, temporaryPrefix, access.fileMode());
    if (status == Status::OK)
        status = giveToStore(file->fd(), access, access.fileMode());
    if (status != Status::OK)
        file->abandon();
    return status;
}

Status readSmallFileAt(int folderFd, const std::string &name, std::string *content, mode_t *mode)
{
    FileHandle fd;
    struct stat info;
    Status status = util::openRegularFile(folderFd, name, false, &fd, &info);
    // Refuses a large file before reading any of it: 65536 bytes pass, 65537 do not. The bounded
    // read below covers a file that grows after this check.
    if (status == Status::OK && info.st_size > static_cast<off_t>(SMALL_FILE_LIMIT))
        status = Status::DAMAGED;
    if (status == Status::OK)
        status = util::readBounded(fd.get(), SMALL_FILE_LIMIT, content);
    if (status == Status::DAMAGED)
        return Status(Status::DAMAGED, name + " is not a regular file of at most 64 KiB");
    if (status == Status::OK && mode != nullptr)
        *mode = info.st_mode;
    return status;
}

Status writeFileAtomicallyAt(int folderFd, const std::string &name, const std::string &content,
                             const Access &access, mode_t mode)
{
    util::PendingFile file;
    // For qmgr.conf the temporary prefix is ".qmgr.conf.". Ownership, mode and content are all
    // settled before the commit, so a failure up to there leaves the old file in place.
    Status status = file.create(folderFd, "." + name + ".", mode);
    if (status == Status::OK)
        status = giveToStore(file.fd(), access, mode);
    if (status == Status::OK)
        status = util::writeAllAt(file.fd(), content.data(), content.size(), 0);
    if (status == Status::OK)
        status = file.commit(folderFd, name, util::PendingFile::Naming::REPLACE, true);
    return status;
}

// A new or renamed name is sure to survive a crash only once the folder holding it is synced, so
// this follows a rename.
Status syncFolder(int folderFd)
{
    return fsync(folderFd) == 0 ? Status() : Status::fromErrno(errno, "fsync of the folder");
}

Status listFolderAt(int folderFd, std::vector<std::string> *names)
{
    names->clear();
    int fd;
    do {
        // Opens the folder anew because a dup would share its read position with folderFd, and a
        // second listing would then start where the first stopped.
        fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Status::fromErrno(errno, "opening a folder to list it");
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        // fdopendir takes over fd only when it succeeds; after that closedir closes it.
        Status status = Status::fromErrno(errno, "fdopendir");
        ::close(fd);
        return status;
    }
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so whatever push_back left there is cleared.
        errno = 0;
    }
    Status status = errno != 0 ? Status::fromErrno(errno, "readdir") : Status();
    closedir(dir);
    return status;
}

// A dangling symbolic link counts as existing, and any failure of fstatat reads as absent.
bool existsAt(int folderFd, const char *name)
{
    struct stat info;
    return fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Something already gone counts as removed, so two removers can work on one tree. Unlinking first
// takes files and symbolic links without following them; EISDIR or EPERM suggests a folder, which
// is emptied and then removed.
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
        // A link to a folder is sorted with the files, and so is an entry that cannot be examined.
        struct stat info;
        return fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(info.st_mode);
    });
    for (const std::string &entry : entries) {
        Status removed = removeTreeAt(folder.get(), entry);
        // One failure does not stop the rest from being removed; the last one is returned and the
        // folder itself then stays.
        if (removed != Status::OK)
            status = removed;
    }
    if (status != Status::OK)
        return status;
    if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Status::fromErrno(errno, "unlinkat " + name);
    return Status::OK;
}

// The lock belongs to the open folder or file, not to its name, so it holds across a rename and
// ends when the last descriptor of that open is closed. A second open in the same process
// conflicts with it too.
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
