// The message file: one message, written once and never changed.
//
// Version 2 (written today for a message without properties or content
// type, so that earlier releases read it), little-endian as the machine
// stores it:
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
// Version 3 (a message with properties or a content type,
// mqirules/properties.h) is version 2 with 3 for its version and the
// extras after the data, to the end of the file:
//
//        4  content type length C, then its C bytes
//        4  property count K, then K properties, each:
//              1  type: 1 string, 2 integer, 3 boolean
//              4  name length L, then its L bytes (UTF-8)
//              a string's length V (4) and its V bytes (UTF-8), an
//              integer's 8 bytes (signed), or a boolean's 1 byte (0, 1)
//        8  XXH3-64 of the extras' bytes before it
//
// Their length is the file's less the preamble and the data: at most
// LARGEST_EXTRAS_FILE_LENGTH.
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
#include "mqirules/properties.h"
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
// The extras of a put take at most this many bytes in a file, counts,
// types and lengths included.
const size_t LARGEST_EXTRAS_FILE_LENGTH = 16 * mqirules::LARGEST_EXTRAS_LENGTH;
const long long LARGEST_MESSAGE_FILE =
    MESSAGE_PREAMBLE_LENGTH + LARGEST_MESSAGE_LENGTH + LARGEST_EXTRAS_FILE_LENGTH;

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
// is dataSum; withExtras: a file of version 3, whose extras follow the
// data.
void buildHeader(unsigned char *header, const MQMD &md, uint64_t length, uint64_t dataSum,
                 bool withExtras = false);
// The bytes that follow the data of a message with these extras; none for
// none, as version 2 has none.  The extras must be within
// mqirules::LARGEST_EXTRAS_LENGTH.
std::string encodeExtras(const mqirules::MessageExtras &extras);

// Checks the preamble of a file of fileSize bytes; on success sets md,
// where the data starts, its length, for version 2 and 3 its checksum,
// and the length of the extras that follow it (0 for version 1 and 2).
struct MessageLayout {
    uint32_t version = 0;
    size_t dataOffset = 0;
    size_t dataLength = 0;
    uint64_t dataSum = 0;
    size_t extrasLength = 0;
};
Status parsePreamble(const unsigned char *bytes, size_t have, unsigned long long fileSize, MQMD *md,
                     MessageLayout *layout, std::string *problem);

// A whole file image, as the fuzzer and tests hand it over.
Status parseMessage(const unsigned char *bytes, size_t size, MQMD *md, size_t *dataOffset,
                    size_t *dataLength, std::string *problem,
                    mqirules::MessageExtras *extras = nullptr);

// Opens a message file for reading, never through a link: DAMAGED when a
// socket or a device node stands where it should.
Status openMessageFile(int folderFd, const std::string &name, util::FileHandle *fd);

// Checks the preamble of the message in the open file fd: md and where
// its data and extras are.  DAMAGED, with *problem, for a file that fails
// its checks.
Status readMessagePreamble(int fd, MQMD *md, MessageLayout *layout, std::string *problem);

// Reads and checks the extras that follow the data (none for a file of
// version 1 or 2): DAMAGED, with *problem, where they fail their checks.
// Small, so read whole, before the data is handed on.
Status readMessageExtras(int fd, const MessageLayout &layout, mqirules::MessageExtras *extras,
                         std::string *problem);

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
Status readMessageFile(int fd, MQMD *md, std::string *data, std::string *problem,
                       mqirules::MessageExtras *extras = nullptr);

} // namespace localqm

#endif
