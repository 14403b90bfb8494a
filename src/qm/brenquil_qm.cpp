// brenquil-qm: creates and runs local queue managers and their queues, and
// shows or takes what arrived on them.
#include "broker_commands.h"
#include "mqi/mqi.h"
#include "names.h"
#include "store.h"

#include <algorithm>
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

// Runs one sub-command per process: main finds the word after the program name in the commands
// table, answers --help, offers the call to brokerqm::runCommand, and otherwise calls the table's
// run function. A run function splits its arguments, looks up the manager or queue folder through
// findManager or findQueue, then calls the localqm function that does the work. Helpers that can
// fail return false with an exit status already set and the message already printed, so callers
// just return that status. Printing of messages is driven by descriptorFields, which the text and
// JSON forms both walk. State lives on disk; nothing here is kept between calls.
const int EXIT_FAILED = 1;
// Bad syntax or option values exit with 2; a well-formed request that could not be carried out
// exits with 1. An invalid queue or manager name counts as the second kind, because checkName goes
// through failure.
const int EXIT_USAGE = 2;

// One row per sub-command. The synopsis starts with the command's own name but not the program's,
// since printUsage and main print "brenquil-qm " in front of it.
struct Command {
    const char *name;
    const char *synopsis;
    const char *help;
    // Gets its own row as self so that usageError can name the command. The result becomes the
    // exit status of the process, unless the final flush in main fails.
    int (*run)(const Command &self, const std::vector<std::string> &args);
};

extern const Command commands[];
extern const size_t commandCount;

// Prints and returns the status in one go, so a caller can write "return failure(...)" or store
// the result in *status before returning false.
int failure(const std::string &message)
{
    fprintf(stderr, "brenquil-qm: %s\n", message.c_str());
    return EXIT_FAILED;
}

// Same pattern as failure, but the message names the sub-command and points to its --help.
int usageError(const Command &command, const std::string &message)
{
    fprintf(stderr, "brenquil-qm %s: %s (see brenquil-qm %s --help)\n", command.name,
            message.c_str(), command.name);
    return EXIT_USAGE;
}

// Options of a sub-command: positional names first, then --key value pairs
// and --flags.
struct Arguments {
    // Options may stand before, between or after the names: splitArguments sorts the arguments by
    // their leading "--", not by position.
    std::vector<std::string> names;
    // Kept in the order typed, repeats included. The run functions apply them in a loop, so the
    // last of two equal options wins. A flag is stored with an empty value.
    std::vector<std::pair<std::string, std::string>> options;
};

// Sorts args into names and options, knowing only the keys listed in valued and flags. Between
// nameCount and nameCount + optionalNames names are accepted: list passes 0 and 1, so it takes no
// name or one. *status is set just when the result is false, and *out may then be half filled.
bool splitArguments(const Command &command, const std::vector<std::string> &args,
                    const std::vector<std::string> &valued, const std::vector<std::string> &flags,
                    size_t nameCount, size_t optionalNames, Arguments *out, int *status)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        // compare clamps to the length of arg, so an empty argument or a lone "-" is shorter than
        // "--" and counts as a name. A bare "--" gives an empty key and ends as an unknown option.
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
            // The value is the next argument, whatever it looks like, so an option at the very end
            // has none. With "--max-depth 10" at i = 3, args[4] must exist.
            if (i + 1 >= args.size()) {
                *status = usageError(command, "option " + arg + " needs a value");
                return false;
            }
            // Stepping i here skips the value, which the loop would otherwise read again as a
            // name.
            out->options.emplace_back(key, args[++i]);
        } else {
            *status = usageError(command, "unknown option " + arg);
            return false;
        }
    }
    // Counted after the loop, so an unknown option is reported before a wrong number of names.
    if (out->names.size() < nameCount || out->names.size() > nameCount + optionalNames) {
        *status = usageError(command, out->names.size() < nameCount ? "missing argument"
                                                                    : "too many arguments");
        return false;
    }
    return true;
}

