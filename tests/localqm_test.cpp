// The local queue manager through the MQI: each reason code from the real
// condition that causes it, and what a successful put stores.
#include "dispatch/last_failure.h"
#include "local_store.h"
#include "localqm/message_file.h"
#include "mqi/mqi.h"
#include "mqirules/call_rules.h"
#include "mqirules/put_handles.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xxhash.h>

namespace {

using util::Status;

// Both start at -1, so a call that sets neither cannot pass for MQCC_OK or MQRC_NONE, which are
// zero.
struct Result {
    MQLONG cc = -1;
    MQLONG rc = -1;
};

// Fills a 48-byte MQI name with blanks on the right and no terminator; "" gives 48 blanks. The
// length is not checked, so a name of more than 48 characters would be written past the field.
void blankName(char *field, const std::string &name)
{
    memset(field, ' ', 48);
    memcpy(field, name.data(), name.size());
}

// Gives each test a queue manager folder of its own, with QM1 as the default manager and Q1 on it.
// The MQI calls find it through the environment variable, while the helpers that inspect the store
// are given root directly.
class LocalQueueManager : public ::testing::Test {
  protected:
    ScratchFolder folder;
    // Computed from folder, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    std::string root = folder.file("qmgrs");
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;

    void SetUp() override
    {
        setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
        createManager("QM1", true);
        defineQueue("QM1", "Q1");
    }
    // The connection belongs to the process and outlives the fixture. Left open, it would make the
    // next test's connect answer MQRC_ALREADY_CONNECTED for a manager in this test's folder. The
    // result is ignored, since a test may end with no connection at all.
    void TearDown() override
    {
        Result r;
        MQDISC(&hconn, &r.cc, &r.rc);
    }

    // A failed ASSERT in a helper like this leaves only the helper. The test is marked as failed
    // but runs on with its next line.
    void createManager(const std::string &name, bool isDefault = false,
                       long long maxMsgLength = localqm::DEFAULT_MANAGER_MAX_MSG_LENGTH)
    {
        localqm::ManagerConfig config;
        config.name = name;
        config.maxMsgLength = maxMsgLength;
        ASSERT_EQ(createManagerAt(root, config, isDefault), Status::OK);
    }
    std::string managerFolder(const std::string &name)
    {
        return registry::managerFolder(root, name);
    }
    std::string queueFolder(const std::string &manager, const std::string &queue)
    {
        return localqm::queueFolder(managerFolder(manager), queue);
    }
    // Also used on a queue that exists already: tests define Q1 again to give it other attributes
    // than SetUp did. The name always comes from the argument, whatever the given config holds.
    void defineQueue(const std::string &manager, const std::string &name,
                     localqm::QueueConfig config = localqm::QueueConfig())
    {
        config.name = name;
        ASSERT_EQ(defineQueueAt(root, manager, config), Status::OK);
    }
    // Counts through the store's own functions and not through the MQI, so it works without a
    // connection and for a manager the test is not connected to.
    long long depth(const std::string &manager = "QM1", const std::string &queue = "Q1")
    {
        long long count = -1;
        localqm::Queue opened;
        EXPECT_EQ(openQueueAt(root, manager, queue, &opened), Status::OK);
        EXPECT_EQ(localqm::countMessages(opened, &count), Status::OK);
        return count;
    }

    // The handle goes into the fixture's hconn, where the other helpers and TearDown look for it.
    Result connect(const std::string &name)
    {
        char field[48];
        blankName(field, name);
        Result r;
        MQCONN(field, &hconn, &r.cc, &r.rc);
        return r;
    }
    // The descriptor is taken by value, so one in a table of cases can be used as it stands, and
    // what MQOPEN writes into it is lost. A string that lies after the caller's descriptor does
    // not come along; such a test must call MQOPEN itself.
    Result open(MQOD od, MQHOBJ *hobj, MQLONG options = MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING)
    {
        Result r;
        MQOPEN(hconn, &od, options, hobj, &r.cc, &r.rc);
        return r;
    }
    MQOD queueDescriptor(const std::string &queue, const std::string &manager = "")
    {
        MQOD od = MQOD_DEFAULT;
        blankName(od.ObjectName, queue);
        blankName(od.ObjectQMgrName, manager);
        return od;
    }
    // Connected to QM1 with Q1 open.
    MQHOBJ openQ1()
    {
        // ASSERT cannot be used in a function that returns a value, so a failure here is recorded
        // and the caller gets a handle that later calls refuse.
        EXPECT_EQ(connect("QM1").rc, MQRC_NONE);
        MQHOBJ hobj = MQHO_NONE;
        EXPECT_EQ(open(queueDescriptor("Q1"), &hobj).rc, MQRC_NONE);
        return hobj;
    }
    // The descriptor and the options are the caller's own, so a test can look at what the put
    // filled in. The buffer parameter of MQPUT is not const, hence the cast.
    Result put(MQHOBJ hobj, MQMD *md, MQPMO *pmo, const std::string &data)
    {
        Result r;
        MQPUT(hconn, hobj, md, pmo, static_cast<MQLONG>(data.size()),
              const_cast<char *>(data.data()), &r.cc, &r.rc);
        return r;
    }
    Result put(MQHOBJ hobj, const std::string &data = "payload")
    {
        // Fresh structures for each put: a descriptor used before would carry the message id of
        // the previous message into this one.
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        return put(hobj, &md, &pmo, data);
    }
};

TEST_F(LocalQueueManager, ConnectFindsOnlyRunningManagersByValidName)
{
    createManager("STOPPED");
    registry::Manager stopped;
    ASSERT_EQ(openManagerAt(root, "STOPPED", &stopped), Status::OK);
    // The configuration is read back and only its running flag changed, so the manager differs
    // from a startable one in nothing else.
    localqm::ManagerConfig config = localqm::configOf(stopped);
    config.running = false;
    ASSERT_EQ(localqm::writeManagerConfig(stopped, config), Status::OK);

    // A hyphen is no character of an MQI name. ".." is made of legal characters but names the
    // parent folder, so it has to be refused although a folder of that name can be opened. A
    // manager that exists but is stopped gets a reason of its own.
    const struct {
        std::string name;
        MQLONG cc, rc;
    } cases[] = {
        {"NO.SUCH.QM", MQCC_FAILED, MQRC_Q_MGR_NAME_ERROR},
        {"BAD-NAME", MQCC_FAILED, MQRC_Q_MGR_NAME_ERROR},
        {"..", MQCC_FAILED, MQRC_Q_MGR_NAME_ERROR},
        {"STOPPED", MQCC_FAILED, MQRC_Q_MGR_NOT_AVAILABLE},
        {"QM1", MQCC_OK, MQRC_NONE},
        {"", MQCC_OK, MQRC_NONE}, // the default
    };
    for (const auto &c : cases) {
        Result r = connect(c.name);
        EXPECT_EQ(r.cc, c.cc) << c.name;
        EXPECT_EQ(r.rc, c.rc) << c.name;
        if (r.cc == MQCC_OK) {
            EXPECT_NE(hconn, MQHC_UNUSABLE_HCONN);
            // Without this the next successful case would get the warning for a second connect
            // instead of MQCC_OK.
            MQDISC(&hconn, &r.cc, &r.rc);
        }
    }
    char nuls[48] = {0};
    Result r;
    MQCONN(nuls, &hconn, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_NONE) << "all NULs name the default";
}

TEST_F(LocalQueueManager, NoDefaultManagerMeansNoConnectByBlankName)
{
    // This file is what names the default manager. QM1 itself stays as it was, so the failure
    // comes from the blank name alone.
    ASSERT_EQ(unlink((root + "/.default").c_str()), 0);
    EXPECT_EQ(connect("").rc, MQRC_Q_MGR_NAME_ERROR);
}

// The second connect is a warning and not a failure: the handle it gives is usable. A caller that
// accepts nothing but MQCC_OK would give up a working connection.
TEST_F(LocalQueueManager, SecondConnectWarnsAndGivesTheSameHandle)
{
    ASSERT_EQ(connect("QM1").rc, MQRC_NONE);
    MQHCONN first = hconn;
    Result r = connect("QM1");
    EXPECT_EQ(r.cc, MQCC_WARNING);
    EXPECT_EQ(r.rc, MQRC_ALREADY_CONNECTED);
    EXPECT_EQ(hconn, first);
}

TEST_F(LocalQueueManager, ConnectWithoutAccessToTheManagerFolderIsNotAuthorized)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root ignores file modes; the unprivileged-user test covers this";
    ASSERT_EQ(chmod(managerFolder("QM1").c_str(), 0), 0);
    EXPECT_EQ(connect("QM1").rc, MQRC_NOT_AUTHORIZED);
    // The connect above is checked with EXPECT, so this line is reached even when the check fails.
    // Otherwise a folder that cannot be entered would be left behind.
    chmod(managerFolder("QM1").c_str(), 0755);
}

