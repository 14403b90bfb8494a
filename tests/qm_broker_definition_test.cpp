// brenquil-qm on broker definitions, without a broker: what create writes
// and refuses, how list tells the kinds apart, and that the commands of
// local managers refuse a broker definition.
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The password that the fixture puts in its file. qm() searches the output of the commands it runs
// for this text, so it must be a string that no ordinary message contains.
const std::string SECRET = "s3cr3t-never-shown";

// Runs the real brenquil-qm program against a root folder inside a scratch folder, so tests
// neither see each other's managers nor touch those of the machine. Tests judge it by exit status,
// by exact output and by the files it leaves under the root.
class BrokerDefinition : public ::testing::Test {
  protected:
    ScratchFolder folder;
    // Members are initialised in the order they are declared, so folder must stay ahead of root
    // and passwordFile, which use it. The root is only a path here: the first successful create
    // makes the folder.
    std::string root = folder.file("qmgrs");
    std::string passwordFile = folder.file("hub.secret");

    void SetUp() override
    {
        writeFile(passwordFile, SECRET + "\n");
        // Create refuses a password file that group or others may access, so without this chmod
        // the result would depend on the umask.
        ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
    }

    // Adds the program name as argv[0] and passes the root through the environment. Both output
    // streams are then searched for the password, so every test that goes through here checks for
    // a leak as well. Calls to runProcess that bypass it lack that check.
    ProcessResult qm(std::vector<std::string> args)
    {
        args.insert(args.begin(), "brenquil-qm");
        ProcessResult result = runProcess(BRENQUIL_QM_BINARY, args, {"BRENQUIL_QM_ROOT=" + root});
        EXPECT_EQ(result.out.find(SECRET), std::string::npos) << "the password was printed";
        EXPECT_EQ(result.err.find(SECRET), std::string::npos) << "the password was printed";
        return result;
    }
    // For set-up steps that must succeed. It returns void because gtest's ASSERT macros can only
    // be used in such functions.
    void qmOk(const std::vector<std::string> &args)
    {
        ProcessResult r = qm(args);
        ASSERT_TRUE(r.exited && r.status == 0) << testing::PrintToString(args) << ": " << r.err;
    }
    // Builds the arguments without running them, so a test can append options first. The order
    // matters: the racing test replaces element 3, the list of URLs.
    std::vector<std::string> createHub(const std::string &name = "ORDERS.HUB")
    {
        return {"create",
                name,
                "--amqp",
                "amqps://broker1:5671,amqps://broker2:5671",
                "--user",
                "app",
                "--password-file",
                passwordFile,
                "--default-persistence",
                "yes"};
    }
    // A CA certificate (PEM) of the test's own.
    std::string certificate(const std::string &name)
    {
        // The key is written beside the certificate as name.key and is not encrypted, so openssl
        // asks no question. A failure is recorded with EXPECT because this function returns a
        // value, which ASSERT does not allow.
        std::string path = folder.file(name);
        ProcessResult made =
            runProcess("/usr/bin/openssl", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                            folder.file(name + ".key"), "-out", path, "-days", "2",
                                            "-subj", "/CN=brenquil test CA"});
        EXPECT_EQ(made.status, 0) << made.err;
        return path;
    }
    mode_t modeOf(const std::string &path)
    {
        struct stat info;
        // lstat looks at the entry itself, so a link in place of the file would show its own mode.
        // The mask 07777 drops the file type and keeps the permissions with the setuid, setgid and
        // sticky bits.
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
};

