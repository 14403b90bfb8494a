/*
 * The Message Queue Interface as this program uses it: elementary types,
 * the MQCHARV, MQOD, MQMD and MQPMO structures with their default
 * initialisers, the constants, and the five calls.
 *
 * Every structure is declared at its full published layout for Linux on
 * x86-64 (LP64), so that a real MQ client library, which reads them by that
 * layout, sees every field where it expects it.  The checks at the end of
 * this file refuse to compile a layout that has slipped.
 */
#ifndef BRENQUIL_MQI_H
#define BRENQUIL_MQI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Elementary types */
typedef int32_t MQLONG;
/* Like MQLONG, this is four bytes wide, while C's long is eight on LP64. Callers therefore cast to
   long before printing with %ld. */
typedef uint32_t MQULONG;
typedef int64_t MQINT64;
typedef char MQCHAR;
typedef unsigned char MQBYTE;
/* Connection and object handles are plain 32-bit integers, so the compiler does not notice if one
   is passed in place of the other. Message handles are 64-bit. */
typedef MQLONG MQHCONN;
typedef MQLONG MQHOBJ;
typedef MQINT64 MQHMSG;
typedef void *MQPTR;

/* The character arrays are fixed-width fields, not C strings. A value that fills its field has no
   terminator, so reads and copies need an explicit bound. */
typedef MQCHAR MQCHAR4[4];
typedef MQCHAR MQCHAR8[8];
typedef MQCHAR MQCHAR12[12];
typedef MQCHAR MQCHAR28[28];
typedef MQCHAR MQCHAR32[32];
typedef MQCHAR MQCHAR48[48];
/* Byte arrays hold binary values in which a zero byte is ordinary content, so use memcpy and
   memcmp on them, not string functions. */
typedef MQBYTE MQBYTE24[24];
typedef MQBYTE MQBYTE32[32];
typedef MQBYTE MQBYTE40[40];

typedef MQLONG *PMQLONG;
typedef MQCHAR *PMQCHAR;
/* MQOPEN and MQPUT take their descriptors through this type, so passing the wrong structure still
   compiles. */
typedef void *PMQVOID;
typedef MQHCONN *PMQHCONN;
typedef MQHOBJ *PMQHOBJ;

/* Lengths */
#define MQ_Q_NAME_LENGTH 48
/* Equal to the queue name length, which lets one copy routine serve both kinds of name. */
#define MQ_Q_MGR_NAME_LENGTH 48
#define MQ_MSG_ID_LENGTH 24
#define MQ_CORREL_ID_LENGTH 24
#define MQ_FORMAT_LENGTH 8
#define MQ_USER_ID_LENGTH 12
#define MQ_PUT_APPL_NAME_LENGTH 28
#define MQ_PUT_DATE_LENGTH 8
#define MQ_PUT_TIME_LENGTH 8

/* Completion codes */
#define MQCC_OK 0
/* The call did its work with a reservation, and the reason code says which. Testing for
   MQCC_FAILED lets this through; testing for anything but MQCC_OK does not. */
#define MQCC_WARNING 1
#define MQCC_FAILED 2

