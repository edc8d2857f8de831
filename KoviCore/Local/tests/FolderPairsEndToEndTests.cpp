// Two folder pairs over real folders with real watchers; another process changes the folders and
// the local updater must receive exactly the updates that each change calls for.

#include <gtest/gtest.h>

#include <thread>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/tests/FolderPairWorld.h"
#include "Platform/Win32/Strings.h"

namespace {

using namespace std::chrono_literals;
using KoviUtils::UnixPath;

constexpr DWORD HoldMs = 100;

class FolderPairsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        links = world.open();
        for (const auto& name : {"A", "B"}) {
            world.makeFolder(name);
            auto pair = links->add(UnixPath(Platform::Utf8ToWide(name)), world.local(name), true);
            ASSERT_TRUE(pair->waitUntilWatching(5000));
            // What the updater's first pass over its dirty paths does.
            world.updater->updatePath(pair->remotePath(),
                                      Sync::UpdateEntry | Sync::UpdateListing | Sync::UpdateRecursive);
        }
        world.updater->clearCalls();
        world.clearRecords();
    }

    // Runs the script in a shell of its own, in the folder that holds A and B.
    void shell(const std::string& script)
    {
        const std::string command = "cd '" + world.disk("").string() + "' && " + script;
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
    }

    // The updater calls since the last step, as "<path> <flags>[ cb]", once the expected number
    // has arrived and nothing more follows for a few hold times.
    std::vector<std::wstring> step(std::size_t expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (world.updater->calls().size() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * HoldMs));
        std::vector<std::wstring> lines;
        for (const auto& call : world.updater->calls())
            lines.push_back(call.path.string() + L" " + std::to_wstring(call.flags) + (call.withCallback ? L" cb" : L""));
        world.updater->clearCalls();
        return lines;
    }

    // The lines of one pair, in the order that pair's watcher raised them.
    static std::vector<std::wstring> of(const std::vector<std::wstring>& lines, const std::wstring& pair)
    {
        std::vector<std::wstring> mine;
        for (const auto& line : lines) {
            if (line.compare(0, pair.size() + 1, pair + L"/") == 0)
                mine.push_back(line);
        }
        return mine;
    }

    std::vector<std::wstring> records()
    {
        auto lines = world.records();
        world.clearRecords();
        return lines;
    }

    Sync::File::Ptr fileAt(const wchar_t* path)
    {
        return world.fileList->root()->findFile<Sync::Local>(UnixPath(path));
    }

    KoviTest::FolderPairWorld world{KoviTest::FolderPairWorld::Watch::Live, HoldMs};
    Sync::SymbolicLinks::Ptr links;
};

TEST_F(FolderPairsEndToEnd, ChangesByAnotherProcessReachTheUpdater)
{
    using Lines = std::vector<std::wstring>;

    shell("printf hello > A/new.txt");
    EXPECT_EQ(step(2), (Lines{L"A/new.txt 5 cb", L"A/new.txt 1 cb"}));
    EXPECT_EQ(records(), (Lines{L"1 A/new.txt", L"2 A/new.txt"}));
    const auto created = fileAt(L"A/new.txt");
    EXPECT_EQ(created->local()->size(), 5u);

    shell("printf more >> A/new.txt");
    EXPECT_EQ(step(1), Lines{L"A/new.txt 1 cb"});
    EXPECT_EQ(records(), Lines{L"2 A/new.txt"});
    EXPECT_EQ(created->local()->size(), 9u);

    // The old name is read after the new one, for a letter-case twin left out for its sake.
    shell("mv A/new.txt A/renamed.txt");
    EXPECT_EQ(step(2), (Lines{L"A/renamed.txt 5 cb", L"A/new.txt 1 cb"}));
    EXPECT_EQ(records(), Lines{L"4 A/renamed.txt"});
    EXPECT_EQ(fileAt(L"A/renamed.txt"), created);

    // Between the pairs: each watcher sees its own half, a removal in A (reported once the hold
    // time has passed) and an addition in B.
    shell("mv A/renamed.txt B/moved.txt");
    const Lines across = step(2);
    EXPECT_EQ(across.size(), 2u);
    EXPECT_EQ(of(across, L"A"), Lines{L"A/renamed.txt 1 cb"});
    EXPECT_EQ(of(across, L"B"), Lines{L"B/moved.txt 5 cb"});
    const Lines acrossRecords = records();
    EXPECT_EQ(std::set<std::wstring>(acrossRecords.begin(), acrossRecords.end()),
              (std::set<std::wstring>{L"3 A/renamed.txt", L"1 B/moved.txt"}));
    EXPECT_FALSE(created->local()->deleted().isNull());
    const auto moved = fileAt(L"B/moved.txt");
    EXPECT_NE(moved, created);
    EXPECT_EQ(moved->local()->size(), 9u);

    shell("mkdir B/dir");
    EXPECT_EQ(step(1), Lines{L"B/dir 5 cb"});
    shell("printf x > B/dir/f");
    EXPECT_EQ(step(2), (Lines{L"B/dir/f 5 cb", L"B/dir/f 1 cb"}));

    shell("rm B/moved.txt");
    EXPECT_EQ(step(1), Lines{L"B/moved.txt 1 cb"});
    EXPECT_FALSE(moved->local()->deleted().isNull());

    shell("rm -r B/dir");
    const Lines gone = step(2);
    EXPECT_EQ(gone, (Lines{L"B/dir/f 1 cb", L"B/dir 1 cb"}));
    EXPECT_FALSE(fileAt(L"B/dir/f")->local()->deleted().isNull());

    // Nothing of this reached the other pair or the cache.
    EXPECT_TRUE(world.updater->calls().empty());
    EXPECT_FALSE(std::filesystem::exists(world.store() / "root" / "A" / "new.txt"));
    EXPECT_FALSE(std::filesystem::exists(world.store() / "root" / "B" / "moved.txt"));
}

// A pair's first scan may run before its watcher has set up its watches, which the watcher's
// thread does a moment after the pair starts: a change made in between is neither read by that
// scan nor reported. Once the watches are set up, the pair's tree is read again.
TEST_F(FolderPairsEndToEnd, AChangeMadeBeforeTheWatchesAreSetUpIsReadOnceTheyAre)
{
    world.makeFolder("C");
    shell("mkdir C/dir && printf hello > C/first.txt");
    world.beforeWatching = [&](const KoviUtils::WindowsPath&) {
        world.updater->updateDirty();
        shell("mv C/first.txt C/dir/moved.txt");
    };
    const auto pair = links->add(UnixPath(L"C"), world.local("C"), true);
    world.beforeWatching = nullptr;
    ASSERT_TRUE(pair->waitUntilWatching(5000));
    ASSERT_TRUE(world.fileList->findState<Sync::Local>(UnixPath(L"C/first.txt")));

    // The engine's next pass over the dirty paths.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!world.updater->hasDirty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    world.updater->updateDirty();

    const auto moved = world.fileList->findState<Sync::Local>(UnixPath(L"C/dir/moved.txt"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size(), 5u);
    // Read as gone: for the list, which never saw the move, the user's deletion.
    const auto first = world.fileList->findState<Sync::Local>(UnixPath(L"C/first.txt"));
    EXPECT_TRUE(!first || first->isDeleted());
}

} // namespace
