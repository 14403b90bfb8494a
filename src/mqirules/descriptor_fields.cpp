/*
 * Keeps a constant table that describes where each MQMD field lies and how to read it, so that
 * callers can walk or look up fields without naming them in code. descriptorFields lends the whole
 * table as a range and findDescriptorField one row of it; both point into static storage, so
 * nothing is to be freed.
 */
#include "mqirules/descriptor_fields.h"

#include <cstring>

namespace mqirules {

namespace {

// Name, offset and length all come from the one field given, so a row cannot disagree with the
// structure.
#define MD_FIELD(field, kind)                                                                      \
    {                                                                                              \
#field, offsetof(MQMD, field), sizeof(MQMD::field), kind                                   \
    }
const DescriptorField FIELDS[] = {
    MD_FIELD(StrucId, FieldKind::CHARS),          MD_FIELD(Version, FieldKind::NUMBER),
    MD_FIELD(Report, FieldKind::NUMBER),          MD_FIELD(MsgType, FieldKind::NUMBER),
    MD_FIELD(Expiry, FieldKind::NUMBER),          MD_FIELD(Feedback, FieldKind::NUMBER),
    MD_FIELD(Encoding, FieldKind::NUMBER),        MD_FIELD(CodedCharSetId, FieldKind::NUMBER),
    MD_FIELD(Format, FieldKind::CHARS),           MD_FIELD(Priority, FieldKind::NUMBER),
    MD_FIELD(Persistence, FieldKind::NUMBER),     MD_FIELD(MsgId, FieldKind::BYTES),
    MD_FIELD(CorrelId, FieldKind::BYTES),         MD_FIELD(BackoutCount, FieldKind::NUMBER),
    MD_FIELD(ReplyToQ, FieldKind::CHARS),         MD_FIELD(ReplyToQMgr, FieldKind::CHARS),
    MD_FIELD(UserIdentifier, FieldKind::CHARS),   MD_FIELD(AccountingToken, FieldKind::BYTES),
    MD_FIELD(ApplIdentityData, FieldKind::CHARS), MD_FIELD(PutApplType, FieldKind::NUMBER),
    MD_FIELD(PutApplName, FieldKind::CHARS),      MD_FIELD(PutDate, FieldKind::CHARS),
    MD_FIELD(PutTime, FieldKind::CHARS),          MD_FIELD(ApplOriginData, FieldKind::CHARS),
    MD_FIELD(GroupId, FieldKind::BYTES),          MD_FIELD(MsgSeqNumber, FieldKind::NUMBER),
    MD_FIELD(Offset, FieldKind::NUMBER),          MD_FIELD(MsgFlags, FieldKind::NUMBER),
    MD_FIELD(OriginalLength, FieldKind::NUMBER),
};
#undef MD_FIELD

} // namespace

MQLONG DescriptorField::number(const MQMD &md) const
{
    // Copied bytewise, as the field is reached through a byte pointer.
    MQLONG value;
    memcpy(&value, in(md), sizeof value);
    return value;
}

// For NUMBER fields alone: it writes sizeof(MQLONG) bytes whatever the row's length, and would
// overwrite half of the 8-byte Format.
void DescriptorField::setNumber(MQMD *md, MQLONG value) const
{
    memcpy(in(md), &value, sizeof value);
}

DescriptorFields descriptorFields()
{
    return {FIELDS, sizeof FIELDS / sizeof FIELDS[0]};
}

// The match is exact, case included: "MsgId" is found, "msgid" is not.
const DescriptorField *findDescriptorField(const std::string &name)
{
    for (const DescriptorField &field : FIELDS) {
        if (name == field.name)
            return &field;
    }
    return nullptr;
}

} // namespace mqirules
