// A process that takes the whole of a queue's lock and holds it until it
// goes, as anyone who may write the queue can.
#ifndef BRENQUIL_TESTS_LOCK_HOLDER_H
#define BRENQUIL_TESTS_LOCK_HOLDER_H

#include <string>
#include <sys/types.h>

class LockHolder {
  public:
    explicit LockHolder(const std::string &lockFile);
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    bool holds() const { return took_ == 'y'; }

  private:
    pid_t pid_ = -1;
    char took_ = 'n';
};

#endif