/* Reason codes */
#define MQRC_NONE 0
#define MQRC_ALREADY_CONNECTED 2002
#define MQRC_BUFFER_ERROR 2004
#define MQRC_BUFFER_LENGTH_ERROR 2005
#define MQRC_CONNECTION_BROKEN 2009
#define MQRC_HCONN_ERROR 2018
#define MQRC_HOBJ_ERROR 2019
#define MQRC_MD_ERROR 2026
#define MQRC_MISSING_REPLY_TO_Q 2027
#define MQRC_MSG_TYPE_ERROR 2029
#define MQRC_MSG_TOO_BIG_FOR_Q 2030
#define MQRC_MSG_TOO_BIG_FOR_Q_MGR 2031
#define MQRC_NOT_AUTHORIZED 2035
#define MQRC_NOT_OPEN_FOR_OUTPUT 2039
#define MQRC_OBJECT_TYPE_ERROR 2043
#define MQRC_OD_ERROR 2044
#define MQRC_OPTION_NOT_VALID_FOR_TYPE 2045
#define MQRC_OPTIONS_ERROR 2046
#define MQRC_PERSISTENCE_ERROR 2047
#define MQRC_PRIORITY_ERROR 2050
#define MQRC_PUT_INHIBITED 2051
#define MQRC_Q_FULL 2053
#define MQRC_Q_SPACE_NOT_AVAILABLE 2056
#define MQRC_Q_MGR_NAME_ERROR 2058
#define MQRC_Q_MGR_NOT_AVAILABLE 2059
#define MQRC_REPORT_OPTIONS_ERROR 2061
#define MQRC_STORAGE_NOT_AVAILABLE 2071
#define MQRC_UNKNOWN_OBJECT_NAME 2085
#define MQRC_UNKNOWN_REMOTE_Q_MGR 2087
#define MQRC_RESOURCE_PROBLEM 2102
#define MQRC_OBJECT_NAME_ERROR 2152
#define MQRC_Q_MGR_QUIESCING 2161
#define MQRC_Q_MGR_STOPPING 2162
#define MQRC_PMO_ERROR 2173
#define MQRC_UNEXPECTED_ERROR 2195
#define MQRC_MSG_TOO_BIG_FOR_CHANNEL 2218
#define MQRC_SSL_INITIALIZATION_ERROR 2393
#define MQRC_CHANNEL_NOT_AVAILABLE 2537
#define MQRC_HOST_NOT_AVAILABLE 2538
#define MQRC_CHANNEL_CONFIG_ERROR 2539

/* Open and close options */
#define MQOO_INPUT_AS_Q_DEF 0x00000001
/* Open options are single bits to be combined with OR. For example, MQOO_OUTPUT |
   MQOO_FAIL_IF_QUIESCING is 0x2010. */
#define MQOO_INPUT_SHARED 0x00000002
#define MQOO_INPUT_EXCLUSIVE 0x00000004
#define MQOO_BROWSE 0x00000008
#define MQOO_OUTPUT 0x00000010
#define MQOO_INQUIRE 0x00000020
#define MQOO_SET 0x00000040
#define MQOO_FAIL_IF_QUIESCING 0x00002000
#define MQCO_NONE 0x00000000

/* Put-message options */
#define MQPMO_NONE 0x00000000
/* Syncpoint and no-syncpoint exclude one another. With syncpoint the message becomes available
   when the unit of work is committed. */
#define MQPMO_SYNCPOINT 0x00000002
#define MQPMO_NO_SYNCPOINT 0x00000004
#define MQPMO_NEW_MSG_ID 0x00000040
#define MQPMO_NEW_CORREL_ID 0x00000080
/* Has the same bit value as MQOO_FAIL_IF_QUIESCING but belongs in MQPMO.Options. Setting it on the
   open does not set it on the put. */
#define MQPMO_FAIL_IF_QUIESCING 0x00002000

/* Message types, persistence, priority, expiry, feedback, report */
#define MQMT_REQUEST 1
#define MQMT_REPLY 2
#define MQMT_REPORT 4
#define MQMT_DATAGRAM 8
/* Applications may define their own message types from this value up to MQMT_APPL_LAST. */
#define MQMT_APPL_FIRST 65536
#define MQMT_APPL_LAST 999999999
#define MQPER_NOT_PERSISTENT 0
#define MQPER_PERSISTENT 1
/* Defers the choice to the queue's default persistence. MQMD_DEFAULT starts with this value. */
#define MQPER_PERSISTENCE_AS_Q_DEF 2
/* The parentheses keep the minus sign attached to the number when the macro is used inside a
   larger expression. */
#define MQPRI_PRIORITY_AS_Q_DEF (-1)
#define MQEI_UNLIMITED (-1)
#define MQFB_NONE 0
#define MQRO_NONE 0
#define MQMF_NONE 0
#define MQOL_UNDEFINED (-1)

/* Encoding and character sets */
#define MQENC_NATIVE 0x00000222
/* In a message descriptor, stands for the queue manager's own character set. The MQCHARV default
   uses MQCCSI_APPL instead. */