TEST_F(LocalQueueManager, OpenRefusesWhatItCannotOpen)
{
    createManager("QM2");
    defineQueue("QM2", "ONLY.ON.QM2");
    ASSERT_EQ(connect("QM1").rc, MQRC_NONE);

    MQOD badStrucId = queueDescriptor("Q1");
    badStrucId.StrucId[0] = 'X';
    MQOD badVersion = queueDescriptor("Q1");
    // MQOD has versions 1 to 4, so 5 is the first beyond them.
    badVersion.Version = 5;
    MQOD badType = queueDescriptor("Q1");
    badType.ObjectType = MQOT_Q_MGR;

    // 0x2010 is MQOO_OUTPUT with MQOO_FAIL_IF_QUIESCING, as in the default of open. Slash and dot
    // are legal in MQI names, so the escaping name passes the check of characters that stops Q-1.
    // It must then be found to be no queue of QM1, though the path leads to a real one on QM2.
    const struct {
        const char *why;
        MQOD od;
        MQLONG options;
        MQLONG rc;
    } cases[] = {
        {"struc id", badStrucId, 0x2010, MQRC_OD_ERROR},
        {"version", badVersion, 0x2010, MQRC_OD_ERROR},
        {"object type", badType, 0x2010, MQRC_OBJECT_TYPE_ERROR},
        {"input", queueDescriptor("Q1"), MQOO_INPUT_SHARED, MQRC_OPTIONS_ERROR},
        {"output and browse", queueDescriptor("Q1"), MQOO_OUTPUT | MQOO_BROWSE, MQRC_OPTIONS_ERROR},
        {"name characters", queueDescriptor("Q-1"), 0x2010, MQRC_OBJECT_NAME_ERROR},
        {"empty name", queueDescriptor(""), 0x2010, MQRC_OBJECT_NAME_ERROR},
        {"no such queue", queueDescriptor("NO.SUCH.Q"), 0x2010, MQRC_UNKNOWN_OBJECT_NAME},
        {"escaping name", queueDescriptor("../../QM2/queues/ONLY.ON.QM2"), 0x2010,
         MQRC_UNKNOWN_OBJECT_NAME},
        {"other manager lacks it", queueDescriptor("Q1", "QM2"), 0x2010, MQRC_UNKNOWN_OBJECT_NAME},
        {"unknown manager", queueDescriptor("Q1", "NO.SUCH.QM"), 0x2010, MQRC_UNKNOWN_REMOTE_Q_MGR},
    };
    for (const auto &c : cases) {
        MQHOBJ hobj = 12345;
        Result r = open(c.od, &hobj, c.options);
        EXPECT_EQ(r.cc, MQCC_FAILED) << c.why;
        EXPECT_EQ(r.rc, c.rc) << c.why;
    }
    MQHOBJ hobj = MQHO_NONE;
    Result r;
    // The connection handle is judged before the descriptor: with a null descriptor the reason is
    // still the handle.
    MQOPEN(hconn + 1, nullptr, 0x2010, &hobj, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HCONN_ERROR);

    // MQOD version 4's object string names a broker's own queue; a local
    // queue's name is an MQI name, in ObjectName, whatever the string says.
    std::string withNul("Q1\0X", 4);
    std::string tooLong(1025, 'Q');
    // These cases share one reason code, so the text of the recorded cause is what tells which
    // rule refused the name. A null string stands for q1 below, and the length is given apart from
    // the text so that it can be wrong.
    const struct {
        const char *why;
        std::string objectName;
        const std::string *string;
        MQLONG length;
        const char *cause;
    } strings[] = {
        {"a local queue by its object string", "", nullptr, 2, "MQI names alone"},
        {"named twice", "Q1", nullptr, 2, "named twice"},
        {"longer than an object string", "", &tooLong, 1025, "1 to 1024 bytes"},
        {"a negative length", "", nullptr, -1, "1 to 1024 bytes"},
        {"a NUL", "", &withNul, 4, "a NUL"},
    };
    static const std::string q1 = "Q1";
    for (const auto &c : strings) {
        MQOD od = queueDescriptor(c.objectName);
        od.Version = MQOD_VERSION_4;
        od.ObjectString.VSPtr = const_cast<char *>((c.string != nullptr ? c.string : &q1)->data());
        od.ObjectString.VSLength = c.length;
        hobj = 12345;
        Result refused = open(od, &hobj);
        EXPECT_EQ(refused.rc, MQRC_OBJECT_NAME_ERROR) << c.why;
        EXPECT_NE(mqidispatch::lastFailure().cause().find(c.cause), std::string::npos)
            << c.why << ": " << mqidispatch::lastFailure().cause();
    }
    // Or the string after the descriptor, VSOffset bytes from its start.
    struct {
        MQOD od;
        char name[8];
    } offset{queueDescriptor(""), "Q1"};
    // The pointer in the object string stays null, so the offset is what locates the name.
    // offsetof takes in any padding between the descriptor and the name.
    offset.od.Version = MQOD_VERSION_4;
    offset.od.ObjectString.VSOffset = static_cast<MQLONG>(offsetof(decltype(offset), name));
    offset.od.ObjectString.VSLength = 2;
    // In place: a copy of the descriptor has no string after it.
    MQLONG reasonOffset = 0;
    MQLONG ccOffset = 0;
    MQOPEN(hconn, &offset.od, MQOO_OUTPUT, &hobj, &ccOffset, &reasonOffset);
    EXPECT_EQ(reasonOffset, MQRC_OBJECT_NAME_ERROR);
    EXPECT_NE(mqidispatch::lastFailure().cause().find("MQI names alone"), std::string::npos)
        << "read at its offset: " << mqidispatch::lastFailure().cause();
    // Byte 8 lies inside the descriptor, so its own fields would be read as a name. An offset has
    // to lead past the structure.
    offset.od.ObjectString.VSOffset = 8;
    MQOPEN(hconn, &offset.od, MQOO_OUTPUT, &hobj, &ccOffset, &reasonOffset);
    EXPECT_NE(mqidispatch::lastFailure().cause().find("past the descriptor"), std::string::npos)
        << mqidispatch::lastFailure().cause();
    MQOD blankString = queueDescriptor("Q1");
    blankString.Version = MQOD_VERSION_4;
    EXPECT_EQ(open(blankString, &hobj).rc, MQRC_NONE) << "an empty object string is none";

    EXPECT_EQ(open(queueDescriptor("Q1", "QM1"), &hobj).rc, MQRC_NONE) << "own name is local";
    // Connected to QM1, the put still goes to the manager named in the descriptor; the depth is
    // counted on QM2 to show where the message landed.
    EXPECT_EQ(open(queueDescriptor("ONLY.ON.QM2", "QM2"), &hobj).rc, MQRC_NONE);
    EXPECT_EQ(put(hobj).rc, MQRC_NONE);
    EXPECT_EQ(depth("QM2", "ONLY.ON.QM2"), 1);
}