// Run before a name becomes part of a folder path. The word in what only fills the message: "queue
// manager" or "queue".
bool checkName(const std::string &name, const char *what, int *status)
{
    if (localqm::isValidName(name))
        return true;
    *status = failure(std::string("'") + name + "' is not a valid " + what +
                      " name (1 to 48 of A-Z a-z 0-9 . / _ %)");
    return false;
}

// Finds a queue manager by name; reports and fails when there is none.
bool findManager(const std::string &name, std::string *folder, localqm::ManagerConfig *config,
                 int *status)
{
    // The order matters: the name is checked before it is used for any lookup, and refuseBroker
    // gets its say before the local folder is read. When it returns true, the status it was handed
    // is what the command exits with.
    if (!checkName(name, "queue manager", status) || brokerqm::refuseBroker(name, status))
        return false;
    *folder = localqm::managerFolder(localqm::rootFolder(), name);
    // *folder is already set when the read fails, so callers must go by the returned bool and not
    // by whether folder is filled.
    Status found = localqm::readManagerConfig(*folder, config);
    if (found == Status::OK)
        return true;
    *status = failure("queue manager " + name + ": " +
                      (found == Status::NOT_FOUND ? std::string("no such queue manager")
                                                  : localqm::statusText(found)));
    return false;
}

// Goes through findManager first, so an unknown manager is reported as such and not as a missing
// queue.
bool findQueue(const std::string &manager, const std::string &queue, std::string *folder,
               localqm::QueueConfig *config, int *status)
{
    std::string managerFolder;
    // Read just to prove that the manager exists. Its running flag is not looked at, so a stopped
    // manager does not make this lookup fail.
    localqm::ManagerConfig managerConfig;
    if (!findManager(manager, &managerFolder, &managerConfig, status) ||
        !checkName(queue, "queue", status))
        return false;
    *folder = localqm::queueFolder(managerFolder, queue);
    Status found = localqm::readQueueConfig(*folder, config);
    if (found == Status::OK)
        return true;
    *status = failure(
        "queue " + queue + " on " + manager + ": " +
        (found == Status::NOT_FOUND ? std::string("no such queue") : localqm::statusText(found)));
    return false;
}

// The two names of a command on one queue, and no options.
bool findQueueArguments(const Command &command, const std::vector<std::string> &args,
                        std::string *folder, localqm::QueueConfig *config, int *status)
{
    Arguments parsed;
    // The && keeps names[0] and names[1] from being read unless splitArguments has confirmed that
    // there are exactly two.
    return splitArguments(command, args, {}, {}, 2, 0, &parsed, status) &&
           findQueue(parsed.names[0], parsed.names[1], folder, config, status);
}

// ----------------------------------------------------------------------

int runCreate(const Command &self, const std::vector<std::string> &args)
{
    // Creates a local manager. With --max-msg-length absent, config keeps the value that
    // ManagerConfig starts with.
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {"max-msg-length"}, {"default"}, 1, 0, &parsed, &status))
        return status;
    localqm::ManagerConfig config;
    config.name = parsed.names[0];
    bool makeDefault = false;
    for (const auto &option : parsed.options) {
        if (option.first == "default") {
            // splitArguments let through two keys, so whatever is not "default" in this loop is
            // max-msg-length and has a value.
            makeDefault = true;
        } else if (!localqm::parseNumber(option.second, 0, 0x7FFFFFFF, &config.maxMsgLength)) {
            return usageError(self, "--max-msg-length takes a number from 0 to 2147483647");
        }
    }
    // Comes after the option loop, so a bad number is reported as a usage error even when the name
    // is invalid too. Nothing has been created by then.
    if (!checkName(config.name, "queue manager", &status))
        return status;
    Status created = localqm::createManager(localqm::rootFolder(), config, makeDefault);
    if (created != Status::OK) {
        return failure("cannot create queue manager " + config.name + ": " +
                       localqm::statusText(created));
    }
    printf("Queue manager %s created%s; it is running.\n", config.name.c_str(),
           makeDefault ? " as the default" : "");
    return 0;
}

