// Fuzzes the message file reader with arbitrary file images: the parser of
// a whole image, and the reader a get streams a file through, which must
// agree with it on every image.
#include "localqm/message_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The image as a file, read as a get reads one: its extras first, then
// its data.
util::Status streamed(const uint8_t *data, size_t size, std::string *read,
                      mqirules::MessageExtras *extras)
{
    static int fd = memfd_create("message", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    MQMD md;
    localqm::MessageLayout layout;
    std::string problem;
    util::Status status = localqm::readMessagePreamble(fd, &md, &layout, &problem);
    if (status == util::Status::OK)
        status = localqm::readMessageExtras(fd, layout, extras, &problem);
    if (status != util::Status::OK) {
        if (problem.empty())
            abort();
        return status;
    }
    localqm::MessageData message(fd, layout);
    status = message.copyTo([&](const char *bytes, size_t length) {
        read->append(bytes, length);
        return util::Status();
    });
    if (status != util::Status::OK && (!message.damaged() || message.problem().empty()))
        abort();
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MQMD md;
    size_t dataOffset = 0;
    size_t dataLength = 0;
    std::string problem;
    mqirules::MessageExtras extras;
    util::Status status =
        localqm::parseMessage(data, size, &md, &dataOffset, &dataLength, &problem, &extras);
    if (status == util::Status::OK) {
        if (dataOffset + dataLength > size)
            abort();
        // Extras read are the bytes after the data, to the last.
        std::string after(reinterpret_cast<const char *>(data) + dataOffset + dataLength,
                          size - dataOffset - dataLength);
        if (!extras.empty() && localqm::encodeExtras(extras) != after)
            abort();
    } else if (status != util::Status::DAMAGED || problem.empty()) {
        abort();
    }
    std::string read;
    mqirules::MessageExtras readExtras;
    util::Status fromFile = streamed(data, size, &read, &readExtras);
    if (fromFile.code() != status.code())
        abort();
    if (status == util::Status::OK &&
        (read != std::string(reinterpret_cast<const char *>(data) + dataOffset, dataLength) ||
         localqm::encodeExtras(readExtras) != localqm::encodeExtras(extras)))
        abort();
    return 0;
}
