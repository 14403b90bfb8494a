// How brenquil-qm shows a message: its descriptor field by field, and its
// data as text, a hex dump, hex or base64, for people or as JSON.
#ifndef BRENQUIL_QM_ENCODINGS_H
#define BRENQUIL_QM_ENCODINGS_H

#include "mqi/mqi.h"
#include "mqirules/properties.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace qm {

enum class DataShown { NONE, TEXT, HEX, BASE64 };

// An id as a script gives one: its 2 * length hex digits, or a text of 1 to
// length characters that print (no blank, and no colon, which a broker's
// TYPE:VALUE has), padded with NULs as an MQI program's fixed byte field is.
bool idFromText(const std::string &text, unsigned char *bytes, size_t length);
std::string base64Of(const unsigned char *bytes, size_t length);
// A JSON string literal, quotes included, of bytes that need not be text:
// well-formed UTF-8 as the same characters, with only what JSON requires
// escaped; any other byte as the character of that value (\u0000 to
// \u00ff), so that nothing is lost.
std::string jsonString(const unsigned char *bytes, size_t length);

// jsonString of UTF-8 text: the same characters.
std::string jsonText(const std::string &utf8);
// A path as JSON members: "File", and where the path is no UTF-8 (its
// File then stands for bytes it cannot hold) "FileBase64", its bytes
// exactly, so that a script can name the file.
std::string fileJson(const std::string &path);

// extras: the message's properties and content type (qm/properties.h).
// limit: the most bytes of data shown (0: all), the rest said in a line
// of its own; forTerminal: text with its control characters as \xHH.
void printMessageText(size_t number, const std::string &file, const MQMD &md,
                      const std::string &data, DataShown shown,
                      const mqirules::MessageExtras &extras = mqirules::MessageExtras(),
                      size_t limit = 0, bool forTerminal = false);
// One line, newline included; with DataShown::TEXT the data must be valid
// UTF-8.
std::string messageJson(const MQMD &md, const std::string &data, DataShown shown,
                        const mqirules::MessageExtras &extras = mqirules::MessageExtras());
void printMessageJson(FILE *out, const MQMD &md, const std::string &data, DataShown shown,
                      const mqirules::MessageExtras &extras = mqirules::MessageExtras());
// The same line as DataShown::NONE gives, for data no longer at hand;
// more: members to add after DataLength, each as ,"Name":value.
std::string descriptorLine(const MQMD &md, size_t dataLength, const std::string &more = "");
void printDescriptorJson(FILE *out, const MQMD &md, size_t dataLength,
                         const std::string &more = "");

} // namespace qm

#endif
