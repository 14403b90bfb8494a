// The table of brenquil-qm's commands and their options.
#include "qm/commands.h"

#include "amqp/definition.h"
#include "localqm/local_kind.h"
#include "mqirules/limits.h"
#include "qm/broker_commands.h"
#include "qm/qm.h"
#include "util/number.h"

#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

// The bound of browse --first. With nine digits, a number within it also fits a signed 32-bit
// integer (at most 2147483647).
const long long MAX_FIRST = 999999999;
// The bound of get --count, whose row starts at 1: no limit is asked for by leaving the option
// out, not by --count 0.
const long long MAX_COUNT = 999999999;
// Expiry holds tenths of a second in an MQLONG.
const long long MAX_EXPIRY_SECONDS = 214748364;

// For options that take no argument: a Value left as it is built, with none of the name, bounds or
// offer that the makers further down set.
const Value FLAG;

// create's defaults, as the kinds take them.
const std::string MANAGER_LENGTH_HELP =
    "its longest message, in bytes (" + std::to_string(mqirules::LARGEST_MESSAGE_LENGTH) + ")";
// Its row takes this text by c_str(), so the string has to live as long as the table. It is built
// when the program's globals are, so table() must not first be called from another file's static
// initialiser, which may run earlier.
const std::string MANAGER_CCSID_HELP = "the character set of messages put with CodedCharSetId 0 (" +
                                       std::to_string(mqirules::UTF8_CCSID) + ")";

// Starts from text() and adds what may be offered for the value. The offer also decides how the
// name is read: under CHOICES, choicesOf() splits it at its bars; under any other offer it is one
// placeholder, such as FILE.
Value offering(const char *name, Offer offer)
{
    Value value = text(name);
    value.offer = offer;
    return value;
}

