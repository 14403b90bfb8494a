/*
 * Creates, alters, shows and lists broker definitions, which are managers of the kind "amqp" in
 * the registry. Create and alter share one chain: applyOptions puts the options onto an
 * amqp::Definition, checkOptions looks at the login and the named files, and settingsOf turns the
 * result into the store::Settings that are written. Each link reports its own refusal and sets the
 * status, and nothing is written before all three have passed. In the other direction
 * brokerDefinitionOf builds a Definition from stored settings, for alter, show and list alike.
 * URLs are printed only in the form amqp::shownUrl gives them.
 */
#include "qm/broker_commands.h"

#include "mqirules/failure.h"
#include "qm/broker_plugin.h"
#include "qm/encodings.h"
#include "qm/qm.h"
#include "registry/registry.h"
#include "util/file_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// Opens the file instead of asking for its permissions, so the answer is what a real open gives
// this user. O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY
// keeps a terminal from becoming the controlling one. *problem is set only when the result is
// false.
bool isReadableFile(const std::string &path, std::string *problem)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *problem = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    // Asked of the open descriptor and not of the path, so it is the opened file that is judged. A
    // failing fstat counts as not regular.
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

namespace {

// The options of create and alter, given, onto *definition; false with the
// usage error said.
bool applyOptions(const Invocation &invocation, amqp::Definition *definition, int *status)
{
    // An option not given leaves its field as it came in, which is create's default or alter's
    // stored value. On false the definition may be half changed, so callers must drop it.
    const char *command = invocation.command->name;
    std::string problem;
    if (invocation.has(OptionName::AMQP)) {
        const std::string &urls = invocation.text(OptionName::AMQP);
        // Never echo a URL holding credentials: a password may be in it.
        if (urls.find('@') != std::string::npos) {
            *status = usageError(command, "a URL is amqp[s]://host[:port] alone: give the user "
                                          "with --user and the password in --password-file");
            return false;
        }
        if (!amqp::parseUrls(urls, &definition->urls, &problem)) {
            *status = usageError(command, problem);
            return false;
        }
    }
    if (invocation.has(OptionName::USER))
        definition->user = invocation.text(OptionName::USER);
    // The paths are stored absolute, because whoever reads the definition later may run in another
    // directory.
    if (invocation.has(OptionName::PASSWORD_FILE))
        definition->passwordFile = absolutePath(invocation.text(OptionName::PASSWORD_FILE));
    if (invocation.has(OptionName::CA))
        definition->ca = absolutePath(invocation.text(OptionName::CA));
    if (invocation.has(OptionName::CERT))
        definition->cert = absolutePath(invocation.text(OptionName::CERT));
    if (invocation.has(OptionName::KEY))
        definition->key = absolutePath(invocation.text(OptionName::KEY));
    if (invocation.has(OptionName::VHOST)) {
        if (!amqp::isValidVhost(invocation.text(OptionName::VHOST))) {
            *status = usageError(command, "--vhost takes 1 to 255 bytes of UTF-8, without "
                                          "control characters");
            return false;
        }
        definition->vhost = invocation.text(OptionName::VHOST);
    }
    if (invocation.has(OptionName::ADDRESS)) {
        if (!amqp::isValidAddressTemplate(invocation.text(OptionName::ADDRESS))) {
            *status = usageError(command, "--address takes a template holding {queue}, "
                                          "without blanks or control characters");
            return false;
        }
        definition->address = invocation.text(OptionName::ADDRESS);
    }
    // Removal is alter's alone.
    bool alter = invocation.command->optionOf(OptionName::REMOVE_ALIAS) != nullptr;
    // Removals come before additions, so one alter can remove an alias and give it again. An alias
    // that is only being added by the same command cannot be removed by it.
    for (const std::string &removed :
         alter ? invocation.texts(OptionName::REMOVE_ALIAS) : std::vector<std::string>()) {
        auto &aliases = definition->aliases;
        // remove_if does not say whether it found anything; an unchanged size does, and a name
        // that matched nothing is refused.
        size_t before = aliases.size();
        aliases.erase(std::remove_if(aliases.begin(), aliases.end(),
                                     [&](const auto &alias) { return alias.first == removed; }),
                      aliases.end());
        if (aliases.size() == before) {
            *status = usageError(command, "there is no alias " + removed);
            return false;
        }
    }
    for (const std::string &given : invocation.texts(OptionName::ALIAS)) {
        std::vector<std::pair<std::string, std::string>> one;
        // parseAliases can yield several pairs from one text, while each --alias stands for one,
        // so any other count is refused. Several aliases are given by repeating the option.
        if (given.find(' ') != std::string::npos || !amqp::parseAliases(given, &one, &problem) ||
            one.size() != 1) {
            *status =
                usageError(command, "--alias takes NAME=QUEUE: NAME an MQI name of 1 to 48 "
                                    "of A-Z a-z 0-9 . / _ %, QUEUE the broker's (" +
                                        std::string(amqp::BROKER_QUEUE_NAME_RULE) + ", no blank)");
            return false;
        }
        auto &aliases = definition->aliases;
        // A known name keeps its place and gets the new queue, so no name is added twice. With
        // A=Q1 and B=Q2 stored, --alias A=Q3 gives A=Q3, B=Q2; a new name goes to the end.
        auto known = std::find_if(aliases.begin(), aliases.end(),
                                  [&](const auto &alias) { return alias.first == one[0].first; });
        if (known != aliases.end()) {
            known->second = one[0].second;
        } else {
            aliases.push_back(one[0]);
        }
    }
    if (invocation.has(OptionName::DEFAULT_PERSISTENCE))
        definition->defaultPersistent = invocation.text(OptionName::DEFAULT_PERSISTENCE) == "yes";
    // The numbers need no has() test: the current value is passed as the fallback and comes back
    // when the option is absent.
    definition->defaultPriority = static_cast<int>(
        invocation.number(OptionName::DEFAULT_PRIORITY, definition->defaultPriority));
    definition->maxMsgLength =
        invocation.number(OptionName::MAX_MSG_LENGTH, definition->maxMsgLength);
    definition->ccsid = static_cast<int>(invocation.number(OptionName::CCSID, definition->ccsid));
    definition->connectTimeoutMs =
        invocation.number(OptionName::CONNECT_TIMEOUT, definition->connectTimeoutMs);
    definition->settleTimeoutMs =
        invocation.number(OptionName::SETTLE_TIMEOUT, definition->settleTimeoutMs);
    if (invocation.has(OptionName::MESSAGE_FORM)) {
        definition->form = invocation.text(OptionName::MESSAGE_FORM) == "original"
                               ? amqp::MessageForm::ORIGINAL
                               : amqp::MessageForm::INTEROPERABLE;
    }
    return true;
}

// What a connection would refuse of the files the options name, refused
// now; and a login that would go in the clear.  The files are those given
// (alter keeps the rest as they are).
bool checkOptions(const Invocation &invocation, const amqp::Definition &definition, int *status)
{
    const char *command = invocation.command->name;
    // Asked of a change of the URLs or the login: a definition allowed so
    // before keeps its other settings alterable.
    bool login = invocation.has(OptionName::AMQP) || invocation.has(OptionName::USER);
    // Judged on the merged definition, so a new user on stored URLs is caught as well as a new URL
    // for a stored user.
    if (login && amqp::sendsPasswordInClear(definition) &&
        !invocation.has(OptionName::ALLOW_PLAINTEXT_PASSWORD)) {
        *status = usageError(command, "user " + definition.user +
                                          " would send its password in the clear over amqp:// to "
                                          "a host beyond the loopback: use amqps://, or give "
                                          "--allow-plaintext-password");
        return false;
    }
    bool tls = std::any_of(definition.urls.begin(), definition.urls.end(),
                           [](const amqp::BrokerUrl &url) { return url.tls; });
    if (!definition.cert.empty() && !tls) {
        *status = usageError(command, "a client certificate is shown over amqps:// alone, and "
                                      "no URL is amqps://");
        return false;
    }
    std::string problem;
    // A file that fails its check is a failure and not a usage error: the command line was well
    // formed.
    if (invocation.has(OptionName::PASSWORD_FILE) &&
        !amqp::checkPasswordFile(definition.passwordFile, &problem)) {
        *status = failure(problem);
        return false;
    }
    if (invocation.has(OptionName::CA) && !isReadableFile(definition.ca, &problem)) {
        *status = failure(problem);
        return false;
    }
    // Parsed as a connection will, so that a wrong file fails here and not
    // at each connection (2393): by the plugin, which links TLS.
    bool identity = (invocation.has(OptionName::CERT) || invocation.has(OptionName::KEY)) &&
                    !definition.cert.empty();
    // Certificate and key are checked as a pair, so a change of either checks both, and a key
    // without a certificate is no identity. With nothing to parse, the function returns here and
    // the plugin is not loaded, so a definition that names no TLS files does not need it.
    if (!invocation.has(OptionName::CA) && !identity)
        return true;
    const BrenquilBrokerCommands *commands = nullptr;
    util::Status loaded = brokerCommands(&commands);
    if (loaded != util::Status::OK) {
        *status = failure("cannot check the TLS files of " + definition.name, loaded);
        return false;
    }
    // Filled by the check that fails; a check returns 0 when the file is good. The trust file goes
    // first, and its failure skips the identity check, so the reason is not overwritten.
    BrenquilFailure why{};
    if ((invocation.has(OptionName::CA) &&
         commands->checkTrustFile(definition.ca.c_str(), &why) != 0) ||
        (identity && commands->checkClientIdentity(definition.cert.c_str(), definition.key.c_str(),
                                                   &why) != 0)) {
        *status = failure(mqirules::fromFailure(why, MQRC_NONE).cause());
        return false;
    }
    return true;
}

// What the MQI library will read must read back as what is written.
bool settingsOf(const Invocation &invocation, const amqp::Definition &definition,
                store::Settings *settings, int *status)
{
    const registry::Kind &kind = *registry::findKind("amqp");
    // Only proves that the text can be read back and is then dropped; what goes to the caller is
    // *settings. Both steps are needed: parseSettings applies the kind's keys and rule,
    // brokerDefinitionOf the definition's own reading.
    amqp::Definition reread;
    std::string problem;
    if (!store::parseSettings(amqp::formatDefinition(definition), kind.keys(), kind.rule, settings,
                              &problem) ||
        !brokerDefinitionOf(*settings, &reread, &problem)) {
        *status = usageError(invocation.command->name, problem);
        return false;
    }
    return true;
}

} // namespace

