#include "qm/drain.h"

#include "qm/encodings.h"
#include "store/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace qm {

namespace {

const size_t SEQUENCE_DIGITS = 12;

// Names found taken, each followed by a new look at the folder, before
// one is free: past them, something else fills the folder as fast.
const int MOST_TAKEN = 100;

std::string sequenceText(unsigned long long sequence)
{
    std::string digits = std::to_string(sequence);
    return std::string(SEQUENCE_DIGITS - std::min(SEQUENCE_DIGITS, digits.size()), '0') + digits;
}

// The sequence number a name of a drain's begins with, or 0.
unsigned long long sequenceOf(const std::string &name)
{
    if (name.size() <= SEQUENCE_DIGITS || name[SEQUENCE_DIGITS] != '-')
        return 0;
    unsigned long long sequence = 0;
    for (size_t i = 0; i < SEQUENCE_DIGITS; i++) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        sequence = sequence * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return sequence;
}

} // namespace

bool Drain::open(std::string *problem)
{
    if (folderFd_.valid())
        return true;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    folderFd_.reset(::open(folder_.c_str(), flags));
    // Made, then opened as any folder is: one put in its place between
    // the two, a symbolic link above all, is refused.
    if (!folderFd_.valid() && errno == ENOENT &&
        (mkdir(folder_.c_str(), 0777) == 0 || errno == EEXIST))
        folderFd_.reset(::open(folder_.c_str(), flags));
    if (!folderFd_.valid()) {
        struct stat link;
        bool isLink = errno == ELOOP || (errno == ENOTDIR && lstat(folder_.c_str(), &link) == 0 &&
                                         S_ISLNK(link.st_mode));
        *problem = "cannot write in " + folder_ + ": " +
                   (isLink ? std::string("it is a symbolic link") : strerror(errno));
        return false;
    }
    if (findNext(problem))
        return true;
    folderFd_.reset();
    return false;
}

// One look at the folder: the sequence goes on from the highest there.
bool Drain::findNext(std::string *problem)
{
    std::vector<std::string> names;
    util::Status listed = store::listFolderAt(folderFd_.get(), &names);
    if (listed != util::Status::OK) {
        *problem = "cannot write in " + folder_ + ": " + listed.text();
        return false;
    }
    for (const std::string &name : names)
        next_ = std::max(next_, sequenceOf(name) + 1);
    return true;
}

bool Drain::begin(std::string *problem)
{
    std::string why;
    if (!open(problem))
        return false;
    if (data_.openNew(folderFd_.get(), &why))
        return true;
    *problem = "cannot write in " + folder_ + ": " + why;
    return false;
}

bool Drain::append(const char *bytes, size_t size, std::string *problem)
{
    std::string why;
    if (data_.append(bytes, size, &why))
        return true;
    *problem = "cannot write in " + folder_ + ": " + why;
    data_.abandon();
    return false;
}

bool Drain::finish(const MQMD &md, const std::string &moreJson, std::string *path,
                   std::string *problem)
{
    Output jsonFile;
    std::string why;
    std::string json = descriptorLine(md, static_cast<size_t>(data_.length()), moreJson);
    if (!jsonFile.openNew(folderFd_.get(), &why) ||
        !jsonFile.append(json.data(), json.size(), &why)) {
        *problem = "cannot write in " + folder_ + ": " + why;
        data_.abandon();
        return false;
    }
    std::string id = hexOf(md.MsgId, sizeof md.MsgId);
    std::string name;
    bool taken = true;
    for (int tried = 0; taken && tried < MOST_TAKEN; tried++) {
        // Another drain in the folder took the name: it has gone on past
        // it, and so does this one.
        if (tried > 0 && !findNext(problem)) {
            data_.abandon();
            return false;
        }
        name = sequenceText(next_++) + "-" + id;
        *path = folder_ + "/" + name;
        // A descriptor there without its data (a file of someone else's)
        // would stop the drain after its data got the name: a name to pass.
        struct stat descriptor;
        if (fstatat(folderFd_.get(), (name + ".json").c_str(), &descriptor, AT_SYMLINK_NOFOLLOW) ==
            0)
            continue;
        // The folder is flushed once, with the second name.
        if (!data_.commitNew(name, false, &taken, &why) && !taken) {
            *problem = "cannot write " + *path + ": " + why;
            return false;
        }
    }
    if (taken) {
        data_.abandon();
        *problem = "cannot write " + *path + ": its name was taken " + std::to_string(MOST_TAKEN) +
                   " times in a row";
        return false;
    }
    if (!jsonFile.commitNew(name + ".json", true, &taken, &why)) {
        *problem = "cannot write " + *path + ".json: " + (taken ? "File exists" : why);
        return false;
    }
    return true;
}

bool Drain::write(const MQMD &md, const std::string &data, const std::string &moreJson,
                  std::string *path, std::string *problem)
{
    return begin(problem) && append(data.data(), data.size(), problem) &&
           finish(md, moreJson, path, problem);
}

} // namespace qm
