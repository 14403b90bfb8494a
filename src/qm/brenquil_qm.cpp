// brenquil-qm: creates and runs local queue managers and their queues, and
// shows or takes what arrived on them.
#include "layout.h"
#include "mqi/mqi.h"
#include "names.h"
#include "queue.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using localqm::Status;

namespace {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;

struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    int (*run)(const Command &self, const std::vector<std::string> &args);
};

extern const Command commands[];
extern const size_t commandCount;

int failure(const std::string &message)
{
    fprintf(stderr, "brenquil-qm: %s\n", message.c_str());
    return EXIT_FAILED;
}

int usageError(const Command &command, const std::string &message)
{
    fprintf(stderr, "brenquil-qm %s: %s (see brenquil-qm %s --help)\n", command.name,
            message.c_str(), command.name);
    return EXIT_USAGE;
}

// Options of a sub-command: positional names first, then --key value pairs
// and --flags.
struct Arguments {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> options;
};

bool splitArguments(const Command &command, const std::vector<std::string> &args,
                    const std::vector<std::string> &valued, const std::vector<std::string> &flags,
                    size_t nameCount, size_t optionalNames, Arguments *out, int *status)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg.compare(0, 2, "--") != 0) {
            out->names.push_back(arg);
            continue;
        }
        std::string key = arg.substr(2);
        bool isValued = false;
        bool isFlag = false;
        for (const std::string &v : valued)
            isValued = isValued || v == key;
        for (const std::string &f : flags)
            isFlag = isFlag || f == key;
        if (isFlag) {
            out->options.emplace_back(key, "");
        } else if (isValued) {
            if (i + 1 >= args.size()) {
                *status = usageError(command, "option " + arg + " needs a value");
                return false;
            }
            out->options.emplace_back(key, args[++i]);
        } else {
            *status = usageError(command, "unknown option " + arg);
            return false;
        }
    }
    if (out->names.size() < nameCount || out->names.size() > nameCount + optionalNames) {
        *status = usageError(command, out->names.size() < nameCount ? "missing argument"
                                                                    : "too many arguments");
        return false;
    }
    return true;
}

bool checkName(const std::string &name, const char *what, int *status)
{
    if (localqm::isValidName(name))
        return true;
    *status = failure(std::string("'") + name + "' is not a valid " + what +
                      " name (1 to 48 of A-Z a-z 0-9 . / _ %)");
    return false;
}

// The root in use, opened; reports and fails when there is none.
bool findRoot(bool create, std::string *root, localqm::FileHandle *rootFd, int *status)
{
    if (!localqm::rootFolder(root)) {
        *status = failure("no root folder: set BRENQUIL_QM_ROOT (or HOME)");
        return false;
    }
    Status opened = localqm::openRoot(*root, create, rootFd);
    if (opened == Status::OK)
        return true;
    *status = failure(*root + (opened == Status::NOT_FOUND
                                   ? std::string(" does not exist")
                                   : std::string(": ") + localqm::statusText(opened)));
    return false;
}

// Finds a queue manager by name; reports and fails when there is none.
bool findManager(const std::string &name, localqm::Manager *manager, int *status)
{
    std::string root;
    localqm::FileHandle rootFd;
    if (!checkName(name, "queue manager", status) || !findRoot(false, &root, &rootFd, status))
        return false;
    std::string problem;
    Status found = localqm::openManager(rootFd.get(), name, manager, &problem);
    if (found == Status::OK)
        return true;
    *status = failure("queue manager " + name + ": " +
                      (found == Status::NOT_FOUND ? std::string("no such queue manager")
                       : problem.empty()          ? std::string(localqm::statusText(found))
                                                  : "damaged: " + problem));
    return false;
}

bool findQueue(const std::string &manager, const std::string &queue, localqm::Queue *opened,
               int *status)
{
    localqm::Manager owner;
    if (!findManager(manager, &owner, status) || !checkName(queue, "queue", status))
        return false;
    Status found = localqm::openQueue(owner, queue, true, opened);
    if (found == Status::NO_ACCESS) {
        *opened = localqm::Queue();
        found = localqm::openQueue(owner, queue, false, opened);
    }
    if (found == Status::OK)
        return true;
    *status = failure(
        "queue " + queue + " on " + manager + ": " +
        (found == Status::NOT_FOUND ? std::string("no such queue") : localqm::statusText(found)));
    return false;
}

