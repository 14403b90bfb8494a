// The MQI dispatch with both providers in one process: one connection at a
// time whichever kind, handles checked, and the route given back at
// MQDISC.
#include "amqp/typed_id.h"
#include "amqp_peer_process.h"
#include "broker_run.h"
#include "local_store.h"
#include "localqm/local_kind.h"
#include "mqi/mqi.h"
#include "mqirules/names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

void nameField(const std::string &name, MQCHAR *field)
{
    memset(field, 0, MQ_Q_MGR_NAME_LENGTH);
    memcpy(field, name.data(), name.size());
}

TEST(Dispatch, RoutesEachConnectionToItsProviderOneAtATime)
{
    AmqpPeer peer;
    DefinitionRoot root;
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                        "password-file=" + root.secretFile("app.password", "anything")});
    localqm::ManagerConfig local;
    local.name = "LOCAL";
    ASSERT_EQ(createManagerAt(root.path(), local), util::Status::OK);
    localqm::QueueConfig queue;
    queue.name = "accept";
    ASSERT_EQ(defineQueueAt(root.path(), "LOCAL", queue), util::Status::OK);
    ASSERT_EQ(setenv("BRENQUIL_QM_ROOT", root.path().c_str(), 1), 0);

    MQCHAR hub[MQ_Q_MGR_NAME_LENGTH];
    MQCHAR other[MQ_Q_MGR_NAME_LENGTH];
    nameField("HUB", hub);
    nameField("LOCAL", other);
    MQHCONN broker = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1;
    MQLONG rc = -1;
    MQCONN(hub, &broker, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    ASSERT_EQ(cc, MQCC_OK);

    // Connected to the broker, a connect to the local manager is the same
    // connection, as a queue manager says of a second connect.
    MQHCONN second = MQHC_UNUSABLE_HCONN;
    MQCONN(other, &second, &cc, &rc);
    EXPECT_EQ(cc, MQCC_WARNING);
    EXPECT_EQ(rc, MQRC_ALREADY_CONNECTED);
    EXPECT_EQ(second, broker);

    MQOD od = MQOD_DEFAULT;
    memcpy(od.ObjectName, "accept", 6);
    MQHOBJ object = MQHO_NONE;
    MQOPEN(broker + 1000, &od, MQOO_OUTPUT, &object, &cc, &rc);
    EXPECT_EQ(rc, MQRC_HCONN_ERROR) << "a handle the dispatch never gave";
    MQOPEN(broker, &od, MQOO_OUTPUT, &object, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    char data[] = "to the peer";
    MQPUT(broker, object, &md, &pmo, sizeof data, data, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    EXPECT_NE(peer.log().find("message accept "), std::string::npos) << peer.log();
    MQCLOSE(broker, &object, MQCO_NONE, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    MQHCONN closing = broker;
    MQDISC(&closing, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    EXPECT_EQ(closing, MQHC_UNUSABLE_HCONN);
    MQDISC(&broker, &cc, &rc);
    EXPECT_EQ(rc, MQRC_HCONN_ERROR) << "a connection ended is no connection";

    // The route is free again: the local manager serves the next one.
    MQHCONN localHandle = MQHC_UNUSABLE_HCONN;
    MQCONN(other, &localHandle, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    MQOPEN(localHandle, &od, MQOO_OUTPUT, &object, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    MQPUT(localHandle, object, &md, &pmo, sizeof data, data, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    long long depth = -1;
    localqm::Queue accept;
    ASSERT_EQ(openQueueAt(root.path(), "LOCAL", "accept", &accept), util::Status::OK);
    EXPECT_EQ(localqm::countMessages(accept, &depth), util::Status::OK);
    EXPECT_EQ(depth, 1);
    MQCLOSE(localHandle, &object, MQCO_NONE, &cc, &rc);
    MQDISC(&localHandle, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    unsetenv("BRENQUIL_QM_ROOT");
}

TEST(Dispatch, LongerThanTheDefinitionAllowsIsRefusedBeforeSending)
{
    AmqpPeer peer;
    DefinitionRoot root;
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                        "password-file=" + root.secretFile("app.password", "anything"),
                        "max-msg-length=50"});
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 51), "-m", "HUB", "-q", "accept"});
    EXPECT_EQ(reasonOf(run.out, "MQPUT"), 2031) << run.out;
    EXPECT_EQ(peer.log().find("message "), std::string::npos) << "nothing may reach the broker";
    ProcessResult fits =
        runBrenquil(root, {"-f", root.dataFile("data", 50), "-m", "HUB", "-q", "accept"});
    EXPECT_EQ(reasonOf(fits.out, "MQPUT"), 0) << fits.out;
    EXPECT_NE(peer.log().find("message accept "), std::string::npos) << peer.log();
}

// A put's typed correlation-id reaches the AMQP provider through MQPMO
// version 3's OriginalMsgHandle; a handle to anything else, or one beside
// MQPMO_NEW_CORREL_ID, is refused before anything is sent.
TEST(Dispatch, ATypedCorrelationIdGoesThroughTheOptionsHandle)
{
    AmqpPeer peer;
    DefinitionRoot root;
    root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(peer.port()), "user=app",
                        "password-file=" + root.secretFile("app.password", "anything")});
    ASSERT_EQ(setenv("BRENQUIL_QM_ROOT", root.path().c_str(), 1), 0);
    MQCHAR hub[MQ_Q_MGR_NAME_LENGTH];
    nameField("HUB", hub);
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1;
    MQLONG rc = -1;
    MQCONN(hub, &hconn, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    MQOD od = MQOD_DEFAULT;
    memcpy(od.ObjectName, "accept", 6);
    MQHOBJ object = MQHO_NONE;
    MQOPEN(hconn, &od, MQOO_OUTPUT, &object, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);

    amqp::TypedId uuid;
    std::string problem;
    ASSERT_TRUE(amqp::parseTypedId("uuid:10111213-1415-1617-1819-1a1b1c1d1e1f", &uuid, &problem));
    amqp::TypedId shortUlong;
    shortUlong.type = amqp::IdType::ULONG;
    shortUlong.bytes = "abc";
    const struct {
        const char *what;
        const amqp::TypedId *id;
        void (*change)(amqp::PutIds *, MQPMO *);
        MQLONG rc;
    } cases[] = {
        {"a uuid", &uuid, [](amqp::PutIds *, MQPMO *) {}, MQRC_NONE},
        {"no type: the MQMD's", &uuid, [](amqp::PutIds *ids, MQPMO *) { ids->CorrelIdType = 0; },
         MQRC_NONE},
        {"a version 1 options, without the field", &uuid,
         [](amqp::PutIds *ids, MQPMO *pmo) {
             ids->StrucId[0] = 'X';
             pmo->Version = MQPMO_VERSION_1;
         },
         MQRC_NONE},
        {"not ours", &uuid, [](amqp::PutIds *ids, MQPMO *) { ids->StrucId[0] = 'X'; },
         MQRC_PMO_ERROR},
        {"another version", &uuid, [](amqp::PutIds *ids, MQPMO *) { ids->Version = 2; },
         MQRC_PMO_ERROR},
        {"no such type", &uuid, [](amqp::PutIds *ids, MQPMO *) { ids->CorrelIdType = 5; },
         MQRC_PMO_ERROR},
        {"a ulong of three bytes", &shortUlong, [](amqp::PutIds *, MQPMO *) {}, MQRC_PMO_ERROR},
        {"beside a new CorrelId", &uuid,
         [](amqp::PutIds *, MQPMO *pmo) { pmo->Options = MQPMO_NEW_CORREL_ID; },
         MQRC_OPTIONS_ERROR},
    };
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        amqp::PutIds ids{};
        amqp::putIdsOf(*c.id, &ids);
        MQMD md = MQMD_DEFAULT;
        memcpy(md.CorrelId, "from the descriptor", 19);
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Version = MQPMO_VERSION_3;
        pmo.OriginalMsgHandle = amqp::handleOf(&ids);
        c.change(&ids, &pmo);
        char data[] = "a reply";
        MQPUT(hconn, object, &md, &pmo, sizeof data, data, &cc, &rc);
        EXPECT_EQ(rc, c.rc);
        if (rc != MQRC_NONE)
            continue;
        sent++;
        // What get shows of the id sent, or the descriptor's own.
        std::string field(reinterpret_cast<const char *>(md.CorrelId), sizeof md.CorrelId);
        bool typed = ids.CorrelIdType != 0 && pmo.Version == MQPMO_VERSION_3;
        EXPECT_EQ(field, typed ? uuid.bytes + std::string(8, '\0')
                               : "from the descriptor" + std::string(5, '\0'));
    }
    std::string log = peer.log();
    size_t logged = 0;
    for (size_t at = log.find("message accept "); at != std::string::npos;
         at = log.find("message accept ", at + 1))
        logged++;
    EXPECT_EQ(logged, sent) << "nothing sent for a refused put\n" << log;
    MQCLOSE(hconn, &object, MQCO_NONE, &cc, &rc);
    MQDISC(&hconn, &cc, &rc);
    unsetenv("BRENQUIL_QM_ROOT");
}

} // namespace
