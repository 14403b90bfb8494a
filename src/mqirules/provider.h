/* What the MQI dispatch routes a connection to: the five calls of one kind
 * of queue manager.  The dispatch resolves the manager through the
 * registry of the root, owns the one connection of the process, and hands
 * the provider's own state for it back to every call; calls never overlap.
 * A provider other than the local queue manager is a library that exports
 * BRENQUIL_PROVIDER_ENTRY. */
#ifndef BRENQUIL_MQIRULES_PROVIDER_H
#define BRENQUIL_MQIRULES_PROVIDER_H

#include "mqi/mqi.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the structures below change shape. */
#define BRENQUIL_PROVIDER_VERSION 2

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

typedef struct BrenquilProvider {
    MQLONG version;
    /* On success, *connection is this connection's state, handed back to
     * each later call. */
    void (*connect)(const BrenquilManager *manager, void **connection, PMQLONG pCompCode,
                    PMQLONG pReason);
    void (*open)(void *connection, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                 PMQLONG pCompCode, PMQLONG pReason);
    void (*put)(void *connection, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
    void (*close)(void *connection, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                  PMQLONG pReason);
    /* Ends the connection and frees its state, whatever it reports. */
    void (*disconnect)(void *connection, PMQLONG pCompCode, PMQLONG pReason);
} BrenquilProvider;

/* The one symbol a provider library exports, whatever its kind. */
#define BRENQUIL_PROVIDER_ENTRY "brenquil_provider"
typedef const BrenquilProvider *(*BrenquilProviderEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
