/*
 * Vets the arguments of an open and a put, and makes the message ids and the context that a put
 * stamps on its message. openProblem and putProblem test one argument after another and return the
 * first reason that applies, so the order of the tests decides what a caller with several mistakes
 * is told. Both also hand back the names they read, which the caller goes on to use. newMessageId
 * and setDefaultContext keep values between calls in static storage, so that the process and its
 * user are not looked up for each message.
 */
#include "mqirules/call_rules.h"

#include "mqirules/limits.h"
#include "mqirules/names.h"
#include "mqirules/put_time.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

namespace mqirules {

namespace {

bool hasStrucId(const void *structure, const char *id)
{
    // Four bytes compared without a terminator: a StrucId fills its field and has no NUL to stop
    // at.
    return memcmp(structure, id, 4) == 0;
}

bool isValidMsgType(MQLONG type)
{
    return type == MQMT_REQUEST || type == MQMT_REPLY || type == MQMT_REPORT ||
           type == MQMT_DATAGRAM || (type >= MQMT_APPL_FIRST && type <= MQMT_APPL_LAST);
}

} // namespace

void setResult(PMQLONG compCode, PMQLONG reason, MQLONG cc, MQLONG rc)
{
    if (compCode != nullptr)
        *compCode = cc;
    if (reason != nullptr)
        *reason = rc;
}

void fail(PMQLONG compCode, PMQLONG reason, MQLONG rc)
{
    setResult(compCode, reason, MQCC_FAILED, rc);
}

namespace {

// MQOD version 4's ObjectString, where given: its characters at VSPtr, or
// VSOffset bytes from the descriptor's start where VSPtr is null.
MQLONG objectString(const MQOD *od, std::string *text, bool *given, std::string *problem)
{
    *given = false;
    // The version is tested first because a descriptor older than version 4 ends before
    // ObjectString, and reading it would go past the caller's structure.
    if (od->Version < MQOD_VERSION_4 || od->ObjectString.VSLength == 0)
        return MQRC_NONE;
    const MQCHARV &string = od->ObjectString;
    // The cast keeps the comparison signed. Against a bare sizeof, a VSOffset of -8 would turn
    // into a huge unsigned number and pass as lying past the descriptor.
    if (string.VSLength < 0 || string.VSLength > LONGEST_OBJECT_STRING ||
        (string.VSPtr == nullptr && string.VSOffset < static_cast<MQLONG>(sizeof(MQOD)))) {
        *problem = "the object string is not 1 to " + std::to_string(LONGEST_OBJECT_STRING) +
                   " bytes at VSPtr, or at a VSOffset past the descriptor";
        return MQRC_OBJECT_NAME_ERROR;
    }
    const char *start = string.VSPtr != nullptr
                            ? static_cast<const char *>(string.VSPtr)
                            : reinterpret_cast<const char *>(od) + string.VSOffset;
    text->assign(start, static_cast<size_t>(string.VSLength));
    // The name travels on as a C string, so a NUL inside would cut it short: "A", NUL, "B" would
    // open queue A.
    if (text->find('\0') != std::string::npos) {
        *problem = "the object string holds a NUL";
        return MQRC_OBJECT_NAME_ERROR;
    }
    *given = true;
    return MQRC_NONE;
}

} // namespace

MQLONG openProblem(PMQVOID pObjDesc, MQLONG Options, const MQHOBJ *pHobj, std::string *queueName,
                   bool *ownName, std::string *managerName, bool *managerGiven,
                   std::string *problem)
{
    const MQOD *od = static_cast<const MQOD *>(pObjDesc);
    // Null is ruled out before the structure is read, and the version before any later field is
    // relied on.
    if (od == nullptr || !hasStrucId(od, MQOD_STRUC_ID) || od->Version < MQOD_VERSION_1 ||
        od->Version > MQOD_VERSION_4)
        return MQRC_OD_ERROR;
    if (od->ObjectType != MQOT_Q)
        return MQRC_OBJECT_TYPE_ERROR;
    // Output must be asked for, and nothing beside it but MQOO_FAIL_IF_QUIESCING: MQOO_OUTPUT with
    // an input option is refused although the output bit is set.
    if ((Options & MQOO_OUTPUT) == 0 || (Options & ~(MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING)) != 0)
        return MQRC_OPTIONS_ERROR;
    if (pHobj == nullptr)
        return MQRC_HOBJ_ERROR;
    // Only read here. Whether a blank ObjectName is an error depends on the object string, which
    // is looked at next.
    mqirules::FieldName queue =
        mqirules::nameFromField(od->ObjectName, MQ_Q_NAME_LENGTH, queueName);
    mqirules::FieldName manager =
        mqirules::nameFromField(od->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH, managerName);
    std::string own;
    MQLONG refused = objectString(od, &own, ownName, problem);
    if (refused != MQRC_NONE)
        return refused;
    // An ObjectName that is malformed, not only a valid one, also counts as a second name here.
    if (*ownName && queue != mqirules::FieldName::EMPTY) {
        *problem = "the queue is named twice, in ObjectName and in the object string";
        return MQRC_OBJECT_NAME_ERROR;
    }
    if (*ownName)
        *queueName = own;
    // With an object string, ObjectName is known to be blank by now, so only the manager's name is
    // left to judge. A blank manager is accepted and reported through *managerGiven.
    if ((!*ownName && queue != mqirules::FieldName::VALID) ||
        manager == mqirules::FieldName::INVALID)
        return MQRC_OBJECT_NAME_ERROR;
    *managerGiven = manager == mqirules::FieldName::VALID;
    return MQRC_NONE;
}

MQLONG putProblem(PMQVOID pMsgDesc, PMQVOID pPutMsgOpts, MQLONG BufferLength, PMQVOID pBuffer,
                  std::string *replyTo)
{
    const MQMD *md = static_cast<const MQMD *>(pMsgDesc);
    if (md == nullptr || !hasStrucId(md, MQMD_STRUC_ID) || md->Version < MQMD_VERSION_1 ||
        md->Version > MQMD_VERSION_2)
        return MQRC_MD_ERROR;
    const MQPMO *pmo = static_cast<const MQPMO *>(pPutMsgOpts);
    if (pmo == nullptr || !hasStrucId(pmo, MQPMO_STRUC_ID) || pmo->Version < MQPMO_VERSION_1 ||
        pmo->Version > MQPMO_VERSION_3)
        return MQRC_PMO_ERROR;
    // No units of work: a put under syncpoint cannot be honoured.
    const MQLONG supported =
        MQPMO_NO_SYNCPOINT | MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID | MQPMO_FAIL_IF_QUIESCING;
    // Any bit outside the supported set refuses the put, so an option is never silently ignored.
    if ((pmo->Options & ~supported) != 0)
        return MQRC_OPTIONS_ERROR;
    if (BufferLength < 0)
        return MQRC_BUFFER_LENGTH_ERROR;
    // A null buffer is fine for an empty message, where the length is 0.
    if (pBuffer == nullptr && BufferLength > 0)
        return MQRC_BUFFER_ERROR;
    if (!isValidMsgType(md->MsgType))
        return MQRC_MSG_TYPE_ERROR;
    mqirules::FieldName reply = mqirules::nameFromField(md->ReplyToQ, MQ_Q_NAME_LENGTH, replyTo);
    if (md->MsgType == MQMT_REQUEST && reply == mqirules::FieldName::EMPTY)
        return MQRC_MISSING_REPLY_TO_Q;
    // nameFromField may have left something in *replyTo. Clearing it lets the caller take an empty
    // string to mean that there is no usable reply-to queue.
    if (reply != mqirules::FieldName::VALID)
        replyTo->clear();
    // The lower bound is the "as queue default" value, -1, so -1 to 9 pass. It is replaced by the
    // queue's own priority later, in resolvedDescriptor.
    if (md->Priority < MQPRI_PRIORITY_AS_Q_DEF || md->Priority > 9)
        return MQRC_PRIORITY_ERROR;
    if (md->Persistence < MQPER_NOT_PERSISTENT || md->Persistence > MQPER_PERSISTENCE_AS_Q_DEF)
        return MQRC_PERSISTENCE_ERROR;
    return MQRC_NONE;
}

size_t messageDescriptorLength(MQLONG version)
{
    // Anything but version 1 gets the longer length, so the version must have been checked before,
    // as putProblem does.
    return version == MQMD_VERSION_1 ? MQMD_LENGTH_1 : MQMD_LENGTH_2;
}

namespace {

// What tells this process's ids from every other's: its id and random
// bytes, drawn at its first id and again in a child after a fork, rather
// than two system calls for every message.
struct IdSource {
    bool drawn = false;
    uint32_t process = 0;
    uint32_t random = 0;
};
IdSource idSource;

void forgetIdSource()
{
    // Runs in the child during fork, so it does no more than drop the flag. The new process id and
    // random bytes are fetched at the child's next newMessageId.
    idSource.drawn = false;
}

} // namespace

// A prefix, the clock in nanoseconds, the process, a count within the
// process and random bytes.
void newMessageId(MQBYTE *id, char kind)
{
    static unsigned counter = 0;
    // Registered once, at the first call. If that fails, the flag stays false and the source is
    // drawn again for every id, as a fork could no longer be noticed.
    static const bool forgottenAtFork = pthread_atfork(nullptr, nullptr, forgetIdSource) == 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t nanoseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    if (!idSource.drawn || !forgottenAtFork) {
        idSource.process = static_cast<uint32_t>(getpid());
        // GRND_NONBLOCK keeps a put from hanging while the system has no random bytes ready. A
        // short or failed read falls back to the clock's nanoseconds mixed with the process id.
        if (getrandom(&idSource.random, sizeof idSource.random, GRND_NONBLOCK) !=
            sizeof idSource.random)
            idSource.random = static_cast<uint32_t>(now.tv_nsec) ^ idSource.process;
        idSource.drawn = true;
    }
    uint32_t count = ++counter;
    const MQBYTE prefix[4] = {'B', 'Q', static_cast<MQBYTE>(kind), ' '};
    memcpy(id, prefix, sizeof prefix);
    // The parts fill the id exactly: 4 bytes of prefix, 8 of clock, then 4 each of process, count
    // and random, 24 in all. The caller's array must have that room.
    memcpy(id + 4, &nanoseconds, 8);
    memcpy(id + 12, &idSource.process, 4);
    memcpy(id + 16, &count, 4);
    memcpy(id + 20, &idSource.random, 4);
}

// Overwrites every identity and origin field, so what the caller's descriptor held there does not
// survive.
void setDefaultContext(MQMD *md)
{
    // Looked up once: the user database may be slow to ask.
    static char user[64] = "";
    if (user[0] == '\0') {
        struct passwd *entry = getpwuid(geteuid());
        if (entry != nullptr) {
            // Copies at most 63 characters. The array began as all zeros, so its last byte still
            // ends a longer name.
            strncpy(user, entry->pw_name, sizeof user - 1);
        } else {
            // A user without an entry in the database, as happens in containers, is known by the
            // number instead.
            snprintf(user, sizeof user, "%ld", static_cast<long>(geteuid()));
        }
    }
    mqirules::nameToField(user, md->UserIdentifier, sizeof md->UserIdentifier);
    memset(md->AccountingToken, 0, sizeof md->AccountingToken);
    mqirules::nameToField("", md->ApplIdentityData, sizeof md->ApplIdentityData);
    md->PutApplType = MQAT_UNIX;
    mqirules::nameToField(program_invocation_short_name, md->PutApplName, sizeof md->PutApplName);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Milliseconds since the epoch: 5 seconds and 250000000 nanoseconds give 5250.
    setPutTime(md, static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    mqirules::nameToField("", md->ApplOriginData, sizeof md->ApplOriginData);
}

} // namespace mqirules
