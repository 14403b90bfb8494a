// The message descriptor's fields (MQMD version 2) by name, in layout
// order: the one list that browse shows, get --json writes and a broker's
// application properties carry.
#ifndef BRENQUIL_MQIRULES_DESCRIPTOR_FIELDS_H
#define BRENQUIL_MQIRULES_DESCRIPTOR_FIELDS_H

#include "mqi/mqi.h"

#include <cstddef>
#include <string>

namespace mqirules {

enum class FieldKind { NUMBER, CHARS, BYTES };

struct DescriptorField {
    const char *name;
    size_t offset;
    size_t length;
    FieldKind kind;

    const unsigned char *in(const MQMD &md) const
    {
        return reinterpret_cast<const unsigned char *>(&md) + offset;
    }
    unsigned char *in(MQMD *md) const { return reinterpret_cast<unsigned char *>(md) + offset; }
    // A NUMBER field's value.
    MQLONG number(const MQMD &md) const;
    void setNumber(MQMD *md, MQLONG value) const;
};

struct DescriptorFields {
    const DescriptorField *first;
    size_t count;
    const DescriptorField *begin() const { return first; }
    const DescriptorField *end() const { return first + count; }
};
DescriptorFields descriptorFields();
// Null for a name that is no field's.
const DescriptorField *findDescriptorField(const std::string &name);

} // namespace mqirules

#endif
