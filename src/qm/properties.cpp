/*
 * Turns a --property argument into a typed property, and properties back into JSON text. Parsing
 * splits name from value, checks the name, then picks the type from the separator and the value's
 * form. The JSON side builds from the inside out: a value, the object of properties, then the
 * members added to a message's line.
 */
#include "qm/properties.h"

#include "qm/encodings.h"
#include "util/utf8.h"

#include <cerrno>
#include <cstdlib>

namespace qm {

namespace {

const char TYPED[] = ":=";

// The characters are checked first because strtoll would also take leading blanks, a plus sign or
// trailing text. An empty text and a lone "-" both fail the size test.
bool parseInteger(const std::string &text, long long *value)
{
    size_t digits = text.compare(0, 1, "-") == 0 ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number. 9223372036854775808 gives ERANGE and is refused.
    errno = 0;
    *value = strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}

std::string bytesJson(const std::string &bytes)
{
    return jsonString(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::string valueJson(const mqirules::Property &property)
{
    using mqirules::PropertyType;
    std::string value;
    switch (property.type) {
    case PropertyType::STRING:
        value = bytesJson(property.text);
        break;
    case PropertyType::INTEGER:
        value = std::to_string(property.integer);
        break;
    case PropertyType::BOOLEAN:
        value = property.boolean ? "true" : "false";
        break;
    case PropertyType::NUL:
        value = "null";
        break;
    // Written without quotes, so the text must already be a valid JSON number.
    case PropertyType::NUMBER:
        value = property.text;
        break;
    }
    // A tag wraps the value: tag "timestamp" with integer 5 gives {"timestamp":5}.
    return property.tag.empty() ? value : "{" + bytesJson(property.tag) + ":" + value + "}";
}

} // namespace

bool parsePropertyOption(const std::string &given, mqirules::Property *property,
                         std::string *problem)
{
    // The first = splits, so a=b=c is name a with text b=c.
    size_t equals = given.find('=');
    if (equals == std::string::npos) {
        *problem = "--property takes NAME=TEXT for a string, NAME:=VALUE for an integer or for "
                   "true or false";
        return false;
    }
    // For n:=5, equals is 2 and the compare starts at 1. The equals > 0 test keeps equals - 1 from
    // wrapping when the argument starts with =.
    bool typed = equals > 0 && given.compare(equals - 1, 2, TYPED) == 0;
    // Filled apart from *property, which stays untouched on a refusal.
    mqirules::Property parsed;
    parsed.name = given.substr(0, typed ? equals - 1 : equals);
    std::string value = given.substr(equals + 1);
    std::string wrong = mqirules::propertyNameProblem(parsed.name);
    if (!wrong.empty()) {
        *problem = "--property " + given + ": " + wrong;
        return false;
    }
    if (!typed) {
        parsed.text = value;
        if (!util::isValidUtf8(value)) {
            *problem = "--property " + parsed.name + "=TEXT takes UTF-8 text";
            return false;
        }
    } else if (value == "true" || value == "false") {
        parsed.type = mqirules::PropertyType::BOOLEAN;
        parsed.boolean = value == "true";
    } else if (parseInteger(value, &parsed.integer)) {
        parsed.type = mqirules::PropertyType::INTEGER;
    } else {
        *problem = "--property " + parsed.name +
                   ":=VALUE takes an integer from -9223372036854775808 to 9223372036854775807, "
                   "true or false (a string is " +
                   parsed.name + "=TEXT)";
        return false;
    }
    *property = parsed;
    return true;
}

std::string propertiesJson(const std::vector<mqirules::Property> &properties)
{
    std::string json = "{";
    for (const mqirules::Property &property : properties)
        json += (json.size() > 1 ? "," : "") + bytesJson(property.name) + ":" + valueJson(property);
    return json + "}";
}

// Each member brings its own leading comma, so the result must follow a member already written.
std::string extrasJson(const mqirules::MessageExtras &extras, const std::string &subject)
{
    std::string members;
    if (!extras.contentType.empty())
        members += ",\"ContentType\":" + bytesJson(extras.contentType);
    if (!subject.empty())
        members += ",\"Subject\":" + bytesJson(subject);
    if (!extras.properties.empty())
        members += ",\"Properties\":" + propertiesJson(extras.properties);
    return members;
}

} // namespace qm
