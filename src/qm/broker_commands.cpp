#include "qm/broker_commands.h"

#include "localqm/registry.h"
#include "mqirules/names.h"
#include "qm/broker_receive.h"
#include "qm/output.h"
#include "qm/qm.h"
#include "util/file_handle.h"
#include "util/number.h"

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

// Refuses a password file that is not a regular file this user can read,
// or that group or others may read or write.  Never reads the secret out.
bool checkPasswordFile(const std::string &path, std::string *problem)
{
    util::FileHandle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        *problem = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "the password file " + path + " is not a regular file";
        return false;
    }
    // The same bits the MQI library refuses at connect time.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *problem = "the password file " + path + " has mode " + mode +
                   ": group and others must have no access to it (chmod 600)";
        return false;
    }
    return true;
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
            definition.passwordFile = qm::absolutePath(value);
        } else if (key == "ca") {
            definition.ca = qm::absolutePath(value);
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
            if (!util::parseNumber(value, 0, 9, &number))
                return usageError("create", "--default-priority takes a number from 0 to 9");
            definition.defaultPriority = static_cast<int>(number);
        } else if (key == "max-msg-length") {
            if (!util::parseNumber(value, 0, 104857600, &definition.maxMsgLength))
                return usageError("create", "--max-msg-length takes a number from 0 to 104857600");
        } else if (key == "ccsid") {
            if (!util::parseNumber(value, 1, 65535, &number))
                return usageError("create", "--ccsid takes a number from 1 to 65535");
            definition.ccsid = static_cast<int>(number);
        } else if (key == "connect-timeout" || key == "settle-timeout") {
            if (!util::parseNumber(value, 1, amqp::MAX_TIMEOUT_MS, &number)) {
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
    // What the MQI library will read must read back as what is written.
    const localqm::Kind &kind = *localqm::findKind("amqp");
    localqm::Settings settings;
    amqp::Definition reread;
    if (!localqm::parseSettings(amqp::formatDefinition(definition), kind.keys, kind.rule, &settings,
                                &problem) ||
        !definitionOf(settings, &reread, &problem))
        return usageError("create", problem);
    std::string root;
    localqm::FileHandle rootFd;
    if (!qm::findRoot(true, &root, &rootFd, &status))
        return status;
    localqm::Status created = localqm::createManager(rootFd.get(), definition.name, kind, settings,
                                                     makeDefault, "", &problem);
    if (created != localqm::Status::OK) {
        return failure("cannot create broker definition " + definition.name + ": " +
                       (created == localqm::Status::EXISTS ? "a queue manager of that name exists"
                        : problem.empty() ? std::string(localqm::statusText(created))
                                          : problem));
    }
    printf("Broker definition %s created%s: %zu URL%s.\n", definition.name.c_str(),
           makeDefault ? " as the default" : "", definition.urls.size(),
           definition.urls.size() == 1 ? "" : "s");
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
        } else if (!util::parseNumber(value, 0, MAX_WAIT_SECONDS, &waitSeconds)) {
            return usageError("get",
                              "--wait takes seconds from 0 to " + std::to_string(MAX_WAIT_SECONDS));
        }
    }
    if (output.empty())
        return usageError("get", "--output FILE is required");
    const std::string &queue = parsed.names[1];
    if (!checkName(queue, "queue", &status))
        return status;

    size_t length = 0;
    Deliver deliver = [&](const MQMD &md, const std::string &data, std::string *problem) {
        std::string why;
        if (!qm::writeOutput(output, data, &why)) {
            *problem = "cannot write " + output + ": " + why;
            return false;
        }
        length = data.size();
        if (json) {
            std::string line = descriptorJson(md, data);
            FILE *stream = output == "-" ? stderr : stdout;
            fwrite(line.data(), 1, line.size(), stream);
            fflush(stream);
        }
        return true;
    };
    std::string problem;
    std::string warning;
#ifdef BRENQUIL_QM_NO_AMQP
    (void)deliver;
    Received received = Received::FAILED;
    problem = "this brenquil-qm was built without AMQP 1.0 support (Qpid Proton)";
#else
    Received received =
        receiveOne(definition, queue, waitSeconds * 1000, deliver, &problem, &warning);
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
    if (output != "-" && !json)
        printf("%zu bytes written to %s\n", length, output.c_str());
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

bool definitionOf(const localqm::Settings &settings, amqp::Definition *definition,
                  std::string *problem)
{
    std::vector<BrenquilSetting> view = settings.view();
    return amqp::readDefinition(view.data(), view.size(), definition, problem);
}

bool runCommand(const std::string &command, const std::vector<std::string> &args,
                DescriptorJson descriptorJson, int *status)
{
    if (command == "create") {
        for (const std::string &arg : args) {
            if (arg == "--amqp") {
                *status = runCreate(args);
                return true;
            }
        }
        return false;
    }
    if (command != "list" && command != "get" && command != "browse")
        return false;
    std::string root;
    localqm::FileHandle rootFd;
    std::string name = firstName(args);
    if (!mqirules::isValidName(name) || !localqm::rootFolder(&root) ||
        localqm::openRoot(root, false, &rootFd) != localqm::Status::OK)
        return false; // the local command says what is wrong
    localqm::Manager manager;
    std::string problem;
    localqm::Status found = localqm::openManager(rootFd.get(), name, &manager, &problem);
    if (found == localqm::Status::NOT_FOUND || manager.kind == nullptr || manager.isLocal())
        return false; // the local command says what is wrong, if anything
    amqp::Definition definition;
    if (found == localqm::Status::OK && !definitionOf(manager.settings, &definition, &problem))
        found = localqm::Status::DAMAGED;
    if (found != localqm::Status::OK) {
        *status =
            failure("queue manager " + name + ": " +
                    (found == localqm::Status::DAMAGED
                         ? "damaged broker definition (" + problem + ")"
                         : "cannot be read (" +
                               (problem.empty() ? localqm::statusText(found) : problem) + ")"));
        return true;
    }
    if (command == "list") {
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

void printListLine(const std::string &name, const localqm::Manager &manager,
                   const std::string &problem)
{
    amqp::Definition definition;
    std::string why = problem;
    if (!why.empty() || !definitionOf(manager.settings, &definition, &why)) {
        printf("%-48s broker damaged (%s)\n", name.c_str(), why.c_str());
        return;
    }
    printf("%-48s broker %s%s%s\n", name.c_str(), urlList(definition).c_str(),
           definition.user.empty() ? "" : " user=", definition.user.c_str());
}

} // namespace brokerqm
