// A message's properties and content type, beside its descriptor: what
// brenquil-qm put gives (--property, --content-type) through a message
// handle, what a local queue keeps with a message, and what a broker's
// message carries as its application-properties and content-type.
//
// A put gives strings, integers and booleans.  A broker's message may hold
// any AMQP simple type; each is kept here as the JSON value that shows it
// with its type: an integer as a number, a float as a number, and the
// types JSON has none for under a tag naming the AMQP type
// ({"binary":"0a0b"}).
#ifndef BRENQUIL_MQIRULES_PROPERTIES_H
#define BRENQUIL_MQIRULES_PROPERTIES_H

#include "mqirules/provider.h"

#include <cstddef>
#include <string>
#include <vector>

namespace mqirules {

enum class PropertyType {
    STRING = BRENQUIL_PROPERTY_STRING,
    INTEGER = BRENQUIL_PROPERTY_INTEGER,
    BOOLEAN = BRENQUIL_PROPERTY_BOOLEAN,
    NUL,    // an AMQP null
    NUMBER, // text is a JSON number: a ulong past INTEGER's range, a float
};

struct Property {
    std::string name;
    PropertyType type = PropertyType::STRING;
    std::string text;      // STRING: UTF-8 as it came; NUMBER: the number
    long long integer = 0; // INTEGER
    bool boolean = false;  // BOOLEAN
    // The AMQP type of a value that JSON has no type for, shown as
    // {"TAG":value}: binary, uuid, symbol, char, timestamp, decimal32,
    // decimal64, decimal128, a float or double that is no number, and amqp
    // (the encoding of a value of no simple type, which a sender should not
    // send).  Empty for a value of JSON's own types.
    std::string tag;

    bool operator==(const Property &other) const;
};

struct MessageExtras {
    std::vector<Property> properties;
    std::string contentType; // empty for none

    bool empty() const { return properties.empty() && contentType.empty(); }
    bool operator==(const MessageExtras &other) const;
};

// The most bytes a put's property names, string values and content type
// take together: a local queue keeps them in each message file.
const size_t LARGEST_EXTRAS_LENGTH = 65536;

// The descriptor's fields travel to a broker as properties of these
// prefixes (the two message forms, amqp/message_map.h), and are read back
// from either: no property of a put may be named so.
const char *const FIELD_PROPERTY_PREFIXES[] = {"brenquil_", "brenquil."};
bool isFieldPropertyName(const std::string &name);

// Why a put cannot give this, in words; empty when it can.
std::string propertyNameProblem(const std::string &name);
std::string contentTypeProblem(const std::string &contentType);
// Everything a put gives at once: each name and value, no name twice,
// the types a put gives, within LARGEST_EXTRAS_LENGTH.
std::string extrasProblem(const MessageExtras &extras);

// The additions of the provider interface, as this holds them.
MessageExtras extrasOf(const BrenquilPutAdditions &additions);

} // namespace mqirules

#endif
