/*
 * Keeps queue managers, queues and messages as folders and files that several processes can share,
 * with file locks in place of a server. A put writes the message to a locked temporary file, then
 * takes the queue's lock, counts the messages again and renames the file into the message folder
 * under a name that sorts into delivery order. A get or a clear takes the same lock before it
 * lists and unlinks. Attribute files are replaced by a rename too, so they are read without a
 * lock. A manager counts as present once its attribute file can be read, so that file is written
 * after its folders.
 */
#include "store.h"

#include "names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace localqm {

namespace {

// The leading dot matters: listFolder passes over such names, so this file is not taken for a
// manager's folder.
const char DEFAULT_MANAGER_FILE[] = ".default";
const char MANAGER_CONFIG_FILE[] = "qmgr.conf";
const char QUEUE_CONFIG_FILE[] = "queue.conf";
const char QUEUES_FOLDER[] = "queues";
const char MESSAGES_FOLDER[] = "msg";
const char TEMP_FOLDER[] = "tmp";
const char LOCK_FILE[] = "lock";
const char MESSAGE_SUFFIX[] = ".msg";
const char TEMP_SUFFIX[] = ".tmp";

const char MESSAGE_MAGIC[8] = {'B', 'R', 'Q', 'M', 'S', 'G', '\r', '\n'};
const uint32_t MESSAGE_FORMAT_VERSION = 1;

// One file descriptor, closed when it goes out of scope.
class FileHandle {
  public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    // Not copyable, since two handles on one descriptor would close it twice. The handles also
    // carry flock locks, which end when the descriptor is closed.
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Close and report the result: a delayed write error shows up here.
    int close()
    {
        int result = ::close(fd_);
        // Cleared even when the close failed: Linux has released the descriptor by then, and a
        // second close from the destructor could hit one opened since by another thread.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// O_CLOEXEC keeps a program started by this process from inheriting the descriptor, and with it a
// queue's lock. The mode counts only with O_CREAT and is cut down by the umask.
int openRetrying(const char *path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A rename or unlink changes the folder, not the file, so it survives a crash for certain only
// after the folder itself is flushed.
Status syncFolder(const std::string &folder)
{
    FileHandle fd(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid() || fsync(fd.get()) != 0)
        return statusFromErrno(errno);
    return Status::OK;
}

// Steps past the first bytes of parts, which have been written.
void skipWritten(struct iovec **parts, int *count, size_t bytes)
{
    // With parts of 10, 20 and 30 bytes and 15 written, the first is passed, 5 bytes are left
    // over, and the second shrinks to its last 15. The comparison includes equality, so finished
    // and empty parts are passed too and the callers' loops come to an end.
    while (*count > 0 && bytes >= (*parts)->iov_len) {
        bytes -= (*parts)->iov_len;
        ++*parts;
        --*count;
    }
    if (*count > 0) {
        (*parts)->iov_base = static_cast<char *>((*parts)->iov_base) + bytes;
        (*parts)->iov_len -= bytes;
    }
}

// Changes the array it is given while it steps through short writes, so a caller that still needs
// its parts must pass a copy.
Status writeAll(int fd, struct iovec *parts, int count)
{
    while (count > 0) {
        ssize_t written = writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return statusFromErrno(errno);
        }
        skipWritten(&parts, &count, static_cast<size_t>(written));
    }
    return Status::OK;
}

// Writes a message that must reach the disk: the disk starts on each
// stretch while the next is being copied, so the final flush has little
// left to wait for.
Status writeFlushing(int fd, struct iovec *parts, int count)
{
    // 8 MiB. A message of 20 MiB goes out in three rounds: two full stretches, then the last 4 MiB
    // with the bytes that the header and descriptor pushed back.
    const size_t stretch = size_t{8} << 20;
    off_t written = 0;
    while (count > 0) {
        // Take at most one stretch of the remaining parts (a message has
        // at most three: header, descriptor, data).
        struct iovec slice[3];
        int sliceCount = 0;
        size_t sliceLength = 0;
        for (int i = 0; i < count && sliceLength < stretch; i++) {
            // Cuts the last part of the slice where the stretch is full; skipWritten below then
            // moves the real parts on by the same length. writeAll uses up the slice alone, so
            // parts still describes what is left.
            size_t take = std::min(parts[i].iov_len, stretch - sliceLength);
            slice[sliceCount++] = {parts[i].iov_base, take};
            sliceLength += take;
        }
        Status status = writeAll(fd, slice, sliceCount);
        if (status != Status::OK)
            return status;
        // Only starts the writing and does not wait, so its result is ignored; whether the data
        // reached the disk is decided by fdatasync below.
        sync_file_range(fd, written, static_cast<off_t>(sliceLength), SYNC_FILE_RANGE_WRITE);
        written += static_cast<off_t>(sliceLength);
        skipWritten(&parts, &count, sliceLength);
    }
    return fdatasync(fd) == 0 ? Status::OK : statusFromErrno(errno);
}

// Reads a whole attribute file into memory. A symbolic link in place of the file is refused by
// O_NOFOLLOW, and *content may hold a part of the file when the result is not OK.
Status readSmallFile(const std::string &path, std::string *content)
{
    FileHandle fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!fd.valid())
        return statusFromErrno(errno);
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return statusFromErrno(errno);
        if (got == 0)
            return Status::OK;
        content->append(chunk, static_cast<size_t>(got));
        // Checked after each chunk, so exactly 65536 bytes still pass and an endless file is given
        // up soon after that.
        if (content->size() > 65536)
            return Status::DAMAGED;
    }
}

std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Small files (attributes) are replaced whole and durably, so a crash
// leaves the old content or the new, never a mix.
Status writeFileAtomically(const std::string &path, const std::string &content)
{
    // Beside the target, because a rename works only within one file system. The process id keeps
    // two processes that write the same file from sharing a temporary.
    std::string temporary = path + ".new." + std::to_string(getpid());
    FileHandle fd(openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd.valid())
        return statusFromErrno(errno);
    struct iovec part = {const_cast<char *>(content.data()), content.size()};
    Status status = writeAll(fd.get(), &part, 1);
    // The content has to be on the disk before the rename: otherwise a crash could leave the new
    // name on an empty or partial file.
    if (status == Status::OK && fsync(fd.get()) != 0)
        status = statusFromErrno(errno);
    if (fd.close() != 0 && status == Status::OK)
        status = statusFromErrno(errno);
    if (status == Status::OK && rename(temporary.c_str(), path.c_str()) != 0)
        status = statusFromErrno(errno);
    if (status != Status::OK) {
        unlink(temporary.c_str());
        return status;
    }
    // Makes the rename itself durable. A failure here is reported although the new content is
    // already in place.
    return syncFolder(folderOf(path));
}

// An existing folder is fine, which lets defineQueue run again on a queue that is there. lstat
// does not follow links, so a symbolic link under the name gives EXISTS even when it points to a
// folder.
Status makeFolder(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return statusFromErrno(errno);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return statusFromErrno(errno);
    return S_ISDIR(info.st_mode) ? Status::OK : Status::EXISTS;
}

Status makeFolders(const std::string &path)
{
    // Starts at 1 to pass over a leading slash: for "/a/b/c" this makes "/a" and "/a/b", and
    // makeFolder makes and checks the last one.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
            return statusFromErrno(errno);
    }
    return makeFolder(path);
}

