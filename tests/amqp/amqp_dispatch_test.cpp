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
#include "mqirules/put_handles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Zeroes the whole field before copying, so a short name is padded to the end and one that fills
// the field needs no terminator. The name must be no longer than MQ_Q_MGR_NAME_LENGTH, as the copy
// takes its size as it is.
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
    // The local queue bears the name of the peer's, so one MQOD serves both providers, and only
    // the place where a message turns up tells which of them took it.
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
    // The warning comes with the first connection's handle and not a new one, so one MQDISC
    // further down ends both.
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
    // The blank after the name keeps a queue whose name only begins with accept from matching.
    EXPECT_NE(peer.log().find("message accept "), std::string::npos) << peer.log();
    MQCLOSE(broker, &object, MQCO_NONE, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
    // MQDISC overwrites the handle variable it is given. Closing through a copy leaves the old
    // value in broker, for the second MQDISC to present a handle that has ended.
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
    // The count is taken from the queue in the store and not through the MQI. A depth of 1 is the
    // second put alone: the first, to a queue of the same name, went to the peer.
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

// Tries both sides of a limit of 50: 51 bytes end with reason 2031 and 50 with 0. The refused run
// has to come first, since the check that the peer's log holds no message at all would fail once
// the fitting one is in it.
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

// Extras with a single property. Name and text go in unchecked, so the cases below can carry a
// reserved name or a malformed string as far as MQPUT.
mqirules::MessageExtras stringProperty(const std::string &name, const std::string &text)
{
    mqirules::MessageExtras extras;
    mqirules::Property property;
    property.name = name;
    property.text = text;
    extras.properties.push_back(property);
    return extras;
}

// A put's typed correlation-id and properties reach the AMQP provider
// through a message handle (mqirules/put_handles.h) in MQPMO version 3's
// OriginalMsgHandle; a handle this process did not make or no longer has,
// one whose content no put may give, or one beside MQPMO_NEW_CORREL_ID, is
// refused before anything is sent.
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
    const MQLONG uuidType = static_cast<MQLONG>(amqp::IdType::UUID);
    const MQLONG ulongType = static_cast<MQLONG>(amqp::IdType::ULONG);
    // How a case's handle number reaches the put: as made, with its PutHandle destroyed first, or
    // moved 1000 away from the real one.
    enum class Handle { LIVE, DELETED, MADE_UP };
    // The first four rows go through and the other eight are refused. In the version 1 row the
    // handle is made up and the put must still succeed, because MQPMO version 1 ends before
    // OriginalMsgHandle and the field may not be looked at.
    const struct {
        const char *what;
        MQLONG type;
        std::string bytes;
        mqirules::MessageExtras extras;
        Handle handle;
        MQLONG pmoVersion;
        MQLONG options;
        MQLONG rc;
    } cases[] = {
        {"a uuid", uuidType, uuid.bytes, {}, Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_NONE},
        {"no type: the MQMD's", 0, "", {}, Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_NONE},
        {"a version 1 options, without the field",
         uuidType,
         uuid.bytes,
         {},
         Handle::MADE_UP,
         MQPMO_VERSION_1,
         0,
         MQRC_NONE},
        {"a property beside the uuid", uuidType, uuid.bytes, stringProperty("customer", "ACME"),
         Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_NONE},
        {"not made here",
         uuidType,
         uuid.bytes,
         {},
         Handle::MADE_UP,
         MQPMO_VERSION_3,
         0,
         MQRC_PMO_ERROR},
        {"deleted before the put",
         uuidType,
         uuid.bytes,
         {},
         Handle::DELETED,
         MQPMO_VERSION_3,
         0,
         MQRC_PMO_ERROR},
        {"no such type", 5, uuid.bytes, {}, Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_PMO_ERROR},
        {"a ulong of three bytes",
         ulongType,
         "abc",
         {},
         Handle::LIVE,
         MQPMO_VERSION_3,
         0,
         MQRC_PMO_ERROR},
        {"beside a new CorrelId",
         uuidType,
         uuid.bytes,
         {},
         Handle::LIVE,
         MQPMO_VERSION_3,
         MQPMO_NEW_CORREL_ID,
         MQRC_OPTIONS_ERROR},
        {"a property named as a field", 0, "", stringProperty("brenquil_Format", "MQSTR"),
         Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_PMO_ERROR},
        {"a string that is no UTF-8", 0, "", stringProperty("customer", "\xff"), Handle::LIVE,
         MQPMO_VERSION_3, 0, MQRC_PMO_ERROR},
        {"properties longer than a message holds", 0, "",
         stringProperty("customer", std::string(mqirules::LARGEST_EXTRAS_LENGTH, 'x')),
         Handle::LIVE, MQPMO_VERSION_3, 0, MQRC_PMO_ERROR},
    };
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A PutHandle is made even from content that no put may give; the refusal is expected from
        // MQPUT. The pointer keeps the handle alive past that call unless the case deletes it.
        auto handle = std::make_unique<mqirules::PutHandle>(c.extras, c.type, c.bytes);
        MQMD md = MQMD_DEFAULT;
        // Copies 19 characters without the terminator; the last 5 of the 24 bytes stay zero from
        // MQMD_DEFAULT.
        memcpy(md.CorrelId, "from the descriptor", 19);
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Version = c.pmoVersion;
        pmo.Options = c.options;
        pmo.OriginalMsgHandle = handle->handle();
        if (c.handle == Handle::MADE_UP)
            pmo.OriginalMsgHandle = handle->handle() + 1000;
        // The number is in pmo before the PutHandle goes, so the put presents one that was valid a
        // moment ago.
        if (c.handle == Handle::DELETED)
            handle.reset();
        char data[] = "a reply";
        MQPUT(hconn, object, &md, &pmo, sizeof data, data, &cc, &rc);
        EXPECT_EQ(rc, c.rc);
        if (rc != MQRC_NONE)
            continue;
        sent++;
        // What get shows of the id sent, or the descriptor's own.
        std::string field(reinterpret_cast<const char *>(md.CorrelId), sizeof md.CorrelId);
        // A typed id shows only when the put could see the handle: the version 1 row has a type
        // too, yet keeps the descriptor's text. Either way the field is compared over all 24
        // bytes, 16 + 8 for the uuid and 19 + 5 for the text.
        bool typed = c.type != 0 && pmo.Version == MQPMO_VERSION_3;
        EXPECT_EQ(field, typed ? uuid.bytes + std::string(8, '\0')
                               : "from the descriptor" + std::string(5, '\0'));
    }
    std::string log = peer.log();
    // Counts the peer's entries against sent, 4 for these rows. A put that reported a refusal
    // after sending its message would make logged the larger.
    size_t logged = 0;
    for (size_t at = log.find("message accept "); at != std::string::npos;
         at = log.find("message accept ", at + 1))
        logged++;
    EXPECT_EQ(logged, sent) << "nothing sent for a refused put\n" << log;
    // A process has one connection at a time, so one left open here would answer the next MQCONN
    // in this process with MQRC_ALREADY_CONNECTED.
    MQCLOSE(hconn, &object, MQCO_NONE, &cc, &rc);
    MQDISC(&hconn, &cc, &rc);
    unsetenv("BRENQUIL_QM_ROOT");
}

} // namespace
