// The directory watcher against real folders: what reaches its signals, and in which order.

#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KoviCore/Local/DirectoryWatch.h"
#include "Platform/DirectoryChanges/DirectoryChanges.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using KoviUtils::WindowsPath;

// Hold time in milliseconds that fastOptions() gives the watchers. The pauses below are multiples
// of it, so settled() waits 240 ms per round; raising it slows the tests but keeps those
// proportions.
constexpr DWORD TestHoldMs = 60;

// Opens with truncation, so writing to a file that already has content can give one modification
// for the truncation and one for the text. Use appendFile() where a test counts on exactly one.
void writeFile(const fs::path& path, const std::string& text = "x")
{
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // function returns and the next step of a test can rely on it.
    std::ofstream(path, std::ios::binary) << text;
}

// One write without a truncation before it: one modification, however the reads fall.
void appendFile(const fs::path& path, const std::string& text = "x")
{
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Records every signal as one line ("created a/b", "moved a -> b", "rescan a 1") with the
// identity of the thread that raised it.
class Recorder
{
public:
    // The handlers hold a plain pointer to this recorder, so it has to outlive the signals it is
    // connected to. Signals raised before this call are not recorded, which is why tests change
    // files after connecting.
    void connect(DirectoryWatch& watch)
    {
        watch.created.connect([this](const WindowsPath& p) { add(L"created " + p.string()); });
        watch.deleted.connect([this](const WindowsPath& p) { add(L"deleted " + p.string()); });
        watch.modified.connect([this](const WindowsPath& p) { add(L"modified " + p.string()); });
        watch.moved.connect([this](const WindowsPath& a, const WindowsPath& b) {
            add(L"moved " + a.string() + L" -> " + b.string());
        });
        watch.movedByName.connect([this](const WindowsPath& a, const WindowsPath& b) {
            add(L"moved by name " + a.string() + L" -> " + b.string());
        });
        // The watched folder itself has an empty relative path, so a recursive rescan of the whole
        // tree gives "rescan  1" with two blanks, and one of folder b gives "rescan b 1".
        watch.rescan.connect([this](const WindowsPath& p, bool recursive) {
            add(L"rescan " + p.string() + (recursive ? L" 1" : L" 0"));
        });
    }

    // Waits until a line satisfying the test has arrived.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit = 3s)
    {
        // The test is tried before the first wait, so lines that came earlier count too. It runs
        // with m_mutex held and therefore must not call lines() or another locking member, which
        // would deadlock.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_lines); });
    }
    // Compares whole lines against everything recorded so far. Lines are not removed, so asking
    // for one that has already come returns at once and does not prove that it came again.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 3s)
    {
        return waitFor([&](const auto& lines) { return std::find(lines.begin(), lines.end(), line) != lines.end(); },
                       limit);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines once nothing more has come for a few hold times.
    std::vector<std::string> settled()
    {
        std::size_t count = 0;
        // Goes round until a pause of four hold times adds no line. With 60 ms held, a pending
        // removal falls due within the 240 ms pause, so it is still counted. Even a silent watcher
        // costs one full pause.
        do {
            count = lines().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * TestHoldMs));
        } while (lines().size() != count);
        return lines();
    }
    // Entry i belongs to line i of lines() and is null if the handler ran without impersonation.
    // Wait for a line before taking front(), since the list starts empty.
    std::vector<Platform::Identity> identities()
    {
        std::lock_guard lock(m_mutex);
        return m_identities;
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    // Runs on the thread that raises the signal, so the identity has to be taken here; the test's
    // own thread could not find it out afterwards.
    void add(const std::wstring& line)
    {
        // One lock covers all three lists, so a reader cannot see a line without its time and
        // identity.
        std::lock_guard lock(m_mutex);
        m_lines.push_back(Platform::WideToUtf8(line));
        m_times.push_back(std::chrono::steady_clock::now());
        m_identities.push_back(Platform::IsImpersonating() ? Platform::CurrentThreadIdentity() : nullptr);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::vector<Platform::Identity> m_identities;
};

// The watched folder is "w" inside the temporary folder. Tests can thus put things beside it,
// outside the watched tree, and still move them in with a plain rename.
class DirectoryWatchTest : public ::testing::Test
{
protected:
    fs::path root() const { return m_folder.path() / "w"; }

    // Makes the folder but no watcher. A test calls start() itself, after creating whatever should
    // exist beforehand and so should not be reported as new.
    void SetUp() override { fs::create_directory(root()); }

    void start(DirectoryWatch::Options options = fastOptions())
    {
        m_watch = DirectoryWatch::New(WindowsPath(root().wstring()), options);
        m_recorder.connect(*m_watch);
        // Changes are made after this returns. One made earlier could come before the watches
        // exist and be missed, or be reported depending on timing.
        ASSERT_TRUE(m_watch->waitUntilWatching(5000));
    }

    static DirectoryWatch::Options fastOptions()
    {
        DirectoryWatch::Options options;
        options.holdMs = TestHoldMs;
        return options;
    }

    // Members are destroyed in reverse order: the watcher's reference goes first, then the
    // recorder its handlers point to, then the folder on disk. Keep this order when adding
    // members.
    KoviTest::TestFolder m_folder;
    Recorder m_recorder;
    boost::shared_ptr<DirectoryWatch> m_watch;
};

using Lines = std::vector<std::string>;

TEST_F(DirectoryWatchTest, ReportsChangesInOrderWithPathsRelativeToTheFolder)
{
    fs::create_directory(root() / "d");
    start();
    writeFile(root() / "d" / "f");
    // Each step waits for its line before the next one starts, so the creation and modification
    // are reported under d/f before the rename changes the path.
    ASSERT_TRUE(m_recorder.waitForLine("modified d/f"));
    fs::rename(root() / "d" / "f", root() / "d" / "g");
    ASSERT_TRUE(m_recorder.waitForLine("moved d/f -> d/g"));
    fs::remove(root() / "d" / "g");
    // Comparing the full list also shows that nothing extra came, such as a "created d" for the
    // folder made before the start.
    EXPECT_EQ(m_recorder.settled(), (Lines{"created d/f", "modified d/f", "moved d/f -> d/g", "deleted d/g"}));
}

TEST_F(DirectoryWatchTest, EveryLaterWriteOfAFileIsReportedAgain)
{
    // The file exists before the watcher starts, so the writes below should give modifications and
    // no creation.
    writeFile(root() / "x");
    start();
    for (int round = 1; round <= 3; ++round) {
        // A truncation and the write after it may come in two reads, so count at least one.
        const std::size_t before = m_recorder.lines().size();
        writeFile(root() / "x", std::string(static_cast<std::size_t>(round), 'y'));
        ASSERT_TRUE(m_recorder.waitFor([&](const Lines& lines) { return lines.size() > before; }));
        // Gives a second modification from this round time to arrive. Otherwise the next round
        // could count it as its own and pass without its write being reported.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * TestHoldMs));
    }
    const Lines lines = m_recorder.settled();
    // Three rounds with at least one line each give at least three. The count after it then
    // requires each line to be "modified x", so the number may vary but the kind may not.
    EXPECT_GE(lines.size(), 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "modified x"), static_cast<std::ptrdiff_t>(lines.size()));
}

TEST_F(DirectoryWatchTest, MoveAcrossFoldersIsOneMoveAndLaterChangesUseTheNewPath)
{
    fs::create_directories(root() / "a" / "sub");
    fs::create_directory(root() / "b");
    writeFile(root() / "a" / "x");
    start();
    fs::rename(root() / "a" / "x", root() / "b" / "x");
    fs::rename(root() / "a" / "sub", root() / "b" / "sub");
    // Written straight after the move, without waiting. A watch that kept its old path would
    // report this as a/sub/k.
    writeFile(root() / "b" / "sub" / "k");
    EXPECT_EQ(m_recorder.settled(),
              (Lines{"moved a/x -> b/x", "moved a/sub -> b/sub", "created b/sub/k", "modified b/sub/k"}));
}

// A removal followed at once by an addition, as the system gives moves it could not pair.
TEST_F(DirectoryWatchTest, HeldRemovalPairsOnlyWithTheSameLastElement)
{
    // One scenario: act changes the folder it is given, and expected is the complete list of lines
    // that must follow.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        Lines expected;
    };
    // Where a download's complete copy waits before it takes the place of the file it replaces.
    KoviTest::TestFolder outside;
    // After the exchange the outside "copy" is the old file. Removing it happens beyond the
    // watched tree and adds no line of its own.
    const auto exchangeIn = [&](const fs::path& file) {
        writeFile(outside.path() / "copy", "complete");
        ASSERT_TRUE(ExchangeFilesW((outside.path() / "copy").wstring().c_str(), file.wstring().c_str(), false));
        fs::remove(outside.path() / "copy");
    };
    // Pairing compares the last path element exactly: a/x then b/x becomes "moved by name", while
    // b/y or b/X leaves a deletion and a creation. In each case the write into the new file still
    // gives its own modification.
    const std::vector<Case> cases = {
        {"same name elsewhere", [](const fs::path& r) { fs::remove(r / "a" / "x"); writeFile(r / "b" / "x"); },
         {"moved by name a/x -> b/x", "modified b/x"}},
        {"other name", [](const fs::path& r) { fs::remove(r / "a" / "x"); writeFile(r / "b" / "y"); },
         {"deleted a/x", "created b/y", "modified b/y"}},
        {"name differing in case", [](const fs::path& r) { fs::remove(r / "a" / "x"); writeFile(r / "b" / "X"); },
         {"deleted a/x", "created b/X", "modified b/X"}},
        {"modification of another file",
         [](const fs::path& r) { fs::remove(r / "a" / "x"); appendFile(r / "b" / "old", "more"); },
         {"deleted a/x", "modified b/old"}},
        // The exchange reaches the watcher as the copy's arrival first and the old file's leaving
        // after it: the name is not emptied, and a file the user makes of that name elsewhere
        // right after is no move of it.
        {"a copy exchanged into the name, then the same name elsewhere",
         [&](const fs::path& r) { exchangeIn(r / "a" / "x"); writeFile(r / "b" / "x"); },
         {"created a/x", "deleted a/x", "created b/x", "modified b/x"}},
    };
    // Each case gets a new folder, recorder and watcher, so a held removal or late line cannot
    // leak into the next one. The recorder is declared before the watcher so that it is destroyed
    // after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoviTest::TestFolder folder;
        const fs::path r = folder.path();
        fs::create_directory(r / "a");
        fs::create_directory(r / "b");
        writeFile(r / "a" / "x");
        writeFile(r / "b" / "old");
        Recorder recorder;
        auto watch = DirectoryWatch::New(WindowsPath(r.wstring()), fastOptions());
        recorder.connect(*watch);
        ASSERT_TRUE(watch->waitUntilWatching(5000));
        c.act(r);
        EXPECT_EQ(recorder.settled(), c.expected);
    }
}