// Each command's rows, in the order its synopsis shows them.
const std::vector<Command> &table()
{
    // Built on the first call, once, and only() asks the registry for its kinds while that
    // happens. A row holds the command's name, its operands, its options, its help text, the
    // handler used when no kind is chosen (or null) and, for depth and browse, why a broker cannot
    // do it. The handlers for each kind are not here: they come from kindCommands(), matched by
    // the command's name, so a command renamed here has to be renamed there too. An option's set
    // of kinds is separate from that, and commandFault() has the rules for its tie.
    static const std::vector<Command> rows = {
        {"create",
         {{"QMGR", Operand::NEW_MANAGER, false}},
         {
             {OptionName::AMQP, text("URL[,URL...]"), only("amqp"),
              "makes a broker definition for these URLs, amqp://host[:port] or "
              "amqps://host[:port], tried in order",
              Shown::REQUIRED, Tie(), 0, true},
             {OptionName::USER, text("USER"), only("amqp"),
              "the SASL PLAIN login; without it, ANONYMOUS", Shown::OPTIONAL,
              with(OptionName::PASSWORD_FILE)},
             {OptionName::PASSWORD_FILE, file("FILE"), only("amqp"),
              "holds the password, read at each connection (mode 0600; only its path is kept)"},
             {OptionName::ALLOW_PLAINTEXT_PASSWORD, FLAG, only("amqp"),
              "lets the login go over amqp:// to a host beyond the loopback, which sends the "
              "password in the clear (refused without it)"},
             {OptionName::CA, file("FILE"), only("amqp"),
              "PEM certificates trusted for amqps:// (the system's)"},
             {OptionName::VHOST, text("NAME"), only("amqp"),
              "the broker's virtual host, sent in the AMQP open as vhost:NAME (RabbitMQ's "
              "way; the broker's default)"},
             {OptionName::CERT, file("FILE"), only("amqp"),
              "a PEM client certificate (and its chain) that amqps:// shows the broker (none)",
              Shown::OPTIONAL, with(OptionName::KEY)},
             {OptionName::KEY, file("FILE"), only("amqp"),
              "its private key, unencrypted PEM, in a file of mode 0600 as the password file"},
             {OptionName::ADDRESS, text("TEMPLATE"), only("amqp"),
              "how a queue name becomes a broker address, {queue} standing for it ({queue}, "
              "which RabbitMQ declares as a durable queue; its existing queues as they are: "
              "/amq/queue/{queue})"},
             {OptionName::ALIAS, text("NAME=QUEUE"), only("amqp"),
              "lets the MQI name NAME (brenquil -q) stand for the broker's queue QUEUE, whose "
              "name the MQI lacks; may be given again"},
             {OptionName::DEFAULT_PERSISTENCE, oneOf("yes|no"), only("amqp"),
              "what a put that asks for the queue's default persistence gets (no)"},
             {OptionName::DEFAULT_PRIORITY, number("0-9", 0, 9), only("amqp"),
              "what a put that asks for the queue's default priority gets (0)"},
             {OptionName::MAX_MSG_LENGTH, number("N", 0, localqm::MAX_MSG_LENGTH_LIMIT), EVERY_KIND,
              MANAGER_LENGTH_HELP.c_str()},
             {OptionName::CCSID, number("N", 1, 65535), EVERY_KIND, MANAGER_CCSID_HELP.c_str()},
             {OptionName::GROUP, group("NAME"), only("local"),
              "shares it with the group: group-owned, group read and write (private to its "
              "owner)"},
             {OptionName::LOCK_TIMEOUT,
              number("MS", 1, localqm::LOCK_TIMEOUT_LIMIT_MS, "milliseconds"), only("local"),
              "how long a put or get waits for a queue's lock before it fails with MQI "
              "reason 2102 (10000)"},
             {OptionName::CONNECT_TIMEOUT, number("MS", 1, amqp::MAX_TIMEOUT_MS, "milliseconds"),
              only("amqp"), "how long each URL has to reach the AMQP open (5000)"},
             {OptionName::SETTLE_TIMEOUT, number("MS", 1, amqp::MAX_TIMEOUT_MS, "milliseconds"),
              only("amqp"), "how long a put waits for the broker to settle it (30000)"},
             {OptionName::MESSAGE_FORM, oneOf("interoperable|original"), only("amqp"),
              "how ids and application properties go on the wire: interoperable, which other "
              "AMQP clients read, or original, as definitions made before this option have it "
              "(interoperable)"},
             {OptionName::DEFAULT, FLAG, EVERY_KIND,
              "makes it the default, the one used when an application gives no name"},
         },
         "Creates a queue manager, running, and says in which folder it made it.  With\n"
         "--amqp it creates a broker definition instead: brenquil connects by that name\n"
         "to the first of its AMQP 1.0 URLs that answers.",
         nullptr},
        {"delete",
         {{"QMGR", Operand::ENTRY, false}, {"QUEUE", Operand::QUEUE, true}},
         {{OptionName::FORCE, FLAG, EVERY_KIND,
           "deletes a running manager, or a manager or queue with its messages, or a damaged "
           "queue"}},
         "Deletes a stopped queue manager and all its queues, or one queue, and says how\n"
         "many messages went: either only when it holds no messages (damaged ones count),\n"
         "unless --force.\n"
         "A broker definition is deleted alone (the broker and the password file are\n"
         "left as they are).",
         runDelete},
        {"default",
         {{"QMGR", Operand::MANAGER, true}},
         {},
         "Makes an existing queue manager or broker definition the default, the one used\n"
         "when an application gives no name; without QMGR, prints the default's name.",
         runDefault},
        {"start",
         {{"QMGR", Operand::MANAGER, false}},
         {},
         "Lets applications connect to the queue manager again.",
         nullptr},
        {"stop",
         {{"QMGR", Operand::MANAGER, false}},
         {},
         "Refuses new connections to the queue manager (reason 2059).",
         nullptr},
        {"define",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, false}},
         {
             {OptionName::MAX_MSG_LENGTH, number("N", 0, localqm::MAX_MSG_LENGTH_LIMIT),
              only("local"), "its longest message, in bytes (4194304)"},
             {OptionName::MAX_DEPTH, number("N", 0, localqm::MAX_DEPTH_LIMIT), only("local"),
              "the most messages it holds (5000)"},
             {OptionName::PUT, oneOf("enabled|disabled"), only("local"),
              "whether puts to it are allowed (enabled)"},
             {OptionName::DEFAULT_PRIORITY, number("0-9", 0, 9), only("local"),
              "what a put that asks for the queue's default priority gets (0)"},
             {OptionName::DEFAULT_PERSISTENCE, oneOf("yes|no"), only("local"),
              "what a put that asks for the queue's default persistence gets (no)"},
             {OptionName::FORCE, FLAG, only("local"),
              "writes a damaged queue.conf anew over a queue that holds messages (they stay)"},
         },
         "Defines a queue, or changes the attributes given of an existing one, and says\n"
         "which it did.  A queue may allow longer messages than its queue manager; puts\n"
         "to it are bounded by the manager's.  A queue whose queue.conf is damaged gets a\n"
         "new one, from the defaults and the attributes given; when it holds messages,\n"
         "only with --force.",
         nullptr},
        {"alter",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, true}},
         {
             {OptionName::AMQP, text("URL[,URL...]"), only("amqp"), "the URLs, tried in order"},
             {OptionName::USER, text("USER"), only("amqp"), "the SASL PLAIN login", Shown::OPTIONAL,
              with(OptionName::PASSWORD_FILE)},
             {OptionName::PASSWORD_FILE, file("FILE"), only("amqp"),
              "holds the password, read at each connection (mode 0600)"},
             {OptionName::ALLOW_PLAINTEXT_PASSWORD, FLAG, only("amqp"),
              "lets the login go over amqp:// to a host beyond the loopback"},
             {OptionName::CA, file("FILE"), only("amqp"), "PEM certificates trusted for amqps://"},
             {OptionName::VHOST, text("NAME"), only("amqp"), "the broker's virtual host"},
             {OptionName::CERT, file("FILE"), only("amqp"), "a PEM client certificate for amqps://",
              Shown::OPTIONAL, with(OptionName::KEY)},
             {OptionName::KEY, file("FILE"), only("amqp"),
              "its private key, unencrypted, mode 0600"},
             {OptionName::ADDRESS, text("TEMPLATE"), only("amqp"),
              "how a queue name becomes a broker address ({queue} standing for it)"},
             {OptionName::ALIAS, text("NAME=QUEUE"), only("amqp"),
              "adds an alias, or points NAME at another queue; may be given again"},
             {OptionName::REMOVE_ALIAS, text("NAME"), only("amqp"),
              "removes an alias; may be given again"},
             {OptionName::UNSET, text("KEY"), only("amqp"),
              "leaves out a setting the definition may be without (user with password-file, "
              "ca, vhost, cert with key, aliases); may be given again"},
             {OptionName::MAX_MSG_LENGTH, number("N", 0, localqm::MAX_MSG_LENGTH_LIMIT), EVERY_KIND,
              "its longest message, in bytes (of a queue with QUEUE)"},
             {OptionName::CCSID, number("N", 1, 65535), EVERY_KIND,
              "the character set of messages put with CodedCharSetId 0"},
             {OptionName::LOCK_TIMEOUT,
              number("MS", 1, localqm::LOCK_TIMEOUT_LIMIT_MS, "milliseconds"), only("local"),
              "how long a put or get waits for a queue's lock"},
             {OptionName::CONNECT_TIMEOUT, number("MS", 1, amqp::MAX_TIMEOUT_MS, "milliseconds"),
              only("amqp"), "how long each URL has to reach the AMQP open"},
             {OptionName::SETTLE_TIMEOUT, number("MS", 1, amqp::MAX_TIMEOUT_MS, "milliseconds"),
              only("amqp"), "how long a put waits for the broker to settle it"},
             {OptionName::MESSAGE_FORM, oneOf("interoperable|original"), only("amqp"),
              "how ids and application properties go on the wire"},
             {OptionName::MAX_DEPTH, number("N", 0, localqm::MAX_DEPTH_LIMIT), only("local"),
              "the most messages the queue holds"},
             {OptionName::PUT, oneOf("enabled|disabled"), only("local"),
              "whether puts to the queue are allowed"},
             {OptionName::DEFAULT_PRIORITY, number("0-9", 0, 9), EVERY_KIND,
              "what a put that asks for the default priority gets"},
             {OptionName::DEFAULT_PERSISTENCE, oneOf("yes|no"), EVERY_KIND,
              "what a put that asks for the default persistence gets"},
         },
         "Changes the settings given of a queue manager or broker definition, or with\n"
         "QUEUE the attributes given of a local queue, keeps every other, and says what\n"
         "changed.  The file is replaced whole, as a connection reads it whole: one made\n"
         "meanwhile has the old settings or the new.  A value that a connection would\n"
         "refuse is refused before anything is written.",
         nullptr},
        {"list",
         {{"QMGR", Operand::MANAGER, true}},
         {{OptionName::JSON, FLAG, EVERY_KIND,
           "one JSON object per line: of each manager (Name, Type, State, and for a local one "
           "MaxMsgLength, Group, Default), or of each queue (Name, Depth, MaxDepth, "
           "MaxMsgLength, Put, DefaultPriority, DefaultPersistence, Damaged); of a broker "
           "definition, its settings; a damaged entry or a remnant as Name, State, Detail",
           Shown::OPTIONAL, notWith(OptionName::NAMES)},
          {OptionName::NAMES, FLAG, only("local"),
           "the names of the whole managers, or queues, alone, one a line (what completion "
           "offers)"}},
         "Lists the queue managers, each local (with its state) or broker (with its\n"
         "URLs), and marks the default; or the queues of a local one with depth and\n"
         "attributes; of a broker definition, its settings.\n"
         "Damaged entries and remnants of a create or delete that did not finish are\n"
         "listed as such.  A root that does not exist is an error (status 1); an\n"
         "existing empty one lists nothing.",
         runListManagers},
        {"root",
         {},
         {},
         "Prints the root folder in use: $BRENQUIL_QM_ROOT (a relative one is taken from\n"
         "the current folder), else ${XDG_DATA_HOME:-$HOME/.local/share}/brenquil/qmgrs.\n"
         "Without either variable or HOME there is none, and every command fails.",
         runRoot},
        {"depth",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, false}},
         {{OptionName::DAMAGED, FLAG, only("local"),
           "the number of those moved aside as damaged instead"}},
         "Prints the number of messages on the queue, one bare number.",
         nullptr,
         "a broker tells no queue's depth over AMQP 1.0 (RabbitMQ 3.10 neither browses nor "
         "counts a queue so)"},
        {"put",
         {{"QMGR", Operand::MANAGER, false, false, true},
          {"QUEUE", Operand::QUEUE, false},
          {"FILE", Operand::FILE, true, true}},
         {
             {OptionName::REMOTE_QMGR, manager("M"), EVERY_KIND,
              "the queue manager that owns QUEUE, as brenquil's -n: another local queue "
              "manager of the same root, whose queue takes the messages as a channel would "
              "carry them there (a broker definition reaches none: 2087)",
              Shown::OPTIONAL, Tie(), 'n'},
             {OptionName::PERSISTENCE, oneOf("yes|no"), EVERY_KIND,
              "whether the messages are persistent (the queue's default)"},
             {OptionName::PRIORITY, number("0-9", 0, 9), EVERY_KIND,
              "their priority (the queue's default)"},
             {OptionName::EXPIRY, number("SECONDS", 1, MAX_EXPIRY_SECONDS, "seconds"), EVERY_KIND,
              "how long they may wait to be got, kept in Expiry (unlimited; a broker drops them "
              "then, the local queue manager keeps them)"},
             {OptionName::CORRELATION_ID, text("ID"), EVERY_KIND,
              "their CorrelId, 48 hex digits or a text of 1 to 24 characters without blanks or "
              "colons, padded with NULs (none); to a broker definition also an AMQP "
              "correlation-id as "
              "get --json shows one: string:TEXT, uuid:HEX, ulong:N or binary:HEX"},
             {OptionName::REPLY_TO, text("Q"), EVERY_KIND,
              "makes them requests whose replies go to queue Q", Shown::OPTIONAL,
              before(OptionName::REPLY_TO_QMGR)},
             {OptionName::REPLY_TO_QMGR, text("M"), EVERY_KIND,
              "the queue manager of the reply queue (the one put to)"},
             {OptionName::TEXT, FLAG, EVERY_KIND, "their data is text: Format MQSTR",
              Shown::OPTIONAL, notWith(OptionName::FORMAT)},
             {OptionName::FORMAT, text("NAME"), EVERY_KIND,
              "their Format, 1 to 8 characters without blanks (none)"},
             {OptionName::CCSID, number("N", 1, 65535), EVERY_KIND,
              "their CodedCharSetId (the queue manager's)"},
             {OptionName::PROPERTY, text("NAME=VALUE"), EVERY_KIND,
              "a message property, once for each: NAME=TEXT a string, NAME:=N an integer, "
              "NAME:=true or NAME:=false a boolean (none); names beginning brenquil_ or "
              "brenquil. are the descriptor's",
              Shown::OPTIONAL, Tie(), 0, false, true},
             {OptionName::CONTENT_TYPE, text("TYPE"), EVERY_KIND,
              "their content type, TYPE/SUBTYPE and any parameters (to a broker, text/plain; "
              "charset=NAME for --text, else application/octet-stream; none on a local queue)"},
             {OptionName::FILE_NAME_PROPERTY, text("NAME"), EVERY_KIND,
              "gives each message the string property NAME holding its FILE's base name, byte "
              "for byte, for get --file-name-property to restore (a name that is no UTF-8 is "
              "refused: no string property carries it; not with -)"},
             {OptionName::KEEP_GOING, FLAG, EVERY_KIND,
              "goes on with the next FILE after one that is not put"},
             {OptionName::ALLOW_EMPTY, FLAG, EVERY_KIND,
              "puts an empty FILE as an empty message (refused without it, as brenquil refuses "
              "it: a file still being written is empty at first)"},
             {OptionName::JSON, FLAG, EVERY_KIND,
              "one JSON line per FILE tried, put or not, on standard output: File (and "
              "FileBase64 for a name that is no UTF-8), MsgId, DataLength, Reason (null where no "
              "MQI call refused it), ReasonName, and Cause when it was not put"},
             {OptionName::DRY_RUN, FLAG, EVERY_KIND,
              "connects, opens the queue and checks each FILE against the limits it can know; "
              "puts nothing"},
             {OptionName::QUIET, FLAG, EVERY_KIND, "no progress line on a terminal"},
         },
         "Puts each FILE as one message, read whole first, through the same MQI calls as\n"
         "brenquil; - reads standard input.  QMGR \"\" is the default queue manager, as\n"
         "brenquil -m \"\" connects to it.  No FILE at all puts nothing (status 1), and\n"
         "an empty FILE is refused unless --allow-empty.  Stops at the first message not\n"
         "put, with one line on standard error that says why and its reason code.\n"
         "Status: 0 every message put, 1 one refused for good, 2 a usage error, 4 the\n"
         "connection lost during a put (the message may have arrived), 75 one refused for\n"
         "now (a stopped manager, a broker out of reach, a full queue or disk: try later).",
         nullptr},
        {"browse",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, false}},
         {
             {OptionName::JSON, FLAG, only("local"),
              "one JSON object per message per line, with DataLength, and Data when --data "
              "is given"},
             {OptionName::DATA, oneOf("none|text|hex|base64"), only("local"),
              "how the data is shown (hex, a dump; with --json, none); text is converted to "
              "UTF-8 from its CodedCharSetId (a CCSID it cannot convert is refused), its control "
              "characters shown as \\xHH on a terminal; with --json, text refuses data that is "
              "not UTF-8"},
             {OptionName::MSGID, text("HEX"), only("local"),
              "the first message with that MsgId (48 hex digits) alone", Shown::OPTIONAL,
              notWith(OptionName::FIRST)},
             {OptionName::FIRST, number("N", 1, MAX_FIRST), only("local"),
              "the first N messages alone"},
             {OptionName::MAX_DATA, number("N", 0, localqm::MAX_MSG_LENGTH_LIMIT), only("local"),
              "the most bytes of each message's data shown, the rest counted (on a terminal "
              "1024, elsewhere 0: all)"},
         },
         "Shows messages without removing them, in delivery order: each descriptor field,\n"
         "then the data.  An empty queue is said on standard error, with status 0.",
         nullptr,
         "a broker shows no message without taking it (RabbitMQ 3.10 neither browses nor "
         "counts a queue over AMQP 1.0): use get"},
        {"get",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, false}},
         {
             {OptionName::OUTPUT, file("FILE"), EVERY_KIND,
              "where the data goes, its bytes exactly (- for standard output)", Shown::REQUIRED,
              orElse(OptionName::ALL), 'o'},
             {OptionName::ALL, FLAG, EVERY_KIND,
              "takes every message, until the queue is empty (or none came within --wait)",
              Shown::OPTIONAL, with(OptionName::OUTPUT_DIR)},
             {OptionName::OUTPUT_DIR, folder("DIR"), EVERY_KIND,
              "where --all writes each message (made if missing): its data as a new file named "
              "SEQUENCE-MSGID, 12 digits that go on from the highest in DIR and the MsgId in hex, "
              "so that the names sort in delivery order; its descriptor as that name and .json",
              Shown::OPTIONAL, before(OptionName::FILE_NAME_PROPERTY)},
             {OptionName::FILE_NAME_PROPERTY, text("NAME"), EVERY_KIND,
              "names each message's file by its string property NAME (put --file-name-property) "
              "where that is a safe name, free in DIR: no /, no leading dot or -, no control "
              "character, at most 250 bytes; any other message keeps SEQUENCE-MSGID, and its "
              "JSON line says why in NameFallback"},
             {OptionName::JSON, FLAG, EVERY_KIND,
              "also prints the descriptor as browse --json does, on standard error when the "
              "data goes to standard output"},
             {OptionName::WAIT, seconds("SECONDS", 0, MAX_WAIT_SECONDS), EVERY_KIND,
              "how long to wait for a message, to the millisecond (1.5): on a local queue woken "
              "by the put (0), from a broker (0: until it says it has none)",
              Shown::OPTIONAL, notWith(OptionName::FOLLOW)},
             {OptionName::FOLLOW, FLAG, EVERY_KIND,
              "with --all, waits for ever: takes each message as it comes until SIGINT or "
              "SIGTERM, which end it between messages (status 0)"},
             {OptionName::COUNT, number("N", 1, MAX_COUNT), EVERY_KIND,
              "with --all, stops after N messages"},
             {OptionName::MSGID, text("HEX"), only("local"),
              "the first message with that MsgId (48 hex digits)", Shown::OPTIONAL,
              notWith(OptionName::CORRELATION_ID)},
             {OptionName::CORRELATION_ID, text("ID"), only("local"),
              "the first message with that CorrelId (48 hex digits, or a text of 1 to 24 "
              "characters padded with NULs, as put takes it)"},
             {OptionName::QUIET, FLAG, EVERY_KIND, "no line for each message written"},
             {OptionName::REJECT, FLAG, only("amqp"),
              "rejects a message that cannot be decoded, and takes the next (a broker such as "
              "RabbitMQ drops a rejected message, unless its queue has a dead-letter exchange)"},
         },
         "Removes the first message and writes its data to FILE.  The message is removed\n"
         "only once FILE is on disk: a regular FILE is replaced whole, never left half\n"
         "written.  A get killed after that and before the removal leaves the message to\n"
         "the next get, with the same MsgId: a message is delivered at least once.  An\n"
         "empty queue exits with 3.  From a broker definition: each message is asked for\n"
         "with a credit of 1 and accepted only once it is on disk; an empty queue is\n"
         "reported as the broker answers, or when none came within the wait.",
         nullptr},
        {"clear",
         {{"QMGR", Operand::MANAGER, false}, {"QUEUE", Operand::QUEUE, false}},
         {},
         "Removes every message from the queue, and those moved aside as damaged.",
         nullptr},
        {"help",
         {{"COMMAND", Operand::COMMAND, true}},
         {},
         "Shows how to use every command, or one.",
         runHelp},
    };
    // The same vector every time, so the pointers that findCommand(), findOption(), optionOf() and
    // findLetter() give into it stay good until the program ends.
    return rows;
}