// The two names of a command on one queue, and no options.
bool findQueueArguments(const Command &command, const std::vector<std::string> &args,
                        localqm::Queue *queue, int *status)
{
    Arguments parsed;
    return splitArguments(command, args, {}, {}, 2, 0, &parsed, status) &&
           findQueue(parsed.names[0], parsed.names[1], queue, status);
}

// ----------------------------------------------------------------------

int runCreate(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"max-msg-length", "ccsid", "group"}, {"default"}, 1, 0,
                        &parsed, &status))
        return status;
    std::string group;
    localqm::ManagerConfig config;
    config.name = parsed.names[0];
    bool makeDefault = false;
    for (const auto &option : parsed.options) {
        long long number = 0;
        if (option.first == "default") {
            makeDefault = true;
        } else if (option.first == "group") {
            group = option.second;
        } else if (option.first == "ccsid") {
            if (!localqm::parseNumber(option.second, 1, 65535, &number))
                return usageError(self, "--ccsid takes a number from 1 to 65535");
            config.ccsid = static_cast<long>(number);
        } else if (!localqm::parseNumber(option.second, 0, localqm::MAX_MSG_LENGTH_LIMIT,
                                         &config.maxMsgLength)) {
            return usageError(self, "--max-msg-length takes a number from 0 to 104857600");
        }
    }
    if (!checkName(config.name, "queue manager", &status))
        return status;
    std::string root;
    localqm::FileHandle rootFd;
    if (!findRoot(true, &root, &rootFd, &status))
        return status;
    std::string problem;
    Status created = localqm::createManager(rootFd.get(), config, makeDefault, group, &problem);
    if (created != Status::OK) {
        return failure("cannot create queue manager " + config.name + ": " +
                       (problem.empty() ? std::string(localqm::statusText(created)) : problem));
    }
    printf("Queue manager %s created%s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "");
    return 0;
}

int runDelete(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {}, {"force"}, 1, 1, &parsed, &status))
        return status;
    bool force = !parsed.options.empty();
    const std::string &name = parsed.names[0];
    long long removed = 0;
    if (parsed.names.size() == 2) {
        localqm::Manager manager;
        if (!findManager(name, &manager, &status) || !checkName(parsed.names[1], "queue", &status))
            return status;
        Status deleted = localqm::deleteQueue(manager, parsed.names[1], force, &removed);
        if (deleted == Status::EXISTS)
            return failure("queue " + parsed.names[1] + " holds " + std::to_string(removed) +
                           " messages: give --force to delete them with it");
        if (deleted != Status::OK)
            return failure("cannot delete queue " + parsed.names[1] + ": " +
                           (deleted == Status::NOT_FOUND ? std::string("no such queue")
                                                         : localqm::statusText(deleted)));
        printf("Queue %s deleted from queue manager %s; %lld message%s removed.\n",
               parsed.names[1].c_str(), name.c_str(), removed, removed == 1 ? "" : "s");
        return 0;
    }
    std::string root;
    localqm::FileHandle rootFd;
    if (!checkName(name, "queue manager", &status) || !findRoot(false, &root, &rootFd, &status))
        return status;
    std::string problem;
    Status deleted = localqm::deleteManager(rootFd.get(), name, force, &removed, &problem);
    if (deleted != Status::OK) {
        return failure("cannot delete queue manager " + name + ": " +
                       (deleted == Status::NOT_FOUND ? std::string("no such queue manager")
                        : problem.empty()            ? std::string(localqm::statusText(deleted))
                                                     : problem));
    }
    printf("Queue manager %s deleted; %lld message%s removed.\n", name.c_str(), removed,
           removed == 1 ? "" : "s");
    return 0;
}

int setRunning(const Command &self, const std::vector<std::string> &args, bool running)
{
    Arguments parsed;
    int status = 0;
    localqm::Manager manager;
    if (!splitArguments(self, args, {}, {}, 1, 0, &parsed, &status) ||
        !findManager(parsed.names[0], &manager, &status))
        return status;
    localqm::ManagerConfig &config = manager.config;
    config.running = running;
    Status written = localqm::writeManagerConfig(manager);
    if (written != Status::OK) {
        return failure("cannot change queue manager " + config.name + ": " +
                       localqm::statusText(written));
    }
    printf("Queue manager %s %s.\n", config.name.c_str(), running ? "started" : "stopped");
    return 0;
}

int runStart(const Command &self, const std::vector<std::string> &args)
{
    return setRunning(self, args, true);
}