// Reads "key=value" lines.
bool configValue(const std::string &content, const std::string &key, std::string *value)
{
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // The equals sign is part of the comparison, so looking for max-depth does not match a
        // line max-depth-x=5. The first matching line wins, and lines with other keys are passed
        // over.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            *value = line.substr(key.size() + 1);
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

// Takes plain digits only, with no sign or space, though leading zeros pass: "007" is 7. *number
// is left alone unless the text is valid and within low and high, both included.
bool parseNumber(const std::string &text, long long low, long long high, long long *number)
{
    // 18 digits always fit a long long.
    if (text.empty() || text.size() > 18)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *number = value;
    return true;
}

namespace {

// False both for a missing key and for a value out of range; the readers of attribute files treat
// the two alike, as damage.
bool configNumber(const std::string &content, const std::string &key, long long low, long long high,
                  long long *number)
{
    std::string text;
    return configValue(content, key, &text) && parseNumber(text, low, high, number);
}

Status listFolder(const std::string &folder, std::vector<std::string> *entries)
{
    entries->clear();
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return statusFromErrno(errno);
    // readdir returns null at the end of the folder and on an error; errno tells them apart only
    // if it was zero before. The result is taken before closedir, which may set errno itself.
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            entries->push_back(entry->d_name);
    }
    Status status = errno != 0 ? statusFromErrno(errno) : Status::OK;
    closedir(dir);
    return status;
}

bool endsWith(const std::string &text, const char *suffix)
{
    size_t length = strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// "<9 - priority>-<arrival number, 20 digits>.msg": names sort into
// delivery order.
const size_t MESSAGE_NAME_LENGTH = 1 + 1 + 20 + 4;

// Keeps foreign files in the message folder from being counted, delivered or cleared. The fixed
// length is checked first, so the indexes up to 21 below are within the name.
bool isMessageName(const std::string &name)
{
    if (name.size() != MESSAGE_NAME_LENGTH || !endsWith(name, MESSAGE_SUFFIX))
        return false;
    if (name[0] < '0' || name[0] > '9' || name[1] != '-')
        return false;
    for (size_t i = 2; i < 22; i++) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}

unsigned long long arrivalOf(const std::string &name)
{
    return strtoull(name.substr(2, 20).c_str(), nullptr, 10);
}

std::string messageName(int priority, unsigned long long arrival)
{
    char name[MESSAGE_NAME_LENGTH + 1];
    // Priority 4 and arrival 17 give "5-00000000000000000017.msg". Subtracting from 9 puts high
    // priorities first, and the zeros make the order of the text the order of the numbers. The
    // priority must be 0 to 9, or the name would not have its fixed length.
    snprintf(name, sizeof name, "%d-%020llu%s", 9 - priority, arrival, MESSAGE_SUFFIX);
    return name;
}

// The hash argument carries one range into the next: passing the header's result as the start for
// the descriptor gives one sum over both. Writer and reader must therefore go through the ranges
// in the same order.
uint32_t checksum(const unsigned char *bytes, size_t length, uint32_t hash = 2166136261u)
{
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// Header: magic, format version, descriptor length, data length, checksum
// of the header's first 24 bytes and of the descriptor, 4 bytes reserved.
void buildHeader(unsigned char *header, const MQMD &md, uint64_t dataLength)
{
    uint32_t mdLength = sizeof(MQMD);
    memset(header, 0, MESSAGE_HEADER_LENGTH);
    memcpy(header, MESSAGE_MAGIC, 8);
    memcpy(header + 8, &MESSAGE_FORMAT_VERSION, 4);
    memcpy(header + 12, &mdLength, 4);
    memcpy(header + 16, &dataLength, 8);
    // Comes after the other fields because it covers the first 24 bytes as they will be written.
    uint32_t sum =
        checksum(reinterpret_cast<const unsigned char *>(&md), sizeof md, checksum(header, 24));
    memcpy(header + 24, &sum, 4);
}

// Removes temporary files whose writer has died: a live writer holds a
// lock on its file from creation until the rename.
void removeStaleTemporaries(const std::string &tempFolder)
{
    std::vector<std::string> entries;
    if (listFolder(tempFolder, &entries) != Status::OK)
        return;
    for (const std::string &entry : entries) {
        if (!endsWith(entry, TEMP_SUFFIX))
            continue;
        std::string path = tempFolder;
        path += "/";
        path += entry;
        // O_NONBLOCK keeps the open from hanging on a named pipe. Failures are passed over:
        // cleaning is a side job and must not make a put fail.
        FileHandle fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        // The lock is tried without waiting, so the file of a live writer is left alone. It is
        // held during the unlink, and a writer waiting for it then finds its file gone and makes
        // another.
        if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());
    }
}

// The counter separates threads and calls within one process; the random part separates this
// process from an earlier one with the same id whose files were left behind. If no random bytes
// are ready, the processor time stands in, and O_EXCL at the creation still catches a clash.
std::string temporaryName()
{
    static std::atomic<unsigned> counter{0};
    unsigned random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<unsigned>(clock());
    char name[64];
    snprintf(name, sizeof name, "%ld-%u-%08x%s", static_cast<long>(getpid()), counter.fetch_add(1),
             random, TEMP_SUFFIX);
    return name;
}

// Creates a new temporary file and locks it.  A cleaner that caught the
// file before the lock was taken has unlinked it: then start again.
Status createLockedTemporary(const std::string &tempFolder, std::string *path, FileHandle *fd)
{
    for (int attempt = 0; attempt < 8; attempt++) {
        *path = tempFolder + "/" + temporaryName();
        fd->reset(openRetrying(path->c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (!fd->valid()) {
            if (errno == EEXIST)
                continue;
            return statusFromErrno(errno);
        }
        struct stat info;
        if (flock(fd->get(), LOCK_EX) != 0 || fstat(fd->get(), &info) != 0)
            return statusFromErrno(errno);
        // A link count of zero means that the file was unlinked between its creation and the lock.
        // The lock then guards a file without a name, which could not be renamed, so the next
        // attempt replaces it.
        if (info.st_nlink > 0)
            return Status::OK;
    }
    return Status::IO_ERROR;
}

// The starting zeros describe an empty queue: the first message put there gets arrival number 1.
struct QueueScan {
    long long depth = 0;
    unsigned long long lastArrival = 0;
};

Status scanMessages(const std::string &queueFolder, QueueScan *scan)
{
    std::vector<std::string> entries;
    Status status = listFolder(queueFolder + "/" + MESSAGES_FOLDER, &entries);
    if (status != Status::OK)
        return status;
    for (const std::string &entry : entries) {
        if (!isMessageName(entry))
            continue;
        // Adds to what *scan holds, so a caller that scans twice has to start with a fresh one.
        // The highest arrival is taken across all priorities.
        scan->depth++;
        scan->lastArrival = std::max(scan->lastArrival, arrivalOf(entry));
    }
    return Status::OK;
}

// The queue's lock serialises what must see a stable set of messages:
// the depth check and naming of a put, a get, a clear.
Status lockQueue(const std::string &queueFolder, FileHandle *lock)
{
    // Creates the lock file when it is missing. The lock belongs to this opening of the file, so
    // it also keeps out other threads of this process, and it ends when the handle closes or the
    // process dies. The wait has no time limit.
    std::string path = queueFolder + "/" + LOCK_FILE;
    lock->reset(openRetrying(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, 0666));
    if (!lock->valid())
        return statusFromErrno(errno);
    while (flock(lock->get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return statusFromErrno(errno);
    }
    return Status::OK;
}

Status removeTree(int parentFd, const char *name)
{
    // Does not follow a symbolic link: the open fails and the link itself is unlinked, so nothing
    // outside the tree is touched. Plain files take the same path through ENOTDIR.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            return unlinkat(parentFd, name, 0) == 0 ? Status::OK : statusFromErrno(errno);
        return statusFromErrno(errno);
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return statusFromErrno(errno);
    }
    Status status = Status::OK;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        Status removed = removeTree(dirfd(dir), entry->d_name);
        // Goes on after a failure to remove as much as it can, but remembers the failure, so the
        // folder itself is then kept and the caller is told.
        if (removed != Status::OK)
            status = removed;
    }
    // Closes fd as well, since fdopendir took it over.
    closedir(dir);
    if (status == Status::OK && unlinkat(parentFd, name, AT_REMOVEDIR) != 0)
        status = statusFromErrno(errno);
    return status;
}

} // namespace

const char *statusText(Status status)
{
    switch (status) {
    case Status::OK:
        return "ok";
    case Status::NOT_FOUND:
        return "not found";
    case Status::NO_ACCESS:
        return "permission denied";
    case Status::INVALID:
        return "not valid";
    case Status::EXISTS:
        return "already exists";
    case Status::EMPTY:
        return "no message on the queue";
    case Status::QUEUE_FULL:
        return "queue full";
    case Status::NO_SPACE:
        return "no space left on the file system";
    case Status::DAMAGED:
        return "damaged";
    case Status::IO_ERROR:
        break;
    }
    return "input/output error";
}

Status statusFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    // Something other than a folder on the way to a file counts as the file not being there.
    case ENOTDIR:
        return Status::NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return Status::NO_ACCESS;
    case EEXIST:
    case ENOTEMPTY:
        return Status::EXISTS;
    case ENOSPC:
    case EDQUOT:
        return Status::NO_SPACE;
    default:
        return Status::IO_ERROR;
    }
}

