// Commands on messages: browse, get, clear.
#include "qm/encodings.h"
#include "qm/output.h"
#include "qm/qm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using localqm::Status;

namespace qm {

namespace {

struct BrowseChoice {
    bool json = false;
    DataShown shown = DataShown::HEX;
    bool byMsgId = false;
    unsigned char msgId[sizeof(MQMD::MsgId)] = {};
    long long first = 0; // 0: every message
};

bool parseBrowseOptions(const Command &self, const Arguments &parsed, BrowseChoice *choice,
                        int *status)
{
    bool dataGiven = false;
    for (const auto &option : parsed.options) {
        const std::string &key = option.first;
        const std::string &value = option.second;
        if (key == "json") {
            choice->json = true;
        } else if (key == "msgid") {
            if (!bytesFromHex(value, choice->msgId, sizeof choice->msgId)) {
                *status = usageError(self, "--msgid takes the 48 hex digits of a MsgId");
                return false;
            }
            choice->byMsgId = true;
        } else if (key == "first") {
            if (!localqm::parseNumber(value, 1, 999999999, &choice->first)) {
                *status = usageError(self, "--first takes a number from 1 to 999999999");
                return false;
            }
        } else {
            dataGiven = true;
            if (value == "none") {
                choice->shown = DataShown::NONE;
            } else if (value == "text") {
                choice->shown = DataShown::TEXT;
            } else if (value == "hex") {
                choice->shown = DataShown::HEX;
            } else if (value == "base64") {
                choice->shown = DataShown::BASE64;
            } else {
                *status = usageError(self, "--data takes none, text, hex or base64");
                return false;
            }
        }
    }
    if (choice->byMsgId && choice->first > 0) {
        *status = usageError(self, "--msgid and --first cannot be given together");
        return false;
    }
    if (choice->json && !dataGiven)
        choice->shown = DataShown::NONE;
    return true;
}

} // namespace

int runBrowse(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    BrowseChoice choice;
    if (!splitArguments(self, args, {"data", "msgid", "first"}, {"json"}, 2, 0, &parsed, &status) ||
        !parseBrowseOptions(self, parsed, &choice, &status))
        return status;

    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    std::vector<std::string> names;
    std::vector<std::string> strays;
    Status listed = localqm::listMessages(queue, &names, &strays);
    if (listed != Status::OK)
        return failure("cannot list messages: " + std::string(localqm::statusText(listed)));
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
        result = failure("no message with MsgId " + hexOf(choice.msgId, sizeof choice.msgId) +
                         " on queue " + config.name);
    }
    for (const std::string &name : damaged) {
        result = failure("message " + name + " on queue " + config.name +
                         " was moved aside as damaged (clear removes it)");
    }
    return result;
}

int runGet(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"output"}, {"json"}, 2, 0, &parsed, &status))
        return status;
    std::string output;
    bool json = false;
    for (const auto &option : parsed.options) {
        if (option.first == "json") {
            json = true;
        } else {
            output = option.second;
        }
    }
    if (output.empty())
        return usageError(self, "--output FILE is required");
    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;

    std::string problem;
    MQMD taken{};
    size_t length = 0;
    // Removes nothing itself: the message goes only once this returned OK.
    auto deliver = [&](const MQMD &md, const std::string &data) {
        std::string why;
        if (!writeOutput(output, data, &why)) {
            problem = "cannot write " + output + ": " + why;
            return Status::IO_ERROR;
        }
        taken = md;
        length = data.size();
        return Status::OK;
    };
    Status result = localqm::takeFirstMessage(
        queue, deliver, [&](const std::string &name, const std::string &why) {
            fprintf(stderr,
                    "brenquil-qm: message %s on queue %s is damaged (%s): moved aside, taking "
                    "the next\n",
                    name.c_str(), config.name.c_str(), why.c_str());
        });
    if (result == Status::EMPTY)
        return failure("queue " + config.name + " on " + parsed.names[0] + " is empty");
    if (result != Status::OK)
        return failure(problem.empty() ? std::string(localqm::statusText(result)) : problem);
    if (json) {
        printDescriptorJson(output == "-" ? stderr : stdout, taken, length);
    } else if (output != "-") {
        printf("%zu bytes written to %s\n", length, output.c_str());
    }
    return 0;
}

int runClear(const Command &self, const std::vector<std::string> &args)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueueArguments(self, args, &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    long long removed = 0;
    long long damaged = 0;
    Status cleared = localqm::clearQueue(queue, &removed, &damaged);
    if (cleared != Status::OK)
        return failure("cannot clear queue " + config.name + ": " + localqm::statusText(cleared));
    std::string aside;
    if (damaged > 0) {
        aside = ", and " + std::to_string(damaged) +
                (damaged == 1 ? " damaged message" : " damaged messages");
    }
    printf("%lld %s removed from queue %s%s.\n", removed, removed == 1 ? "message" : "messages",
           config.name.c_str(), aside.c_str());
    return 0;
}

} // namespace qm