int runStop(const Command &self, const std::vector<std::string> &args)
{
    return setRunning(self, args, false);
}

int runDefine(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(
            self, args,
            {"max-msg-length", "max-depth", "put", "default-priority", "default-persistence"}, {},
            2, 0, &parsed, &status))
        return status;
    localqm::Manager manager;
    if (!findManager(parsed.names[0], &manager, &status) ||
        !checkName(parsed.names[1], "queue", &status))
        return status;

    // An existing queue keeps the attributes that are not given again.
    localqm::QueueConfig config;
    localqm::FileHandle existing;
    localqm::openQueueFolder(manager, parsed.names[1], &existing, &config);
    config.name = parsed.names[1];
    for (const auto &option : parsed.options) {
        const std::string &key = option.first;
        const std::string &value = option.second;
        long long number = 0;
        if (key == "max-msg-length") {
            if (!localqm::parseNumber(value, 0, localqm::MAX_MSG_LENGTH_LIMIT,
                                      &config.maxMsgLength))
                return usageError(self, "--max-msg-length takes a number from 0 to 104857600");
        } else if (key == "max-depth") {
            if (!localqm::parseNumber(value, 0, 999999999, &config.maxDepth))
                return usageError(self, "--max-depth takes a number from 0 to 999999999");
        } else if (key == "put") {
            if (value != "enabled" && value != "disabled")
                return usageError(self, "--put takes enabled or disabled");
            config.putEnabled = value == "enabled";
        } else if (key == "default-priority") {
            if (!localqm::parseNumber(value, 0, 9, &number))
                return usageError(self, "--default-priority takes a number from 0 to 9");
            config.defaultPriority = static_cast<int>(number);
        } else {
            if (value != "yes" && value != "no")
                return usageError(self, "--default-persistence takes yes or no");
            config.defaultPersistence = value == "yes" ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        }
    }
    bool created = false;
    Status defined = localqm::defineQueue(manager, config, &created);
    if (defined != Status::OK) {
        return failure("cannot define queue " + config.name + " on " + manager.config.name + ": " +
                       localqm::statusText(defined));
    }
    printf("Queue %s %s on queue manager %s.\n", config.name.c_str(),
           created ? "defined" : "changed", manager.config.name.c_str());
    return 0;
}

const char *entryStateText(localqm::EntryState state)
{
    switch (state) {
    case localqm::EntryState::DAMAGED:
        return "damaged";
    case localqm::EntryState::REMNANT:
        return "remnant";
    case localqm::EntryState::IN_PROGRESS:
        return "in-progress";
    case localqm::EntryState::OK:
        break;
    }
    return "ok";
}

// Entries that are no whole manager or queue, as one line each.
bool printIfNotWhole(const localqm::Entry &entry)
{
    if (entry.state == localqm::EntryState::OK)
        return false;
    printf("%-48s %s: %s\n", entry.name.c_str(), entryStateText(entry.state), entry.detail.c_str());
    return true;
}

int runList(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {}, {}, 0, 1, &parsed, &status))
        return status;
    if (parsed.names.empty()) {
        std::string root;
        localqm::FileHandle rootFd;
        if (!findRoot(false, &root, &rootFd, &status))
            return status;
        std::vector<localqm::Entry> entries;
        Status listed = localqm::listManagers(rootFd.get(), &entries);
        if (listed != Status::OK)
            return failure("cannot list " + root + ": " + localqm::statusText(listed));
        std::string defaultName;
        localqm::readDefaultManager(rootFd.get(), &defaultName);
        for (const localqm::Entry &entry : entries) {
            localqm::Manager manager;
            if (printIfNotWhole(entry) ||
                localqm::openManager(rootFd.get(), entry.name, &manager) != Status::OK)
                continue;
            const localqm::ManagerConfig &config = manager.config;
            if (config.type != "local") {
                printf("%-48s %s%s\n", entry.name.c_str(), config.type.c_str(),
                       entry.name == defaultName ? " default" : "");
                continue;
            }
            printf("%-48s %s max-msg-length=%lld%s\n", entry.name.c_str(),
                   config.running ? "running" : "stopped", config.maxMsgLength,
                   entry.name == defaultName ? " default" : "");
        }
        return 0;
    }
    localqm::Manager manager;
    if (!findManager(parsed.names[0], &manager, &status))
        return status;
    std::vector<localqm::Entry> entries;
    Status listed = localqm::listQueues(manager.folder.get(), &entries);
    if (listed != Status::OK) {
        return failure("cannot list queues of " + manager.config.name + ": " +
                       localqm::statusText(listed));
    }
    for (const localqm::Entry &entry : entries) {
        if (printIfNotWhole(entry))
            continue;
        localqm::Queue queue;
        long long depth = 0;
        Status opened = localqm::openQueue(manager, entry.name, true, &queue);
        if (opened == Status::NO_ACCESS) {
            queue = localqm::Queue();
            opened = localqm::openQueue(manager, entry.name, false, &queue);
        }
        if (opened != Status::OK || localqm::countMessages(queue, &depth) != Status::OK) {
            printf("%-48s damaged\n", entry.name.c_str());
            continue;
        }
        const localqm::QueueConfig &config = queue.config;
        printf("%-48s depth=%lld max-depth=%lld max-msg-length=%lld put=%s "
               "default-priority=%d default-persistence=%s\n",
               entry.name.c_str(), depth, config.maxDepth, config.maxMsgLength,
               config.putEnabled ? "enabled" : "disabled", config.defaultPriority,
               config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no");
    }
    return 0;
}

