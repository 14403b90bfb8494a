#include "store/entries.h"

#include "mqirules/names.h"
#include "util/clock.h"
#include "util/random.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

const char DELETED_MARK[] = "deleted";

namespace {

const char BUILDING_PREFIX[] = ".building-";
const char DELETING_PREFIX[] = ".deleting-";
const char MAKING_PREFIX[] = ".making-";
// A .making- folder is locked and renamed in its builder's next system
// calls: one this old with its lock free was left by a builder that died
// before.  A younger one is a builder at work, and not listed.
const time_t MAKING_GRACE_SECONDS = 60;

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool isRemnantName(const std::string &name)
{
    return startsWith(name, BUILDING_PREFIX) || startsWith(name, DELETING_PREFIX) ||
           startsWith(name, MAKING_PREFIX);
}

// The decoded name inside ".building-<encoded>-<hex>".
std::string remnantSubject(const std::string &name)
{
    size_t start = startsWith(name, BUILDING_PREFIX)   ? strlen(BUILDING_PREFIX)
                   : startsWith(name, DELETING_PREFIX) ? strlen(DELETING_PREFIX)
                                                       : strlen(MAKING_PREFIX);
    size_t dash = name.rfind('-');
    std::string decoded;
    if (dash == std::string::npos || dash < start ||
        !mqirules::decodeName(name.substr(start, dash - start), &decoded))
        return name;
    return decoded;
}

bool isYoung(int folderFd)
{
    struct stat info;
    return fstat(folderFd, &info) != 0 || time(nullptr) - info.st_mtime < MAKING_GRACE_SECONDS;
}

// Takes a hidden folder's lock without waiting: BUSY while its builder or
// remover lives, and for a .making- folder young enough to be locked yet.
Status lockRemnant(int parentFd, const std::string &name, FileHandle *folder)
{
    Status status = openFolderAt(parentFd, name, folder);
    if (status != Status::OK)
        return status;
    if (startsWith(name, MAKING_PREFIX) && isYoung(folder->get()))
        return Status::BUSY;
    return lockExclusive(folder->get(), false);
}

} // namespace

Status listEntries(int parentFd, const EntryCheck &check, std::vector<Entry> *entries)
{
    std::vector<std::string> names;
    Status status = listFolderAt(parentFd, &names);
    entries->clear();
    if (status != Status::OK)
        return status;
    for (const std::string &name : names) {
        Entry entry;
        if (isRemnantName(name)) {
            FileHandle folder;
            Status locked = lockRemnant(parentFd, name, &folder);
            if (locked == Status::BUSY && startsWith(name, MAKING_PREFIX))
                continue;
            bool deleting = startsWith(name, DELETING_PREFIX);
            entry.name = remnantSubject(name);
            if (locked == Status::BUSY) {
                entry.state = EntryState::IN_PROGRESS;
                entry.detail = deleting ? "being deleted" : "being created";
            } else {
                entry.state = EntryState::REMNANT;
                entry.detail = (deleting ? "left half-deleted in " : "left half-made in ") + name;
            }
        } else if (name[0] == '.') {
            continue;
        } else {
            entry.state = check(parentFd, name, &entry.name, &entry.detail);
        }
        entries->push_back(entry);
    }
    std::sort(entries->begin(), entries->end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return Status::OK;
}

Status buildEntry(int parentFd, const std::string &encoded, const Access &access,
                  const std::function<Status(int folderFd)> &build)
{
    std::string random;
    Status status = util::randomHex(8, &random);
    if (status != Status::OK)
        return status;
    std::string suffix = encoded + "-" + random;
    std::string hidden = BUILDING_PREFIX + suffix;
    // Made and locked under a name that cleaners of remnants pass over,
    // then given the builder's name: a free lock on a .building- folder
    // then always means its builder died.
    std::string making = MAKING_PREFIX + suffix;
    FileHandle folder;
    status = createFolderAt(parentFd, making, access, &folder);
    if (status != Status::OK)
        return status;
    status = lockExclusive(folder.get(), true);
    if (status == Status::OK && renameat(parentFd, making.c_str(), parentFd, hidden.c_str()) != 0)
        status = Status::fromErrno(errno, "renameat " + making + " " + hidden);
    if (status != Status::OK) {
        removeTreeAt(parentFd, making);
        return status;
    }
    status = build(folder.get());
    if (status == Status::OK)
        status = syncFolder(folder.get());
    if (status == Status::OK &&
        renameat2(parentFd, hidden.c_str(), parentFd, encoded.c_str(), RENAME_NOREPLACE) != 0)
        status = Status::fromErrno(errno, "renameat2 " + hidden + " " + encoded);
    if (status != Status::OK) {
        removeTreeAt(parentFd, hidden);
        return status;
    }
    return syncFolder(parentFd);
}

Status renameToTombstone(int parentFd, const std::string &encoded, std::string *tombstone)
{
    std::string random;
    Status status = util::randomHex(8, &random);
    if (status != Status::OK)
        return status;
    *tombstone = DELETING_PREFIX + encoded + "-" + random;
    if (renameat(parentFd, encoded.c_str(), parentFd, tombstone->c_str()) != 0)
        return Status::fromErrno(errno, "renameat " + encoded + " " + *tombstone);
    return syncFolder(parentFd);
}

Status removeTombstone(int parentFd, const std::string &tombstone)
{
    // A process that had the entry open may still add a file to it, so
    // the removal is tried a few times.
    Status status = Status::OK;
    for (int attempt = 0; attempt < 50; attempt++) {
        status = removeTreeAt(parentFd, tombstone);
        if (status != Status::EXISTS)
            break;
        util::sleepUs(20000);
    }
    syncFolder(parentFd);
    return status;
}

Status finishDeadDeletion(int parentFd, const std::string &encoded, int folderFd)
{
    Status status = lockExclusive(folderFd, false);
    std::string tombstone;
    if (status == Status::OK)
        status = renameToTombstone(parentFd, encoded, &tombstone);
    // A tombstone that stays is a remnant that list shows and the next
    // create or delete clears.
    if (status == Status::OK)
        removeTombstone(parentFd, tombstone);
    return status;
}

void clearRemnants(int parentFd)
{
    std::vector<std::string> names;
    if (listFolderAt(parentFd, &names) != Status::OK)
        return;
    for (const std::string &name : names) {
        FileHandle folder;
        if (isRemnantName(name) && lockRemnant(parentFd, name, &folder) == Status::OK)
            removeTreeAt(parentFd, name);
    }
}

} // namespace store