// Looked up by the option's value, not by position, so the order of the rows does not matter to
// spellingOf(). One spelling serves every command that has the option: --json is the same row here
// for list, put, browse and get. A new OptionName needs a row here before a command can use it.
const struct {
    OptionName option;
    // Without the leading dashes, which the messages put in front themselves.
    const char *spelling;
} SPELLINGS[] = {
    {OptionName::ADDRESS, "address"},
    {OptionName::ALIAS, "alias"},
    {OptionName::ALL, "all"},
    {OptionName::ALLOW_EMPTY, "allow-empty"},
    {OptionName::ALLOW_PLAINTEXT_PASSWORD, "allow-plaintext-password"},
    {OptionName::AMQP, "amqp"},
    {OptionName::CA, "ca"},
    {OptionName::CCSID, "ccsid"},
    {OptionName::CERT, "cert"},
    {OptionName::CONNECT_TIMEOUT, "connect-timeout"},
    {OptionName::CONTENT_TYPE, "content-type"},
    {OptionName::CORRELATION_ID, "correlation-id"},
    {OptionName::COUNT, "count"},
    {OptionName::DAMAGED, "damaged"},
    {OptionName::DATA, "data"},
    {OptionName::DEFAULT, "default"},
    {OptionName::DEFAULT_PERSISTENCE, "default-persistence"},
    {OptionName::DEFAULT_PRIORITY, "default-priority"},
    {OptionName::DRY_RUN, "dry-run"},
    {OptionName::EXPIRY, "expiry"},
    {OptionName::FILE_NAME_PROPERTY, "file-name-property"},
    {OptionName::FIRST, "first"},
    {OptionName::FOLLOW, "follow"},
    {OptionName::FORCE, "force"},
    {OptionName::FORMAT, "format"},
    {OptionName::GROUP, "group"},
    {OptionName::JSON, "json"},
    {OptionName::KEEP_GOING, "keep-going"},
    {OptionName::KEY, "key"},
    {OptionName::LOCK_TIMEOUT, "lock-timeout"},
    {OptionName::MAX_DATA, "max-data"},
    {OptionName::MAX_DEPTH, "max-depth"},
    {OptionName::MAX_MSG_LENGTH, "max-msg-length"},
    {OptionName::MESSAGE_FORM, "message-form"},
    {OptionName::MSGID, "msgid"},
    {OptionName::NAMES, "names"},
    {OptionName::OUTPUT, "output"},
    {OptionName::OUTPUT_DIR, "output-dir"},
    {OptionName::PASSWORD_FILE, "password-file"},
    {OptionName::PERSISTENCE, "persistence"},
    {OptionName::PRIORITY, "priority"},
    {OptionName::PROPERTY, "property"},
    {OptionName::PUT, "put"},
    {OptionName::QUIET, "quiet"},
    {OptionName::REJECT, "reject"},
    {OptionName::REMOTE_QMGR, "remote-qmgr"},
    {OptionName::REMOVE_ALIAS, "remove-alias"},
    {OptionName::REPLY_TO, "reply-to"},
    {OptionName::REPLY_TO_QMGR, "reply-to-qmgr"},
    {OptionName::SETTLE_TIMEOUT, "settle-timeout"},
    {OptionName::TEXT, "text"},
    {OptionName::UNSET, "unset"},
    {OptionName::USER, "user"},
    {OptionName::VHOST, "vhost"},
    {OptionName::WAIT, "wait"},
};

