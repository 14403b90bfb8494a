// The default initialisers hold the published default of every field.
// (Sizes and offsets are checked when mqi.h compiles.)
#include "mqi/mqi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// MQI character fields have a fixed length and no terminating NUL, so the length is passed in.
// That also keeps embedded NULs in the result: a 48-byte field holding five characters gives a
// string of size 48, not 5.
std::string chars(const char *field, size_t length)
{
    return std::string(field, length);
}

// Checks raw bytes, so one helper serves character arrays, integers and pointers alike. It stops
// at the first non-zero byte, and a length of 0 gives true.
bool allZero(const void *field, size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(field);
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Takes the address and size of the expression itself, so pass the struct member and not a pointer
// to it: sizeof would then measure the pointer. The member's name is added to a failure, because
// allZero reports only true or false.
#define EXPECT_ZERO(field) EXPECT_TRUE(allZero(&(field), sizeof(field))) << #field

TEST(MqiDefaults, ObjectDescriptor)
{
    MQOD od = MQOD_DEFAULT;
    EXPECT_EQ(chars(od.StrucId, 4), "OD  ");
    EXPECT_EQ(od.Version, 1);
    EXPECT_EQ(od.ObjectType, 1);
    EXPECT_ZERO(od.ObjectName);
    EXPECT_ZERO(od.ObjectQMgrName);
    // The five characters of the pattern are followed by 43 NULs, 5 + 43 = 48, so this checks the
    // padding as well as the text.
    EXPECT_EQ(chars(od.DynamicQName, 48), std::string("AMQ.*") + std::string(43, '\0'));
    EXPECT_ZERO(od.AlternateUserId);
    EXPECT_ZERO(od.RecsPresent);
    EXPECT_ZERO(od.KnownDestCount);
    EXPECT_ZERO(od.UnknownDestCount);
    EXPECT_ZERO(od.InvalidDestCount);
    EXPECT_ZERO(od.ObjectRecOffset);
    EXPECT_ZERO(od.ResponseRecOffset);
    EXPECT_ZERO(od.ObjectRecPtr);
    EXPECT_ZERO(od.ResponseRecPtr);
    EXPECT_ZERO(od.AlternateSecurityId);
    EXPECT_ZERO(od.ResolvedQName);
    EXPECT_ZERO(od.ResolvedQMgrName);
    // The three variable-length string descriptors share one default. It is not all zero, as
    // VSCCSID is -3, so EXPECT_ZERO on a whole descriptor would fail and the members are compared
    // one by one.
    for (const MQCHARV *string : {&od.ObjectString, &od.SelectionString, &od.ResObjectString}) {
        EXPECT_EQ(string->VSPtr, nullptr);
        EXPECT_EQ(string->VSOffset, 0);
        EXPECT_EQ(string->VSBufSize, 0);
        EXPECT_EQ(string->VSLength, 0);
        EXPECT_EQ(string->VSCCSID, -3);
    }
    EXPECT_EQ(od.ResolvedType, 0);
}

TEST(MqiDefaults, MessageDescriptor)
{
    MQMD md = MQMD_DEFAULT;
    EXPECT_EQ(chars(md.StrucId, 4), "MD  ");
    EXPECT_EQ(md.Version, 1);
    EXPECT_EQ(md.Report, 0);
    EXPECT_EQ(md.MsgType, 8);
    EXPECT_EQ(md.Expiry, -1);
    EXPECT_EQ(md.Feedback, 0);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(md.CodedCharSetId, 0);
    // The default format is eight blanks, not NULs, so it is compared as text. The name fields
    // further down are NUL-filled and go through EXPECT_ZERO.
    EXPECT_EQ(chars(md.Format, 8), "        ");
    EXPECT_EQ(md.Priority, -1);
    EXPECT_EQ(md.Persistence, 2);
    EXPECT_ZERO(md.MsgId);
    EXPECT_ZERO(md.CorrelId);
    EXPECT_ZERO(md.BackoutCount);
    EXPECT_ZERO(md.ReplyToQ);
    EXPECT_ZERO(md.ReplyToQMgr);
    EXPECT_ZERO(md.UserIdentifier);
    EXPECT_ZERO(md.AccountingToken);
    EXPECT_ZERO(md.ApplIdentityData);
    EXPECT_EQ(md.PutApplType, 0);
    EXPECT_ZERO(md.PutApplName);
    EXPECT_ZERO(md.PutDate);
    EXPECT_ZERO(md.PutTime);
    EXPECT_ZERO(md.ApplOriginData);
    EXPECT_ZERO(md.GroupId);
    EXPECT_EQ(md.MsgSeqNumber, 1);
    EXPECT_EQ(md.Offset, 0);
    EXPECT_EQ(md.MsgFlags, 0);
    EXPECT_EQ(md.OriginalLength, -1);
}

TEST(MqiDefaults, PutMessageOptions)
{
    MQPMO pmo = MQPMO_DEFAULT;
    // Structure identifiers are blank-padded to four characters: three letters here take one
    // blank, where OD and MD take two.
    EXPECT_EQ(chars(pmo.StrucId, 4), "PMO ");
    EXPECT_EQ(pmo.Version, 1);
    EXPECT_EQ(pmo.Options, 0);
    EXPECT_EQ(pmo.Timeout, -1);
    EXPECT_EQ(pmo.Context, 0);
    EXPECT_ZERO(pmo.KnownDestCount);
    EXPECT_ZERO(pmo.UnknownDestCount);
    EXPECT_ZERO(pmo.InvalidDestCount);
    EXPECT_ZERO(pmo.ResolvedQName);
    EXPECT_ZERO(pmo.ResolvedQMgrName);
    EXPECT_ZERO(pmo.RecsPresent);
    EXPECT_ZERO(pmo.PutMsgRecFields);
    EXPECT_ZERO(pmo.PutMsgRecOffset);
    EXPECT_ZERO(pmo.ResponseRecOffset);
    EXPECT_ZERO(pmo.PutMsgRecPtr);
    EXPECT_ZERO(pmo.ResponseRecPtr);
    EXPECT_ZERO(pmo.OriginalMsgHandle);
    EXPECT_ZERO(pmo.NewMsgHandle);
    EXPECT_EQ(pmo.Action, 0);
    EXPECT_EQ(pmo.PubLevel, 9);
}

TEST(MqiDefaults, ConstantsTheProgramSends)
{
    // The options are separate bits, 0x10 and 0x2000, so combining them with OR must give exactly
    // 0x2010.
    EXPECT_EQ(MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, 0x2010);
    EXPECT_EQ(std::string(MQFMT_STRING), "MQSTR   ");
    EXPECT_EQ(std::string(MQFMT_NONE), "        ");
    // The length is given because a std::string built from these constants, as done for the
    // formats above, would stop at the first zero byte and prove nothing about the rest.
    EXPECT_TRUE(allZero(MQMI_NONE, MQ_MSG_ID_LENGTH));
    EXPECT_TRUE(allZero(MQCI_NONE, MQ_CORREL_ID_LENGTH));
    EXPECT_EQ(MQRC_ALREADY_CONNECTED, 2002);
    EXPECT_EQ(MQCC_FAILED, 2);
}

} // namespace
