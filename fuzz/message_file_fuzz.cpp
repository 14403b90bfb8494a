// Fuzzes the message file reader with arbitrary file images.
#include "localqm/message_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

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
    return 0;
}
