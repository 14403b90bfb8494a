// Fuzzes name validation and the name-to-file-name mapping: no name may
// map to a path outside its folder, and the mapping must be one to one.
#include "mqirules/names.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);

    char field[mqirules::NAME_LENGTH];
    for (size_t i = 0; i < sizeof field; i++)
        field[i] = i < size ? input[i] : ' ';
    std::string fromField;
    mqirules::FieldName kind = mqirules::nameFromField(field, sizeof field, &fromField);
    if (kind == mqirules::FieldName::VALID && !mqirules::isValidName(fromField))
        abort();

    std::string encoded = mqirules::encodeName(input);
    if (encoded.find('/') != std::string::npos || (!encoded.empty() && encoded[0] == '.') ||
        encoded == "." || encoded == "..")
        abort();
    std::string decoded;
    bool decodes = mqirules::decodeName(encoded, &decoded);
    if (decodes != mqirules::isValidName(input) || (decodes && decoded != input))
        abort();

    if (mqirules::decodeName(input, &decoded) &&
        (mqirules::encodeName(decoded) != input || !mqirules::isValidName(decoded)))
        abort();
    return 0;
}