// A handler may ask for an option that its command's row lacks, as one
// handler serves create and alter: that fault aborts where it is met.
const std::pair<const Option *, std::string> *findGiven(const Invocation &invocation,
                                                        OptionName option)
{
    // Tested before the search, since null has to keep one meaning for the callers: not given. For
    // --wait on a get without it, null is an ordinary answer; for --wait asked of put, whose row
    // has no such option, the same null would hide the handler's mistake.
    if (invocation.command->optionOf(option) == nullptr) {
        fprintf(stderr, "brenquil-qm: %s has no option --%s\n", invocation.command->name,
                spellingOf(option));
        abort();
    }
    // An option given again overrides what it was given before.
    const std::pair<const Option *, std::string> *found = nullptr;
    // The loop runs to the end without a break, so the last match stays: --priority 3 --priority 7
    // gives 7. An option whose every use counts is read through texts() instead.
    for (const auto &given : invocation.given) {
        if (given.first->id == option)
            found = &given;
    }
    // Points into invocation.given, so it is good only while that vector is left unchanged.
    return found;
}

// Returns the first breach of the rules for one command's rows, in words, or an empty text when
// there is none. The longest chain of ties it lets through is get's: --output is tied to --all,
// --all to --output-dir, and --output-dir to --file-name-property. The first step passes as OR
// onto WITH, the second as WITH onto BEFORE, and the third ends the chain because its partner ties
// nothing.
std::string commandFault(const Command &command)
{
    // A reference and not a copy: further down, the address of a row is compared with the one
    // optionOf() returns, and the rows of a copy would never be equal to it.
    const std::vector<Option> &options = command.options;
    std::string at = std::string(command.name) + ": ";
    // A pass of its own, ahead of the others: the messages below append the names of this row and
    // of later ones, and appending a null pointer to a std::string is undefined behaviour.
    for (size_t i = 0; i < options.size(); i++) {
        // With no spelling to show, the row is named by its index, counted from 0.
        if (options[i].name() == nullptr)
            return at + "option " + std::to_string(i) + " has no spelling";
    }
    // For each row: first its id and letter against the rows after it, then its tie.
    for (size_t i = 0; i < options.size(); i++) {
        const Option &option = options[i];
        // Starting at i + 1 compares each pair once and no row with itself: 4 rows make 6
        // comparisons.
        for (size_t j = i + 1; j < options.size(); j++) {
            // The lookups return the first row that matches, so a second row with the same id
            // could be reached neither by id nor by spelling, and its own bounds and kinds would
            // have no effect.
            if (options[j].id == option.id)
                return at + "--" + option.name() + " has two rows";
            // 0 means no letter, and many rows have it, so it is kept out of the comparison. Of
            // two rows with one letter, findLetter() would only ever give the first. Letters need
            // to differ within a command alone: another command may use the same one for something
            // else.
            if (option.letter != 0 && options[j].letter == option.letter) {
                return at + "--" + option.name() + " and --" + options[j].name() +
                       " share a letter";
            }
        }
        // The rest concerns ties only. This test has to stay after the loop above, or the ids and
        // letters of rows without a tie would go unchecked.
        if (option.tie.link == Link::ALONE)
            continue;
        // A tie names its partner by id, and the partner is sought in this command alone. A row
        // copied from another command brings its tie along, and is caught here if the partner was
        // not copied with it. The address test refuses a row tied to itself.
        const Option *other = command.optionOf(option.tie.other);
        if (other == nullptr || other == &option)
            return at + "--" + option.name() + " is tied to an option the command lacks";
        // Only earlier rows are looked at, as a double tie is met when i reaches the later of the
        // two. If get's --count were tied to --correlation-id as --msgid is, the fault would come
        // up at --msgid, the later row, and would name --correlation-id.
        for (size_t j = 0; j < i; j++) {
            if (options[j].tie.link != Link::ALONE && options[j].tie.other == option.tie.other)
                return at + "--" + other->name() + " is tied to by two rows";
        }
        // Help shows a tie's pair as one piece: only the one that stands
        // in for a required option may bring its own along.
        // A pair's second may also say that a third goes only with it,
        // which help shows on its own.
        if (other->tie.link != Link::ALONE &&
            !(option.tie.link == Link::OR && other->tie.link == Link::WITH) &&
            !(option.tie.link == Link::WITH && other->tie.link == Link::BEFORE))
            return at + "--" + other->name() + " is tied to and ties another";
    }
    return "";
}

} // namespace

