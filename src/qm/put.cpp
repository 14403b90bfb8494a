// put: files or standard input as messages, for scripts, through the same
// five MQI calls as brenquil, so that it works alike for every kind of
// manager.  Its status tells what happened, each refusal is one line, and
// nothing given is cut to fit a field.
#include "amqp/typed_id.h"
#include "dispatch/last_failure.h"
#include "mqirules/call_rules.h"
#include "mqirules/names.h"
#include "mqirules/put_handles.h"
#include "mqirules/reasons.h"
#include "qm/broker_commands.h"
#include "qm/encodings.h"
#include "qm/message_input.h"
#include "qm/progress.h"
#include "qm/properties.h"
#include "qm/qm.h"
#include "util/hex.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using mqirules::reasonName;
using mqirules::reasonText;
using util::Status;

namespace qm {

namespace {

const char STANDARD_INPUT[] = "-";

// What every message is put with, from the options.
struct PutChoice {
    MQMD md = MQMD_DEFAULT;
    // A broker's correlation-id with its AMQP type, in place of CorrelId.
    bool typedCorrelation = false;
    amqp::TypedId correlation;
    mqirules::MessageExtras extras;
    bool keepGoing = false;
    bool json = false;
    bool dryRun = false;
    bool quiet = false;
    bool allowEmpty = false;
    // The string property that carries each file's base name, or empty.
    std::string fileNameProperty;
};

// A Format is up to 8 characters that print, without blanks.
bool isFormatName(const std::string &name)
{
    return !name.empty() && name.size() <= MQ_FORMAT_LENGTH &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// 48 hex digits of a CorrelId, or for a broker an AMQP correlation-id as
// get --json shows one (typed_id.h), which a reply's requester matches.
bool parseCorrelation(const Invocation &invocation, PutChoice *choice, int *status)
{
    const Command &command = *invocation.command;
    const std::string &text = invocation.text(OptionName::CORRELATION_ID);
    if (!amqp::isTypedIdText(text)) {
        if (idFromText(text, choice->md.CorrelId, sizeof choice->md.CorrelId))
            return true;
        *status = usageError(command, "--correlation-id takes the 48 hex digits of a CorrelId, a "
                                      "text of 1 to 24 characters without blanks or colons, or for "
                                      "a broker definition an AMQP id as TYPE:VALUE");
        return false;
    }
    // The local queue manager has no place for an id's type: it would
    // store another CorrelId than the one asked.
    if (invocation.manager.is(localqm::LOCAL_KIND)) {
        *status = usageError(command, "--correlation-id TYPE:VALUE is an AMQP correlation-id, for "
                                      "a broker definition: a local queue manager's CorrelId is "
                                      "48 hex digits");
        return false;
    }
    std::string problem;
    if (!amqp::parseTypedId(text, &choice->correlation, &problem)) {
        *status = usageError(command, "--correlation-id " + problem);
        return false;
    }
    if (choice->correlation.type == amqp::IdType::STRING &&
        !util::isValidUtf8(choice->correlation.bytes)) {
        *status = usageError(command, "--correlation-id string: takes UTF-8 text");
        return false;
    }
    choice->typedCorrelation = true;
    return true;
}

// --property and --content-type, refused here as MQPUT would refuse them.
bool parseExtras(const Invocation &invocation, mqirules::MessageExtras *extras, int *status)
{
    const Command &command = *invocation.command;
    std::string problem;
    for (const std::string &given : invocation.texts(OptionName::PROPERTY)) {
        mqirules::Property property;
        if (!parsePropertyOption(given, &property, &problem)) {
            *status = usageError(command, problem);
            return false;
        }
        extras->properties.push_back(property);
    }
    extras->contentType = invocation.text(OptionName::CONTENT_TYPE);
    if (invocation.has(OptionName::CONTENT_TYPE)) {
        problem = mqirules::contentTypeProblem(extras->contentType);
        if (!problem.empty()) {
            *status = usageError(command, "--content-type " + extras->contentType + ": " + problem);
            return false;
        }
    }
    problem = mqirules::extrasProblem(*extras);
    if (!problem.empty()) {
        *status = usageError(command, problem);
        return false;
    }
    return true;
}

bool parsePutOptions(const Invocation &invocation, PutChoice *choice, int *status)
{
    MQMD &md = choice->md;
    const Command &command = *invocation.command;
    if (invocation.has(OptionName::PERSISTENCE)) {
        md.Persistence = invocation.text(OptionName::PERSISTENCE) == "yes" ? MQPER_PERSISTENT
                                                                           : MQPER_NOT_PERSISTENT;
    }
    md.Priority = static_cast<MQLONG>(invocation.number(OptionName::PRIORITY, md.Priority));
    // Expiry counts tenths of a second.
    long long expiry = invocation.number(OptionName::EXPIRY, 0);
    if (expiry > 0)
        md.Expiry = static_cast<MQLONG>(expiry * 10);
    if (invocation.has(OptionName::CORRELATION_ID) && !parseCorrelation(invocation, choice, status))
        return false;
    // A name longer than its field is refused, never cut.
    if (invocation.has(OptionName::REPLY_TO)) {
        const std::string &queue = invocation.text(OptionName::REPLY_TO);
        if (!checkName(queue, "queue", status))
            return false;
        md.MsgType = MQMT_REQUEST;
        mqirules::nameToField(queue, md.ReplyToQ, sizeof md.ReplyToQ);
    }
    if (invocation.has(OptionName::REPLY_TO_QMGR)) {
        const std::string &manager = invocation.text(OptionName::REPLY_TO_QMGR);
        if (!checkName(manager, "queue manager", status))
            return false;
        mqirules::nameToField(manager, md.ReplyToQMgr, sizeof md.ReplyToQMgr);
    }
    if (invocation.has(OptionName::TEXT))
        memcpy(md.Format, MQFMT_STRING, sizeof md.Format);
    if (invocation.has(OptionName::FORMAT)) {
        const std::string &format = invocation.text(OptionName::FORMAT);
        if (!isFormatName(format)) {
            *status = usageError(command, "--format takes 1 to 8 characters without blanks");
            return false;
        }
        mqirules::nameToField(format, md.Format, sizeof md.Format);
    }
    md.CodedCharSetId =
        static_cast<MQLONG>(invocation.number(OptionName::CCSID, md.CodedCharSetId));
    if (!parseExtras(invocation, &choice->extras, status))
        return false;
    choice->keepGoing = invocation.has(OptionName::KEEP_GOING);
    choice->json = invocation.has(OptionName::JSON);
    choice->dryRun = invocation.has(OptionName::DRY_RUN);
    choice->quiet = invocation.has(OptionName::QUIET);
    choice->allowEmpty = invocation.has(OptionName::ALLOW_EMPTY);
    choice->fileNameProperty = invocation.text(OptionName::FILE_NAME_PROPERTY);
    if (invocation.has(OptionName::FILE_NAME_PROPERTY)) {
        // Refused as a --property of that name would be, one given too
        // among them.
        mqirules::MessageExtras named = choice->extras;
        mqirules::Property property;
        property.name = choice->fileNameProperty;
        named.properties.push_back(property);
        std::string problem = mqirules::extrasProblem(named);
        if (!problem.empty()) {
            *status = usageError(command, "--file-name-property " + problem);
            return false;
        }
    }
    return true;
}

// The last part of a path, as a drain restores it (drain.h).
std::string baseNameOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The options' extras, and the file's base name as a string property when
// asked.  A string property holds UTF-8 alone: another name is refused,
// never changed, so that what a drain restores is the name byte for byte.
Status extrasFor(const PutChoice &choice, const std::string &path, mqirules::MessageExtras *extras)
{
    *extras = choice.extras;
    if (choice.fileNameProperty.empty())
        return Status();
    std::string name = baseNameOf(path);
    if (!util::isValidUtf8(name)) {
        return Status(Status::INVALID, "its name is no UTF-8, which the string property " +
                                           choice.fileNameProperty +
                                           " cannot carry byte for byte: nothing was put");
    }
    mqirules::Property property;
    property.name = choice.fileNameProperty;
    property.text = name;
    extras->properties.push_back(property);
    std::string problem = mqirules::extrasProblem(*extras);
    if (!problem.empty())
        return Status(Status::INVALID, problem + ": nothing was put");
    return Status();
}

// What a put can know before it puts: the longest message the target
// takes (the reason above it), and for a local queue whether it takes
// puts and how many more.
struct Limits {
    long long longest = localqm::MAX_MSG_LENGTH_LIMIT;
    MQLONG aboveLongest = MQRC_MSG_TOO_BIG_FOR_Q_MGR;
    std::string whose; // "the queue's", as a refusal says it
    bool putEnabled = true;
    long long room = -1; // messages the queue may take yet; -1 when not known
    std::string unchecked;
};

// Read as the puts will meet them: through the registry for a local
// manager, from the definition for a broker.
Limits limitsOf(const Invocation &invocation, const std::string &queueName,
                const std::string &remote, bool countRoom)
{
    Limits limits;
    registry::Manager owner;
    // The queue's own manager, as MQOPEN found it: its limits are the ones met.
    bool elsewhere = !remote.empty() && remote != invocation.manager.name &&
                     invocation.manager.is(localqm::LOCAL_KIND) &&
                     registry::openManager(invocation.rootFd.get(), remote, &owner) == Status::OK;
    const registry::Manager &manager = elsewhere ? owner : invocation.manager;
    if (!manager.is(localqm::LOCAL_KIND)) {
        amqp::Definition definition;
        std::string problem;
        if (brokerDefinitionOf(manager.settings, &definition, &problem))
            limits.longest = definition.maxMsgLength;
        limits.whose = "the broker definition's";
        limits.unchecked = "the broker's own limits (its longest message, its queue's length) "
                           "and whether it accepts each message";
        return limits;
    }
    long long managerLongest = localqm::configOf(manager).maxMsgLength;
    limits.longest = managerLongest;
    limits.whose = "the queue manager's";
    limits.unchecked = "the room on the file system, and what other puts take meanwhile";
    localqm::Queue queue;
    if (localqm::openQueue(manager, queueName, countRoom, &queue) != Status::OK)
        return limits;
    // MQPUT checks the manager's maximum before the queue's.
    if (queue.config.maxMsgLength < managerLongest) {
        limits.longest = queue.config.maxMsgLength;
        limits.aboveLongest = MQRC_MSG_TOO_BIG_FOR_Q;
        limits.whose = "the queue's";
    }
    limits.putEnabled = queue.config.putEnabled;
    long long depth = 0;
    if (countRoom && localqm::countMessages(queue, &depth) == Status::OK)
        limits.room = std::max(0LL, queue.config.maxDepth - depth);
    return limits;
}

// A connection and an open queue, closed and disconnected at the end.
class Target {
  public:
    ~Target()
    {
        MQLONG cc = 0;
        MQLONG reason = 0;
        // Neither changes what was put: every put was answered.
        if (hobj_ != MQHO_UNUSABLE_HOBJ)
            MQCLOSE(hconn_, &hobj_, MQCO_NONE, &cc, &reason);
        if (connected_)
            MQDISC(&hconn_, &cc, &reason);
    }
    // Reports and fails when the manager or the queue cannot be had.
    // remote: the manager that owns the queue, or empty for manager.
    bool open(const std::string &manager, const std::string &queue, const std::string &remote,
              int *status)
    {
        MQCHAR name[MQ_Q_MGR_NAME_LENGTH];
        mqirules::nameToField(manager, name, sizeof name);
        MQLONG cc = 0;
        MQLONG reason = 0;
        MQCONN(name, &hconn_, &cc, &reason);
        if (cc == MQCC_FAILED) {
            *status = failure("cannot connect to " + manager, whyFailed(reason));
            return false;
        }
        connected_ = reason != MQRC_ALREADY_CONNECTED;
        MQOD od = MQOD_DEFAULT;
        mqirules::nameToField(remote, od.ObjectQMgrName, sizeof od.ObjectQMgrName);
        // A name the MQI lacks is the broker's own: it goes in the object
        // string, ObjectName blank.
        if (mqirules::isValidName(queue)) {
            mqirules::nameToField(queue, od.ObjectName, sizeof od.ObjectName);
        } else {
            od.Version = MQOD_VERSION_4;
            od.ObjectString.VSPtr = const_cast<char *>(queue.data());
            od.ObjectString.VSLength = static_cast<MQLONG>(queue.size());
        }
        MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
        MQOPEN(hconn_, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &hobj, &cc, &reason);
        if (cc == MQCC_FAILED) {
            *status =
                failure("cannot open queue " + queue + " on " + (remote.empty() ? manager : remote),
                        whyFailed(reason));
            return false;
        }
        hobj_ = hobj;
        return true;
    }
    // OK, or why the put failed.  correlation, when given, and the extras
    // go through the options' message handle.
    Status put(MQMD *md, const unsigned char *data, size_t length, const amqp::TypedId *correlation,
               const mqirules::MessageExtras &extras)
    {
        MQPMO pmo = MQPMO_DEFAULT;
        std::unique_ptr<mqirules::PutHandle> handle;
        if (correlation != nullptr || !extras.empty()) {
            handle = std::make_unique<mqirules::PutHandle>(
                extras, correlation != nullptr ? static_cast<MQLONG>(correlation->type) : 0,
                correlation != nullptr ? correlation->bytes : std::string());
            pmo.Version = MQPMO_VERSION_3;
            pmo.OriginalMsgHandle = handle->handle();
        }
        MQLONG cc = 0;
        MQLONG reason = 0;
        MQPUT(hconn_, hobj_, md, &pmo, static_cast<MQLONG>(length),
              const_cast<unsigned char *>(data), &cc, &reason);
        return cc == MQCC_FAILED ? whyFailed(reason) : Status();
    }

  private:
    // The MQI library's own words for the failure that gave reason.
    static Status whyFailed(MQLONG reason)
    {
        Status why = mqidispatch::lastFailure();
        return why.reason() == reason ? why : mqirules::failureOf(reason);
    }

    MQHCONN hconn_ = MQHC_DEF_HCONN;
    bool connected_ = false;
    MQHOBJ hobj_ = MQHO_UNUSABLE_HOBJ;
};

// One input's line for --json, whatever became of it: the MsgId only for
// a message that was put or may have been, the length only for input read
// whole, the cause of any failure; Reason null for one that no MQI call
// refused.
void printJsonLine(const std::string &file, const MQMD *md, const MessageInput *input,
                   const Status &why)
{
    std::string line = "{" + fileJson(file);
    if (md != nullptr)
        line += ",\"MsgId\":\"" + util::hexOf(md->MsgId, sizeof md->MsgId) + "\"";
    if (input != nullptr)
        line += ",\"DataLength\":" + std::to_string(input->length());
    MQLONG reason = why.reason();
    const char *name = reasonName(reason);
    bool called = why.ok() || reason != MQRC_NONE;
    line +=
        ",\"Reason\":" + (called ? std::to_string(reason) : std::string("null")) +
        ",\"ReasonName\":" + (called && name != nullptr ? "\"" + std::string(name) + "\"" : "null");
    if (!why.ok())
        line += ",\"Cause\":" + jsonText(why.text());
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

// A refusal's line: what was refused, and why.
std::string refusalOf(const std::string &path, const std::string &why)
{
    return "brenquil-qm: " + (path == STANDARD_INPUT ? std::string("standard input") : path) +
           ": " + why;
}

Status tooLong(const Limits &limits)
{
    return mqirules::failureOf(limits.aboveLongest,
                               "longer than " + std::to_string(limits.longest) + " bytes, " +
                                   limits.whose + " maximum message length");
}

Status inDoubtOf(const Status &why, const MQMD &md)
{
    return Status(Status::IN_DOUBT,
                  (why.cause().empty() ? "the connection ended before the put was answered"
                                       : why.cause()) +
                      "; the message may have arrived, with MsgId " +
                      util::hexOf(md.MsgId, sizeof md.MsgId))
        .withReason(why.reason());
}

// What a dry run can tell of one message of length bytes.
MQLONG foreseen(Limits *limits)
{
    if (!limits->putEnabled)
        return MQRC_PUT_INHIBITED;
    if (limits->room == 0)
        return MQRC_Q_FULL;
    if (limits->room > 0)
        limits->room--;
    return MQRC_NONE;
}

} // namespace

int runPut(Invocation &invocation)
{
    int status = 0;
    PutChoice choice;
    if (!parsePutOptions(invocation, &choice, &status))
        return status;
    // The default manager's own name, for an empty QMGR.
    const std::string &managerName = invocation.manager.name;
    const std::string &remote = invocation.text(OptionName::REMOTE_QMGR);
    if (invocation.has(OptionName::REMOTE_QMGR) && !checkName(remote, "queue manager", &status))
        return status;
    const std::string &queueName = invocation.operands[1];
    std::vector<std::string> inputs(invocation.operands.begin() + 2, invocation.operands.end());
    // An empty list (a glob or a find that matched nothing) puts nothing:
    // standard input is read only when - asks for it.
    if (inputs.empty()) {
        return failure("", Status(Status::INVALID, "no FILE given: nothing was put (- reads "
                                                   "standard input)"));
    }
    if (std::count(inputs.begin(), inputs.end(), STANDARD_INPUT) > 1)
        return usageError(*invocation.command, "standard input (-) is read once");
    if (!choice.fileNameProperty.empty() &&
        std::count(inputs.begin(), inputs.end(), STANDARD_INPUT) > 0) {
        return usageError(*invocation.command,
                          "standard input (-) has no file name for --file-name-property");
    }

    Target target;
    if (!target.open(managerName, queueName, remote, &status))
        return status;
    Limits limits = limitsOf(invocation, queueName, remote, choice.dryRun);
    Progress progress(!choice.quiet && inputs.size() > 1, inputs.size());
    MessageInput input;
    int result = 0;
    for (const std::string &path : inputs) {
        std::string problem;
        MessageInput::Read read = input.read(path, limits.longest, &problem);
        Status why;
        bool connectionLost = false;
        mqirules::MessageExtras extras;
        Status unnamed = extrasFor(choice, path, &extras);
        if (read == MessageInput::Read::FAILED) {
            why = Status(Status::INVALID, "cannot be read: " + problem);
            progress.say(refusalOf(path, why.text()));
            if (choice.json)
                printJsonLine(path, nullptr, nullptr, why);
        } else if (read == MessageInput::Read::TOO_LONG) {
            why = tooLong(limits);
            progress.say(refusalOf(path, reasonText(why.reason()) + " (" + why.cause() + ")"));
            if (choice.json)
                printJsonLine(path, nullptr, nullptr, why);
        } else if (input.length() == 0 && !choice.allowEmpty) {
            // A file still being written is empty at first: brenquil refuses
            // it too, and the file is not taken for sent.
            why = Status(Status::INVALID, "is empty: nothing was put (--allow-empty puts an "
                                          "empty message)");
            progress.say(refusalOf(path, why.text()));
            if (choice.json)
                printJsonLine(path, nullptr, &input, why);
        } else if (!unnamed.ok()) {
            why = unnamed;
            progress.say(refusalOf(path, why.text()));
            if (choice.json)
                printJsonLine(path, nullptr, &input, why);
        } else if (choice.dryRun) {
            MQLONG reason = foreseen(&limits);
            if (reason != MQRC_NONE) {
                why = mqirules::failureOf(reason);
                progress.say(refusalOf(path, mqirules::failureText(why)));
            } else if (!choice.json) {
                printf("%s: %zu bytes, can be put\n", path.c_str(), input.length());
            }
            if (choice.json)
                printJsonLine(path, nullptr, &input, why);
        } else {
            MQMD md = choice.md;
            // Made here rather than by the queue manager, so that a message
            // in doubt is known by its id.
            mqirules::newMessageId(md.MsgId, 'P');
            why = target.put(&md, input.data(), input.length(),
                             choice.typedCorrelation ? &choice.correlation : nullptr, extras);
            // No connection is left to put the rest on after a 2009.
            connectionLost = why.reason() == MQRC_CONNECTION_BROKEN;
            if (why == Status::IN_DOUBT)
                why = inDoubtOf(why, md);
            if (why == Status::OK) {
                progress.put(input.length());
            } else {
                progress.say(refusalOf(path, mqirules::failureText(why)));
            }
            if (choice.json) {
                printJsonLine(path, why == Status::OK || why == Status::IN_DOUBT ? &md : nullptr,
                              &input, why);
            }
        }
        result = firstStatus(result, exitStatusOf(why));
        if (connectionLost || (result != 0 && !choice.keepGoing))
            break;
    }
    progress.finish();
    if (choice.dryRun) {
        fprintf(stderr, "brenquil-qm: nothing was put (--dry-run); not checked: %s\n",
                limits.unchecked.c_str());
    }
    return result;
}

} // namespace qm
