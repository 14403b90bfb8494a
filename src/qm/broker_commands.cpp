#include "qm/broker_commands.h"

#include "qm/qm.h"

#include "mqirules/names.h"
#include "qm/broker_definition.h"
#include "qm/broker_local.h"
#include "qm/broker_receive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brokerqm {

namespace {

using qm::checkName;
using qm::EXIT_FAILED;
using qm::failure;
using qm::usageError;

const long long MAX_WAIT_SECONDS = 86400;

struct Parsed {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> options;
};

bool parse(const std::string &command, const std::vector<std::string> &args,
           const std::vector<std::string> &valued, const std::vector<std::string> &flags,
           Parsed *out, int *status)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg.compare(0, 2, "--") != 0) {
            out->names.push_back(arg);
            continue;
        }
        std::string key = arg.substr(2);
        if (key == "password") {
            *status = usageError(command, "a password is never given on the command line: put "
                                          "it in a file of mode 0600 and give --password-file");
            return false;
        }
        bool isFlag = false;
        bool isValued = false;
        for (const std::string &f : flags)
            isFlag = isFlag || f == key;
        for (const std::string &v : valued)
            isValued = isValued || v == key;
        if (isFlag) {
            out->options.emplace_back(key, "");
        } else if (isValued && i + 1 < args.size()) {
            out->options.emplace_back(key, args[++i]);
        } else {
            *status = usageError(command, isValued ? "option " + arg + " needs a value"
                                                   : "unknown option " + arg);
            return false;
        }
    }
    return true;
}

std::string absolutePath(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char folder[4096];
    if (getcwd(folder, sizeof folder) == nullptr)
        return path;
    std::string relative = path;
    while (relative.compare(0, 2, "./") == 0)
        relative.erase(0, 2);
    return std::string(folder) + (strcmp(folder, "/") == 0 ? "" : "/") + relative;
}

bool isReadableFile(const std::string &path, std::string *problem)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *problem = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    if (!regular)
        *problem = path + " is not a regular file";
    return regular;
}

int runCreate(const std::vector<std::string> &args)
{
    Parsed parsed;
    int status = 0;
    if (!parse("create", args,
               {"amqp", "user", "password-file", "ca", "address", "default-persistence",
                "default-priority", "max-msg-length", "ccsid", "connect-timeout", "settle-timeout"},
               {"default"}, &parsed, &status))
        return status;
    if (parsed.names.size() != 1) {
        return usageError("create",
                          parsed.names.empty() ? "missing argument" : "too many arguments");
    }
    amqp::Definition definition;
    definition.name = parsed.names[0];
    bool makeDefault = false;
    std::string problem;
    for (const auto &[key, value] : parsed.options) {
        long long number = 0;
        if (key == "default") {
            makeDefault = true;
        } else if (key == "amqp") {
            // Never echo a URL holding credentials: a password may be in it.
            if (value.find('@') != std::string::npos) {
                return usageError("create", "a URL is amqp[s]://host[:port] alone: give the "
                                            "user with --user and the password in "
                                            "--password-file");
            }
            if (!amqp::parseUrls(value, &definition.urls, &problem))
                return usageError("create", problem);
        } else if (key == "user") {
            definition.user = value;
        } else if (key == "password-file") {
            definition.passwordFile = absolutePath(value);
        } else if (key == "ca") {
            definition.ca = absolutePath(value);
        } else if (key == "address") {
            if (!amqp::isValidAddressTemplate(value)) {
                return usageError("create", "--address takes a template holding {queue}, "
                                            "without blanks or control characters");
            }
            definition.address = value;
        } else if (key == "default-persistence") {
            if (value != "yes" && value != "no")
                return usageError("create", "--default-persistence takes yes or no");
            definition.defaultPersistent = value == "yes";
        } else if (key == "default-priority") {
            if (!parseNumber(value, 0, 9, &number))
                return usageError("create", "--default-priority takes a number from 0 to 9");
            definition.defaultPriority = static_cast<int>(number);
        } else if (key == "max-msg-length") {
            if (!parseNumber(value, 0, 104857600, &definition.maxMsgLength))
                return usageError("create", "--max-msg-length takes a number from 0 to 104857600");
        } else if (key == "ccsid") {
            if (!parseNumber(value, 1, 65535, &number))
                return usageError("create", "--ccsid takes a number from 1 to 65535");
            definition.ccsid = static_cast<int>(number);
        } else if (key == "connect-timeout" || key == "settle-timeout") {
            if (!parseNumber(value, 1, amqp::MAX_TIMEOUT_MS, &number)) {
                return usageError("create", "--" + key + " takes milliseconds from 1 to " +
                                                std::to_string(amqp::MAX_TIMEOUT_MS));
            }
            (key == "connect-timeout" ? definition.connectTimeoutMs : definition.settleTimeoutMs) =
                number;
        }
    }
    if (definition.urls.empty())
        return usageError("create", "a broker definition needs --amqp URL[,URL...]");
    if (definition.user.empty() != definition.passwordFile.empty())
        return usageError("create", "--user and --password-file go together");
    if (!checkName(definition.name, "queue manager", &status))
        return status;
    if (!definition.passwordFile.empty() && !checkPasswordFile(definition.passwordFile, &problem))
        return failure(problem);
    if (!definition.ca.empty() && !isReadableFile(definition.ca, &problem))
        return failure(problem);
    // What the MQI library will read must parse back to what is written.
    amqp::Definition reread;
    if (!amqp::parseDefinition(amqp::formatDefinition(definition), &reread, &problem))
        return usageError("create", problem);
    if (!createDefinition(rootFolder(), definition, makeDefault, &problem))
        return failure("cannot create broker definition " + definition.name + ": " + problem);
    printf("Broker definition %s created%s: %zu URL%s.\n", definition.name.c_str(),
           makeDefault ? " as the default" : "", definition.urls.size(),
           definition.urls.size() == 1 ? "" : "s");
    return 0;
}

