/* What brenquil-qm's broker commands ask of the AMQP plugin, beside the
 * provider that the dispatch loads: a get from a queue of the broker and
 * the checks of the TLS files a definition names.  The plugin alone links
 * Qpid Proton and OpenSSL, so brenquil-qm loads them only for a broker
 * definition, from the kind's row (providerFile), as put does.
 *
 * Every string handed across is given with its length and need not be
 * terminated; everything handed to a function lives until it returns. */
#ifndef BRENQUIL_AMQP_QM_INTERFACE_H
#define BRENQUIL_AMQP_QM_INTERFACE_H

#include "mqi/mqi.h"
#include "mqirules/provider.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the structures below change shape. */
#define BRENQUIL_BROKER_COMMANDS_VERSION 1

typedef struct BrenquilBytes {
    const char *bytes;
    size_t length; /* 0: none */
} BrenquilBytes;

typedef struct BrenquilGetRequest {
    const char *queue;
    long long waitMs; /* 0: until the broker says it has none */
    /* A message that cannot be decoded is rejected and the next taken;
     * otherwise it is released and the get fails. */
    int reject;
    /* Each message into a new file of the sink, until none comes within the
     * wait, or count were taken (0: no bound); following, until the sink
     * asks to stop, which it is asked every stopLookMs while waiting. */
    int drain;
    int follow;
    long long count;
    long long stopLookMs;
} BrenquilGetRequest;

/* An application property of a message taken: type is a
 * mqirules::PropertyType; tag, the AMQP type of a value that JSON has no
 * type for (mqirules/properties.h). */
typedef struct BrenquilGotProperty {
    MQLONG type;
    BrenquilBytes name;
    BrenquilBytes text;
    MQINT64 integer;
    int boolean;
    BrenquilBytes tag;
} BrenquilGotProperty;

/* A message taken: its descriptor, the length of its data, and what the
 * descriptor cannot hold (amqp/message_map.h, Unheld). */
typedef struct BrenquilGotMessage {
    MQMD md;
    uint64_t length;
    BrenquilBytes messageId; /* TYPE:VALUE (amqp/typed_id.h) */
    BrenquilBytes correlationId;
    BrenquilBytes charset; /* one that amqp/charsets.h does not know */
    BrenquilBytes contentType;
    BrenquilBytes subject;
    const BrenquilGotProperty *properties;
    size_t propertyCount;
    /* Said of it: a data joined from several sections, an acceptance the
     * broker may not have seen. */
    const BrenquilBytes *warnings;
    size_t warningCount;
    long long delivered; /* how many the get took so far, this one included */
} BrenquilGotMessage;

/* Where get writes: each function that fails returns -1 with *why filled
 * (its cause; the code and errno are not read), else 0. */
typedef struct BrenquilGetSink {
    void *context;
    /* How the words of a failure name it ("standard output"). */
    const char *name;
    /* Opened at the first byte of a message's data, or when a message
     * without any is whole: a FIFO's reader waits for data, and nothing is
     * touched for a message refused first.  Called again for a message
     * once open: then it does nothing. */
    int (*open)(void *context, BrenquilFailure *why);
    int (*append)(void *context, const char *bytes, size_t size, BrenquilFailure *why);
    /* The message is whole: made lasting; it is accepted after this. */
    int (*commit)(void *context, const BrenquilGotMessage *got, BrenquilFailure *why);
    void (*abandon)(void *context);
    /* Whether appended data reaches a reader at once (a pipe), beyond
     * taking back. */
    int (*writesInPlace)(void *context);
    /* Once the broker was told it is accepted (a single get: once the
     * connection ended, with every warning of it). */
    void (*taken)(void *context, const BrenquilGotMessage *got);
    void (*rejected)(void *context, const char *why, size_t length);
    /* A warning of the end of a get of several, or of one that failed. */
    void (*warned)(void *context, const char *warning, size_t length);
    int (*stopAsked)(void *context);
} BrenquilGetSink;

/* What a get found. */
#define BRENQUIL_GET_DELIVERED 0 /* at least one message taken */
#define BRENQUIL_GET_EMPTY 1     /* none came within the wait */
#define BRENQUIL_GET_FAILED 2    /* *failure and *reason say why */

/* Takes from request->queue of the broker definition of these settings
 * (qmgr.conf's, as the registry read them, already checked).  *reason: the
 * reason code of a failure, 0 where it has none; *delivered: how many were
 * taken. */
typedef int BrenquilBrokerGet(const BrenquilSetting *settings, size_t settingCount,
                              const BrenquilGetRequest *request, const BrenquilGetSink *sink,
                              long long *delivered, BrenquilFailure *failure, MQLONG *reason);
/* Whether path holds PEM certificates that a connection can trust; the
 * certificate and key a connection can show (the key under the password
 * file's rules).  0, or -1 with *why. */
typedef int BrenquilTrustCheck(const char *path, BrenquilFailure *why);
typedef int BrenquilIdentityCheck(const char *certificate, const char *key, BrenquilFailure *why);

typedef struct BrenquilBrokerCommands {
    MQLONG version;
    BrenquilBrokerGet *get;
    BrenquilTrustCheck *checkTrustFile;
    BrenquilIdentityCheck *checkClientIdentity;
} BrenquilBrokerCommands;

/* The second symbol the AMQP plugin exports. */
#define BRENQUIL_BROKER_COMMANDS_ENTRY "brenquil_broker_commands"
typedef const BrenquilBrokerCommands *(*BrenquilBrokerCommandsEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