TEST_F(DirectoryWatchTest, RemovalIsReportedAfterTheHoldTime)
{
    writeFile(root() / "x");
    start();
    // Taken before the removal, so the measured time covers the whole hold. With 10 ms of slack,
    // the line must come no sooner than 50 ms after this point.
    const auto removed = std::chrono::steady_clock::now();
    fs::remove(root() / "x");
    ASSERT_TRUE(m_recorder.waitForLine("deleted x"));
    EXPECT_GE(m_recorder.times().front() - removed, std::chrono::milliseconds(TestHoldMs - 10));
    EXPECT_EQ(m_recorder.settled(), (Lines{"deleted x"}));
}

TEST_F(DirectoryWatchTest, NewFoldersAreWatchedAndTheirContentFound)
{
    start();
    // Made in one go, so that the inner entries usually exist before their folder is watched.
    ASSERT_EQ(std::system(("mkdir -p '" + (root() / "n" / "m").string() + "' && touch '" +
                           (root() / "n" / "m" / "f").string() + "'").c_str()),
              0);
    // Waiting for the deepest entry shows that the content of new folders is found, even where it
    // existed before the folder had a watch. The later file then shows that the watch is in place.
    ASSERT_TRUE(m_recorder.waitForLine("created n/m/f"));
    writeFile(root() / "n" / "m" / "later");
    ASSERT_TRUE(m_recorder.waitForLine("created n/m/later"));

    // A folder moved in from outside is watched too.
    fs::create_directory(m_folder.path() / "outside");
    // Written while the folder is still outside the watched tree. The rename brings in the folder
    // as a whole, so this file can be reported only if the content of the arriving folder is
    // looked through.
    writeFile(m_folder.path() / "outside" / "inner");
    fs::rename(m_folder.path() / "outside", root() / "in");
    ASSERT_TRUE(m_recorder.waitForLine("created in/inner"));
    writeFile(root() / "in" / "z");
    ASSERT_TRUE(m_recorder.waitForLine("created in/z"));
    const Lines lines = m_recorder.settled();
    // Looked up one by one rather than compared as a list, because the further lines and their
    // order depend on how far the shell command had got when each folder was watched.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "created n"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "created n/m"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "created in"), lines.end());
}

