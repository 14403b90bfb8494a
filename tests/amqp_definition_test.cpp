// A broker definition as the registry reads its qmgr.conf and the AMQP
// side checks its values: what is accepted, what is refused, and the
// guards on the password file.
#include "amqp/definition.h"
#include "process.h"
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string MINIMAL = "name=HUB\ntype=amqp\nurls=amqp://127.0.0.1:5672\n";

// qmgr.conf text read as a connection reads it.
bool parseDefinition(const std::string &content, amqp::Definition *definition, std::string *problem)
{
    const registry::Kind *kind = registry::findKind("amqp");
    store::Settings settings;
    if (kind == nullptr ||
        !store::parseSettings(content, kind->keys(), kind->rule, &settings, problem))
        return false;
    std::vector<BrenquilSetting> view = settings.view();
    return amqp::readDefinition(view.data(), view.size(), definition, problem);
}

TEST(AmqpDefinition, MinimalDefinitionTakesTheDefaults)
{
    amqp::Definition definition;
    std::string problem;
    ASSERT_TRUE(parseDefinition(MINIMAL, &definition, &problem)) << problem;
    EXPECT_EQ(definition.name, "HUB");
    ASSERT_EQ(definition.urls.size(), 1u);
    EXPECT_FALSE(definition.urls[0].tls);
    EXPECT_EQ(definition.urls[0].host, "127.0.0.1");
    EXPECT_EQ(definition.urls[0].port, "5672");
    EXPECT_EQ(definition.address, "{queue}");
    EXPECT_FALSE(definition.defaultPersistent);
    EXPECT_EQ(definition.defaultPriority, 0);
    EXPECT_EQ(definition.maxMsgLength, 104857600);
    EXPECT_EQ(definition.ccsid, 1208);
    EXPECT_EQ(definition.connectTimeoutMs, 5000);
    EXPECT_EQ(definition.settleTimeoutMs, 30000);
    EXPECT_TRUE(definition.user.empty());
    // Made before the setting existed: the form other consumers read today.
    EXPECT_EQ(definition.form, amqp::MessageForm::ORIGINAL);
}

TEST(AmqpDefinition, FormatThenParseGivesTheSameDefinition)
{
    amqp::Definition written;
    written.name = "ORDERS.HUB";
    std::string problem;
    ASSERT_TRUE(
        amqp::parseUrls("amqp://b1:5672,amqps://[::1]:5671,amqps://b3", &written.urls, &problem));
    written.user = "app";
    written.passwordFile = "/etc/brenquil/hub.secret";
    written.ca = "/etc/brenquil/ca.pem";
    written.address = "/amq/queue/{queue}";
    written.defaultPersistent = true;
    written.defaultPriority = 7;
    written.maxMsgLength = 1000;
    written.ccsid = 819;
    written.connectTimeoutMs = 250;
    written.settleTimeoutMs = 9000;
    written.form = amqp::MessageForm::INTEROPERABLE;
    written.vhost = "orders/eu";
    written.cert = "/etc/brenquil/client.pem";
    written.key = "/etc/brenquil/client.key";
    written.aliases = {{"ORDER.EVENTS", "order-events"}, {"DONE", "orders.done,eu=1"}};
    amqp::Definition read;
    ASSERT_TRUE(parseDefinition(amqp::formatDefinition(written), &read, &problem)) << problem;
    EXPECT_EQ(amqp::formatDefinition(read), amqp::formatDefinition(written));
    ASSERT_EQ(read.urls.size(), 3u);
    EXPECT_EQ(read.urls[1].host, "::1");
    EXPECT_TRUE(read.urls[1].tls);
    EXPECT_EQ(read.urls[2].port, "5671");
    EXPECT_EQ(read.defaultPriority, 7);
    EXPECT_TRUE(read.defaultPersistent);
    EXPECT_EQ(read.form, amqp::MessageForm::INTEROPERABLE);
    EXPECT_EQ(read.vhost, "orders/eu");
    EXPECT_EQ(read.aliases, written.aliases) << "a queue's '=' and ',' are its own";
}