int runDelete(const std::string &name, const std::vector<std::string> &args)
{
    Parsed parsed;
    int status = 0;
    if (!parse("delete", args, {}, {}, &parsed, &status))
        return status;
    if (parsed.names.size() != 1)
        return usageError("delete", "too many arguments");
    std::string problem;
    if (!deleteDefinition(rootFolder(), name, &problem))
        return failure("cannot delete broker definition " + name + ": " + problem);
    printf("Broker definition %s deleted.\n", name.c_str());
    return 0;
}

std::string urlList(const amqp::Definition &definition)
{
    std::string urls;
    for (const amqp::BrokerUrl &url : definition.urls)
        urls += (urls.empty() ? "" : ",") + url.text;
    return urls;
}

int showDefinition(const amqp::Definition &definition)
{
    printf("%s is a broker definition; its queues are on the broker.\n"
           "urls=%s\nuser=%s\npassword-file=%s\nca=%s\naddress=%s\ndefault-persistence=%s\n"
           "default-priority=%d\nmax-msg-length=%lld\nccsid=%d\nconnect-timeout-ms=%lld\n"
           "settle-timeout-ms=%lld\n",
           definition.name.c_str(), urlList(definition).c_str(), definition.user.c_str(),
           definition.passwordFile.c_str(), definition.ca.c_str(), definition.address.c_str(),
           definition.defaultPersistent ? "yes" : "no", definition.defaultPriority,
           definition.maxMsgLength, definition.ccsid, definition.connectTimeoutMs,
           definition.settleTimeoutMs);
    return 0;
}

