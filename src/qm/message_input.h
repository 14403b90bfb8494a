// The bytes of one message for put, read whole from a file or from
// standard input before anything is put: a pipe, a FIFO or a device as
// well as a regular file.  The block is kept from one message to the next.
#ifndef BRENQUIL_QM_MESSAGE_INPUT_H
#define BRENQUIL_QM_MESSAGE_INPUT_H

#include <cstddef>
#include <memory>
#include <string>

namespace qm {

class MessageInput {
  public:
    enum class Read {
        OK,
        TOO_LONG, // more than the limit: what was read is dropped
        FAILED    // *problem says why
    };

    // path "-" is standard input.  A regular file longer than limit is
    // refused before a byte is read; anything else is read up to one byte
    // past it.
    Read read(const std::string &path, long long limit, std::string *problem);
    const unsigned char *data() const { return block_.get(); }
    size_t length() const { return length_; }

  private:
    bool reserve(size_t size);
    Read readFrom(int fd, long long limit, long long expected, std::string *problem);

    std::unique_ptr<unsigned char[]> block_;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

} // namespace qm

#endif
