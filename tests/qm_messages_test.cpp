// brenquil-qm's commands on messages: browse, get and what it leaves on
// disk, clear.
#include "local_store.h"
#include "qm_fixture.h"

#include <sys/wait.h>

#include <pty.h>

#include <poll.h>

#include <cstddef>
#include <cstring>

namespace {

// The three plain cases share Q and need no reset between them, because the clear under test
// leaves the queue empty for the next row. Zero takes the plural, as two does.
TEST_F(Qm, ClearSaysHowManyMessagesInWords)
{
    const struct {
        int messages;
        const char *said;
    } cases[] = {
        {0, "0 messages removed from queue Q.\n"},
        {1, "1 message removed from queue Q.\n"},
        {2, "2 messages removed from queue Q.\n"},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < c.messages; i++)
            put("Q", "m");
        ProcessResult r = qm({"clear", "QM", "Q"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.said);
    }

    // Messages moved aside as damaged go too, and are counted apart.
    for (int damaged = 1; damaged <= 2; damaged++) {
        // D1 and D2 are new queues, so the damaged messages of one round can't be counted in the
        // next, nor mix with what was done to Q.
        const std::string queue = "D" + std::to_string(damaged);
        qmOk({"define", "QM", queue});
        put(queue, "good");
        // Priority 9 sorts first: get meets these before the good one.
        for (int i = 1; i <= damaged; i++) {
            // The file is written straight into the queue's folder, since put would not make a
            // damaged message. With two of them the names end in 1.msg and 2.msg.
            writeFile(root + "/QM/queues/" + queue + "/msg/0-0000000000000000000" +
                          std::to_string(i) + ".msg",
                      "not a message");
        }
        // This get has to pass over the damaged files and still deliver the good message. It is
        // also what moves them aside, which is the state the clear below is meant to count.
        ProcessResult got = qm({"get", "QM", queue, "--output", folder.file("got")});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(readFile(folder.file("got")), "good");
        // The get took the one good message, so another is needed for clear to have both kinds to
        // report. For D2 the line then reads "1 message removed from queue D2, and 2 damaged
        // messages."
        put(queue, "another");
        ProcessResult r = qm({"clear", "QM", queue});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1 message removed from queue " + queue + ", and " +
                             (damaged == 1 ? "1 damaged message.\n" : "2 damaged messages.\n"));
    }
}

