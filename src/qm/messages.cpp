// Commands on messages: browse, get, clear.
#include "localqm/message_file.h"
#include "localqm/queue_watch.h"
#include "qm/charsets.h"
#include "qm/drain.h"
#include "qm/encodings.h"
#include "qm/output.h"
#include "qm/properties.h"
#include "qm/qm.h"
#include "qm/stop_signals.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using util::Status;

namespace qm {

namespace {

// Filled by parseBrowseOptions and then read by runBrowse. The defaults stand for options not
// given: hex data, no bound on messages or bytes.
struct BrowseChoice {
    bool json = false;
    DataShown shown = DataShown::HEX;
    // Set only once msgId holds a decoded id; runBrowse compares msgId with a message's descriptor
    // only when this is true.
    bool byMsgId = false;
    unsigned char msgId[sizeof(MQMD::MsgId)] = {};
    long long first = 0; // 0: every message
    // The most bytes of data shown of each message (0: all), and whether
    // text goes to a terminal.
    size_t maxData = 0;
    bool terminal = false;
};

// What a person at a terminal sees of each message by default: enough to
// know it, not 50 MiB of it.
const size_t TERMINAL_MAX_DATA = 1024;

// False means *status holds what usageError returned, and runBrowse returns it at once.
bool parseBrowseOptions(const Invocation &invocation, BrowseChoice *choice, int *status)
{
    choice->json = invocation.has(OptionName::JSON);
    if (invocation.has(OptionName::MSGID)) {
        // The size is in bytes, the text in digits: 24 bytes of msgId take 48 hex digits.
        if (!util::bytesFromHex(invocation.text(OptionName::MSGID), choice->msgId,
                                sizeof choice->msgId)) {
            *status = usageError(*invocation.command, "--msgid takes the 48 hex digits of a MsgId");
            return false;
        }
        choice->byMsgId = true;
    }
    choice->first = invocation.number(OptionName::FIRST, 0);
    // Must come before maxData, whose default depends on it. JSON does not count as going to a
    // terminal even when it does, so no default cap applies to it.
    choice->terminal = !choice->json && isatty(STDOUT_FILENO) != 0;
    // A number the user gives wins over the default, so --max-data 0 at a terminal shows all the
    // data, while leaving the option out there shows 1024 bytes.
    choice->maxData = static_cast<size_t>(
        invocation.number(OptionName::MAX_DATA, choice->terminal ? TERMINAL_MAX_DATA : 0));
    const std::string &data = invocation.text(OptionName::DATA);
    // JSON without --data gives no data at all. Hex has no branch here: it is the default of
    // shown, and with --json it has to be asked for by name.
    if (data == "none" || (choice->json && data.empty())) {
        choice->shown = DataShown::NONE;
    } else if (data == "text") {
        choice->shown = DataShown::TEXT;
    } else if (data == "base64") {
        choice->shown = DataShown::BASE64;
    }
    return true;
}

// A folder that is not empty is what makes this get a drain: runGet tests folder.empty() wherever
// the two ways of writing part.
struct GetChoice {
    std::string output; // a file, - for standard output; empty for a drain
    std::string folder; // where a drain writes
    bool json = false;
    bool quiet = false;
    long long waitMs = 0;
    bool follow = false;
    long long count = 0; // 0: no bound
    localqm::Selection selection;
};

bool parseGetOptions(const Invocation &invocation, GetChoice *choice, int *status)
{
    choice->output = invocation.text(OptionName::OUTPUT);
    choice->folder = invocation.text(OptionName::OUTPUT_DIR);
    // "out//" becomes "out", so that names built from the folder hold no doubled slash; the size
    // test keeps "/" itself from becoming empty, which would mean no drain.
    while (choice->folder.size() > 1 && choice->folder.back() == '/')
        choice->folder.pop_back();
    choice->json = invocation.has(OptionName::JSON);
    choice->quiet = invocation.has(OptionName::QUIET);
    choice->waitMs = invocation.milliseconds(OptionName::WAIT, 0);
    // On failure *status is already set, so it passes straight through to runGet's caller.
    if (!parseFollowing(invocation, &choice->follow, &choice->count, status))
        return false;
    localqm::Selection &selection = choice->selection;
    for (OptionName option : {OptionName::MSGID, OptionName::CORRELATION_ID}) {
        if (!invocation.has(option))
            continue;
        // Both ids are decoded into the same selection.id, and selection.by records which field of
        // the descriptor it is meant for.
        bool correlation = option == OptionName::CORRELATION_ID;
        // A CorrelId may be given as text as well as hex, a MsgId as hex alone; hence the two
        // parsers and the longer usage message.
        if (correlation
                ? !idFromText(invocation.text(option), selection.id, sizeof selection.id)
                : !util::bytesFromHex(invocation.text(option), selection.id, sizeof selection.id)) {
            *status = usageError(*invocation.command,
                                 std::string("--") + spellingOf(option) + " takes 48 hex digits" +
                                     (correlation ? ", or a text of 1 to 24 characters" : ""));
            return false;
        }
        selection.by =
            correlation ? localqm::Selection::By::CORREL_ID : localqm::Selection::By::MSG_ID;
    }
    return true;
}

} // namespace

// Reads the options of a repeated get and checks that they go with --all. *count of 0 means no
// bound. On false *status is set and no signal handling has been changed.
bool parseFollowing(const Invocation &invocation, bool *follow, long long *count, int *status)
{
    *follow = invocation.has(OptionName::FOLLOW);
    *count = invocation.number(OptionName::COUNT, 0);
    // What counts is that the option was given, not its value: --count 0 without --all is refused
    // too.
    for (OptionName option : {OptionName::FOLLOW, OptionName::COUNT}) {
        if (invocation.has(option) && !invocation.has(OptionName::ALL)) {
            *status = usageError(*invocation.command,
                                 std::string("--") + spellingOf(option) + " goes only with --all");
            return false;
        }
    }
    // Left to the end, so that a usage error does not change how signals act. It has to precede
    // the caller's loop, which ends by asking whether a stop came.
    if (*follow)
        catchStopSignals();
    return true;
}

// The ending of a get that delivered something or was following. It gives 0 whether a signal ended
// it or not, since a stop is an ordinary end, and says nothing when no signal came.
int stopped(long long delivered)
{
    if (stopSignalName() != nullptr) {
        // Standard output is buffered and standard error is not: without the flush, this line
        // could appear ahead of those about messages delivered before it.
        fflush(stdout);
        fprintf(stderr, "brenquil-qm: stopped by %s after %lld message%s\n", stopSignalName(),
                delivered, delivered == 1 ? "" : "s");
    }
    return 0;
}

// Lists the names first, then reads the messages one by one, removing none. A message that cannot
// be shown does not end the browse: its failure is kept in result, a later one replaces it, and
// the last is returned.
int runBrowse(Invocation &invocation)
{
    int status = 0;
    BrowseChoice choice;
    if (!parseBrowseOptions(invocation, &choice, &status))
        return status;

    localqm::Queue queue;
    if (!findQueue(invocation.manager, invocation.operands[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    std::vector<std::string> names;
    std::vector<std::string> strays;
    // The names are a picture of this moment: a message listed here may be gone by the time it is
    // read below.
    Status listed = localqm::listMessages(queue, &names, &strays);
    if (listed != Status::OK)
        return failure("cannot list messages", listed);
    // Looking for some messages, one is told of those alone.
    bool whole = !choice.byMsgId && choice.first == 0;
    int result = 0;
    for (size_t i = 0; whole && i < strays.size(); i++) {
        result = failure("message " + strays[i] + " on queue " + config.name +
                         " cannot be read: not a message name");
    }
    size_t number = 0;
    long long shownCount = 0;
    bool found = false;
    for (const std::string &name : names) {
        // Counts messages shown, not names tried: with --first 2 and an unreadable first message,
        // the second and third are shown.
        if (choice.first > 0 && shownCount == choice.first)
            break;
        MQMD md;
        std::string data;
        std::string problem;
        mqirules::MessageExtras extras;
        Status read = localqm::readMessage(queue, name, &md, &data, &problem, &extras);
        if (read == Status::NOT_FOUND)
            continue; // taken by a get meanwhile
        // Counts before the read is judged, so an unreadable message keeps its place: if the first
        // is unreadable, the next is printed as number 2. It also tells the empty queue below from
        // one whose messages all failed.
        number++;
        std::string which = "message " + name + " on queue " + config.name;
        if (read != Status::OK) {
            // Keeps the failure, on standard error, after the messages already printed.
            fflush(stdout);
            which += " cannot be read: ";
            result = failure(which + problem);
            continue;
        }
        // The MsgId is known only from the descriptor, so messages are read until one matches. An
        // unreadable one on the way is still reported and still sets result, even if the match
        // comes later.
        if (choice.byMsgId && memcmp(md.MsgId, choice.msgId, sizeof md.MsgId) != 0)
            continue;
        // Set before the data is converted, so that a match whose data cannot be shown as text is
        // not also reported as missing.
        found = true;
        std::string unconverted;
        // The converted text replaces data, which is why a copy of it goes in as the source. Other
        // forms skip the conversion and show the bytes as stored.
        if (choice.shown == DataShown::TEXT &&
            !textOf(md.CodedCharSetId, std::string(data), &data, &unconverted)) {
            fflush(stdout);
            result = failure(
                which.append(": ").append(unconverted).append("; use --data hex or base64"));
        } else if (choice.json && choice.shown == DataShown::TEXT && !util::isValidUtf8(data)) {
            // Checked after the conversion. The message gets a failure in place of its object, so
            // the JSON output stays valid.
            fflush(stdout);
            result = failure(which + ": its data is not UTF-8 text, which JSON cannot hold as "
                                     "it is; use --data base64");
        } else if (choice.json) {
            printMessageJson(stdout, md, data, choice.shown, extras);
        } else {
            // maxData is passed here and not to the JSON printer, so --max-data does not shorten
            // JSON data.
            printMessageText(number, name, md, data, choice.shown, extras, choice.maxData,
                             choice.terminal);
        }
        // A message refused for its text counts too: with --first 1, a first message that cannot
        // be converted ends the browse with that failure and nothing shown.
        shownCount++;
        // MQGET by MsgId takes the first match; so does browse.
        if (choice.byMsgId)
            break;
    }
    std::vector<std::string> damaged;
    if (whole)
        localqm::listDamaged(queue, &damaged);
    // Messages moved aside are said instead, one line each.
    if (number == 0 && strays.empty() && damaged.empty()) {
        // Said on standard error and without touching result: an empty queue is not a failure to
        // browse. It also covers a queue whose listed messages were all taken before they could be
        // read.
        fprintf(stderr, "brenquil-qm: queue %s is empty\n", config.name.c_str());
    } else if (choice.byMsgId && !found) {
        // Nothing there, as for get --msgid.
        result =
            failure("", Status(Status::EMPTY, "no message with MsgId " +
                                                  util::hexOf(choice.msgId, sizeof choice.msgId) +
                                                  " on queue " + config.name));
    }
    for (const std::string &name : damaged) {
        result = failure("message " + name + " on queue " + config.name +
                         " was moved aside as damaged (clear removes it)");
    }
    return result;
}

// Takes one message, or with a folder drains many. takeMessage picks the message and hands it to
// deliver, which writes it out; the loop below then reports it, waits for more or ends.
int runGet(Invocation &invocation)
{
    int status = 0;
    GetChoice choice;
    if (!parseGetOptions(invocation, &choice, &status))
        return status;
    localqm::Queue queue;
    if (!findQueue(invocation.manager, invocation.operands[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;

    // These carry what the report needs out of deliver, whose arguments belong to its call. They
    // are set only after the output is complete and read only after takeMessage returned OK.
    MQMD taken{};
    size_t length = 0;
    std::string takenJson;
    // For a single get this stays the name the user gave; a drain's finish puts there the name of
    // each file it wrote.
    std::string written = choice.output;
    Drain drain(choice.folder, invocation.text(OptionName::FILE_NAME_PROPERTY));
    std::string unwritable;
    // Opened before any message is looked at, so that a folder that cannot be used ends the get
    // with the queue untouched.
    if (!choice.folder.empty() && !drain.open(&unwritable)) {
        return failure("get from " + config.name + " on " + invocation.manager.name,
                       outputFailure(drain.error(), unwritable));
    }
    // Removes nothing itself: the message goes only once this returned OK.
    // The data streams through: checksummed as it is copied into a file
    // named only once whole, and checked whole before any of it goes where
    // it cannot be taken back (standard output, a FIFO), so that damaged
    // data is never delivered as good.  The extras come checked.
    auto deliver = [&](const MQMD &md, localqm::MessageData &data,
                       const mqirules::MessageExtras &extras) -> Status {
        std::string why;
        std::string more = extrasJson(extras);
        Output output;
        // Takes the error number from whichever output is in use, so that outputFailure can tell a
        // full file system (NO_SPACE) from other failures (IO_ERROR). A single get's reason gets
        // the file's name in front; a drain's goes as it is.
        auto cannot = [&](const std::string &what) {
            return outputFailure(
                choice.folder.empty() ? output.error() : drain.error(),
                choice.folder.empty() ? "cannot write " + choice.output + ": " + what : what);
        };
        bool opened = choice.folder.empty() ? output.open(choice.output, &why) : drain.begin(&why);
        if (!opened)
            return cannot(why);
        // A drain's files are always new ones, named once whole.
        bool inPlace = choice.folder.empty() && output.writesInPlace();
        // Data written in place is thus gone through twice, once to check and once to copy. A
        // temporary spares the first pass, as it can still be thrown away.
        Status read = inPlace ? data.verify() : Status();
        if (read == Status::OK) {
            read = data.copyTo([&](const char *bytes, size_t size) {
                bool appended = choice.folder.empty() ? output.append(bytes, size, &why)
                                                      : drain.append(bytes, size, &why);
                return appended ? Status() : cannot(why);
            });
        }
        if (read != Status::OK) {
            // Just one of the two was opened; abandoning an Output that never was closes nothing.
            output.abandon();
            drain.abandon();
            return read;
        }
        // The commit must succeed before OK is returned, as OK is what lets the message go: a
        // flush or rename that fails here leaves it on the queue.
        bool done = choice.folder.empty() ? output.commit(&why)
                                          : drain.finish(md, extras, more, &written, &why);
        if (!done)
            return cannot(why);
        taken = md;
        length = data.length();
        takenJson = more;
        return Status::OK;
    };
    // Goes to standard error, since standard output may be carrying the message data or JSON.
    auto damaged = [&](const std::string &name, const std::string &why) {
        fprintf(stderr,
                "brenquil-qm: message %s on queue %s is damaged (%s): moved aside, taking the "
                "next\n",
                name.c_str(), config.name.c_str(), why.c_str());
    };
    // Watching from before the first look, so that no put is missed
    // between a look that found nothing and the wait.
    std::unique_ptr<localqm::QueueWatch> watch;
    // A null watch also tells the loop not to wait: without --wait or --follow, the first EMPTY
    // ends it.
    if (choice.waitMs > 0 || choice.follow)
        watch = std::make_unique<localqm::QueueWatch>(queue);
    auto deadlineFromNow = [&choice] {
        return choice.follow ? FOR_EVER_MS : util::nowMs() + choice.waitMs;
    };
    // Without --wait this is the present moment, so the wait computed in the loop comes to 0.
    long long deadline = deadlineFromNow();
    long long delivered = 0;
    // A stop is looked for between messages, so one being delivered is finished first. With
    // --count 3 the loop ends after the third delivery, without looking for a fourth.
    while (!stopAsked() && (choice.count == 0 || delivered < choice.count)) {
        // Beside another get's adoption, as long as it waits for a message
        // (a following one, as long as it may wait before it looks for a
        // stop).
        long long waitMs = std::max(0LL, deadline - util::nowMs());
        if (choice.follow)
            waitMs = STOP_LOOK_MS;
        Status result = localqm::takeMessage(queue, choice.selection, deliver, damaged, waitMs);
        if (result == Status::EMPTY && watch != nullptr && util::nowMs() < deadline) {
            // Its folder takes no more messages: one of the same name
            // defined since is another queue.
            if (localqm::queueDeleted(queue)) {
                return failure("get from " + config.name + " on " + invocation.manager.name,
                               Status(Status::NOT_FOUND,
                                      "the queue was deleted while get waited for a message"));
            }
            // Until the deadline, or for a following get in short spells, so that the loop's test
            // sees a stop. After a wait that ran to the deadline, going round again gives the
            // queue one last look.
            watch->wait(choice.follow ? util::nowMs() + STOP_LOOK_MS : deadline);
            continue;
        }
        if (result == Status::EMPTY)
            break;
        // Ends a drain as well, but what it delivered before stays delivered.
        if (result != Status::OK)
            return failure("get from " + config.name + " on " + invocation.manager.name, result);
        delivered++;
        // With --output - the data has standard output to itself, so the descriptor goes to
        // standard error. --quiet silences the plain line alone, not the JSON.
        if (choice.json) {
            // A drain's line names the file written, which its name alone
            // does not tell.
            printDescriptorJson(choice.output == "-" ? stderr : stdout, taken, length,
                                takenJson + (choice.folder.empty()
                                                 ? ""
                                                 : "," + fileJson(written) + drain.fallbackJson()));
        } else if (choice.output != "-" && !choice.quiet) {
            printf("%zu bytes written to %s\n", length, written.c_str());
        }
        // A single get ends with its first message.
        if (choice.folder.empty())
            return 0;
        // A drain waits as long again after each message.
        fflush(stdout);
        // With --wait of 5000 ms, a message delivered after 4 s gives the next one a full 5 s, not
        // the 1 s left.
        deadline = deadlineFromNow();
    }
    // A drain that ran out of messages after at least one has succeeded, and so has a following
    // get stopped before its first. Anything else that gets here found nothing and is reported as
    // empty below.
    if (delivered > 0 || choice.follow)
        return stopped(delivered);
    // The queue may well hold other messages, so the id sought is named instead of calling the
    // queue empty.
    if (choice.selection.by != localqm::Selection::By::FIRST) {
        fprintf(stderr, "brenquil-qm: no message with %s %s on queue %s\n",
                choice.selection.by == localqm::Selection::By::MSG_ID ? "MsgId" : "CorrelId",
                util::hexOf(choice.selection.id, sizeof choice.selection.id).c_str(),
                config.name.c_str());
        return EXIT_EMPTY;
    }
    return emptyQueue(config.name, invocation.manager.name, choice.waitMs);
}

// Removes the messages, the damaged ones moved aside included, and tells the two counts apart.
int runClear(Invocation &invocation)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueue(invocation.manager, invocation.operands[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    long long removed = 0;
    long long damaged = 0;
    // Both counts are used whatever the status, as a clear that fails midway has already removed
    // some.
    Status cleared = localqm::clearQueue(queue, &removed, &damaged);
    std::string aside;
    if (damaged > 0) {
        // With 1 removed and 2 damaged, the line reads "1 message removed from queue Q, and 2
        // damaged messages."; with none damaged, aside stays empty and the sentence ends at the
        // queue's name.
        aside = ", and " + std::to_string(damaged) +
                (damaged == 1 ? " damaged message" : " damaged messages");
    }
    std::string count = std::to_string(removed) + (removed == 1 ? " message" : " messages");
    // What went before the failure is gone all the same.
    if (cleared != Status::OK) {
        return failure("cannot clear queue " + config.name + " after removing " + count + aside,
                       cleared);
    }
    printf("%s removed from queue %s%s.\n", count.c_str(), config.name.c_str(), aside.c_str());
    return 0;
}

} // namespace qm