TEST_F(BrokerDefinition, CreateWritesAPrivateDefinitionThatKeepsOnlyThePasswordPath)
{
    // A local manager is made first, so that the listing further down holds one entry of each
    // kind.
    qmOk({"create", "LOCAL.QM"});
    std::vector<std::string> args = createHub();
    for (const char *extra : {"--ca", "ca.pem", "--address", "/amq/queue/{queue}",
                              "--default-priority", "7", "--max-msg-length", "4096", "--ccsid",
                              "819", "--connect-timeout", "1500", "--settle-timeout", "9000"})
        args.emplace_back(extra);
    certificate("ca.pem");
    // Run from the scratch folder so that ca.pem is a relative path.
    ProcessResult created =
        runProcess("/bin/sh",
                   [&] {
                       // In the script $0 is the second "sh" and $1 is the scratch folder. After
                       // the shift, "$@" is the program followed by its arguments. exec replaces
                       // the shell, so the status that comes back is the program's own.
                       std::vector<std::string> argv = {
                           "sh", "-c",          "cd \"$1\" && shift && exec \"$@\"",
                           "sh", folder.path(), BRENQUIL_QM_BINARY};
                       argv.insert(argv.end(), args.begin(), args.end());
                       return argv;
                   }(),
                   {"BRENQUIL_QM_ROOT=" + root});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Broker definition ORDERS.HUB created: 2 URLs.\n");

    // The folder carries the encoded name, in which the dot becomes %2E, while the definition
    // inside keeps the plain name.
    std::string definitionFolder = root + "/ORDERS%2EHUB";
    EXPECT_EQ(modeOf(definitionFolder), 0700u);
    EXPECT_EQ(modeOf(definitionFolder + "/qmgr.conf"), 0600u);
    std::string text = readFile(definitionFolder + "/qmgr.conf");
    // The whole file is compared, so the order of the keys counts too. The CA was given as
    // "ca.pem" but is stored with its full path, since a later command may run from another
    // folder. The message form was not given: create writes its default out.
    EXPECT_EQ(text, "name=ORDERS.HUB\ntype=amqp\nurls=amqps://broker1:5671,amqps://broker2:5671\n"
                    "user=app\npassword-file=" +
                        passwordFile + "\nca=" + folder.file("ca.pem") +
                        "\naddress=/amq/queue/{queue}\ndefault-persistence=yes\n"
                        "default-priority=7\nmax-msg-length=4096\nccsid=819\n"
                        "connect-timeout-ms=1500\nsettle-timeout-ms=9000\n"
                        "message-form=interoperable\n");
    EXPECT_EQ(text.find(SECRET), std::string::npos);

    ProcessResult list = qm({"list"});
    // Names are padded to 48 columns: 8 + 40 for LOCAL.QM and 10 + 38 for ORDERS.HUB. The maximum
    // length shown for the local manager is the default of 100 MiB, 100 * 1024 * 1024 bytes.
    EXPECT_EQ(list.out, std::string("LOCAL.QM") + std::string(40, ' ') +
                            " local running max-msg-length=104857600\n" + "ORDERS.HUB" +
                            std::string(38, ' ') +
                            " broker amqps://broker1:5671,amqps://broker2:5671 user=app\n");
    ProcessResult shown = qm({"list", "ORDERS.HUB"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("ORDERS.HUB is a broker definition"), std::string::npos);
    EXPECT_NE(shown.out.find("password-file=" + passwordFile + "\n"), std::string::npos);
    EXPECT_NE(shown.out.find("message-form=interoperable\n"), std::string::npos);
}

// Runs a table of refused creates. Status 2 stands for arguments that are wrong in themselves, and
// status 1 for arguments that fail on what is on disk: an unreadable or unsuitable file, or a name
// already in use.
TEST_F(BrokerDefinition, CreateRefusesWhatCannotWorkAndLeavesNothingBehind)
{
    qmOk({"create", "TAKEN"});
    std::string open = folder.file("open.secret");
    writeFile(open, SECRET);
    std::string missing = folder.file("missing.secret");
    std::string notPem = folder.file("not.pem");
    writeFile(notPem, "not a certificate\n");
    std::string headerOnly = folder.file("header.pem");
    // The opening line alone is not a certificate. This case keeps the check from being satisfied
    // by finding that marker.
    writeFile(headerOnly, "-----BEGIN CERTIFICATE-----\n");
    // One byte more than a password file may hold.
    std::string large = folder.file("large.secret");
    // The password and its newline are counted in, so the file comes to exactly 4097 bytes, the
    // size that the expected message names.
    writeFile(large, SECRET + "\n" + std::string(4097 - SECRET.size() - 1, '#'));
    ASSERT_EQ(chmod(large.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::string url = "amqp://127.0.0.1:5672";
    const Case cases[] = {
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password", SECRET},
         2,
         "never given on the command line"},
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password-file", open},
         1,
         "has mode 0644"},
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password-file", missing},
         1,
         "cannot read the password file"},
        {{"create", "HUB", "--amqp", url, "--user", "app"}, 2, "go together"},
        {{"create", "HUB", "--amqp", url, "--password-file", passwordFile}, 2, "go together"},
        {{"create", "HUB", "--amqp", "amqp://app:" + SECRET + "@host"}, 2, "--password-file"},
        {{"create", "HUB", "--amqp", "http://host:80"}, 2, "amqp://"},
        {{"create", "HUB", "--amqp", "amqp://host:99999"}, 2, "port"},
        {{"create", "HUB", "--amqp", url + ","}, 2, "URL"},
        {{"create", "HUB", "--amqp", url, "--address", "/amq/queue/"}, 2, "{queue}"},
        {{"create", "HUB", "--amqp", url, "--default-priority", "10"}, 2, "0 to 9"},
        {{"create", "HUB", "--amqp", url, "--default-persistence", "maybe"}, 2, "yes or no"},
        {{"create", "HUB", "--amqp", url, "--ccsid", "0"}, 2, "--ccsid"},
        {{"create", "HUB", "--amqp", url, "--connect-timeout", "0"}, 2, "milliseconds"},
        {{"create", "HUB", "--amqp", url, "--settle-timeout", "1s"}, 2, "milliseconds"},
        {{"create", "HUB", "--amqp", url, "--ca", missing}, 1, "cannot read"},
        {{"create", "HUB", "--amqp", url, "--ca", notPem}, 1, "holds no PEM certificate"},
        {{"create", "HUB", "--amqp", url, "--ca", headerOnly}, 1, "holds no PEM certificate"},
        {{"create", "HUB", "--amqp", url, "--ca", passwordFile}, 1, "holds no PEM certificate"},
        {{"create", "HUB", "--amqp", url, "--user", "app", "--password-file", large},
         1,
         "holds 4097 bytes"},
        {{"create", "HUB", "--amqp", "amqp://broker1:5672", "--user", "app", "--password-file",
          passwordFile},
         2,
         "would send its password in the clear over amqp:// to a host beyond the loopback: use "
         "amqps://, or give --allow-plaintext-password"},
        {{"create", "HUB", "--amqp", url, "--message-form", "jms"}, 2, "interoperable"},
        {{"create", "HUB", "--amqp"}, 2, "needs a value"},
        {{"create", "bad name", "--amqp", url}, 2, "not a valid queue manager name"},
        {{"create", "TAKEN", "--amqp", url}, 1, "exists"},
    };
    // The whole table runs once, under mode 0644. The other three modes repeat only the case about
    // the mode of the password file: group read and write, others read, and group write each have
    // to be refused on their own.
    for (mode_t mode : {0644, 0660, 0604, 0620}) {
        ASSERT_EQ(chmod(open.c_str(), mode), 0);
        for (const Case &c : cases) {
            if (c.says.rfind("has mode", 0) == 0 && mode != 0644) {
                char text[8];
                // Four octal digits with a leading zero, as the program prints them: 0660 gives
                // "0660".
                snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
                EXPECT_NE(qm(c.args).err.find(std::string("has mode ") + text), std::string::npos);
                continue;
            }
            if (mode != 0644)
                continue;
            ProcessResult r = qm(c.args);
            std::string shown = testing::PrintToString(c.args);
            EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
            // The first newline must also be the last character, so a refusal is exactly one line,
            // with no usage text after it.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
        }
    }
    // Checked after the whole table has run, so it covers every refused create of HUB, including
    // those turned down only after a file had been read.
    EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1) << "a refused create left a folder";
    EXPECT_EQ(qm({"list"}).out.find("broker"), std::string::npos);
}