// A folder made and renamed at once, before the reader took the events: the watch for its first
// name finds nothing there. It is watched under its new name, and what it held by then is found;
// for want of a watch, nothing written into it later was ever reported. (The reader itself, so
// that all of it is in one read.)
TEST_F(DirectoryWatchTest, AFolderRenamedBeforeItsWatchIsSetUpIsWatchedUnderItsNewName)
{
    Platform::DirectoryChangeReader reader;
    ASSERT_TRUE(reader.watch(root().string()));
    fs::create_directory(root() / "made");
    fs::rename(root() / "made", root() / "named");
    writeFile(root() / "named" / "early");
    // Keeps asking the reader until a call returns something other than Changes, so that a check
    // covers the outcome of all steps before it rather than that of the first read.
    const auto readAll = [&reader] {
        std::vector<Platform::DirectoryChange> changes;
        while (reader.read(changes, 200) == Platform::DirectoryChangeReader::ReadResult::Changes) {
        }
        return changes;
    };
    // The false at the end marks an entry that is not a folder, so this finds files only. The
    // renamed folder is therefore searched for separately, with true.
    const auto holds = [](const std::vector<Platform::DirectoryChange>& changes, DWORD action, const char* name) {
        return std::find(changes.begin(), changes.end(), Platform::DirectoryChange{action, name, false}) != changes.end();
    };
    // The folder was made, renamed and filled before this first read, so the reader meets the
    // creation of "made" when that name no longer exists.
    const std::vector<Platform::DirectoryChange> first = readAll();
    EXPECT_TRUE(std::find(first.begin(), first.end(),
                          Platform::DirectoryChange{FILE_ACTION_RENAMED_NEW_NAME, "named", true}) != first.end());
    EXPECT_TRUE(holds(first, FILE_ACTION_ADDED, "named/early"));

    // The early file could be found by listing the folder; this one, written after everything was
    // read, needs a working watch under the new name.
    writeFile(root() / "named" / "later");
    EXPECT_TRUE(holds(readAll(), FILE_ACTION_ADDED, "named/later"));
}

