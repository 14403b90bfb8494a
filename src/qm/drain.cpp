#include "qm/drain.h"

#include "qm/encodings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace qm {

namespace {

// More repeats of one MsgId than any drain meets: past them, the folder is
// taken to be full of names that are not the drain's.
const int MOST_REPEATS = 100000;

} // namespace

bool Drain::openFolder(std::string *problem)
{
    if (folderFd_.valid())
        return true;
    folderFd_.reset(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folderFd_.valid())
        return true;
    struct stat link;
    bool isLink = errno == ELOOP ||
                  (errno == ENOTDIR && lstat(folder_.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    *problem = "cannot write in " + folder_ + ": " +
               (isLink ? std::string("it is a symbolic link") : strerror(errno));
    return false;
}

bool Drain::begin(std::string *problem)
{
    std::string why;
    if (!openFolder(problem))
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
    for (int repeat = 0; taken && repeat < MOST_REPEATS; repeat++) {
        name = repeat == 0 ? id : id + "." + std::to_string(repeat);
        // A descriptor there without its data (a file of someone else's)
        // would stop the drain after its data got the name: a name to pass.
        *path = folder_ + "/" + name;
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
        *problem = "cannot write " + *path + ": every name for its MsgId is taken";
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