// A password typed on the command line is refused wherever it stands, and
// no message repeats it.
TEST_F(BrokerDefinition, APasswordArgumentIsRefusedAndNeverRepeated)
{
    qmOk({"create", "QM"});
    const std::string url = "amqp://127.0.0.1:5672";
    // The forms cover the places where a password might be typed: joined with "=", as a separate
    // argument, as the value of another option, glued to the option name, after "--", on a
    // different command, in place of the command, and after an unknown command.
    const std::vector<std::string> cases[] = {
        {"create", "P", "--amqp", url, "--user", "app", "--password=" + SECRET},
        {"create", "P", "--amqp", url, "--user", "app", "--password", SECRET},
        {"create", "P", "--amqp", url, "--user", "--password=" + SECRET},
        {"create", "P", "--amqp", url, "--user", "app", "--password-file=" + passwordFile,
         "--password" + SECRET},
        {"create", "--", "P", "--password=" + SECRET},
        {"get", "QM", "Q", "--output", "x", "--password=" + SECRET},
        {"--password=" + SECRET},
        {"frobnicate", "--password=" + SECRET},
    };
    for (const auto &args : cases) {
        ProcessResult r = qm(args);
        std::string shown = args[0] + " ... " + std::to_string(args.size());
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
        // All forms get the same advice, even where another error, such as the unknown command,
        // could have been reported first.
        EXPECT_NE(r.err.find("a password is never given on the command line: put it in a file "
                             "of mode 0600 and give --password-file FILE"),
                  std::string::npos)
            << shown << ": " << r.err;
        // The argument must not be quoted back at all, not even its option part.
        EXPECT_EQ(r.err.find("--password="), std::string::npos) << shown << ": " << r.err;
    }
    // A URL with credentials typed where a name goes is repeated masked.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"create", "amqp://app:" + SECRET + "@host"},
          {"create", "P", "amqp://app:" + SECRET + "@host"}}) {
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("'amqp://***@host'"), std::string::npos) << r.err;
    }
    EXPECT_EQ(access((root + "/P").c_str(), F_OK), -1) << "nothing was created";
}

// A URL with credentials in a hand-edited definition: whatever shows it
// shows its host and port, and stars for its user information.
TEST_F(BrokerDefinition, AUrlFromADefinitionIsShownWithoutItsUserInformation)
{
    qmOk(createHub("HUB"));
    std::string config = readFile(root + "/HUB/qmgr.conf");
    size_t urls = config.find("urls=");
    // Replaces the urls line up to its newline and leaves the other keys alone. Create refuses a
    // URL with credentials, so editing the file is the way to get one into a definition.
    config.replace(urls, config.find('\n', urls) - urls,
                   "urls=amqps://broker1:5671,amqp://app:" + SECRET + "@host:5760");
    writeFile(root + "/HUB/qmgr.conf", config);
    ASSERT_EQ(chmod((root + "/HUB/qmgr.conf").c_str(), 0600), 0);
    const std::vector<std::string> commands[] = {
        {"list"},
        {"list", "HUB"},
        {"get", "HUB", "Q", "--output", folder.file("out")},
    };
    for (const auto &args : commands) {
        ProcessResult r = qm(args);
        // Output and errors are joined because list shows the URL in its listing, while get names
        // it in an error message.
        std::string said = r.out + r.err;
        EXPECT_NE(said.find("amqp://***@host:5760"), std::string::npos) << args[0] << ": " << said;
        // The user name has to be hidden along with the password. The colon keeps this search from
        // matching the separate "user=app" entry, which may be shown.
        EXPECT_EQ(said.find("app:"), std::string::npos) << args[0] << ": " << said;
    }
}

// A hand-edited list whose password holds a comma: list, get and put show
// no byte of the user information, whichever URL they stop at, and list
// and get show the URL masked.
TEST_F(BrokerDefinition, AUrlListWhosePasswordHoldsACommaShowsNoneOfIt)
{
    qmOk(createHub("HUB"));
    std::string config = readFile(root + "/HUB/qmgr.conf");
    size_t urls = config.find("urls=");
    std::string input = folder.file("input");
    writeFile(input, "x");
    for (const char *list :
         {"amqp://app:Pw1part,Pw2part@host:5672", "amqps://broker1,amqp://app:Pw1part,Pw2part@h:1",
          "amqp://app:Pw1part,amqp://Pw2part@host"}) {
        SCOPED_TRACE(list);
        std::string edited = config;
        edited.replace(urls, edited.find('\n', urls) - urls, std::string("urls=") + list);
        writeFile(root + "/HUB/qmgr.conf", edited);
        ASSERT_EQ(chmod((root + "/HUB/qmgr.conf").c_str(), 0600), 0);
        const std::vector<std::string> commands[] = {
            {"list"},
            {"list", "HUB"},
            {"get", "HUB", "Q", "--output", folder.file("out")},
            {"put", "HUB", "Q", input},
        };
        for (const auto &args : commands) {
            ProcessResult r = qm(args);
            std::string said = r.out + r.err;
            // put says only that it cannot connect (2539).
            if (args[0] != "put") {
                EXPECT_NE(said.find("***@"), std::string::npos) << args[0] << ": " << said;
            }
            for (const char *secret : {"app", "Pw1part", "Pw2part"})
                EXPECT_EQ(said.find(secret), std::string::npos) << args[0] << ": " << said;
        }
    }
}