// Null for an option without a row. Such a null can be neither compared with a std::string nor
// appended to one, which is why commandFault() looks for it before anything else.
const char *spellingOf(OptionName option)
{
    for (const auto &row : SPELLINGS) {
        if (row.option == option)
            return row.spelling;
    }
    return nullptr;
}

// Takes the table as an argument instead of calling table(), so that any list of rows can be
// checked. The rules hold within one command: --ccsid in create, alter and put is no duplicate.
// Only the first fault comes back, so once it is mended another may show. An empty text means none
// was found.
std::string tableFault(const std::vector<Command> &table)
{
    for (const Command &command : table) {
        std::string fault = commandFault(command);
        if (!fault.empty())
            return fault;
    }
    return "";
}

// A kind's bit follows from its place in registry::allKinds(): 1 for the first, 2 for the second,
// 4 for the third. Sets are joined with | and tested with &. The numbers change with the order of
// that list, so they are of use within one run and not for storing.
KindSet bitOf(const registry::Kind *kind)
{
    const std::vector<const registry::Kind *> &kinds = registry::allKinds();
    for (size_t i = 0; i < kinds.size(); i++) {
        // Compared by address, so kind has to be the registry's own object; an equal copy of it
        // has no bit.
        if (kinds[i] == kind)
            return 1U << i;
    }
    // The empty set, for a kind that is not in the list: & with it gives 0, so every test for that
    // kind is false.
    return 0;
}

