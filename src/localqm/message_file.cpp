/*
 * Encodes and checks the files that hold one message each: a header, the MQMD, the data and, in
 * version 3, the extras with their own checksum. parsePreamble checks the header and descriptor
 * for both ways of reading, from memory through parseMessage and from a descriptor through
 * readMessagePreamble. The MessageLayout it fills then tells the later steps where the data and
 * extras lie, so it has to succeed first. MessageData reads the data piece by piece and can judge
 * its checksum only at the end.
 */
#include "localqm/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace localqm {

namespace {

const char MESSAGE_MAGIC[8] = {'B', 'R', 'Q', 'M', 'S', 'G', '\r', '\n'};
const uint32_t FORMAT_VERSION = 2;
const uint32_t EXTRAS_VERSION = 3;
// A content type's length, a property count and the checksum.
const size_t EXTRAS_FRAME_LENGTH = 4 + 4 + 8;
// A property's type, its name's length and its value's at most (an integer).
const size_t PROPERTY_FRAME_LENGTH = 1 + 4 + 8;
// Each property has a name of one byte at least.
static_assert(EXTRAS_FRAME_LENGTH + mqirules::LARGEST_EXTRAS_LENGTH * (1 + PROPERTY_FRAME_LENGTH) <=
                  LARGEST_EXTRAS_FILE_LENGTH,
              "the largest extras fit");

// Version 1 has a checksum over its header and descriptor but none over its data, so dataSum must
// not be used for it.
bool hasChecksums(uint32_t version)
{
    return version == FORMAT_VERSION || version == EXTRAS_VERSION;
}

// Writes the lowest byte first, whatever the machine's own order: 258 in four bytes becomes 02 01
// 00 00. Bits above the given width are dropped.
void putNumber(std::string *bytes, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; i++)
        *bytes += static_cast<char>(value >> (8 * i));
}

// Reads the extras one field after another, each within the bytes.
class ExtrasReader {
  public:
    ExtrasReader(const unsigned char *bytes, size_t length) : bytes_(bytes), length_(length) {}

    bool number(size_t width, uint64_t *value)
    {
        // at_ never passes length_, so the subtraction cannot wrap, whereas at_ + width could.
        if (length_ - at_ < width)
            return false;
        *value = 0;
        // Each byte is widened before the shift, as shifting an int by 32 or more is undefined.
        for (size_t i = 0; i < width; i++)
            *value |= static_cast<uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += width;
        return true;
    }
    bool text(std::string *text)
    {
        uint64_t length = 0;
        // The length comes from the file and is held against the bytes left before the text is
        // copied, so a huge value fails here without being allocated.
        if (!number(4, &length) || length_ - at_ < length)
            return false;
        text->assign(reinterpret_cast<const char *>(bytes_ + at_), static_cast<size_t>(length));
        at_ += static_cast<size_t>(length);
        return true;
    }
    bool atEnd() const { return at_ == length_; }

  private:
    const unsigned char *bytes_;
    size_t length_;
    size_t at_ = 0;
};

