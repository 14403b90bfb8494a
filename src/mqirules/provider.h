// What the MQI dispatch routes a connection to: the five calls of one kind
// of queue manager.  connect gets the manager's name already resolved (the
// default one in place of a blank name) and the root folder of definitions.
#ifndef BRENQUIL_MQIRULES_PROVIDER_H
#define BRENQUIL_MQIRULES_PROVIDER_H

#include "mqi/mqi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the table below changes shape. */
#define BRENQUIL_PROVIDER_VERSION 1

typedef struct BrenquilProvider {
    MQLONG version;
    void (*connect)(const char *managerName, const char *root, PMQHCONN pHconn, PMQLONG pCompCode,
                    PMQLONG pReason);
    void (*open)(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj, PMQLONG pCompCode,
                 PMQLONG pReason);
    void (*put)(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pCompCode, PMQLONG pReason);
    void (*close)(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode, PMQLONG pReason);
    void (*disconnect)(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason);
} BrenquilProvider;

/* The AMQP plugin exports this one symbol. */
#define BRENQUIL_AMQP_PLUGIN_FILE "libbrenquil-amqp.so.1"
#define BRENQUIL_AMQP_PLUGIN_SYMBOL "brenquil_amqp_provider"
typedef const BrenquilProvider *(*BrenquilProviderEntry)(void);

#ifdef __cplusplus
}

namespace localqm {
extern const BrenquilProvider LOCAL_PROVIDER;
}
#endif

#endif
