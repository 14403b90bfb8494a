// The provider's mapping without a broker: the descriptor there and back,
// and the checks MQCONN makes before it reaches the network.  What each
// answer of a broker becomes is tested through puts to the tests' peer
// (amqp_peer_outcome_test.cpp).
#include "amqp/message_map.h"
#include "broker_run.h"

#include <gtest/gtest.h>

#include <proton/codec.h>

#include <cstring>
#include <sys/stat.h>

namespace {

// --- the descriptor there and back ------------------------------------------

void setText(char *field, size_t width, const char *text)
{
    memset(field, ' ', width);
    memcpy(field, text, strnlen(text, width));
}

// The property of the field as it went on the wire; a null type when the
// message has none of that name.
pn_type_t propertyType(pn_message_t *message, const std::string &key, std::string *text)
{
    pn_data_t *properties = pn_message_properties(message);
    pn_data_rewind(properties);
    if (!pn_data_next(properties) || !pn_data_enter(properties))
        return PN_NULL;
    while (pn_data_next(properties)) {
        pn_bytes_t name = pn_data_get_string(properties);
        if (!pn_data_next(properties))
            break;
        if (std::string(name.start, name.size) != key)
            continue;
        pn_type_t type = pn_data_type(properties);
        if (type == PN_STRING) {
            pn_bytes_t value = pn_data_get_string(properties);
            text->assign(value.start, value.size);
        }
        pn_data_exit(properties);
        return type;
    }
    pn_data_exit(properties);
    return PN_NULL;
}

std::string idText(pn_msgid_t id)
{
    return id.type == PN_STRING || id.type == PN_BINARY
               ? std::string(id.u.as_bytes.start, id.u.as_bytes.size)
               : "";
}

TEST(MessageMap, DescriptorComesBackAsItWasPutInEitherForm)
{
    MQMD md = MQMD_DEFAULT;
    md.Report = 0x100;
    md.MsgType = MQMT_REQUEST;
    md.Expiry = 600;
    md.Feedback = 7;
    md.Encoding = 0x111;
    md.CodedCharSetId = 1208;
    memcpy(md.Format, MQFMT_STRING, MQ_FORMAT_LENGTH);
    md.Priority = 6;
    md.Persistence = MQPER_PERSISTENT;
    for (int i = 0; i < 24; i++) {
        md.MsgId[i] = static_cast<MQBYTE>(i + 1);
        md.CorrelId[i] = static_cast<MQBYTE>(0xF0 - i);
    }
    setText(md.ReplyToQ, sizeof md.ReplyToQ, "orders.reply");
    setText(md.ReplyToQMgr, sizeof md.ReplyToQMgr, "ORDERS.HUB");
    setText(md.UserIdentifier, sizeof md.UserIdentifier, "app");
    for (int i = 0; i < 32; i++)
        md.AccountingToken[i] = static_cast<MQBYTE>(i * 3);
    setText(md.ApplIdentityData, sizeof md.ApplIdentityData, "ident");
    md.PutApplType = MQAT_UNIX;
    setText(md.PutApplName, sizeof md.PutApplName, "brenquil");
    memcpy(md.PutDate, "20261222", 8);
    memcpy(md.PutTime, "07153012", 8);
    setText(md.ApplOriginData, sizeof md.ApplOriginData, "ab");

    struct Form {
        amqp::MessageForm form;
        pn_type_t idType;
        std::string msgId;
        std::string formatKey;
        pn_type_t tokenType;
        std::string shownId; // as get --json shows it
    };
    const Form forms[] = {
        {amqp::MessageForm::INTEROPERABLE, PN_STRING,
         "ID:0102030405060708090a0b0c0d0e0f101112131415161718", "brenquil_Format", PN_STRING,
         "string:ID:0102030405060708090a0b0c0d0e0f101112131415161718"},
        {amqp::MessageForm::ORIGINAL, PN_BINARY,
         std::string(reinterpret_cast<char *>(md.MsgId), 24), "brenquil.Format", PN_BINARY,
         "binary:0102030405060708090a0b0c0d0e0f101112131415161718"},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.formatKey);
        pn_message_t *message = pn_message();
        amqp::descriptorToMessage(md, "/amq/queue/orders.reply", form.form, message);
        EXPECT_EQ(pn_message_get_ttl(message), 60000u);
        EXPECT_STREQ(pn_message_get_content_type(message), "text/plain; charset=utf-8");
        EXPECT_STREQ(pn_message_get_reply_to(message), "/amq/queue/orders.reply");
        // 2026-12-22 07:15:30.12 UTC
        EXPECT_EQ(pn_message_get_creation_time(message), 1797923730120);
        EXPECT_EQ(pn_message_get_id(message).type, form.idType);
        EXPECT_EQ(idText(pn_message_get_id(message)), form.msgId);
        EXPECT_EQ(pn_message_get_correlation_id(message).type, form.idType);
        std::string text;
        EXPECT_EQ(propertyType(message, form.formatKey, &text), PN_STRING);
        EXPECT_EQ(text, "MQSTR");
        std::string tokenKey = form.formatKey.substr(0, 9) + "AccountingToken";
        EXPECT_EQ(propertyType(message, tokenKey, &text), form.tokenType);
        if (form.tokenType == PN_STRING) {
            EXPECT_EQ(text, "000306090c0f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d");
        }

        const std::string body = std::string("payload\0with a NUL", 18);
        std::vector<char> wire;
        ASSERT_TRUE(amqp::encodeMessageHead(message, body.size(), &wire));
        wire.insert(wire.end(), body.begin(), body.end());
        pn_message_free(message);

        pn_message_t *decoded = pn_message();
        ASSERT_EQ(pn_message_decode(decoded, wire.data(), wire.size()), 0);
        pn_data_t *section = pn_message_body(decoded);
        pn_data_rewind(section);
        ASSERT_TRUE(pn_data_next(section));
        ASSERT_EQ(pn_data_type(section), PN_BINARY);
        pn_bytes_t bytes = pn_data_get_binary(section);
        EXPECT_EQ(std::string(bytes.start, bytes.size), body);

        MQMD back;
        amqp::Unheld unheld;
        amqp::messageToDescriptor(decoded, &back, &unheld);
        pn_message_free(decoded);
        EXPECT_EQ(back.Report, md.Report);
        EXPECT_EQ(back.MsgType, md.MsgType);
        EXPECT_EQ(back.Expiry, md.Expiry);
        EXPECT_EQ(back.Feedback, md.Feedback);
        EXPECT_EQ(back.Encoding, md.Encoding);
        EXPECT_EQ(back.CodedCharSetId, md.CodedCharSetId);
        EXPECT_EQ(std::string(back.Format, 8), std::string(md.Format, 8));
        EXPECT_EQ(back.Priority, md.Priority);
        EXPECT_EQ(back.Persistence, md.Persistence);
        EXPECT_EQ(memcmp(back.MsgId, md.MsgId, 24), 0);
        EXPECT_EQ(memcmp(back.CorrelId, md.CorrelId, 24), 0);
        EXPECT_EQ(unheld.messageId, form.shownId) << "whole, with its type";
        EXPECT_EQ(std::string(back.ReplyToQ, 48), std::string(md.ReplyToQ, 48));
        EXPECT_EQ(std::string(back.ReplyToQMgr, 48), std::string(md.ReplyToQMgr, 48));
        EXPECT_EQ(std::string(back.UserIdentifier, 12), std::string(md.UserIdentifier, 12));
        EXPECT_EQ(memcmp(back.AccountingToken, md.AccountingToken, 32), 0);
        EXPECT_EQ(std::string(back.ApplIdentityData, 32), std::string(md.ApplIdentityData, 32));
        EXPECT_EQ(back.PutApplType, md.PutApplType);
        EXPECT_EQ(std::string(back.PutApplName, 28), std::string(md.PutApplName, 28));
        EXPECT_EQ(std::string(back.PutDate, 8), "20261222");
        EXPECT_EQ(std::string(back.PutTime, 8), "07153012");
        EXPECT_EQ(std::string(back.ApplOriginData, 4), std::string(md.ApplOriginData, 4));
    }
}