// The extras of a version 3 file, checked: their checksum, then every
// length within them and nothing left over.
bool decodeExtras(const unsigned char *bytes, size_t length, mqirules::MessageExtras *extras,
                  std::string *problem)
{
    uint64_t sum = 0;
    if (length < EXTRAS_FRAME_LENGTH) {
        *problem = "truncated: its properties are cut short";
        return false;
    }
    memcpy(&sum, bytes + length - 8, 8);
    // The checksum is the last 8 bytes and covers all before it; the reader below is given only
    // those, so it cannot take the checksum for a field.
    if (XXH3_64bits(bytes, length - 8) != sum) {
        *problem = "properties checksum mismatch";
        return false;
    }
    using mqirules::PropertyType;
    ExtrasReader reader(bytes, length - 8);
    mqirules::MessageExtras read;
    uint64_t count = 0;
    bool sound = reader.text(&read.contentType) && reader.number(4, &count);
    // The count needs no limit of its own. A sound property takes at least six bytes, so a count
    // that is too large runs out of bytes and ends the loop.
    for (uint64_t i = 0; sound && i < count; i++) {
        mqirules::Property property;
        uint64_t type = 0;
        uint64_t value = 0;
        sound = reader.number(1, &type) && reader.text(&property.name);
        // The cast may give a value that is no known type; the last branch below turns it down.
        property.type = static_cast<PropertyType>(type);
        if (sound && property.type == PropertyType::STRING) {
            sound = reader.text(&property.text);
        } else if (sound && property.type == PropertyType::INTEGER) {
            sound = reader.number(8, &value);
            // Gets a negative number back from its unsigned form: -1 was stored as eight bytes of
            // 0xFF.
            property.integer = static_cast<long long>(value);
        } else if (sound && property.type == PropertyType::BOOLEAN) {
            sound = reader.number(1, &value) && value <= 1;
            property.boolean = value == 1;
        } else {
            sound = false;
        }
        read.properties.push_back(property);
    }
    // Bytes left after the last property count as damage too, even though the checksum matched.
    if (!sound || !reader.atEnd()) {
        *problem = "its properties are damaged";
        return false;
    }
    // Without a place to put them the extras are still checked in full.
    if (extras != nullptr)
        *extras = read;
    return true;
}

// The hash argument lets a sum continue over separate pieces: parsePreamble hashes 24 header bytes
// and passes the result on for the descriptor, stepping over the stored sum between them.
uint32_t fnv1a(const unsigned char *bytes, size_t length, uint32_t hash = 2166136261u)
{
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

// Covers the 32 bytes in front of the checksum field and then the MQMD, joined in one buffer so
// that they are hashed as one run. The data's length and checksum are among those bytes and so are
// protected too.
uint64_t headerChecksum(const unsigned char *header, const unsigned char *md)
{
    unsigned char covered[32 + sizeof(MQMD)];
    memcpy(covered, header, 32);
    memcpy(covered + 32, md, sizeof(MQMD));
    return XXH3_64bits(covered, sizeof covered);
}

} // namespace

DataChecksum::DataChecksum() : state(XXH3_createState())
{
    // A new XXH3 state has to be reset before the first update.
    XXH3_64bits_reset(static_cast<XXH3_state_t *>(state));
}

DataChecksum::~DataChecksum()
{
    XXH3_freeState(static_cast<XXH3_state_t *>(state));
}

// The sizes of the pieces do not matter: the result equals checksumOf over the same bytes at once,
// which lets streamed data and data in memory be checked against the same stored sum.
void DataChecksum::add(const void *bytes, size_t length)
{
    XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, length);
}

uint64_t DataChecksum::value() const
{
    return XXH3_64bits_digest(static_cast<XXH3_state_t *>(state));
}

uint64_t checksumOf(const void *bytes, size_t length)
{
    return XXH3_64bits(bytes, length);
}

// Fields are the magic at 0, the version at 8, the descriptor length at 12, the data length at 16,
// the data checksum at 24 and the header checksum at 32. withExtras must match what follows the
// data, since parsePreamble refuses a version 3 file without extras and a version 2 file with
// them.
void buildHeader(unsigned char *header, const MQMD &md, uint64_t length, uint64_t dataSum,
                 bool withExtras)
{
    uint32_t mdLength = sizeof(MQMD);
    memset(header, 0, MESSAGE_HEADER_LENGTH);
    memcpy(header, MESSAGE_MAGIC, 8);
    memcpy(header + 8, withExtras ? &EXTRAS_VERSION : &FORMAT_VERSION, 4);
    memcpy(header + 12, &mdLength, 4);
    memcpy(header + 16, &length, 8);
    memcpy(header + 24, &dataSum, 8);
    // Computed after the other fields are in place, because it covers them.
    uint64_t sum = headerChecksum(header, reinterpret_cast<const unsigned char *>(&md));
    memcpy(header + 32, &sum, 8);
}

