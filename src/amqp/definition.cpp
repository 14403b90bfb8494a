/*
 * Turns the settings of a broker definition into a checked Definition and back into text, and
 * reads the password and TLS files such a definition names. One table holds a reader and a writer
 * for each key; reading, listing, writing and unsetting all go through it, so a key added there is
 * known to them all. The parsers and readDefinition() build a local value and hand it over only
 * when the whole is valid, so a refusal leaves the caller's value alone and puts its words in
 * problem. Small lookups derive queue names and addresses from the result. Files pass one guard
 * that checks kind, mode and size before anything is read.
 */
#include "amqp/definition.h"

#include "mqirules/limits.h"
#include "mqirules/names.h"
#include "util/file_handle.h"
#include "util/file_toolkit.h"
#include "util/hex.h"
#include "util/number.h"
#include "util/utf8.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace amqp {

namespace {

// Finer than what most callers pass on: the password and key readers keep only OK and TOO_OPEN
// apart from the rest, readTlsFile() only OK, while checkPasswordFile() words each case.
enum class ReadResult { OK, NOT_FOUND, NO_ACCESS, NOT_REGULAR, TOO_OPEN, TOO_BIG };

// The rules of a file that holds a secret or TLS material, checked before
// a byte of it is read: a regular file (O_NONBLOCK keeps a FIFO planted
// there from hanging us), none of the forbidden mode bits, at most limit
// bytes.  *info is what fstat said, *error the errno of a failed open.
ReadResult openGuarded(const std::string &path, mode_t forbidden, size_t limit,
                       util::FileHandle *fd, struct stat *info, int *error)
{
    // DAMAGED means "not a regular file" here, but "more than limit bytes" when it comes from
    // readBounded() in readGuarded().
    util::Status opened = util::openRegularFile(AT_FDCWD, path, true, fd, info);
    if (opened == util::Status::DAMAGED)
        return ReadResult::NOT_REGULAR;
    // The one place that sets *error, so it means something only with NOT_FOUND and NO_ACCESS.
    // ENOTDIR, a file where the path needs a directory, counts as not found.
    if (opened != util::Status::OK) {
        *error = opened.error();
        return *error == ENOENT || *error == ENOTDIR ? ReadResult::NOT_FOUND
                                                     : ReadResult::NO_ACCESS;
    }
    // For secrets forbidden is 077: mode 0640 leaves 040 and is refused, 0600 leaves 0 and passes.
    // A forbidden of 0 lets any mode through.
    if ((info->st_mode & forbidden) != 0)
        return ReadResult::TOO_OPEN;
    // A file of exactly limit bytes passes.
    if (info->st_size > static_cast<off_t>(limit))
        return ReadResult::TOO_BIG;
    return ReadResult::OK;
}

// Reads such a file whole; one that grows past limit while read is
// refused too.
ReadResult readGuarded(const std::string &path, mode_t forbidden, size_t limit,
                       std::string *content)
{
    util::FileHandle fd;
    struct stat info;
    int error = 0;
    ReadResult opened = openGuarded(path, forbidden, limit, &fd, &info, &error);
    if (opened != ReadResult::OK)
        return opened;
    // The size checked above was that of one moment, so the limit is given again. On failure
    // content may hold part of the file, which is why the readers of secrets wipe it then.
    util::Status read = util::readBounded(fd.get(), limit, content);
    if (read == util::Status::OK)
        return ReadResult::OK;
    return read == util::Status::DAMAGED ? ReadResult::TOO_BIG : ReadResult::NO_ACCESS;
}

// Judges the text alone, not whether the file exists. A line break would split the key's line in
// formatDefinition(), so control characters are refused; bytes from 0x80 up pass, as UTF-8 needs.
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

// Neither '@' nor ':' is here, which is how parseUrl() refuses a URL with user information before
// its host.
bool isHostChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// The dot is for an IPv6 address that ends in IPv4 form. Only characters are checked, not the
// shape of the address.
bool isHexOrColon(unsigned char c)
{
    return util::hexDigitValue(static_cast<char>(c)) >= 0 || c == ':' || c == '.';
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up count as large and pass; as negative
// chars they would fail the comparison.
bool isUserChar(unsigned char c)
{
    return c > 0x20 && c != 0x7F;
}

} // namespace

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

// Takes the scheme off first, then refuses a path or query, then splits host from port. On success
// *url holds the text as given, the host without brackets and a port that is never empty.
bool parseUrl(const std::string &text, BrokerUrl *url, std::string *problem)
{
    BrokerUrl parsed;
    // Kept word for word, so that a definition is written back with the URL its user gave.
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
    // A path (a virtual host, in other clients' URLs) or a query: said as
    // such rather than as a bad port.
    size_t extra = rest.find_first_of("/?#");
    if (extra != std::string::npos) {
        *problem = "URL " + shown + " holds more than amqp[s]://host[:port]: '" +
                   shownUrl(rest.substr(extra)) +
                   "' has no place in it (a virtual host is given with --vhost)";
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        // A close of 1 is "[]", an address with nothing in it.
        size_t close = rest.find(']');
        if (close == std::string::npos || close == 1) {
            *problem = "URL " + shown + " has a bad IPv6 address";
            return false;
        }
        // "[::1]:5673" has its ']' at 4: the host is "::1", rest becomes ":5673" and the port text
        // "5673". The host goes without brackets because inet_pton, used on it later, takes none.
        parsed.host = rest.substr(1, close - 1);
        for (unsigned char c : parsed.host) {
            if (!isHexOrColon(c)) {
                *problem = "URL " + shown + " has a bad IPv6 address";
                return false;
            }
        }
        rest = rest.substr(close + 1);
        // After the bracket comes nothing, or a colon with at least one character behind it.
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
        // 253 characters is the longest host name DNS allows in written form.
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
    // An empty port after a colon was refused above, so empty means that no port was given: 5671
    // is AMQP's registered port over TLS, 5672 the plain one.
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

// All or nothing: one bad piece refuses the list. An empty list or a comma at the end leaves an
// empty piece, which parseUrl() refuses, so success means at least one URL.
bool parseUrls(const std::string &list, std::vector<BrokerUrl> *urls, std::string *problem)
{
    std::vector<BrokerUrl> parsed;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        BrokerUrl url;
        // Without a further comma the length is npos, which takes the rest of the list.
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
    // s_addr is in network order; after ntohl the top byte is the first of the four, and 127 there
    // covers the whole loopback network, not one address.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool sendsPasswordInClear(const Definition &definition)
{
    // Without a user there is no password to send.
    if (definition.user.empty())
        return false;
    // One plain URL to another host is enough, whatever the others in the list are.
    for (const BrokerUrl &url : definition.urls) {
        if (!url.tls && !isLoopbackHost(url.host))
            return true;
    }
    return false;
}

// The length is in bytes. The cast matters: where char is signed, a UTF-8 byte from 0x80 up is
// negative and would count as a control character.
bool isValidVhost(const std::string &text)
{
    return !text.empty() && text.size() <= MAX_VHOST_LENGTH && util::isValidUtf8(text) &&
           std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// RabbitMQ takes the virtual host from the hostname of the AMQP open when it is written
// "vhost:NAME", so a vhost of "prod" gives "vhost:prod". Otherwise the URL's own host goes there.
std::string openHostname(const Definition &definition, const BrokerUrl &url)
{
    return definition.vhost.empty() ? url.host : "vhost:" + definition.vhost;
}

// Allows blanks, which a broker's queue may have in its name; parseAliases() cannot take such a
// queue, as it splits its text at blanks.
bool isValidBrokerQueueName(const std::string &name)
{
    return !name.empty() && name.size() <= static_cast<size_t>(mqirules::LONGEST_OBJECT_STRING) &&
           util::isValidUtf8(name) && std::none_of(name.begin(), name.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
           });
}

// "A=q1  B=q=2" gives A with q1 and B with "q=2". Two blanks in a row make an empty pair, which is
// passed over, and text without pairs is valid and gives no aliases.
bool parseAliases(const std::string &text,
                  std::vector<std::pair<std::string, std::string>> *aliases, std::string *problem)
{
    std::vector<std::pair<std::string, std::string>> parsed;
    // When no blank is left, end is text.size() and start goes one beyond it, which ends the loop.
    // After a blank at the end start equals the size, which substr still allows.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        // An MQI name holds no '=': the first one ends it.
        size_t equals = pair.find('=');
        // Without an '=' this is the whole pair; the check two lines on refuses it before name is
        // used.
        std::string name = pair.substr(0, equals);
        std::string queue = equals == std::string::npos ? "" : pair.substr(equals + 1);
        if (equals == std::string::npos) {
            *problem = "aliases= holds a pair without '=' (its pairs are NAME=QUEUE, "
                       "blank-separated: an alias's queue holds no blank)";
            return false;
        }
        if (!mqirules::isValidName(name)) {
            *problem = "an alias is NAME=QUEUE, NAME an MQI name of 1 to 48 of A-Z a-z 0-9 . / _ %";
            return false;
        }
        if (!isValidBrokerQueueName(queue)) {
            *problem = "alias " + name + " names no broker queue (" + BROKER_QUEUE_NAME_RULE +
                       ", no blank)";
            return false;
        }
        // A name must lead to one queue, so it may come once. Several names may lead to the same
        // queue.
        for (const auto &known : parsed) {
            if (known.first == name) {
                *problem = "alias " + name + " is given twice";
                return false;
            }
        }
        parsed.emplace_back(name, queue);
    }
    *aliases = parsed;
    return true;
}

// The reverse of parseAliases(): names hold no '=' and neither side holds a blank, so the text
// splits again where it was joined.
std::string formatAliases(const std::vector<std::pair<std::string, std::string>> &aliases)
{
    std::string text;
    for (const auto &alias : aliases)
        text += (text.empty() ? "" : " ") + alias.first + "=" + alias.second;
    return text;
}

// A name without an alias is taken to be the broker's own name for the queue and comes back
// unchanged.
std::string brokerQueueOf(const Definition &definition, const std::string &name)
{
    for (const auto &alias : definition.aliases) {
        if (alias.first == name)
            return alias.second;
    }
    return name;
}

// The way back from the broker's name. If several aliases lead to the queue, the first in the
// definition's order is given.
std::string aliasOf(const Definition &definition, const std::string &queue)
{
    for (const auto &alias : definition.aliases) {
        if (alias.second == queue)
            return alias.first;
    }
    return queue;
}

// With the alias ORDERS=orders.v1 and the template "/queues/{queue}", ORDERS becomes
// "/queues/orders.v1".
std::string queueAddress(const Definition &definition, const std::string &name)
{
    return brokerAddress(definition.address, brokerQueueOf(definition, name));
}

// Needs the placeholder at least once, or all queues would share one address. It may come more
// than once, and brokerAddress() fills each.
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
        // The search goes on in the template behind the placeholder, not in the result, so a queue
        // name that holds the placeholder's text is not filled in again.
        start = at + placeholder.size();
    }
}

namespace {

std::string numberText(long long number)
{
    return std::to_string(number);
}

// A number from low to high into *into; the rule a refusal gives.
bool readNumber(const std::string &value, long long low, long long high, long long *into)
{
    return util::parseNumber(value, low, high, into);
}

// One key of a definition: how its value is read into a Definition (false
// when it is not valid, rule saying what would be), and written back.
struct DefinitionKey {
    // Static text, as definitionKeys() hands these pointers out.
    const char *name;
    // Empty for a key whose read puts its own words into problem.
    std::string rule;
    // May change the field even when it answers false, so it is given a Definition that is thrown
    // away on refusal.
    bool (*read)(const std::string &value, Definition *definition, std::string *problem);
    // Must give text that read takes back to the same value: unsetOptional() and a written
    // definition rely on it.
    std::string (*written)(const Definition &definition);
    bool optional; // left out of the file when empty
};

// The keys, in the order a definition is written, listed and documented
// (definition.h).
const std::vector<DefinitionKey> &definitionKeyTable()
{
    // Built on first use and never changed, so the pointers definitionKey() gives into it stay
    // good.
    static const std::vector<DefinitionKey> table = {
        {"name", "1 to 48 of A-Z a-z 0-9 . / _ %",
         [](const std::string &value, Definition *d, std::string *) {
             d->name = value;
             return mqirules::isValidName(value);
         },
         [](const Definition &d) { return d.name; }, false},
        {"type", "amqp",
         [](const std::string &value, Definition *, std::string *) { return value == "amqp"; },
         [](const Definition &) { return std::string("amqp"); }, false},
        // Its problem says which URL and what is wrong, never a secret.
        {"urls", "",
         [](const std::string &value, Definition *d, std::string *problem) {
             return parseUrls(value, &d->urls, problem);
         },
         [](const Definition &d) {
             // The texts are joined as they were given. No accepted URL holds a comma, so
             // parseUrls() splits them at the same places.
             std::string urls;
             for (const BrokerUrl &url : d.urls)
                 urls += (urls.empty() ? "" : ",") + url.text;
             return urls;
         },
         false},
        {"user", "1 to 1024 characters, no blanks or control characters",
         [](const std::string &value, Definition *d, std::string *) {
             d->user = value;
             return !value.empty() && value.size() <= 1024 &&
                    std::all_of(value.begin(), value.end(),
                                [](char c) { return isUserChar(static_cast<unsigned char>(c)); });
         },
         [](const Definition &d) { return d.user; }, true},
        {"password-file", "an absolute path",
         [](const std::string &value, Definition *d, std::string *) {
             d->passwordFile = value;
             // Only the form is checked here; a missing file or a wrong mode shows when the file
             // is opened.
             return isAbsolutePath(value);
         },
         [](const Definition &d) { return d.passwordFile; }, true},
        {"ca", "an absolute path",
         [](const std::string &value, Definition *d, std::string *) {
             d->ca = value;
             return isAbsolutePath(value);
         },
         [](const Definition &d) { return d.ca; }, true},
        {"vhost", "1 to 255 bytes of UTF-8, without control characters",
         [](const std::string &value, Definition *d, std::string *) {
             d->vhost = value;
             return isValidVhost(value);
         },
         [](const Definition &d) { return d.vhost; }, true},
        {"cert", "an absolute path",
         [](const std::string &value, Definition *d, std::string *) {
             d->cert = value;
             return isAbsolutePath(value);
         },
         [](const Definition &d) { return d.cert; }, true},
        {"key", "an absolute path",
         [](const std::string &value, Definition *d, std::string *) {
             d->key = value;
             return isAbsolutePath(value);
         },
         [](const Definition &d) { return d.key; }, true},
        {"address", "a template holding {queue}, without blanks or control characters",
         [](const std::string &value, Definition *d, std::string *) {
             d->address = value;
             return isValidAddressTemplate(value);
         },
         [](const Definition &d) { return d.address; }, false},
        // Its problem names the alias, and what is wrong with it.
        {"aliases", "",
         [](const std::string &value, Definition *d, std::string *problem) {
             return parseAliases(value, &d->aliases, problem);
         },
         [](const Definition &d) { return formatAliases(d.aliases); }, true},
        {"default-persistence", "yes or no",
         [](const std::string &value, Definition *d, std::string *) {
             // A word other than "yes" sets false, but only "no" is then accepted as that.
             d->defaultPersistent = value == "yes";
             return value == "yes" || value == "no";
         },
         [](const Definition &d) { return std::string(d.defaultPersistent ? "yes" : "no"); },
         false},
        {"default-priority", "a number from 0 to 9",
         [](const std::string &value, Definition *d, std::string *) {
             long long priority = 0;
             bool good = readNumber(value, 0, 9, &priority);
             // The range makes the cast to int exact for a value that was accepted.
             d->defaultPriority = static_cast<int>(priority);
             return good;
         },
         [](const Definition &d) { return numberText(d.defaultPriority); }, false},
        {"max-msg-length", "a number from 0 to " + numberText(MAX_MSG_LENGTH_LIMIT),
         [](const std::string &value, Definition *d, std::string *) {
             return readNumber(value, 0, MAX_MSG_LENGTH_LIMIT, &d->maxMsgLength);
         },
         [](const Definition &d) { return numberText(d.maxMsgLength); }, false},
        {"ccsid", "a number from 1 to 65535",
         [](const std::string &value, Definition *d, std::string *) {
             long long ccsid = 0;
             bool good = readNumber(value, 1, 65535, &ccsid);
             d->ccsid = static_cast<int>(ccsid);
             return good;
         },
         [](const Definition &d) { return numberText(d.ccsid); }, false},
        {"connect-timeout-ms", "milliseconds from 1 to " + numberText(MAX_TIMEOUT_MS),
         [](const std::string &value, Definition *d, std::string *) {
             return readNumber(value, 1, MAX_TIMEOUT_MS, &d->connectTimeoutMs);
         },
         [](const Definition &d) { return numberText(d.connectTimeoutMs); }, false},
        {"settle-timeout-ms", "milliseconds from 1 to " + numberText(MAX_TIMEOUT_MS),
         [](const std::string &value, Definition *d, std::string *) {
             return readNumber(value, 1, MAX_TIMEOUT_MS, &d->settleTimeoutMs);
         },
         [](const Definition &d) { return numberText(d.settleTimeoutMs); }, false},
        {"message-form", "interoperable or original",
         [](const std::string &value, Definition *d, std::string *) {
             // As with the other keys, the field is set first and judged after; a third word sets
             // ORIGINAL and is then refused.
             d->form =
                 value == "interoperable" ? MessageForm::INTEROPERABLE : MessageForm::ORIGINAL;
             return value == "interoperable" || value == "original";
         },
         [](const Definition &d) {
             return std::string(d.form == MessageForm::INTEROPERABLE ? "interoperable"
                                                                     : "original");
         },
         false},
    };
    return table;
}

const DefinitionKey *definitionKey(const std::string &name)
{
    for (const DefinitionKey &key : definitionKeyTable()) {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

} // namespace

// Ends with a null pointer in place of a count. The array and the names live as long as the
// program, so the caller frees nothing.
const char *const *definitionKeys()
{
    static const std::vector<const char *> names = [] {
        std::vector<const char *> list;
        for (const DefinitionKey &key : definitionKeyTable())
            list.push_back(key.name);
        list.push_back(nullptr);
        return list;
    }();
    return names.data();
}

// Takes settings in any order; for a key given twice, the last value stands. Checks that concern
// more than one key wait until all are read.
bool readDefinition(const BrenquilSetting *settings, size_t count, Definition *definition,
                    std::string *problem)
{
    // Keys that are not given keep the values a fresh Definition has.
    Definition parsed;
    for (size_t i = 0; i < count; i++) {
        const DefinitionKey *key = definitionKey(settings[i].key);
        if (key == nullptr) {
            *problem = std::string("unknown key ") + settings[i].key;
            return false;
        }
        std::string why;
        if (!key->read(settings[i].value, &parsed, &why)) {
            // What a good value is, never the value itself.
            *problem = !why.empty() ? why
                                    : "key " + std::string(key->name) +
                                          " has a value that is not valid (" + key->rule + ")";
            return false;
        }
    }
    // Looks at the settings rather than at parsed, because type leaves no trace there. Other keys
    // that are not optional may be missing and keep their defaults.
    for (const char *required : {"name", "type", "urls"}) {
        bool given = false;
        for (size_t i = 0; i < count; i++)
            given = given || strcmp(settings[i].key, required) == 0;
        if (!given) {
            *problem = std::string("key ") + required + " is missing";
            return false;
        }
    }
    // True when just one of the two was given; both or neither is fine.
    if (parsed.user.empty() != parsed.passwordFile.empty()) {
        *problem = "user and password-file go together";
        return false;
    }
    if (parsed.cert.empty() != parsed.key.empty()) {
        *problem = "cert and key go together";
        return false;
    }
    *definition = parsed;
    return true;
}

std::vector<std::pair<std::string, std::string>> definitionLines(const Definition &definition,
                                                                 bool everyKey)
{
    std::vector<std::pair<std::string, std::string>> lines;
    for (const DefinitionKey &key : definitionKeyTable()) {
        std::string value = key.written(definition);
        // An optional key without a value is left out unless everyKey asks for it; its reader
        // might refuse the empty text. Keys that are not optional appear in any case.
        if (everyKey || !key.optional || !value.empty())
            lines.emplace_back(key.name, value);
    }
    return lines;
}

// False, with nothing changed, for an unknown key or one that may not be left out. It takes away
// one key alone: user and password-file, or cert and key, need a call each.
bool unsetOptional(const std::string &key, Definition *definition)
{
    const DefinitionKey *row = definitionKey(key);
    if (row == nullptr || !row->optional)
        return false;
    // The others read anew, so that each field is as its key says.
    Definition without;
    for (const auto &line : definitionLines(*definition)) {
        if (line.first == key)
            continue;
        std::string ignored;
        // The names come from the table, so the lookup finds them. The result is not looked at,
        // since the text was written from a Definition that already held the value.
        definitionKey(line.first)->read(line.second, &without, &ignored);
    }
    *definition = without;
    return true;
}

// Gives "user, password-file, ca, vhost, cert, key, aliases", in the table's order, for use in a
// message.
std::string optionalKeys()
{
    std::string keys;
    for (const DefinitionKey &key : definitionKeyTable()) {
        if (key.optional)
            keys += (keys.empty() ? "" : ", ") + std::string(key.name);
    }
    return keys;
}

// One "key=value" line for each pair, which works because the readers accept no value with a line
// break in it.
std::string formatDefinition(const Definition &definition)
{
    std::string text;
    for (const auto &line : definitionLines(definition))
        text += line.first + "=" + line.second + "\n";
    return text;
}

// The password is the first line without its line end. An empty file or first line gives OK and an
// empty password, and on refusal *password is not touched.
SecretStatus readPasswordFile(const std::string &path, std::string *password)
{
    std::string content;
    ReadResult result = readGuarded(path, S_IRWXG | S_IRWXO, MAX_PASSWORD_FILE_SIZE, &content);
    if (result == ReadResult::TOO_OPEN) {
        // Refused by its mode before a byte was read, so there is nothing to wipe.
        return SecretStatus::TOO_OPEN;
    }
    if (result != ReadResult::OK) {
        // A read that failed midway may have left part of the password here.
        explicit_bzero(content.data(), content.size());
        return SecretStatus::UNREADABLE;
    }
    size_t end = content.find('\n');
    if (end == std::string::npos)
        end = content.size();
    // Takes a file with CRLF ends too: in "secret\r\n" the line feed is at 7 and the '\r' at 6, so
    // end becomes 6 and "secret" is left.
    if (end > 0 && content[end - 1] == '\r')
        end--;
    password->assign(content, 0, end);
    explicit_bzero(content.data(), content.size());
    return SecretStatus::OK;
}

// Applies the guard of readPasswordFile() with the same mode and size, but reads nothing, and
// gives the reason in words the user can act on.
bool checkPasswordFile(const std::string &path, std::string *problem)
{
    util::FileHandle fd;
    struct stat info = {};
    int error = 0;
    switch (openGuarded(path, S_IRWXG | S_IRWXO, MAX_PASSWORD_FILE_SIZE, &fd, &info, &error)) {
    case ReadResult::OK:
        return true;
    case ReadResult::NOT_FOUND:
    // strerror is of use in these two cases only, as the others leave error at 0.
    case ReadResult::NO_ACCESS:
        *problem = "cannot read the password file " + path + ": " + strerror(error);
        return false;
    case ReadResult::NOT_REGULAR:
        *problem = "the password file " + path + " is not a regular file";
        return false;
    case ReadResult::TOO_OPEN: {
        char mode[8];
        // The mask takes off the file type: 0100640 is shown as 0640. At most four octal digits
        // remain, which fit in mode with their end.
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        *problem = "the password file " + path + " has mode " + mode +
                   ": group and others must have no access to it (chmod 600)";
        return false;
    }
    case ReadResult::TOO_BIG:
        *problem = "the password file " + path + " holds " + std::to_string(info.st_size) +
                   " bytes: it holds the password on its first line, in at most " +
                   std::to_string(MAX_PASSWORD_FILE_SIZE) + " bytes";
        return false;
    }
    return false;
}

// Certificates are no secret, so no mode bits are forbidden. Callers learn only that the file
// could not be had, whatever the cause.
bool readTlsFile(const std::string &path, std::string *content)
{
    return readGuarded(path, 0, MAX_TLS_FILE_SIZE, content) == ReadResult::OK;
}

// On OK the key's text is the caller's to wipe, as loadIdentity() does; on refusal it is wiped
// here and pem comes back empty.
SecretStatus readKeyFile(const std::string &path, std::string *pem)
{
    // Room for the whole file first: a string that grows leaves copies.
    pem->reserve(MAX_KEY_FILE_SIZE + 4096);
    ReadResult result = readGuarded(path, S_IRWXG | S_IRWXO, MAX_KEY_FILE_SIZE, pem);
    if (result == ReadResult::OK)
        return SecretStatus::OK;
    // Wiped before clear(), which only sets the length to 0 and leaves the bytes in memory.
    explicit_bzero(pem->data(), pem->size());
    pem->clear();
    return result == ReadResult::TOO_OPEN ? SecretStatus::TOO_OPEN : SecretStatus::UNREADABLE;
}

} // namespace amqp
