/* What the MQI dispatch routes a connection to: one kind of queue manager.
 * The dispatch resolves the manager through the registry of the root, owns
 * the one connection of the process and the rules of the MQI calls
 * (mqi_calls.h: the checks of every argument, the handles, a message's
 * defaults, ids and context, the output fields), and hands the provider
 * only what is left to its kind: reach the manager, open a queue, tell the
 * queue's attributes, store or send one message whose every field is
 * resolved.  Calls never overlap.  A provider other than the local queue
 * manager is a library that exports BRENQUIL_PROVIDER_ENTRY. */
#ifndef BRENQUIL_MQIRULES_PROVIDER_H
#define BRENQUIL_MQIRULES_PROVIDER_H

#include "mqi/mqi.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the structures below change shape. */
#define BRENQUIL_PROVIDER_VERSION 5

/* One key=value line of the manager's qmgr.conf. */
typedef struct BrenquilSetting {
    const char *key;
    const char *value;
} BrenquilSetting;

/* The manager as the registry opened it, valid until disconnect returns:
 * its name (the default's for a blank one), the root and its folder, open,
 * and its settings as read, in the file's order. */
typedef struct BrenquilManager {
    const char *name;
    int rootFd;
    int folderFd;
    const BrenquilSetting *settings;
    size_t settingCount;
} BrenquilManager;

/* Why a call failed, for the people and scripts behind the program: the
 * kind of failure (the value of a util::Code), the system's error number
 * where there is one, and the cause in words.  Each call that fails fills
 * it; the reason code is what the call returns. */
typedef struct BrenquilFailure {
    int code;
    int error;
    char cause[1024];
} BrenquilFailure;

/* What a put needs of its queue, asked at each put: a queue's attributes
 * may change while it is open. */
typedef struct BrenquilQueueAttributes {
    MQLONG managerMaxMsgLength; /* 2031 above it */
    MQLONG queueMaxMsgLength;   /* 2030 above it; -1 for none of its own */
    MQLONG putEnabled;          /* 0: 2051 */
    MQLONG defaultPriority;
    MQLONG defaultPersistence; /* MQPER_PERSISTENT or MQPER_NOT_PERSISTENT */
    MQLONG ccsid;              /* what MQCCSI_Q_MGR stands for */
} BrenquilQueueAttributes;

/* A message property of a put: a name and a value of one of these types. */
#define BRENQUIL_PROPERTY_STRING 1
#define BRENQUIL_PROPERTY_INTEGER 2
#define BRENQUIL_PROPERTY_BOOLEAN 3
typedef struct BrenquilProperty {
    MQLONG type;
    const char *name; /* UTF-8, not terminated */
    size_t nameLength;
    const char *text; /* a string's UTF-8, not terminated */
    size_t textLength;
    MQINT64 integer; /* an integer's value; a boolean's 0 or 1 */
} BrenquilProperty;

/* What a put's message handle adds to its descriptor (brenquil-qm makes
 * one through mqirules/put_handles.h; this MQI has no MQCRTMH), checked by
 * the dispatch before the provider sees it. */
typedef struct BrenquilPutAdditions {
    /* The correlation-id with its AMQP type (amqp/typed_id.h), in place of
     * the MQMD's CorrelId; 0: none. */
    MQLONG correlIdType;
    const MQBYTE *correlId;
    size_t correlIdLength;
    const BrenquilProperty *properties;
    size_t propertyCount;
    const char *contentType; /* printable ASCII, not terminated; none when 0 long */
    size_t contentTypeLength;
} BrenquilPutAdditions;

/* Each call returns MQRC_NONE or the reason code it failed with, and then
 * has filled *failure. */

/* On success, *connection is this connection's state, handed back to each
 * later call. */
typedef MQLONG BrenquilConnect(const BrenquilManager *manager, void **connection,
                               BrenquilFailure *failure);
/* Opens queue for output (an MQI name, or one of the provider's own when it
 * takes object strings).  owner: the manager the object descriptor names,
 * "" for the connection's own; *resolvedOwner (of MQ_Q_MGR_NAME_LENGTH + 1
 * bytes) gets the name of the manager that holds the queue; *queueState is
 * handed back with the queue. */
typedef MQLONG BrenquilOpen(void *connection, const char *queue, const char *owner,
                            void **queueState, char *resolvedOwner, BrenquilFailure *failure);
typedef MQLONG BrenquilAttributes(void *connection, void *queueState,
                                  BrenquilQueueAttributes *attributes, BrenquilFailure *failure);
/* Stores or sends one message as md says, every field of it resolved
 * (version 2), with the caller's put options and the additions of its
 * message handle (NULL for none); reports success only once the message is
 * taken.  It may set md's CorrelId to the one it sent, which the caller
 * then gets back. */
typedef MQLONG BrenquilPut(void *connection, void *queueState, MQMD *md, const MQPMO *options,
                           const BrenquilPutAdditions *additions, const void *buffer, size_t length,
                           BrenquilFailure *failure);
/* Frees the queue's state, whatever it reports. */
typedef MQLONG BrenquilClose(void *connection, void *queueState, BrenquilFailure *failure);
/* Ends the connection and frees its state; every queue is closed first. */
typedef void BrenquilDisconnect(void *connection);

typedef struct BrenquilProvider {
    MQLONG version;
    /* The letter in the message ids it makes. */
    char idKind;
    /* Whether it takes a put's additions (the message handle of MQPMO
     * version 3's OriginalMsgHandle: what brenquil-qm adds that the MQMD
     * has no field for); a put with one is refused (2173) where it does
     * not, so that nothing given is passed over. */
    int takesMessageHandles;
    /* Whether its queues have names of their own beyond the MQI's (a
     * broker's: longer than 48 bytes, or of other characters), which an
     * MQOPEN gives in MQOD version 4's ObjectString with ObjectName blank;
     * open then gets that string as the queue's name, and checks it.  Where
     * it does not, such an open is refused (2152). */
    int takesObjectStrings;
    BrenquilConnect *connect;
    BrenquilOpen *open;
    BrenquilAttributes *attributes;
    BrenquilPut *put;
    BrenquilClose *close;
    BrenquilDisconnect *disconnect;
} BrenquilProvider;

/* The one symbol a provider library exports, whatever its kind. */
#define BRENQUIL_PROVIDER_ENTRY "brenquil_provider"
typedef const BrenquilProvider *(*BrenquilProviderEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
