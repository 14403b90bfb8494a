// A broker definition: a queue manager folder whose qmgr.conf says
// type=amqp and tells how to reach an AMQP 1.0 broker (or a cluster).
//
//   name=NAME                      the manager name (as for a local one)
//   type=amqp                      a local manager has no type line, or type=local
//   urls=amqp://h:p,amqps://h:p    tried in order; the port defaults to 5672 / 5671
//   user=USER                      with password-file; neither means SASL ANONYMOUS
//   password-file=/abs/path        only the path is kept here, never the secret
//   ca=/abs/path                   the whole PEM trust for amqps:// (else the system's)
//   vhost=NAME                     the broker's virtual host, sent in the AMQP
//                                  open's hostname as vhost:NAME (RabbitMQ's
//                                  way); none: the URL's host, the broker's default
//   cert=/abs/path, key=/abs/path  a client certificate (a PEM chain) and its
//                                  unencrypted PEM key, for amqps://; the key
//                                  file held to the password file's rules
//   address=TEMPLATE               {queue} stands for the queue name; default {queue}
//   aliases=NAME=QUEUE ...         MQI names (brenquil -q) for broker queues of
//                                  names the MQI lacks, blank-separated pairs; the
//                                  template makes QUEUE an address, as it does any
//                                  name
//   default-persistence=yes|no     default no
//   default-priority=0-9           default 0
//   max-msg-length=N               default LARGEST_MESSAGE_LENGTH
//   ccsid=N                        default UTF8_CCSID
//   connect-timeout-ms=N           per URL, default 5000
//   settle-timeout-ms=N            default 30000
//   message-form=interoperable|original
//                                  how ids and properties go on the wire
//                                  (message_map.h); create writes
//                                  interoperable, and a definition without
//                                  the key (made before it existed) keeps
//                                  original
//
// The registry (localqm/registry.h) reads the file with the keys of
// definitionKeys(), strictly: an unknown or repeated key is damage.  Here
// the values are checked: one out of range makes the whole definition
// damaged, so a typing error never silently falls back to a default.
// The file must not be writable by group or others: whoever can change it
// can send the password elsewhere.
#ifndef BRENQUIL_AMQP_DEFINITION_H
#define BRENQUIL_AMQP_DEFINITION_H

#include "mqirules/limits.h"
#include "mqirules/provider.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace amqp {

// Every key a definition may hold, ending with a null.
const char *const *definitionKeys();

struct BrokerUrl {
    bool tls = false;
    std::string host; // without brackets for an IPv6 literal
    std::string port; // digits
    std::string text; // as written in the definition
};

const long long DEFAULT_MAX_MSG_LENGTH = mqirules::LARGEST_MESSAGE_LENGTH;
// What an MQLONG BufferLength can be.
const long long MAX_MSG_LENGTH_LIMIT = 0x7FFFFFFF;
const int DEFAULT_CCSID = mqirules::UTF8_CCSID;
const long long DEFAULT_CONNECT_TIMEOUT_MS = 5000;
const long long DEFAULT_SETTLE_TIMEOUT_MS = 30000;
const long long MAX_TIMEOUT_MS = mqirules::LONGEST_TIMEOUT_MS;
const char *const QUEUE_PLACEHOLDER = "{queue}";
// A password file holds the password on its first line: more than this
// is no password file.
const size_t MAX_PASSWORD_FILE_SIZE = 4096;

enum class MessageForm {
    ORIGINAL,     // binary ids, properties named brenquil.NAME
    INTEROPERABLE // string ids and properties that JMS-style consumers read
};

struct Definition {
    std::string name;
    std::vector<BrokerUrl> urls;
    std::string user;
    std::string passwordFile;
    std::string ca;
    std::string vhost;
    std::string cert;
    std::string key;
    std::string address = QUEUE_PLACEHOLDER;
    // In the order given; each MQI name once.
    std::vector<std::pair<std::string, std::string>> aliases;
    bool defaultPersistent = false;
    int defaultPriority = 0;
    long long maxMsgLength = DEFAULT_MAX_MSG_LENGTH;
    int ccsid = DEFAULT_CCSID;
    long long connectTimeoutMs = DEFAULT_CONNECT_TIMEOUT_MS;
    long long settleTimeoutMs = DEFAULT_SETTLE_TIMEOUT_MS;
    MessageForm form = MessageForm::ORIGINAL;
};

