// Running a program as a whole process, and scratch folders, for tests.
#ifndef BRENQUIL_TESTS_PROCESS_H
#define BRENQUIL_TESTS_PROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    bool exited = false;
    int status = -1; // exit status when exited, else the signal
};

// Runs path with exactly argv (argv[0] included; may be empty) and the
// current environment plus extraEnv ("NAME=value").  Standard input is
// /dev/null.
ProcessResult runProcess(const std::string &path, const std::vector<std::string> &argv,
                         const std::vector<std::string> &extraEnv = {});

// A folder that is removed with everything in it when this goes away.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
std::string hexOf(const std::string &bytes);

#endif