// The set of one kind, for options that the others do not have. No error is raised when findKind()
// gives nothing that allKinds() lists: the set is then empty, and the option belongs to no kind at
// all. A type added to the table has to be spelt as the registry spells it.
KindSet only(const char *type)
{
    return bitOf(registry::findKind(type));
}

// The names come in the registry's order, whatever order the set was put together in. Each is
// joined to the one before by the same word, so three kinds read as "a and b and c". A set without
// a known kind gives an empty text.
std::string pluralOf(KindSet kinds)
{
    std::string named;
    for (const registry::Kind *kind : registry::allKinds()) {
        if ((kinds & bitOf(kind)) != 0)
            named += (named.empty() ? "" : " and ") + std::string(kind->plural);
    }
    return named;
}

// The start of every other maker: offering() and number() call it and then set more fields. What
// they leave alone keeps the state a new Value has.
Value text(const char *name)
{
    Value value;
    value.name = name;
    return value;
}

// Nothing here tests that the file exists or can be read: the offer says what kind of thing the
// value names and refuses nothing.
Value file(const char *name)
{
    return offering(name, Offer::FILES);
}

// As with file(), no test of the folder is made. For get --output-dir a name that does not exist
// yet is a good value, as that folder is made if missing.
Value folder(const char *name)
{
    return offering(name, Offer::FOLDERS);
}

