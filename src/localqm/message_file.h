// The message file: one message, written once and never changed.
//
// Version 2 (written today), little-endian as the machine stores it:
//
//   offset  size  field
//        0     8  magic "BRQMSG\r\n"
//        8     4  format version, 2
//       12     4  descriptor length, sizeof(MQMD) = 364
//       16     8  data length N
//       24     8  XXH3-64 of the N data bytes
//       32     8  XXH3-64 of bytes 0..31 and of the descriptor
//       40   364  the MQMD, version 2, as stored by the put
//      404     N  the data
//
// Version 1 (older stores, read only): a 32-byte header of magic,
// version 1, descriptor length, data length, a 32-bit FNV-1a of bytes
// 0..23 and of the descriptor, 4 bytes reserved; then the MQMD and the
// data, which carries no checksum of its own.
//
// A file that is not regular, longer than any message may be, shorter
// than its header says, or whose checksums disagree is damaged.
#ifndef BRENQUIL_LOCALQM_MESSAGE_FILE_H
#define BRENQUIL_LOCALQM_MESSAGE_FILE_H

#include "mqi/mqi.h"
#include "mqirules/limits.h"
#include "util/file_handle.h"
#include "util/status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace localqm {

using util::Status;

const size_t MESSAGE_HEADER_LENGTH = 40;
const size_t MESSAGE_PREAMBLE_LENGTH = MESSAGE_HEADER_LENGTH + sizeof(MQMD);
const size_t V1_HEADER_LENGTH = 32;
const size_t V1_PREAMBLE_LENGTH = V1_HEADER_LENGTH + sizeof(MQMD);

// No configuration may allow a longer message, so no longer file is read.
const long long LARGEST_MESSAGE_LENGTH = mqirules::LARGEST_MESSAGE_LENGTH;
const long long LARGEST_MESSAGE_FILE = MESSAGE_PREAMBLE_LENGTH + LARGEST_MESSAGE_LENGTH;

// The data's checksum taken piece by piece, as a streamed get reads it
// (the put takes it in one pass, on a second processor for a large
// message: checksumOf).
struct DataChecksum {
    void *state = nullptr;
    DataChecksum();
    ~DataChecksum();
    DataChecksum(const DataChecksum &) = delete;
    DataChecksum &operator=(const DataChecksum &) = delete;
    void add(const void *bytes, size_t length);
    uint64_t value() const;
};

uint64_t checksumOf(const void *bytes, size_t length);

// Fills the header for md and a data part of length bytes whose checksum
// is dataSum.
void buildHeader(unsigned char *header, const MQMD &md, uint64_t length, uint64_t dataSum);

// Checks the preamble of a file of fileSize bytes; on success sets md,
// where the data starts, its length and, for version 2, its checksum.
struct MessageLayout {
    uint32_t version = 0;
    size_t dataOffset = 0;
    size_t dataLength = 0;
    uint64_t dataSum = 0;
};
Status parsePreamble(const unsigned char *bytes, size_t have, unsigned long long fileSize, MQMD *md,
                     MessageLayout *layout, std::string *problem);

// A whole file image, as the fuzzer and tests hand it over.
Status parseMessage(const unsigned char *bytes, size_t size, MQMD *md, size_t *dataOffset,
                    size_t *dataLength, std::string *problem);

// Opens a message file for reading, never through a link: DAMAGED when a
// socket or a device node stands where it should.
Status openMessageFile(int folderFd, const std::string &name, util::FileHandle *fd);

// Checks the preamble of the message in the open file fd: md and where
// its data is.  DAMAGED, with *problem, for a file that fails its checks.
Status readMessagePreamble(int fd, MQMD *md, MessageLayout *layout, std::string *problem);

// A message's data, read from its open file in pieces and checked against
// its checksum as it goes, so that a message of any size is handed on in
// a few hundred KiB of memory.
class MessageData {
  public:
    // What takes each piece; a failure it returns ends the copy.
    using Sink = std::function<Status(const char *bytes, size_t length)>;
    // The largest piece.
    static constexpr size_t PIECE = size_t{256} << 10;

    MessageData(int fd, const MessageLayout &layout) : fd_(fd), layout_(layout) {}
    size_t length() const { return layout_.dataLength; }
    // Hands the data to sink piece by piece.  DAMAGED, saying why in
    // problem(), for data cut short or whose checksum does not match,
    // which is known only once the last piece has gone: so a sink that
    // cannot take its data back must have it verified first.
    Status copyTo(const Sink &sink);
    // Reads it through, handing it to no one: DAMAGED as copyTo says.
    Status verify() { return pass(nullptr); }
    // The whole data, checked.
    Status readAll(std::string *data);
    // Whether the data failed its checks, and why.
    bool damaged() const { return !problem_.empty(); }
    const std::string &problem() const { return problem_; }

  private:
    Status pass(const Sink *sink);

    int fd_;
    MessageLayout layout_;
    std::vector<char> piece_;
    std::string problem_;
};

// Reads and checks the message in the open file fd, its data whole.
Status readMessageFile(int fd, MQMD *md, std::string *data, std::string *problem);

} // namespace localqm

#endif
