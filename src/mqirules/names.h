// Queue and queue manager names, and their mapping to file names.
#ifndef BRENQUIL_MQIRULES_NAMES_H
#define BRENQUIL_MQIRULES_NAMES_H

#include <cstddef>
#include <string>

namespace mqirules {

const size_t NAME_LENGTH = 48;

bool isValidName(const std::string &name);

enum class FieldName { EMPTY, VALID, INVALID };

// A name in a fixed field ends at the first blank or NUL; blanks may only
// pad it.  Sets *name to the characters before that end.
FieldName nameFromField(const char *field, size_t width, std::string *name);

// Text padded with blanks to a full field, or cut to it.
void nameToField(const std::string &name, char *field, size_t width);

// Only letters, digits and '_' stand as they are; every other byte becomes
// %XX.  The result holds no '/', never starts with '.', and maps back to
// exactly one name.
std::string encodeName(const std::string &name);
bool decodeName(const std::string &encoded, std::string *name);

} // namespace mqirules

#endif
