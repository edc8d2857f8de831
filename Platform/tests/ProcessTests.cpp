/*
 * Starts real programs through Platform::StartProcessAsUser and checks what the child saw and what
 * the caller got back. The fixture makes a fresh temporary folder for each test, and runScript
 * gives /bin/sh a script that usually writes its findings to a file there. The call returns only
 * after the child has ended, so a test can read that file straight away and compare it with the
 * expected text. Exit code, last error, open descriptors and unreaped children are checked on the
 * caller's side.
 */
#include "Platform/Process/Process.h"
#include "Platform/Win32/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a script that wrote
// nothing shows up as a mismatch.
std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t openDescriptorCount()
{
    // The iterator's own descriptor on /proc/self/fd is counted too. It is in both counts a test
    // takes, so compare two counts and don't rely on the absolute number.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// True when every child of this process has been reaped.
bool noChildLeft()
{
    // With WNOHANG the call gives 0 while a child still runs and a pid for a zombie, which it then
    // reaps. Only ECHILD means that no child is left.
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "kovi-process-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        output = folder / "out";
        self = Platform::ProcessIdentity();
    }
    void TearDown() override { fs::remove_all(folder); }

    // Runs a shell script (the program under test here is /bin/sh, given its arguments as a
    // vector); the script's $1 is the output file, then the extra arguments.
    BOOL runScript(const std::string& script, const std::vector<std::string>& extra = {},
                   const std::string& workingFolder = "", const Platform::UserIdentity* user = nullptr)
    {
        // With sh -c the first argument after the script becomes $0. The "sh" fills that place, so
        // the output path lands in $1 and the extra arguments start at $2.
        std::vector<std::string> arguments = {"-c", script, "sh", output.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // An exit status lies between 0 and 255, so a remaining 12345 shows that the call never
        // set the code.
        exitCode = 12345;
        return Platform::StartProcessAsUser(user ? *user : *self, "/bin/sh", arguments, workingFolder, exitCode);
    }

    fs::path folder;
    fs::path output;
    Platform::Identity self;
    DWORD exitCode = 0;
};

TEST_F(ProcessTest, ReturnsTheExitCodeOnceTheProgramHasEnded)
{
    for (int code : {0, 3, 255}) {
        SCOPED_TRACE(code);
        // Without this, the file of the previous round could satisfy the check below.
        fs::remove(output);
        // The sleep makes a return before the program's end visible: the file would not be there
        // yet.
        ASSERT_TRUE(runScript("sleep 0.1; echo done > \"$1\"; exit " + std::to_string(code)));
        EXPECT_EQ(exitCode, static_cast<DWORD>(code));
        EXPECT_EQ(readText(output), "done\n");
    }
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ProcessTest, DeathBySignalIsProcessAborted)
{
    // $$ is the shell's own pid. SIGKILL cannot be caught, so the shell leaves no exit status to
    // pass on.
    ASSERT_TRUE(runScript("kill -KILL $$"));
    EXPECT_EQ(exitCode, ERROR_PROCESS_ABORTED);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ProcessTest, EachArgumentReachesTheProgramUnparsed)
{
    // A shell or a joined command line in between would split, expand or drop these, the empty
    // argument above all.
    const std::vector<std::string> arguments = {
        "two words", "\"quoted\" ; rm -rf x", "'single'", "$(id) `id` $HOME", "*", "", "back\\slash", "caf\xC3\xA9",
    };
    // shift drops the output path, so $# counts the extra arguments alone, and printf repeats its
    // format for each one. The eight arguments give a first line of "8".
    ASSERT_TRUE(runScript("out=$1; shift; printf '%s\\n' \"$#\" \"$@\" > \"$out\"", arguments));
    EXPECT_EQ(exitCode, 0u);

    std::string expected = std::to_string(arguments.size()) + "\n";
    for (const auto& argument : arguments)
        expected += argument + "\n";
    EXPECT_EQ(readText(output), expected);
}

TEST_F(ProcessTest, RunsInTheWorkingFolderOrInheritsTheCurrentOne)
{
    ASSERT_TRUE(runScript("pwd -P > \"$1\""));
    // pwd -P prints the path with symbolic links resolved, so the expected side needs canonical as
    // well.
    EXPECT_EQ(readText(output), fs::canonical(fs::current_path()).string() + "\n");

    ASSERT_TRUE(runScript("pwd -P > \"$1\"", {}, folder.string()));
    EXPECT_EQ(readText(output), fs::canonical(folder).string() + "\n");
}

TEST_F(ProcessTest, GetsOnlyTheEnvironmentMadeForTheUser)
{
    ::setenv("KOVI_PROCESS_TEST_LEAK", "1", 1);
    const BOOL started = runScript("env > \"$1\"");
    ::unsetenv("KOVI_PROCESS_TEST_LEAK");
    // Asserted only after the variable is unset, because a failed ASSERT returns at once and would
    // leave it to later tests.
    ASSERT_TRUE(started);

    std::map<std::string, std::string> environment;
    std::istringstream lines(readText(output));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::string name(self->name.begin(), self->name.end());
    // operator[] gives an empty string for an absent variable, which then fails the comparison.
    EXPECT_EQ(environment["HOME"], self->home);
    EXPECT_EQ(environment["USER"], name);
    EXPECT_EQ(environment["LOGNAME"], name);
    EXPECT_EQ(environment["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(environment["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(self->uid));
    EXPECT_EQ(environment["XDG_DATA_HOME"], self->home + "/.local/share");
    EXPECT_EQ(environment.count("KOVI_PROCESS_TEST_LEAK"), 0u);
}

TEST_F(ProcessTest, CallersDescriptorsStayWithTheCaller)
{
    // Opened without O_CLOEXEC, so it would survive an exec unless the start-up closes it.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const std::size_t before = openDescriptorCount();
    // test exits with 1 when the path does not exist, and that becomes the script's exit code.
    const BOOL started = runScript("test -e /dev/fd/" + std::to_string(inheritable));
    const std::size_t after = openDescriptorCount();
    ::close(inheritable);

    ASSERT_TRUE(started);
    EXPECT_EQ(exitCode, 1u) << "the child saw the caller's descriptor";
    EXPECT_EQ(after, before) << "a descriptor of the start-up was left open";
}

TEST_F(ProcessTest, StartFailuresGiveTheWin32Code)
{
    const fs::path notExecutable = folder / "plain";
    // The temporary stream closes at the end of the statement. The new file has no execute bit,
    // which even root needs to run it.
    std::ofstream(notExecutable) << "data";
    struct Case {
        const char* label;
        std::string program;
        std::string workingFolder;
        DWORD error;
    } cases[] = {
        {"missing program", (folder / "no-such-program").string(), "", ERROR_FILE_NOT_FOUND},
        {"empty program", "", "", ERROR_FILE_NOT_FOUND},
        {"missing working folder", "/bin/true", (folder / "no-such-folder").string(), ERROR_FILE_NOT_FOUND},
        {"not executable", notExecutable.string(), "", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = openDescriptorCount();
        exitCode = 12345;
        // Cleared so that the code of the previous case cannot pass for this one.
        SetLastError(0);
        EXPECT_FALSE(Platform::StartProcessAsUser(*self, c.program, {}, c.workingFolder, exitCode));
        EXPECT_EQ(GetLastError(), c.error);
        // A failed start must leave the caller's exit code as it was.
        EXPECT_EQ(exitCode, 12345u);
        EXPECT_EQ(openDescriptorCount(), before);
    }
    EXPECT_TRUE(noChildLeft());
}

TEST_F(ProcessTest, UnprivilegedProcessCannotStartAsAnotherUser)
{
    if (Platform::IsPrivileged())
        GTEST_SKIP() << "needs an unprivileged process";
    Platform::Identity root = Platform::LookupUser(0);
    ASSERT_TRUE(root);
    EXPECT_FALSE(runScript("echo ran > \"$1\"", {}, "", root.get()));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(ProcessTest, RunsAsTheGivenUser)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody);
    ::chmod(folder.c_str(), 0777);

    // The folder is passed because the other user may have no access to the current one. mkdtemp
    // made it for its owner alone, hence the chmod before.
    ASSERT_TRUE(runScript("echo $(id -u) $(id -g) $(id -G) > \"$1\"", {}, folder.string(), nobody.get()));
    EXPECT_EQ(exitCode, 0u);

    std::string expected = std::to_string(nobody->uid) + " " + std::to_string(nobody->gid);
    // id -G prints the primary group too, so groups must contain it, in the order id uses. For
    // uid, gid and sole group 65534 the line is "65534 65534 65534".
    for (gid_t group : nobody->groups)
        expected += " " + std::to_string(group);
    EXPECT_EQ(readText(output), expected + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->uid);
}

} // namespace
