/*
 * Carries out open, put, close and disconnect on a connection: the shared rules are applied first,
 * and only a call that passes them reaches the provider. openQueue appends an entry to
 * connection.queues and gives out its position, counted from 1, as the handle; putMessage and
 * closeQueue find the entry again through openQueueOf. A closed entry keeps its place with a null
 * state, so the other handles stay right. Open, put and close report through answer, which sets
 * the completion code, the reason and the Status together. disconnect closes what is still open
 * before it lets the connection go, and reports nothing.
 */
#include "mqirules/mqi_calls.h"

#include "mqirules/call_rules.h"
#include "mqirules/failure.h"
#include "mqirules/names.h"
#include "mqirules/put_handles.h"
#include "mqirules/reasons.h"

#include <cstddef>
#include <cstring>

namespace mqirules {

namespace {

// The call's result, and why it failed.
void answer(MQLONG reason, const util::Status &why, PMQLONG pCompCode, PMQLONG pReason,
            util::Status *failure)
{
    // Success also replaces the Status, so a failure from an earlier call does not linger.
    if (reason == MQRC_NONE) {
        *failure = util::Status();
        setResult(pCompCode, pReason, MQCC_OK, MQRC_NONE);
        return;
    }
    *failure = why;
    failure->withReason(reason);
    fail(pCompCode, pReason, reason);
}

// A failure the rules find themselves, known by its reason.
void refuse(MQLONG reason, const std::string &cause, PMQLONG pCompCode, PMQLONG pReason,
            util::Status *failure)
{
    answer(reason, failureOf(reason, cause), pCompCode, pReason, failure);
}

// Null for a handle that was never given out or is already closed. With three entries, 1 to 3 are
// looked up and 0, -1 and 4 are refused. The pointer leads into the vector, so it must not be kept
// across an openQueue, whose push_back may move the entries.
OpenQueue *openQueueOf(Connection &connection, MQHOBJ hobj)
{
    if (hobj < 1 || static_cast<size_t>(hobj) > connection.queues.size())
        return nullptr;
    OpenQueue &queue = connection.queues[static_cast<size_t>(hobj) - 1];
    return queue.state != nullptr ? &queue : nullptr;
}

BrenquilFailure noFailure()
{
    // Zeroed, so that a provider which fails without filling it in leaves an empty cause rather
    // than stray bytes.
    BrenquilFailure failure{};
    return failure;
}

std::string bytes(MQLONG length)
{
    return std::to_string(length) + (length == 1 ? " byte" : " bytes");
}

// What is stored or sent: the caller's descriptor (its version's part),
// with the queue's defaults resolved and the identity and context this
// put gives it.
MQMD resolvedDescriptor(const Connection &connection, const MQMD &given, const MQPMO &pmo,
                        const BrenquilQueueAttributes &queue, bool hasReplyTo)
{
    // Starting from the defaults gives a version 1 descriptor, which ends before GroupId, proper
    // values for the rest; only then is it true to call the copy version 2.
    MQMD md = MQMD_DEFAULT;
    memcpy(&md, &given, messageDescriptorLength(given.Version));
    md.Version = MQMD_VERSION_2;
    // The "as queue default" values end here: a Priority of -1 on a queue whose default is 4 is
    // stored as 4.
    if (md.Priority == MQPRI_PRIORITY_AS_Q_DEF)
        md.Priority = queue.defaultPriority;
    if (md.Persistence == MQPER_PERSISTENCE_AS_Q_DEF)
        md.Persistence = queue.defaultPersistence;
    if (md.CodedCharSetId == MQCCSI_Q_MGR)
        md.CodedCharSetId = queue.ccsid;
    char idKind = connection.provider->idKind;
    // An id the caller chose is kept unless a new one is asked for. A blank CorrelId, by contrast,
    // stays blank without its option.
    if ((pmo.Options & MQPMO_NEW_MSG_ID) != 0 || memcmp(md.MsgId, MQMI_NONE, sizeof md.MsgId) == 0)
        newMessageId(md.MsgId, idKind);
    if ((pmo.Options & MQPMO_NEW_CORREL_ID) != 0)
        newMessageId(md.CorrelId, idKind);
    std::string replyToManager;
    // Filled in only when there is a reply-to queue and its manager is blank, so a manager the
    // caller named is left alone.
    if (hasReplyTo &&
        nameFromField(md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH, &replyToManager) == FieldName::EMPTY)
        nameToField(connection.managerName, md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH);
    setDefaultContext(&md);
    return md;
}

} // namespace

void openQueue(Connection &connection, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
               PMQLONG pCompCode, PMQLONG pReason, util::Status *failure)
{
    std::string queueName;
    std::string ownerName;
    bool ownName = false;
    bool ownerGiven = false;
    std::string cause;
    MQLONG problem = openProblem(pObjDesc, Options, pHobj, &queueName, &ownName, &ownerName,
                                 &ownerGiven, &cause);
    if (problem != MQRC_NONE) {
        refuse(problem, cause, pCompCode, pReason, failure);
        return;
    }
    // openProblem lets object strings through unchecked, as only the provider's own setting tells
    // whether they can be used.
    if (ownName && connection.provider->takesObjectStrings == 0) {
        refuse(MQRC_OBJECT_NAME_ERROR,
               "queue manager " + connection.managerName +
                   "'s queues have MQI names alone (1 to 48 of A-Z a-z 0-9 . / _ %), given in "
                   "ObjectName, not in an object string",
               pCompCode, pReason, failure);
        return;
    }
    // Built aside and appended only once the provider has opened the queue, so a failed open uses
    // up no handle.
    OpenQueue opened;
    opened.name = queueName;
    opened.ownName = ownName;
    char resolvedOwner[MQ_Q_MGR_NAME_LENGTH + 1] = "";
    BrenquilFailure why = noFailure();
    MQLONG reason = connection.provider->open(connection.state, queueName.c_str(),
                                              ownerGiven ? ownerName.c_str() : "", &opened.state,
                                              resolvedOwner, &why);
    // A null state is the mark of a closed entry, so an open that returned none could never be
    // used through its handle and is turned into a failure.
    if (reason == MQRC_NONE && opened.state == nullptr)
        reason = MQRC_UNEXPECTED_ERROR;
    if (reason != MQRC_NONE) {
        answer(reason, fromFailure(why, reason), pCompCode, pReason, failure);
        return;
    }
    opened.owner = resolvedOwner;
    // Appending comes before the handle is taken from the size: the first queue gets 1. Entries
    // are not removed, so a number is not given out twice.
    connection.queues.push_back(opened);
    *pHobj = static_cast<MQHOBJ>(connection.queues.size());
    auto *od = static_cast<MQOD *>(pObjDesc);
    // A name of the provider's own has no place in a 48-byte field.
    if (od->Version >= MQOD_VERSION_3) {
        // The resolved names exist from version 3 on; writing them to an older descriptor would
        // run past the caller's structure.
        nameToField(ownName ? "" : opened.name, od->ResolvedQName, MQ_Q_NAME_LENGTH);
        nameToField(opened.owner, od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    }
    answer(MQRC_NONE, util::Status(), pCompCode, pReason, failure);
}

// Tests run from the arguments to the message handle to the queue's limits, and the message is
// stored only after all have passed. The work is done on a copy of the descriptor, and the
// caller's own is written only after the put has succeeded.
void putMessage(Connection &connection, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason,
                util::Status *failure)
{
    OpenQueue *target = openQueueOf(connection, Hobj);
    if (target == nullptr) {
        refuse(MQRC_HOBJ_ERROR, "", pCompCode, pReason, failure);
        return;
    }
    std::string replyTo;
    MQLONG problem = putProblem(pMsgDesc, pPutMsgOpts, BufferLength, pBuffer, &replyTo);
    if (problem != MQRC_NONE) {
        refuse(problem, "", pCompCode, pReason, failure);
        return;
    }
    const BrenquilProvider &provider = *connection.provider;
    auto *md = static_cast<MQMD *>(pMsgDesc);
    auto *pmo = static_cast<MQPMO *>(pPutMsgOpts);
    const BrenquilPutAdditions *additions = nullptr;
    // OriginalMsgHandle came with version 3 of the options, so the version is tested before the
    // field is read.
    if (pmo->Version >= MQPMO_VERSION_3 && pmo->OriginalMsgHandle != MQHM_NONE) {
        if (provider.takesMessageHandles == 0) {
            refuse(MQRC_PMO_ERROR,
                   "a message handle: messages of queue manager " + target->owner +
                       " have no place for what it adds",
                   pCompCode, pReason, failure);
            return;
        }
        additions = additionsOfHandle(pmo->OriginalMsgHandle);
        // Null is sorted out first, since additionsProblem is given the additions by reference.
        std::string wrong = additions == nullptr ? "no message handle this process made"
                                                 : additionsProblem(*additions);
        if (!wrong.empty()) {
            refuse(MQRC_PMO_ERROR, "the put's message handle: " + wrong, pCompCode, pReason,
                   failure);
            return;
        }
    }
    BrenquilQueueAttributes queue{};
    BrenquilFailure why = noFailure();
    // Asked at each put rather than remembered from the open, because the limits and defaults
    // below are taken from this answer.
    MQLONG reason = provider.attributes(connection.state, target->state, &queue, &why);
    if (reason != MQRC_NONE) {
        answer(reason, fromFailure(why, reason), pCompCode, pReason, failure);
        return;
    }
    // The manager's limit comes first, so a message over both limits is reported as too big for
    // the manager.
    if (BufferLength > queue.managerMaxMsgLength) {
        refuse(MQRC_MSG_TOO_BIG_FOR_Q_MGR,
               "the message is " + bytes(BufferLength) + ", longer than queue manager " +
                   target->owner + "'s maximum message length of " +
                   bytes(queue.managerMaxMsgLength),
               pCompCode, pReason, failure);
        return;
    }
    // A negative queue limit means that none applies. A message of exactly the limit passes: with
    // 4194304, that length is taken and 4194305 refused.
    if (queue.queueMaxMsgLength >= 0 && BufferLength > queue.queueMaxMsgLength) {
        refuse(MQRC_MSG_TOO_BIG_FOR_Q,
               "the message is " + bytes(BufferLength) + ", longer than queue " + target->name +
                   "'s maximum message length of " + bytes(queue.queueMaxMsgLength),
               pCompCode, pReason, failure);
        return;
    }
    if (queue.putEnabled == 0) {
        refuse(MQRC_PUT_INHIBITED, "puts to queue " + target->name + " are disabled", pCompCode,
               pReason, failure);
        return;
    }
    MQMD resolved = resolvedDescriptor(connection, *md, *pmo, queue, !replyTo.empty());
    reason = provider.put(connection.state, target->state, &resolved, pmo, additions, pBuffer,
                          static_cast<size_t>(BufferLength), &why);
    if (reason != MQRC_NONE) {
        answer(reason, fromFailure(why, reason), pCompCode, pReason, failure);
        return;
    }
    // Output fields back to the caller, within its structures' versions.
    memcpy(md->MsgId, resolved.MsgId, sizeof md->MsgId);
    // Ids go back so that the caller learns what was generated. Priority, Persistence and
    // CodedCharSetId do not, so a descriptor used again still asks for the queue's defaults. It
    // also carries the returned MsgId, which the next put keeps unless MQPMO_NEW_MSG_ID is set.
    memcpy(md->CorrelId, resolved.CorrelId, sizeof md->CorrelId);
    memcpy(md->ReplyToQMgr, resolved.ReplyToQMgr, sizeof md->ReplyToQMgr);
    // One copy for the adjoining context fields, UserIdentifier to ApplOriginData, 128 bytes. It
    // stops at GroupId, the first field of version 2, and so stays inside a version 1 descriptor.
    memcpy(md->UserIdentifier, resolved.UserIdentifier,
           offsetof(MQMD, GroupId) - offsetof(MQMD, UserIdentifier));
    // No version test is needed here: the options have had these two fields since version 1.
    nameToField(target->ownName ? "" : target->name, pmo->ResolvedQName, MQ_Q_NAME_LENGTH);
    nameToField(target->owner, pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH);
    answer(MQRC_NONE, util::Status(), pCompCode, pReason, failure);
}

void closeQueue(Connection &connection, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                PMQLONG pReason, util::Status *failure)
{
    OpenQueue *queue = pHobj != nullptr ? openQueueOf(connection, *pHobj) : nullptr;
    if (queue == nullptr) {
        refuse(MQRC_HOBJ_ERROR, "", pCompCode, pReason, failure);
        return;
    }
    // Refused before the provider is called, so the queue stays open and the handle good.
    if (Options != MQCO_NONE) {
        refuse(MQRC_OPTIONS_ERROR, "", pCompCode, pReason, failure);
        return;
    }
    BrenquilFailure why = noFailure();
    MQLONG reason = connection.provider->close(connection.state, queue->state, &why);
    // Cleared whatever the provider answered: after a failed close the handle is spent too, and
    // disconnect will not close the same state again.
    queue->state = nullptr;
    *pHobj = MQHO_UNUSABLE_HOBJ;
    answer(reason, fromFailure(why, reason), pCompCode, pReason, failure);
}

void disconnect(Connection &connection)
{
    for (OpenQueue &queue : connection.queues) {
        if (queue.state == nullptr)
            continue;
        // There is nowhere to report to, and one queue's failure must not keep the others from
        // being closed.
        BrenquilFailure ignored = noFailure();
        connection.provider->close(connection.state, queue.state, &ignored);
        queue.state = nullptr;
    }
    // Comes after the loop, since closing a queue still needs the connection's state.
    connection.provider->disconnect(connection.state);
    connection.state = nullptr;
}

} // namespace mqirules