// The same with the new folder's parent renamed at once (here in letter case only): the watch for
// the new folder's first path finds nothing there, and the parent's rename must not leave it
// unwatched below the new name.
TEST_F(DirectoryWatchTest, AFolderMadeJustBeforeItsParentIsRenamedIsWatchedUnderTheNewName)
{
    // Made before the reader starts, so "top" has its watch when the folders below it appear and
    // when it is renamed.
    fs::create_directory(root() / "top");
    Platform::DirectoryChangeReader reader;
    ASSERT_TRUE(reader.watch(root().string()));
    fs::create_directories(root() / "top" / "made" / "inner");
    fs::rename(root() / "top", root() / "Top");
    writeFile(root() / "Top" / "made" / "early");
    const auto readAll = [&reader] {
        std::vector<Platform::DirectoryChange> changes;
        while (reader.read(changes, 200) == Platform::DirectoryChangeReader::ReadResult::Changes) {
        }
        return changes;
    };
    const auto holds = [](const std::vector<Platform::DirectoryChange>& changes, DWORD action, const char* name,
                          bool isFolder) {
        return std::find(changes.begin(), changes.end(), Platform::DirectoryChange{action, name, isFolder})
            != changes.end();
    };
    // All paths must already carry "Top", including those of entries made while the parent was
    // still called "top".
    const std::vector<Platform::DirectoryChange> first = readAll();
    EXPECT_TRUE(holds(first, FILE_ACTION_RENAMED_NEW_NAME, "Top", true));
    EXPECT_TRUE(holds(first, FILE_ACTION_ADDED, "Top/made/early", false));
    EXPECT_TRUE(holds(first, FILE_ACTION_ADDED, "Top/made/inner", true));

    writeFile(root() / "Top" / "made" / "later");
    // One level further down than the file before it, to show that the inner folder is watched as
    // well and not just its parent.
    writeFile(root() / "Top" / "made" / "inner" / "deeper");
    const std::vector<Platform::DirectoryChange> second = readAll();
    EXPECT_TRUE(holds(second, FILE_ACTION_ADDED, "Top/made/later", false));
    EXPECT_TRUE(holds(second, FILE_ACTION_ADDED, "Top/made/inner/deeper", false));
}

