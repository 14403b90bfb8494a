// A small tmpfs for the tests of a full file system, mounted as root.
#ifndef BRENQUIL_TESTS_SMALL_FILE_SYSTEM_H
#define BRENQUIL_TESTS_SMALL_FILE_SYSTEM_H

#include <string>

class SmallFileSystem {
  public:
    // Mounts a tmpfs of size ("1m") at path, a folder it makes; whyNot()
    // says why it could not, for a test to skip with.
    SmallFileSystem(const std::string &path, const std::string &size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    const std::string &whyNot() const { return whyNot_; }
    // Fills what room is left with one file.
    void fill() const;

  private:
    std::string path_;
    std::string whyNot_;
};

#endif