// put --correlation-id takes an AMQP id back as get --json shows one; what
// is none is a usage error, before any connection.
TEST_F(BrokerDefinition, PutRefusesACorrelationIdThatIsNoAmqpId)
{
    qmOk(createHub("HUB"));
    std::string input = folder.file("input");
    writeFile(input, "x");
    const struct {
        std::string id;
        const char *says;
    } cases[] = {
        {"uuid:c0ffee00-1234-5678-9abc-def01234567", "--correlation-id uuid: takes 8-4-4-4-12"},
        {"ulong:18446744073709551616", "--correlation-id ulong: takes a number from 0 to"},
        {"binary:abc", "--correlation-id binary: takes hex digits, two for each byte"},
        {"string:caf\xe9", "--correlation-id string: takes UTF-8 text"},
        {"symbol:x", "--correlation-id takes the 48 hex digits of a CorrelId, a text of 1 to 24 "
                     "characters without blanks or colons, or for a broker definition an AMQP id "
                     "as TYPE:VALUE"},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm({"put", "HUB", "Q", input, "--correlation-id", c.id});
        EXPECT_EQ(r.status, 2) << c.id << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.id << ": " << r.err;
        EXPECT_EQ(r.err.find("connect"), std::string::npos) << "refused before connecting";
    }
}

TEST_F(BrokerDefinition, CommandsOfLocalManagersSayItIsABrokerDefinition)
{
    qmOk(createHub("HUB"));
    const std::vector<std::string> localOnly[] = {
        {"define", "HUB", "Q"},
        {"clear", "HUB", "Q"},
        {"start", "HUB"},
        {"stop", "HUB"},
    };
    for (const auto &args : localOnly) {
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, "brenquil-qm: HUB is a broker definition: this command works on local "
                         "queue managers only\n")
            << args[0];
    }
    // Said with why, for the broker's own queue names too.
    for (const char *queue : {"Q", "order-events"}) {
        ProcessResult browse = qm({"browse", "HUB", queue});
        EXPECT_EQ(browse.status, 1);
        EXPECT_EQ(browse.err,
                  "brenquil-qm: HUB is a broker definition: this command works on local "
                  "queue managers only; a broker shows no message without taking it (RabbitMQ "
                  "3.10 neither browses nor counts a queue over AMQP 1.0): use get\n");
        ProcessResult depth = qm({"depth", "HUB", queue});
        EXPECT_EQ(depth.status, 1);
        EXPECT_EQ(depth.err, "brenquil-qm: HUB is a broker definition: this command works on "
                             "local queue managers only; a broker tells no queue's depth over "
                             "AMQP 1.0 (RabbitMQ 3.10 neither browses nor counts a queue so)\n");
    }
    // Nothing of a local manager grew inside the definition's folder.
    EXPECT_EQ(access((root + "/HUB/queues").c_str(), F_OK), -1);
    EXPECT_EQ(readFile(root + "/HUB/qmgr.conf").find("state="), std::string::npos);
}

TEST_F(BrokerDefinition, DeleteRemovesTheDefinitionAndItsDefaultMark)
{
    qmOk({"create", "LOCAL.QM"});
    std::vector<std::string> args = createHub("HUB");
    args.emplace_back("--default");
    ProcessResult created = qm(args);
    EXPECT_EQ(created.out, "Broker definition HUB created as the default: 2 URLs.\n");
    // The default is kept as a one-line file in the root that holds the plain name. Encoded folder
    // names do not begin with a dot, so no manager can collide with it.
    EXPECT_EQ(readFile(root + "/.default"), "HUB\n");
    ProcessResult deleted = qm({"delete", "HUB"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "Broker definition HUB deleted.\n");
    EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1);
    // The mark has to go together with the definition, or it would name a manager that no longer
    // exists.
    EXPECT_EQ(access((root + "/.default").c_str(), F_OK), -1);
    EXPECT_EQ(qm({"list"}).out.find("HUB"), std::string::npos);
    EXPECT_NE(qm({"list"}).out.find("LOCAL.QM"), std::string::npos);
    // A second delete must fail and not pass quietly, as the name is no longer known.
    EXPECT_NE(qm({"delete", "HUB"}).status, 0);
    // The password file is the operator's: it stays.
    EXPECT_EQ(readFile(passwordFile), SECRET + "\n");
    // A name that was a broker definition can be a local manager again.
    qmOk({"create", "HUB"});
    EXPECT_NE(qm({"list"}).out.find(" local running"), std::string::npos);
}

