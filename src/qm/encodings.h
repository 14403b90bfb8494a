// How brenquil-qm shows a message: its descriptor field by field, and its
// data as text, a hex dump, hex or base64, for people or as JSON.
#ifndef BRENQUIL_QM_ENCODINGS_H
#define BRENQUIL_QM_ENCODINGS_H

#include "mqi.h"

#include <cstddef>
#include <string>

namespace qm {

enum class DataShown { NONE, TEXT, HEX, BASE64 };

std::string hexOf(const unsigned char *bytes, size_t length);
std::string base64Of(const unsigned char *bytes, size_t length);
// A JSON string literal, quotes included.
std::string jsonString(const unsigned char *bytes, size_t length);

void printMessageText(size_t number, const std::string &file, const MQMD &md,
                      const std::string &data, DataShown shown);
void printMessageJson(const MQMD &md, const std::string &data, DataShown shown);

} // namespace qm

#endif