std::string encodeExtras(const mqirules::MessageExtras &extras)
{
    std::string bytes;
    // No extras give no bytes at all, not an empty frame, which is what a version 2 file needs.
    if (extras.empty())
        return bytes;
    auto text = [&bytes](const std::string &text) {
        putNumber(&bytes, text.size(), 4);
        bytes += text;
    };
    // decodeExtras reads in this same order. A content type of three characters and no properties
    // takes 4 + 3 for the text, 4 for the count and 8 for the checksum, 19 bytes in all.
    text(extras.contentType);
    putNumber(&bytes, extras.properties.size(), 4);
    for (const mqirules::Property &property : extras.properties) {
        putNumber(&bytes, static_cast<uint64_t>(property.type), 1);
        text(property.name);
        if (property.type == mqirules::PropertyType::INTEGER) {
            putNumber(&bytes, static_cast<uint64_t>(property.integer), 8);
        } else if (property.type == mqirules::PropertyType::BOOLEAN) {
            putNumber(&bytes, property.boolean ? 1 : 0, 1);
        } else {
            text(property.text);
        }
    }
    // The sum is worked out before putNumber appends it, so it does not cover itself.
    putNumber(&bytes, XXH3_64bits(bytes.data(), bytes.size()), 8);
    return bytes;
}

// Checks from the front to the back, each step relying on the one before, and writes *md and
// *layout only when all have passed. have is how many bytes are in memory, fileSize how long the
// whole file is.
Status parsePreamble(const unsigned char *bytes, size_t have, unsigned long long fileSize, MQMD *md,
                     MessageLayout *layout, std::string *problem)
{
    // Sixteen bytes reach just past the version and the descriptor length, which are needed to
    // know how long the rest of the header is.
    if (have < 16 || memcmp(bytes, MESSAGE_MAGIC, sizeof MESSAGE_MAGIC) != 0) {
        *problem = have < 16
                       ? "truncated: " + std::to_string(have) + " bytes, shorter than its header"
                       : "not a message file (bad magic)";
        return Status::DAMAGED;
    }
    uint32_t version;
    uint32_t mdLength;
    memcpy(&version, bytes + 8, 4);
    memcpy(&mdLength, bytes + 12, 4);
    if (version != 1 && !hasChecksums(version)) {
        *problem = "unknown format version " + std::to_string(version);
        return Status::DAMAGED;
    }
    size_t preamble = version == 1 ? V1_PREAMBLE_LENGTH : MESSAGE_PREAMBLE_LENGTH;
    if (have < preamble) {
        *problem = "truncated: " + std::to_string(have) + " bytes, shorter than its header";
        return Status::DAMAGED;
    }
    // The descriptor is copied into an MQMD as it stands, so its stored size has to be the
    // structure's own.
    if (mdLength != sizeof(MQMD)) {
        *problem = "descriptor length " + std::to_string(mdLength) + " is not " +
                   std::to_string(sizeof(MQMD));
        return Status::DAMAGED;
    }
    uint64_t length;
    memcpy(&length, bytes + 16, 8);
    const unsigned char *descriptor =
        bytes + (version == 1 ? V1_HEADER_LENGTH : MESSAGE_HEADER_LENGTH);
    bool sound;
    if (version == 1) {
        uint32_t sum;
        memcpy(&sum, bytes + 24, 4);
        sound = fnv1a(descriptor, sizeof(MQMD), fnv1a(bytes, 24)) == sum;
    } else {
        uint64_t sum;
        memcpy(&sum, bytes + 32, 8);
        sound = headerChecksum(bytes, descriptor) == sum;
    }
    if (!sound) {
        *problem = "header checksum mismatch";
        return Status::DAMAGED;
    }
    // What follows the data in a file of version 3 is its extras.
    unsigned long long after = fileSize - preamble;
    // With 119 bytes after the preamble and a data length of 100, version 3 has 19 bytes of
    // extras, while the other versions refuse the file. Version 3 also refuses a data length of
    // 119, as nothing would be left for the extras.
    bool fits = version == EXTRAS_VERSION
                    ? length < after && after - length <= LARGEST_EXTRAS_FILE_LENGTH
                    : length == after;
    if (length > static_cast<uint64_t>(LARGEST_MESSAGE_LENGTH) || !fits) {
        *problem = "truncated: header says " + std::to_string(length) + " data bytes, file has " +
                   std::to_string(after) +
                   (version == EXTRAS_VERSION ? " with its properties" : "");
        return Status::DAMAGED;
    }
    memcpy(md, descriptor, sizeof(MQMD));
    layout->version = version;
    layout->dataOffset = preamble;
    layout->dataLength = static_cast<size_t>(length);
    layout->extrasLength = static_cast<size_t>(after - length);
    // For version 1 dataSum is left as it was, so readers ask hasChecksums before they compare it.
    if (hasChecksums(version))
        memcpy(&layout->dataSum, bytes + 24, 8);
    return Status::OK;
}