int runDelete(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    std::string folder;
    localqm::ManagerConfig config;
    // findManager runs before the deletion so that a broker name or an unknown manager is refused
    // with its own message.
    if (!splitArguments(self, args, {}, {}, 1, 0, &parsed, &status) ||
        !findManager(parsed.names[0], &folder, &config, &status))
        return status;
    Status deleted = localqm::deleteManager(localqm::rootFolder(), config.name);
    if (deleted != Status::OK) {
        return failure("cannot delete queue manager " + config.name + ": " +
                       localqm::statusText(deleted));
    }
    printf("Queue manager %s deleted.\n", config.name.c_str());
    return 0;
}

// Shared by start and stop. It rewrites the configuration just read with one flag changed, so the
// other attributes survive. Starting a manager that already runs writes the same state again and
// still reports "started".
int setRunning(const Command &self, const std::vector<std::string> &args, bool running)
{
    Arguments parsed;
    int status = 0;
    std::string folder;
    localqm::ManagerConfig config;
    if (!splitArguments(self, args, {}, {}, 1, 0, &parsed, &status) ||
        !findManager(parsed.names[0], &folder, &config, &status))
        return status;
    config.running = running;
    Status written = localqm::writeManagerConfig(folder, config);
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

// Defines or changes a queue by laying the given options over a starting configuration: the stored
// one if it can be read, else the defaults of QueueConfig. With a stored max-depth of 5000 and
// just "--put disabled" given, the depth stays 5000 and putting is turned off.
int runDefine(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(
            self, args,
            {"max-msg-length", "max-depth", "put", "default-priority", "default-persistence"}, {},
            2, 0, &parsed, &status))
        return status;
    std::string managerFolder;
    localqm::ManagerConfig manager;
    if (!findManager(parsed.names[0], &managerFolder, &manager, &status) ||
        !checkName(parsed.names[1], "queue", &status))
        return status;

    // An existing queue keeps the attributes that are not given again.
    localqm::QueueConfig config;
    std::string folder = localqm::queueFolder(managerFolder, parsed.names[1]);
    // existed only chooses between "changed" and "defined" in the last message; defineQueue is
    // called the same way in both cases.
    bool existed = localqm::readQueueConfig(folder, &config) == Status::OK;
    // Set after the read, because a new queue's configuration has no name yet.
    config.name = parsed.names[1];
    for (const auto &option : parsed.options) {
        const std::string &key = option.first;
        const std::string &value = option.second;
        long long number = 0;
        if (key == "max-msg-length") {
            // A failed check returns from inside the loop, before defineQueue, so a command with
            // one good and one bad option changes nothing on disk.
            if (!localqm::parseNumber(value, 0, 0x7FFFFFFF, &config.maxMsgLength))
                return usageError(self, "--max-msg-length takes a number from 0 to 2147483647");
        } else if (key == "max-depth") {
            if (!localqm::parseNumber(value, 0, 999999999, &config.maxDepth))
                return usageError(self, "--max-depth takes a number from 0 to 999999999");
        } else if (key == "put") {
            if (value != "enabled" && value != "disabled")
                return usageError(self, "--put takes enabled or disabled");
            config.putEnabled = value == "enabled";
        } else if (key == "default-priority") {
            // parseNumber writes a long long while defaultPriority is an int, hence the detour
            // through number. The range 0 to 9 makes the cast lossless.
            if (!localqm::parseNumber(value, 0, 9, &number))
                return usageError(self, "--default-priority takes a number from 0 to 9");
            config.defaultPriority = static_cast<int>(number);
        } else {
            // The one key left: splitArguments accepted five, and the four others are handled
            // above. A key added to that list needs its own branch before this one.
            if (value != "yes" && value != "no")
                return usageError(self, "--default-persistence takes yes or no");
            config.defaultPersistence = value == "yes" ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
        }
    }
    Status defined = localqm::defineQueue(managerFolder, config);
    if (defined != Status::OK) {
        return failure("cannot define queue " + config.name + " on " + manager.name + ": " +
                       localqm::statusText(defined));
    }
    printf("Queue %s %s on queue manager %s.\n", config.name.c_str(),
           existed ? "changed" : "defined", manager.name.c_str());
    return 0;
}