// A definition from the settings of its qmgr.conf, as the registry read
// them.  *problem says what is wrong (a key or a URL, never a secret).
bool readDefinition(const BrenquilSetting *settings, size_t count, Definition *definition,
                    std::string *problem);

// Its key=value lines, in order; the optional ones only when set, unless
// every key is asked for.
std::vector<std::pair<std::string, std::string>> definitionLines(const Definition &definition,
                                                                 bool everyKey = false);
// Leaves out the optional key (user, ca, vhost...): false for a key that
// is not optional.
bool unsetOptional(const std::string &key, Definition *definition);
// "user, password-file, ..."
std::string optionalKeys();
// qmgr.conf text for a definition, which reads back as the same one.
std::string formatDefinition(const Definition &definition);

// A URL as every message shows it: its user information, where it has
// any, as *** (amqp://***@host:5672).
std::string shownUrl(const std::string &text);
// One URL, or a comma-separated list of at least one.  *problem shows the
// URL as shownUrl does.
bool parseUrl(const std::string &text, BrokerUrl *url, std::string *problem);
bool parseUrls(const std::string &list, std::vector<BrokerUrl> *urls, std::string *problem);

// A host of the loopback: 127.0.0.0/8, ::1 or localhost.
bool isLoopbackHost(const std::string &host);
// Whether the definition logs in with a password over amqp:// to a host
// beyond the loopback, where anyone on the way reads the password.
bool sendsPasswordInClear(const Definition &definition);

// RabbitMQ's longest virtual host name.
const size_t MAX_VHOST_LENGTH = 255;
bool isValidVhost(const std::string &text);
// The hostname field of the AMQP open: the virtual host where one is given.
std::string openHostname(const Definition &definition, const BrokerUrl &url);

// A queue name of the broker's own, as put and get take one: 1 to
// mqirules::LONGEST_OBJECT_STRING bytes of UTF-8 without control characters
// (RabbitMQ's are up to 255 bytes).  An alias's queue has no blank either.
bool isValidBrokerQueueName(const std::string &name);
const char *const BROKER_QUEUE_NAME_RULE = "1 to 1024 bytes of UTF-8, no control characters";
// The aliases= value read, or false with *problem.
bool parseAliases(const std::string &text,
                  std::vector<std::pair<std::string, std::string>> *aliases, std::string *problem);
std::string formatAliases(const std::vector<std::pair<std::string, std::string>> &aliases);
// The broker queue a name stands for: its alias's, else itself.
std::string brokerQueueOf(const Definition &definition, const std::string &name);
// The name a broker queue is known by here: the first alias for it, else
// its own.
std::string aliasOf(const Definition &definition, const std::string &queue);
// The address a queue name reaches, through an alias and the template.
std::string queueAddress(const Definition &definition, const std::string &name);

// An address template holds {queue} at least once and nothing a broker
// address may not (no control characters, no blanks).
bool isValidAddressTemplate(const std::string &text);
std::string brokerAddress(const std::string &addressTemplate, const std::string &queue);

enum class SecretStatus {
    OK,
    UNREADABLE, // missing, not a regular file, or no permission
    TOO_OPEN    // readable or writable by group or others
};

// The password: the file's first line, without its line end.  Refused
// when the file may be read or changed by anyone but its owner.
SecretStatus readPasswordFile(const std::string &path, std::string *password);
// The same rules, said in words for the one who names the file, without
// reading the secret: create and alter refuse now what a connection would.
bool checkPasswordFile(const std::string &path, std::string *problem);

// The files of TLS, read whole: a regular file of at most this size (a
// FIFO planted there is never waited on).
const size_t MAX_TLS_FILE_SIZE = 4u << 20;
// A CA file or a certificate.
bool readTlsFile(const std::string &path, std::string *content);
// A private key, refused as a password file is.
const size_t MAX_KEY_FILE_SIZE = 64u << 10;
SecretStatus readKeyFile(const std::string &path, std::string *pem);

} // namespace amqp

#endif