// For a message that is wholly in memory, so size serves both as the bytes at hand and as the
// file's length. The data offset and length are set only on success; *md is filled earlier, before
// the data and extras are checked.
Status parseMessage(const unsigned char *bytes, size_t size, MQMD *md, size_t *dataOffset,
                    size_t *dataLength, std::string *problem, mqirules::MessageExtras *extras)
{
    MessageLayout layout;
    Status status = parsePreamble(bytes, size, size, md, &layout, problem);
    if (status != Status::OK)
        return status;
    if (hasChecksums(layout.version) &&
        checksumOf(bytes + layout.dataOffset, layout.dataLength) != layout.dataSum) {
        *problem = "data checksum mismatch";
        return Status::DAMAGED;
    }
    if (extras != nullptr)
        *extras = mqirules::MessageExtras();
    if (layout.extrasLength > 0 && !decodeExtras(bytes + layout.dataOffset + layout.dataLength,
                                                 layout.extrasLength, extras, problem))
        return Status::DAMAGED;
    *dataOffset = layout.dataOffset;
    *dataLength = layout.dataLength;
    return Status::OK;
}

namespace {

// Reads up to length bytes at offset, fewer only at the end of the file.
Status readFully(int fd, char *into, size_t length, off_t offset, size_t *got, std::string *problem)
{
    *got = 0;
    // pread may return fewer bytes than asked for, so reading goes on until the buffer is full or
    // the file ends. A short count is no error here; callers compare *got with what they need.
    while (*got < length) {
        ssize_t n = pread(fd, into + *got, length - *got, offset + static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Status failed = Status::fromErrno(errno, "pread");
            *problem = failed.text();
            return failed;
        }
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    return Status::OK;
}

} // namespace

Status openMessageFile(int folderFd, const std::string &name, util::FileHandle *fd)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOFOLLOW
    // refuses a symbolic link.
    fd->reset(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd->valid())
        return Status::OK;
    // These errors mean that the name is a socket or a device without a driver, not a message, so
    // they count as damage and not as a failed system call.
    return errno == ENXIO || errno == ENODEV ? Status::DAMAGED
                                             : Status::fromErrno(errno, "openat " + name);
}

Status readMessagePreamble(int fd, MQMD *md, MessageLayout *layout, std::string *problem)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        Status failed = Status::fromErrno(errno, "fstat");
        *problem = failed.text();
        return failed;
    }
    // A FIFO opens without an error, so the type is checked before anything is read.
    if (!S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
        return Status::DAMAGED;
    }
    if (info.st_size > LARGEST_MESSAGE_FILE) {
        *problem = std::to_string(info.st_size) + " bytes, larger than any message may be";
        return Status::DAMAGED;
    }
    // Sized for the current header. A shorter file leaves have below that, and parsePreamble
    // decides whether it is enough for the version found.
    unsigned char preamble[MESSAGE_PREAMBLE_LENGTH];
    size_t have = 0;
    Status status =
        readFully(fd, reinterpret_cast<char *>(preamble), sizeof preamble, 0, &have, problem);
    if (status != Status::OK)
        return status;
    return parsePreamble(preamble, have, static_cast<unsigned long long>(info.st_size), md, layout,
                         problem);
}

