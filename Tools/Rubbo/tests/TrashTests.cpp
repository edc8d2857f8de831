/*
 * Checks the trash code against real files in a throwaway folder, through library calls and by
 * running the built program. The fixture sets up a work folder and a home path under one temporary
 * root, so entry and home trash share a device and MoveToTrash takes its home-trash branch. The
 * trash at the top of another file system would need a second mount, so PrepareTopDirTrash is
 * called directly for it. The tests then look at the disk: what lies in files/ and info/, and what
 * is left in the work folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Platform/Win32/Errors.h"
#include "Tools/Rubbo/Trash.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing info file shows up as a
// failed comparison and not as an exception.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the text is written out before
// the next line of a test runs.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The status is the link's own, so a dangling link still counts as present; fs::exists on the path
// alone would follow it.
bool present(const fs::path& path)
{
    return fs::exists(fs::symlink_status(path));
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds
        // the name of the folder made.
        std::string pattern = (fs::temp_directory_path() / "rubbo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        home = root / "home";
        // Only work is created. The home stays missing, so the device lookup climbs from the trash
        // path up to root, and ensureHomeTrash has to make each parent.
        fs::create_directories(root / "work");
        user.homeTrash = (home / ".local/share/Trash").string();
        user.uid = ::getuid();
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path trash() const { return user.homeTrash; }
    fs::path work(const std::string& name) const { return root / "work" / name; }

    fs::path root;
    fs::path home;
    Rubbo::TrashUser user;
};

TEST_F(TrashTest, FileAndFolderGoToFilesWithTheirInfo)
{
    const std::string fileName = "a b;'\"%\xC3\xBC.txt";
    writeText(work(fileName), "data");
    fs::create_directories(work("folder/inner"));
    writeText(work("folder/inner/f"), "x");

    for (const std::string& name : {fileName, std::string("folder")}) {
        SCOPED_TRACE(name);
        Rubbo::Trashed trashed;
        // DeletionDate holds whole seconds of local time, so the window around the call gets a
        // second of slack on both sides.
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(Rubbo::MoveToTrash(work(name).string(), user, &trashed), ERROR_SUCCESS);
        EXPECT_EQ(trashed.trashFolder, user.homeTrash);
        EXPECT_EQ(trashed.name, name);
        EXPECT_FALSE(present(work(name)));
        EXPECT_TRUE(present(trash() / "files" / name));

        const std::string info = readText(trash() / "info" / (name + ".trashinfo"));
        std::smatch match;
        // The match covers the whole file, so extra lines fail it, and since "." does not match a
        // newline, Path has to stay on one line.
        ASSERT_TRUE(std::regex_match(info, match,
                                     std::regex("\\[Trash Info\\]\nPath=(.*)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n")))
            << info;
        // The recorded folder comes from realpath, so this equality relies on a temporary folder
        // whose path has no symbolic link in it.
        EXPECT_EQ(match[1].str(), Rubbo::EncodeTrashPath(work(name).string()));
        std::tm local {};
        ASSERT_NE(::strptime(match[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &local), nullptr);
        // strptime leaves this field at 0, which would mean winter time; -1 lets mktime work it
        // out, or the result could be an hour off in summer.
        local.tm_isdst = -1;
        const std::time_t deleted = std::mktime(&local);
        EXPECT_GE(deleted, before - 1);
        EXPECT_LE(deleted, std::time(nullptr) + 1);
    }
    EXPECT_EQ(readText(trash() / "files/folder/inner/f"), "x");
    EXPECT_EQ(fs::status(trash()).permissions(), fs::perms::owner_all);
}

TEST(TrashPathTest, EncodesBytesOutsideTheUnreservedSet)
{
    // Encoding goes byte by byte: a space, 0x20, becomes %20, and the two UTF-8 bytes C3 BC become
    // two escapes, %C3%BC.
    EXPECT_EQ(Rubbo::EncodeTrashPath("/a/Z9-._~/x y%;\"'#?\xC3\xBC"), "/a/Z9-._~/x%20y%25%3B%22%27%23%3F%C3%BC");
}

// "one" gets x. "two" finds x.trashinfo taken and gets x.2. "three" finds x and x.2 taken, makes
// x.3.trashinfo, fails to move onto the orphan files/x.3, removes that info file and ends at x.4.
TEST_F(TrashTest, ClashingNamesGetNumberedNames)
{
    for (const char* folder : {"one", "two", "three"}) {
        fs::create_directories(work(folder));
        writeText(work(folder) / "x", folder);
    }
    // An entry in files/ without its info file (left by a crash) keeps its name too.
    fs::create_directories(trash() / "files");
    writeText(trash() / "files/x.3", "orphan");

    const std::vector<std::pair<const char*, const char*>> expected = {{"one", "x"}, {"two", "x.2"}, {"three", "x.4"}};
    for (const auto& [folder, name] : expected) {
        Rubbo::Trashed trashed;
        ASSERT_EQ(Rubbo::MoveToTrash((work(folder) / "x").string(), user, &trashed), ERROR_SUCCESS);
        EXPECT_EQ(trashed.name, name);
        // Each file holds the name of its source folder, which shows that the right one landed
        // under this name and that none was overwritten.
        EXPECT_EQ(readText(trash() / "files" / name), folder);
        EXPECT_NE(readText(trash() / "info" / (std::string(name) + ".trashinfo")).find("/" + std::string(folder) + "/x\n"),
                  std::string::npos);
    }
    EXPECT_EQ(readText(trash() / "files/x.3"), "orphan");
    EXPECT_FALSE(present(trash() / "info/x.3.trashinfo"));
}

TEST_F(TrashTest, FailuresGiveWin32Codes)
{
    fs::create_directories(root / "work/inside/home");
    const struct {
        std::string path;
        DWORD code;
    } cases[] = {
        {work("missing").string(), ERROR_FILE_NOT_FOUND},
        {work("no-folder/missing").string(), ERROR_PATH_NOT_FOUND},
        {"/", ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
        {work("inside/..").string(), ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rubbo::MoveToTrash(c.path, user), c.code) << c.path;

    // A folder that holds the trash cannot go into it; the info file made for it goes again.
    Rubbo::TrashUser inner{(work("inside/home") / ".local/share/Trash").string(), ::getuid()};
    // The system refuses to rename a folder into its own subtree with EINVAL. That is also the
    // sign of a missing no-replace flag, so moveNoReplace tries a plain rename, which fails the
    // same way.
    EXPECT_EQ(Rubbo::MoveToTrash(work("inside").string(), inner), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(fs::is_empty(fs::path(inner.homeTrash) / "info"));
    EXPECT_TRUE(present(work("inside")));
}

TEST_F(TrashTest, SymbolicLinkIsTrashedItself)
{
    fs::create_directories(work("target"));
    writeText(work("target/f"), "kept");
    fs::create_directory_symlink(work("target"), work("link"));
    fs::create_directory_symlink(work("target"), work("link2"));

    // The trailing separator would make the system follow the link.
    for (const std::string& path : {work("link").string(), work("link2").string() + "/"}) {
        Rubbo::Trashed trashed;
        ASSERT_EQ(Rubbo::MoveToTrash(path, user, &trashed), ERROR_SUCCESS) << path;
        // Had the link been followed, a real folder would lie here and target would be gone from
        // work.
        EXPECT_TRUE(fs::is_symlink(trash() / "files" / trashed.name));
    }
    EXPECT_FALSE(present(work("link")));
    EXPECT_FALSE(present(work("link2")));
    EXPECT_EQ(readText(work("target/f")), "kept");
}

TEST_F(TrashTest, RelativePathIsRecordedAbsolute)
{
    writeText(work("rel"), "r");
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    const DWORD code = Rubbo::MoveToTrash("work/../work/rel", user);
    // The working folder belongs to the whole process. It is put back before the assertion,
    // because a failed ASSERT returns at once and would leave later tests in a deleted folder.
    fs::current_path(previous);
    ASSERT_EQ(code, ERROR_SUCCESS);
    EXPECT_NE(readText(trash() / "info/rel.trashinfo").find("Path=" + Rubbo::EncodeTrashPath(work("rel").string()) + "\n"),
              std::string::npos);
}

TEST_F(TrashTest, TopDirectoryTrash)
{
    const fs::path top = root / "top";
    fs::create_directories(top);
    const std::string uid = std::to_string(::getuid());
    std::string folder;

    // No shared trash: the user's own, created private.
    ASSERT_EQ(Rubbo::PrepareTopDirTrash(top.string(), ::getuid(), folder), ERROR_SUCCESS);
    EXPECT_EQ(fs::path(folder), top / (".Trash-" + uid));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(top / (".Trash-" + uid) / "files"));
    EXPECT_TRUE(fs::is_directory(top / (".Trash-" + uid) / "info"));

    // A shared trash without the sticky bit is not used.
    fs::create_directory(top / ".Trash");
    ASSERT_EQ(Rubbo::PrepareTopDirTrash(top.string(), ::getuid(), folder), ERROR_SUCCESS);
    EXPECT_EQ(fs::path(folder), top / (".Trash-" + uid));

    // 01777 is the sticky bit plus full access for everyone. chmod sets it exactly, while a mode
    // given at creation would be cut by the umask.
    ASSERT_EQ(::chmod((top / ".Trash").c_str(), 01777), 0);
    ASSERT_EQ(Rubbo::PrepareTopDirTrash(top.string(), ::getuid(), folder), ERROR_SUCCESS);
    EXPECT_EQ(fs::path(folder), top / ".Trash" / uid);
    EXPECT_TRUE(fs::is_directory(top / ".Trash" / uid / "info"));

    // A planted link in place of the user's trash is refused, never followed.
    const fs::path other = root / "other";
    // The link's target already has both subfolders and belongs to the same user, so following the
    // link would succeed; only the lstat in ensureFolder, which sees a link and no folder, brings
    // the refusal.
    fs::create_directories(other / "files");
    fs::create_directories(other / "info");
    fs::create_directories(root / "plain");
    fs::create_directory_symlink(other, root / "plain" / (".Trash-" + uid));
    EXPECT_EQ(Rubbo::PrepareTopDirTrash((root / "plain").string(), ::getuid(), folder), ERROR_ACCESS_DENIED);
}

// The program itself, started as the tests' own user with a home of the test's.
int runRubbo(const std::vector<std::string>& arguments, const fs::path& home)
{
    std::vector<std::string> texts = {RUBBO_PROGRAM};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // These pointers reach into the strings of texts, so texts must not change from here until the
    // program is started.
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string homeVariable = "HOME=" + home.string();
    // HOME is the whole environment, so an XDG_DATA_HOME set for the test run cannot send the
    // entry to another trash.
    char* envp[] = {homeVariable.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, RUBBO_PROGRAM, nullptr, nullptr, argv.data(), envp) != 0)
        return -1;
    int status = 0;
    // -1 lies outside the 0 to 255 of an exit status, so a failed start or a death by signal
    // cannot pass for a Win32 code.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(TrashTest, ProgramTrashesItsArgument)
{
    writeText(work("with \"quotes\" and blanks"), "p");
    // No shell is involved, so the quotes and blanks reach the program as one unchanged argument.
    EXPECT_EQ(runRubbo({work("with \"quotes\" and blanks").string()}, home), 0);
    EXPECT_FALSE(present(work("with \"quotes\" and blanks")));
    EXPECT_EQ(readText(home / ".local/share/Trash/files/with \"quotes\" and blanks"), "p");

    EXPECT_EQ(runRubbo({work("missing").string()}, home), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(runRubbo({}, home), static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(runRubbo({"a", "b"}, home), static_cast<int>(ERROR_INVALID_PARAMETER));
}

} // namespace
