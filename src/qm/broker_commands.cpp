#include "qm/broker_commands.h"

#ifndef BRENQUIL_NO_AMQP
#include "amqp/client.h"
#endif
#include "qm/broker_receive.h"
#include "qm/drain.h"
#include "qm/encodings.h"
#include "qm/qm.h"
#include "registry/registry.h"
#include "util/file_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brokerqm {

namespace {

using qm::failure;
using qm::usageError;

// The definition of the manager the registry opened; reports and fails
// when its values are damaged.
bool loadDefinition(const registry::Manager &manager, amqp::Definition *definition, int *status)
{
    std::string problem;
    if (definitionOf(manager.settings, definition, &problem))
        return true;
    *status = qm::managerFailure(
        manager, util::Status(util::Status::DAMAGED, "qmgr.conf is damaged: " + problem));
    return false;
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
    // The same limit as at connect time, which would refuse it with 2035.
    if (info.st_size > static_cast<off_t>(amqp::MAX_PASSWORD_FILE_SIZE)) {
        *problem = "the password file " + path + " holds " + std::to_string(info.st_size) +
                   " bytes: it holds the password on its first line, in at most " +
                   std::to_string(amqp::MAX_PASSWORD_FILE_SIZE) + " bytes";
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

// The URLs as a definition lists them, each shown as messages show one.
std::string urlList(const amqp::Definition &definition)
{
    std::string urls;
    for (const amqp::BrokerUrl &url : definition.urls)
        urls += (urls.empty() ? "" : ",") + amqp::shownUrl(url.text);
    return urls;
}

} // namespace

int runCreate(qm::Invocation &invocation)
{
    amqp::Definition definition;
    definition.name = invocation.operands[0];
    bool makeDefault = invocation.has("default");
    std::string problem;
    const std::string &urls = invocation.text("amqp");
    // Never echo a URL holding credentials: a password may be in it.
    if (urls.find('@') != std::string::npos) {
        return usageError("create", "a URL is amqp[s]://host[:port] alone: give the user with "
                                    "--user and the password in --password-file");
    }
    if (!amqp::parseUrls(urls, &definition.urls, &problem))
        return usageError("create", problem);
    definition.user = invocation.text("user");
    if (invocation.has("password-file"))
        definition.passwordFile = qm::absolutePath(invocation.text("password-file"));
    if (invocation.has("ca"))
        definition.ca = qm::absolutePath(invocation.text("ca"));
    if (invocation.has("address")) {
        if (!amqp::isValidAddressTemplate(invocation.text("address"))) {
            return usageError("create", "--address takes a template holding {queue}, "
                                        "without blanks or control characters");
        }
        definition.address = invocation.text("address");
    }
    definition.defaultPersistent = invocation.text("default-persistence") == "yes";
    definition.defaultPriority =
        static_cast<int>(invocation.number("default-priority", definition.defaultPriority));
    definition.maxMsgLength = invocation.number("max-msg-length", definition.maxMsgLength);
    definition.ccsid = static_cast<int>(invocation.number("ccsid", definition.ccsid));
    definition.connectTimeoutMs = invocation.number("connect-timeout", definition.connectTimeoutMs);
    definition.settleTimeoutMs = invocation.number("settle-timeout", definition.settleTimeoutMs);
    // A definition made now gets the form that other clients read; one
    // made before the setting existed keeps the original form.
    definition.form = invocation.text("message-form") == "original"
                          ? amqp::MessageForm::ORIGINAL
                          : amqp::MessageForm::INTEROPERABLE;
    if (amqp::sendsPasswordInClear(definition) && !invocation.has("allow-plaintext-password")) {
        return usageError("create", "user " + definition.user +
                                        " would send its password in the clear over amqp:// to "
                                        "a host beyond the loopback: use amqps://, or give "
                                        "--allow-plaintext-password");
    }
    int status = 0;
    if (!definition.passwordFile.empty() && !checkPasswordFile(definition.passwordFile, &problem))
        return failure(problem);
    if (!definition.ca.empty() && !isReadableFile(definition.ca, &problem))
        return failure(problem);
#ifndef BRENQUIL_NO_AMQP
    // Parsed as a connection will, so that a wrong file fails here and not
    // at each connection (2393).
    if (!definition.ca.empty() && !amqp::isTrustFile(definition.ca, &problem))
        return failure(problem);
#endif
    // What the MQI library will read must read back as what is written.
    const registry::Kind &kind = *registry::findKind("amqp");
    store::Settings settings;
    amqp::Definition reread;
    if (!store::parseSettings(amqp::formatDefinition(definition), kind.keys(), kind.rule, &settings,
                              &problem) ||
        !definitionOf(settings, &reread, &problem))
        return usageError("create", problem);
    std::string root;
    util::FileHandle rootFd;
    if (!qm::findRoot(true, &root, &rootFd, &status))
        return status;
    util::Status created =
        registry::createManager(rootFd.get(), definition.name, kind, settings, makeDefault, "");
    if (created != util::Status::OK)
        return failure("cannot create broker definition " + definition.name, created);
    printf("Broker definition %s created%s: %zu URL%s.\n", definition.name.c_str(),
           makeDefault ? " as the default" : "", definition.urls.size(),
           definition.urls.size() == 1 ? "" : "s");
    return 0;
}

int runShow(qm::Invocation &invocation)
{
    amqp::Definition definition;
    int status = 0;
    if (!loadDefinition(invocation.manager, &definition, &status))
        return status;
    if (invocation.has("json")) {
        std::string line = "{\"Name\":" + qm::jsonText(definition.name) + ",\"Type\":\"amqp\"";
        for (const auto &setting : amqp::definitionLines(definition, true)) {
            if (setting.first == "name" || setting.first == "type")
                continue;
            line += "," + qm::jsonText(setting.first) + ":" +
                    qm::jsonText(setting.first == "urls" ? urlList(definition) : setting.second);
        }
        printf("%s}\n", line.c_str());
        return 0;
    }
    std::string shown =
        definition.name + " is a broker definition; its queues are on the broker.\n";
    for (const auto &line : amqp::definitionLines(definition, true)) {
        if (line.first == "name" || line.first == "type")
            continue;
        // A URL's user information is never shown.
        shown +=
            line.first + "=" + (line.first == "urls" ? urlList(definition) : line.second) + "\n";
    }
    printf("%s", shown.c_str());
    if (amqp::sendsPasswordInClear(definition))
        printf("The password goes in the clear: amqp:// to a host beyond the loopback.\n");
    return 0;
}

int runGet(qm::Invocation &invocation)
{
    amqp::Definition definition;
    int status = 0;
    if (!loadDefinition(invocation.manager, &definition, &status))
        return status;
    GetRequest request;
    request.queue = invocation.operands[1];
    request.output = invocation.text("output");
    request.waitMs = invocation.milliseconds("wait", 0);
    request.reject = invocation.has("reject");
    if (!qm::parseFollowing(invocation, &request.follow, &request.count, &status))
        return status;
    bool quiet = invocation.has("quiet");
    std::string folder = invocation.text("output-dir");
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    bool json = invocation.has("json");
    const std::string &queue = request.queue;
    auto warn = [](const GotMessage &got) {
        for (const std::string &warning : got.warnings)
            fprintf(stderr, "brenquil-qm: warning: %s\n", warning.c_str());
    };
    auto said = [&](const GotMessage &got, const std::string &file) {
        warn(got);
        if (json) {
            qm::printDescriptorJson(
                file == "-" ? stderr : stdout, got.md, static_cast<size_t>(got.length),
                (folder.empty() ? "" : "," + qm::fileJson(file)) + unheldJson(got.unheld));
        } else if (file != "-" && !quiet) {
            printf("%llu bytes written to %s\n", static_cast<unsigned long long>(got.length),
                   file.c_str());
        }
        fflush(stdout);
    };

    GotMessage got;
    util::Status failed;
#ifdef BRENQUIL_NO_AMQP
    // Not reached: the kind's row says that get needs what is not built.
    Received received = Received::FAILED;
#else
    auto rejected = [&](const std::string &why) {
        fprintf(stderr,
                "brenquil-qm: a message on %s on %s cannot be decoded (%s): rejected, taking the "
                "next\n",
                queue.c_str(), definition.name.c_str(), why.c_str());
    };
    qm::Drain drain(folder);
    std::string unwritable;
    if (!folder.empty() && !drain.open(&unwritable)) {
        return failure("get from " + queue + " on " + definition.name,
                       util::Status(util::Status::IO_ERROR, unwritable));
    }
    Received received = folder.empty()
                            ? receiveOne(definition, request, &got, &failed, rejected)
                            : receiveAll(definition, request, drain, said, &got, &failed, rejected);
#endif
    if (received == Received::DELIVERED && folder.empty()) {
        said(got, request.output);
        return 0;
    }
    warn(got);
    switch (received) {
    case Received::EMPTY:
        if (request.follow)
            return qm::stopped(0);
        return qm::emptyQueue(queue, definition.name, request.waitMs);
    case Received::FAILED:
        return failure("get from " + queue + " on " + definition.name, failed);
    case Received::DELIVERED:
        break;
    }
    return qm::stopped(got.delivered);
}

bool definitionOf(const store::Settings &settings, amqp::Definition *definition,
                  std::string *problem)
{
    std::vector<BrenquilSetting> view = settings.view();
    return amqp::readDefinition(view.data(), view.size(), definition, problem);
}

void printListLine(const std::string &name, const registry::Manager &manager,
                   const std::string &problem, bool isDefault, bool json)
{
    amqp::Definition definition;
    std::string why = problem;
    bool whole = why.empty() && definitionOf(manager.settings, &definition, &why);
    if (json) {
        std::string line = "{\"Name\":" + qm::jsonText(name) + ",\"Type\":\"amqp\"";
        if (!whole) {
            line += ",\"State\":\"damaged\",\"Detail\":" + qm::jsonText(why);
        } else {
            std::string urls;
            for (const amqp::BrokerUrl &url : definition.urls)
                urls += (urls.empty() ? "" : ",") + qm::jsonText(amqp::shownUrl(url.text));
            line += ",\"State\":\"ok\",\"Urls\":[" + urls + "],\"User\":" +
                    (definition.user.empty() ? "null" : qm::jsonText(definition.user)) +
                    ",\"PasswordInClear\":" +
                    (amqp::sendsPasswordInClear(definition) ? "true" : "false");
        }
        line += std::string(",\"Default\":") + (isDefault ? "true" : "false") + "}";
        printf("%s\n", line.c_str());
        return;
    }
    if (!whole) {
        printf("%-48s broker damaged (%s)\n", name.c_str(), why.c_str());
        return;
    }
    printf("%-48s broker %s%s%s%s%s\n", name.c_str(), urlList(definition).c_str(),
           definition.user.empty() ? "" : " user=", definition.user.c_str(),
           amqp::sendsPasswordInClear(definition) ? " password-in-clear" : "",
           isDefault ? " default" : "");
}

} // namespace brokerqm
