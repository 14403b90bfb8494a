// Commands on messages: browse, get, clear.
#include "localqm/message_file.h"
#include "localqm/queue_watch.h"
#include "qm/drain.h"
#include "qm/encodings.h"
#include "qm/output.h"
#include "qm/qm.h"
#include "util/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using util::Status;

namespace qm {

namespace {

struct BrowseChoice {
    bool json = false;
    DataShown shown = DataShown::HEX;
    bool byMsgId = false;
    unsigned char msgId[sizeof(MQMD::MsgId)] = {};
    long long first = 0; // 0: every message
};

bool parseBrowseOptions(const Invocation &invocation, BrowseChoice *choice, int *status)
{
    choice->json = invocation.has("json");
    if (invocation.has("msgid")) {
        if (!bytesFromHex(invocation.text("msgid"), choice->msgId, sizeof choice->msgId)) {
            *status = usageError(*invocation.command, "--msgid takes the 48 hex digits of a MsgId");
            return false;
        }
        choice->byMsgId = true;
    }
    choice->first = invocation.number("first", 0);
    const std::string &data = invocation.text("data");
    if (data == "none" || (choice->json && data.empty())) {
        choice->shown = DataShown::NONE;
    } else if (data == "text") {
        choice->shown = DataShown::TEXT;
    } else if (data == "base64") {
        choice->shown = DataShown::BASE64;
    }
    return true;
}

struct GetChoice {
    std::string output; // a file, - for standard output; empty for a drain
    std::string folder; // where a drain writes
    bool json = false;
    long long waitSeconds = 0;
    localqm::Selection selection;
};

bool parseGetOptions(const Invocation &invocation, GetChoice *choice, int *status)
{
    choice->output = invocation.text("output");
    choice->folder = invocation.text("output-dir");
    while (choice->folder.size() > 1 && choice->folder.back() == '/')
        choice->folder.pop_back();
    choice->json = invocation.has("json");
    choice->waitSeconds = invocation.number("wait", 0);
    localqm::Selection &selection = choice->selection;
    for (const char *option : {"msgid", "correlation-id"}) {
        if (!invocation.has(option))
            continue;
        if (!bytesFromHex(invocation.text(option), selection.id, sizeof selection.id)) {
            *status = usageError(*invocation.command,
                                 std::string("--") + option + " takes 48 hex digits");
            return false;
        }
        selection.by =
            option[0] == 'm' ? localqm::Selection::By::MSG_ID : localqm::Selection::By::CORREL_ID;
    }
    return true;
}

} // namespace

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
        if (choice.first > 0 && shownCount == choice.first)
            break;
        MQMD md;
        std::string data;
        std::string problem;
        Status read = localqm::readMessage(queue, name, &md, &data, &problem);
        if (read == Status::NOT_FOUND)
            continue; // taken by a get meanwhile
        number++;
        std::string which = "message " + name + " on queue " + config.name;
        if (read != Status::OK) {
            fflush(stdout);
            which += " cannot be read: ";
            result = failure(which + problem);
            continue;
        }
        if (choice.byMsgId && memcmp(md.MsgId, choice.msgId, sizeof md.MsgId) != 0)
            continue;
        found = true;
        if (choice.json && choice.shown == DataShown::TEXT && !isValidUtf8(data)) {
            fflush(stdout);
            result = failure(which + ": its data is not UTF-8 text, which JSON cannot hold as "
                                     "it is; use --data base64");
        } else if (choice.json) {
            printMessageJson(stdout, md, data, choice.shown);
        } else {
            printMessageText(number, name, md, data, choice.shown);
        }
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
        fprintf(stderr, "brenquil-qm: queue %s is empty\n", config.name.c_str());
    } else if (choice.byMsgId && !found) {
        // Nothing there, as for get --msgid.
        result = failure("", Status(Status::EMPTY, "no message with MsgId " +
                                                       hexOf(choice.msgId, sizeof choice.msgId) +
                                                       " on queue " + config.name));
    }
    for (const std::string &name : damaged) {
        result = failure("message " + name + " on queue " + config.name +
                         " was moved aside as damaged (clear removes it)");
    }
    return result;
}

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

    MQMD taken{};
    size_t length = 0;
    std::string written = choice.output;
    Drain drain(choice.folder);
    // Removes nothing itself: the message goes only once this returned OK.
    // The data streams through: checksummed as it is copied into a file
    // named only once whole, and checked whole before any of it goes where
    // it cannot be taken back (standard output, a FIFO), so that damaged
    // data is never delivered as good.
    auto deliver = [&](const MQMD &md, localqm::MessageData &data) -> Status {
        std::string why;
        auto cannot = [&](const std::string &what) {
            return Status(Status::IO_ERROR, choice.folder.empty()
                                                ? "cannot write " + choice.output + ": " + what
                                                : what);
        };
        Output output;
        bool opened = choice.folder.empty() ? output.open(choice.output, &why) : drain.begin(&why);
        if (!opened)
            return cannot(why);
        // A drain's files are always new ones, named once whole.
        bool inPlace = choice.folder.empty() && output.writesInPlace();
        Status read = inPlace ? data.verify() : Status();
        if (read == Status::OK) {
            read = data.copyTo([&](const char *bytes, size_t size) {
                bool appended = choice.folder.empty() ? output.append(bytes, size, &why)
                                                      : drain.append(bytes, size, &why);
                return appended ? Status() : cannot(why);
            });
        }
        if (read != Status::OK) {
            output.abandon();
            drain.abandon();
            return read;
        }
        bool done =
            choice.folder.empty() ? output.commit(&why) : drain.finish(md, "", &written, &why);
        if (!done)
            return cannot(why);
        taken = md;
        length = data.length();
        return Status::OK;
    };
    auto damaged = [&](const std::string &name, const std::string &why) {
        fprintf(stderr,
                "brenquil-qm: message %s on queue %s is damaged (%s): moved aside, taking the "
                "next\n",
                name.c_str(), config.name.c_str(), why.c_str());
    };
    // Watching from before the first look, so that no put is missed
    // between a look that found nothing and the wait.
    std::unique_ptr<localqm::QueueWatch> watch;
    if (choice.waitSeconds > 0)
        watch = std::make_unique<localqm::QueueWatch>(queue);
    long long deadline = util::nowMs() + choice.waitSeconds * 1000;
    long long delivered = 0;
    for (;;) {
        // Beside another get's adoption, as long as it waits for a message.
        long long waitMs = std::max(0LL, deadline - util::nowMs());
        Status result = localqm::takeMessage(queue, choice.selection, deliver, damaged, waitMs);
        if (result == Status::EMPTY && watch != nullptr && util::nowMs() < deadline) {
            // Its folder takes no more messages: one of the same name
            // defined since is another queue.
            if (localqm::queueDeleted(queue)) {
                return failure("get from " + config.name + " on " + invocation.manager.name,
                               Status(Status::NOT_FOUND,
                                      "the queue was deleted while get waited for a message"));
            }
            watch->wait(deadline);
            continue;
        }
        if (result == Status::EMPTY)
            break;
        if (result != Status::OK)
            return failure("get from " + config.name + " on " + invocation.manager.name, result);
        delivered++;
        if (choice.json) {
            printDescriptorJson(choice.output == "-" ? stderr : stdout, taken, length);
        } else if (choice.output != "-") {
            printf("%zu bytes written to %s\n", length, written.c_str());
        }
        if (choice.folder.empty())
            return 0;
        // A drain waits as long again after each message.
        fflush(stdout);
        deadline = util::nowMs() + choice.waitSeconds * 1000;
    }
    if (delivered > 0)
        return 0;
    if (choice.selection.by != localqm::Selection::By::FIRST) {
        fprintf(stderr, "brenquil-qm: no message with %s %s on queue %s\n",
                choice.selection.by == localqm::Selection::By::MSG_ID ? "MsgId" : "CorrelId",
                hexOf(choice.selection.id, sizeof choice.selection.id).c_str(),
                config.name.c_str());
        return EXIT_EMPTY;
    }
    return emptyQueue(config.name, invocation.manager.name, choice.waitSeconds);
}

int runClear(Invocation &invocation)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueue(invocation.manager, invocation.operands[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    long long removed = 0;
    long long damaged = 0;
    Status cleared = localqm::clearQueue(queue, &removed, &damaged);
    std::string aside;
    if (damaged > 0) {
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