#define MQCCSI_Q_MGR 0
#define MQCCSI_APPL (-3)

/* Formats: eight characters, no terminator in the field */
#define MQFMT_NONE "        "
/* The literal carries a ninth byte, its terminator, so copy it with the size of the field and not
   the size of the literal. */
#define MQFMT_STRING "MQSTR   "

/* Identifiers: 24 zero bytes */
#define MQMI_NONE "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
/* The bytes are NULs, so a string copy would stop at the first one. Use memcpy with the size of
   the field. */
#define MQCI_NONE "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"

/* Application types, object types, handles */
#define MQAT_NO_CONTEXT 0
#define MQAT_UNIX 6
#define MQOT_NONE 0
#define MQOT_Q 1
#define MQOT_Q_MGR 5
#define MQHC_DEF_HCONN 0
/* Differs from MQHC_DEF_HCONN: -1 marks a handle that cannot be used, while 0 is a valid default
   handle. */
#define MQHC_UNUSABLE_HCONN (-1)
#define MQHO_NONE 0
#define MQHO_UNUSABLE_HOBJ (-1)
#define MQHM_NONE 0
#define MQPMRF_NONE 0
#define MQACTP_NEW 0

/* MQCHARV: variable-length string */
typedef struct tagMQCHARV {
    /* The string is found either through this pointer or through VSOffset, which counts from the
       start of the structure that contains the MQCHARV. */
    MQPTR VSPtr;
    MQLONG VSOffset;
    /* VSBufSize is the room available when the library returns a string, while VSLength is the
       length of the string itself. The default of 0 for both, with a null pointer, describes no
       string. */
    MQLONG VSBufSize;
    MQLONG VSLength;
    MQLONG VSCCSID;
} MQCHARV;

/* clang-format off */
#define MQCHARV_DEFAULT {NULL, 0, 0, 0, MQCCSI_APPL}
/* clang-format on */

/* MQOD: object descriptor, version-4 layout */
#define MQOD_STRUC_ID "OD  "
/* The version number tells the library how far into the structure it may read. Setting a field
   from a later version has no effect unless Version is raised to match. */
#define MQOD_VERSION_1 1
#define MQOD_VERSION_2 2
#define MQOD_VERSION_3 3
#define MQOD_VERSION_4 4
#define MQOD_CURRENT_VERSION 4
/* The first three lengths are also the offsets where the next version's fields begin: 168 for
   RecsPresent, 208 for AlternateSecurityId and 344 for ObjectString. */
#define MQOD_LENGTH_1 168
#define MQOD_LENGTH_2 208
#define MQOD_LENGTH_3 344
#define MQOD_LENGTH_4 424

/* Passed to MQOPEN to name the object to open. Start from MQOD_DEFAULT, which sets the identifier,
   version 1 and object type MQOT_Q, then fill in the names. */
typedef struct tagMQOD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG ObjectType;
    MQCHAR48 ObjectName;
    /* Blank or starting with a NUL means the queue manager the program is connected to. */
    MQCHAR48 ObjectQMgrName;
    /* Used when ObjectName is a model queue, as the pattern for the new queue's name. The trailing
       asterisk in the default is replaced by generated characters. */
    MQCHAR48 DynamicQName;
    MQCHAR12 AlternateUserId;
    MQLONG RecsPresent;
    MQLONG KnownDestCount;
    MQLONG UnknownDestCount;
    MQLONG InvalidDestCount;
    /* Offsets and pointers are two ways to reach the same records, for distribution lists.
       RecsPresent is 0 in the default, so neither is used. */
    MQLONG ObjectRecOffset;
    MQLONG ResponseRecOffset;
    MQPTR ObjectRecPtr;
    MQPTR ResponseRecPtr;
    MQBYTE40 AlternateSecurityId;
    /* Output field, filled by the library for version 3 and later. */
    MQCHAR48 ResolvedQName;
    MQCHAR48 ResolvedQMgrName;
    MQCHARV ObjectString;
    MQCHARV SelectionString;
    MQCHARV ResObjectString;
    MQLONG ResolvedType;
} MQOD;

