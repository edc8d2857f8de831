// The engine as a session runs it: a folder pair over a real folder, watched, and an account of
// the reference storage service changed by another client. A cold start reads both sides, a
// change on each side reaches the file list in the next pass and travels to the other side, and a
// restart from the saved state finds the same trees.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;

struct EngineEndToEndTest : ::testing::Test, ServiceWorld {
    EngineEndToEndTest() : ServiceWorld(true)
    {
        settings.JournalRefreshPeriod = 200;
        fs::create_directories(disk());
    }
    ~EngineEndToEndTest() override
    {
        links.reset();
        service.reset();
    }

    fs::path disk() const { return folder.path() / "disk"; }

    // The session's order: the service, then the folder pairs it keeps (which the user's settings
    // recreate after the first time).
    void open(bool addPair)
    {
        makeService();
        links = Sync::SymbolicLinks::New(localUpdater, list);
        if (addPair)
            links->add(SyncWorld::storagePath("Docs"), KoviUtils::WindowsPath(disk().wstring()), true);
        ASSERT_EQ(links->list().size(), 1u);
    }

    // The paths each side of the file list holds, below the folder pair.
    template <class Side>
    std::set<std::string> tree()
    {
        std::set<std::string> paths;
        for (const auto& file : list->members()) {
            const auto state = file->template state<Side>();
            if (!state->exists())
                continue;
            const std::string path = Platform::WideToUtf8(state->path().string());
            if (path.rfind("Docs", 0) == 0)
                paths.insert(path);
        }
        return paths;
    }

    Sync::SymbolicLinks::Ptr links;
};

TEST_F(EngineEndToEndTest, BothSidesAreLoadedFollowedAndRestoredAfterARestart)
{
    makeRemoteFolder("Docs", at(1));
    writeRemote("Docs/r1.txt", "remote one", at(2));
    std::ofstream(disk() / "l1.txt") << "local one";

    open(true);
    startAndSettle();
    EXPECT_TRUE(knows<Local>("Docs/l1.txt"));
    EXPECT_TRUE(knows<Remote>("Docs/r1.txt"));

    // A local change comes through the watcher, a remote one through the journal, and each is
    // carried over to the other side.
    std::ofstream(disk() / "l2.txt") << "local two";
    writeRemote("Docs/r2.txt", "remote two", at(3));
    const std::set<std::string> everything{"Docs", "Docs/l1.txt", "Docs/l2.txt", "Docs/r1.txt", "Docs/r2.txt"};
    // A download's placeholder joins the tree before its content arrives: wait for the bytes too.
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] {
        return tree<Local>() == everything && tree<Remote>() == everything &&
               readFile(disk() / "r2.txt") == "remote two" && readFile(remoteFile("Docs/l2.txt")) == "local two";
    }));
    EXPECT_EQ(readFile(disk() / "r2.txt"), "remote two");
    EXPECT_EQ(readFile(remoteFile("Docs/l2.txt")), "local two");

    const std::set<std::string> localTree = tree<Local>();
    const std::set<std::string> remoteTree = tree<Remote>();

    // Log out (the state is saved), log in again: the saved pairs and state come back.
    links.reset();
    restart();
    links = Sync::SymbolicLinks::New(localUpdater, list);
    ASSERT_EQ(links->list().size(), 1u);
    startAndSettle();
    EXPECT_TRUE(service->stateLoaded());
    EXPECT_EQ(tree<Local>(), localTree);
    EXPECT_EQ(tree<Remote>(), remoteTree);
}

} // namespace