// A name reaches its alias's queue, or itself, through the template; a
// reply-to address comes back by its alias.
TEST(AmqpDefinition, AliasesStandForBrokerQueuesBothWays)
{
    amqp::Definition definition;
    definition.address = "/amq/queue/{queue}";
    definition.aliases = {{"ORDER.EVENTS", "order-events"}, {"ALSO.EVENTS", "order-events"}};
    EXPECT_EQ(amqp::queueAddress(definition, "ORDER.EVENTS"), "/amq/queue/order-events");
    EXPECT_EQ(amqp::queueAddress(definition, "order-events"), "/amq/queue/order-events");
    EXPECT_EQ(amqp::queueAddress(definition, "OTHER"), "/amq/queue/OTHER");
    EXPECT_EQ(amqp::aliasOf(definition, "order-events"), "ORDER.EVENTS") << "the first";
    EXPECT_EQ(amqp::aliasOf(definition, "orders.in"), "orders.in");
    // The open's hostname carries the virtual host, as RabbitMQ takes it.
    amqp::BrokerUrl url;
    std::string problem;
    ASSERT_TRUE(amqp::parseUrl("amqps://broker.example:5671", &url, &problem));
    EXPECT_EQ(amqp::openHostname(definition, url), "broker.example");
    definition.vhost = "orders/eu";
    EXPECT_EQ(amqp::openHostname(definition, url), "vhost:orders/eu");
}

TEST(AmqpDefinition, BrokerQueueNamesAtTheirLimits)
{
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"order-events", true},
        {std::string(1024, 'q'), true},
        {std::string(1025, 'q'), false},
        {"", false},
        {"with blank", true},
        {"caf\xc3\xa9", true},
        {"bad\xc3", false},
        {"\xed\xa0\x80", false}, // a surrogate
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(amqp::isValidBrokerQueueName(c.name), c.valid) << c.name.size();
}

TEST(AmqpDefinition, AUrlWithAPathSaysWhatHasNoPlaceInIt)
{
    for (const char *url :
         {"amqp://h:5672/vhost", "amqps://h/", "amqp://[::1]:5672/x", "amqp://h?heartbeat=10"}) {
        amqp::BrokerUrl parsed;
        std::string problem;
        EXPECT_FALSE(amqp::parseUrl(url, &parsed, &problem)) << url;
        EXPECT_NE(problem.find("has no place in it"), std::string::npos) << problem;
        EXPECT_EQ(problem.find("bad port"), std::string::npos) << problem;
    }
}

struct Refused {
    const char *what;
    std::string content;
};

class AmqpDefinitionRefuses : public testing::TestWithParam<Refused> {};