/* clang-format off */
#define MQOD_DEFAULT                                                          \
    {{'O', 'D', ' ', ' '}, MQOD_VERSION_1, MQOT_Q, {0}, {0},                 \
     {'A', 'M', 'Q', '.', '*'}, {0}, 0, 0, 0, 0, 0, 0, NULL, NULL, {0}, {0}, \
     {0}, MQCHARV_DEFAULT, MQCHARV_DEFAULT, MQCHARV_DEFAULT, MQOT_NONE}
/* clang-format on */

/* MQMD: message descriptor, version-2 layout */
#define MQMD_STRUC_ID "MD  "
/* MQMD_DEFAULT uses version 1 although the structure has room for version 2, so the fields from
   GroupId onwards are ignored until Version is raised. */
#define MQMD_VERSION_1 1
#define MQMD_VERSION_2 2
#define MQMD_CURRENT_VERSION 2
#define MQMD_LENGTH_1 324
#define MQMD_LENGTH_2 364

/* Both input and output for MQPUT: the caller describes the message, and the queue manager writes
   back values such as the generated MsgId. Reset the fields that matter before using one
   descriptor for a second message. */
typedef struct tagMQMD {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Report;
    MQLONG MsgType;
    MQLONG Expiry;
    MQLONG Feedback;
    MQLONG Encoding;
    MQLONG CodedCharSetId;
    /* Tells the receiver how to interpret the data. MQFMT_STRING marks it as text, which allows
       character set conversion; blanks give no description. */
    MQCHAR8 Format;
    MQLONG Priority;
    MQLONG Persistence;
    MQBYTE24 MsgId;
    MQBYTE24 CorrelId;
    MQLONG BackoutCount;
    /* A message of type MQMT_REQUEST needs a name here, or the put fails with
       MQRC_MISSING_REPLY_TO_Q. */
    MQCHAR48 ReplyToQ;
    /* If left blank or empty, the queue manager fills in a name on the put. */
    MQCHAR48 ReplyToQMgr;
    MQCHAR12 UserIdentifier;
    MQBYTE32 AccountingToken;
    MQCHAR32 ApplIdentityData;
    /* From here to ApplOriginData the fields describe where the message came from. With default
       put options the queue manager sets them and ignores the caller's values. */
    MQLONG PutApplType;
    MQCHAR28 PutApplName;
    MQCHAR8 PutDate;
    MQCHAR8 PutTime;
    MQCHAR4 ApplOriginData;
    /* Start of the version-2 part, at offset 324, which is MQMD_LENGTH_1. */
    MQBYTE24 GroupId;
    MQLONG MsgSeqNumber;
    MQLONG Offset;
    MQLONG MsgFlags;
    MQLONG OriginalLength;
} MQMD;

