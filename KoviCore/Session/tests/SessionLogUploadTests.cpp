// Uploading the logs through the engine: the folder it lands in, what goes with the logs (state
// copies and settings exports without any secret), everything undone when the engine is done, and
// a set-up that fails at any step leaving nothing behind.

#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/RegKey.h"

#include <iterator>

namespace CoreSessionTests {
namespace {

using KoviUtils::Registry::RegKey;

const char* const ExtraFiles[] = {"state.local", "state.remote", "hklm.reg", "hkcu.reg"};
const std::string Token = "token-0f3c9a7e51";

// The text as it stands and in UTF-16LE, the log file's encoding.
bool holds(const std::string& content, const std::string& text)
{
    std::string wide;
    for (const char c : text)
        wide += std::string{c, '\0'};
    return content.find(text) != std::string::npos || content.find(wide) != std::string::npos;
}

std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An online, synchronised session whose logs go to a folder of their own, with secrets in both
// settings hives.
class LogUpload : public ::testing::Test {
protected:
    LogUpload()
    {
        logFolder = world.folder.path() / "logs";
        fs::create_directories(logFolder);
        KoviUtils::DebugLogger::instance().setFileName((logFolder / "CoreLog%s.log").wstring());
        KoviUtils::DebugLogger::instance().write(L"a line of the log\r\n");
        fs::create_directories(world.service->treeOf(TestServer::alice) / "ClientErrorReports");
        world.quickSettings();

        const std::wstring password = Platform::Utf8ToWide(TestServer::alice.password);
        const std::wstring token = Platform::Utf8ToWide(Token);
        RegKey user(HKEY_CURRENT_USER, KoviUtils::WindowsPath(KoviUtils::ProductKeyPath + L"\\CurrentUser"));
        user.setValue(L"Login", Platform::Utf8ToWide(TestServer::alice.name));
        user.setValue(L"Password", password);
        user.setValue(L"AuthToken", token);
        user.setValue(L"FreeSize", std::uint64_t(5));
        RegKey machine(HKEY_LOCAL_MACHINE, KoviUtils::WindowsPath(KoviUtils::ProductKeyPath));
        machine.setValue(L"ProxyPassword", password);
        machine.setValue(L"ServiceToken", token);

        session = world.makeSession();
        session->wantOnline = true;
        session->online(true);
        EXPECT_TRUE(pumpUntil([&] { return world.count(Session::SS_SYNCED) > 0; }));
    }
    ~LogUpload() override { Session::failLogUploadStepForTesting(0); }

    // Nothing of an upload is left, and synchronisation runs.
    void expectNoTrace()
    {
        EXPECT_FALSE(session->uploadingLogs());
        EXPECT_TRUE(session->remoteStorage()->rootPaths().empty());
        EXPECT_TRUE(session->symbolicLinks()->list().empty());
        EXPECT_TRUE(boost::logic::indeterminate(session->fileList()->excludeOverride()));
        for (const char* name : ExtraFiles)
            EXPECT_FALSE(fs::exists(logFolder / name)) << name;
        EXPECT_TRUE(fs::exists(logFolder / "CoreLog.log"));
        EXPECT_TRUE(pumpUntil([&] { return session->syncService()->running(); }, std::chrono::seconds(5)));
    }

    SessionWorld world;
    fs::path logFolder;
    boost::shared_ptr<Session> session;
};

TEST_F(LogUpload, TheLogFolderGoesToTheReportAreaWithoutSecretsAndAllIsUndone)
{
    const std::wstring reportPath = session->clientParam(Sync::RemoteStorageService::ERROR_REPORT_PATH);
    session->uploadLogs(true);
    ASSERT_TRUE(session->uploadingLogs());
    EXPECT_EQ(session->remoteStorage()->lookupRootPath(KoviUtils::UnixPath(Session::LogUploadRootName)),
              L"//ClientErrorReports/client-session-test" + reportPath);
    for (const char* name : ExtraFiles)
        EXPECT_TRUE(fs::exists(logFolder / name)) << name;
    // A second start changes nothing (a second pair of the folder would be refused).
    EXPECT_NO_THROW(session->uploadLogs(true));
    EXPECT_EQ(session->symbolicLinks()->list().size(), 1u);

    // The engine reports SS_SYNCED once the folder is up, which ends the upload.
    ASSERT_TRUE(pumpUntil([&] { return !session->uploadingLogs(); }));
    expectNoTrace();

    const fs::path uploaded = world.service->treeOf(TestServer::alice) / "ClientErrorReports" /
                              ("client-session-test" + Platform::WideToUtf8(reportPath));
    for (const char* name : {"CoreLog.log", "state.local", "state.remote", "hklm.reg", "hkcu.reg"})
        EXPECT_TRUE(fs::exists(uploaded / name)) << name;
    EXPECT_NE(contentOf(uploaded / "hkcu.reg").find("FreeSize"), std::string::npos);
    const std::string sessionToken = Platform::WideToUtf8(session->remoteStorageService()->AuthToken());
    ASSERT_FALSE(sessionToken.empty());
    for (const auto& entry : fs::recursive_directory_iterator(uploaded)) {
        const std::string content = contentOf(entry.path());
        EXPECT_FALSE(holds(content, sessionToken)) << entry.path();
        EXPECT_FALSE(holds(content, TestServer::alice.password)) << entry.path();
        EXPECT_FALSE(holds(content, Token)) << entry.path();
    }
    for (const char* name : {"hklm.reg", "hkcu.reg"})
        EXPECT_FALSE(holds(contentOf(uploaded / name), TestServer::alice.name)) << name;

    // Ending when nothing runs does nothing.
    session->uploadLogs(false);
    expectNoTrace();
}

// Whatever step of the set-up fails, what the steps before it did is undone and the failure
// passes on.
TEST_F(LogUpload, AFailedSetUpUndoesEveryStepDone)
{
    for (int step = 1; step <= 7; ++step) {
        Session::failLogUploadStepForTesting(step);
        EXPECT_THROW(session->uploadLogs(true), KoviException) << "step " << step;
        expectNoTrace();
        if (HasFailure())
            FAIL() << "after a failure at step " << step;
    }
}

} // namespace
} // namespace CoreSessionTests
