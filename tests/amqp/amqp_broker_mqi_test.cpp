// The MQI calls in this process against the fixture's RabbitMQ node, for
// what happens between them: the queue check of MQOPEN is over before the
// put, takes nothing, and a queue deleted after MQOPEN never reads as put.
#include "broker_fixture.h"
#include "broker_run.h"
#include "mqi/mqi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const char QUEUE[] = "q.doomed";

class BrokerMqi : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!broker.skipReason().empty())
            GTEST_SKIP() << broker.skipReason();
        // The queue is deleted by a test: declared again for each.
        std::string definitions = root.path() + "/queue.json";
        writeFile(definitions, std::string("{\"queues\": [{\"name\": \"") + QUEUE +
                                   "\", \"vhost\": \"/\", \"durable\": true, "
                                   "\"auto_delete\": false, \"arguments\": {}}]}");
        ProcessResult imported = broker.ctl("main", {"-q", "import_definitions", definitions});
        ASSERT_EQ(imported.status, 0) << imported.err;
        broker.purgeQueue("main", QUEUE);
        root.define("HUB", {"urls=amqp://127.0.0.1:" + std::to_string(broker.amqpPort()),
                            "user=" + broker.user(), "password-file=" + broker.passwordFile(),
                            "address=/amq/queue/{queue}"});
        ASSERT_EQ(setenv("BRENQUIL_QM_ROOT", root.path().c_str(), 1), 0);
        MQCHAR name[MQ_Q_MGR_NAME_LENGTH] = "HUB";
        MQCONN(name, &connection, &cc, &rc);
        ASSERT_EQ(rc, MQRC_NONE);
    }

    void TearDown() override
    {
        if (connection != MQHC_UNUSABLE_HCONN)
            MQDISC(&connection, &cc, &rc);
        unsetenv("BRENQUIL_QM_ROOT");
    }

    MQLONG open(MQHOBJ *object, const char *queue = QUEUE)
    {
        MQOD od = MQOD_DEFAULT;
        strncpy(od.ObjectName, queue, sizeof od.ObjectName);
        MQOPEN(connection, &od, MQOO_OUTPUT, object, &cc, &rc);
        return rc;
    }

    MQLONG put(MQHOBJ object, const char *data)
    {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        MQPUT(connection, object, &md, &pmo, static_cast<MQLONG>(strlen(data)),
              const_cast<char *>(data), &cc, &rc);
        return rc;
    }

    // The consumers RabbitMQ lists on the queue; -1 if it lists no queue.
    long consumers()
    {
        ProcessResult listed =
            broker.ctl("main", {"-q", "list_queues", "--no-table-headers", "name", "consumers"});
        std::istringstream in(listed.out);
        for (std::string name, count; in >> name >> count;) {
            if (name == QUEUE)
                return std::stol(count);
        }
        return -1;
    }

    BrokerFixture broker = BrokerFixture::single();
    DefinitionRoot root;
    MQHCONN connection = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1;
    MQLONG rc = -1;
};

// The check attaches a receiving link without credit, and detaches it
// before MQOPEN returns: a message waiting on the queue stays there, and
// the broker lists no consumer while the puts go on.
TEST_F(BrokerMqi, TheQueueCheckTakesNothingAndIsOverBeforeThePut)
{
    MQHOBJ first = MQHO_NONE;
    ASSERT_EQ(open(&first), MQRC_NONE);
    ASSERT_EQ(put(first, "waiting"), MQRC_NONE);
    MQHOBJ second = MQHO_NONE;
    ASSERT_EQ(open(&second), MQRC_NONE);
    EXPECT_EQ(consumers(), 0) << "the queue check still attached after MQOPEN";
    for (const char *data : {"one", "two", "three"}) {
        EXPECT_EQ(put(second, data), MQRC_NONE);
        EXPECT_EQ(consumers(), 0) << "a queue check still attached after MQPUT";
    }
    EXPECT_EQ(broker.queueDepth("main", QUEUE), 4) << "a queue check took a message";
    MQCLOSE(connection, &first, MQCO_NONE, &cc, &rc);
    MQCLOSE(connection, &second, MQCO_NONE, &cc, &rc);
}

// The checks of a connection share a session, which RabbitMQ ends when it
// refuses one: the checks after it, at MQOPEN and at MQPUT, are whole.
TEST_F(BrokerMqi, AQueueCheckRefusedLeavesTheNextChecksWhole)
{
    for (int round = 0; round < 2; round++) {
        MQHOBJ missing = MQHO_NONE;
        EXPECT_EQ(open(&missing, "q.never.declared"), MQRC_UNKNOWN_OBJECT_NAME);
        MQHOBJ object = MQHO_NONE;
        ASSERT_EQ(open(&object), MQRC_NONE) << "round " << round;
        EXPECT_EQ(put(object, "after a refused check"), MQRC_NONE) << "round " << round;
        MQCLOSE(connection, &object, MQCO_NONE, &cc, &rc);
        EXPECT_EQ(rc, MQRC_NONE);
    }
    EXPECT_EQ(broker.queueDepth("main", QUEUE), 2);
}

// RabbitMQ accepts, and drops, a message for a queue that is no more.
TEST_F(BrokerMqi, AQueueDeletedBetweenOpenAndPutIsUnknownAtThePut)
{
    MQHOBJ object = MQHO_NONE;
    ASSERT_EQ(open(&object), MQRC_NONE);
    ProcessResult deleted = broker.ctl("main", {"-q", "delete_queue", QUEUE});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(put(object, "for no one"), MQRC_UNKNOWN_OBJECT_NAME);
    EXPECT_EQ(cc, MQCC_FAILED);
    // The connection is whole: the next MQOPEN says the same at once.
    MQHOBJ again = MQHO_NONE;
    EXPECT_EQ(open(&again), MQRC_UNKNOWN_OBJECT_NAME);
    MQCLOSE(connection, &object, MQCO_NONE, &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
}

} // namespace