Status readMessageExtras(int fd, const MessageLayout &layout, mqirules::MessageExtras *extras,
                         std::string *problem)
{
    *extras = mqirules::MessageExtras();
    if (layout.extrasLength == 0)
        return Status::OK;
    // parsePreamble has limited this length, so a damaged header cannot ask for a huge buffer.
    std::string bytes(layout.extrasLength, '\0');
    size_t have = 0;
    Status status =
        readFully(fd, &bytes[0], bytes.size(),
                  static_cast<off_t>(layout.dataOffset + layout.dataLength), &have, problem);
    if (status != Status::OK)
        return status;
    // The length was taken from the file's size, so a short read means that the file has shrunk
    // since.
    if (have != bytes.size()) {
        *problem = "truncated while being read";
        return Status::DAMAGED;
    }
    return decodeExtras(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), extras,
                        problem)
               ? Status::OK
               : Status::DAMAGED;
}

// Each piece reaches the sink before the checksum over the whole is known. What the sink received
// may be used only once this returns OK. A null sink only checks the data.
Status MessageData::pass(const Sink *sink)
{
    problem_.clear();
    // Empty data gives an empty buffer and no rounds of the loop, but its checksum is still
    // compared.
    piece_.resize(std::min(layout_.dataLength, PIECE));
    bool checked = hasChecksums(layout_.version);
    DataChecksum sum;
    size_t done = 0;
    while (done < layout_.dataLength) {
        size_t want = std::min(piece_.size(), layout_.dataLength - done);
        size_t got = 0;
        Status status = readFully(fd_, piece_.data(), want,
                                  static_cast<off_t>(layout_.dataOffset + done), &got, &problem_);
        if (status != Status::OK)
            return status;
        if (got < want) {
            problem_ = "truncated while being read";
            return Status::DAMAGED;
        }
        if (checked)
            sum.add(piece_.data(), got);
        if (sink != nullptr) {
            status = (*sink)(piece_.data(), got);
            // An error from the sink stops the reading and is returned without setting problem_.
            if (status != Status::OK)
                return status;
        }
        done += got;
    }
    if (checked && sum.value() != layout_.dataSum) {
        problem_ = "data checksum mismatch";
        return Status::DAMAGED;
    }
    return Status::OK;
}

Status MessageData::copyTo(const Sink &sink)
{
    return pass(&sink);
}

Status MessageData::readAll(std::string *data)
{
    // On failure data keeps the pieces read so far.
    data->clear();
    data->reserve(layout_.dataLength);
    Sink append = [&](const char *bytes, size_t length) {
        data->append(bytes, length);
        return Status();
    };
    return pass(&append);
}

// Reads the small parts first, so damaged extras are found before the data is loaded. *extras is
// written only on success, but *md and *data may already be filled when an error is returned.
Status readMessageFile(int fd, MQMD *md, std::string *data, std::string *problem,
                       mqirules::MessageExtras *extras)
{
    MessageLayout layout;
    Status status = readMessagePreamble(fd, md, &layout, problem);
    if (status != Status::OK)
        return status;
    mqirules::MessageExtras read;
    status = readMessageExtras(fd, layout, &read, problem);
    if (status != Status::OK)
        return status;
    MessageData reader(fd, layout);
    status = reader.readAll(data);
    if (status != Status::OK) {
        *problem = reader.problem();
        return status;
    }
    if (extras != nullptr)
        *extras = std::move(read);
    return Status::OK;
}

} // namespace localqm