/* clang-format off */
#define MQMD_DEFAULT                                                          \
    {{'M', 'D', ' ', ' '}, MQMD_VERSION_1, MQRO_NONE, MQMT_DATAGRAM,         \
     MQEI_UNLIMITED, MQFB_NONE, MQENC_NATIVE, MQCCSI_Q_MGR,                  \
     {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, MQPRI_PRIORITY_AS_Q_DEF,      \
     MQPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {0}, {0}, {0}, {0}, {0},       \
     MQAT_NO_CONTEXT, {0}, {0}, {0}, {0}, {0}, 1, 0, MQMF_NONE,              \
     MQOL_UNDEFINED}
/* clang-format on */

/* MQPMO: put-message options, version-3 layout */
#define MQPMO_STRUC_ID "PMO "
/* As with the other descriptors, the default declares version 1, so the fields from RecsPresent
   onwards are not read. */
#define MQPMO_VERSION_1 1
#define MQPMO_VERSION_2 2
#define MQPMO_VERSION_3 3
#define MQPMO_CURRENT_VERSION 3
/* Version 2 adds 32 bytes for put-message records, from 128 to 160, and version 3 adds 24 for
   message handles, action and publication level, up to 184. */
#define MQPMO_LENGTH_1 128
#define MQPMO_LENGTH_2 160
#define MQPMO_LENGTH_3 184

/* Options for one MQPUT. MQPMO_DEFAULT sets MQPMO_NONE, so other behaviour has to be asked for
   through Options. */
typedef struct tagMQPMO {
    MQCHAR4 StrucId;
    MQLONG Version;
    MQLONG Options;
    MQLONG Timeout;
    /* An object handle, not a context value: the queue from which message context is taken when
       the options ask for context to be passed on. */
    MQHOBJ Context;
    MQLONG KnownDestCount;
    MQLONG UnknownDestCount;
    MQLONG InvalidDestCount;
    /* Output fields: the names of the queue and queue manager the message was actually sent to. */
    MQCHAR48 ResolvedQName;
    MQCHAR48 ResolvedQMgrName;
    MQLONG RecsPresent;
    MQLONG PutMsgRecFields;
    MQLONG PutMsgRecOffset;
    MQLONG ResponseRecOffset;
    MQPTR PutMsgRecPtr;
    MQPTR ResponseRecPtr;
    MQHMSG OriginalMsgHandle;
    MQHMSG NewMsgHandle;
    MQLONG Action;
    MQLONG PubLevel;
} MQPMO;

/* clang-format off */
#define MQPMO_DEFAULT                                                         \
    {{'P', 'M', 'O', ' '}, MQPMO_VERSION_1, MQPMO_NONE, -1, 0, 0, 0, 0, {0}, \
     {0}, 0, MQPMRF_NONE, 0, 0, NULL, NULL, MQHM_NONE, MQHM_NONE,            \
     MQACTP_NEW, 9}
/* clang-format on */

/* The five calls */
void MQCONN(PMQCHAR pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
/* The calls return nothing, so the outcome arrives through pCompCode and pReason. Here Hconn comes
   from MQCONN, and pHobj receives the handle that MQPUT and MQCLOSE need. */
void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
            PMQLONG pReason);
/* BufferLength counts bytes of pBuffer, which need not end in a NUL. The descriptor and options
   are passed by address because the call writes results into them. */
void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength,
           PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
/* Takes the handle by address because a successful close sets it to MQHO_UNUSABLE_HOBJ. */
void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);
/* Likewise resets the connection handle. Objects still open on the connection are closed by it. */
void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);

#ifdef __cplusplus
}
#endif

/* Layout checks: a field out of place does not compile. */
#ifdef __cplusplus
#define MQI_LAYOUT_CHECK(cond) static_assert(cond, #cond)
#else
/* C spells the check _Static_assert and C++ static_assert. Either way #cond puts the failed
   condition into the compiler's message. */
#define MQI_LAYOUT_CHECK(cond) _Static_assert(cond, #cond)
#endif

MQI_LAYOUT_CHECK(sizeof(MQLONG) == 4 && sizeof(MQULONG) == 4);
MQI_LAYOUT_CHECK(sizeof(MQINT64) == 8 && sizeof(MQHMSG) == 8);
MQI_LAYOUT_CHECK(sizeof(MQHCONN) == 4 && sizeof(MQHOBJ) == 4);
/* Rejects 32-bit builds, where pointers take four bytes and the offsets after them would differ. */
MQI_LAYOUT_CHECK(sizeof(MQPTR) == 8);

/* One 8-byte pointer and four 4-byte integers: 8 + 16 = 24, with no padding. */
MQI_LAYOUT_CHECK(sizeof(MQCHARV) == 24);
MQI_LAYOUT_CHECK(offsetof(MQCHARV, VSPtr) == 0);
MQI_LAYOUT_CHECK(offsetof(MQCHARV, VSOffset) == 8);
MQI_LAYOUT_CHECK(offsetof(MQCHARV, VSBufSize) == 12);
MQI_LAYOUT_CHECK(offsetof(MQCHARV, VSLength) == 16);
MQI_LAYOUT_CHECK(offsetof(MQCHARV, VSCCSID) == 20);

/* No member needs more than 4-byte alignment, so there is no padding: OriginalLength starts at 360
   and ends at 364. */