TEST_P(AmqpDefinitionRefuses, Content)
{
    amqp::Definition definition;
    std::string problem;
    EXPECT_FALSE(parseDefinition(GetParam().content, &definition, &problem));
    EXPECT_FALSE(problem.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AmqpDefinitionRefuses,
    testing::Values(Refused{"no_urls", "name=HUB\ntype=amqp\n"},
                    Refused{"no_type", "name=HUB\nurls=amqp://h\n"},
                    Refused{"local_type", "name=HUB\ntype=local\nurls=amqp://h\n"},
                    Refused{"no_name", "type=amqp\nurls=amqp://h\n"},
                    Refused{"bad_name", "name=A B\ntype=amqp\nurls=amqp://h\n"},
                    Refused{"unknown_key", MINIMAL + "pasword-file=/x\n"},
                    Refused{"repeated_key", MINIMAL + "urls=amqp://other\n"},
                    Refused{"not_key_value", MINIMAL + "garbage\n"},
                    Refused{"crlf_line_ends", "name=HUB\r\ntype=amqp\r\nurls=amqp://h\r\n"},
                    Refused{"other_scheme", "name=HUB\ntype=amqp\nurls=http://h:80\n"},
                    Refused{"credentials_in_url",
                            "name=HUB\ntype=amqp\nurls=amqp://app:secret@h:5672\n"},
                    Refused{"path_in_url", "name=HUB\ntype=amqp\nurls=amqp://h:5672/vhost\n"},
                    Refused{"port_zero", "name=HUB\ntype=amqp\nurls=amqp://h:0\n"},
                    Refused{"port_too_big", "name=HUB\ntype=amqp\nurls=amqp://h:65536\n"},
                    Refused{"empty_port", "name=HUB\ntype=amqp\nurls=amqp://h:\n"},
                    Refused{"empty_url_in_list", "name=HUB\ntype=amqp\nurls=amqp://h,,amqp://g\n"},
                    Refused{"no_host", "name=HUB\ntype=amqp\nurls=amqp://:5672\n"},
                    Refused{"user_without_password", MINIMAL + "user=app\n"},
                    Refused{"password_without_user", MINIMAL + "password-file=/s\n"},
                    Refused{"relative_password_file", MINIMAL + "user=app\npassword-file=s\n"},
                    Refused{"relative_ca", MINIMAL + "ca=ca.pem\n"},
                    Refused{"template_without_queue", MINIMAL + "address=/amq/queue/x\n"},
                    Refused{"template_with_blank", MINIMAL + "address=a {queue}\n"},
                    Refused{"persistence_maybe", MINIMAL + "default-persistence=maybe\n"},
                    Refused{"priority_ten", MINIMAL + "default-priority=10\n"},
                    Refused{"priority_negative", MINIMAL + "default-priority=-1\n"},
                    Refused{"length_too_big", MINIMAL + "max-msg-length=2147483648\n"},
                    Refused{"ccsid_zero", MINIMAL + "ccsid=0\n"},
                    Refused{"timeout_zero", MINIMAL + "connect-timeout-ms=0\n"},
                    Refused{"settle_timeout_text", MINIMAL + "settle-timeout-ms=soon\n"},
                    Refused{"message_form_other", MINIMAL + "message-form=jms\n"},
                    Refused{"message_form_empty", MINIMAL + "message-form=\n"},
                    Refused{"alias_not_mqi", MINIMAL + "aliases=order-events=order-events\n"},
                    Refused{"alias_without_queue", MINIMAL + "aliases=ORDERS\n"},
                    Refused{"alias_empty_queue", MINIMAL + "aliases=ORDERS=\n"},
                    Refused{"alias_twice", MINIMAL + "aliases=A=a A=b\n"},
                    Refused{"vhost_empty", MINIMAL + "vhost=\n"},
                    Refused{"vhost_not_utf8", MINIMAL + "vhost=\xff\n"},
                    Refused{"cert_without_key", MINIMAL + "cert=/c.pem\n"},
                    Refused{"key_without_cert", MINIMAL + "key=/c.key\n"},
                    Refused{"relative_key", MINIMAL + "cert=/c.pem\nkey=c.key\n"}),
    [](const testing::TestParamInfo<Refused> &info) { return std::string(info.param.what); });

// The hosts a password may go to over amqp://, and those it may not.
TEST(AmqpDefinition, OnlyTheLoopbackHearsAPasswordOverPlainAmqp)
{
    struct Host {
        const char *host;
        bool loopback;
    };
    const Host hosts[] = {
        {"127.0.0.1", true},       {"127.255.0.9", true},
        {"localhost", true},       {"::1", true},
        {"0:0:0:0:0:0:0:1", true}, {"128.0.0.1", false},
        {"10.0.0.1", false},       {"::2", false},
        {"127.1", false},          {"localhost.example", false},
        {"broker1", false},        {"::ffff:127.0.0.1", false},
    };
    for (const Host &host : hosts) {
        SCOPED_TRACE(host.host);
        EXPECT_EQ(amqp::isLoopbackHost(host.host), host.loopback);
        amqp::Definition definition;
        std::string problem;
        std::string shown = std::string(host.host).find(':') != std::string::npos
                                ? std::string("[") + host.host + "]"
                                : host.host;
        ASSERT_TRUE(amqp::parseUrls("amqps://tls.example,amqp://" + shown + ":5672",
                                    &definition.urls, &problem))
            << problem;
        EXPECT_FALSE(amqp::sendsPasswordInClear(definition)) << "no user, no password";
        definition.user = "app";
        EXPECT_EQ(amqp::sendsPasswordInClear(definition), !host.loopback);
    }
}

// The problem with a URL that holds credentials names its host and port and
// stars in place of its user information, the password with it.
TEST(AmqpDefinition, AUrlsProblemNeverShowsItsUserInformation)
{
    const struct {
        std::string url;
        std::string shown;
    } cases[] = {
        {"amqp://app:secret@host:5760", "URL amqp://***@host:5760 "},
        {"amqps://app:secret@host", "URL amqps://***@host "},
        {"amqp://secret@[::1]:5672", "URL amqp://***@[::1]:5672 "},
        {"amqp://app:se@cret@host:1", "URL amqp://***@host:1 "},
        {"http://app:secret@host:80", "URL http://***@host:80 "},
        {"app:secret@host", "URL ***@host "},
    };
    for (const auto &c : cases) {
        amqp::BrokerUrl url;
        std::string problem;
        EXPECT_FALSE(amqp::parseUrl(c.url, &url, &problem)) << c.url;
        EXPECT_EQ(problem.rfind(c.shown, 0), 0u) << c.url << ": " << problem;
        EXPECT_EQ(problem.find("secret"), std::string::npos) << c.url << ": " << problem;
        EXPECT_EQ(problem.find("cret"), std::string::npos) << c.url << ": " << problem;
    }
}

// A password may hold a comma, or what looks like another URL: a list is
// not cut into URLs where user information may stand, and no byte of any
// shows, whichever URL of the list is at fault.
TEST(AmqpDefinition, AUrlListsProblemShowsNoByteOfUserInformation)
{
    const struct {
        std::string list;
        std::string shown;
        std::vector<std::string> secrets;
    } cases[] = {
        {"amqp://app:Pw1part,Pw2part@host:5672",
         "URL amqp://***@host:5672 ",
         {"app", "Pw1part", "Pw2part"}},
        {"amqps://tls.example,amqp://app:Pw1part,Pw2part@host:1",
         "URL amqp://***@host:1 ",
         {"app", "Pw1part", "Pw2part"}},
        {"amqp://app:Pw1part,amqp://Pw2part@host",
         "URL amqp://***@host ",
         {"app", "Pw1part", "Pw2part"}},
        {"amqp://app:5672,amqp://Pw2part@host", "URL amqp://***@host ", {"app", "Pw2part"}},
        {"amqp://app:Pw1part@host,amqp://other", "URL amqp://***@host ", {"app", "Pw1part"}},
        {"Pw1part@host,amqp://Pw2part@other", "URL ***@other ", {"Pw1part", "Pw2part"}},
        {"amqp://host,app:Pw1part@other:5672", "URL ***@other:5672 ", {"app", "Pw1part"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<amqp::BrokerUrl> urls;
        std::string problem;
        EXPECT_FALSE(amqp::parseUrls(c.list, &urls, &problem));
        EXPECT_EQ(problem.rfind(c.shown, 0), 0u) << problem;
        for (const std::string &secret : c.secrets)
            EXPECT_EQ(problem.find(secret), std::string::npos) << secret << " in " << problem;
        for (const std::string &secret : c.secrets)
            EXPECT_EQ(amqp::shownUrl(c.list).find(secret), std::string::npos) << secret;
    }
}

TEST(AmqpDefinition, AddressTemplateReplacesEveryPlaceholder)
{
    EXPECT_EQ(amqp::brokerAddress("{queue}", "orders.in"), "orders.in");
    EXPECT_EQ(amqp::brokerAddress("/amq/queue/{queue}", "q.small"), "/amq/queue/q.small");
    EXPECT_EQ(amqp::brokerAddress("{queue}/{queue}", "a"), "a/a");
}

struct SecretCase {
    const char *what;
    mode_t mode;
    amqp::SecretStatus expected;
};

class AmqpPasswordFile : public testing::TestWithParam<SecretCase> {};

TEST_P(AmqpPasswordFile, Mode)
{
    ScratchFolder folder;
    writeFile(folder.file("secret"), "s3cret\nignored second line\n");
    ASSERT_EQ(chmod(folder.file("secret").c_str(), GetParam().mode), 0);
    std::string password = "untouched";
    EXPECT_EQ(amqp::readPasswordFile(folder.file("secret"), &password), GetParam().expected);
    EXPECT_EQ(password, GetParam().expected == amqp::SecretStatus::OK ? "s3cret" : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AmqpPasswordFile,
    testing::Values(SecretCase{"owner_only", 0600, amqp::SecretStatus::OK},
                    SecretCase{"owner_read_only", 0400, amqp::SecretStatus::OK},
                    SecretCase{"group_readable", 0640, amqp::SecretStatus::TOO_OPEN},
                    SecretCase{"world_readable", 0604, amqp::SecretStatus::TOO_OPEN},
                    SecretCase{"group_writable", 0620, amqp::SecretStatus::TOO_OPEN},
                    SecretCase{"world_executable", 0601, amqp::SecretStatus::TOO_OPEN}),
    [](const testing::TestParamInfo<SecretCase> &info) { return std::string(info.param.what); });

TEST(AmqpPasswordFileRead, MissingOrNotAFileIsUnreadable)
{
    ScratchFolder folder;
    std::string password;
    EXPECT_EQ(amqp::readPasswordFile(folder.file("absent"), &password),
              amqp::SecretStatus::UNREADABLE);
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(amqp::readPasswordFile(folder.file("fifo"), &password),
              amqp::SecretStatus::UNREADABLE);
    EXPECT_EQ(amqp::readPasswordFile(folder.path(), &password), amqp::SecretStatus::UNREADABLE);
}

// A password file holds at most 4096 bytes: one more is refused, the
// whole of it unread, as create and MQCONN refuse it.
TEST(AmqpPasswordFileRead, FourKibibytesAndNotOneByteMore)
{
    ScratchFolder folder;
    for (size_t size : {amqp::MAX_PASSWORD_FILE_SIZE, amqp::MAX_PASSWORD_FILE_SIZE + 1}) {
        SCOPED_TRACE(size);
        writeFile(folder.file("secret"), "pw\n" + std::string(size - 3, '#'));
        ASSERT_EQ(chmod(folder.file("secret").c_str(), 0600), 0);
        std::string password = "untouched";
        bool fits = size <= 4096;
        EXPECT_EQ(amqp::readPasswordFile(folder.file("secret"), &password),
                  fits ? amqp::SecretStatus::OK : amqp::SecretStatus::UNREADABLE);
        EXPECT_EQ(password, fits ? "pw" : "untouched");
    }
}

TEST(AmqpPasswordFileRead, CarriageReturnEndsTheLineToo)
{
    ScratchFolder folder;
    writeFile(folder.file("secret"), "pw\r\n");
    ASSERT_EQ(chmod(folder.file("secret").c_str(), 0600), 0);
    std::string password;
    ASSERT_EQ(amqp::readPasswordFile(folder.file("secret"), &password), amqp::SecretStatus::OK);
    EXPECT_EQ(password, "pw");
}

} // namespace