TEST_F(LocalQueueManager, PutRefusesBadArgumentsAndLeavesNothingBehind)
{
    // The cases below put eleven bytes, one more than this queue takes, so the same data is too
    // long here and fits the other queues.
    localqm::QueueConfig small;
    small.maxMsgLength = 10;
    defineQueue("QM1", "SMALL", small);
    localqm::QueueConfig inhibited;
    inhibited.putEnabled = false;
    defineQueue("QM1", "INHIBITED", inhibited);
    MQHOBJ q1 = openQ1();
    MQHOBJ smallQ = MQHO_NONE;
    MQHOBJ inhibitedQ = MQHO_NONE;
    ASSERT_EQ(open(queueDescriptor("SMALL"), &smallQ).rc, MQRC_NONE);
    ASSERT_EQ(open(queueDescriptor("INHIBITED"), &inhibitedQ).rc, MQRC_NONE);

    // change is a plain function pointer, so the lambdas can capture nothing. What a case needs
    // from the test, such as a queue handle, has to be a field of the case.
    struct Case {
        const char *why;
        MQHOBJ hobj;
        void (*change)(MQMD *, MQPMO *);
        MQLONG rc;
    };
    // Each case starts from default structures and spoils one thing, so the reason can come from
    // nothing else. Several values sit just outside their range: priorities run from 0 to 9 with
    // -1 for the queue's default, which makes 10 and -2 the nearest wrong ones, and persistence 3
    // follows the last defined value, 2. A reply queue counts as missing whether its name is all
    // blanks or all NULs.
    const Case cases[] = {
        {"object handle", 99, [](MQMD *, MQPMO *) {}, MQRC_HOBJ_ERROR},
        {"md struc id", q1, [](MQMD *md, MQPMO *) { md->StrucId[1] = 'X'; }, MQRC_MD_ERROR},
        {"md version", q1, [](MQMD *md, MQPMO *) { md->Version = 3; }, MQRC_MD_ERROR},
        {"pmo struc id", q1, [](MQMD *, MQPMO *pmo) { pmo->StrucId[0] = 'X'; }, MQRC_PMO_ERROR},
        {"pmo version", q1, [](MQMD *, MQPMO *pmo) { pmo->Version = 0; }, MQRC_PMO_ERROR},
        // A handle's properties have no place in a message file.
        {"a message handle", q1,
         [](MQMD *, MQPMO *pmo) {
             // The message handle is a field of version 3 of the options; under a lower version it
             // is not part of the structure.
             pmo->Version = MQPMO_VERSION_3;
             pmo->OriginalMsgHandle = 1;
         },
         MQRC_PMO_ERROR},
        // Nor does a correlation-id's AMQP type.
        {"an AMQP correlation-id", q1,
         [](MQMD *, MQPMO *pmo) {
             // Static, because the put happens after this lambda has returned. A local object
             // would be gone by then, and its handle with it.
             static const mqirules::PutHandle typed(mqirules::MessageExtras(), 1, "order-17");
             pmo->Version = MQPMO_VERSION_3;
             pmo->OriginalMsgHandle = typed.handle();
         },
         MQRC_PMO_ERROR},
        {"syncpoint", q1, [](MQMD *, MQPMO *pmo) { pmo->Options = MQPMO_SYNCPOINT; },
         MQRC_OPTIONS_ERROR},
        {"unknown option", q1, [](MQMD *, MQPMO *pmo) { pmo->Options = 0x40000000; },
         MQRC_OPTIONS_ERROR},
        {"message type", q1, [](MQMD *md, MQPMO *) { md->MsgType = 3; }, MQRC_MSG_TYPE_ERROR},
        {"request without reply queue", q1,
         [](MQMD *md, MQPMO *) {
             md->MsgType = MQMT_REQUEST;
             memset(md->ReplyToQ, ' ', 48);
         },
         MQRC_MISSING_REPLY_TO_Q},
        {"request with empty reply queue", q1,
         [](MQMD *md, MQPMO *) { md->MsgType = MQMT_REQUEST; }, MQRC_MISSING_REPLY_TO_Q},
        {"priority", q1, [](MQMD *md, MQPMO *) { md->Priority = 10; }, MQRC_PRIORITY_ERROR},
        {"priority below", q1, [](MQMD *md, MQPMO *) { md->Priority = -2; }, MQRC_PRIORITY_ERROR},
        {"persistence", q1, [](MQMD *md, MQPMO *) { md->Persistence = 3; }, MQRC_PERSISTENCE_ERROR},
        {"too big for queue", smallQ, [](MQMD *, MQPMO *) {}, MQRC_MSG_TOO_BIG_FOR_Q},
        {"put inhibited", inhibitedQ, [](MQMD *, MQPMO *) {}, MQRC_PUT_INHIBITED},
    };
    for (const Case &c : cases) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        c.change(&md, &pmo);
        Result r = put(c.hobj, &md, &pmo, "eleven byte");
        EXPECT_EQ(r.cc, MQCC_FAILED) << c.why;
        EXPECT_EQ(r.rc, c.rc) << c.why;
    }

    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    Result r;
    // The arguments outside the structures are spoiled one by one: a negative length, then a null
    // buffer with five bytes announced, then a connection handle that was never given out.
    MQPUT(hconn, q1, &md, &pmo, -1, const_cast<char *>("x"), &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_BUFFER_LENGTH_ERROR);
    MQPUT(hconn, q1, &md, &pmo, 5, nullptr, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_BUFFER_ERROR);
    MQPUT(hconn + 1, q1, &md, &pmo, 1, const_cast<char *>("x"), &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HCONN_ERROR);

    // Covers all the refusals above at once. An empty queue is not enough: a put that failed
    // halfway could still leave its temporary in tmp, where the count does not see it.
    for (const char *queue : {"Q1", "SMALL", "INHIBITED"}) {
        EXPECT_EQ(depth("QM1", queue), 0) << queue;
        EXPECT_TRUE(std::filesystem::is_empty(queueFolder("QM1", queue) + "/tmp")) << queue;
    }
}

