#include "qm/drain.h"

#include "qm/encodings.h"
#include "store/files.h"
#include "util/file_toolkit.h"
#include "util/hex.h"
#include "util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

// A restored name leaves room for its descriptor's .json.
const char DESCRIPTOR_SUFFIX[] = ".json";
const size_t LONGEST_RESTORED = NAME_MAX - (sizeof DESCRIPTOR_SUFFIX - 1);

// Why the property's value may not name a file in the folder; empty when
// it may.
std::string unsafeNameProblem(const std::string &name)
{
    if (name.empty())
        return "is empty";
    if (name.size() > LONGEST_RESTORED)
        return "is longer than " + std::to_string(LONGEST_RESTORED) + " bytes";
    if (!util::isValidUtf8(name))
        return "is no UTF-8";
    if (name[0] == '.')
        return "begins with a dot (a hidden file, or the folder or its parent)";
    if (name[0] == '-')
        return "begins with - (an option to the commands that read the folder)";
    if (name.find('/') != std::string::npos)
        return "holds a /";
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "holds a control character";
    return "";
}

} // namespace

std::string Drain::fallbackJson() const
{
    return fallback_.empty() ? "" : ",\"NameFallback\":" + jsonText(fallback_);
}

bool Drain::commitByProperty(const mqirules::MessageExtras &extras, bool *named, std::string *name,
                             std::string *problem)
{
    *named = false;
    const mqirules::Property *found = nullptr;
    for (const mqirules::Property &property : extras.properties) {
        if (property.name == nameProperty_) {
            found = &property;
            break;
        }
    }
    std::string what = "property " + nameProperty_;
    if (found == nullptr) {
        fallback_ = "no " + what;
        return true;
    }
    if (found->type != mqirules::PropertyType::STRING || !found->tag.empty()) {
        fallback_ = what + " is no string";
        return true;
    }
    std::string unsafe = unsafeNameProblem(found->text);
    if (!unsafe.empty()) {
        fallback_ = what + " " + unsafe;
        return true;
    }
    const std::string &restored = found->text;
    // Its descriptor must find its name free too, or the data would stand
    // without it; the data's is taken for good only as it is named.
    for (const std::string &each : {restored, restored + DESCRIPTOR_SUFFIX}) {
        struct stat there;
        if (fstatat(folderFd_.get(), each.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            fallback_ = what;
            fallback_ += ": a file named " + each + " is in the folder";
            return true;
        }
    }
    bool isTaken = false;
    std::string why;
    if (data_.commitNew(restored, false, &isTaken, &why)) {
        *named = true;
        *name = restored;
        return true;
    }
    if (!isTaken) {
        error_ = data_.error();
        *problem = "cannot write " + folder_ + "/" + restored + ": " + why;
        return false;
    }
    fallback_ = what + ": a file named " + restored + " is in the folder";
    return true;
}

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
        error_ = errno;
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
        error_ = listed.error();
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
    error_ = data_.error();
    *problem = "cannot write in " + folder_ + ": " + why;
    return false;
}

bool Drain::append(const char *bytes, size_t size, std::string *problem)
{
    std::string why;
    if (data_.append(bytes, size, &why))
        return true;
    error_ = data_.error();
    *problem = "cannot write in " + folder_ + ": " + why;
    data_.abandon();
    return false;
}

bool Drain::finish(const MQMD &md, const mqirules::MessageExtras &extras,
                   const std::string &moreJson, std::string *path, std::string *problem)
{
    Output jsonFile;
    std::string why;
    std::string json = descriptorLine(md, static_cast<size_t>(data_.length()), moreJson);
    if (!jsonFile.openNew(folderFd_.get(), &why) ||
        !jsonFile.append(json.data(), json.size(), &why)) {
        error_ = jsonFile.error();
        *problem = "cannot write in " + folder_ + ": " + why;
        data_.abandon();
        return false;
    }
    std::string id = util::hexOf(md.MsgId, sizeof md.MsgId);
    std::string name;
    bool taken = true;
    fallback_.clear();
    // The data's name by the property, once its descriptor's is found
    // taken: the data moves on from it, itself and nothing else.
    std::string restored;
    dev_t device = 0;
    ino_t inode = 0;
    if (!nameProperty_.empty()) {
        bool named = false;
        data_.identity(&device, &inode);
        if (!commitByProperty(extras, &named, &name, problem))
            return false;
        taken = !named;
        *path = folder_ + "/" + name;
        // Another drain's data may have taken the descriptor's name since
        // it was looked at, by the same rule.
        if (named && !jsonFile.commitNew(name + DESCRIPTOR_SUFFIX, true, &taken, &why)) {
            if (!taken) {
                error_ = jsonFile.error();
                *problem = "cannot write " + *path + ".json: " + why;
                return false;
            }
            struct stat there;
            if (fstatat(folderFd_.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                there.st_dev != device || there.st_ino != inode) {
                *problem = "cannot write " + *path + ": it was replaced before its descriptor " +
                           "was written";
                return false;
            }
            fallback_ = "property " + nameProperty_ + ": a file named " + name + DESCRIPTOR_SUFFIX +
                        " is in the folder";
            restored = name;
        }
        if (named && restored.empty())
            return true;
    }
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
        if (restored.empty() && !data_.commitNew(name, false, &taken, &why) && !taken) {
            error_ = data_.error();
            *problem = "cannot write " + *path + ": " + why;
            return false;
        }
        if (!restored.empty()) {
            util::Status moved =
                util::moveWithoutReplacing(folderFd_.get(), restored, folderFd_.get(), name);
            taken = moved == util::Status::EXISTS;
            if (moved != util::Status::OK && !taken) {
                error_ = moved.error();
                *problem = "cannot write " + *path + ": " + moved.text();
                return false;
            }
        }
    }
    if (taken) {
        data_.abandon();
        *problem = "cannot write " + *path + ": its name was taken " + std::to_string(MOST_TAKEN) +
                   " times in a row";
        return false;
    }
    if (!jsonFile.commitNew(name + DESCRIPTOR_SUFFIX, true, &taken, &why)) {
        error_ = taken ? EEXIST : jsonFile.error();
        *problem = "cannot write " + *path + ".json: " + (taken ? "File exists" : why);
        return false;
    }
    return true;
}

bool Drain::write(const MQMD &md, const std::string &data, const mqirules::MessageExtras &extras,
                  const std::string &moreJson, std::string *path, std::string *problem)
{
    return begin(problem) && append(data.data(), data.size(), problem) &&
           finish(md, extras, moreJson, path, problem);
}

} // namespace qm
