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
#include "util/status.h"

#include <cstddef>
#include <cstdint>
#include <string>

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

// Data checksum, computed piece by piece as the data is written.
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

// Reads and checks the message in the open file fd.
Status readMessageFile(int fd, MQMD *md, std::string *data, std::string *problem,
                       mqirules::MessageExtras *extras = nullptr);

} // namespace localqm

#endif