TEST_F(LocalQueueManager, ManagerMaximumIsCheckedBeforeTheQueues)
{
    createManager("TINY.QM", false, 100);
    localqm::QueueConfig roomy;
    roomy.maxMsgLength = 1000;
    defineQueue("TINY.QM", "Q", roomy);
    ASSERT_EQ(connect("TINY.QM").rc, MQRC_NONE);
    MQHOBJ hobj = MQHO_NONE;
    ASSERT_EQ(open(queueDescriptor("Q"), &hobj).rc, MQRC_NONE);
    EXPECT_EQ(put(hobj, std::string(100, 'x')).rc, MQRC_NONE);
    // 100 bytes are allowed and 101 are not, though the queue would take 1000. The reason names
    // the manager's limit and not the queue's.
    EXPECT_EQ(put(hobj, std::string(101, 'x')).rc, MQRC_MSG_TOO_BIG_FOR_Q_MGR);
}

TEST_F(LocalQueueManager, QueueAtMaximumDepthRefusesThePut)
{
    // Two puts fill the queue and the third is refused. The depth stays 2, so the refused message
    // is not stored and no older one makes way for it.
    localqm::QueueConfig two;
    two.maxDepth = 2;
    defineQueue("QM1", "Q1", two);
    MQHOBJ hobj = openQ1();
    EXPECT_EQ(put(hobj).rc, MQRC_NONE);
    EXPECT_EQ(put(hobj).rc, MQRC_NONE);
    Result full = put(hobj);
    EXPECT_EQ(full.cc, MQCC_FAILED);
    EXPECT_EQ(full.rc, MQRC_Q_FULL);
    EXPECT_EQ(depth(), 2);
}

TEST_F(LocalQueueManager, SuccessfulPutCompletesTheDescriptorAndStoresItWithTheData)
{
    // The message below leaves priority and persistence to the queue. The stored copy must hold
    // the queue's values, 4 and persistent, while the caller's descriptor keeps the request for
    // the default.
    localqm::QueueConfig defaults;
    defaults.defaultPriority = 4;
    defaults.defaultPersistence = MQPER_PERSISTENT;
    defineQueue("QM1", "Q1", defaults);
    MQHOBJ hobj = openQ1();

    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    md.MsgType = MQMT_REQUEST;
    blankName(md.ReplyToQ, "REPLY.HERE");
    // The length is given because the data holds a NUL: six letters, a NUL, 0xff, a carriage
    // return and a newline make 10 bytes. Without it the string would end at "binary".
    std::string data("binary\0\xff\r\n", 10);
    ASSERT_EQ(put(hobj, &md, &pmo, data).rc, MQRC_NONE);

    EXPECT_NE(memcmp(md.MsgId, MQMI_NONE, 24), 0) << "a message id is generated";
    EXPECT_EQ(md.PutApplType, MQAT_UNIX);
    EXPECT_EQ(md.Priority, MQPRI_PRIORITY_AS_Q_DEF) << "an input field stays as given";
    EXPECT_EQ(std::string(pmo.ResolvedQName, 48), "Q1" + std::string(46, ' '));
    EXPECT_EQ(std::string(pmo.ResolvedQMgrName, 48), "QM1" + std::string(45, ' '));
    // Date and time come from the clock, so only their form can be checked, eight digits each. The
    // stored date is compared with this one further down.
    std::string date(md.PutDate, 8);
    std::string time(md.PutTime, 8);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;

    std::vector<std::string> names;
    localqm::Queue q1;
    ASSERT_EQ(openQueueAt(root, "QM1", "Q1", &q1), Status::OK);
    // The message is read from the store and not taken from the caller's structures, since the two
    // differ on purpose in the fields the queue or the manager supplies.
    ASSERT_EQ(localqm::listMessages(q1, &names), Status::OK);
    ASSERT_EQ(names.size(), 1u);
    MQMD stored;
    std::string storedData;
    std::string problem;
    ASSERT_EQ(localqm::readMessage(q1, names[0], &stored, &storedData, &problem), Status::OK)
        << problem;
    EXPECT_EQ(storedData, data);
    EXPECT_EQ(stored.Priority, 4);
    EXPECT_EQ(stored.Persistence, MQPER_PERSISTENT);
    EXPECT_EQ(stored.MsgType, MQMT_REQUEST);
    EXPECT_EQ(memcmp(stored.MsgId, md.MsgId, 24), 0);
    EXPECT_EQ(std::string(stored.ReplyToQ, 48), "REPLY.HERE" + std::string(38, ' '));
    // The caller left this name blank, and the manager the put went through is filled in, so that
    // a reply can find its way back.
    EXPECT_EQ(std::string(stored.ReplyToQMgr, 48), "QM1" + std::string(45, ' '));
    EXPECT_EQ(std::string(stored.PutDate, 8), date);
}

