#include "amqp/definition.h"

#include "mqirules/names.h"
#include "util/file_handle.h"
#include "util/number.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace amqp {

namespace {

enum class ReadResult { OK, NOT_FOUND, NO_ACCESS, TOO_OPEN, TOO_BIG };

// Reads a small regular file whole; O_NONBLOCK keeps a FIFO planted there
// from hanging us.  forbidden: mode bits that must be clear on the file.
ReadResult readGuarded(const std::string &path, mode_t forbidden, size_t limit,
                       std::string *content)
{
    util::FileHandle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::NOT_FOUND : ReadResult::NO_ACCESS;
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ReadResult::NO_ACCESS;
    if ((info.st_mode & forbidden) != 0)
        return ReadResult::TOO_OPEN;
    content->clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            explicit_bzero(chunk, sizeof chunk);
            return ReadResult::NO_ACCESS;
        }
        if (got == 0)
            break;
        content->append(chunk, static_cast<size_t>(got));
        if (content->size() > limit) {
            explicit_bzero(chunk, sizeof chunk);
            return ReadResult::TOO_BIG;
        }
    }
    explicit_bzero(chunk, sizeof chunk);
    return ReadResult::OK;
}

bool isAbsolutePath(const std::string &path)
{
    if (path.empty() || path[0] != '/' || path.size() > 4096)
        return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool isHostChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isHexOrColon(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

bool isUserChar(unsigned char c)
{
    return c > 0x20 && c != 0x7F;
}

} // namespace

const char *const DEFINITION_KEYS[] = {"name",
                                       "type",
                                       "urls",
                                       "user",
                                       "password-file",
                                       "ca",
                                       "address",
                                       "default-persistence",
                                       "default-priority",
                                       "max-msg-length",
                                       "ccsid",
                                       "connect-timeout-ms",
                                       "settle-timeout-ms",
                                       "message-form",
                                       nullptr};

std::string shownUrl(const std::string &text)
{
    size_t last = text.rfind('@');
    if (last == std::string::npos)
        return text;
    // From the first scheme before any '@' to the last '@': all that may
    // be user information, of one URL or of several.
    size_t scheme = text.find("://");
    size_t start = scheme == std::string::npos || scheme > text.find('@') ? 0 : scheme + 3;
    return text.substr(0, start) + "***" + text.substr(last);
}

bool parseUrl(const std::string &text, BrokerUrl *url, std::string *problem)
{
    BrokerUrl parsed;
    parsed.text = text;
    // A hand-edited definition may hold a password in a URL it refuses.
    const std::string shown = shownUrl(text);
    std::string rest;
    if (text.compare(0, 7, "amqp://") == 0) {
        rest = text.substr(7);
    } else if (text.compare(0, 8, "amqps://") == 0) {
        parsed.tls = true;
        rest = text.substr(8);
    } else {
        *problem = "URL " + shown + " does not start with amqp:// or amqps://";
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) {
            *problem = "URL " + shown + " has a bad IPv6 address";
            return false;
        }
        parsed.host = rest.substr(1, close - 1);
        for (unsigned char c : parsed.host) {
            if (!isHexOrColon(c)) {
                *problem = "URL " + shown + " has a bad IPv6 address";
                return false;
            }
        }
        rest = rest.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) {
            *problem = "URL " + shown + " holds more than amqp[s]://host[:port]";
            return false;
        }
        if (!rest.empty())
            portText = rest.substr(1);
    } else {
        size_t colon = rest.find(':');
        parsed.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                *problem = "URL " + shown + " has an empty port";
                return false;
            }
        }
        if (parsed.host.empty() || parsed.host.size() > 253) {
            *problem = "URL " + shown + " names no host";
            return false;
        }
        for (unsigned char c : parsed.host) {
            if (!isHostChar(c)) {
                // Credentials, paths and queries have no place here.
                *problem = "URL " + shown + " holds more than amqp[s]://host[:port]";
                return false;
            }
        }
    }
    long long port = 0;
    if (portText.empty()) {
        portText = parsed.tls ? "5671" : "5672";
    } else if (!util::parseNumber(portText, 1, 65535, &port)) {
        *problem = "URL " + shown + " has a bad port";
        return false;
    }
    parsed.port = portText;
    *url = parsed;
    return true;
}

bool parseUrls(const std::string &list, std::vector<BrokerUrl> *urls, std::string *problem)
{
    std::vector<BrokerUrl> parsed;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        BrokerUrl url;
        if (!parseUrl(list.substr(start, comma == std::string::npos ? comma : comma - start), &url,
                      problem)) {
            // A comma may stand in a password, the '@' that ends it in a
            // later piece: the URL is shown up to that piece's end, masked.
            size_t last = list.rfind('@');
            if (last != std::string::npos && comma != std::string::npos && last > comma) {
                size_t end = list.find(',', last);
                *problem =
                    "URL " +
                    shownUrl(list.substr(start, end == std::string::npos ? end : end - start)) +
                    " holds more than amqp[s]://host[:port]";
            }
            return false;
        }
        parsed.push_back(url);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *urls = parsed;
    return true;
}