// An application that names no manager may reach a broker as well.
TEST_F(BrokerDefinition, ABrokerDefinitionMayBeTheDefault)
{
    qmOk({"create", "LOCAL.QM", "--default"});
    qmOk(createHub("HUB"));
    // The steps run in order and build on each other: the first moves the default away from
    // LOCAL.QM, the second reads it back, and the third repeats the change, which succeeds with a
    // different message.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        {{"default", "HUB"}, "Broker definition HUB is the default.\n"},
        {{"default"}, "HUB\n"},
        {{"default", "HUB"}, "Broker definition HUB is already the default.\n"},
    };
    for (const auto &s : steps) {
        ProcessResult r = qm(s.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(s.args) << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << testing::PrintToString(s.args);
    }
    std::string listed = qm({"list"}).out;
    EXPECT_NE(listed.find(" user=app default\n"), std::string::npos) << listed;
    // Only one entry may carry the mark, so the local manager's line must have lost it.
    EXPECT_EQ(listed.find("max-msg-length=104857600 default"), std::string::npos) << listed;
}

TEST_F(BrokerDefinition, RacingCreatesOfOneNameLeaveOneWholeDefinition)
{
    const int racers = 8;
    // Sized before any thread starts. Each thread then writes its own element and the vector does
    // not grow, so no lock is needed.
    std::vector<ProcessResult> results(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; i++) {
        // i is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, i] {
            std::vector<std::string> args = createHub("RACE");
            // Each racer its own URL, to tell which one won.
            args[3] = "amqps://racer" + std::to_string(i) + ":5671";
            results[i] = qm(args);
        });
    }
    for (std::thread &t : threads)
        t.join();
    // -1 means that no winner has been seen yet. A second success would find it already set, and
    // no success at all fails the assertion after the loop.
    int won = -1;
    for (int i = 0; i < racers; i++) {
        if (results[i].status == 0) {
            EXPECT_EQ(won, -1) << "two creates of one name succeeded";
            won = i;
        } else {
            EXPECT_NE(results[i].err.find("exists"), std::string::npos) << results[i].err;
        }
    }
    ASSERT_NE(won, -1);
    std::string text = readFile(root + "/RACE/qmgr.conf");
    // The file must hold the URL of the very process that reported success, which rules out a
    // loser overwriting the winner's definition.
    EXPECT_NE(text.find("urls=amqps://racer" + std::to_string(won) + ":5671\n"), std::string::npos)
        << text;
    // Nothing half-built is left beside it.
    ProcessResult hidden = runProcess("/bin/sh", {"sh", "-c", "ls -A \"$0\"", root});
    EXPECT_EQ(hidden.out, "RACE\n");
}

TEST_F(BrokerDefinition, APlantedSymlinkIsNeitherFollowedNorRemovedThrough)
{
    // Another user's folder holding a definition, linked in under the root.
    std::string elsewhere = folder.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // The content is a well-formed definition, so whatever refuses it must be objecting to the
    // link and not to the text.
    writeFile(elsewhere + "/qmgr.conf", "name=EVIL\ntype=amqp\nurls=amqp://127.0.0.1:5672\n");
    // This create makes the root folder, which has to exist before a link can be put into it.
    qmOk({"create", "OTHER"});
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/EVIL").c_str()), 0);
    // Reported as what it is, never read as a definition.
    std::string listed = qm({"list"}).out;
    size_t evil = listed.find("EVIL");
    ASSERT_NE(evil, std::string::npos) << listed;
    // Only the line of EVIL is searched, from its name to the newline, so that a word from another
    // entry cannot satisfy the check.
    EXPECT_NE(listed.substr(evil, listed.find('\n', evil) - evil).find("damaged"),
              std::string::npos)
        << listed;
    ProcessResult get = qm({"get", "EVIL", "Q", "--output", folder.file("out")});
    EXPECT_NE(get.status, 0);
    EXPECT_NE(get.err.find("not a folder"), std::string::npos) << get.err;
    EXPECT_NE(qm({"delete", "EVIL"}).status, 0);
    // The first ten characters are "name=EVIL" and its newline. Finding them still there shows
    // that delete did not reach through the link.
    EXPECT_EQ(readFile(elsewhere + "/qmgr.conf").substr(0, 10), "name=EVIL\n");
}

// Each damage says what it is, in the same words wherever it shows, with
// MQCONN's 2539: a key the kind does not know, CRLF line ends, the type
// written in capitals.
TEST_F(BrokerDefinition, DamagedDefinitionIsReportedAndCanStillBeDeleted)
{
    struct Case {
        std::string content;
        std::string why;
    };
    // Each reason is the exact text expected in brackets, both from get and from list. The first
    // one also counts lines: the unknown key is the fourth.
    const Case cases[] = {
        {"name=HUB\ntype=amqp\nurls=amqp://h\nsurprise=1\n",
         "qmgr.conf is damaged: unknown key surprise on line 4"},
        {"name=HUB\r\ntype=amqp\r\nurls=amqp://h\r\n",
         "qmgr.conf is damaged: line 1 ends in a carriage return (the file has CRLF line ends)"},
        {"name=HUB\ntype=AMQP\nurls=amqp://h\n", "qmgr.conf is damaged: type AMQP is written amqp"},
    };
    writeFile(folder.file("data"), "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Each round starts from a definition made by create and ends by deleting it, so the same
        // name is free again for the next case.
        qmOk(createHub("HUB"));
        writeFile(root + "/HUB/qmgr.conf", c.content);
        ProcessResult get = qm({"get", "HUB", "Q", "--output", folder.file("out")});
        EXPECT_EQ(get.status, 1);
        EXPECT_EQ(get.err,
                  "brenquil-qm: queue manager HUB: damaged broker definition (" + c.why + ")\n");
        EXPECT_EQ(qm({"list"}).out,
                  "HUB" + std::string(45, ' ') + " broker damaged (" + c.why + ")\n");
        // The same damage seen from the program that puts messages: the connection must fail with
        // completion code 2 and reason 2539, and not look like an unknown manager.
        ProcessResult put = runProcess(
            BRENQUIL_BINARY, {"brenquil", "-f", folder.file("data"), "-m", "HUB", "-q", "Q"},
            {"BRENQUIL_QM_ROOT=" + root});
        EXPECT_NE(put.out.find("MQCONN ended with cc 2 rc 2539\n"), std::string::npos) << put.out;
        // Delete has to work although the content cannot be parsed. Otherwise a damaged definition
        // would have to be removed by hand.
        ProcessResult deleted = qm({"delete", "HUB"});
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        EXPECT_EQ(deleted.out, "Broker definition HUB deleted.\n");
        EXPECT_EQ(access((root + "/HUB").c_str(), F_OK), -1);
    }
}