// The root is looked for only after the options have passed, so a refused create ends before
// findRoot is called.
int runBrokerCreate(Invocation &invocation)
{
    amqp::Definition definition;
    definition.name = invocation.operands[0];
    // A definition made now gets the form that other clients read; one
    // made before the setting existed keeps the original form.
    definition.form = amqp::MessageForm::INTEROPERABLE;
    bool makeDefault = invocation.has(OptionName::DEFAULT);
    int status = 0;
    store::Settings settings;
    if (!applyOptions(invocation, &definition, &status) ||
        !checkOptions(invocation, definition, &status) ||
        !settingsOf(invocation, definition, &settings, &status))
        return status;
    std::string root;
    util::FileHandle rootFd;
    if (!findRoot(true, &root, &rootFd, &status))
        return status;
    util::Status created = registry::createManager(
        rootFd.get(), definition.name, *registry::findKind("amqp"), settings, makeDefault, "");
    if (created != util::Status::OK)
        return failure("cannot create broker definition " + definition.name, created);
    printf("Broker definition %s created%s: %zu URL%s.\n", definition.name.c_str(),
           makeDefault ? " as the default" : "", definition.urls.size(),
           definition.urls.size() == 1 ? "" : "s");
    return 0;
}

// Starts from the stored definition, so a damaged one is refused before any option is looked at.
int runBrokerAlter(Invocation &invocation)
{
    amqp::Definition definition;
    int status = 0;
    if (!loadBrokerDefinition(invocation.manager, &definition, &status))
        return status;
    if (invocation.operands.size() > 1) {
        return usageError("alter", definition.name +
                                       " is a broker definition: its queues are the broker's, "
                                       "whose settings it keeps");
    }
    // Copied before the unsets, so that a removed setting is listed among the changes too.
    amqp::Definition before = definition;
    // Unsetting comes before applyOptions: a setting both unset and given in one command ends with
    // the value given.
    for (const std::string &key : invocation.texts(OptionName::UNSET)) {
        if (!amqp::unsetOptional(key, &definition)) {
            return usageError("alter",
                              "--unset takes a setting that a definition may be without: " +
                                  amqp::optionalKeys());
        }
    }
    store::Settings settings;
    if (!applyOptions(invocation, &definition, &status) ||
        !checkOptions(invocation, definition, &status) ||
        !settingsOf(invocation, definition, &settings, &status))
        return status;
    std::vector<Change> changes;
    // Both lists are made with the same flag and paired by position below, so they must hold the
    // same keys in the same order.
    auto was = amqp::definitionLines(before, true);
    auto now = amqp::definitionLines(definition, true);
    for (size_t i = 0; i < now.size(); i++) {
        if (now[i].second == was[i].second)
            continue;
        // The comparison above uses the stored text, but the change is reported in the shown form
        // of the URLs.
        bool url = now[i].first == "urls";
        changes.push_back({now[i].first, url ? urlList(before) : was[i].second,
                           url ? urlList(definition) : now[i].second});
    }
    // Writes only if the stored settings still equal those in invocation.manager, from which this
    // definition was loaded.
    return rewriteManager(invocation, settings, changes);
}