int runDepth(const Command &self, const std::vector<std::string> &args)
{
    int status = 0;
    localqm::Queue queue;
    if (!findQueueArguments(self, args, &queue, &status))
        return status;
    long long depth = 0;
    Status counted = localqm::countMessages(queue, &depth);
    if (counted != Status::OK)
        return failure("cannot count messages: " + std::string(localqm::statusText(counted)));
    printf("%lld\n", depth);
    return 0;
}

// Descriptor fields by name, in layout order --------------------------

enum class FieldKind { NUMBER, CHARS, BYTES };

struct DescriptorField {
    const char *name;
    size_t offset;
    size_t length;
    FieldKind kind;
};

#define MD_FIELD(field, kind)                                                                      \
    {                                                                                              \
#field, offsetof(MQMD, field), sizeof(MQMD::field), kind                                   \
    }
const DescriptorField descriptorFields[] = {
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

std::string hexOf(const unsigned char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string base64Of(const unsigned char *bytes, size_t length)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < length ? alphabet[group & 63] : '=';
    }
    return text;
}

// Every byte is kept: bytes that JSON cannot hold as they are become
// \u00XX, read back as the same byte value.
std::string jsonString(const unsigned char *bytes, size_t length)
{
    std::string text = "\"";
    for (size_t i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            text += escape;
        }
    }
    return text + "\"";
}

// Printable characters as they are, others as \xHH; a run of NULs at the
// end (the fill of a short name) is counted rather than spelled out.
std::string quotedForPeople(const unsigned char *bytes, size_t length)
{
    size_t filled = length;
    while (filled > 0 && bytes[filled - 1] == '\0')
        filled--;
    std::string text = "'";
    for (size_t i = 0; i < filled; i++) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    text += "'";
    if (filled < length)
        text += " + " + std::to_string(length - filled) + " NULs";
    return text;
}

MQLONG numberAt(const MQMD &md, size_t offset)
{
    MQLONG value;
    memcpy(&value, reinterpret_cast<const unsigned char *>(&md) + offset, sizeof value);
    return value;
}

void printHexDump(const std::string &data)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    for (size_t line = 0; line < data.size(); line += 16) {
        printf("%08zx ", line);
        std::string characters;
        for (size_t i = line; i < line + 16; i++) {
            if (i == line + 8)
                printf(" ");
            if (i < data.size()) {
                printf(" %02x", bytes[i]);
                characters +=
                    bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                printf("   ");
            }
        }
        printf("  |%s|\n", characters.c_str());
    }
}

enum class DataShown { NONE, TEXT, HEX, BASE64 };

void printMessageText(size_t number, const std::string &file, const MQMD &md,
                      const std::string &data, DataShown shown)
{
    printf("Message %zu (%s)\n", number, file.c_str());
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&md);
    for (const DescriptorField &field : descriptorFields) {
        printf("  %-17s: ", field.name);
        if (field.kind == FieldKind::NUMBER) {
            printf("%ld\n", static_cast<long>(numberAt(md, field.offset)));
        } else if (field.kind == FieldKind::CHARS) {
            printf("%s\n", quotedForPeople(raw + field.offset, field.length).c_str());
        } else {
            printf("x'%s'\n", hexOf(raw + field.offset, field.length).c_str());
        }
    }
    printf("  %-17s: %zu\n", "DataLength", data.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    if (shown == DataShown::HEX) {
        printHexDump(data);
    } else if (shown == DataShown::TEXT) {
        fwrite(data.data(), 1, data.size(), stdout);
        if (!data.empty() && data.back() != '\n')
            printf("\n");
    } else if (shown == DataShown::BASE64) {
        printf("%s\n", base64Of(bytes, data.size()).c_str());
    }
    printf("\n");
}

