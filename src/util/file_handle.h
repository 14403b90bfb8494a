// One file descriptor, closed when it goes out of scope.
#ifndef BRENQUIL_UTIL_FILE_HANDLE_H
#define BRENQUIL_UTIL_FILE_HANDLE_H

namespace util {

class FileHandle {
  public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    FileHandle(FileHandle &&other) noexcept : fd_(other.release()) {}
    FileHandle &operator=(FileHandle &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes and reports the result: a delayed write error shows up here.
    int close();

  private:
    int fd_;
};

} // namespace util

#endif