// Two listings in one: without a name the managers, local and broker together, and with a name the
// queues of that manager.
int runList(const Command &self, const std::vector<std::string> &args)
{
    Arguments parsed;
    int status = 0;
    if (!splitArguments(self, args, {}, {}, 0, 1, &parsed, &status))
        return status;
    std::string root = localqm::rootFolder();
    if (parsed.names.empty()) {
        std::vector<std::string> names;
        Status listed = localqm::listManagers(root, &names);
        if (listed != Status::OK)
            return failure("cannot list " + root + ": " + localqm::statusText(listed));
        std::string defaultName;
        localqm::readDefaultManager(root, &defaultName);
        std::vector<std::string> brokers = brokerqm::definitionNames(root);
        // Broker names are appended to the local ones and the whole list is sorted, so both kinds
        // appear in one order rather than in two blocks.
        names.insert(names.end(), brokers.begin(), brokers.end());
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            // A true result means the line for this name is already printed; the local format
            // below is for the rest.
            if (brokerqm::printListLine(root, name))
                continue;
            localqm::ManagerConfig config;
            localqm::readManagerConfig(localqm::managerFolder(root, name), &config);
            printf("%-48s local %s max-msg-length=%lld%s\n", name.c_str(),
                   config.running ? "running" : "stopped", config.maxMsgLength,
                   name == defaultName ? " default" : "");
        }
        return 0;
    }
    std::string managerFolder;
    localqm::ManagerConfig manager;
    if (!findManager(parsed.names[0], &managerFolder, &manager, &status))
        return status;
    std::vector<std::string> queues;
    Status listed = localqm::listQueues(managerFolder, &queues);
    if (listed != Status::OK) {
        return failure("cannot list queues of " + manager.name + ": " +
                       localqm::statusText(listed));
    }
    for (const std::string &name : queues) {
        std::string folder = localqm::queueFolder(managerFolder, name);
        localqm::QueueConfig config;
        long long depth = 0;
        // One unreadable queue does not end the listing: it gets a "damaged" line, the next ones
        // are still shown, and the exit status stays 0.
        if (localqm::readQueueConfig(folder, &config) != Status::OK ||
            localqm::countMessages(folder, &depth) != Status::OK) {
            printf("%-48s damaged\n", name.c_str());
            continue;
        }
        printf("%-48s depth=%lld max-depth=%lld max-msg-length=%lld put=%s "
               "default-priority=%d default-persistence=%s\n",
               name.c_str(), depth, config.maxDepth, config.maxMsgLength,
               config.putEnabled ? "enabled" : "disabled", config.defaultPriority,
               config.defaultPersistence == MQPER_PERSISTENT ? "yes" : "no");
    }
    return 0;
}

// Prints the bare number with no words around it, so the output can be used directly by a script.
int runDepth(const Command &self, const std::vector<std::string> &args)
{
    int status = 0;
    std::string folder;
    localqm::QueueConfig config;
    if (!findQueueArguments(self, args, &folder, &config, &status))
        return status;
    long long depth = 0;
    Status counted = localqm::countMessages(folder, &depth);
    if (counted != Status::OK)
        return failure("cannot count messages: " + std::string(localqm::statusText(counted)));
    printf("%lld\n", depth);
    return 0;
}

// Descriptor fields by name, in layout order --------------------------

enum class FieldKind { NUMBER, CHARS, BYTES };

// Where a field lies inside an MQMD and how to show it, so that the printing code can loop over
// fields instead of naming each one.
struct DescriptorField {
    const char *name;
    size_t offset;
    size_t length;
    FieldKind kind;
};

// Builds name, offset and size from the one word, so they cannot disagree: MD_FIELD(Priority,
// FieldKind::NUMBER) becomes "Priority", offsetof(MQMD, Priority), sizeof(MQMD::Priority) and the
// kind.
#define MD_FIELD(field, kind)                                                                      \
    {                                                                                              \
#field, offsetof(MQMD, field), sizeof(MQMD::field), kind                                   \
    }
// The order here is the order of output in both text and JSON, and the names become the JSON keys.
// A field marked NUMBER must be an MQLONG, because numberAt reads that many bytes and does not
// look at length.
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

// Two lowercase digits per byte, high half first: 0xA5 becomes "a5".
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

