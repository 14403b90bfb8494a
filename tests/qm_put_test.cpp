// brenquil-qm put on a local queue manager: the status a script reads,
// each refusal's line, every form of input, the descriptor it is given,
// and what --json, --dry-run and a terminal show.
#include "mqirules/properties.h"
#include "qm_fixture.h"

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The tests share one pattern: a table of cases, each run as a separate brenquil-qm process
// against managers set up at the top of the test, then checked by status, by output and by what is
// left on the queue. The fixture's queue Q on QM and its scratch folder serve all of them. Cases
// in a table run one after another on the same managers, so a case that puts something must also
// take it off, or use a queue that no later case looks at.
class Put : public Qm {
  protected:
    // brenquil-qm ARGS with standard input from sh's INPUT ("printf x |").
    ProcessResult qmFed(const std::string &input, const std::vector<std::string> &args)
    {
        // The word after the script becomes $0 and the rest become $@, so the arguments reach the
        // binary unchanged however odd their bytes are. Only INPUT is read as shell text, which is
        // why paths inside it stand in single quotes. "printf x |" gives "printf x | binary put
        // ...", whose status is that of the last command, the binary. "exec <'file';" redirects
        // the shell's own input, which the binary then inherits. An empty INPUT just runs the
        // binary.
        std::vector<std::string> argv = {"sh", "-c", input + " \"$0\" \"$@\"", BRENQUIL_QM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess("/bin/sh", argv, env());
    }
    // Returns the full path, because the refusals and the JSON name an input exactly as it was
    // given and the tests compare with that. A name with a folder in it, such as "src/x", needs
    // that folder made first.
    std::string file(const std::string &name, const std::string &bytes)
    {
        std::string path = folder.file(name);
        writeFile(path, bytes);
        return path;
    }
    // The messages on Q, taken off it in order.
    std::vector<std::string> drained(const std::string &queue = "Q")
    {
        std::vector<std::string> data;
        // The status ends the loop, not the length of what was read, so an empty message counts as
        // one entry "" and an empty queue gives an empty list. The taking is destructive: calling
        // this twice gives the messages once.
        for (;;) {
            ProcessResult r = qm({"get", "QM", queue, "--output", "-"});
            if (r.status != 0)
                break;
            data.push_back(r.out);
        }
        return data;
    }
};

// Three kinds of failure are told apart here: 1 for a put that was refused or an input that could
// not be read, 75 for one worth trying again, and 2 for a command line that is wrong in itself.
TEST_F(Put, ItsStatusSaysWhetherEveryMessageWasPut)
{
    // With a limit of 5 bytes, "one" and "two" (3 bytes) fit and "too long" (8 bytes) does not, so
    // the position of big among the files decides what is put after it.
    qmOk({"define", "QM", "SMALL", "--max-msg-length", "5"});
    qmOk({"create", "STOPPED"});
    // The queue exists on STOPPED, so the stopped manager is the only thing that can refuse the
    // put.
    qmOk({"define", "STOPPED", "Q"});
    qmOk({"stop", "STOPPED"});
    std::string a = file("a", "one");
    std::string big = file("big", "too long");
    std::string c = file("c", "two");
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        // What must be on SMALL after the case, in order. A message put before the refused one
        // stays there: a put of several files is not undone as a whole.
        std::vector<std::string> put; // on SMALL
    } cases[] = {
        {"every message put", {"put", "QM", "SMALL", a, c}, 0, {"one", "two"}},
        {"stops at the first refused", {"put", "QM", "SMALL", a, big, c}, 1, {"one"}},
        {"goes on when asked",
         {"put", "QM", "SMALL", a, big, c, "--keep-going"},
         1,
         {"one", "two"}},
        {"a file that cannot be read", {"put", "QM", "SMALL", folder.file("none"), a}, 1, {}},
        {"no such queue", {"put", "QM", "NONE", a}, 1, {}},
        // Try again later: it may work then.
        {"a stopped manager", {"put", "STOPPED", "Q", a}, 75, {}},
        {"an unknown option", {"put", "QM", "SMALL", a, "--frob"}, 2, {}},
        {"a reply queue's name too long for its field",
         {"put", "QM", "SMALL", a, "--reply-to", std::string(49, 'R')},
         2,
         {}},
        {"a reply manager's name too long for its field",
         {"put", "QM", "SMALL", a, "--reply-to", "R", "--reply-to-qmgr", std::string(49, 'M')},
         2,
         {}},
        {"a name at the length of its field",
         {"put", "QM", "SMALL", a, "--reply-to", std::string(48, 'R')},
         0,
         {"one"}},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Without --json a put writes nothing to standard output, whether it succeeds or not.
        EXPECT_EQ(r.out, "") << c.name;
        // This check also empties SMALL, so the next case starts from nothing.
        EXPECT_EQ(drained("SMALL"), c.put) << c.name;
    }
}