TEST_F(DirectoryWatchTest, SymbolicLinksAreNotFollowedAndUnstorableNamesAreSkipped)
{
    fs::create_directory(m_folder.path() / "target");
    fs::create_directory_symlink(m_folder.path() / "target", root() / "link");
    start();
    // Written to the link's target, outside the watched tree. If the link were followed, this
    // would show up as link/t.
    writeFile(m_folder.path() / "target" / "t");
    writeFile(root() / "bad:name");
    // The colon name was skipped when the file appeared, so there is no known old name to move
    // from. The rename is therefore expected as a plain creation of "good".
    fs::rename(root() / "bad:name", root() / "good");
    EXPECT_EQ(m_recorder.settled(), (Lines{"created good"}));
}

TEST_F(DirectoryWatchTest, QueueOverflowAsksForARescanOfTheWholeTree)
{
    DirectoryWatch::Options options = fastOptions();
    // Low enough for the events of a single file to exceed it when they are taken together, so the
    // loop below normally ends long before its 200 files.
    options.limits.maxQueuedEvents = 2;
    start(options);
    // Each file gives several events; the watcher's thread takes them in one read sooner or later.
    for (int i = 0; i < 200 && !m_recorder.waitForLine("rescan  1", 5ms); ++i)
        writeFile(root() / ("f" + std::to_string(i)));
    EXPECT_TRUE(m_recorder.waitForLine("rescan  1"));
}

TEST_F(DirectoryWatchTest, RunningOutOfWatchesAsksForARescanOfTheUnwatchedFolder)
{
    fs::create_directory(root() / "a");
    DirectoryWatch::Options options = fastOptions();
    // The root and "a" use up both watches, so "b", made after the start, gets none and must be
    // handed over as a recursive rescan.
    options.limits.maxWatches = 2;
    start(options);
    fs::create_directory(root() / "b");
    ASSERT_TRUE(m_recorder.waitForLine("rescan b 1"));
    // The watches that were already set up must go on working once the limit is reached.
    writeFile(root() / "a" / "still");
    EXPECT_TRUE(m_recorder.waitForLine("created a/still"));
    // The new folder itself is seen through the root's watch, so its creation comes before the
    // request to rescan it.
    EXPECT_EQ(m_recorder.lines().front(), "created b");
}