int runGet(const amqp::Definition &definition, const std::vector<std::string> &args,
           DescriptorJson descriptorJson)
{
    Parsed parsed;
    int status = 0;
    if (!parse("get", args, {"output", "wait"}, {"json"}, &parsed, &status))
        return status;
    if (parsed.names.size() != 2) {
        return usageError("get",
                          parsed.names.size() < 2 ? "missing argument" : "too many arguments");
    }
    std::string output;
    long long waitSeconds = 0;
    bool json = false;
    for (const auto &[key, value] : parsed.options) {
        if (key == "output") {
            output = value;
        } else if (key == "json") {
            json = true;
        } else if (!parseNumber(value, 0, MAX_WAIT_SECONDS, &waitSeconds)) {
            return usageError("get",
                              "--wait takes seconds from 0 to " + std::to_string(MAX_WAIT_SECONDS));
        }
    }
    if (output.empty())
        return usageError("get", "--output FILE is required");
    const std::string &queue = parsed.names[1];
    if (!checkName(queue, "queue", &status))
        return status;

    MQMD md = {};
    uint64_t length = 0;
    std::string problem;
    std::string warning;
#ifdef BRENQUIL_QM_NO_AMQP
    Received received = Received::FAILED;
    problem = "this brenquil-qm was built without AMQP 1.0 support (Qpid Proton)";
#else
    Received received =
        receiveOne(definition, queue, waitSeconds * 1000, output, &md, &length, &problem, &warning);
#endif
    if (!warning.empty())
        fprintf(stderr, "brenquil-qm: warning: %s\n", warning.c_str());
    switch (received) {
    case Received::EMPTY:
        return failure("queue " + queue + " on " + definition.name + " is empty" +
                       (waitSeconds > 0 ? " (waited " + std::to_string(waitSeconds) + " s)"
                                        : std::string(" (see --wait)")));
    case Received::FAILED:
        return failure("get from " + queue + " on " + definition.name + ": " + problem);
    case Received::DELIVERED:
        break;
    }
    if (json) {
        descriptorJson(output == "-" ? stderr : stdout, md, static_cast<size_t>(length));
    } else if (output != "-") {
        printf("%llu bytes written to %s\n", static_cast<unsigned long long>(length),
               output.c_str());
    }
    return 0;
}

// The first argument that is not an option: the manager's name.
std::string firstName(const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        if (arg.compare(0, 2, "--") != 0)
            return arg;
    }
    return "";
}

} // namespace

bool runCommand(const std::string &command, const std::vector<std::string> &args,
                DescriptorJson descriptorJson, int *status)
{
    if (command == "create") {
        for (const std::string &arg : args) {
            if (arg == "--amqp") {
                *status = rootFolder().empty()
                              ? failure("no root folder: set BRENQUIL_QM_ROOT (or HOME)")
                              : runCreate(args);
                return true;
            }
        }
        return false;
    }
    if (command != "delete" && command != "list" && command != "get" && command != "browse")
        return false;
    if (rootFolder().empty())
        return false; // the local command says there is no root
    std::string name = firstName(args);
    if (!mqirules::isValidName(name))
        return false;
    amqp::Definition definition;
    std::string problem;
    Kind kind = kindOf(rootFolder(), name, &definition, &problem);
    if (kind == Kind::DAMAGED && command == "delete") {
        // A damaged definition can still be removed.
        *status = deleteDefinition(rootFolder(), name, &problem) ? 0 : EXIT_FAILED;
        if (*status == 0) {
            printf("Broker definition %s deleted.\n", name.c_str());
        } else {
            failure("cannot delete " + name + ": " + problem);
        }
        return true;
    }
    if (kind == Kind::DAMAGED || (kind == Kind::UNREADABLE && command != "delete")) {
        *status = failure("queue manager " + name + ": " +
                          (kind == Kind::DAMAGED ? "damaged broker definition (" + problem + ")"
                                                 : "cannot be read (" + problem + ")"));
        return true;
    }
    if (kind != Kind::BROKER)
        return false;
    if (command == "delete") {
        *status = runDelete(name, args);
    } else if (command == "list") {
        *status = args.size() == 1 ? showDefinition(definition)
                                   : usageError("list", "too many arguments");
    } else if (command == "get") {
        *status = runGet(definition, args, descriptorJson);
    } else {
        *status = failure("browse is not available for broker definitions: " + name +
                          "'s broker cannot show a message without taking it; use get");
    }
    return true;
}

bool printListLine(const std::string &root, const std::string &name)
{
    amqp::Definition definition;
    std::string problem;
    Kind kind = kindOf(root, name, &definition, &problem);
    if (kind == Kind::DAMAGED) {
        printf("%-48s broker damaged (%s)\n", name.c_str(), problem.c_str());
        return true;
    }
    if (kind != Kind::BROKER)
        return false;
    printf("%-48s broker %s%s%s\n", name.c_str(), urlList(definition).c_str(),
           definition.user.empty() ? "" : " user=", definition.user.c_str());
    return true;
}

bool refuseBroker(const std::string &name, int *status)
{
    if (!mqirules::isValidName(name))
        return false;
    amqp::Definition definition;
    std::string problem;
    if (kindOf(rootFolder(), name, &definition, &problem) != Kind::BROKER)
        return false;
    *status = failure(name + " is a broker definition: this command works on local queue "
                             "managers only");
    return true;
}

} // namespace brokerqm
