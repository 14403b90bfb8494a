// The support for running a build-tree program as another user, who may be
// unable to reach the build tree.
#include "other_user.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test a scratch folder that other users can search, so that a blocked folder is one
// the test made itself. Tests build folders of chosen modes inside it, then ask
// folderOthersCannotSearch or CopyForOtherUsers about them.
class OtherUser : public ::testing::Test {
  protected:
    ScratchFolder folder;
    void SetUp() override
    {
        // The parent lies outside the test's control. If others cannot search it, every path below
        // would be reported as blocked there, so the test is skipped rather than failed.
        std::string parent = std::filesystem::path(folder.path()).parent_path();
        if (!folderOthersCannotSearch(parent).empty())
            GTEST_SKIP() << "other users cannot reach " << parent << " already";
        ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    }
    void makeFolder(const std::string &name, mode_t mode)
    {
        ASSERT_EQ(mkdir(folder.file(name).c_str(), 0700), 0);
        // The umask can take bits away from the mode given to mkdir, so the wanted mode is set by
        // a separate chmod.
        ASSERT_EQ(chmod(folder.file(name).c_str(), mode), 0);
    }
    // Runs the program as nobody, as the reliability tests do under root.
    ProcessResult runAsNobody(const std::string &program, std::vector<std::string> args,
                              const std::vector<std::string> &env)
    {
        // 65534 is the usual number of nobody. The supplementary groups are cleared because root's
        // groups would otherwise stay with the process and could open folders that a real other
        // user cannot enter.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv[0], argv, env);
    }
};

TEST_F(OtherUser, TheFirstFolderOthersCannotSearchIsNamed)
{
    makeFolder("open", 0755);
    // Mode 0711 lets others pass through a folder without listing it, and passing through is all
    // that is asked. Mode 0754 below is the reverse: others may list the folder but not search it,
    // so it counts as blocked.
    makeFolder("open/inner", 0711);
    makeFolder("closed", 0700);
    makeFolder("closed/inner", 0755);
    makeFolder("listable", 0754);
    writeFile(folder.file("open/inner/file"), "x");
    // The link target is relative to the folder "open", so it resolves to "closed/inner". The
    // expected answer for paths through the link is therefore "closed", although "open" itself is
    // searchable.
    ASSERT_EQ(symlink("../closed/inner", folder.file("open/link").c_str()), 0);

    const struct {
        const char *path;
        const char *blocked; // relative to the scratch folder; "" for none
    } cases[] = {
        {"open", ""},
        {"open/inner", ""},
        {"open/inner/file", ""},
        {"open/inner/not-there-yet", ""},
        {"closed", "closed"},
        {"closed/inner", "closed"},
        {"closed/inner/file", "closed"},
        {"listable", "listable"},
        {"open/link", "closed"},
        {"open/link/file", "closed"},
    };
    for (const auto &c : cases) {
        std::string expected = c.blocked[0] ? folder.file(c.blocked) : "";
        EXPECT_EQ(folderOthersCannotSearch(folder.file(c.path)), expected) << c.path;
    }
    // With the scratch folder itself closed, the answer must move up to it: the outermost blocked
    // folder is named, not one nearer the file.
    ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
    EXPECT_EQ(folderOthersCannotSearch(folder.file("open/inner")), folder.path());
}

// A program in a private folder, loading a library from another private
// folder: the copy and that library land where others reach them, and the
// copy runs as nobody.
TEST_F(OtherUser, AProgramAndItsLibrariesInPrivateFoldersAreCopiedWhereOthersReachThem)
{
    makeFolder("bin", 0700);
    makeFolder("lib", 0700);
    std::string program = folder.file("bin/brenquil");
    std::filesystem::copy_file(BRENQUIL_BINARY, program);
    std::string library = "libstdc++.so.6";
    // ldd prints a line such as "libstdc++.so.6 => /path/libstdc++.so.6 (0x...)". The path is cut
    // out between the arrow, four characters with its blanks, and the " (" before the load
    // address.
    ProcessResult listed = runProcess("/usr/bin/ldd", {"ldd", BRENQUIL_BINARY});
    size_t at = listed.out.find(library + " => ");
    ASSERT_NE(at, std::string::npos) << listed.out;
    std::string systemCopy = listed.out.substr(at + library.size() + 4);
    systemCopy = systemCopy.substr(0, systemCopy.find(" ("));
    std::filesystem::copy_file(systemCopy, folder.file("lib/" + library));

    const char *before = getenv("LD_LIBRARY_PATH");
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid afterwards.
    std::string saved = before != nullptr ? before : "";
    setenv("LD_LIBRARY_PATH", folder.file("lib").c_str(), 1);
    // The copy has to be made while LD_LIBRARY_PATH names the private folder. Only then is the C++
    // library found there, out of reach of others, and so in need of copying.
    CopyForOtherUsers copy(program);
    // An unset variable is restored as unset and not as empty, so that programs started later see
    // the environment as it was.
    if (before != nullptr)
        setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");

    ASSERT_EQ(copy.whyNot(), "");
    EXPECT_EQ(folderOthersCannotSearch(copy.path()), "");
    EXPECT_EQ(std::filesystem::path(copy.path()).filename(), "brenquil");
    // Built against a separate MQI library, the build tree's copy of it
    // is out of reach too.
    const std::vector<std::string> &copied = copy.libraries();
    // libraries() lists plain file names, not paths, so it is searched for the bare library name.
    EXPECT_NE(std::find(copied.begin(), copied.end(), library), copied.end());
    EXPECT_EQ(std::find(copied.begin(), copied.end(), "libc.so.6"), copied.end())
        << "what others reach stays where it is";
    std::string beside = std::filesystem::path(copy.path()).parent_path() / library;
    struct stat info {};
    ASSERT_EQ(stat(beside.c_str(), &info), 0);
    // A reachable folder is not enough: the loader running as another user must also be able to
    // read the file.
    EXPECT_NE(info.st_mode & S_IROTH, 0u);

    // The checks above need no privilege and have run by now. From here on the program is really
    // started as nobody.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as another user needs root and setpriv";
    std::vector<std::string> env = copy.env();
    ProcessResult loads = runAsNobody("/usr/bin/ldd", {copy.path()}, env);
    // ldd run as nobody must resolve the library to the copy beside the program. The blank at the
    // end of the expected text makes sure that the whole path matches and not just the start of a
    // longer one.
    EXPECT_NE(loads.out.find(library + " => " + beside + " "), std::string::npos) << loads.out;
    ProcessResult usage = runAsNobody(copy.path(), {"-?"}, env);
    EXPECT_EQ(usage.status, 255) << usage.err;
    EXPECT_EQ(usage.out.rfind("Usage", 0), 0u) << usage.out;
}

TEST_F(OtherUser, NoCopyIsOfferedWhenTheScratchFolderIsOutOfReach)
{
    makeFolder("private", 0700);
    const char *before = getenv("TMPDIR");
    std::string saved = before != nullptr ? before : "";
    // TMPDIR is pointed at a folder closed to others, so that a copy placed there would be of no
    // use to them. The refusal is read from whyNot(), which must name the blocking folder; the
    // test above expects it to be empty on success.
    setenv("TMPDIR", folder.file("private").c_str(), 1);
    CopyForOtherUsers copy(BRENQUIL_BINARY);
    if (before != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_NE(copy.whyNot().find("other users cannot search " + folder.file("private")),
              std::string::npos)
        << copy.whyNot();
}

} // namespace