// A login over amqp:// sends the password in the clear: create refuses it
// beyond the loopback unless told, and list marks every definition that
// does so, those made before the refusal too.
TEST_F(BrokerDefinition, APasswordGoesInTheClearOnlyWhereTheOperatorSaidSo)
{
    struct Case {
        std::string urls;
        bool user;
        bool allowed;
        int status;
        bool marked;
    };
    const Case cases[] = {
        {"amqp://127.0.0.1:5672", true, false, 0, false},
        {"amqp://127.9.9.9", true, false, 0, false},
        {"amqp://localhost:5672", true, false, 0, false},
        {"amqp://[::1]:5672", true, false, 0, false},
        {"amqps://broker1:5671", true, false, 0, false},
        {"amqp://broker1:5672", false, false, 0, false},
        {"amqp://broker1:5672", true, false, 2, false},
        {"amqps://broker1,amqp://10.1.2.3", true, false, 2, false},
        {"amqp://broker1:5672", true, true, 0, true},
    };
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.urls + (c.user ? " with a user" : "") + (c.allowed ? ", allowed" : ""));
        // Each case gets a name of its own, because the definitions stay in place and the listing
        // grows from case to case.
        std::string name = "HUB" + std::to_string(++made);
        std::vector<std::string> args = {"create", name, "--amqp", c.urls};
        if (c.user)
            args.insert(args.end(), {"--user", "app", "--password-file", passwordFile});
        if (c.allowed)
            args.emplace_back("--allow-plaintext-password");
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find("in the clear"), std::string::npos) << r.err;
            continue;
        }
        std::string listed = qm({"list"}).out;
        // The blank after the name ends it, so a short name cannot match the start of a longer
        // one. The listing is then cut down to this one line, since a marked neighbour must not
        // count.
        size_t line = listed.find(name + " ");
        ASSERT_NE(line, std::string::npos) << listed;
        listed = listed.substr(line, listed.find('\n', line) - line);
        // Compares found with expected, so the mark is required where it belongs and also
        // forbidden elsewhere. The next check holds the detailed listing to the same rule.
        EXPECT_EQ(listed.find(" password-in-clear") != std::string::npos, c.marked) << listed;
        EXPECT_EQ(qm({"list", name}).out.find("The password goes in the clear") !=
                      std::string::npos,
                  c.marked);
    }
    // As release 1.2.1 wrote one: it keeps connecting, and list says so.
    std::string old = root + "/OLD";
    // The definition is written by hand because create would refuse it without the extra option. A
    // missing permission must not make it unusable: it is listed as usual, with the mark.
    ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
    writeFile(old + "/qmgr.conf", "name=OLD\ntype=amqp\nurls=amqp://broker.example:5672\nuser=app\n"
                                  "password-file=" +
                                      passwordFile + "\n");
    ASSERT_EQ(chmod((old + "/qmgr.conf").c_str(), 0600), 0);
    EXPECT_NE(
        qm({"list"}).out.find(" broker amqp://broker.example:5672 user=app password-in-clear\n"),
        std::string::npos);
    ProcessResult shown = qm({"list", "OLD"});
    // This file has no message-form line, and that reads as "original", whereas create writes
    // "interoperable" when nothing is given. A change to the default for new definitions must not
    // change what an old file means.
    EXPECT_NE(shown.out.find("message-form=original\n"), std::string::npos) << shown.out;
    // Given, the original form is written as such.
    qmOk({"create", "KEPT", "--amqp", "amqps://broker1", "--message-form", "original"});
    EXPECT_NE(readFile(root + "/KEPT/qmgr.conf").find("\nmessage-form=original\n"),
              std::string::npos);
}

TEST_F(BrokerDefinition, HelpOfCreateAndGetShowTheBrokerOptions)
{
    ProcessResult create = qm({"create", "--help"});
    // The options are looked up together with their value names, so a change to the wording of the
    // help has to be made here as well.
    for (const char *option :
         {"--amqp URL[,URL...]", "--password-file FILE", "--ca FILE", "--address TEMPLATE",
          "--connect-timeout MS", "--settle-timeout MS", "--ccsid N", "--default-priority 0-9",
          "--allow-plaintext-password", "--message-form interoperable|original"})
        EXPECT_NE(create.out.find(option), std::string::npos) << option;
    for (const char *option : {"--wait SECONDS", "--reject"})
        EXPECT_NE(qm({"get", "--help"}).out.find(option), std::string::npos) << option;
}

} // namespace