bool isLoopbackHost(const std::string &host)
{
    if (host == "localhost")
        return true;
    // Dotted quads and IPv6 literals, as inet_pton reads them; a shorter
    // form such as 127.1 is not taken for the loopback, the safe side.
    struct in_addr v4 {};
    struct in6_addr v6 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool sendsPasswordInClear(const Definition &definition)
{
    if (definition.user.empty())
        return false;
    for (const BrokerUrl &url : definition.urls) {
        if (!url.tls && !isLoopbackHost(url.host))
            return true;
    }
    return false;
}

bool isValidAddressTemplate(const std::string &text)
{
    if (text.find(QUEUE_PLACEHOLDER) == std::string::npos || text.size() > 1024)
        return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

std::string brokerAddress(const std::string &addressTemplate, const std::string &queue)
{
    std::string result;
    const std::string placeholder = QUEUE_PLACEHOLDER;
    size_t start = 0;
    for (;;) {
        size_t at = addressTemplate.find(placeholder, start);
        if (at == std::string::npos) {
            result.append(addressTemplate, start, std::string::npos);
            return result;
        }
        result.append(addressTemplate, start, at - start);
        result.append(queue);
        start = at + placeholder.size();
    }
}

bool readDefinition(const BrenquilSetting *settings, size_t count, Definition *definition,
                    std::string *problem)
{
    Definition parsed;
    long long number = 0;
    bool hasName = false;
    bool hasType = false;
    bool hasUrls = false;
    for (size_t i = 0; i < count; i++) {
        const std::string key = settings[i].key;
        const std::string value = settings[i].value;
        bool good = true;
        if (key == "name") {
            parsed.name = value;
            good = mqirules::isValidName(value);
            hasName = true;
        } else if (key == "type") {
            good = value == "amqp";
            hasType = true;
        } else if (key == "urls") {
            if (!parseUrls(value, &parsed.urls, problem))
                return false;
            hasUrls = true;
        } else if (key == "user") {
            parsed.user = value;
            good = !value.empty() && value.size() <= 1024;
            for (unsigned char c : value)
                good = good && isUserChar(c);
        } else if (key == "password-file") {
            parsed.passwordFile = value;
            good = isAbsolutePath(value);
        } else if (key == "ca") {
            parsed.ca = value;
            good = isAbsolutePath(value);
        } else if (key == "address") {
            parsed.address = value;
            good = isValidAddressTemplate(value);
        } else if (key == "default-persistence") {
            parsed.defaultPersistent = value == "yes";
            good = value == "yes" || value == "no";
        } else if (key == "default-priority") {
            good = util::parseNumber(value, 0, 9, &number);
            parsed.defaultPriority = static_cast<int>(number);
        } else if (key == "max-msg-length") {
            good = util::parseNumber(value, 0, 0x7FFFFFFF, &parsed.maxMsgLength);
        } else if (key == "ccsid") {
            good = util::parseNumber(value, 1, 65535, &number);
            parsed.ccsid = static_cast<int>(number);
        } else if (key == "connect-timeout-ms") {
            good = util::parseNumber(value, 1, MAX_TIMEOUT_MS, &parsed.connectTimeoutMs);
        } else if (key == "settle-timeout-ms") {
            good = util::parseNumber(value, 1, MAX_TIMEOUT_MS, &parsed.settleTimeoutMs);
        } else if (key == "message-form") {
            good = value == "interoperable" || value == "original";
            parsed.form =
                value == "interoperable" ? MessageForm::INTEROPERABLE : MessageForm::ORIGINAL;
        } else {
            *problem = "unknown key " + key;
            return false;
        }
        if (!good) {
            *problem = "key " + key + " has a value that is not valid";
            return false;
        }
    }
    if (!hasName || !hasType || !hasUrls) {
        *problem = std::string("key ") +
                   (!hasName   ? "name"
                    : !hasType ? "type"
                               : "urls") +
                   " is missing";
        return false;
    }
    if (parsed.user.empty() != parsed.passwordFile.empty()) {
        *problem = "user and password-file go together";
        return false;
    }
    *definition = parsed;
    return true;
}

std::string formatDefinition(const Definition &definition)
{
    std::string urls;
    for (const BrokerUrl &url : definition.urls)
        urls += (urls.empty() ? "" : ",") + url.text;
    std::string text = "name=" + definition.name + "\ntype=amqp\nurls=" + urls + "\n";
    if (!definition.user.empty())
        text += "user=" + definition.user + "\n";
    if (!definition.passwordFile.empty())
        text += "password-file=" + definition.passwordFile + "\n";
    if (!definition.ca.empty())
        text += "ca=" + definition.ca + "\n";
    text += "address=" + definition.address + "\n";
    text +=
        std::string("default-persistence=") + (definition.defaultPersistent ? "yes" : "no") + "\n";
    text += "default-priority=" + std::to_string(definition.defaultPriority) + "\n";
    text += "max-msg-length=" + std::to_string(definition.maxMsgLength) + "\n";
    text += "ccsid=" + std::to_string(definition.ccsid) + "\n";
    text += "connect-timeout-ms=" + std::to_string(definition.connectTimeoutMs) + "\n";
    text += "settle-timeout-ms=" + std::to_string(definition.settleTimeoutMs) + "\n";
    text += std::string("message-form=") +
            (definition.form == MessageForm::INTEROPERABLE ? "interoperable" : "original") + "\n";
    return text;
}

SecretStatus readPasswordFile(const std::string &path, std::string *password)
{
    std::string content;
    ReadResult result = readGuarded(path, S_IRWXG | S_IRWXO, MAX_PASSWORD_FILE_SIZE, &content);
    if (result == ReadResult::TOO_OPEN) {
        return SecretStatus::TOO_OPEN;
    }
    if (result != ReadResult::OK) {
        explicit_bzero(content.data(), content.size());
        return SecretStatus::UNREADABLE;
    }
    size_t end = content.find('\n');
    if (end == std::string::npos)
        end = content.size();
    if (end > 0 && content[end - 1] == '\r')
        end--;
    password->assign(content, 0, end);
    explicit_bzero(content.data(), content.size());
    return SecretStatus::OK;
}

} // namespace amqp