TEST_F(LocalQueueManager, VersionOneStructuresAreNotWrittenPastTheirEnd)
{
    MQHOBJ hobj = openQ1();
    // The buffers are as long as the newest structures, but only the version 1 part is a valid
    // one; the rest is a pattern. A put that copied a whole MQMD or MQPMO back would change the
    // pattern, and in a caller with the short structure it would overwrite whatever follows.
    std::string mdBytes(sizeof(MQMD), '\x5a');
    std::string pmoBytes(sizeof(MQPMO), '\x5a');
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    memcpy(&mdBytes[0], &md, MQMD_LENGTH_1);
    memcpy(&pmoBytes[0], &pmo, MQPMO_LENGTH_1);
    Result r;
    MQPUT(hconn, hobj, &mdBytes[0], &pmoBytes[0], 1, const_cast<char *>("x"), &r.cc, &r.rc);
    ASSERT_EQ(r.rc, MQRC_NONE);
    EXPECT_EQ(mdBytes.substr(MQMD_LENGTH_1), std::string(sizeof(MQMD) - MQMD_LENGTH_1, '\x5a'));
    EXPECT_EQ(pmoBytes.substr(MQPMO_LENGTH_1), std::string(sizeof(MQPMO) - MQPMO_LENGTH_1, '\x5a'));
}

// MQOPEN reads a queue once, and each put trusts the index: a put after
// the queue was deleted, or deleted and defined anew, is refused as for
// no such queue (2085), and lands in no queue.
TEST_F(LocalQueueManager, APutToAQueueDeletedSinceItsOpenIsRefused)
{
    ASSERT_EQ(connect("QM1").rc, MQRC_NONE);
    // The first round puts while the queue is gone, the second while a new queue of the same name
    // stands in its place. The second is the harder one: a handle that goes by name alone would
    // put into the new queue.
    for (bool definedAgain : {false, true}) {
        MQHOBJ hobj = MQHO_NONE;
        ASSERT_EQ(open(queueDescriptor("Q1"), &hobj).rc, MQRC_NONE);
        // This put shows that the handle worked before the delete, and its message is the one
        // counted as removed below.
        ASSERT_EQ(put(hobj).rc, MQRC_NONE);
        registry::Manager manager;
        ASSERT_EQ(openManagerAt(root, "QM1", &manager), Status::OK);
        long long removed = 0;
        ASSERT_EQ(localqm::deleteQueue(manager, "Q1", true, &removed), Status::OK);
        EXPECT_EQ(removed, 1);
        if (definedAgain)
            defineQueue("QM1", "Q1");
        EXPECT_EQ(put(hobj).rc, MQRC_UNKNOWN_OBJECT_NAME) << "defined again: " << definedAgain;
        // In the first round the queue is defined only after the refused put. depth needs a queue
        // to open, and the second round needs one to delete.
        if (!definedAgain)
            defineQueue("QM1", "Q1");
        EXPECT_EQ(depth(), 0) << "defined again: " << definedAgain;
        Result closed;
        MQCLOSE(hconn, &hobj, MQCO_NONE, &closed.cc, &closed.rc);
    }
}

// An id's process and random parts are drawn once a process: a child made
// by fork draws its own, or parent and child would make the same ids.
TEST(MessageIds, AForkedChildMakesIdsOfItsOwn)
{
    MQBYTE parent[MQ_MSG_ID_LENGTH];
    // The parent makes an id before the fork, so its process and random parts exist already when
    // the child is made. Without this the child would have nothing to inherit and the test would
    // prove nothing.
    mqirules::newMessageId(parent, 'T');
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit, so it runs neither the rest of the tests nor the exit handlers it
    // got from the parent. Its id travels through the pipe, since the two share no memory after
    // the fork.
    if (child == 0) {
        MQBYTE id[MQ_MSG_ID_LENGTH];
        mqirules::newMessageId(id, 'T');
        _exit(write(pipeFds[1], id, sizeof id) == static_cast<ssize_t>(sizeof id) ? 0 : 1);
    }
    // With the parent's writing end closed, a child that dies before it writes makes the read
    // return end of file; otherwise the read would wait for ever.
    close(pipeFds[1]);
    MQBYTE fromChild[MQ_MSG_ID_LENGTH] = {};
    ASSERT_EQ(read(pipeFds[0], fromChild, sizeof fromChild),
              static_cast<ssize_t>(sizeof fromChild));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    MQBYTE again[MQ_MSG_ID_LENGTH];
    mqirules::newMessageId(again, 'T');
    // Bytes 12 to 15 are the process, 20 to 23 the random part.
    uint32_t childProcess = 0;
    // The process part is compared as the machine's own 32-bit number, copied out because the
    // bytes need not be aligned for it.
    memcpy(&childProcess, fromChild + 12, 4);
    EXPECT_EQ(childProcess, static_cast<uint32_t>(child));
    EXPECT_NE(memcmp(fromChild + 20, again + 20, 4), 0) << "the child drew no random part";
    EXPECT_EQ(memcmp(parent + 12, again + 12, 4), 0);
    EXPECT_EQ(memcmp(parent + 20, again + 20, 4), 0) << "drawn once a process";
}