// A drain loop tells "nothing there" from "failed" by the status alone.
TEST_F(Qm, GetTellsAnEmptyQueueFromAFailureByItsStatus)
{
    // The rows that write to a file share this one name. Its content is not looked at here, just
    // the status and standard error.
    const std::string output = folder.file("got");
    const struct {
        const char *name;
        std::vector<std::string> put; // the messages waiting
        std::vector<std::string> args;
        // The statuses told apart are 0 for success, 3 for an empty queue, 1 for a queue or
        // manager that does not exist, 75 for a full device and 2 for wrong usage. Browsing an
        // empty queue counts as success, unlike getting from one.
        int status;
        std::string err;
    } cases[] = {
        {"a message", {"m"}, {"get", "QM", "Q", "-o", output}, 0, ""},
        {"empty",
         {},
         {"get", "QM", "Q", "-o", output},
         3,
         "brenquil-qm: queue Q on QM is empty (see --wait)\n"},
        {"no such queue",
         {},
         {"get", "QM", "NONE", "-o", output},
         1,
         "brenquil-qm: queue NONE on QM: no such queue\n"},
        {"no such manager",
         {},
         {"get", "QM2", "Q", "-o", output},
         1,
         "brenquil-qm: queue manager QM2: no such queue manager\n"},
        {"no room to write",
         {"m"},
         {"get", "QM", "Q", "-o", "/dev/full"},
         75,
         "brenquil-qm: get from Q on QM: cannot write /dev/full: No space left on device\n"},
        {"usage",
         {"m"},
         {"get", "QM", "Q"},
         2,
         "brenquil-qm get: --output FILE or --all --output-dir DIR is required (see brenquil-qm "
         "get "
         "--help)\n"},
        {"browse of an empty queue",
         {},
         {"browse", "QM", "Q"},
         0,
         "brenquil-qm: queue Q is empty\n"},
    };
    for (const auto &c : cases) {
        // Rows such as "no room to write" and "usage" leave their message behind. Without this
        // clear, the row that browses an empty queue would find one waiting.
        qmOk({"clear", "QM", "Q"});
        for (const std::string &data : c.put)
            put("Q", data);
        ProcessResult r = qm(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // The whole of standard error is compared, so a successful get must also print nothing
        // there.
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// A folder is refused as an output whether it is named plainly or with a slash at the end. A name
// ending in a slash is reported as a directory even where nothing exists under it, as with
// "missing/".
TEST_F(Qm, GetIntoAFolderSaysSoAndKeepsTheMessage)
{
    std::filesystem::create_directory(folder.file("out"));
    for (const std::string &output :
         {folder.file("out"), folder.file("out/"), folder.file("missing/"), std::string("/")}) {
        put("Q", "kept");
        ProcessResult r = qm({"get", "QM", "Q", "--output", output});
        EXPECT_EQ(r.status, 1) << output;
        EXPECT_EQ(r.err,
                  "brenquil-qm: get from Q on QM: cannot write " + output + ": is a directory\n");
        // The message must survive the refusal. depth gives back the count with its newline, hence
        // "1\n" and not "1".
        EXPECT_EQ(depth("Q"), "1\n") << output;
        // The kept message is dropped so that the next round's depth of 1 speaks for its own put
        // alone.
        qmOk({"clear", "QM", "Q"});
    }
}

// A regular file with one link is replaced whole; anything else is written
// in place, and a thing that cannot be flushed is no failure.
TEST_F(Qm, GetWritesEveryKindOfOutputAndOnlyThenRemovesTheMessage)
{
    const std::string data = payload(200000);
    struct Case {
        const char *name;
        std::string output;
        // A plain function pointer, so the lambdas below can't capture and get the path as an
        // argument. An ASSERT that fails inside one returns from the lambda and not from the test,
        // which goes on with that row.
        void (*prepare)(const std::string &path);
        // For the absent file there is no earlier inode to compare with, so this flag is not
        // looked at in that row.
        bool replaced; // a new inode under the name
    };
    const Case cases[] = {
        {"absent file", folder.file("new.bin"), [](const std::string &) {}, true},
        {"existing file", folder.file("old.bin"),
         [](const std::string &path) { writeFile(path, "earlier content, longer than none"); },
         true},
        {"file with two links", folder.file("linked.bin"),
         [](const std::string &path) {
             writeFile(path, "earlier");
             ASSERT_EQ(link(path.c_str(), (path + ".other").c_str()), 0);
         },
         false},
        {"symlink to a file", folder.file("via-link.bin"),
         [](const std::string &path) {
             writeFile(path + ".target", "earlier");
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         },
         false},
        {"symlink to nothing yet", folder.file("dangling.bin"),
         [](const std::string &path) {
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        put("Q", data);
        c.prepare(c.output);
        struct stat before {};
        // lstat looks at the link itself and not at its target. A dangling link therefore counts
        // as existing, and replacing a link by a regular file would show as a changed inode and
        // type.
        bool existed = lstat(c.output.c_str(), &before) == 0;
        ProcessResult r = qm({"get", "QM", "Q", "--output", c.output});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "200000 bytes written to " + c.output + "\n") << c.name;
        // The contents are compared inside EXPECT_TRUE, so a mismatch prints the row's name and
        // not 200000 bytes of payload.
        EXPECT_TRUE(readFile(c.output) == data) << c.name;
        EXPECT_EQ(depth("Q"), "0\n") << c.name;
        struct stat after {};
        ASSERT_EQ(lstat(c.output.c_str(), &after), 0) << c.name;
        if (existed) {
            // The inode tells the two ways of writing apart: a rename puts another inode under the
            // name, while writing in place keeps the old one. The comparison must agree with the
            // flag in both directions.
            EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.name;
            EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode)) << c.name;
        }
    }
    // The second link shares the inode, so it shows the new data just when the file was written in
    // place. A rename would have left it with "earlier".
    EXPECT_TRUE(readFile(folder.file("linked.bin.other")) == data) << "both links see it";
    EXPECT_TRUE(readFile(folder.file("via-link.bin.target")) == data);
    EXPECT_TRUE(readFile(folder.file("dangling.bin.target")) == data) << "made through the link";
    // A temporary would carry ".brenquil-qm" in its name. After five deliveries none may remain in
    // the output folder.
    for (const std::string &name : folderEntries(folder.path()))
        EXPECT_EQ(name.find(".brenquil-qm"), std::string::npos) << "left behind: " << name;
}

// Pipes, character devices and FIFOs can't be synced to disk as a regular file can. Get must take
// the error from that as harmless and still remove the message, here with nothing said on standard
// error.
TEST_F(Qm, GetIntoWhatCannotBeFlushedDeliversAndRemovesTheMessage)
{
    const std::string data = payload(100000);
    // Standard output of the test's child is a pipe.
    for (const char *output : {"-", "/dev/stdout", "/dev/null"}) {
        put("Q", data);
        ProcessResult r = qm({"get", "QM", "Q", "--output", output});
        EXPECT_EQ(r.status, 0) << output << ": " << r.err;
        EXPECT_EQ(r.err, "") << output;
        // What reaches standard output depends on how the output was named. "/dev/null" leaves
        // just the report, "-" gives the data with no report so that a pipeline gets clean bytes,
        // and "/dev/stdout" is treated as a file name, so the report follows the data.
        EXPECT_TRUE(r.out == (std::string(output) == "/dev/null" ? "100000 bytes written to "
                                                                   "/dev/null\n"
                              : std::string(output) == "-"       ? data
                                                                 : data + "100000 bytes written to "
                                                                          "/dev/stdout\n"))
            << output << ": " << r.out.size() << " bytes out";
        EXPECT_EQ(depth("Q"), "0\n") << output;
    }

    // A FIFO, read by someone else while get writes it.
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening a FIFO to read waits for a writer, and none has started yet.
    // Opening it before get runs also gives get a reader to find, and O_CLOEXEC keeps this end
    // from passing to the program under test.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    // The payload of 100000 bytes is more than a Linux pipe holds by default, 65536, so get would
    // block without someone reading at the same time. Use no ASSERT before the join: leaving the
    // test with the thread still joinable would end the whole process through std::terminate.
    std::thread readIt([&] {
        // The limit lets the join below return even if get fails and the full payload does not
        // arrive.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {reader, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[65536];
            // A result of 0 or an error is passed over and the loop tries again; it ends on the
            // payload's size or the deadline, not on end of file.
            ssize_t got = read(reader, chunk, sizeof chunk);
            if (got > 0)
                received.append(chunk, static_cast<size_t>(got));
        }
    });
    put("Q", data);
    ProcessResult r = qm({"get", "QM", "Q", "--output", fifo});
    // The join comes first because the thread is still using the descriptor and appending to
    // received. After it, both belong to this thread again and no lock is needed.
    readIt.join();
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(received == data) << received.size() << " bytes through the FIFO";
    EXPECT_EQ(depth("Q"), "0\n");

    // Standard output redirected to a regular file.
    put("Q", data);
    std::string file = folder.file("redirected.bin");
    // The shell redirects its own standard output before the program runs, so "-" here means a
    // regular file and not the pipe of the cases above.
    r = qmUnder("exec >'" + file + "'", {"get", "QM", "Q", "--output", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(file) == data);
    EXPECT_EQ(depth("Q"), "0\n");
}

// One message serves the four failures: a failed get that removed it would show in that row's
// depth and leave the later rows without their error.
TEST_F(Qm, AFailedGetKeepsTheMessageAndLeavesTheOutputAsItWas)
{
    // The limit of 8 blocks below comes to 4096 bytes, far less than this payload, so the write is
    // sure to hit it partway through.
    const std::string data = payload(50000);
    put("Q", data);
    struct Case {
        const char *name;
        // A shell command run before the program in the same shell, so a limit it sets holds for
        // the program too. "true" is the row that changes nothing.
        std::string setup;
        std::string output;
        const char *error;
        int status; // 75 where room may come
    };
    // sh's ulimit -f counts 512-byte blocks: the write fails with EFBIG, and
    // brenquil-qm is not killed by SIGXFSZ.
    const Case cases[] = {
        {"file size limit, existing file", "ulimit -f 8", folder.file("kept.bin"), "File too large",
         1},
        {"file size limit, new file", "ulimit -f 8", folder.file("never.bin"), "File too large", 1},
        {"full device", "true", "/dev/full", "No space left on device", 75},
        {"no such folder", "true", folder.file("nowhere/out.bin"), "No such file or directory", 1},
    };
    writeFile(folder.file("kept.bin"), "what was there before");
    for (const Case &c : cases) {
        ProcessResult r = qmUnder(c.setup, {"get", "QM", "Q", "--output", c.output});
        // Only the full device gives 75, since space may be freed and a retry may then work. A
        // size limit or a missing folder gives 1.
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err,
                  "brenquil-qm: get from Q on QM: cannot write " + c.output + ": " + c.error + "\n")
            << c.name;
        EXPECT_EQ(depth("Q"), "1\n") << c.name;
    }
    // The failed write had already begun when it hit the limit, yet the old content is intact and
    // the new name does not exist. Both follow from writing to a temporary first and renaming it
    // when it is complete.
    EXPECT_EQ(readFile(folder.file("kept.bin")), "what was there before");
    EXPECT_FALSE(std::filesystem::exists(folder.file("never.bin")));
    for (const std::string &name : folderEntries(folder.path()))
        EXPECT_EQ(name.find(".brenquil-qm"), std::string::npos) << "left behind: " << name;

    std::string output = folder.file("kept.bin");
    // The same message is now taken without a limit, over the file that survived. Comparing the
    // whole payload shows that the failed attempts did not shorten or change what is stored.
    ProcessResult r = qm({"get", "QM", "Q", "--output", output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(output) == data) << "the kept message is whole";
}

// Without the right to add a file beside FILE there is no temporary: a
// FILE that may be written is written in place, and none is made.
TEST_F(Qm, GetIntoAFolderThatTakesNoNewFileWritesAnExistingFileInPlace)
{
    // Root's capabilities override permission bits, so the read-only folder below would not stop
    // it. An ordinary user needs no help and runs the test as it is.
    if (geteuid() == 0 && access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv to give up its capabilities";
    const std::string data = payload(30000);
    std::string locked = folder.file("locked");
    std::filesystem::create_directory(locked);
    writeFile(locked + "/out.bin", "earlier");
    ASSERT_EQ(chmod((locked + "/out.bin").c_str(), 0666), 0);
    // Mode 0555 on the folder forbids adding, renaming or removing names in it, while mode 0666 on
    // the file still lets its content be written. This comes after the file is made, which needs
    // the folder writable.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat((locked + "/out.bin").c_str(), &before), 0);
    put("Q", data);
    auto get = [&](const std::string &output) {
        return qmHeldToPermissions({"get", "QM", "Q", "--output", output});
    };

    // A new file can't be made here in any way, so this get fails and the message stays. The same
    // message is then the one delivered to the existing file.
    ProcessResult absent = get(locked + "/new.bin");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "brenquil-qm: get from Q on QM: cannot write " + locked +
                              "/new.bin: Permission denied\n");
    EXPECT_EQ(depth("Q"), "1\n");

    ProcessResult existing = get(locked + "/out.bin");
    EXPECT_EQ(existing.status, 0) << existing.err;
    EXPECT_TRUE(readFile(locked + "/out.bin") == data);
    struct stat after {};
    ASSERT_EQ(stat((locked + "/out.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(depth("Q"), "0\n");
    // One entry means out.bin alone: neither new.bin nor a temporary was left.
    EXPECT_EQ(folderEntries(locked).size(), 1u);
    // Removing out.bin later needs write permission on its folder, so it is given back at the end.
    chmod(locked.c_str(), 0755);
}

// A file of another user in a sticky folder, as in /tmp, may be written but
// not replaced by a rename.
TEST_F(Qm, GetIntoAnotherUsersFileInAStickyFolderWritesItInPlace)
{
    // Root is needed for the chown calls and setpriv for the get, which then runs without the
    // capabilities that would let it pass over the sticky bit.
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv: to give a file to another user, then to be "
                        "held to the sticky bit";
    const std::string data = payload(20000);
    std::string sticky = folder.file("sticky");
    std::filesystem::create_directory(sticky);
    // In a sticky folder a file may be renamed over or removed by its owner, the folder's owner or
    // a privileged process. The leading 1 in 01777 sets that bit; the rest lets anyone add files.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    // Neither the folder nor the file is root's, so the sticky bit binds.
    ASSERT_EQ(chown(sticky.c_str(), 65534, 65534), 0);
    std::string theirs = sticky + "/theirs.bin";
    writeFile(theirs, "their earlier content");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    put("Q", data);
    ProcessResult r = qmHeldToPermissions({"get", "QM", "Q", "--output", theirs});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(theirs) == data);
    struct stat after {};
    ASSERT_EQ(stat(theirs.c_str(), &after), 0);
    // Writing in place keeps the owner. A file renamed into place would belong to the user who ran
    // get.
    EXPECT_EQ(after.st_uid, 65534u) << "still their file";
    EXPECT_EQ(depth("Q"), "0\n");
    EXPECT_EQ(folderEntries(sticky).size(), 1u) << "no temporary left";
}

// The expected modes are 0666 with the umask's bits taken away: 027 leaves 0640 and 077 leaves
// 0600. The mode of the file being replaced has no part in it.
TEST_F(Qm, GetCreatesItsOutputWithTheModeOfANewFile)
{
    const struct {
        const char *umask;
        mode_t mode;
    } cases[] = {{"022", 0644}, {"077", 0600}, {"000", 0666}, {"027", 0640}};
    std::string output = folder.file("out.bin");
    writeFile(output, "earlier");
    // 0604 matches none of the expected modes, so a mode carried over from the old file would be
    // noticed. Later rows start from the mode the row before left, which differs from their own as
    // well.
    ASSERT_EQ(chmod(output.c_str(), 0604), 0);
    for (const auto &c : cases) {
        put("Q", "x");
        ProcessResult r =
            qmUnder(std::string("umask ") + c.umask, {"get", "QM", "Q", "--output", output});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        // The mask drops the file type bits from st_mode and keeps the permissions with the
        // setuid, setgid and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, c.mode) << "umask " << c.umask;
    }
}

TEST_F(Qm, GetJsonShowsTheDescriptorOfTheMessageItTook)
{
    put("Q", "first message");
    put("Q", "second");
    // Browse leaves the messages where they are, so these lines can be compared in full with what
    // get prints for the same two messages.
    std::vector<std::string> browsed = lines(qm({"browse", "QM", "Q", "--json"}).out);
    ASSERT_EQ(browsed.size(), 2u);

    std::string output = folder.file("got.txt");
    ProcessResult toFile = qm({"get", "QM", "Q", "--output", output, "--json"});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, browsed[0] + "\n") << "the line browse --json showed";
    EXPECT_EQ(toFile.err, "");
    EXPECT_EQ(readFile(output), "first message");

    ProcessResult toStdout = qm({"get", "QM", "Q", "--json", "--output", "-"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.out, "second") << "the data alone on standard output";
    // With the data on standard output, the descriptor moves to standard error, so the two can be
    // captured apart.
    EXPECT_EQ(toStdout.err, browsed[1] + "\n");
    EXPECT_EQ(jsonField(toStdout.err, "DataLength"), "6");
}

// What jq selects on: a character field without its padding, its UTF-8
// as characters, any other byte as the character of its value.
TEST_F(Qm, JsonTrimsCharacterFieldsAndShowsTheirUtf8)
{
    const struct {
        const char *key;
        // The place of the field in MQMD lets one loop fill fields of different lengths.
        size_t offset;
        std::string bytes; // the start of the field; NULs fill the rest
        std::string json;
    } cases[] = {
        {"ReplyToQ", offsetof(MQMD, ReplyToQ), "REPLY.Q", "REPLY.Q"},
        {"Format", offsetof(MQMD, Format), "MQSTR   ", "MQSTR"},
        {"ReplyToQMgr", offsetof(MQMD, ReplyToQMgr), "QM1 \0 \0  ", "QM1"},
        {"UserIdentifier", offsetof(MQMD, UserIdentifier), "  app", "  app"},
        {"ApplIdentityData", offsetof(MQMD, ApplIdentityData), "caf\xc3\xa9 \xe2\x98\x83 ",
         "caf\xc3\xa9 \xe2\x98\x83"},
        {"PutApplName", offsetof(MQMD, PutApplName), "caf\xe9", "caf\\u00e9"},
        {"ApplOriginData", offsetof(MQMD, ApplOriginData), std::string("a\0\x01\"", 4),
         "a\\u0000\\u0001\\\""},
        // A character cut off by the end of the field is no character.
        {"PutDate", offsetof(MQMD, PutDate), "2026\xe2\x98", "2026\\u00e2\\u0098"},
        {"PutTime", offsetof(MQMD, PutTime), "", ""},
    };
    // The messages go in through the store itself and not through put, because the test needs to
    // choose the raw bytes of descriptor fields.
    localqm::Queue queue;
    ASSERT_EQ(openQueueAt(root, "QM", "Q", &queue), util::Status::OK);
    for (const auto &c : cases) {
        // Each row starts from the defaults, so a field set for one row does not carry over into
        // the next.
        MQMD md = MQMD_DEFAULT;
        // The bytes are copied without a terminator, as these fields have none. The row must not
        // be longer than its field, or the copy would run into the one after it.
        memcpy(reinterpret_cast<char *>(&md) + c.offset, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(localqm::putMessage(queue, 10, md, "x", 1), util::Status::OK);
        // Writing the data to /dev/null leaves the JSON line as what is checked on standard
        // output, and taking the message leaves the queue empty for the next row.
        ProcessResult r = qm({"get", "QM", "Q", "--output", "/dev/null", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string key = std::string("\"") + c.key + "\":";
        // The quote and colon after the key keep ReplyToQ from matching ReplyToQMgr. The closing
        // quote and comma after the value make sure that no padding follows it.
        EXPECT_NE(r.out.find(key + "\"" + c.json + "\","), std::string::npos) << c.key << r.out;
        // Byte fields stay hex and numbers numbers.
        EXPECT_NE(r.out.find("\"CorrelId\":\"" + std::string(48, '0') + "\","), std::string::npos);
        // This and the CorrelId above come from MQMD_DEFAULT: no expiry is -1, and 24 zero bytes
        // become 48 hex digits.
        EXPECT_NE(r.out.find("\"Expiry\":-1,"), std::string::npos);
    }
}

// The keys are an interface: brenquil-qm(1) names each, in the order the
// program prints them.
TEST_F(Qm, TheManualNamesEveryJsonKeyInItsOrder)
{
    put("Q", "m");
    std::string line = qm({"browse", "QM", "Q", "--json"}).out;
    std::vector<std::string> printed;
    // The first key follows a brace and later ones a comma. In {"Ab":1,"Cd":2} the first match is
    // at 0 and its end at 4, which gives "Ab"; the next is at 7 and gives "Cd". A value ending in
    // a comma would be taken for the start of a key.
    for (size_t at = line.find("{\""); at != std::string::npos; at = line.find(",\"", at + 1)) {
        size_t end = line.find("\":", at + 2);
        printed.push_back(line.substr(at + 2, end - at - 2));
    }
    std::vector<std::string> named;
    bool inList = false; // from "... in the descriptor's order:" to "then"
    for (const std::string &row : lines(readFile(BRENQUIL_MAN_PAGE))) {
        // The phrase must stand alone on its row in the page's source, so rewrapping that
        // paragraph breaks this test. From a row such as ".BR MsgId ," the text between the fourth
        // character and the next space is kept, here "MsgId".
        if (row == "descriptor's order:")
            inList = true;
        else if (inList && row == "then")
            break;
        else if (inList && row.rfind(".BR ", 0) == 0)
            named.push_back(row.substr(4, row.find(' ', 4) - 4));
    }
    // DataLength is printed last and comes after the row "then" in the manual, outside the list,
    // so it is checked here and taken off before the comparison.
    ASSERT_EQ(printed.back(), "DataLength");
    printed.pop_back();
    EXPECT_EQ(named, printed);
}

// The full listing is taken first and serves as the reference for what each narrower browse must
// show.
TEST_F(Qm, BrowseOneMessageByMsgIdOrTheFirstFew)
{
    for (const char *data : {"one", "two", "three"})
        put("Q", data);
    std::vector<std::string> all = lines(qm({"browse", "QM", "Q", "--json"}).out);
    ASSERT_EQ(all.size(), 3u);
    std::string second = jsonField(all[1], "MsgId");
    ASSERT_EQ(second.size(), 48u);
    std::string upper = second;
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

    // An id is accepted in either case of its hex digits, and is printed back in the form that
    // browse uses.
    for (const std::string &id : {second, upper}) {
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--data", "text", "--msgid", id});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shown = lines(r.out);
        ASSERT_EQ(shown.size(), 1u) << r.out;
        EXPECT_EQ(jsonField(shown[0], "Data"), "two");
        EXPECT_EQ(jsonField(shown[0], "MsgId"), second);
    }
    ProcessResult text = qm({"browse", "QM", "Q", "--msgid", second, "--data", "text"});
    // The number is the message's place on the queue and not its place in the output, so it stays
    // 2 though nothing else is shown.
    EXPECT_EQ(text.out.rfind("Message 2 (", 0), 0u) << "numbered by its place: " << text.out;
    EXPECT_NE(text.out.find("\ntwo\n"), std::string::npos) << text.out;

    // A number beyond the queue's depth is no error: 50 shows the three that are there.
    const struct {
        const char *first;
        size_t shown;
    } firsts[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"50", 3}};
    for (const auto &c : firsts) {
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--first", c.first});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> shown = lines(r.out);
        ASSERT_EQ(shown.size(), c.shown) << "--first " << c.first;
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(shown[i], all[i]) << "in delivery order";
    }

    // This id is well formed but belongs to no message, so it gives 3 and not the usage error of
    // the malformed ids below.
    std::string absent(48, '0');
    ProcessResult missing = qm({"browse", "QM", "Q", "--msgid", absent});
    EXPECT_EQ(missing.status, 3) << "nothing there, as for get --msgid";
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "brenquil-qm: no message with MsgId " + absent + " on queue Q\n");

    // The ids are too short at 46 digits, too long at 50, of the right length but not hex, and
    // empty. The last row has two valid options that exclude each other.
    const std::vector<std::string> usage[] = {
        {"--msgid", second.substr(2)},
        {"--msgid", second + "00"},
        {"--msgid", "zz" + second.substr(2)},
        {"--msgid", ""},
        {"--first", "0"},
        {"--first", "-1"},
        {"--first", "many"},
        {"--first", "2", "--msgid", second},
    };
    // The row is copied, not referenced, because the command is inserted in front of its options.
    for (std::vector<std::string> args : usage) {
        args.insert(args.begin(), {"browse", "QM", "Q"});
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("brenquil-qm browse: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(depth("Q"), "3\n") << "browse takes nothing";
}

// An id given on an empty queue still succeeds with the same words. It is on a queue holding other
// messages that an id not found gives 3.
TEST_F(Qm, BrowseOfAnEmptyQueueSaysSoAndSucceeds)
{
    // The first entry spells out its type so that the compiler can deduce the list's element type;
    // bare braces alone would not tell it.
    for (const std::vector<std::string> &options : {std::vector<std::string>{},
                                                    {"--json"},
                                                    {"--first", "3"},
                                                    {"--msgid", std::string(48, 'a')}}) {
        std::vector<std::string> args = {"browse", "QM", "Q"};
        args.insert(args.end(), options.begin(), options.end());
        ProcessResult r = qm(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "brenquil-qm: queue Q is empty\n");
    }
}

TEST_F(Qm, BrowseJsonTextKeepsUtf8AndRefusesWhatIsNotUtf8)
{
    // The refused rows sit at the edges of valid UTF-8. F4 8F BF BF is U+10FFFF and passes, while
    // F4 90 80 80 is one past it and does not; C0 AF spells a slash in two bytes where one is
    // enough.
    const struct {
        const char *name;
        std::string data;
        const char *json; // nullptr: refused
    } cases[] = {
        {"accented", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three and four bytes", "\xe2\x98\x83 \xf0\x9f\x98\x80", "\xe2\x98\x83 \xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"what JSON escapes", std::string("\"q\" \\ \n\t\x01\x1f", 10) + std::string(1, '\0'),
         "\\\"q\\\" \\\\ \\u000a\\u0009\\u0001\\u001f\\u0000"},
        {"DEL stays", "a\x7f", "a\x7f"},
        {"lone continuation byte", "a\x80", nullptr},
        {"byte never in UTF-8", "\xff", nullptr},
        {"Latin-1 e acute", "caf\xe9", nullptr},
        {"overlong slash", "\xc0\xaf", nullptr},
        {"overlong three bytes", "\xe0\x80\xaf", nullptr},
        {"surrogate", "\xed\xa0\x80", nullptr},
        {"past U+10FFFF", "\xf4\x90\x80\x80", nullptr},
        {"cut short", "\xe2\x98", nullptr},
        {"cut short at the end", "ok\xf0\x9f\x98", nullptr},
    };
    for (const auto &c : cases) {
        qmOk({"clear", "QM", "Q"});
        put("Q", c.data);
        ProcessResult r = qm({"browse", "QM", "Q", "--json", "--data", "text"});
        if (c.json != nullptr) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            // The closing brace and newline in the pattern show that Data is the last key and that
            // its value ends where expected.
            EXPECT_NE(r.out.find(std::string(",\"Data\":\"") + c.json + "\"}\n"), std::string::npos)
                << c.name << ": " << r.out;
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find("is not UTF-8 text"), std::string::npos) << c.name << r.err;
            EXPECT_NE(r.err.find("use --data base64"), std::string::npos) << c.name;
            // The first newline is also the last character, so the refusal is a single line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name;
        }
    }
    // The messages that are text are still shown beside one that is not.
    put("Q", "fine");
    // The queue still holds the last row's message, which is why the final row must be one that is
    // refused. The status stays 1 even though "fine" is shown.
    ProcessResult mixed = qm({"browse", "QM", "Q", "--json", "--data", "text"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("\"Data\":\"fine\""), std::string::npos) << mixed.out;
}

// Text is shown as characters, converted from the character set its
// CodedCharSetId names; one that cannot be converted is refused, never
// shown as the wrong characters.
TEST_F(Qm, BrowseTextIsConvertedFromItsCharacterSet)
{
    // The bytes differ from the expected text wherever the character sets do: C8 89 40 F1 in
    // EBCDIC is "Hi 1", and 80 in Windows Latin is the euro sign. The Latin-1 literal is split
    // because the 5 would otherwise be read as part of the hex escape.
    const struct {
        const char *name;
        std::string bytes;
        std::string ccsid;
        int status;
        std::string data; // as --json --data text shows it
    } cases[] = {
        {"Latin-1",
         "caf\xe9 \xa3"
         "5",
         "819", 0, "café £5"},
        {"Windows Latin", "\x80 1", "1252", 0, "€ 1"},
        {"EBCDIC", "\xc8\x89\x40\xf1", "37", 0, "Hi 1"},
        {"UTF-8", "caf\xc3\xa9", "1208", 0, "café"},
        {"a CCSID of no row", "abc", "4242", 1, ""},
        {"bytes that are no ASCII", "caf\xe9", "367", 1, ""},
    };
    for (const auto &c : cases) {
        qmOk({"clear", "QM", "Q"});
        std::string input = folder.file("text");
        writeFile(input, c.bytes);
        // The put must succeed even for the two rows that can't be converted; the refusal comes
        // when browse has to show the text.
        qmOk({"put", "QM", "Q", input, "--text", "--ccsid", c.ccsid});
        ProcessResult json = qm({"browse", "QM", "Q", "--json", "--data", "text"});
        EXPECT_EQ(json.status, c.status) << c.name << ": " << json.err;
        ProcessResult plain = qm({"browse", "QM", "Q", "--data", "text"});
        EXPECT_EQ(plain.status, c.status) << c.name << ": " << plain.err;
        if (c.status == 0) {
            EXPECT_EQ(jsonField(json.out, "Data"), c.data) << c.name;
            EXPECT_NE(plain.out.find("\n" + c.data + "\n"), std::string::npos)
                << c.name << ": " << plain.out;
        } else {
            EXPECT_NE(json.err.find("; use --data hex or base64"), std::string::npos) << json.err;
            // A refused message must not appear with an empty or partly converted Data field.
            EXPECT_EQ(json.out.find("\"Data\""), std::string::npos) << c.name;
        }
    }
}

// On a terminal, browse shows a bounded part of each message, says how
// much more there is, and escapes what would work the terminal; anything
// else gets every byte.
TEST_F(Qm, BrowseOnATerminalBoundsTheDataAndEscapesControls)
{
    std::string big = folder.file("big");
    writeFile(big, std::string(5000, 'x'));
    std::string bell = folder.file("bell");
    // The literal is split because the d of "done" is a hex digit and would join the escape before
    // it. C2 9B is the UTF-8 form of U+009B, a control that terminals may take as the start of a
    // command, like ESC followed by a bracket.
    writeFile(bell, "ring\a\x1b[2Jcleared\xc2\x9b"
                    "done");
    qmOk({"put", "QM", "Q", big, bell});
    // Runs browse with a pseudo-terminal as its output and returns what it wrote there. qm can't
    // be used for this, as it gives the program a pipe.
    auto onTerminal = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> all = {BRENQUIL_QM_BINARY, "browse", "QM", "Q"};
        all.insert(all.end(), extra.begin(), extra.end());
        int terminal = -1;
        pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            setenv("BRENQUIL_QM_ROOT", root.c_str(), 1);
            // The pointers refer to the strings in all, which must stay unchanged until execv. The
            // list has to end in a null pointer.
            std::vector<char *> argv;
            for (std::string &arg : all)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // This is reached when execv fails. _exit leaves at once, so the forked copy of the
            // test program does not run on or flush the parent's buffers a second time.
            _exit(127);
        }
        std::string shown;
        char chunk[4096];
        for (;;) {
            struct pollfd p = {terminal, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            ssize_t got = read(terminal, chunk, sizeof chunk);
            // On Linux, reading a terminal whose other side has closed fails with EIO and does not
            // return 0, so an error is the normal end here.
            if (got <= 0)
                break;
            shown.append(chunk, static_cast<size_t>(got));
        }
        // Closing comes before waiting: it hangs up the terminal, so a child still running after
        // the ten-second limit is not left blocked on writing to it.
        close(terminal);
        waitpid(child, nullptr, 0);
        return shown;
    };
    std::string text = onTerminal({"--data", "text"});
    // 1024 of the 5000 bytes are shown, which leaves 3976. The carriage return is added by the
    // terminal, which turns each newline written to it into two characters.
    EXPECT_NE(text.find(std::string(1024, 'x') + "\r\n  ... 3976 bytes more, not shown (--max-data "
                                                 "0 shows them all)"),
              std::string::npos)
        << text.substr(0, 2000);
    EXPECT_EQ(text.find(std::string(1025, 'x')), std::string::npos);
    // Both bytes of the UTF-8 control are escaped as well, so it does not get through as a valid
    // character.
    EXPECT_NE(text.find("ring\\x07\\x1b[2Jcleared\\xc2\\x9bdone"), std::string::npos) << text;
    EXPECT_EQ(text.find('\a'), std::string::npos);
    std::string all = onTerminal({"--data", "text", "--max-data", "0"});
    EXPECT_NE(all.find(std::string(5000, 'x')), std::string::npos);
    // The default form, without --data, is cut at the same number of bytes of the message.
    std::string dump = onTerminal({});
    EXPECT_NE(dump.find("3976 bytes more"), std::string::npos);
    // The same queue through a pipe: no cut and no escapes, so a script gets the bytes as they
    // were put.
    ProcessResult piped = qm({"browse", "QM", "Q", "--data", "text"});
    EXPECT_NE(piped.out.find(std::string(5000, 'x')), std::string::npos) << "every byte elsewhere";
    EXPECT_NE(piped.out.find("ring\a\x1b[2J"), std::string::npos);
}

} // namespace