// Standard Base64 with padding. Three bytes form a 24-bit group that is cut into four 6-bit
// indexes. The single byte 0x4D gives the group 0x4D0000, the indexes 19 and 16, and so "TQ==".
std::string base64Of(const unsigned char *bytes, size_t length)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        // A missing second or third byte was left as zero bits in the group; "=" marks it so that
        // a reader does not take it for data.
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
        // Backslash and quote are escaped as well, so a \x or a quote mark in the output cannot be
        // confused with one from the data.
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

// Copies the bytes out rather than casting the address to an MQLONG pointer, which keeps the read
// valid whatever the offset.
MQLONG numberAt(const MQMD &md, size_t offset)
{
    MQLONG value;
    memcpy(&value, reinterpret_cast<const unsigned char *>(&md) + offset, sizeof value);
    return value;
}

// Sixteen bytes per line: offset, hex values with a gap after the eighth, then the characters with
// "." for unprintable ones. Data of 20 bytes gives lines at 00000000 and 00000010; empty data
// prints nothing.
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
                // Fills the place of a byte past the end with three blanks, the width of " %02x",
                // so the character column of a short last line stays aligned.
                printf("   ");
            }
        }
        printf("  |%s|\n", characters.c_str());
    }
}

enum class DataShown { NONE, TEXT, HEX, BASE64 };

// number is the message's position in this listing and file the name it is stored under. The data
// follows the descriptor in the form asked for, and a blank line ends each message.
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
        // fwrite takes the length from data, so NUL bytes in the message do not cut it short. A
        // newline is added just when the text does not end in one, which keeps the next output on
        // its own line.
        fwrite(data.data(), 1, data.size(), stdout);
        if (!data.empty() && data.back() != '\n')
            printf("\n");
    } else if (shown == DataShown::BASE64) {
        printf("%s\n", base64Of(bytes, data.size()).c_str());
    }
    printf("\n");
}

std::string messageJson(const MQMD &md, const std::string &data, DataShown shown)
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
        // A comma can follow each field because DataLength comes after the last one in any case.
        line += ",";
    }
    line += "\"DataLength\":" + std::to_string(data.size());
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.data());
    // NONE matches no branch and leaves the Data key out altogether. HEX and BASE64 need no
    // escaping; TEXT goes through jsonString.
    if (shown == DataShown::BASE64) {
        line += ",\"Data\":\"" + base64Of(bytes, data.size()) + "\"";
    } else if (shown == DataShown::HEX) {
        line += ",\"Data\":\"" + hexOf(bytes, data.size()) + "\"";
    } else if (shown == DataShown::TEXT) {
        line += ",\"Data\":" + jsonString(bytes, data.size());
    }
    return line + "}\n";
}

void printMessageJson(const MQMD &md, const std::string &data, DataShown shown)
{
    std::string line = messageJson(md, data, shown);
    fwrite(line.data(), 1, line.size(), stdout);
}

// The descriptor without its data. main passes this function to brokerqm::runCommand, so its
// signature has to fit what that call expects, and runGet uses it for --json.
std::string descriptorJson(const MQMD &md, const std::string &data)
{
    return messageJson(md, data, DataShown::NONE);
}

