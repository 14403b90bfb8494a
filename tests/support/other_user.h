// Running a program of the build tree as another user, who may not be able
// to reach the build tree at all (a clone under a private folder).
#ifndef BRENQUIL_TESTS_OTHER_USER_H
#define BRENQUIL_TESTS_OTHER_USER_H

#include <string>
#include <vector>

// The first folder on the way to path that other users may not search, or
// "" when they can reach path.
std::string folderOthersCannotSearch(const std::string &path);

// A copy of a program, and of each library it loads from where other users
// cannot reach, in a scratch folder of mode 0755 that they can (its bin/,
// so that what the program's run path finds from $ORIGIN/.. is in that
// folder too).  Run path() with env() added to the environment.
class CopyForOtherUsers {
  public:
    explicit CopyForOtherUsers(const std::string &program);
    ~CopyForOtherUsers();
    CopyForOtherUsers(const CopyForOtherUsers &) = delete;
    CopyForOtherUsers &operator=(const CopyForOtherUsers &) = delete;

    // Why no copy could be made that other users reach; "" when it was.
    const std::string &whyNot() const { return whyNot_; }
    const std::string &path() const { return path_; }
    std::vector<std::string> env() const { return {"LD_LIBRARY_PATH=" + bin_}; }
    // The libraries copied beside the program, by the names it loads them by.
    const std::vector<std::string> &libraries() const { return libraries_; }

  private:
    std::string folder_;
    std::string bin_; // the copies, in folder_
    std::string path_;
    std::string whyNot_;
    std::vector<std::string> libraries_;
};

#endif