// One line each on standard error: what was refused, the code and its
// name, and why; the status tells what may work later from what never will.
TEST_F(Put, EachRefusalIsOneLineWithTheReasonCodeItsNameAndItsCause)
{
    // The manager's limit of 4 is set below its queue's 10 on purpose. The 7 bytes of "message"
    // pass the queue's limit and break the manager's, so the reason must be 2031 and not 2030.
    qmOk({"create", "TINY", "--max-msg-length", "4"});
    qmOk({"define", "TINY", "Q", "--max-msg-length", "10"});
    qmOk({"define", "QM", "OFF", "--put", "disabled"});
    // A depth of 1 lets the same file be put once and refused the second time, so its case expects
    // a single error line although the file is named twice.
    qmOk({"define", "QM", "ONE", "--max-depth", "1"});
    qmOk({"define", "QM", "SMALL", "--max-msg-length", "5"});
    // No queue is defined on this manager. Connecting comes before opening, so the refusal must be
    // 2059 for the manager and not 2085 for the queue.
    qmOk({"create", "STOPPED"});
    qmOk({"stop", "STOPPED"});
    std::string m = file("m", "message");
    const struct {
        std::vector<std::string> args;
        int status;
        // Compared whole, with its newline, so an extra line or a changed word fails the test.
        std::string err;
    } cases[] = {
        {{"put", "QM", "OFF", m},
         75,
         "brenquil-qm: " + m + ": 2051 MQRC_PUT_INHIBITED: puts to queue OFF are disabled\n"},
        {{"put", "QM", "ONE", m, m},
         75,
         "brenquil-qm: " + m + ": 2053 MQRC_Q_FULL: it holds its maximum depth of 1 messages\n"},
        {{"put", "QM", "SMALL", m},
         1,
         "brenquil-qm: " + m +
             ": 2030 MQRC_MSG_TOO_BIG_FOR_Q (longer than 5 bytes, the queue's maximum message "
             "length)\n"},
        {{"put", "TINY", "Q", m},
         1,
         "brenquil-qm: " + m +
             ": 2031 MQRC_MSG_TOO_BIG_FOR_Q_MGR (longer than 4 bytes, the queue manager's "
             "maximum message length)\n"},
        {{"put", "QM", "NONE", m},
         1,
         "brenquil-qm: cannot open queue NONE on QM: 2085 MQRC_UNKNOWN_OBJECT_NAME: no such "
         "queue\n"},
        {{"put", "STOPPED", "Q", m},
         75,
         "brenquil-qm: cannot connect to STOPPED: 2059 MQRC_Q_MGR_NOT_AVAILABLE: queue manager "
         "STOPPED: it is stopped (brenquil-qm start STOPPED starts it)\n"},
        {{"put", "QM", "Q", folder.file("none")},
         1,
         "brenquil-qm: " + folder.file("none") + ": cannot be read: No such file or directory\n"},
        {{"put", "QM", "Q", folder.path()},
         1,
         "brenquil-qm: " + folder.path() + ": cannot be read: is a directory\n"},
    };
    // Nothing is drained between these cases: the queue ONE, which keeps a message, is used by one
    // case only.
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

// A message is read whole before it is put, from whatever gives it; more
// than the queue takes is refused before anything is put.
TEST_F(Put, TakesFilesStandardInputAndPipesUpToTheLimit)
{
    // Large enough that a pipe may hand a message over in several reads, so the put has to go on
    // reading until the end or until the limit is passed. The cases stand at 65536 bytes, which is
    // taken, and at 65537, which is refused.
    qmOk({"define", "QM", "SMALL", "--max-msg-length", "65536"});
    const std::string exact(65536, 'x');
    // Opening a FIFO for writing waits until someone opens it for reading, and here the reader is
    // the put that the shell starts next. So the case that uses it runs its writer in the
    // background with &; otherwise the shell would never get as far as the put.
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Written before the table, because the case that redirects it builds its shell text from this
    // path.
    std::string exactFile = file("exact", exact);
    const struct {
        const char *name;
        std::string input; // what sh feeds it
        std::vector<std::string> files;
        int status;
        std::vector<std::string> put;
    } cases[] = {
        {"a file", "", {file("f", "from a file")}, 0, {"from a file"}},
        // Refused as brenquil refuses it: a file being written is empty at
        // first (--allow-empty, below, puts it).
        {"an empty file", "", {file("empty", "")}, 1, {}},
        {"an empty pipe", "true |", {"-"}, 1, {}},
        {"-, redirected", "exec <'" + exactFile + "';", {"-"}, 0, {exact}},
        {"-, a pipe", "printf 'piped' |", {"-"}, 0, {"piped"}},
        // A glob or find that matched nothing reads no standard input.
        {"no FILE, a pipe", "printf 'piped' |", {}, 1, {}},
        {"a pipe beside files",
         "printf 'middle' |",
         {file("1", "first"), "-", file("3", "last")},
         0,
         {"first", "middle", "last"}},
        {"a pipe of the most it takes",
         "head -c 65536 /dev/zero |",
         {"-"},
         0,
         {std::string(65536, '\0')}},
        {"a pipe of a byte more", "head -c 65537 /dev/zero |", {"-"}, 1, {}},
        {"a redirected file of a byte more",
         "exec <'" + file("over", exact + "x") + "';",
         {"-"},
         1,
         {}},
        {"a device that never ends", "exec </dev/zero;", {"-"}, 1, {}},
        {"a FIFO", "(printf 'through a FIFO' >'" + fifo + "' &);", {fifo}, 0, {"through a FIFO"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"put", "QM", "SMALL"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        // /dev/zero never reports an end, so that case finishes only if the put stops reading once
        // it has more than the queue takes. Reading to the end first would hang the test.
        ProcessResult r = qmFed(c.input, args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Compares the bytes as well as the count: the 65536 NULs must come back as a message of
        // that length, not cut at the first one.
        EXPECT_EQ(drained("SMALL"), c.put) << c.name;
    }
}

// Nothing there puts nothing: an empty file (one still being written, in
// a put-then-mv loop) or an empty list of files is refused, said, and
// exits 1, so that the loop keeps the file; only --allow-empty puts an
// empty message.
TEST_F(Put, NothingThereIsRefusedUnlessEmptyMessagesAreAsked)
{
    std::string empty = file("empty", "");
    std::string full = file("full", "x");
    const struct {
        const char *name;
        std::string input;
        std::vector<std::string> args; // after put QM Q
        int status;
        std::vector<std::string> put;
        // Both "no FILE" cases expect the same line: --allow-empty permits an empty message but
        // does not turn a missing FILE into one, and with --json the line still goes to standard
        // error.
        std::string err;
    } cases[] = {
        {"an empty file",
         "",
         {empty},
         1,
         {},
         "brenquil-qm: " + empty +
             ": is empty: nothing was put (--allow-empty puts an empty message)\n"},
        {"an empty file among others, going on",
         "",
         {empty, full, "--keep-going"},
         1,
         {"x"},
         "brenquil-qm: " + empty +
             ": is empty: nothing was put (--allow-empty puts an empty message)\n"},
        {"an empty file, asked for", "", {empty, "--allow-empty"}, 0, {""}, ""},
        {"an empty standard input",
         "true |",
         {"-"},
         1,
         {},
         "brenquil-qm: standard input: is empty: nothing was put (--allow-empty puts an empty "
         "message)\n"},
        {"no FILE, from /dev/null",
         "exec </dev/null;",
         {},
         1,
         {},
         "brenquil-qm: no FILE given: nothing was put (- reads standard input)\n"},
        {"no FILE, with --allow-empty",
         "exec </dev/null;",
         {"--allow-empty", "--json"},
         1,
         {},
         "brenquil-qm: no FILE given: nothing was put (- reads standard input)\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"put", "QM", "Q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = qmFed(c.input, args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        // {""} and {} are different results here: one empty message put, against none.
        EXPECT_EQ(drained(), c.put) << c.name;
    }
    // The dry run foresees the same refusal.
    ProcessResult dry = qm({"put", "QM", "Q", empty, "--dry-run", "--json"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    // An empty file is refused by the command itself, so there is no reason code to give, and
    // Reason is null where a put gives 0.
    EXPECT_EQ(jsonField(dry.out, "Reason"), "null") << dry.out;
}

// Every input tried has its line, those that could not be read too, and a
// name that is no UTF-8 is given byte for byte as well.
TEST_F(Put, JsonHasALineForEveryInputTriedWithItsNameExactly)
{
    // The five inputs mix the two that can be put with three that fail in different ways, so a
    // line that is dropped or shifted shows up as a mismatch at its index.
    std::string good = file("note.txt", "note");
    // The byte 0xff occurs in no UTF-8 text, so this name cannot be written exactly as a JSON
    // string.
    std::string odd = file(std::string("bad\xff"
                                       "name.txt"),
                           "odd");
    std::string missing = folder.file("nonexist");
    std::string empty = file("empty", "");
    ProcessResult r =
        qm({"put", "QM", "Q", good, missing, folder.path(), odd, empty, "--keep-going", "--json"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> shown = lines(r.out);
    // ASSERT and not EXPECT, since the code below indexes shown by position, up to shown[3] and
    // the length of expected. The lines follow the order of the arguments, and --keep-going is
    // what carries the run past the first failure.
    ASSERT_EQ(shown.size(), 5u) << r.out;
    const struct {
        std::string file;
        std::string reason;
        std::string cause; // empty: put
    } expected[] = {
        {good, "0", ""},
        {missing, "null", "cannot be read: No such file or directory"},
        {folder.path(), "null", "cannot be read: is a directory"},
        {odd, "0", ""},
        {empty, "null", "is empty: nothing was put (--allow-empty puts an empty message)"},
    };
    for (size_t i = 0; i < shown.size(); i++) {
        const auto &e = expected[i];
        EXPECT_EQ(jsonField(shown[i], "Reason"), e.reason) << shown[i];
        EXPECT_EQ(jsonField(shown[i], "Cause"), e.cause) << shown[i];
        // The two sides are equal when a line has either a MsgId or a Cause, never both and never
        // neither: an input that was not put has no id to report.
        EXPECT_EQ(jsonField(shown[i], "MsgId").empty(), !e.cause.empty()) << shown[i];
    }
    // jq -r .FileBase64 | base64 -d names the file that exists.
    ProcessResult decoded = runProcess(
        "/bin/sh", {"sh", "-c", "printf %s \"$0\" | base64 -d", jsonField(shown[3], "FileBase64")});
    // The decoded bytes are the whole path as given on the command line, not just its last part.
    EXPECT_EQ(decoded.out, odd);
    EXPECT_EQ(jsonField(shown[0], "FileBase64"), "") << "a UTF-8 name needs no other form";
    // The refused inputs leave no gap and no empty message between the two that were put.
    EXPECT_EQ(drained(), (std::vector<std::string>{"note", "odd"}));
}

// Each accepted option is put and read back by a get, which shows it in the stored descriptor;
// each refused one is checked by its message and by the queue staying empty.
TEST_F(Put, GivesEachMessageTheDescriptorAsked)
{
    std::string m = file("m", "x");
    // 48 hex digits are the 24 bytes of a CorrelId. Taking two digits off, as a refused case below
    // does, leaves 46, which is too few for the hex form and too many characters for the field as
    // text.
    const std::string correl = "00112233445566778899aabbccddeeff0011223344556677";
    const struct {
        std::vector<std::string> options;
        // Looked for one by one, so a case lists only the fields its options affect; the first
        // case, with no options, lists the defaults. The comma after a number matters: without it,
        // 7 would also match 70. The Expiry field counts tenths of a second, so --expiry 30 shows
        // as 300. A reply queue turns a datagram (8) into a request (1) and, when no reply manager
        // is named, fills in QM.
        std::vector<std::string> json; // parts of browse --json's line
    } cases[] = {
        {{},
         {"\"MsgType\":8,", "\"Persistence\":0,", "\"Priority\":0,", "\"Expiry\":-1,",
          "\"Format\":\"\",", "\"CodedCharSetId\":1208,", "\"PutApplName\":\"brenquil-qm\""}},
        {{"--persistence", "yes", "--priority", "7"}, {"\"Persistence\":1,", "\"Priority\":7,"}},
        {{"--expiry", "30"}, {"\"Expiry\":300,"}},
        {{"--correlation-id", correl}, {"\"CorrelId\":\"" + correl + "\","}},
        {{"--reply-to", "REPLY.Q"},
         {"\"MsgType\":1,", "\"ReplyToQ\":\"REPLY.Q\",", "\"ReplyToQMgr\":\"QM\","}},
        {{"--reply-to", "REPLY.Q", "--reply-to-qmgr", "OTHER"}, {"\"ReplyToQMgr\":\"OTHER\","}},
        {{"--text"}, {"\"Format\":\"MQSTR\","}},
        {{"--format", "MQHRF2"}, {"\"Format\":\"MQHRF2\","}},
        {{"--ccsid", "819"}, {"\"CodedCharSetId\":819,"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"put", "QM", "Q", m};
        args.insert(args.end(), c.options.begin(), c.options.end());
        qmOk(args);
        // The get removes the message, so each case sees only its own. Sending the data to
        // /dev/null leaves standard output to the JSON line.
        ProcessResult got = qm({"get", "QM", "Q", "--output", "/dev/null", "--json"});
        for (const std::string &part : c.json)
            EXPECT_NE(got.out.find(part), std::string::npos) << part << " in " << got.out;
    }

    const struct {
        std::vector<std::string> options;
        // A part of the line on standard error, not all of it. For --expiry the upper bound comes
        // from the field: 214748364 seconds are 2147483640 tenths, which still fit a signed 32-bit
        // number, and one second more would not.
        const char *err;
    } refused[] = {
        {{"--correlation-id", correl.substr(2)}, "--correlation-id takes the 48 hex digits"},
        // An AMQP id's type has no place in a local message's CorrelId.
        {{"--correlation-id", "string:ID:order-17"},
         "--correlation-id TYPE:VALUE is an AMQP correlation-id, for a broker definition"},
        {{"--correlation-id", "ulong:42"}, "--correlation-id TYPE:VALUE is an AMQP"},
        {{"--format", "TOO.LONG.X"}, "--format takes 1 to 8 characters without blanks"},
        {{"--format", "MQ STR"}, "--format takes 1 to 8 characters without blanks"},
        {{"--text", "--format", "MQSTR"}, "--text and --format cannot be given together"},
        {{"--reply-to-qmgr", "OTHER"}, "--reply-to-qmgr goes only with --reply-to"},
        {{"--priority", "10"}, "--priority takes a number from 0 to 9"},
        {{"--expiry", "0"}, "--expiry takes seconds from 1 to 214748364"},
    };
    for (const auto &c : refused) {
        std::vector<std::string> args = {"put", "QM", "Q", m};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.options);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Zero also relies on the first loop having taken back each message it put. The newline is
    // there because depth gives the command's output as text.
    EXPECT_EQ(depth("Q"), "0\n") << "no refused option put anything";
}

// A local queue keeps a put's properties and content type with the
// message: browse and get show them, each of its type, wherever they show
// a descriptor; a message without them shows neither.
// A CorrelId given as text is padded as an MQI program pads its byte
// field, and a get selects by the same text.
TEST_F(Put, ACorrelationIdOfTextIsPaddedWithNulsAndSelectedByItsText)
{
    std::string m = file("order.xml", "<order/>");
    // Put first and without a CorrelId, so a get that ignored the selection would take this one.
    qmOk({"put", "QM", "Q", m});
    qmOk({"put", "QM", "Q", m, "--correlation-id", "ORDER-17"});
    // "ORDER-17" is 8 bytes, so 16 NULs fill the field to 24. Browsing leaves both messages in
    // place for the get below.
    ProcessResult browsed = qm({"browse", "QM", "Q", "--json"});
    EXPECT_NE(
        browsed.out.find("\"CorrelId\":\"" + hexOf("ORDER-17" + std::string(16, '\0')) + "\""),
        std::string::npos)
        << browsed.out;
    // With the data going to standard output, the JSON line moves to standard error, which is why
    // the check below searches got.err.
    ProcessResult got = qm({"get", "QM", "Q", "-o", "-", "--correlation-id", "ORDER-17", "--json"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find(hexOf("ORDER-17")), std::string::npos) << "its JSON: " << got.err;
    // Taking either message would leave one, so this count shows only that a single message went;
    // the CorrelId checked above shows that it was the right one.
    EXPECT_EQ(depth("Q"), "1\n") << "the other message stays";
    // 25 characters are one more than the field's 24 bytes, and a blank or an empty text is no id.
    // Put and get must refuse the same values, or a message could be given an id that no get can
    // ask for.
    for (const std::string &bad : {std::string(25, 'x'), std::string("two words"), std::string()}) {
        EXPECT_EQ(qm({"put", "QM", "Q", m, "--correlation-id", bad}).status, 2) << bad;
        EXPECT_EQ(qm({"get", "QM", "Q", "-o", "-", "--correlation-id", bad}).status, 2) << bad;
    }
}

// Follows the same three messages through each place that shows them: browse as JSON and as text,
// the stored files, a single get and a drain. The order matters, as the get and the drain take the
// messages away.
TEST_F(Put, PropertiesAndAContentTypeStayWithTheMessageOnALocalQueue)
{
    std::string m = file("order.xml", "<order/>");
    // The same file twice gives two messages with the same properties, one for the single get and
    // one for the drain. "=" makes a string and ":=" an integer or a boolean, so ratio=0.5 is the
    // text "0.5". The name ends at the first "=", so a=b=c is the property a with the text "b=c".
    // Quotes in the text are kept as part of it. The integer is the lowest that 64 bits hold.
    qmOk({"put",
          "QM",
          "Q",
          m,
          m,
          "--property",
          "x-order:=42",
          "--property",
          "customer=ACME",
          "--property=urgent:=true",
          "--property",
          "late:=false",
          "--property",
          "lowest:=-9223372036854775808",
          "--property",
          "gr\xc3\xbc\xc3\x9f=\"caf\xc3\xa9\"",
          "--property",
          "empty=",
          "--property",
          "ratio=0.5",
          "--property",
          "a=b=c",
          "--content-type",
          "application/xml"});
    qmOk({"put", "QM", "Q", m});
    // Begins with a comma because it is joined directly after DataLength, which is 8 for
    // "<order/>". The properties must come in the order they were given, and nothing may follow
    // them but the closing brace or, with --data, the Data field.
    const std::string shown =
        ",\"ContentType\":\"application/xml\",\"Properties\":{\"x-order\":42,\"customer\":\"ACME\","
        "\"urgent\":true,\"late\":false,\"lowest\":-9223372036854775808,"
        "\"gr\xc3\xbc\xc3\x9f\":\"\\\"caf\xc3\xa9\\\"\",\"empty\":\"\",\"ratio\":\"0.5\",\"a\":\"b="
        "c\"}";
    std::vector<std::string> browsed = lines(qm({"browse", "QM", "Q", "--json"}).out);
    ASSERT_EQ(browsed.size(), 3u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_NE(browsed[i].find("\"DataLength\":8" + shown + "}"), std::string::npos)
            << browsed[i];
    // The keys are left out altogether, not shown as empty or null.
    EXPECT_EQ(browsed[2].find("Properties"), std::string::npos) << browsed[2];
    EXPECT_EQ(browsed[2].find("ContentType"), std::string::npos) << browsed[2];
    ProcessResult data = qm({"browse", "QM", "Q", "--json", "--data", "text", "--first", "1"});
    EXPECT_NE(data.out.find(shown + ",\"Data\":\"<order/>\"}"), std::string::npos) << data.out;
    ProcessResult text = qm({"browse", "QM", "Q", "--first", "1"});
    EXPECT_NE(text.out.find(
                  "  ContentType      : 'application/xml'\n  Properties       : {\"x-order\":42,"),
              std::string::npos)
        << text.out;

    // A message without them is a file of the format the current release
    // reads; one with them, of the third.
    std::vector<std::string> files = folderEntries(queueFolder("QM", "Q") + "/msg");
    // The check below goes by index, and these names sort in the order the messages were put: the
    // first two have properties, the third has none.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); i++) {
        std::string image = readFile(queueFolder("QM", "Q") + "/msg/" + files[i]);
        // The format's number is the four bytes from offset 8, lowest byte first: 3, 0, 0, 0 for a
        // message with properties and 2, 0, 0, 0 for one without. The zeros are built as a counted
        // string, since a literal converted to a string would stop at the first of them.
        EXPECT_EQ(image.substr(8, 4), std::string(i < 2 ? "\3" : "\2") + std::string(3, '\0'))
            << files[i];
    }

    ProcessResult got = qm({"get", "QM", "Q", "--output", folder.file("got"), "--json"});
    // A get must print exactly the line that browse printed for the same message. It takes the
    // first one and leaves two for the drain.
    EXPECT_EQ(got.out, browsed[0] + "\n");
    std::string out = folder.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ProcessResult drained = qm({"get", "QM", "Q", "--all", "--output-dir", out});
    ASSERT_EQ(drained.status, 0) << drained.err;
    std::string second = jsonField(browsed[1], "MsgId");
    std::string third = jsonField(browsed[2], "MsgId");
    // The number in a file's name counts within this drain and starts at 1, so the second message
    // put is number 1 here because the get has already taken the first.
    EXPECT_EQ(readFile(out + "/000000000001-" + second + ".json"), browsed[1] + "\n");
    EXPECT_EQ(readFile(out + "/000000000002-" + third + ".json"), browsed[2] + "\n");
}

// What a put cannot give is refused before anything is put, as a usage
// error: in a form of its own, or named as the descriptor's fields.
TEST_F(Put, APropertyOrContentTypeItCannotGiveIsAUsageError)
{
    std::string m = file("m", "x");
    const struct {
        std::vector<std::string> options;
        // Only part of the expected line, as several of these end in further explanation. The
        // integer cases stand at the edge: 9223372036854775808 is one above the highest signed
        // 64-bit number, while its negative is accepted in the test before this one.
        const char *err;
    } refused[] = {
        {{"--property", "x-order"}, "--property takes NAME=TEXT for a string, NAME:=VALUE"},
        {{"--property", "=ACME"}, "a property needs a name"},
        {{"--property", ":=1"}, "a property needs a name"},
        {{"--property", "brenquil_Format=MQSTR"}, "names beginning brenquil_ or brenquil. are"},
        {{"--property", "brenquil.Format=MQSTR"}, "names beginning brenquil_ or brenquil. are"},
        {{"--property", "brenquil_x:=1"}, "names beginning brenquil_ or brenquil. are"},
        {{"--property", "n:=1.5"}, "--property n:=VALUE takes an integer"},
        {{"--property", "n:=yes"}, "--property n:=VALUE takes an integer"},
        {{"--property", "n:=9223372036854775808"}, "--property n:=VALUE takes an integer"},
        {{"--property", "n:=-"}, "--property n:=VALUE takes an integer"},
        {{"--property", "n:=+1"}, "--property n:=VALUE takes an integer"},
        {{"--property", "n=caf\xe9"}, "--property n=TEXT takes UTF-8 text"},
        {{"--property", "caf\xe9=x"}, "a property's name is UTF-8 text"},
        {{"--property", "n=1", "--property", "n:=1"}, "the property n is given twice"},
        {{"--property", "n=" + std::string(mqirules::LARGEST_EXTRAS_LENGTH, 'x')},
         "more than the 65536 a message holds"},
        {{"--content-type", "xml"}, "--content-type xml: a content type is TYPE/SUBTYPE"},
        {{"--content-type", "text/"}, "a content type is TYPE/SUBTYPE"},
        {{"--content-type", "text/plain\tx"}, "a content type is TYPE/SUBTYPE"},
        {{"--content-type", "text/pl\xc3\xa4in"}, "a content type is TYPE/SUBTYPE"},
        {{"--content-type", ""}, "option --content-type needs a value"},
    };
    for (const auto &c : refused) {
        std::vector<std::string> args = {"put", "QM", "Q", m};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ProcessResult r = qm(args);
        // Each of these is found in the options themselves, so the status is 2 and not 1, which is
        // for inputs or queues that refuse.
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.options);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(depth("Q"), "0\n") << "no refused option put anything";
    // At the limit, and with parameters, it is put.
    const std::string type = "text/plain; charset=utf-8";
    // The name, the text and the content type count together against one limit. With 65536 that is
    // 1 byte for "n", 65510 for the text and 25 for the type. The refused case above is over it by
    // its name alone, since its text already fills the limit.
    ProcessResult fits =
        qm({"put", "QM", "Q", m, "--property",
            "n=" + std::string(mqirules::LARGEST_EXTRAS_LENGTH - 1 - type.size(), 'x'),
            "--content-type", type});
    // The cut keeps a failure readable, as the option's value is some 65000 characters long.
    EXPECT_EQ(fits.status, 0) << fits.err.substr(0, 200);
    EXPECT_EQ(depth("Q"), "1\n");
}

// One line per message, put or refused, with the MsgId it arrived with.
TEST_F(Put, JsonSaysOfEachMessageWhatBecameOfIt)
{
    // At 3 bytes, "abc" just fits, "abcd" is one too long, and the piped "xy" follows to show that
    // --keep-going reaches standard input too.
    qmOk({"define", "QM", "SMALL", "--max-msg-length", "3"});
    std::string a = file("a", "abc");
    std::string big = file("big", "abcd");
    ProcessResult r =
        qmFed("printf 'xy' |", {"put", "QM", "SMALL", a, big, "-", "--keep-going", "--json"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> shown = lines(r.out);
    ASSERT_EQ(shown.size(), 3u) << r.out;
    // The refused message has no place on the queue, so the third line of the put belongs to the
    // second message browsed.
    std::vector<std::string> browsed = lines(qm({"browse", "QM", "SMALL", "--json"}).out);
    ASSERT_EQ(browsed.size(), 2u);
    // Compared as a whole line, which fixes the order of the keys and that the numbers are not
    // quoted. A script may rely on both.
    EXPECT_EQ(shown[0], "{\"File\":\"" + a + "\",\"MsgId\":\"" + jsonField(browsed[0], "MsgId") +
                            "\",\"DataLength\":3,\"Reason\":0,\"ReasonName\":\"MQRC_NONE\"}");
    // A refusal gives neither MsgId nor DataLength, and its Cause is the same text that the plain
    // error line puts in parentheses.
    EXPECT_EQ(shown[1],
              "{\"File\":\"" + big +
                  "\",\"Reason\":2030,\"ReasonName\":\"MQRC_MSG_TOO_BIG_FOR_Q\",\"Cause\":"
                  "\"longer than 3 bytes, the queue's maximum message length\"}");
    // The JSON names standard input by the argument "-", whereas the error lines call it "standard
    // input".
    EXPECT_EQ(jsonField(shown[2], "File"), "-");
    EXPECT_EQ(jsonField(shown[2], "MsgId"), jsonField(browsed[1], "MsgId"));
    EXPECT_EQ(jsonField(shown[2], "DataLength"), "2");
}

// Runs the put's checks without storing a message, so the statuses and reason codes must be the
// ones a real put would give for the same files.
TEST_F(Put, ADryRunChecksTheLimitsItKnowsAndPutsNothing)
{
    // One message of the two is put next, so there is room for one more. In the case with the same
    // file twice, the dry run has to count its own first file: 1 + 1 reaches the depth of 2, and
    // the second file is refused as 2053 although nothing was really added.
    qmOk({"define", "QM", "SMALL", "--max-msg-length", "3", "--max-depth", "2"});
    put("SMALL", "1");
    qmOk({"define", "QM", "OFF", "--put", "disabled"});
    std::string a = file("a", "abc");
    std::string big = file("big", "abcd");
    // Ends the error output of each dry run that gets its queue open, also when files were
    // refused. The case whose queue does not exist fails before that and must not print it.
    const std::string unchecked = "brenquil-qm: nothing was put (--dry-run); not checked: the room "
                                  "on the file system, and what other puts take meanwhile\n";
    const struct {
        std::vector<std::string> args;
        int status;
        // Standard output lists only the files that can be put, and the refusals go to standard
        // error, so a case with both fills out and err.
        std::string out;
        std::string err;
    } cases[] = {
        {{"put", "QM", "SMALL", a, "--dry-run"}, 0, a + ": 3 bytes, can be put\n", unchecked},
        {{"put", "QM", "SMALL", big, a, "--dry-run", "--keep-going"},
         1,
         a + ": 3 bytes, can be put\n",
         "brenquil-qm: " + big +
             ": 2030 MQRC_MSG_TOO_BIG_FOR_Q (longer than 3 bytes, the queue's maximum message "
             "length)\n" +
             unchecked},
        // One more fits on the queue.
        {{"put", "QM", "SMALL", a, a, "--dry-run"},
         75,
         a + ": 3 bytes, can be put\n",
         "brenquil-qm: " + a + ": 2053 MQRC_Q_FULL\n" + unchecked},
        {{"put", "QM", "OFF", a, "--dry-run"},
         75,
         "",
         "brenquil-qm: " + a + ": 2051 MQRC_PUT_INHIBITED\n" + unchecked},
        {{"put", "QM", "NONE", a, "--dry-run"},
         1,
         "",
         "brenquil-qm: cannot open queue NONE on QM: 2085 MQRC_UNKNOWN_OBJECT_NAME: no such "
         "queue\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // Only the message put at the start is there: none of the dry runs on SMALL added to it.
    EXPECT_EQ(depth("SMALL"), "1\n");
}

// On a terminal, a put of many files counts them on one line rewritten in
// place; on anything else (every other test) it says nothing.
TEST_F(Put, ShowsItsProgressOnATerminalOnly)
{
    // The first entry is the binary's path, which execv uses both as the program to run and as its
    // argv[0].
    std::vector<std::string> args = {BRENQUIL_QM_BINARY, "put", "QM", "Q"};
    for (int i = 0; i < 3; i++)
        args.push_back(file("f" + std::to_string(i), std::string(600, 'x')));
    // Runs the put on a pseudo-terminal and returns all that it wrote there, since the command
    // decides by its output whether to show progress and a pipe would keep it silent.
    auto onTerminal = [&](const std::vector<std::string> &extra) {
        // A copy, so the options of one call do not carry over into the next.
        std::vector<std::string> all = args;
        all.insert(all.end(), extra.begin(), extra.end());
        int terminal = -1;
        // Gives the child a new terminal as its standard input, output and error, and this process
        // the other end of it to read from.
        pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            // This run does not go through runProcess and env(), so the child has to be told the
            // test's own root here, or it would not look among the test's managers.
            setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
            // execv wants a null-terminated array of pointers to writable characters. They point
            // into the strings of all, which must not change between here and the call.
            std::vector<char *> argv;
            for (std::string &arg : all)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit leaves at once, without running the exit handlers
            // or flushing the buffers copied from the test process, and the status 127 fails the
            // check below.
            _exit(127);
        }
        std::string shown;
        char chunk[256];
        for (;;) {
            struct pollfd p = {terminal, POLLIN, 0};
            // Ten seconds without any output end the reading, so a put that hangs fails the test
            // instead of blocking it.
            if (poll(&p, 1, 10000) <= 0)
                break;
            ssize_t got = read(terminal, chunk, sizeof chunk);
            // On Linux, reading this end after the child has closed its own gives an error and not
            // 0, so a negative result is a normal end of the output here.
            if (got <= 0)
                break;
            shown.append(chunk, static_cast<size_t>(got));
        }
        // Closed before waiting: this hangs up the child's terminal, which ends a child that is
        // still running, so that waitpid does not wait on it for ever.
        close(terminal);
        // If waitpid fails and leaves -1 here, WIFEXITED is false for it and the check below
        // fails.
        int status = -1;
        waitpid(child, &status, 0);
        // EXPECT, because an ASSERT returns without a value and this lambda has to return the
        // text.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
        return shown;
    };
    std::string shown = onTerminal({});
    // Three files of 600 bytes are 1800 bytes, or 1.76 KiB, shown as 1.8. The leading \r is the
    // command's, to rewrite the line in place; the \r before the final newline is added by the
    // terminal.
    EXPECT_NE(shown.find("\rput 3 of 3 messages, 1.8 KiB\r\n"), std::string::npos) << shown;
    EXPECT_EQ(onTerminal({"--quiet"}), "");
    // Both runs put their three files, so --quiet silences the progress and not the put.
    EXPECT_EQ(depth("Q"), "6\n");
}

} // namespace

// brenquil's -m "" and -n, the same calls: put reaches the manager and the
// queue that brenquil reaches, or is refused with the reason brenquil's
// line gives.
TEST_F(Put, ReachesTheDefaultAndRemoteManagersAsBrenquilDoes)
{
    qmOk({"create", "OTHER"});
    // Q2 exists only on OTHER, and QM has only Q, so the queue that holds a message shows which
    // manager was reached.
    qmOk({"define", "OTHER", "Q2"});
    qmOk({"define", "OTHER", "OFF", "--put", "disabled"});
    qmOk({"create", "STOPPED"});
    qmOk({"define", "STOPPED", "Q"});
    qmOk({"stop", "STOPPED"});
    // A definition for a broker, not a local queue manager. It has a name that is found, yet a put
    // that names it as the remote manager must be refused with 2087 like one that does not exist.
    qmOk({"create", "HUB", "--amqp", "amqp://127.0.0.1:1"});
    std::string m = file("m", "message");
    const std::string noDefault = "brenquil-qm: cannot connect to the default queue manager: 2058 "
                                  "MQRC_Q_MGR_NAME_ERROR: there is no default queue manager\n";
    const struct {
        const char *name;
        const char *defaultManager;        // null: none
        std::vector<std::string> brenquil; // after -f FILE; empty: no such run
        std::string brenquilLine;          // a line brenquil prints
        std::vector<std::string> put;      // after put, FILE last
        int status;
        std::string err;
        // Each case that names a place here also has a run of brenquil, which puts a message of
        // its own there. The count below depends on that.
        const char *lands; // MANAGER/QUEUE that holds the message, or null
    } cases[] = {
        {"no default",
         nullptr,
         {"-m", "", "-q", "Q"},
         "MQCONN ended with cc 2 rc 2058",
         {"", "Q"},
         1,
         noDefault,
         nullptr},
        {"the default",
         "QM",
         {"-m", "", "-q", "Q"},
         "MQPUT ended with reason code 0",
         {"", "Q"},
         0,
         "",
         "QM/Q"},
        {"the default stopped",
         "STOPPED",
         {"-m", "", "-q", "Q"},
         "MQCONN ended with cc 2 rc 2059",
         {"", "Q"},
         75,
         "brenquil-qm: cannot connect to STOPPED: 2059 MQRC_Q_MGR_NOT_AVAILABLE: queue manager "
         "STOPPED: it is stopped (brenquil-qm start STOPPED starts it)\n",
         nullptr},
        {"another manager's queue",
         nullptr,
         {"-m", "QM", "-q", "Q2", "-n", "OTHER"},
         "MQPUT ended with reason code 0",
         {"QM", "Q2", "-n", "OTHER"},
         0,
         "",
         "OTHER/Q2"},
        {"the default, to another manager",
         "QM",
         {"-m", "", "-q", "Q2", "-n", "OTHER"},
         "MQPUT ended with reason code 0",
         {"", "Q2", "--remote-qmgr=OTHER"},
         0,
         "",
         "OTHER/Q2"},
        {"its own name",
         nullptr,
         {"-m", "QM", "-q", "Q", "-n", "QM"},
         "MQPUT ended with reason code 0",
         {"QM", "Q", "-n", "QM"},
         0,
         "",
         "QM/Q"},
        {"no such remote manager",
         nullptr,
         {"-m", "QM", "-q", "Q2", "-n", "NONE"},
         "MQOPEN ended with reason code 2087",
         {"QM", "Q2", "-n", "NONE"},
         1,
         "brenquil-qm: cannot open queue Q2 on NONE: 2087 MQRC_UNKNOWN_REMOTE_Q_MGR: queue "
         "manager NONE: no such queue manager\n",
         nullptr},
        {"a broker definition as the remote",
         nullptr,
         {"-m", "QM", "-q", "Q2", "-n", "HUB"},
         "MQOPEN ended with reason code 2087",
         {"QM", "Q2", "-n", "HUB"},
         1,
         "brenquil-qm: cannot open queue Q2 on HUB: 2087 MQRC_UNKNOWN_REMOTE_Q_MGR: queue "
         "manager HUB: it is no local queue manager\n",
         nullptr},
        {"no such queue there",
         nullptr,
         {"-m", "QM", "-q", "Q", "-n", "OTHER"},
         "MQOPEN ended with reason code 2085",
         {"QM", "Q", "-n", "OTHER"},
         1,
         "brenquil-qm: cannot open queue Q on OTHER: 2085 MQRC_UNKNOWN_OBJECT_NAME: no such "
         "queue\n",
         nullptr},
        // brenquil cuts it without a word; put never cuts a name.
        {"a remote name too long for its field",
         nullptr,
         {},
         "",
         {"QM", "Q2", "-n", std::string(49, 'O')},
         2,
         "brenquil-qm: '" + std::string(49, 'O') +
             "' is not a valid queue manager name (1 to 48 of A-Z a-z 0-9 . / _ %)\n",
         nullptr},
        // The limits a dry run tells are the remote queue's.
        {"a dry run to a queue that takes no puts there",
         nullptr,
         {},
         "",
         {"QM", "OFF", "-n", "OTHER", "--dry-run"},
         75,
         "brenquil-qm: " + m +
             ": 2051 MQRC_PUT_INHIBITED\nbrenquil-qm: nothing was put (--dry-run); not checked: "
             "the room on the file system, and what other puts take meanwhile\n",
         nullptr},
    };
    // The default manager is recorded in this file, so removing it is how a case gets to have
    // none.
    const std::string defaultFile = root + "/.default";
    for (const auto &c : cases) {
        // The result is not checked, because the file is missing when the case before set no
        // default. Without this step, a default would carry over into the cases that expect none.
        unlink(defaultFile.c_str());
        if (c.defaultManager != nullptr)
            qmOk({"default", c.defaultManager});
        if (!c.brenquil.empty()) {
            std::vector<std::string> argv = {"brenquil", "-f", m};
            argv.insert(argv.end(), c.brenquil.begin(), c.brenquil.end());
            ProcessResult b = runProcess(BRENQUIL_BINARY, argv, env());
            // The newline makes the match run to the end of the line, so a code cannot match just
            // the beginning of a longer one. ASSERT stops the test here, as comparing put with a
            // run of brenquil that went differently would mean nothing.
            ASSERT_NE(b.out.find(c.brenquilLine + "\n"), std::string::npos) << c.name << b.out;
        }
        // An empty manager name is passed on as an argument of its own; it is what asks for the
        // default manager.
        std::vector<std::string> args = {"put"};
        args.insert(args.end(), c.put.begin(), c.put.end());
        args.push_back(m);
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Both places are checked in each case, so a message that landed on the wrong manager is
        // noticed and not merely missing from the right one.
        for (const char *place : {"QM/Q", "OTHER/Q2"}) {
            // A std::string, so that the comparison with lands below compares the characters and
            // not two pointers.
            std::string where(place);
            std::string manager = where.substr(0, where.find('/'));
            std::string queue = where.substr(where.find('/') + 1);
            // brenquil's message and put's, or neither.
            size_t expected = c.lands != nullptr && where == c.lands ? 2 : 0;
            EXPECT_EQ(qm({"depth", manager, queue}).out, std::to_string(expected) + "\n")
                << c.name << " " << place;
            // Empties both queues for the next case, whose counts start from zero.
            qmOk({"clear", manager, queue});
        }
    }
}

// A file's base name goes with its message as a string property, byte for
// byte, and a drain names its file by it; a name no string property holds
// is refused, never changed.
TEST_F(Put, CarriesEachFilesNameForADrainToRestore)
{
    ASSERT_EQ(mkdir(folder.file("src").c_str(), 0700), 0);
    // A blank, letters outside ASCII and more than one dot: names that would come back changed if
    // they were split, escaped or cut at an extension.
    const std::vector<std::string> names = {"order 17.xml", "\xc3\xa9t\xc3\xa9", "a.b.c"};
    std::vector<std::string> paths;
    for (const std::string &name : names)
        paths.push_back(file("src/" + name, "data of " + name));
    // 0xe9 with nothing after it is not UTF-8, though a file may well have such a name.
    const std::string latin1 = file("src/caf\xe9", "not put");
    std::vector<std::string> args = {"put", "QM", "Q"};
    args.insert(args.end(), paths.begin(), paths.begin() + 2);
    // The bad name stands before the last good one, so the last file arrives only if --keep-going
    // carries the put past the refusal.
    args.insert(args.end(), {latin1, paths[2], "--file-name-property", "FileName", "--keep-going"});
    ProcessResult r = qm(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "brenquil-qm: " + latin1 +
                         ": its name is no UTF-8, which the string property FileName cannot carry "
                         "byte for byte: nothing was put\n");
    // Only the path: the folder is not made here, so the drain has to create it.
    std::string out = folder.file("out");
    ProcessResult drained = qm({"get", "QM", "Q", "--all", "--output-dir", out,
                                "--file-name-property", "FileName", "--quiet"});
    EXPECT_EQ(drained.status, 0) << drained.err;
    for (const std::string &name : names)
        EXPECT_EQ(readFile(out + "/" + name), "data of " + name) << name;
    // Each message leaves two files, its data and its JSON, so three names make 6. A file for the
    // refused name would raise the count.
    EXPECT_EQ(folderEntries(out).size(), 2 * names.size());

    // All three are usage errors. Standard input has no name to carry. The property given by
    // --file-name-property counts as given, so the same name in --property is a duplicate. And the
    // reserved prefixes are refused here just as they are for --property.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"put", "QM", "Q", "-", "--file-name-property", "FileName"},
         "brenquil-qm put: standard input (-) has no file name for --file-name-property (see "
         "brenquil-qm put --help)\n"},
        {{"put", "QM", "Q", paths[0], "--file-name-property", "FileName", "--property",
          "FileName=x"},
         "brenquil-qm put: --file-name-property the property FileName is given twice (see "
         "brenquil-qm put --help)\n"},
        {{"put", "QM", "Q", paths[0], "--file-name-property", "brenquil_name"},
         "brenquil-qm put: --file-name-property names beginning brenquil_ or brenquil. are the "
         "message descriptor's own fields, which brenquil sends and reads back (brenquil_name) "
         "(see brenquil-qm put --help)\n"},
    };
    for (const auto &c : refused) {
        ProcessResult refusal = qm(c.args);
        EXPECT_EQ(refusal.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(refusal.err, c.err) << testing::PrintToString(c.args);
    }
    // The drain took the three good files, and neither the name that is no UTF-8 nor any of the
    // refused commands added a message.
    EXPECT_EQ(depth("Q"), "0\n");
}