MQI_LAYOUT_CHECK(sizeof(MQMD) == MQMD_LENGTH_2);
MQI_LAYOUT_CHECK(offsetof(MQMD, StrucId) == 0);
MQI_LAYOUT_CHECK(offsetof(MQMD, Version) == 4);
MQI_LAYOUT_CHECK(offsetof(MQMD, Report) == 8);
MQI_LAYOUT_CHECK(offsetof(MQMD, MsgType) == 12);
MQI_LAYOUT_CHECK(offsetof(MQMD, Expiry) == 16);
MQI_LAYOUT_CHECK(offsetof(MQMD, Feedback) == 20);
MQI_LAYOUT_CHECK(offsetof(MQMD, Encoding) == 24);
MQI_LAYOUT_CHECK(offsetof(MQMD, CodedCharSetId) == 28);
MQI_LAYOUT_CHECK(offsetof(MQMD, Format) == 32);
MQI_LAYOUT_CHECK(offsetof(MQMD, Priority) == 40);
MQI_LAYOUT_CHECK(offsetof(MQMD, Persistence) == 44);
MQI_LAYOUT_CHECK(offsetof(MQMD, MsgId) == 48);
MQI_LAYOUT_CHECK(offsetof(MQMD, CorrelId) == 72);
MQI_LAYOUT_CHECK(offsetof(MQMD, BackoutCount) == 96);
/* BackoutCount starts at 96 and takes four bytes, which puts this field at 100. */
MQI_LAYOUT_CHECK(offsetof(MQMD, ReplyToQ) == 100);
MQI_LAYOUT_CHECK(offsetof(MQMD, ReplyToQMgr) == 148);
MQI_LAYOUT_CHECK(offsetof(MQMD, UserIdentifier) == 196);
MQI_LAYOUT_CHECK(offsetof(MQMD, AccountingToken) == 208);
MQI_LAYOUT_CHECK(offsetof(MQMD, ApplIdentityData) == 240);
MQI_LAYOUT_CHECK(offsetof(MQMD, PutApplType) == 272);
MQI_LAYOUT_CHECK(offsetof(MQMD, PutApplName) == 276);
MQI_LAYOUT_CHECK(offsetof(MQMD, PutDate) == 304);
MQI_LAYOUT_CHECK(offsetof(MQMD, PutTime) == 312);
MQI_LAYOUT_CHECK(offsetof(MQMD, ApplOriginData) == 320);
MQI_LAYOUT_CHECK(offsetof(MQMD, GroupId) == MQMD_LENGTH_1);
MQI_LAYOUT_CHECK(offsetof(MQMD, MsgSeqNumber) == 348);
MQI_LAYOUT_CHECK(offsetof(MQMD, Offset) == 352);
MQI_LAYOUT_CHECK(offsetof(MQMD, MsgFlags) == 356);
MQI_LAYOUT_CHECK(offsetof(MQMD, OriginalLength) == 360);

/* ResolvedType ends at 420, and the pointers in the structure force a multiple of 8, so four bytes
   of tail padding bring the size to 424. */
MQI_LAYOUT_CHECK(sizeof(MQOD) == MQOD_LENGTH_4);
MQI_LAYOUT_CHECK(offsetof(MQOD, StrucId) == 0);
MQI_LAYOUT_CHECK(offsetof(MQOD, Version) == 4);
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectType) == 8);
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectName) == 12);
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectQMgrName) == 60);
MQI_LAYOUT_CHECK(offsetof(MQOD, DynamicQName) == 108);
MQI_LAYOUT_CHECK(offsetof(MQOD, AlternateUserId) == 156);
MQI_LAYOUT_CHECK(offsetof(MQOD, RecsPresent) == MQOD_LENGTH_1);
MQI_LAYOUT_CHECK(offsetof(MQOD, KnownDestCount) == 172);
MQI_LAYOUT_CHECK(offsetof(MQOD, UnknownDestCount) == 176);
MQI_LAYOUT_CHECK(offsetof(MQOD, InvalidDestCount) == 180);
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectRecOffset) == 184);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResponseRecOffset) == 188);
/* The pointer needs 8-byte alignment. ResponseRecOffset ends at 192, which is a multiple of 8, so
   no gap appears before it. */
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectRecPtr) == 192);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResponseRecPtr) == 200);
MQI_LAYOUT_CHECK(offsetof(MQOD, AlternateSecurityId) == MQOD_LENGTH_2);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResolvedQName) == 248);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResolvedQMgrName) == 296);
MQI_LAYOUT_CHECK(offsetof(MQOD, ObjectString) == MQOD_LENGTH_3);
MQI_LAYOUT_CHECK(offsetof(MQOD, SelectionString) == 368);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResObjectString) == 392);
MQI_LAYOUT_CHECK(offsetof(MQOD, ResolvedType) == 416);