// Differs from text() only in its offer, so a group name that does not exist gets past this point.
Value group(const char *name)
{
    return offering(name, Offer::GROUPS);
}

// For a value that names a queue manager, such as put's --remote-qmgr. A manager named as an
// operand is described by the command's operands instead.
Value manager(const char *name)
{
    return offering(name, Offer::MANAGERS);
}

// The choices are passed joined by bars, as in yes|no, and kept as the value's name; choicesOf()
// takes them apart when they are needed. A choice can therefore hold no bar itself, and a blank
// beside a bar would become part of the choice.
Value oneOf(const char *choices)
{
    return offering(choices, Offer::CHOICES);
}

// The name is text and the bounds are numbers, and nothing compares the two: a row with the name
// 0-9 and the bounds 0 and 9 has to be changed in both places. The bounds are in the option's own
// unit. For --expiry that is seconds: 214748364 of them are 2147483640 tenths, which an MQLONG
// holds, while one second more would pass its end at 2147483647.
Value number(const char *name, long long low, long long high, const char *unit)
{
    Value value = text(name);
    value.unit = unit;
    value.low = low;
    value.high = high;
    return value;
}

// A number that may have decimals. Its bounds stay whole seconds although milliseconds() returns
// thousandths: low 0 and high 10 allow results from 0 to 10000.
Value seconds(const char *name, long long low, long long high)
{
    Value value = number(name, low, high, "seconds");
    // What sets such a row apart from one that number() makes with the same unit, as --expiry's,
    // which takes whole seconds only.
    value.fraction = true;
    return value;
}

// Works on the digits with integers alone, so that 1.5 is exactly 1500 and no rounding of a
// floating-point value comes in. high * 1000 has to fit in a long long. *ms is written before the
// last test, so its value means nothing after a false result.
bool parseSeconds(const std::string &text, long long low, long long high, long long *ms)
{
    size_t point = text.find('.');
    // Without a point, find() gives npos and substr() takes the whole text.
    std::string whole = text.substr(0, point);
    // Empty both for "2" and for "2."; the test below looks at point again to accept the first and
    // refuse the second.
    std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
    long long seconds = 0;
    // All of the text is checked before any arithmetic. More than three decimals, as in 1.2345,
    // are refused and not cut off. A character that is no digit, such as the second point in 1.2.3
    // or the sign in 1.-5, must not reach the subtraction of '0' below. The whole part is held to
    // low by itself: with low 1, 0.5 is refused, as 0 is below 1.
    if (!util::parseNumber(whole, low, high, &seconds) ||
        (point != std::string::npos && (decimals.empty() || decimals.size() > 3)) ||
        decimals.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long thousandths = 0;
    // Always three places, with zeros for the missing ones: 5 grows to 50 and then 500, 05 becomes
    // 50, and 125 stays as it is. Without the filling, 1.5 would come out as 1005 ms.
    for (size_t i = 0; i < 3; i++)
        thousandths = thousandths * 10 + (i < decimals.size() ? decimals[i] - '0' : 0);
    *ms = seconds * 1000 + thousandths;
    // The whole part was within high, but the decimals can still carry the sum past it: with high
    // 10, 10.0 gives 10000 and passes, 10.001 gives 10001 and fails.
    return *ms <= high * 1000;
}

// Undoes the joining that oneOf() relies on, and keeps the order in which the choices were
// written.
std::vector<std::string> choicesOf(const Value &value)
{
    std::vector<std::string> choices;
    // The name of any other value is a placeholder and no list, so it yields no choices.
    if (value.offer != Offer::CHOICES)
        return choices;
    std::string all = value.name;
    // For yes|no the first bar is at 3: "yes" is added and start becomes 4. No bar follows, so
    // "no" is added and the loop returns. A name without a bar gives itself as the single choice.
    for (size_t start = 0;;) {
        size_t bar = all.find('|', start);
        // After the last bar the length is npos - start, far more than is left, and substr() stops
        // at the end of the text.
        choices.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos)
            return choices;
        start = bar + 1;
    }
}