TEST_F(LocalQueueManager, MessagesComeInPriorityThenArrivalOrderWithDistinctIds)
{
    MQHOBJ hobj = openQ1();
    std::set<std::string> ids;
    // Sorted by falling priority: e at 9, b and c at 5, a and f at 1, d at 0. Within one priority
    // the earlier put comes first, which gives "ebcafd" below. The pairs at 5 and 1 are there for
    // that second rule.
    const struct {
        MQLONG priority;
        const char *data;
    } puts[] = {{1, "a"}, {5, "b"}, {5, "c"}, {0, "d"}, {9, "e"}, {1, "f"}};
    for (const auto &p : puts) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        md.Priority = p.priority;
        ASSERT_EQ(put(hobj, &md, &pmo, p.data).rc, MQRC_NONE);
        ids.insert(std::string(reinterpret_cast<char *>(md.MsgId), 24));
    }
    EXPECT_EQ(ids.size(), 6u);
    std::string order;
    std::vector<std::string> names;
    localqm::Queue q1;
    ASSERT_EQ(openQueueAt(root, "QM1", "Q1", &q1), Status::OK);
    ASSERT_EQ(localqm::listMessages(q1, &names), Status::OK);
    // The order of the names is the order of delivery, so joining the data as listed shows it.
    for (const std::string &name : names) {
        MQMD md;
        std::string data;
        std::string problem;
        localqm::readMessage(q1, name, &md, &data, &problem);
        order += data;
    }
    EXPECT_EQ(order, "ebcafd");
}

TEST_F(LocalQueueManager, CloseAndDisconnectMakeTheirHandlesUnusable)
{
    MQHOBJ hobj = openQ1();
    // MQCLOSE overwrites the variable it is given, so the old number has to be kept aside to show
    // that the handle itself is dead and not just the caller's variable.
    MQHOBJ copy = hobj;
    Result r;
    MQCLOSE(hconn, &hobj, MQCO_NONE, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_NONE);
    EXPECT_EQ(hobj, MQHO_UNUSABLE_HOBJ);
    MQCLOSE(hconn, &copy, MQCO_NONE, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HOBJ_ERROR);
    EXPECT_EQ(put(copy).rc, MQRC_HOBJ_ERROR);

    MQHOBJ second = MQHO_NONE;
    ASSERT_EQ(open(queueDescriptor("Q1"), &second).rc, MQRC_NONE);
    // Kept for the same reason as the copied object handle: MQDISC sets hconn to the unusable
    // value.
    MQHCONN old = hconn;
    MQDISC(&hconn, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_NONE);
    EXPECT_EQ(hconn, MQHC_UNUSABLE_HCONN);
    MQDISC(&old, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HCONN_ERROR);
    MQCLOSE(old, &second, MQCO_NONE, &r.cc, &r.rc);
    EXPECT_EQ(r.rc, MQRC_HCONN_ERROR);

    ASSERT_EQ(connect("QM1").rc, MQRC_NONE) << "a new connection after a disconnect";
    // An object handle from the old connection must not come to life in the new one, although the
    // process and the manager are the same.
    EXPECT_EQ(put(second).rc, MQRC_HOBJ_ERROR) << "the disconnect closed what was open";
}

TEST_F(LocalQueueManager, ThreadsShareTheProcessConnection)
{
    MQHOBJ hobj = openQ1();
    std::vector<std::thread> threads;
    // Eight threads with 25 puts each make 200. The count is atomic and is checked after the
    // joins, and each put has its own structures, so what the threads share is the connection and
    // the open queue. The depth shows that no accepted message replaced another.
    std::atomic<int> accepted{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; i++)
                accepted += put(hobj, "from a thread").rc == MQRC_NONE;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(accepted, 200);
    EXPECT_EQ(depth(), 200);
}

TEST_F(LocalQueueManager, StaleTemporaryOfADeadPutIsRemovedByTheNextPut)
{
    // Written by hand, so no running put owns it. The next put has to remove it, and the depth of
    // 1 shows that it was not taken for a message.
    std::string stale = queueFolder("QM1", "Q1") + "/tmp/12345-0-deadbeef.tmp";
    writeFile(stale, "half a message");
    MQHOBJ hobj = openQ1();
    ASSERT_EQ(put(hobj).rc, MQRC_NONE);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(depth(), 1);
}

// Sets every value field, but the type decides which one counts: an INTEGER property leaves text
// empty and boolean false.
mqirules::Property propertyOf(const char *name, mqirules::PropertyType type,
                              const std::string &text, long long integer = 0, bool boolean = false)
{
    mqirules::Property property;
    property.name = name;
    property.type = type;
    property.text = text;
    property.integer = integer;
    property.boolean = boolean;
    return property;
}

// Each of the three types a put gives, and names and values at their
// limits.
mqirules::MessageExtras everyKindOfExtras()
{
    using mqirules::PropertyType;
    mqirules::MessageExtras extras;
    extras.contentType = "application/xml; charset=utf-8";
    // The name with umlauts is UTF-8, and the value with a NUL inside is built with its length of
    // 3, so storing either by strlen would cut it. The integers are the two ends of the 64-bit
    // range, and both booleans occur.
    extras.properties = {
        propertyOf("customer", PropertyType::STRING, "ACME"),
        propertyOf("empty", PropertyType::STRING, ""),
        propertyOf("gr\xc3\xbc\xc3\x9f", PropertyType::STRING, std::string("a\0b", 3)),
        propertyOf("x-order", PropertyType::INTEGER, "", 42),
        propertyOf("lowest", PropertyType::INTEGER, "", INT64_MIN),
        propertyOf("highest", PropertyType::INTEGER, "", INT64_MAX),
        propertyOf("urgent", PropertyType::BOOLEAN, "", 0, true),
        propertyOf("late", PropertyType::BOOLEAN, "", 0, false),
    };
    return extras;
}