/* PubLevel starts at 180 and ends at 184, already a multiple of 8, so there is no tail padding. */
MQI_LAYOUT_CHECK(sizeof(MQPMO) == MQPMO_LENGTH_3);
MQI_LAYOUT_CHECK(offsetof(MQPMO, StrucId) == 0);
MQI_LAYOUT_CHECK(offsetof(MQPMO, Version) == 4);
MQI_LAYOUT_CHECK(offsetof(MQPMO, Options) == 8);
MQI_LAYOUT_CHECK(offsetof(MQPMO, Timeout) == 12);
MQI_LAYOUT_CHECK(offsetof(MQPMO, Context) == 16);
MQI_LAYOUT_CHECK(offsetof(MQPMO, KnownDestCount) == 20);
MQI_LAYOUT_CHECK(offsetof(MQPMO, UnknownDestCount) == 24);
MQI_LAYOUT_CHECK(offsetof(MQPMO, InvalidDestCount) == 28);
MQI_LAYOUT_CHECK(offsetof(MQPMO, ResolvedQName) == 32);
MQI_LAYOUT_CHECK(offsetof(MQPMO, ResolvedQMgrName) == 80);
MQI_LAYOUT_CHECK(offsetof(MQPMO, RecsPresent) == MQPMO_LENGTH_1);
MQI_LAYOUT_CHECK(offsetof(MQPMO, PutMsgRecFields) == 132);
MQI_LAYOUT_CHECK(offsetof(MQPMO, PutMsgRecOffset) == 136);
MQI_LAYOUT_CHECK(offsetof(MQPMO, ResponseRecOffset) == 140);
MQI_LAYOUT_CHECK(offsetof(MQPMO, PutMsgRecPtr) == 144);
MQI_LAYOUT_CHECK(offsetof(MQPMO, ResponseRecPtr) == 152);
/* Checking the offset against MQPMO_LENGTH_2 ties the length constant to the field where version 3
   begins, so the two cannot drift apart. */
MQI_LAYOUT_CHECK(offsetof(MQPMO, OriginalMsgHandle) == MQPMO_LENGTH_2);
MQI_LAYOUT_CHECK(offsetof(MQPMO, NewMsgHandle) == 168);
MQI_LAYOUT_CHECK(offsetof(MQPMO, Action) == 176);
MQI_LAYOUT_CHECK(offsetof(MQPMO, PubLevel) == 180);

/* Reason codes of a connection over a network, as published. */
MQI_LAYOUT_CHECK(MQRC_CONNECTION_BROKEN == 2009);
/* These checks compare constants, not offsets, so a mistyped reason code stops the build. */
MQI_LAYOUT_CHECK(MQRC_Q_MGR_STOPPING == 2162);
MQI_LAYOUT_CHECK(MQRC_MSG_TOO_BIG_FOR_CHANNEL == 2218);
MQI_LAYOUT_CHECK(MQRC_SSL_INITIALIZATION_ERROR == 2393);
MQI_LAYOUT_CHECK(MQRC_CHANNEL_NOT_AVAILABLE == 2537);
MQI_LAYOUT_CHECK(MQRC_HOST_NOT_AVAILABLE == 2538);
MQI_LAYOUT_CHECK(MQRC_CHANNEL_CONFIG_ERROR == 2539);
MQI_LAYOUT_CHECK(MQRC_UNKNOWN_REMOTE_Q_MGR == 2087);

#undef MQI_LAYOUT_CHECK

#endif /* BRENQUIL_MQI_H */
