/*
 * Copies a program into a fresh folder that other users can search, along with the libraries they
 * could not read where they are. The constructor stops at the first step that fails and leaves the
 * reason in whyNot_, so a filled path_ alone does not mean success. The destructor removes the
 * folder even after a partial setup.
 */
#include "other_user.h"

#include "process.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

std::string folderOthersCannotSearch(const std::string &path)
{
    std::error_code error;
    fs::path full = fs::weakly_canonical(fs::absolute(path), error);
    // An unresolvable path is returned as it is, so it counts as blocked.
    if (error)
        return path;
    fs::path walked = "/";
    std::vector<fs::path> folders{walked};
    for (const fs::path &part : full.relative_path()) {
        walked /= part;
        folders.push_back(walked);
    }
    struct stat info {};
    // Only folders need the search bit, so a file or a missing last part is dropped: for
    // /a/b/lib.so the folders checked are /, /a and /a/b, from the root down.
    if (stat(full.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        folders.pop_back();
    for (const fs::path &folder : folders) {
        if (stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            return folder.string();
    }
    return "";
}

namespace {

bool othersMayRead(const std::string &file)
{
    struct stat info {};
    return stat(file.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0 &&
           folderOthersCannotSearch(file).empty();
}

} // namespace

CopyForOtherUsers::CopyForOtherUsers(const std::string &program)
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] ? base : "/tmp") + "/brenquil-copy-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        whyNot_ = "cannot make a folder like " + pattern;
        return;
    }
    folder_ = name.data();
    // mkdtemp makes the folder with mode 0700, so without this the check below would name the new
    // folder itself.
    chmod(folder_.c_str(), 0755);
    std::string blocked = folderOthersCannotSearch(folder_);
    if (!blocked.empty()) {
        whyNot_ = "other users cannot search " + blocked + ", on the way to " + folder_;
        return;
    }
    // One level down, so that a run path from $ORIGIN/.. stays inside.
    bin_ = folder_ + "/bin";
    if (mkdir(bin_.c_str(), 0755) != 0 || chmod(bin_.c_str(), 0755) != 0) {
        whyNot_ = "cannot make " + bin_;
        return;
    }

    std::error_code error;
    path_ = bin_ + "/" + fs::path(program).filename().string();
    fs::copy_file(program, path_, error);
    if (error || chmod(path_.c_str(), 0755) != 0) {
        whyNot_ = "cannot copy " + program + " to " + path_;
        return;
    }

    // What the loader would map for the program, as "name => path (address)".
    ProcessResult listed = runProcess("/usr/bin/ldd", {"ldd", program});
    if (!listed.exited || listed.status != 0) {
        whyNot_ = "ldd cannot list the libraries of " + program + ": " + listed.err;
        return;
    }
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" => ");
        // A line such as "libx.so.1 => /opt/x/libx.so.1 (0x7f00)" gives the soname libx.so.1 and
        // the path /opt/x/libx.so.1. Lines without an arrow, such as the one for the vdso, name no
        // file to copy.
        if (arrow == std::string::npos)
            continue;
        std::string soname = line.substr(line.find_first_not_of(" \t"));
        soname = soname.substr(0, soname.find(" => "));
        std::string where = line.substr(arrow + 4);
        if (where.rfind("not found", 0) == 0) {
            whyNot_ = program + " needs " + soname + ", which the loader does not find";
            return;
        }
        where = where.substr(0, where.find(" ("));
        if (where.empty() || where[0] != '/' || othersMayRead(where))
            continue;
        // The copy takes the soname, since the loader searches by that name even where the file
        // found has another.
        std::string copy = bin_ + "/" + soname;
        fs::copy_file(where, copy, error);
        if (error || chmod(copy.c_str(), 0755) != 0) {
            whyNot_ = "cannot copy " + where + " to " + copy;
            return;
        }
        libraries_.push_back(soname);
    }
}

CopyForOtherUsers::~CopyForOtherUsers()
{
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}