// Puts one message into a store of its own, reads it back and returns the file's raw bytes. The
// store is gone on return, so the bytes are all that is left. Callers must look at problem first:
// a failed put returns an empty string, while a message read back otherwise still returns its
// image.
std::string storedImage(const mqirules::MessageExtras &extras, const std::string &data,
                        std::string *problem)
{
    ScratchFolder folder;
    localqm::ManagerConfig manager;
    manager.name = "QM";
    localqm::QueueConfig queue;
    queue.name = "Q";
    localqm::Queue opened;
    std::vector<std::string> names;
    // The chain stops at the first step that fails, which matters because each step needs the one
    // before it. The count of names makes sure that names[0] exists further down.
    if (createManagerAt(folder.path(), manager) != Status::OK ||
        defineQueueAt(folder.path(), "QM", queue) != Status::OK ||
        openQueueAt(folder.path(), "QM", "Q", &opened) != Status::OK ||
        localqm::putMessage(opened, 10, MQMD_DEFAULT, data.data(), data.size(), extras) !=
            Status::OK ||
        localqm::listMessages(opened, &names) != Status::OK || names.size() != 1) {
        *problem = "the put failed";
        return "";
    }
    MQMD md;
    std::string read;
    mqirules::MessageExtras readExtras;
    if (localqm::readMessage(opened, names[0], &md, &read, problem, &readExtras) != Status::OK ||
        read != data || !(readExtras == extras))
        *problem = "read back otherwise: " + *problem;
    return readFile(messagePath(
        localqm::queueFolder(registry::managerFolder(folder.path(), "QM"), "Q"), names[0]));
}

// Takes the four bytes at offset 8 in the machine's own order. The image must hold at least 12
// bytes, so callers rule out a failed put beforehand.
uint32_t formatVersionOf(const std::string &image)
{
    uint32_t version = 0;
    memcpy(&version, image.data() + 8, 4);
    return version;
}