// Checks all options before touching the queue, then reads the listed messages one by one. A
// message that cannot be read is reported and passed over, and the command ends with status 1.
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
    // The hex default is for people reading the text form. With --json the data appears just when
    // --data was given, which is why dataGiven is tracked apart from shown.
    if (json && !dataGiven)
        shown = DataShown::NONE;

    std::string folder;
    localqm::QueueConfig config;
    if (!findQueue(parsed.names[0], parsed.names[1], &folder, &config, &status))
        return status;
    std::vector<std::string> names;
    // The names are a snapshot: messages may be taken by others between this call and the read in
    // the loop.
    Status listed = localqm::listMessages(folder, &names);
    if (listed != Status::OK)
        return failure("cannot list messages: " + std::string(localqm::statusText(listed)));
    int result = 0;
    size_t number = 0;
    for (const std::string &name : names) {
        MQMD md;
        std::string data;
        std::string problem;
        Status read =
            localqm::readMessage(localqm::messagePath(folder, name), &md, &data, &problem);
        if (read == Status::NOT_FOUND)
            continue; // taken by a get meanwhile
        // Counted before the read status is checked, so an unreadable message uses up a number: if
        // the second of three is damaged, the others show as 1 and 3. One that has vanished uses
        // none.
        number++;
        if (read != Status::OK) {
            // stdout is buffered and the error goes to stderr; flushing first keeps the report in
            // its place between the messages when both go to the same terminal or file.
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
    return result;
}

// Writes data to the named file, or to standard output for "-", and reports OK just when each step
// succeeded. Empty data still creates or truncates the file. It uses write directly, bypassing the
// buffer of stdout.
Status writeOutput(const std::string &output, const std::string &data)
{
    bool toStdout = output == "-";
    int fd = toStdout ? STDOUT_FILENO
                      : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return localqm::statusFromErrno(errno);
    Status status = Status::OK;
    for (size_t done = 0; done < data.size() && status == Status::OK;) {
        // write may take part of the data: with 10 bytes and 6 written, done becomes 6 and the
        // next round offers the last 4. An interrupted call leaves done as it was and is simply
        // repeated.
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
    // Closes the file even after an earlier error, so the descriptor is not leaked, but a close
    // error does not replace the first one. Standard output is left open for the rest of the
    // program.
    if (!toStdout && close(fd) != 0 && status == Status::OK)
        status = localqm::statusFromErrno(errno);
    return status;
}

// Takes the first message in two halves: takeFirstMessage picks it, and the callback copies its
// data out and returns whether that worked.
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
    // Stays empty when --output was not given; splitArguments has no notion of a required option,
    // so it is checked here, before the queue is looked up.
    if (output.empty())
        return usageError(self, "--output FILE is required");
    std::string folder;
    localqm::QueueConfig config;
    if (!findQueue(parsed.names[0], parsed.names[1], &folder, &config, &status))
        return status;

    // Filled by the callback through its reference capture, so that the reason for a failure is
    // still at hand after takeFirstMessage has returned a bare status.
    std::string problem;
    size_t length = 0;
    Status taken = localqm::takeFirstMessage(folder, [&](const std::string &path) {
        MQMD md;
        std::string data;
        Status read = localqm::readMessage(path, &md, &data, &problem);
        if (read != Status::OK) {
            // Keeps the part after the last slash, the name that browse shows too. Without a slash
            // rfind gives npos, and npos + 1 wraps to 0, so the whole path is used.
            problem = "message " + path.substr(path.rfind('/') + 1) + " cannot be read: " + problem;
            return read;
        }
        length = data.size();
        Status written = writeOutput(output, data);
        if (written != Status::OK) {
            problem = "cannot write " + output + ": " + localqm::statusText(written);
        } else if (json) {
            std::string line = descriptorJson(md, data);
            // With "-" the data bytes own standard output, so the descriptor goes to standard
            // error and the two streams can be separated.
            fwrite(line.data(), 1, line.size(), output == "-" ? stderr : stdout);
        }
        return written;
    });
    if (taken == Status::EMPTY)
        return failure("queue " + config.name + " on " + parsed.names[0] + " is empty");
    // An empty problem means the callback did not fail, so the error came from takeFirstMessage
    // itself and the plain status text is all there is to say.
    if (taken != Status::OK)
        return failure(problem.empty() ? std::string(localqm::statusText(taken)) : problem);
    // Left out for "-", where it would land among the data bytes, and for --json, where it would
    // follow the object on standard output.
    if (output != "-" && !json)
        printf("%zu bytes written to %s\n", length, output.c_str());
    return 0;
}

// The lookup comes first, so a mistyped queue name is reported rather than counted as zero
// messages removed.
int runClear(const Command &self, const std::vector<std::string> &args)
{
    int status = 0;
    std::string folder;
    localqm::QueueConfig config;
    if (!findQueueArguments(self, args, &folder, &config, &status))
        return status;
    long long removed = 0;
    Status cleared = localqm::clearQueue(folder, &removed);
    if (cleared != Status::OK)
        return failure("cannot clear queue " + config.name + ": " + localqm::statusText(cleared));
    printf("%lld messages removed from queue %s.\n", removed, config.name.c_str());
    return 0;
}

// main takes the first row whose name matches, so names must differ, and printUsage lists the rows
// in this order. The texts also describe options such as --amqp and --wait that the run functions
// here do not list; those are for brokerqm::runCommand, and if it declines the call they end as
// unknown options.
const Command commands[] = {
    {"create",
     "create QMGR [--default] [--max-msg-length N]\n"
     "  brenquil-qm create QMGR --amqp URL[,URL...] [--user U --password-file FILE]\n"
     "                          [--ca FILE] [--address TEMPLATE] [--default-persistence yes|no]\n"
     "                          [--default-priority 0-9] [--max-msg-length N] [--ccsid N]\n"
     "                          [--connect-timeout MS] [--settle-timeout MS] [--default]",
     "Creates a queue manager, running.  --default makes it the one used when no\n"
     "name is given; --max-msg-length sets its longest message (104857600).\n"
     "With --amqp it creates a broker definition instead: brenquil connects by that\n"
     "name to the first of the AMQP 1.0 URLs (amqp://host[:port], amqps://...) that\n"
     "answers.  The password is read from FILE at each connection (mode 0600; only\n"
     "its path is kept).  --ca: PEM trust for amqps://.  --address: how a queue name\n"
     "becomes a broker address ({queue}, e.g. /amq/queue/{queue}).  Defaults:\n"
     "--default-persistence no --default-priority 0 --max-msg-length 104857600\n"
     "--ccsid 1208 --connect-timeout 5000 (per URL) --settle-timeout 30000.",
     runCreate},
    {"delete", "delete QMGR",
     "Deletes a queue manager with all its queues and messages, or a broker\n"
     "definition (the broker and the password file are left alone).",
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
     "Lists the queue managers, each local (with its state) or broker (with its\n"
     "URLs), or the queues of a local one with depth and attributes; of a broker\n"
     "definition, its settings.",
     runList},
    {"depth", "depth QMGR QUEUE", "Prints the number of messages on the queue.", runDepth},
    {"browse", "browse QMGR QUEUE [--json] [--data none|text|hex|base64]",
     "Shows every message without removing it: each descriptor field, then the data\n"
     "(a hex dump by default).  --json prints one object per message per line, with\n"
     "DataLength and, when --data is given, Data.  Not for broker definitions: a\n"
     "broker shows no message without taking it.",
     runBrowse},
    {"get", "get QMGR QUEUE --output FILE [--json] [--wait SECONDS]",
     "Removes the first message and writes its data bytes exactly to FILE (- for\n"
     "standard output).  The message is removed only after FILE is written.\n"
     "--json prints the descriptor as browse --json does (to standard error when\n"
     "FILE is -).  From a broker definition: one message is asked for and accepted\n"
     "only once FILE is on disk; an empty queue is reported after a drain, or after\n"
     "waiting --wait SECONDS for a message.",
     runGet},
    {"clear", "clear QMGR QUEUE", "Removes every message from the queue.", runClear},
};
// Derived from the table, so a new row is picked up by both loops without a change here.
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

// For "brenquil-qm depth QM1 Q1", name is "depth" and args holds "QM1" and "Q1".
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
        // Looked for in all arguments before anything runs, so --help wins over missing names or
        // bad options, and a command carrying it changes nothing.
        for (const std::string &arg : args) {
            if (arg == "--help" || arg == "-h") {
                printf("usage: brenquil-qm %s\n%s\n", commands[i].synopsis, commands[i].help);
                return 0;
            }
        }
        int status = 0;
        // Broker handling goes first. When it returns true, the call was dealt with there and
        // status is its result; otherwise the local function in the row runs.
        if (!brokerqm::runCommand(name, args, descriptorJson, &status))
            status = commands[i].run(commands[i], args);
        // Output may still sit in the buffer, so a full disk or a failed write can first show up
        // here. It then turns even a successful command into a failure.
        if (fflush(stdout) != 0)
            return failure("cannot write to standard output");
        return status;
    }
    fprintf(stderr, "brenquil-qm: unknown command '%s' (see brenquil-qm --help)\n", name.c_str());
    return EXIT_USAGE;
}