// Worked out from the handlers instead of being written in the table: a command is for a kind when
// that kind's row in kindCommands() has a handler of its name. The result is 0 for a command that
// no kind handles, even if it can run without one.
KindSet Command::kinds() const
{
    KindSet kinds = 0;
    for (const KindCommands &row : kindCommands()) {
        // Matched by the text of the name, so a handler whose name is spelt otherwise than the
        // command's is passed over without a message.
        if (row.handlerOf(name) != nullptr)
            kinds |= bitOf(row.kind);
    }
    return kinds;
}

// Picks the function that carries the command out. Without a kind it is the command's own; with
// one it is that kind's handler, and a missing handler does not fall back on the command's own.
// The result is null when there is nothing to run, so the caller has to test it before the call.
Run Command::runFor(const registry::Kind *kind) const
{
    if (kind == nullptr)
        return alone;
    const KindCommands *row = commandsOf(kind);
    // A kind without a row and a row without this command both end as a null handler, so one test
    // is enough on the next line.
    const KindCommands::Handler *handler = row != nullptr ? row->handlerOf(name) : nullptr;
    return handler != nullptr ? handler->run : nullptr;
}

// Gives the first handler of that name, or null when the kind does not have the command; kinds()
// and runFor() both go by this, so they agree on what a kind can do. The pointer is into this
// row's handlers and lasts no longer than they do.
const KindCommands::Handler *KindCommands::handlerOf(const std::string &command) const
{
    for (const Handler &handler : handlers) {
        if (command == handler.command)
            return &handler;
    }
    return nullptr;
}

// Finds the row by the kind's address, as bitOf() does. Null means that the kind has no commands
// of its own, which runFor() passes on as nothing to run.
const KindCommands *commandsOf(const registry::Kind *kind)
{
    // A reference, because its address is returned: a copy made for the loop would be gone by
    // then.
    for (const KindCommands &row : kindCommands()) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

// The name comes without dashes and has to match in full: output and output-dir are two options of
// get, and a shortened outp is none. A null spelling in the rows would break the comparison, which
// is one more reason for the first check in commandFault().
const Option *Command::findOption(const std::string &optionName) const
{
    for (const Option &option : options) {
        if (optionName == option.name())
            return &option;
    }
    return nullptr;
}

// The search by id, for code that names the option itself. What null means is up to the caller: to
// findGiven() it is a handler's mistake, to commandFault() a tie without its partner.
const Option *Command::optionOf(OptionName option) const
{
    for (const Option &row : options) {
        if (row.id == option)
            return &row;
    }
    return nullptr;
}

const Option *Command::findLetter(char letter) const
{
    for (const Option &option : options) {
        // The test for 0 keeps a NUL letter from matching the first row that has none. In get, o
        // finds --output; in put, n finds --remote-qmgr and o finds nothing.
        if (option.letter != 0 && option.letter == letter)
            return &option;
    }
    return nullptr;
}

// The way to the table from outside this file, as table() itself is in the unnamed namespace. The
// caller gets a reference to the rows, so it can keep pointers to them.
const std::vector<Command> &commands()
{
    return table();
}

// The whole name has to match, in lower case as the table has it: neither Put nor pu finds put.
// Null means that there is no such command.
const Command *findCommand(const std::string &name)
{
    for (const Command &command : table()) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

// True for an option given with an empty argument too, which text() alone cannot tell from one not
// given. For an option without an argument this is all there is to ask. As with the other readers
// here, asking for an option that the command's row lacks ends the program.
bool Invocation::has(OptionName option) const
{
    return findGiven(*this, option) != nullptr;
}

// The argument as it was typed, unparsed, and the last one if the option was given again. The
// reference points into this Invocation or to the empty text below, so it must not be kept longer
// than the Invocation lives.
const std::string &Invocation::text(OptionName option) const
{
    // Static because a reference to it is returned: an ordinary local would be destroyed at the
    // return.
    static const std::string none;
    const auto *given = findGiven(*this, option);
    return given != nullptr ? given->second : none;
}

// For rows made by seconds(): the text is in seconds, the result and otherwise are in
// milliseconds. --wait 1.5 gives 1500. An option already in milliseconds, such as --lock-timeout,
// belongs to number(): read here, 500 would become 500000.
long long Invocation::milliseconds(OptionName option, long long otherwise) const
{
    const auto *given = findGiven(*this, option);
    long long value = otherwise;
    if (given != nullptr)
        parseSeconds(given->second, given->first->value.low, given->first->value.high, &value);
    return value;
}

// Every argument given for the option, in the order of given, for options that add up instead of
// replacing one another, such as --alias, --unset and --property. Empty when the option was not
// given.
std::vector<std::string> Invocation::texts(OptionName option) const
{
    std::vector<std::string> values;
    // As for has(): a name that is no row's is found here.
    findGiven(*this, option);
    // Inside the loop, given is the single pair and hides the member of the same name.
    for (const auto &given : this->given) {
        if (given.first->id == option)
            values.push_back(given.second);
    }
    return values;
}

// Parsed again from the text at each call, in the unit of the option's row. otherwise is returned
// as it stands and not held to the row's bounds, so a caller can pass a number outside them, such
// as -1, to learn that the option was not given.
long long Invocation::number(OptionName option, long long otherwise) const
{
    const auto *given = findGiven(*this, option);
    long long value = otherwise;
    // The pair's first half is the row the option was given under, so the bounds are those of the
    // command in use: --max-msg-length has a row in create, in define and in alter, and each is
    // parsed by its own.
    if (given != nullptr)
        util::parseNumber(given->second, given->first->value.low, given->first->value.high, &value);
    return value;
}

} // namespace qm