int runBrokerShow(Invocation &invocation)
{
    amqp::Definition definition;
    int status = 0;
    if (!loadBrokerDefinition(invocation.manager, &definition, &status))
        return status;
    if (invocation.has(OptionName::JSON)) {
        // Name and type are written here, ahead of the loop, which must skip their lines or the
        // object would hold them twice. Every other value becomes a JSON string, numbers included.
        std::string line = "{\"Name\":" + jsonText(definition.name) + ",\"Type\":\"amqp\"";
        for (const auto &setting : amqp::definitionLines(definition, true)) {
            if (setting.first == "name" || setting.first == "type")
                continue;
            line += "," + jsonText(setting.first) + ":" +
                    jsonText(setting.first == "urls" ? urlList(definition) : setting.second);
        }
        printf("%s}\n", line.c_str());
        return 0;
    }
    // The text is gathered first and printed in one piece after the last line is known.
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

// For commands that cannot go on without the definition: a definition that does not parse is
// reported here as damage to the file, and the caller just returns *status. The list uses
// brokerDefinitionOf directly, since one damaged entry must not end it.
bool loadBrokerDefinition(const registry::Manager &manager, amqp::Definition *definition,
                          int *status)
{
    std::string problem;
    if (brokerDefinitionOf(manager.settings, definition, &problem))
        return true;
    *status = managerFailure(
        manager, util::Status(util::Status::DAMAGED, "qmgr.conf is damaged: " + problem));
    return false;
}

bool brokerDefinitionOf(const store::Settings &settings, amqp::Definition *definition,
                        std::string *problem)
{
    // A named local, because data() must stay valid until readDefinition has returned.
    std::vector<BrenquilSetting> view = settings.view();
    return amqp::readDefinition(view.data(), view.size(), definition, problem);
}

// Prints one line whatever the state. A problem the caller already has is kept as the reason and
// the settings are not read; otherwise a failed reading supplies it. The definition is used only
// when whole is true.
void printBrokerListLine(const std::string &name, const registry::Manager &manager,
                         const std::string &problem, bool isDefault, bool json)
{
    amqp::Definition definition;
    std::string why = problem;
    bool whole = why.empty() && brokerDefinitionOf(manager.settings, &definition, &why);
    if (json) {
        std::string line = "{\"Name\":" + jsonText(name) + ",\"Type\":\"amqp\"";
        if (!whole) {
            line += ",\"State\":\"damaged\",\"Detail\":" + jsonText(why);
        } else {
            std::string urls;
            // Each URL is quoted by itself, as these go into a JSON array; show gives the list as
            // one string instead.
            for (const amqp::BrokerUrl &url : definition.urls)
                urls += (urls.empty() ? "" : ",") + jsonText(amqp::shownUrl(url.text));
            line += ",\"State\":\"ok\",\"Urls\":[" + urls +
                    "],\"User\":" + (definition.user.empty() ? "null" : jsonText(definition.user)) +
                    ",\"PasswordInClear\":" +
                    (amqp::sendsPasswordInClear(definition) ? "true" : "false");
        }
        // Closes the object for both states, so a damaged default is still marked as the default.
        line += std::string(",\"Default\":") + (isDefault ? "true" : "false") + "}";
        printf("%s\n", line.c_str());
        return;
    }
    if (!whole) {
        printf("%-48s broker damaged (%s)\n", name.c_str(), why.c_str());
        return;
    }
    // Names are padded to 48, the longest an MQI name can be, so the columns line up. Each
    // optional word brings its own leading blank and is empty when it does not apply; without a
    // user both the label and the name vanish.
    printf("%-48s broker %s%s%s%s%s\n", name.c_str(), urlList(definition).c_str(),
           definition.user.empty() ? "" : " user=", definition.user.c_str(),
           amqp::sendsPasswordInClear(definition) ? " password-in-clear" : "",
           isDefault ? " default" : "");
}

} // namespace qm
