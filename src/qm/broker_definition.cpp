/*
 * Keeps broker definitions as folders under a root, and tells them apart from local managers by
 * the type line in qmgr.conf. Creation and removal both pass through a hidden folder name: a new
 * definition is written and flushed there before it is renamed into place, and an old one is
 * renamed away before its files are removed. Listing skips names that start with a dot, so neither
 * stage shows up in it. Work is done relative to open folder descriptors where possible, and
 * failures return false or a Kind, with errno turned into a problem text close to the failing
 * call.
 */
#include "qm/broker_definition.h"

#include "qm/broker_commands.h"

#include "mqirules/names.h"
#include "qm/broker_local.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brokerqm {

namespace {

const char CONFIG_FILE[] = "qmgr.conf";
const char DEFAULT_FILE[] = ".default";
// The most bytes kindIn accepts from a qmgr.conf. Exactly 65536 still pass; one more makes readAll
// fail with EFBIG.
const size_t CONFIG_LIMIT = 65536;

// Owns one descriptor and closes it on leaving scope, which covers the many early returns here.
// Copying is ruled out because two owners would close the same number twice, perhaps after it had
// been given to another file.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // For callers that need the result of closing, as writeNewFile does; the destructor has no way
    // to report it. Setting fd_ to -1 keeps the destructor from closing the number again.
    int close()
    {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

std::string errorText(int error)
{
    return strerror(error);
}

// Gives 16 hex digits for the hidden and temporary names. The result need not be unique for
// creation to be sound: mkdirat and O_EXCL fail on a name that is taken.
std::string randomSuffix()
{
    unsigned char bytes[8] = {};
    // GRND_NONBLOCK fails instead of waiting when the system's random pool is not ready yet. The
    // process id mixed with the time then serves to keep names of different runs apart.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        long fallback = static_cast<long>(getpid()) ^ static_cast<long>(time(nullptr));
        memcpy(bytes, &fallback, std::min(sizeof fallback, sizeof bytes));
    }
    // Eight bytes at two digits each, plus the end mark. Each snprintf writes its own end mark,
    // which the next pair overwrites, so the last one lands at index 16.
    char text[17];
    for (size_t i = 0; i < sizeof bytes; i++)
        snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

bool writeAll(int fd, const std::string &content)
{
    for (size_t done = 0; done < content.size();) {
        // write may take fewer bytes than offered, so the next round goes on from done. An
        // interrupted call adds nothing and is tried again.
        ssize_t written = write(fd, content.data() + done, content.size() - done);
        if (written < 0 && errno != EINTR)
            return false;
        if (written > 0)
            done += static_cast<size_t>(written);
    }
    return true;
}

bool readAll(int fd, size_t limit, std::string *content)
{
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        content->append(chunk, static_cast<size_t>(got));
        // Checked after each chunk, so an oversized or growing file is given up at most 4096 bytes
        // past the limit and not read to its end.
        if (content->size() > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

// Makes the root and the folders above it that are missing; the ones this
// creates are for this user alone.
bool makeRoot(const std::string &root, std::string *problem)
{
    // The search starts at 1 to pass over the leading slash. For "/a/b" the parts are "/a" and
    // then, with no slash left, the whole path. EEXIST also covers a plain file in the way; the
    // next mkdir, or the O_DIRECTORY open in createDefinition, fails on that.
    for (size_t slash = root.find('/', 1);; slash = root.find('/', slash + 1)) {
        std::string part = root.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *problem = "cannot create " + part + ": " + errorText(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// A file of a new name holding content, flushed.
bool writeNewFile(int folder, const char *name, const std::string &content)
{
    // O_EXCL makes an existing file or symlink of that name an error, so nothing is overwritten or
    // followed. After a later failure the file stays behind, and the caller removes it.
    Fd fd(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    bool ok = writeAll(fd.get(), content) && fsync(fd.get()) == 0;
    // Saved because closing may change errno, and the callers build their message from it. An
    // error on closing counts when the write and flush had succeeded, so the first failure is the
    // one reported.
    int error = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

bool renameNoReplace(int folder, const char *from, const char *to)
{
    // A plain rename would silently replace an empty folder of the target name; with this flag the
    // kernel refuses in one step. Other errors return at once, and the fallback is for EINVAL and
    // ENOSYS alone.
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: a folder replaces only an
    // empty folder, and the check narrows even that.
    struct stat info;
    if (fstatat(folder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return renameat(folder, from, folder, to) == 0;
}

// Removes a folder that holds files only, as a definition's does.
bool removeFlatFolder(int parent, const std::string &name)
{
    Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    // closedir closes the descriptor that the stream was given, so it gets a duplicate; fd is
    // still needed for the unlinkat calls below.
    DIR *dir = fdopendir(dup(fd.get()));
    if (dir == nullptr)
        return false;
    // The names are gathered before anything is removed, since changing a folder while readdir
    // walks it may alter what it returns.
    std::vector<std::string> entries;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string &entry : entries) {
        // An entry that is not a file may still be an empty folder, hence the second try. A folder
        // with content fails both, and the removal stops there with errno set.
        if (unlinkat(fd.get(), entry.c_str(), 0) != 0 &&
            unlinkat(fd.get(), entry.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// The type of the definition in an open manager folder.
Kind kindIn(int folder, amqp::Definition *definition, std::string *problem)
{
    Fd fd(openat(folder, CONFIG_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    std::string text;
    struct stat info;
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !readAll(fd.get(), CONFIG_LIMIT, &text)) {
        if (errno == ENOENT)
            return Kind::NONE;
        *problem = "qmgr.conf cannot be read";
        return Kind::UNREADABLE;
    }
    std::string type;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Matches at the start of a line, so "subtype=amqp" does not count, and the last such line
        // wins. For "type=amqp" at 0 the end is 9, and 9 - 0 - 5 takes the four characters after
        // the equals sign. The matched text holds no newline, so that length cannot go below zero.
        if (text.compare(start, 5, "type=") == 0)
            type = text.substr(start + 5, end - start - 5);
        start = end + 1;
    }
    // A file without a type line, or with an empty one, counts as a local manager, which
    // deleteDefinition then refuses to remove.
    if (type.empty() || type == "local")
        return Kind::LOCAL;
    if (type != "amqp") {
        *problem = "qmgr.conf names an unknown type";
        return Kind::UNREADABLE;
    }
    // Parsed into a local value first, so the caller's definition is untouched unless the result
    // is BROKER.
    amqp::Definition parsed;
    if (!amqp::parseDefinition(text, &parsed, problem))
        return Kind::DAMAGED;
    if (definition != nullptr)
        *definition = parsed;
    return Kind::BROKER;
}

} // namespace

Kind kindOf(const std::string &root, const std::string &name, amqp::Definition *definition,
            std::string *problem)
{
    // Callers such as definitionNames pass null for a problem they do not want; the scratch text
    // lets the code below write to it without testing.
    std::string scratch;
    if (problem == nullptr)
        problem = &scratch;
    std::string path = managerFolder(root, name);
    Fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT)
            return Kind::NONE;
        *problem = errno == ENOTDIR || errno == ELOOP ? "it is not a folder" : errorText(errno);
        return Kind::UNREADABLE;
    }
    // Filled even when the caller wants no definition, because the name inside has to be compared
    // with the folder's. A folder copied or renamed by hand parses well but fails that test and
    // counts as damaged.
    amqp::Definition parsed;
    Kind kind = kindIn(folder.get(), &parsed, problem);
    if (kind == Kind::BROKER && parsed.name != name) {
        *problem = "its qmgr.conf names " + parsed.name;
        return Kind::DAMAGED;
    }
    if (kind == Kind::BROKER && definition != nullptr)
        *definition = parsed;
    return kind;
}

std::vector<std::string> definitionNames(const std::string &root)
{
    std::vector<std::string> names;
    DIR *dir = opendir(root.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name;
        // The dot test drops ".", "..", the default mark and the hidden folders of unfinished
        // work. Names on disk are encoded, so they are decoded before they are checked and
        // returned.
        if (entry->d_name[0] != '.' && mqirules::decodeName(entry->d_name, &name) &&
            mqirules::isValidName(name)) {
            Kind kind = kindOf(root, name, nullptr, nullptr);
            if (kind == Kind::BROKER || kind == Kind::DAMAGED)
                names.push_back(name);
        }
    }
    closedir(dir);
    // readdir gives no particular order, so sorting keeps the result the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

bool checkPasswordFile(const std::string &path, std::string *problem)
{
    // Without O_NONBLOCK a FIFO with no writer would block here, before the regular file test
    // could refuse it. The tests use this descriptor and not the path, so a swap of the file in
    // between does not matter to them.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        *problem = "cannot read the password file " + path + ": " + errorText(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "the password file " + path + " is not a regular file";
        return false;
    }
    // The same bits the MQI library refuses at connect time.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Room for four octal digits and the end mark. Mode 0604 is refused and shown as "0604",
        // since its last digit lets others read.
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *problem = "the password file " + path + " has mode " + mode +
                   ": group and others must have no access to it (chmod 600)";
        return false;
    }
    return true;
}

bool createDefinition(const std::string &root, const amqp::Definition &definition, bool makeDefault,
                      std::string *problem)
{
    if (!makeRoot(root, problem))
        return false;
    Fd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) {
        *problem = "cannot open " + root + ": " + errorText(errno);
        return false;
    }
    // Built under a hidden name and renamed into place: a reader sees the
    // whole definition or none.  The lock tells a cleaner it is in use.
    std::string building = ".building-" + randomSuffix();
    if (mkdirat(rootFd.get(), building.c_str(), 0700) != 0) {
        *problem = "cannot create a folder in " + root + ": " + errorText(errno);
        return false;
    }
    Fd folder(openat(rootFd.get(), building.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::string encoded = mqirules::encodeName(definition.name);
    // The order matters: the lock is taken before there is content, and the file and then its
    // folder are flushed before the rename. Otherwise a crash could leave the final name in place
    // with an empty or missing qmgr.conf.
    bool ok = folder.valid() && flock(folder.get(), LOCK_EX) == 0 &&
              writeNewFile(folder.get(), CONFIG_FILE, amqp::formatDefinition(definition)) &&
              fsync(folder.get()) == 0;
    if (!ok) {
        *problem = "cannot write the definition: " + errorText(errno);
    } else if (!renameNoReplace(rootFd.get(), building.c_str(), encoded.c_str())) {
        ok = false;
        *problem = errno == EEXIST || errno == ENOTEMPTY
                       ? "a queue manager of that name exists"
                       : "cannot put the definition in place: " + errorText(errno);
    }
    if (!ok) {
        // The problem text is already set, so errno may change during this cleanup.
        removeFlatFolder(rootFd.get(), building);
        return false;
    }
    // Flushes the root's entry for the new name, so that the rename itself lasts through a crash.
    // From here on a failure returns false with the definition already in place.
    if (fsync(rootFd.get()) != 0) {
        *problem = "cannot flush " + root + ": " + errorText(errno);
        return false;
    }
    if (makeDefault) {
        // The default mark is replaced by a rename, so a reader finds the old name or the new one
        // and not a half-written file. The temporary file sits in the same folder because a rename
        // cannot cross file systems.
        std::string temporary = std::string(DEFAULT_FILE) + ".new." + randomSuffix();
        if (!writeNewFile(rootFd.get(), temporary.c_str(), definition.name + "\n") ||
            renameat(rootFd.get(), temporary.c_str(), rootFd.get(), DEFAULT_FILE) != 0 ||
            fsync(rootFd.get()) != 0) {
            *problem = "created, but cannot make it the default: " + errorText(errno);
            unlinkat(rootFd.get(), temporary.c_str(), 0);
            return false;
        }
    }
    return true;
}

bool deleteDefinition(const std::string &root, const std::string &name, std::string *problem)
{
    Fd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) {
        *problem = "cannot open " + root + ": " + errorText(errno);
        return false;
    }
    // Renamed away first: a definition half removed is no definition.
    std::string deleting = ".deleting-" + randomSuffix();
    std::string encoded = mqirules::encodeName(name);
    if (renameat(rootFd.get(), encoded.c_str(), rootFd.get(), deleting.c_str()) != 0) {
        *problem = errno == ENOENT ? "no such queue manager" : errorText(errno);
        return false;
    }
    // What was renamed may have been replaced since it was looked at: a
    // local manager goes back untouched.
    Fd folder(openat(rootFd.get(), deleting.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::string ignored;
    Kind kind = folder.valid() ? kindIn(folder.get(), nullptr, &ignored) : Kind::UNREADABLE;
    // DAMAGED is accepted so that a definition that no longer parses can still be removed. LOCAL,
    // NONE and UNREADABLE are refused, the last also when the folder could not be opened.
    if (kind != Kind::BROKER && kind != Kind::DAMAGED) {
        renameNoReplace(rootFd.get(), deleting.c_str(), encoded.c_str());
        *problem = "it is no longer a broker definition";
        return false;
    }
    // A mark that names another manager is left alone; one left for this name would point to a
    // manager that is gone.
    if (isDefaultManager(root, name))
        unlinkat(rootFd.get(), DEFAULT_FILE, 0);
    bool removed = removeFlatFolder(rootFd.get(), deleting);
    // The fsync below may change errno, and the message needs the error of the removal. If that
    // failed, the remains keep their hidden name, so the definition is gone from listings all the
    // same.
    int error = errno;
    fsync(rootFd.get());
    if (!removed) {
        *problem = "removed, but " + root + "/" + deleting + " is left: " + errorText(error);
        return false;
    }
    return true;
}

} // namespace brokerqm