void printMessageJson(const MQMD &md, const std::string &data, DataShown shown)
{
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&md);
    std::string line = "{";
    for (const DescriptorField &field : descriptorFields) {
        line += std::string("\"") + field.name + "\":";
        if (field.kind == FieldKind::NUMBER) {
            line += std::to_string(numberAt(md, field.offset));
        } else if (field.kind == FieldKind::CHARS) {
            line += jsonString(raw + field.offset, field.length);
        } else {
            line += "\"" + hexOf(raw + field.offset, field.length) + "\"";
        }
        line += ",";
    }
    line += "\"DataLength\":" + std::to_string(data.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    if (shown == DataShown::BASE64) {
        line += ",\"Data\":\"" + base64Of(bytes, data.size()) + "\"";
    } else if (shown == DataShown::HEX) {
        line += ",\"Data\":\"" + hexOf(bytes, data.size()) + "\"";
    } else if (shown == DataShown::TEXT) {
        line += ",\"Data\":" + jsonString(bytes, data.size());
    }
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
}

int runBrowse(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"data"}, {"json"}, 2, 0, &parsed, &status))
        return status;
    bool json = false;
    bool dataGiven = false;
    DataShown shown = DataShown::HEX;
    for (const auto &option : parsed.options) {
        if (option.first == "json") {
            json = true;
            continue;
        }
        dataGiven = true;
        if (option.second == "none") {
            shown = DataShown::NONE;
        } else if (option.second == "text") {
            shown = DataShown::TEXT;
        } else if (option.second == "hex") {
            shown = DataShown::HEX;
        } else if (option.second == "base64") {
            shown = DataShown::BASE64;
        } else {
            return usageError(self, "--data takes none, text, hex or base64");
        }
    }
    if (json && !dataGiven)
        shown = DataShown::NONE;

    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;
    std::vector<std::string> names;
    std::vector<std::string> strays;
    Status listed = localqm::listMessages(queue, &names, &strays);
    if (listed != Status::OK)
        return failure("cannot list messages: " + std::string(localqm::statusText(listed)));
    int result = 0;
    for (const std::string &stray : strays)
        result = failure("message " + stray + " on queue " + config.name +
                         " cannot be read: not a message name");
    size_t number = 0;
    for (const std::string &name : names) {
        MQMD md;
        std::string data;
        std::string problem;
        Status read = localqm::readMessage(queue, name, &md, &data, &problem);
        if (read == Status::NOT_FOUND)
            continue; // taken by a get meanwhile
        number++;
        if (read != Status::OK) {
            fflush(stdout);
            std::string message = "message " + name;
            message += " on queue " + config.name;
            message += " cannot be read: " + problem;
            result = failure(message);
            continue;
        }
        if (json) {
            printMessageJson(md, data, shown);
        } else {
            printMessageText(number, name, md, data, shown);
        }
    }
    std::vector<std::string> damaged;
    localqm::listDamaged(queue, &damaged);
    for (const std::string &name : damaged)
        result = failure("message " + name + " on queue " + config.name +
                         " was moved aside as damaged (clear removes it)");
    return result;
}

Status writeOutput(const std::string &output, const std::string &data)
{
    bool toStdout = output == "-";
    int fd = toStdout ? STDOUT_FILENO
                      : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return localqm::statusFromErrno(errno);
    Status status = Status::OK;
    for (size_t done = 0; done < data.size() && status == Status::OK;) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno != EINTR) {
            status = localqm::statusFromErrno(errno);
        } else if (written > 0) {
            done += static_cast<size_t>(written);
        }
    }
    // The message is removed only when its data is safely elsewhere.
    if (status == Status::OK && !toStdout && fsync(fd) != 0)
        status = localqm::statusFromErrno(errno);
    if (!toStdout && close(fd) != 0 && status == Status::OK)
        status = localqm::statusFromErrno(errno);
    return status;
}