struct ContentTypeRow {
    const char *what;
    const char *format;
    MQLONG ccsid;
    const char *contentType;
};

std::ostream &operator<<(std::ostream &out, const ContentTypeRow &row)
{
    return out << row.what;
}

class ContentType : public testing::TestWithParam<ContentTypeRow> {};

TEST_P(ContentType, FollowsFormatAndCharacterSet)
{
    MQMD md = MQMD_DEFAULT;
    memcpy(md.Format, GetParam().format, 8);
    md.CodedCharSetId = GetParam().ccsid;
    md.Priority = 0;
    md.Persistence = 0;
    pn_message_t *message = pn_message();
    amqp::descriptorToMessage(md, "", amqp::MessageForm::INTEROPERABLE, message);
    EXPECT_STREQ(pn_message_get_content_type(message), GetParam().contentType);
    EXPECT_EQ(pn_message_get_reply_to(message), nullptr);
    pn_message_free(message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ContentType,
    testing::Values(
        ContentTypeRow{"string_utf8", MQFMT_STRING, 1208, "text/plain; charset=utf-8"},
        ContentTypeRow{"string_latin1", MQFMT_STRING, 819, "text/plain; charset=iso-8859-1"},
        ContentTypeRow{"string_ascii", MQFMT_STRING, 367, "text/plain; charset=us-ascii"},
        ContentTypeRow{"string_utf16_big_endian", MQFMT_STRING, 1200,
                       "text/plain; charset=utf-16be"},
        ContentTypeRow{"string_ebcdic", MQFMT_STRING, 37, "text/plain; charset=ibm037"},
        // A CCSID without a charset name goes as bytes.
        ContentTypeRow{"string_without_a_name", MQFMT_STRING, 1047, "application/octet-stream"},
        ContentTypeRow{"none_utf8", MQFMT_NONE, 1208, "application/octet-stream"},
        ContentTypeRow{"none_latin1", MQFMT_NONE, 819, "application/octet-stream"}),
    [](const testing::TestParamInfo<ContentTypeRow> &info) {
        return std::string(info.param.what);
    });

TEST(MessageMap, NoExpiryNoCorrelationSendsNeither)
{
    MQMD md = MQMD_DEFAULT;
    md.Priority = 0;
    md.Persistence = 0;
    pn_message_t *message = pn_message();
    amqp::descriptorToMessage(md, "", amqp::MessageForm::INTEROPERABLE, message);
    EXPECT_EQ(pn_message_get_ttl(message), 0u);
    EXPECT_EQ(pn_message_get_correlation_id(message).type, PN_NULL);
    EXPECT_FALSE(pn_message_is_durable(message));
    pn_message_free(message);
}

TEST(MessageMap, ForeignMessageGetsDefaults)
{
    pn_message_t *message = pn_message();
    pn_msgid_t id;
    id.type = PN_STRING;
    id.u.as_bytes = pn_bytes(5, "abcde");
    pn_message_set_id(message, id);
    MQMD md;
    amqp::Unheld unheld;
    amqp::messageToDescriptor(message, &md, &unheld);
    pn_message_free(message);
    EXPECT_EQ(md.MsgType, MQMT_DATAGRAM);
    EXPECT_EQ(md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(md.Priority, 4);
    EXPECT_EQ(md.Persistence, MQPER_NOT_PERSISTENT);
    EXPECT_EQ(memcmp(md.MsgId, "abcde\0\0\0", 8), 0);
    EXPECT_EQ(std::string(md.Format, 8), std::string(MQFMT_NONE));
}

// --- MQCONN refusals before the network ----------------------------------------

struct ConnectRow {
    const char *what;
    int passwordMode; // 0: no password file at all
    int definitionMode;
    const char *extraLine;
    long reason;
};

std::ostream &operator<<(std::ostream &out, const ConnectRow &row)
{
    return out << row.what;
}

class ConnectBeforeNetwork : public testing::TestWithParam<ConnectRow> {};

TEST_P(ConnectBeforeNetwork, Refuses)
{
    const ConnectRow &row = GetParam();
    DefinitionRoot root;
    std::string password = root.path() + "/absent.password";
    if (row.passwordMode != 0)
        password = root.secretFile("hub.password", "secret\n", row.passwordMode);
    // Nothing listens there: a code other than 2538 shows the check came first.
    std::vector<std::string> lines = {"urls=amqp://127.0.0.1:1", "user=app",
                                      "password-file=" + password};
    if (row.extraLine != nullptr)
        lines.push_back(row.extraLine);
    root.define("HUB", lines);
    chmod((root.path() + "/HUB/qmgr.conf").c_str(), static_cast<mode_t>(row.definitionMode));
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), row.reason) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectBeforeNetwork,
    testing::Values(ConnectRow{"reaches_the_network", 0600, 0600, nullptr, 2538},
                    ConnectRow{"password_file_missing", 0, 0600, nullptr, 2035},
                    ConnectRow{"password_file_group_readable", 0640, 0600, nullptr, 2035},
                    ConnectRow{"password_file_world_readable", 0644, 0600, nullptr, 2035},
                    ConnectRow{"definition_writable_by_others", 0600, 0666, nullptr, 2035},
                    ConnectRow{"definition_damaged", 0600, 0600, "colour=blue", 2539}),
    [](const testing::TestParamInfo<ConnectRow> &info) { return std::string(info.param.what); });

TEST(ConnectBeforeNetworkName, DefinitionOfAnotherNameIsNoManager)
{
    DefinitionRoot root;
    root.define("HUB", {"urls=amqp://127.0.0.1:1"});
    // The folder says HUB; its file says OTHER.
    writeFile(root.path() + "/HUB/qmgr.conf", "name=OTHER\ntype=amqp\nurls=amqp://127.0.0.1:1\n");
    chmod((root.path() + "/HUB/qmgr.conf").c_str(), 0600);
    ProcessResult run =
        runBrenquil(root, {"-f", root.dataFile("data", 10), "-m", "HUB", "-q", "q.small"});
    // A folder whose definition records another name is damaged, as a
    // local manager's copied folder is: a resource problem.
    EXPECT_EQ(reasonOf(run.out, "MQCONN"), 2102) << run.out;
}

} // namespace