std::string rootFolder()
{
    const char *root = getenv("BRENQUIL_QM_ROOT");
    // An empty variable counts as unset. Below, XDG_DATA_HOME is used only when it is an absolute
    // path: /data gives /data/brenquil/qmgrs, while a relative value falls back to the home
    // folder.
    if (root != nullptr && root[0] != '\0')
        return root;
    const char *data = getenv("XDG_DATA_HOME");
    std::string base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char *home = getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.local/share";
    }
    return base + "/brenquil/qmgrs";
}

std::string managerFolder(const std::string &root, const std::string &manager)
{
    return root + "/" + encodeName(manager);
}

std::string queueFolder(const std::string &managerFolder, const std::string &queue)
{
    return managerFolder + "/" + QUEUES_FOLDER + "/" + encodeName(queue);
}

// Drops the one newline that createManager writes after the name. It checks the form of the name,
// not that such a manager exists.
Status readDefaultManager(const std::string &root, std::string *name)
{
    std::string content;
    Status status = readSmallFile(root + "/" + DEFAULT_MANAGER_FILE, &content);
    if (status != Status::OK)
        return status;
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (!isValidName(content))
        return Status::DAMAGED;
    *name = content;
    return Status::OK;
}

Status listManagers(const std::string &root, std::vector<std::string> *names)
{
    std::vector<std::string> entries;
    Status status = listFolder(root, &entries);
    names->clear();
    // A root that was not made yet simply holds no managers. Other failures are returned, after
    // the entries that could be read.
    if (status == Status::NOT_FOUND)
        return Status::OK;
    for (const std::string &entry : entries) {
        std::string name;
        ManagerConfig config;
        // A folder with a name that does not decode, or without usable attributes, is left out of
        // the list without an error.
        if (decodeName(entry, &name) &&
            readManagerConfig(managerFolder(root, name), &config) == Status::OK)
            names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return status;
}

Status createManager(const std::string &root, const ManagerConfig &config, bool makeDefault)
{
    if (!isValidName(config.name))
        return Status::INVALID;
    Status status = makeFolders(root);
    if (status != Status::OK)
        return status;
    std::string folder = managerFolder(root, config.name);
    // mkdir directly, not makeFolder: an existing folder must stop here with EXISTS. Otherwise a
    // later failure would reach removeTree below and delete a manager that was there before.
    if (mkdir(folder.c_str(), 0777) != 0)
        return statusFromErrno(errno);
    status = makeFolder(folder + "/" + QUEUES_FOLDER);
    if (status == Status::OK)
        status = writeManagerConfig(folder, config);
    if (status == Status::OK && makeDefault)
        status = writeFileAtomically(root + "/" + DEFAULT_MANAGER_FILE, config.name + "\n");
    if (status != Status::OK)
        removeTree(AT_FDCWD, folder.c_str());
    return status;
}

Status deleteManager(const std::string &root, const std::string &name)
{
    std::string folder = managerFolder(root, name);
    ManagerConfig config;
    Status status = readManagerConfig(folder, &config);
    if (status != Status::OK)
        return status;
    std::string defaultName;
    if (readDefaultManager(root, &defaultName) == Status::OK && defaultName == name)
        unlink((root + "/" + DEFAULT_MANAGER_FILE).c_str());
    // The configuration goes first: a half-deleted manager is no manager.
    if (unlink((folder + "/" + MANAGER_CONFIG_FILE).c_str()) != 0)
        return statusFromErrno(errno);
    return removeTree(AT_FDCWD, folder.c_str());
}

Status readManagerConfig(const std::string &folder, ManagerConfig *config)
{
    std::string content;
    Status status = readSmallFile(folder + "/" + MANAGER_CONFIG_FILE, &content);
    if (status != Status::OK)
        return status;
    std::string state;
    // *config may be partly filled when this fails, so it counts only with OK. The limit
    // 0x7FFFFFFF is the largest signed 32-bit number.
    if (!configValue(content, "name", &config->name) || !isValidName(config->name) ||
        !configValue(content, "state", &state) ||
        !configNumber(content, "max-msg-length", 0, 0x7FFFFFFF, &config->maxMsgLength))
        return Status::DAMAGED;
    if (state != "running" && state != "stopped")
        return Status::DAMAGED;
    config->running = state == "running";
    return Status::OK;
}

// The keys and words written here must stay those that readManagerConfig asks for, since it takes
// a missing key or another state as damage.
Status writeManagerConfig(const std::string &folder, const ManagerConfig &config)
{
    std::string content = "name=" + config.name +
                          "\nstate=" + (config.running ? "running" : "stopped") +
                          "\nmax-msg-length=" + std::to_string(config.maxMsgLength) + "\n";
    return writeFileAtomically(folder + "/" + MANAGER_CONFIG_FILE, content);
}

Status listQueues(const std::string &managerFolder, std::vector<std::string> *names)
{
    std::vector<std::string> entries;
    Status status = listFolder(managerFolder + "/" + QUEUES_FOLDER, &entries);
    names->clear();
    if (status != Status::OK)
        return status;
    // Goes by folder names alone and does not read queue.conf, so a queue with damaged attributes
    // is still listed.
    for (const std::string &entry : entries) {
        std::string name;
        if (decodeName(entry, &name))
            names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    return Status::OK;
}

// Also changes an existing queue: the folders and messages in them stay, and only queue.conf is
// replaced.
Status defineQueue(const std::string &managerFolder, const QueueConfig &config)
{
    if (!isValidName(config.name))
        return Status::INVALID;
    std::string folder = queueFolder(managerFolder, config.name);
    Status status = makeFolder(folder);
    if (status == Status::OK)
        status = makeFolder(folder + "/" + MESSAGES_FOLDER);
    if (status == Status::OK)
        status = makeFolder(folder + "/" + TEMP_FOLDER);
    if (status == Status::OK) {
        // Taken and released at once: this makes the lock file along with the queue. On an
        // existing queue it waits for whoever holds the lock.
        FileHandle lock;
        status = lockQueue(folder, &lock);
    }
    if (status != Status::OK)
        return status;
    std::string content =
        "name=" + config.name + "\nmax-msg-length=" + std::to_string(config.maxMsgLength) +
        "\nmax-depth=" + std::to_string(config.maxDepth) +
        "\nput=" + (config.putEnabled ? "enabled" : "disabled") +
        "\ndefault-priority=" + std::to_string(config.defaultPriority) +
        "\ndefault-persistence=" + (config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no") +
        "\n";
    status = writeFileAtomically(folder + "/" + QUEUE_CONFIG_FILE, content);
    // Flushes the folder above the queue, so that a new queue's own entry survives a crash too.
    if (status == Status::OK)
        status = syncFolder(managerFolder + "/" + QUEUES_FOLDER);
    return status;
}

Status readQueueConfig(const std::string &folder, QueueConfig *config)
{
    std::string content;
    Status status = readSmallFile(folder + "/" + QUEUE_CONFIG_FILE, &content);
    if (status != Status::OK)
        return status;
    std::string put;
    std::string persistence;
    long long priority = 0;
    // A max-depth of 0 is valid and makes putMessage answer QUEUE_FULL even on an empty queue,
    // since 0 >= 0.
    if (!configValue(content, "name", &config->name) || !isValidName(config->name) ||
        !configNumber(content, "max-msg-length", 0, 0x7FFFFFFF, &config->maxMsgLength) ||
        !configNumber(content, "max-depth", 0, 999999999, &config->maxDepth) ||
        !configValue(content, "put", &put) ||
        !configNumber(content, "default-priority", 0, 9, &priority) ||
        !configValue(content, "default-persistence", &persistence))
        return Status::DAMAGED;
    if ((put != "enabled" && put != "disabled") || (persistence != "yes" && persistence != "no"))
        return Status::DAMAGED;
    config->putEnabled = put == "enabled";
    config->defaultPriority = static_cast<int>(priority);
    config->defaultPersistence = persistence == "yes" ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    return Status::OK;
}

Status parseMessage(const unsigned char *bytes, size_t size, MQMD *md, size_t *dataLength,
                    std::string *problem)
{
    // Comes first because the fixed offsets read below, and the subtraction from size further
    // down, rely on it. *md and *dataLength are set only when the checks have passed.
    if (size < MESSAGE_PREAMBLE_LENGTH) {
        *problem = "truncated: " + std::to_string(size) + " bytes, shorter than its header";
        return Status::DAMAGED;
    }
    if (memcmp(bytes, MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) != 0) {
        *problem = "not a message file (bad magic)";
        return Status::DAMAGED;
    }
    uint32_t version;
    uint32_t mdLength;
    uint64_t length;
    uint32_t sum;
    // Copied out rather than read through a cast pointer, since bytes need not be aligned for
    // these types.
    memcpy(&version, bytes + 8, 4);
    memcpy(&mdLength, bytes + 12, 4);
    memcpy(&length, bytes + 16, 8);
    memcpy(&sum, bytes + 24, 4);
    if (version != MESSAGE_FORMAT_VERSION) {
        *problem = "unknown format version " + std::to_string(version);
        return Status::DAMAGED;
    }
    if (mdLength != sizeof(MQMD)) {
        *problem = "descriptor length " + std::to_string(mdLength) + " is not " +
                   std::to_string(sizeof(MQMD));
        return Status::DAMAGED;
    }
    if (checksum(bytes + MESSAGE_HEADER_LENGTH, sizeof(MQMD), checksum(bytes, 24)) != sum) {
        *problem = "header checksum mismatch";
        return Status::DAMAGED;
    }
    // The length has passed the checksum by now, so a difference points to the file's size: a
    // header that says 100 over a file with 60 data bytes is reported with both numbers.
    if (length != size - MESSAGE_PREAMBLE_LENGTH) {
        *problem = "truncated: header says " + std::to_string(length) + " data bytes, file has " +
                   std::to_string(size - MESSAGE_PREAMBLE_LENGTH);
        return Status::DAMAGED;
    }
    memcpy(md, bytes + MESSAGE_HEADER_LENGTH, sizeof(MQMD));
    *dataLength = static_cast<size_t>(length);
    return Status::OK;
}

// The sorted list is the delivery order: high priority first, then the lower arrival number.
// takeFirstMessage relies on this and takes the front.
Status listMessages(const std::string &queueFolder, std::vector<std::string> *names)
{
    std::vector<std::string> entries;
    Status status = listFolder(queueFolder + "/" + MESSAGES_FOLDER, &entries);
    names->clear();
    if (status != Status::OK)
        return status;
    for (const std::string &entry : entries) {
        if (isMessageName(entry))
            names->push_back(entry);
    }
    std::sort(names->begin(), names->end());
    return Status::OK;
}

// Takes no lock, so the number can be out of date by the time the caller sees it.
Status countMessages(const std::string &queueFolder, long long *depth)
{
    QueueScan scan;
    Status status = scanMessages(queueFolder, &scan);
    *depth = scan.depth;
    return status;
}

std::string messagePath(const std::string &queueFolder, const std::string &name)
{
    return queueFolder + "/" + MESSAGES_FOLDER + "/" + name;
}

Status readMessage(const std::string &path, MQMD *md, std::string *data, std::string *problem)
{
    // Without O_NONBLOCK the open could wait on a named pipe before the check for a regular file
    // below is reached.
    FileHandle fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat info;
    if (!fd.valid() || fstat(fd.get(), &info) != 0) {
        *problem = strerror(errno);
        return statusFromErrno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
        return Status::DAMAGED;
    }
    std::string bytes;
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = read(fd.get(), &bytes[have], bytes.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *problem = strerror(errno);
            return statusFromErrno(errno);
        }
        if (got == 0)
            break;
        have += static_cast<size_t>(got);
    }
    // The file may have become shorter since fstat. Cutting bytes to what was read lets
    // parseMessage report it as truncated instead of seeing zeros as data.
    bytes.resize(have);
    size_t dataLength = 0;
    Status status = parseMessage(reinterpret_cast<const unsigned char *>(bytes.data()),
                                 bytes.size(), md, &dataLength, problem);
    // The data is moved down in place, not copied into a second block as
    // large as the message.
    if (status == Status::OK) {
        bytes.erase(0, MESSAGE_PREAMBLE_LENGTH);
        *data = std::move(bytes);
    }
    return status;
}

Status putMessage(const std::string &queueFolder, long long maxDepth, const MQMD &md,
                  const void *data, size_t length)
{
    std::string tempFolder = queueFolder + "/" + TEMP_FOLDER;
    removeStaleTemporaries(tempFolder);

    // Fail early, without writing, when the queue is already full; the
    // decisive check comes under the lock.
    QueueScan scan;
    Status status = scanMessages(queueFolder, &scan);
    if (status != Status::OK)
        return status;
    if (scan.depth >= maxDepth)
        return Status::QUEUE_FULL;

    std::string temporary;
    FileHandle fd;
    status = createLockedTemporary(tempFolder, &temporary, &fd);
    if (status != Status::OK)
        return status;

    // Reserving the whole file at once is cheaper than block by block as
    // the data arrives, and a full file system says so before any write.
    off_t fileLength = static_cast<off_t>(MESSAGE_PREAMBLE_LENGTH + length);
    // File systems that cannot reserve space are no reason to fail; the writes then find out
    // whether there is room.
    if (fallocate(fd.get(), 0, 0, fileLength) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        status = statusFromErrno(errno);
        unlink(temporary.c_str());
        return status;
    }

    bool persistent = md.Persistence == MQPER_PERSISTENT;
    unsigned char header[MESSAGE_HEADER_LENGTH];
    buildHeader(header, md, length);
    struct iovec parts[3] = {{header, sizeof header},
                             {const_cast<MQMD *>(&md), sizeof md},
                             {const_cast<void *>(data), length}};
    // Written before the queue's lock is taken, so a large message does not hold up other puts and
    // gets. Without data, the third part is left out and its pointer is not used.
    status = persistent ? writeFlushing(fd.get(), parts, length > 0 ? 3 : 2)
                        : writeAll(fd.get(), parts, length > 0 ? 3 : 2);

    FileHandle lock;
    if (status == Status::OK)
        status = lockQueue(queueFolder, &lock);
    std::string target;
    if (status == Status::OK) {
        // Starts afresh, as scanMessages adds to the first count. Other puts may have filled the
        // queue during the write, so the limit is checked again.
        scan = QueueScan();
        status = scanMessages(queueFolder, &scan);
    }
    if (status == Status::OK && scan.depth >= maxDepth)
        status = Status::QUEUE_FULL;
    if (status == Status::OK) {
        // A priority outside 0 to 9, such as -1, is filed as 0, since messageName needs one digit.
        // The descriptor in the file keeps the value it came with.
        int priority = md.Priority >= 0 && md.Priority <= 9 ? md.Priority : 0;
        // One more than the highest number present, so the message sorts behind those of its
        // priority. The lock keeps two puts from choosing the same name, where the second rename
        // would replace the first message.
        target = messagePath(queueFolder, messageName(priority, scan.lastArrival + 1));
        if (rename(temporary.c_str(), target.c_str()) != 0)
            status = statusFromErrno(errno);
    }
    if (status != Status::OK) {
        unlink(temporary.c_str());
        return status;
    }
    // Released before the folder is flushed, so other puts and gets do not wait for the disk.
    lock.reset();
    // Closed only now: the temporary's lock keeps cleaners away until the
    // rename.  A close error means the data may not be there.
    if (fd.close() != 0) {
        status = statusFromErrno(errno);
        unlink(target.c_str());
        return status;
    }
    // A persistent message had its data flushed by writeFlushing before the rename; this makes its
    // name durable as well. Other messages skip both flushes.
    if (persistent)
        return syncFolder(queueFolder + "/" + MESSAGES_FOLDER);
    return Status::OK;
}

// The lock is held while deliver runs, so deliver must not put to, get from or clear the same
// queue: it would wait for this lock forever.
Status takeFirstMessage(const std::string &queueFolder,
                        const std::function<Status(const std::string &)> &deliver)
{
    FileHandle lock;
    Status status = lockQueue(queueFolder, &lock);
    std::vector<std::string> names;
    if (status == Status::OK)
        status = listMessages(queueFolder, &names);
    if (status != Status::OK)
        return status;
    if (names.empty())
        return Status::EMPTY;
    std::string path = messagePath(queueFolder, names.front());
    // Delivered before it is unlinked: a failure or crash in between leaves the message at the
    // front to be delivered again, not lost.
    status = deliver(path);
    if (status != Status::OK)
        return status;
    if (unlink(path.c_str()) != 0)
        return statusFromErrno(errno);
    // Without this flush, a message already taken could be back on the queue after a crash.
    return syncFolder(queueFolder + "/" + MESSAGES_FOLDER);
}

Status clearQueue(const std::string &queueFolder, long long *removed)
{
    *removed = 0;
    FileHandle lock;
    Status status = lockQueue(queueFolder, &lock);
    std::vector<std::string> names;
    if (status == Status::OK)
        status = listMessages(queueFolder, &names);
    if (status != Status::OK)
        return status;
    for (const std::string &name : names) {
        if (unlink(messagePath(queueFolder, name).c_str()) != 0)
            return statusFromErrno(errno);
        // Counted one by one, so *removed is right even when a later unlink fails.
        ++*removed;
    }
    // A put still writing keeps its temporary, because that is locked; its message arrives once
    // the clear gives up the queue's lock.
    removeStaleTemporaries(queueFolder + "/" + TEMP_FOLDER);
    return syncFolder(queueFolder + "/" + MESSAGES_FOLDER);
}

} // namespace localqm