// Checks the file's layout for one piece of data under three sets of extras. Only a message with
// extras is of version 3; a content type without properties is enough for that.
void expectExtrasAfter(const std::string &data)
{
    SCOPED_TRACE(std::to_string(data.size()) + " bytes of data");
    mqirules::MessageExtras typeAlone;
    typeAlone.contentType = "text/csv";
    const struct {
        const char *what;
        mqirules::MessageExtras extras;
        uint32_t version;
    } cases[] = {
        {"none", {}, 2},
        {"a content type alone", typeAlone, 3},
        {"every kind of property", everyKindOfExtras(), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string problem;
        std::string image = storedImage(c.extras, data, &problem);
        ASSERT_EQ(problem, "");
        EXPECT_EQ(formatVersionOf(image), c.version);
        EXPECT_EQ(image.substr(localqm::MESSAGE_PREAMBLE_LENGTH, data.size()), data);
        // Nothing else may be in the file: no padding between data and extras and nothing after
        // them.
        EXPECT_EQ(image.size(), localqm::MESSAGE_PREAMBLE_LENGTH + data.size() +
                                    localqm::encodeExtras(c.extras).size());
        MQMD md;
        size_t offset = 0;
        size_t length = 0;
        mqirules::MessageExtras parsed;
        EXPECT_EQ(localqm::parseMessage(reinterpret_cast<const unsigned char *>(image.data()),
                                        image.size(), &md, &offset, &length, &problem, &parsed),
                  Status::OK)
            << problem;
        // The length is that of the data alone. A reader that took everything after the preamble
        // would hand the extras to the application as message text.
        EXPECT_EQ(length, data.size());
        EXPECT_TRUE(parsed == c.extras);
    }
}

// A message with properties or a content type is a file of the third
// format, its extras after the data, the data where the second format has
// it; a message without them is a file of the second, which release 1.2.1
// reads.  A small message is written in one call, a large one (a MiB and
// more) data first: both ways.
TEST(MessageFile, ExtrasFollowTheDataAndAMessageWithoutThemIsOfTheSecondFormat)
{
    for (const std::string &data : {std::string("0123456789"), std::string(size_t{3} << 20, 'L')})
        expectExtrasAfter(data);
}

// A file of the third format as the build that brought it wrote it
// (tests/fixtures/v3-message.msg: brenquil-qm put of "<order/>" with
// --property x-order:=42 --property customer=ACME --property urgent:=true
// --property 'note=grüß "q"' --content-type application/xml): a put of
// what it holds writes it again byte for byte.
TEST(MessageFile, AThirdFormatFileIsWrittenAgainByteForByte)
{
    const std::string fixture = readFile(std::string(BRENQUIL_FIXTURES) + "/v3-message.msg");
    // The descriptor parsed from the fixture is put again as it is. For the files to agree, the
    // store has to keep its message id, date and time and not make new ones, and has to write the
    // properties in the order given.
    MQMD md;
    size_t offset = 0;
    size_t length = 0;
    std::string problem;
    mqirules::MessageExtras extras;
    ASSERT_EQ(localqm::parseMessage(reinterpret_cast<const unsigned char *>(fixture.data()),
                                    fixture.size(), &md, &offset, &length, &problem, &extras),
              Status::OK)
        << problem;
    EXPECT_EQ(formatVersionOf(fixture), 3u);
    EXPECT_EQ(extras.contentType, "application/xml");
    ASSERT_EQ(extras.properties.size(), 4u);
    EXPECT_EQ(extras.properties[0].name, "x-order");
    EXPECT_EQ(extras.properties[0].integer, 42);
    // Cut out by the offset and length the parser gave, since the extras follow the data and the
    // rest of the file is not all payload.
    const std::string data = fixture.substr(offset, length);
    EXPECT_EQ(data, "<order/>");

    ScratchFolder folder;
    localqm::ManagerConfig manager;
    manager.name = "QM";
    localqm::QueueConfig queue;
    queue.name = "Q";
    ASSERT_EQ(createManagerAt(folder.path(), manager), Status::OK);
    ASSERT_EQ(defineQueueAt(folder.path(), "QM", queue), Status::OK);
    localqm::Queue opened;
    ASSERT_EQ(openQueueAt(folder.path(), "QM", "Q", &opened), Status::OK);
    ASSERT_EQ(localqm::putMessage(opened, 10, md, data.data(), data.size(), extras), Status::OK);
    std::vector<std::string> names;
    ASSERT_EQ(localqm::listMessages(opened, &names), Status::OK);
    ASSERT_EQ(names.size(), 1u);
    std::string written = readFile(messagePath(
        localqm::queueFolder(registry::managerFolder(folder.path(), "QM"), "Q"), names[0]));
    // A plain truth check, so a mismatch prints the two sizes and not two binary files.
    EXPECT_TRUE(written == fixture)
        << written.size() << " bytes written, " << fixture.size() << " in the fixture";
}

// Extras whose checksum agrees yet do not hold together: as a damaged
// store could have them.
std::string resealed(std::string extras)
{
    // The last eight bytes are the XXH3 sum of everything before them. Computing it again after a
    // change gets the bytes past the checksum and on to the checks of their content. The extras
    // must be at least 8 bytes long, or the subtraction wraps.
    uint64_t sum = XXH3_64bits(extras.data(), extras.size() - 8);
    memcpy(&extras[extras.size() - 8], &sum, 8);
    return extras;
}

TEST(MessageFile, DamagedExtrasMakeTheMessageDamaged)
{
    mqirules::MessageExtras one;
    one.properties = {propertyOf("x-order", mqirules::PropertyType::INTEGER, "", 42)};
    std::string problem;
    std::string image = storedImage(one, "data", &problem);
    ASSERT_EQ(problem, "");
    // The extras are the end of the file, so their encoded length tells where they begin. Each
    // case below joins the untouched body to a changed ending.
    size_t at = image.size() - localqm::encodeExtras(one).size();
    std::string extras = image.substr(at);
    std::string body = image.substr(0, at);
    // The extras: content type length (4), count (4), type (1), name
    // length (4), the name (7), the integer (8), the checksum (8).
    std::string flipped = extras;
    // The frame and the name take 4 + 4 + 1 + 4 + 7 = 20 bytes, so byte 20 is the first of the
    // integer. 42 becomes 43, a perfectly good value: only the checksum can tell that it is wrong.
    flipped[20] ^= 1;
    std::string manyMore = extras;
    // Byte 4 is the low byte of the count, which now promises two properties where one follows.
    manyMore[4] = 2;
    std::string noType = extras;
    noType[8] = 9;
    std::string longName = extras;
    // Byte 9 begins the name's length: 60 instead of 7, while all the extras together are 36
    // bytes. A parser that trusted it would read past the end of the image.
    longName[9] = 60;
    std::string asBoolean = extras;
    asBoolean[8] = 3;
    std::string secondFormat = image;
    // The version in the header is changed and the extras are left whole. The file must not pass
    // for one of the second format with some bytes to spare.
    secondFormat[8] = 2;
    const struct {
        const char *why;
        std::string bytes;
        const char *problem;
    } cases[] = {
        {"a bit flipped", body + flipped, "properties checksum"},
        {"cut short", body + extras.substr(0, extras.size() - 1), "properties checksum"},
        {"none left", body, "truncated"},
        {"less than their frame", body + extras.substr(0, 9), "cut short"},
        {"a byte more", body + extras + "x", "properties checksum"},
        {"more properties than they hold", body + resealed(manyMore), "properties are damaged"},
        {"a property of no type", body + resealed(noType), "properties are damaged"},
        {"a name past their end", body + resealed(longName), "properties are damaged"},
        {"a boolean of more than a byte", body + resealed(asBoolean), "properties are damaged"},
        {"the second format's version", secondFormat, "checksum"},
    };
    for (const auto &c : cases) {
        MQMD md;
        size_t offset = 0;
        size_t length = 0;
        std::string why;
        // No place for the extras is given here, and the message is still refused: they are
        // checked even when the caller does not ask for them.
        EXPECT_EQ(localqm::parseMessage(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                        c.bytes.size(), &md, &offset, &length, &why),
                  Status::DAMAGED)
            << c.why;
        EXPECT_NE(why.find(c.problem), std::string::npos) << c.why << ": " << why;
    }
}

TEST(MessageFile, DamagedImagesAreRejectedWithAReason)
{
    ScratchFolder folder;
    setenv("BRENQUIL_QM_ROOT", folder.path().c_str(), 1);
    localqm::ManagerConfig manager;
    manager.name = "QM";
    ASSERT_EQ(createManagerAt(folder.path(), manager), Status::OK);
    localqm::QueueConfig queue;
    queue.name = "Q";
    ASSERT_EQ(defineQueueAt(folder.path(), "QM", queue), Status::OK);
    std::string queueFolder =
        localqm::queueFolder(registry::managerFolder(folder.path(), "QM"), "Q");
    localqm::Queue opened;
    ASSERT_EQ(openQueueAt(folder.path(), "QM", "Q", &opened), Status::OK);
    MQMD md = MQMD_DEFAULT;
    ASSERT_EQ(localqm::putMessage(opened, 10, md, "0123456789", 10), Status::OK);
    std::vector<std::string> names;
    ASSERT_EQ(localqm::listMessages(opened, &names), Status::OK);
    std::string image = readFile(messagePath(queueFolder, names[0]));
    // A message without extras ends with its data, so its size is the preamble and the ten bytes.
    ASSERT_EQ(image.size(), localqm::MESSAGE_PREAMBLE_LENGTH + 10);

    std::string flipped = image;
    // Byte 100 lies in the descriptor, and the size and the magic stay right, so this case gets as
    // far as the checksum.
    flipped[100] ^= 1;
    // The bytes follow a fixed rule, starting 7, 138, 13, so a failure comes back on the next run.
    std::string random(image.size(), '\0');
    for (size_t i = 0; i < random.size(); i++)
        random[i] = static_cast<char>(i * 131 + 7);
    // Each problem is a fragment looked for in the message. "truncated" stands for a size that
    // does not fit the header in either direction, so one byte too many gives it as well. An empty
    // image must be refused by its size before any field of the header is read.
    const struct {
        const char *why;
        std::string bytes;
        const char *problem;
    } cases[] = {
        {"empty", "", "truncated"},
        {"cut in the header", image.substr(0, 20), "truncated"},
        {"cut in the data", image.substr(0, image.size() - 1), "truncated"},
        {"longer than it says", image + "x", "truncated"},
        {"zeroed", std::string(image.size(), '\0'), "bad magic"},
        {"random", random, "bad magic"},
        {"descriptor bit flipped", flipped, "checksum"},
    };
    for (const auto &c : cases) {
        MQMD out;
        size_t offset = 0;
        size_t length = 0;
        std::string problem;
        EXPECT_EQ(localqm::parseMessage(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                        c.bytes.size(), &out, &offset, &length, &problem),
                  Status::DAMAGED)
            << c.why;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.why << ": " << problem;
    }
}

} // namespace
