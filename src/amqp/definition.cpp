#include "amqp/definition.h"

#include "mqirules/names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace amqp {

namespace {

const char *const CONFIG_FILE = "qmgr.conf";
const size_t MAX_CONFIG_SIZE = 65536;
const size_t MAX_SECRET_SIZE = 4096;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

enum class ReadResult { OK, NOT_FOUND, NO_ACCESS, TOO_OPEN, TOO_BIG };

// Reads a small regular file whole.  openFlags decide whether a symbolic
// link is followed; O_NONBLOCK keeps a FIFO planted there from hanging us.
// forbidden: mode bits that must be clear on the file.
ReadResult readGuarded(const std::string &path, int openFlags, mode_t forbidden, size_t limit,
                       std::string *content)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | openFlags));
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

bool parseNumber(const std::string &text, long long low, long long high, long long *number)
{
    if (text.empty() || text.size() > 18)
        return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    *number = value;
    return true;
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

// key=value lines; an empty line is allowed, a repeated key is not.
bool splitLines(const std::string &content, std::map<std::string, std::string> *values,
                std::string *problem)
{
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            *problem = "a line is not key=value";
            return false;
        }
        std::string key = line.substr(0, equals);
        if (!values->emplace(key, line.substr(equals + 1)).second) {
            *problem = "key " + key + " is given twice";
            return false;
        }
    }
    return true;
}

} // namespace

bool parseUrl(const std::string &text, BrokerUrl *url, std::string *problem)
{
    BrokerUrl parsed;
    parsed.text = text;
    std::string rest;
    if (text.compare(0, 7, "amqp://") == 0) {
        rest = text.substr(7);
    } else if (text.compare(0, 8, "amqps://") == 0) {
        parsed.tls = true;
        rest = text.substr(8);
    } else {
        *problem = "URL " + text + " does not start with amqp:// or amqps://";
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) {
            *problem = "URL " + text + " has a bad IPv6 address";
            return false;
        }
        parsed.host = rest.substr(1, close - 1);
        for (unsigned char c : parsed.host) {
            if (!isHexOrColon(c)) {
                *problem = "URL " + text + " has a bad IPv6 address";
                return false;
            }
        }
        rest = rest.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) {
            *problem = "URL " + text + " holds more than amqp[s]://host[:port]";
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
                *problem = "URL " + text + " has an empty port";
                return false;
            }
        }
        if (parsed.host.empty() || parsed.host.size() > 253) {
            *problem = "URL " + text + " names no host";
            return false;
        }
        for (unsigned char c : parsed.host) {
            if (!isHostChar(c)) {
                // Credentials, paths and queries have no place here.
                *problem = "URL " + text + " holds more than amqp[s]://host[:port]";
                return false;
            }
        }
    }
    long long port = 0;
    if (portText.empty()) {
        portText = parsed.tls ? "5671" : "5672";
    } else if (!parseNumber(portText, 1, 65535, &port)) {
        *problem = "URL " + text + " has a bad port";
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
                      problem))
            return false;
        parsed.push_back(url);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *urls = parsed;
    return true;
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

bool parseDefinition(const std::string &content, Definition *definition, std::string *problem)
{
    std::map<std::string, std::string> values;
    if (!splitLines(content, &values, problem))
        return false;
    Definition parsed;
    long long number = 0;
    for (const auto &[key, value] : values) {
        bool good = true;
        if (key == "name") {
            parsed.name = value;
            good = mqirules::isValidName(value);
        } else if (key == "type") {
            good = value == "amqp";
        } else if (key == "urls") {
            if (!parseUrls(value, &parsed.urls, problem))
                return false;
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
            good = parseNumber(value, 0, 9, &number);
            parsed.defaultPriority = static_cast<int>(number);
        } else if (key == "max-msg-length") {
            good = parseNumber(value, 0, 0x7FFFFFFF, &parsed.maxMsgLength);
        } else if (key == "ccsid") {
            good = parseNumber(value, 1, 65535, &number);
            parsed.ccsid = static_cast<int>(number);
        } else if (key == "connect-timeout-ms") {
            good = parseNumber(value, 1, MAX_TIMEOUT_MS, &parsed.connectTimeoutMs);
        } else if (key == "settle-timeout-ms") {
            good = parseNumber(value, 1, MAX_TIMEOUT_MS, &parsed.settleTimeoutMs);
        } else {
            *problem = "unknown key " + key;
            return false;
        }
        if (!good) {
            *problem = "key " + key + " has a value that is not valid";
            return false;
        }
    }
    for (const char *required : {"name", "type", "urls"}) {
        if (values.count(required) == 0) {
            *problem = std::string("key ") + required + " is missing";
            return false;
        }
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
    return text;
}

DefinitionStatus readManagerType(const std::string &managerFolder, ManagerType *type)
{
    std::string content;
    ReadResult result =
        readGuarded(managerFolder + "/" + CONFIG_FILE, O_NOFOLLOW, 0, MAX_CONFIG_SIZE, &content);
    if (result == ReadResult::NOT_FOUND)
        return DefinitionStatus::NOT_FOUND;
    if (result != ReadResult::OK) {
        return result == ReadResult::TOO_BIG ? DefinitionStatus::DAMAGED
                                             : DefinitionStatus::NO_ACCESS;
    }
    *type = ManagerType::LOCAL;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 5, "type=") != 0)
            continue;
        if (line == "type=amqp") {
            *type = ManagerType::AMQP;
        } else if (line != "type=local") {
            return DefinitionStatus::DAMAGED;
        }
    }
    return DefinitionStatus::OK;
}

DefinitionStatus readDefinition(const std::string &managerFolder, Definition *definition,
                                std::string *problem)
{
    std::string content;
    ReadResult result = readGuarded(managerFolder + "/" + CONFIG_FILE, O_NOFOLLOW,
                                    S_IWGRP | S_IWOTH, MAX_CONFIG_SIZE, &content);
    switch (result) {
    case ReadResult::OK:
        break;
    case ReadResult::NOT_FOUND:
        *problem = "no qmgr.conf";
        return DefinitionStatus::NOT_FOUND;
    case ReadResult::TOO_OPEN:
        *problem = "qmgr.conf may be changed by group or others";
        return DefinitionStatus::NO_ACCESS;
    case ReadResult::TOO_BIG:
        *problem = "qmgr.conf is too large";
        return DefinitionStatus::DAMAGED;
    case ReadResult::NO_ACCESS:
        *problem = "qmgr.conf cannot be read";
        return DefinitionStatus::NO_ACCESS;
    }
    return parseDefinition(content, definition, problem) ? DefinitionStatus::OK
                                                         : DefinitionStatus::DAMAGED;
}

SecretStatus readPasswordFile(const std::string &path, std::string *password)
{
    std::string content;
    ReadResult result = readGuarded(path, 0, S_IRWXG | S_IRWXO, MAX_SECRET_SIZE, &content);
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
