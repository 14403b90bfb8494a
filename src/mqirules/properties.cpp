/*
 * Decides whether the properties and content type of a put are acceptable, and copies them out of
 * the provider interface's pointer-and-length form. Each check returns the problem in words, or an
 * empty string when there is none. extrasProblem runs the single checks in turn and stops at the
 * first problem, then weighs the total size. extrasOf only converts and judges nothing, so its
 * result still has to go through extrasProblem.
 */
#include "mqirules/properties.h"

#include "util/utf8.h"

#include <cstring>
#include <set>

namespace mqirules {

namespace {

// A token of a media type's name (RFC 2045's, without its specials).
bool isTokenCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$&-^_.+'*%`|~", c) != nullptr;
}

// How much of text from at is a token.
size_t tokenLength(const std::string &text, size_t at)
{
    size_t end = at;
    while (end < text.size() && isTokenCharacter(text[end]))
        end++;
    return end - at;
}

} // namespace

// Compares every field, also those the type does not use: a value left in an unused field makes
// two properties differ.
bool Property::operator==(const Property &other) const
{
    return name == other.name && type == other.type && text == other.text &&
           integer == other.integer && boolean == other.boolean && tag == other.tag;
}

bool MessageExtras::operator==(const MessageExtras &other) const
{
    return properties == other.properties && contentType == other.contentType;
}

bool isFieldPropertyName(const std::string &name)
{
    for (const char *prefix : FIELD_PROPERTY_PREFIXES) {
        // A name shorter than the prefix compares unequal, so "brenquil" alone is allowed. The
        // match is case-sensitive.
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

std::string propertyNameProblem(const std::string &name)
{
    if (name.empty())
        return "a property needs a name";
    if (!util::isValidUtf8(name))
        return "a property's name is UTF-8 text";
    if (isFieldPropertyName(name)) {
        return "names beginning brenquil_ or brenquil. are the message descriptor's own fields, "
               "which brenquil sends and reads back";
    }
    return "";
}

// type/subtype, then parameters, all printable ASCII: an AMQP symbol.
std::string contentTypeProblem(const std::string &contentType)
{
    // For "text/plain; charset=utf-8" type is 4, subtype 5 and rest 10, where the ';' stands.
    // Without a '/' right after the type, subtype stays 0 and the whole is refused.
    size_t type = tokenLength(contentType, 0);
    size_t subtype = type < contentType.size() && contentType[type] == '/'
                         ? tokenLength(contentType, type + 1)
                         : 0;
    // This loop also refuses a NUL, which strchr in isTokenCharacter matches as the end of its
    // list.
    bool printable = true;
    for (char c : contentType)
        printable = printable && c >= ' ' && c < 0x7F;
    // rest can lie past the end, as for "text" (5 in a string of 4), hence the bound before it is
    // used as an index. What follows the ';' or blank is checked only for being printable.
    size_t rest = type + 1 + subtype;
    if (type == 0 || subtype == 0 || !printable ||
        (rest < contentType.size() && contentType[rest] != ';' && contentType[rest] != ' '))
        return "a content type is TYPE/SUBTYPE, then any parameters, in printable ASCII";
    return "";
}

std::string extrasProblem(const MessageExtras &extras)
{
    // Counts bytes: the content type, each name and each string value. An integer or boolean adds
    // only its name, so a type of 10 bytes with n="abc" makes 14.
    size_t length = extras.contentType.size();
    if (!extras.contentType.empty()) {
        std::string problem = contentTypeProblem(extras.contentType);
        if (!problem.empty())
            return problem;
    }
    std::set<std::string> names;
    for (const Property &property : extras.properties) {
        std::string problem = propertyNameProblem(property.name);
        if (!problem.empty())
            return problem + " (" + property.name + ")";
        if (!names.insert(property.name).second)
            return "the property " + property.name + " is given twice";
        // A broker's message may hold tagged values, nulls and other numbers, but a put may not
        // give them.
        if (!property.tag.empty() ||
            (property.type != PropertyType::STRING && property.type != PropertyType::INTEGER &&
             property.type != PropertyType::BOOLEAN))
            return "the property " + property.name + " is no string, integer or boolean";
        if (property.type == PropertyType::STRING && !util::isValidUtf8(property.text))
            return "the property " + property.name + "'s value is no UTF-8 text";
        length += property.name.size() +
                  (property.type == PropertyType::STRING ? property.text.size() : 0);
    }
    // Exactly LARGEST_EXTRAS_LENGTH bytes still pass.
    if (length > LARGEST_EXTRAS_LENGTH) {
        return "the properties and content type take " + std::to_string(length) +
               " bytes, more than the " + std::to_string(LARGEST_EXTRAS_LENGTH) +
               " a message holds";
    }
    return "";
}

// Follows the pointers as far as the lengths say, so additionsProblem checks pointers and types
// before it calls this. The correlation-id is not carried over.
MessageExtras extrasOf(const BrenquilPutAdditions &additions)
{
    MessageExtras extras;
    if (additions.contentTypeLength > 0)
        extras.contentType.assign(additions.contentType, additions.contentTypeLength);
    for (size_t i = 0; i < additions.propertyCount; i++) {
        const BrenquilProperty &given = additions.properties[i];
        Property property;
        property.name.assign(given.name, given.nameLength);
        // The cast holds because the first three PropertyType values are defined as the provider's
        // constants.
        property.type = static_cast<PropertyType>(given.type);
        if (given.textLength > 0)
            property.text.assign(given.text, given.textLength);
        if (given.type == BRENQUIL_PROPERTY_INTEGER)
            property.integer = given.integer;
        // A boolean travels in the integer field. It moves to boolean here and integer stays 0, so
        // a property that went through PutHandle compares equal to one that was set directly.
        property.boolean = given.type == BRENQUIL_PROPERTY_BOOLEAN && given.integer != 0;
        extras.properties.push_back(property);
    }
    return extras;
}

} // namespace mqirules