namespace {

class BrokerAlter : public BrokerDefinition {
  protected:
    std::string conf() { return readFile(root + "/HUB/qmgr.conf"); }
    ino_t inodeOf(const std::string &path)
    {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        return info.st_ino;
    }
    // A private copy of the password file, under another name.
    std::string secret(const std::string &name, mode_t mode = 0600)
    {
        std::string path = folder.file(name);
        writeFile(path, SECRET + "\n");
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // A self-signed client certificate and its key, private.
    void identity(const std::string &name, const std::vector<std::string> &keyOptions = {"-nodes"})
    {
        std::vector<std::string> argv = {"openssl",
                                         "req",
                                         "-x509",
                                         "-newkey",
                                         "ec",
                                         "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1",
                                         "-keyout",
                                         folder.file(name + ".key"),
                                         "-out",
                                         folder.file(name + ".pem"),
                                         "-days",
                                         "2",
                                         "-subj",
                                         "/CN=brenquil client"};
        argv.insert(argv.end(), keyOptions.begin(), keyOptions.end());
        ProcessResult made = runProcess("/usr/bin/openssl", argv);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(chmod(folder.file(name + ".key").c_str(), 0600), 0);
    }
};

// The lines of a qmgr.conf, each key to its value.
std::map<std::string, std::string> linesOf(const std::string &text)
{
    std::map<std::string, std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        lines[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST_F(BrokerAlter, EachSettingChangesAloneAndAlterSaysWhatChanged)
{
    qmOk(createHub("HUB"));
    certificate("ca2.pem");
    identity("client");
    std::string other = secret("other.secret");
    const struct {
        std::vector<std::string> options;
        std::map<std::string, std::string> now; // "" for a key that goes
        const char *says;
    } cases[] = {
        {{"--amqp", "amqps://b3:5671,amqps://b4"},
         {{"urls", "amqps://b3:5671,amqps://b4"}},
         "  urls: amqps://broker1:5671,amqps://broker2:5671 -> amqps://b3:5671,amqps://b4\n"},
        {{"--user", "ops", "--password-file", other},
         {{"user", "ops"}, {"password-file", other}},
         "  user: app -> ops\n"},
        {{"--ca", folder.file("ca2.pem")}, {{"ca", folder.file("ca2.pem")}}, "  ca: (none) -> "},
        {{"--vhost", "orders/eu"}, {{"vhost", "orders/eu"}}, "  vhost: (none) -> orders/eu\n"},
        {{"--cert", folder.file("client.pem"), "--key", folder.file("client.key")},
         {{"cert", folder.file("client.pem")}, {"key", folder.file("client.key")}},
         "  cert: (none) -> "},
        {{"--address", "/amq/queue/{queue}"},
         {{"address", "/amq/queue/{queue}"}},
         "  address: {queue} -> /amq/queue/{queue}\n"},
        {{"--alias", "ORDER.EVENTS=order-events", "--alias", "DONE=orders.done"},
         {{"aliases", "ORDER.EVENTS=order-events DONE=orders.done"}},
         "  aliases: (none) -> ORDER.EVENTS=order-events DONE=orders.done\n"},
        {{"--alias", "DONE=orders-done", "--remove-alias", "ORDER.EVENTS"},
         {{"aliases", "DONE=orders-done"}},
         "  aliases: ORDER.EVENTS=order-events DONE=orders.done -> DONE=orders-done\n"},
        {{"--default-persistence", "no"}, {{"default-persistence", "no"}}, "yes -> no\n"},
        {{"--default-priority", "4"}, {{"default-priority", "4"}}, "0 -> 4\n"},
        {{"--max-msg-length", "1000"}, {{"max-msg-length", "1000"}}, "104857600 -> 1000\n"},
        {{"--ccsid", "819"}, {{"ccsid", "819"}}, "1208 -> 819\n"},
        {{"--connect-timeout", "700"}, {{"connect-timeout-ms", "700"}}, "5000 -> 700\n"},
        {{"--settle-timeout", "800"}, {{"settle-timeout-ms", "800"}}, "30000 -> 800\n"},
        {{"--message-form", "original"}, {{"message-form", "original"}}, "interoperable -> "},
        {{"--unset", "vhost", "--unset", "aliases"},
         {{"vhost", ""}, {"aliases", ""}},
         "  vhost: orders/eu -> (none)\n"},
        {{"--unset", "cert", "--unset", "key", "--unset", "ca"},
         {{"cert", ""}, {"key", ""}, {"ca", ""}},
         "  ca: "},
    };
    for (const auto &c : cases) {
        std::string what = testing::PrintToString(c.options);
        std::map<std::string, std::string> before = linesOf(conf());
        ino_t inode = inodeOf(root + "/HUB/qmgr.conf");
        std::vector<std::string> args = {"alter", "HUB"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult altered = qm(args);
        ASSERT_EQ(altered.status, 0) << what << altered.err;
        EXPECT_EQ(altered.out.rfind("Broker definition HUB changed:\n", 0), 0U) << altered.out;
        EXPECT_NE(altered.out.find(c.says), std::string::npos) << what << altered.out;
        std::map<std::string, std::string> after = before;
        for (const auto &line : c.now) {
            if (line.second.empty())
                after.erase(line.first);
            else
                after[line.first] = line.second;
        }
        EXPECT_EQ(linesOf(conf()), after) << what << ": every other key as it was";
        EXPECT_NE(inodeOf(root + "/HUB/qmgr.conf"), inode) << what << ": replaced, never edited";
        EXPECT_EQ(modeOf(root + "/HUB/qmgr.conf") & 07777, 0600U);
        // Asked again, nothing is left to change (an alias removed is gone).
        if (std::find(args.begin(), args.end(), "--remove-alias") != args.end())
            continue;
        ProcessResult again = qm(args);
        EXPECT_EQ(again.status, 0) << what;
        EXPECT_EQ(again.out, "Broker definition HUB unchanged.\n") << what;
    }
    ProcessResult listed = qm({"list", "HUB"});
    EXPECT_NE(listed.out.find("user=ops\n"), std::string::npos) << listed.out;
}

// Aliases to queues of the broker's longest names fill a definition past
// what its file may hold: refused before it is written, or the manager
// could never be read again.
TEST_F(BrokerAlter, ADefinitionTooLongForItsFileIsRefusedAndTheOldOneStays)
{
    qmOk(createHub("HUB"));
    std::vector<std::string> aliases;
    const std::string longest(1024, 'q');
    for (int i = 0; i < 64; i++) {
        std::string name = std::to_string(i);
        aliases.push_back("--alias");
        aliases.push_back(std::string(48 - name.size(), 'A') + name + "=" + longest);
    }
    const struct {
        std::vector<std::string> args;
        const char *created; // by create, none by alter
    } cases[] = {
        {{"alter", "HUB"}, "NONE"},
        {{"create", "FULL", "--amqp", "amqps://broker1:5671"}, "FULL"},
    };
    for (const auto &c : cases) {
        std::string before = conf();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), aliases.begin(), aliases.end());
        ProcessResult refused = qm(args);
        EXPECT_EQ(refused.status, 1) << c.args[0] << refused.err;
        EXPECT_NE(refused.err.find("more than the 65536 bytes"), std::string::npos)
            << c.args[0] << refused.err;
        EXPECT_EQ(conf(), before) << c.args[0];
        ProcessResult listed = qm({"list"});
        EXPECT_EQ(listed.out.find("damaged"), std::string::npos) << c.args[0] << listed.out;
        EXPECT_EQ(listed.out.find(c.created), std::string::npos) << c.args[0] << listed.out;
    }
    // Half as many fit, and read back.
    std::vector<std::string> half = {"alter", "HUB"};
    half.insert(half.end(), aliases.begin(), aliases.begin() + 64);
    qmOk(half);
    EXPECT_EQ(qm({"list", "HUB"}).status, 0);
}

TEST_F(BrokerAlter, WhatAConnectionWouldRefuseIsRefusedAndNothingIsWritten)
{
    qmOk(createHub("HUB"));
    qmOk({"create", "PLAIN", "--amqp", "amqp://127.0.0.1"});
    qmOk({"create", "CLEAR", "--amqp", "amqp://broker.example", "--user", "app", "--password-file",
          passwordFile, "--allow-plaintext-password"});
    // Allowed once, its other settings change without asking again.
    qmOk({"alter", "CLEAR", "--ccsid", "819"});
    identity("client");
    identity("locked", {"-passout", "pass:pem-passphrase"});
    std::string open = secret("open.secret", 0644);
    ASSERT_EQ(chmod(folder.file("locked.key").c_str(), 0600), 0);
    std::string notPem = folder.file("not.pem");
    writeFile(notPem, "no certificate here\n");
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"HUB", "--user", "ops", "--password-file", open}, 1, "has mode 0644"},
        {{"HUB", "--ca", notPem}, 1, "holds no PEM certificate"},
        {{"HUB", "--cert", folder.file("client.pem")}, 2, "go together"},
        {{"HUB", "--cert", folder.file("locked.pem"), "--key", folder.file("locked.key")},
         1,
         "holds no unencrypted PEM key"},
        {{"HUB", "--cert", folder.file("client.pem"), "--key", folder.file("locked.key")},
         1,
         "holds no unencrypted PEM key"},
        {{"PLAIN", "--cert", folder.file("client.pem"), "--key", folder.file("client.key")},
         2,
         "no URL is amqps://"},
        {{"HUB", "--amqp", "amqp://127.0.0.1:5672/orders"}, 2, "'/orders' has no place in it"},
        {{"HUB", "--amqp", "amqp://broker.example:5672"}, 2, "in the clear"},
        {{"CLEAR", "--user", "ops", "--password-file", passwordFile}, 2, "in the clear"},
        {{"HUB", "--unset", "user"}, 2, "user and password-file go together"},
        {{"HUB", "--unset", "urls"}, 2, "--unset takes a setting that a definition may be"},
        {{"HUB", "--alias", "order-events=x"}, 2, "--alias takes NAME=QUEUE"},
        {{"HUB", "--alias", "ORDERS"}, 2, "--alias takes NAME=QUEUE"},
        {{"HUB", "--remove-alias", "NONE"}, 2, "there is no alias NONE"},
        {{"HUB", "--vhost", std::string("a\x01", 2)}, 2, "--vhost takes"},
        {{"HUB", "Q", "--ccsid", "819"}, 2, "its queues are the broker's"},
        {{"HUB", "--lock-timeout", "5"}, 2, "serves local queue managers only"},
    };
    for (const auto &c : cases) {
        std::string what = testing::PrintToString(c.args);
        std::string before = conf();
        std::string plainBefore = readFile(root + "/PLAIN/qmgr.conf");
        std::vector<std::string> args = {"alter"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult refused = qm(args);
        EXPECT_EQ(refused.status, c.status) << what << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << what << refused.err;
        EXPECT_EQ(refused.out, "") << what;
        EXPECT_EQ(conf(), before) << what;
        EXPECT_EQ(readFile(root + "/PLAIN/qmgr.conf"), plainBefore) << what;
    }
}

} // namespace
