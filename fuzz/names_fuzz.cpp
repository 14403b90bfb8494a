// Fuzzes name validation and the name-to-file-name mapping: no name may
// map to a path outside its folder, and the mapping must be one to one.
#include "names.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    char field[localqm::NAME_LENGTH];
    for (size_t i = 0; i < sizeof field; i++)
        field[i] = i < size ? input[i] : ' ';
    std::string fromField;
    localqm::FieldName kind = localqm::nameFromField(field, sizeof field, &fromField);
    if (kind == localqm::FieldName::VALID && !localqm::isValidName(fromField))
        abort();

    std::string encoded = localqm::encodeName(input);
    if (encoded.find('/') != std::string::npos || (!encoded.empty() && encoded[0] == '.') ||
        encoded == "." || encoded == "..")
        abort();
    std::string decoded;
    bool decodes = localqm::decodeName(encoded, &decoded);
    if (decodes != localqm::isValidName(input) || (decodes && decoded != input))
        abort();

    if (localqm::decodeName(input, &decoded) &&
        (localqm::encodeName(decoded) != input || !localqm::isValidName(decoded)))
        abort();
    return 0;
}