TEST_F(DirectoryWatchTest, MissingOrVanishedRootStaysSilent)
{
    {
        Recorder recorder;
        auto watch = DirectoryWatch::New(WindowsPath((m_folder.path() / "missing").wstring()), fastOptions());
        recorder.connect(*watch);
        // With no folder to watch, the wait reports failure. Making the folder afterwards does not
        // start the watch, so the file written into it stays unreported.
        EXPECT_FALSE(watch->waitUntilWatching(5000));
        fs::create_directory(m_folder.path() / "missing");
        writeFile(m_folder.path() / "missing" / "x");
        EXPECT_TRUE(recorder.settled().empty());
    }
    start();
    // The folder made next has the same path but is a new one. Neither the loss of the root nor
    // anything in its successor may give a line.
    fs::remove(root());
    fs::create_directory(root());
    writeFile(root() / "x");
    EXPECT_TRUE(m_recorder.settled().empty());
}

TEST_F(DirectoryWatchTest, StopsPromptlyWithTheDefaultHoldTime)
{
    // No options are passed, so the default hold time applies instead of the short one from
    // fastOptions().
    auto watch = DirectoryWatch::New(WindowsPath(root().wstring()));
    // Lets the watcher get going first, so that the time measured is for stopping one at work
    // rather than one just being made.
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

TEST_F(DirectoryWatchTest, HandlersRunAsTheCreator)
{
    start();
    writeFile(root() / "x");
    ASSERT_TRUE(m_recorder.waitForLine("created x"));
    const auto identity = m_recorder.identities().front();
    // Null would mean that the handler ran without impersonation. It is checked before the uid is
    // read through it.
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->uid, Platform::ProcessIdentity()->uid);
}

TEST_F(DirectoryWatchTest, WatchesWithTheRightsOfAnotherCreator)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "switching to another user needs root";
    const auto nobody = Platform::LookupUserByName(L"nobody");
    if (!nobody)
        GTEST_SKIP() << "no user 'nobody'";
    KoviUtils::ScopedHandle token(Platform::OpenUserToken(nobody->uid));
    ASSERT_TRUE(token);
    // Others may pass through the temporary folder but not list it. Together with full rights on
    // the root, this lets "nobody" reach the watched folder, while "closed" stays shut to that
    // user.
    fs::permissions(m_folder.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(root(), fs::perms::all);
    fs::create_directory(m_folder.path() / "closed");
    fs::permissions(m_folder.path() / "closed", fs::perms::owner_all);

    ASSERT_TRUE(::ImpersonateLoggedOnUser(token.get()));
    boost::shared_ptr<DirectoryWatch> open, closed;
    Recorder closedRecorder;
    // Impersonation belongs to the thread, so it has to be undone on the way out of an exception
    // too; otherwise the tests that follow would run as "nobody".
    try {
        // Both watchers are made while impersonating, since the creator's rights are what is being
        // tested. The open folder can be watched and the closed one cannot.
        start();
        closed = DirectoryWatch::New(WindowsPath((m_folder.path() / "closed").wstring()), fastOptions());
        closedRecorder.connect(*closed);
        EXPECT_FALSE(closed->waitUntilWatching(5000));
    } catch (...) {
        ::RevertToSelf();
        throw;
    }
    ::RevertToSelf();

    // Written after the thread has gone back to its own identity. The handler must still report
    // the uid of "nobody", which shows that the identity comes from the watcher's creation and not
    // from whoever changes the file.
    writeFile(root() / "x");
    writeFile(m_folder.path() / "closed" / "x");
    ASSERT_TRUE(m_recorder.waitForLine("created x"));
    const auto identity = m_recorder.identities().front();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->uid, nobody->uid);
    EXPECT_TRUE(closedRecorder.settled().empty());
}

} // namespace