int runGet(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"output"}, {}, 2, 0, &parsed, &status))
        return status;
    std::string output;
    for (const auto &option : parsed.options)
        output = option.second;
    if (output.empty())
        return usageError(self, "--output FILE is required");
    localqm::Queue queue;
    if (!findQueue(parsed.names[0], parsed.names[1], &queue, &status))
        return status;
    const localqm::QueueConfig &config = queue.config;

    std::string problem;
    size_t length = 0;
    Status taken = localqm::takeFirstMessage(
        queue,
        [&](const MQMD &, const std::string &data) {
            length = data.size();
            Status written = writeOutput(output, data);
            if (written != Status::OK)
                problem = "cannot write " + output + ": " + localqm::statusText(written);
            return written;
        },
        [&](const std::string &name, const std::string &why) {
            fprintf(stderr,
                    "brenquil-qm: message %s on queue %s is damaged (%s): moved aside, taking "
                    "the next\n",
                    name.c_str(), config.name.c_str(), why.c_str());
        });
    if (taken == Status::EMPTY)
        return failure("queue " + config.name + " on " + parsed.names[0] + " is empty");
    if (taken != Status::OK)
        return failure(problem.empty() ? std::string(localqm::statusText(taken)) : problem);
    if (output != "-")
        printf("%zu bytes written to %s\n", length, output.c_str());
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
    printf("%lld messages removed from queue %s.\n", removed, config.name.c_str());
    return 0;
}

const Command commands[] = {
    {"create", "create QMGR [--default] [--max-msg-length N] [--ccsid N] [--group NAME]",
     "Creates a queue manager, running.  --default makes it the one used when no\n"
     "name is given; --max-msg-length sets its longest message (104857600); --ccsid\n"
     "the character set of messages put with CodedCharSetId 0 (1208); --group shares\n"
     "it with a group (group-owned, group read and write), else it is private.",
     runCreate},
    {"delete", "delete QMGR [QUEUE] [--force]",
     "Deletes a stopped queue manager with all its queues and messages, or one queue\n"
     "that holds no messages.  --force deletes a running manager, or a queue with\n"
     "its messages.",
     runDelete},
    {"start", "start QMGR", "Lets applications connect to the queue manager again.", runStart},
    {"stop", "stop QMGR", "Refuses new connections to the queue manager (reason 2059).", runStop},
    {"define",
     "define QMGR QUEUE [--max-msg-length N] [--max-depth N] [--put enabled|disabled]\n"
     "                          [--default-priority 0-9] [--default-persistence yes|no]",
     "Defines a queue, or changes the given attributes of an existing one.\n"
     "Defaults: --max-msg-length 4194304 --max-depth 5000 --put enabled\n"
     "--default-priority 0 --default-persistence no.",
     runDefine},
    {"list", "list [QMGR]",
     "Lists the queue managers, or the queues of one with depth and attributes.", runList},
    {"depth", "depth QMGR QUEUE", "Prints the number of messages on the queue.", runDepth},
    {"browse", "browse QMGR QUEUE [--json] [--data none|text|hex|base64]",
     "Shows every message without removing it: each descriptor field, then the data\n"
     "(a hex dump by default).  --json prints one object per message per line, with\n"
     "DataLength and, when --data is given, Data.",
     runBrowse},
    {"get", "get QMGR QUEUE --output FILE",
     "Removes the first message and writes its data bytes exactly to FILE (- for\n"
     "standard output).  The message is removed only after FILE is written.",
     runGet},
    {"clear", "clear QMGR QUEUE", "Removes every message from the queue.", runClear},
};
const size_t commandCount = sizeof commands / sizeof commands[0];

void printUsage()
{
    printf("usage:\n");
    for (size_t i = 0; i < commandCount; i++)
        printf("  brenquil-qm %s\n", commands[i].synopsis);
    printf("Each command takes --help.  The queue managers live in $BRENQUIL_QM_ROOT,\n"
           "else in ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs.\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "brenquil-qm: no command given (see brenquil-qm --help)\n");
        return EXIT_USAGE;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage();
        return 0;
    }
    for (size_t i = 0; i < commandCount; i++) {
        if (name != commands[i].name)
            continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        for (const std::string &arg : args) {
            if (arg == "--help" || arg == "-h") {
                printf("usage: brenquil-qm %s\n%s\n", commands[i].synopsis, commands[i].help);
                return 0;
            }
        }
        int status = commands[i].run(commands[i], args);
        if (fflush(stdout) != 0)
            return failure("cannot write to standard output");
        return status;
    }
    fprintf(stderr, "brenquil-qm: unknown command '%s' (see brenquil-qm --help)\n", name.c_str());
    return EXIT_USAGE;
}
