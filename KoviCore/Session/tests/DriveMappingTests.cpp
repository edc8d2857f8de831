// The drive letter of a session: the connection, label and icon that a mapping makes and removes,
// the result numbers it accepts, and the letters it offers as free.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "KoviCore/Session/DriveMapping.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/RegKey.h"
#include "KoviUtility/Settings.h"
#include "Platform/Network/WNet.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace {

namespace fs = std::filesystem;
using KoviUtils::Registry::RegKey;
using KoviUtils::WindowsPath;

// A settings root and a debug log of the test's own.
class DriveMappingTest : public ::testing::Test {
protected:
    DriveMappingTest()
    {
        if (const char* previous = std::getenv("KOVI_ROOT"))
            previousRoot_ = previous;
        ::setenv("KOVI_ROOT", (folder.path() / "settings").c_str(), 1);
        KoviUtils::DebugLogger::instance().setFileName((folder.path() / "log%s.log").wstring());
    }
    ~DriveMappingTest() override
    {
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
        if (previousRoot_.empty())
            ::unsetenv("KOVI_ROOT");
        else
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
    }

    // The remote name the calling thread's user has on the letter, or the result number.
    static std::wstring connection(const wchar_t* drive)
    {
        wchar_t remote[255];
        DWORD length = 255;
        const DWORD result = ::WNetGetConnectionW(drive, remote, &length);
        return result == ERROR_SUCCESS ? std::wstring(remote) : L"#" + std::to_wstring(result);
    }
    static std::wstring label() { return value(HKEY_CURRENT_USER, DriveMapping::LabelKey, DriveMapping::LabelValue); }
    static std::wstring icon(wchar_t drive) { return value(HKEY_LOCAL_MACHINE, DriveMapping::iconKey(drive), L""); }
    static std::wstring value(HKEY root, const std::wstring& key, const std::wstring& name)
    {
        try {
            return RegKey(root, WindowsPath(key)).getValue<std::wstring>(name);
        } catch (const KoviUtils::Registry::Exception&) {
            return L"(none)";
        }
    }
    std::string logText() const
    {
        std::ifstream in(folder.path() / "log.log", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // UTF-16LE of ASCII text: every other byte.
        std::string text;
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            text += bytes[i];
        return text;
    }

    StorageServer::Testing::TempFolder folder;

private:
    std::string previousRoot_;
};

TEST_F(DriveMappingTest, CreateConnectsLabelsAndIconsAndFreeUndoesIt)
{
    DriveMapping mapping;
    mapping.create(L'K', L"Online storage", L"kovi.ico,0");
    EXPECT_EQ(mapping.drive, L'K');
    EXPECT_EQ(connection(L"K:"), DriveMapping::RemoteName);
    EXPECT_EQ(KoviUtils::Settings().Drive.get(), L"K:");
    EXPECT_EQ(label(), L"Online storage");
    EXPECT_EQ(icon(L'K'), L"kovi.ico,0");

    // A second create frees the first mapping before it maps.
    mapping.create(L'L', L"Other", std::wstring());
    EXPECT_EQ(connection(L"K:"), L"#2250");
    EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, WindowsPath(DriveMapping::iconKey(L'K'))).exists());
    EXPECT_EQ(connection(L"L:"), DriveMapping::RemoteName);
    EXPECT_EQ(label(), L"Other");

    mapping.free();
    EXPECT_EQ(mapping.drive, 0);
    EXPECT_TRUE(mapping.label.empty());
    EXPECT_EQ(connection(L"L:"), L"#2250");
    EXPECT_EQ(label(), L"(none)");
}

// A letter the user has connected already (85) counts as mapped; one that is gone when freed
// (2250) is freed without a word; a drive of 0 only frees.
TEST_F(DriveMappingTest, AlreadyConnectedAndNoLongerConnectedAreNoFailures)
{
    std::wstring local = L"M:", remote = DriveMapping::RemoteName;
    NETRESOURCEW resource;
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = local.data();
    resource.lpRemoteName = remote.data();
    ASSERT_EQ(::WNetAddConnection3W(nullptr, &resource, nullptr, nullptr, 0), ERROR_SUCCESS);

    DriveMapping mapping;
    mapping.create(L'M', L"Label", L"icon");
    EXPECT_EQ(mapping.drive, L'M');
    EXPECT_EQ(label(), L"Label");
    EXPECT_EQ(icon(L'M'), L"icon");

    ASSERT_EQ(::WNetCancelConnection2W(L"M:", 0, TRUE), ERROR_SUCCESS);
    mapping.create(0, L"Ignored", L"ignored");
    EXPECT_EQ(mapping.drive, 0);
    EXPECT_EQ(label(), L"(none)");
    EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, WindowsPath(DriveMapping::iconKey(L'M'))).exists());
    EXPECT_EQ(logText().find("WNetCancelConnection2 failed"), std::string::npos);
}

// Without a label or an icon nothing is written, and free removes only the connection and an icon
// key of the letter that exists anyway; an empty mapping touches nothing.
TEST_F(DriveMappingTest, EmptyLabelAndIconAndAnEmptyMapping)
{
    RegKey(HKEY_CURRENT_USER, WindowsPath(DriveMapping::LabelKey)).setValue(DriveMapping::LabelValue, std::wstring(L"kept"));
    RegKey(HKEY_LOCAL_MACHINE, WindowsPath(DriveMapping::iconKey(L'N'))).setValue(std::wstring(), std::wstring(L"theirs"));
    {
        DriveMapping empty;
        empty.free();
    }
    EXPECT_EQ(label(), L"kept");
    EXPECT_EQ(icon(L'N'), L"theirs");

    DriveMapping mapping;
    mapping.create(L'N', std::wstring(), std::wstring());
    EXPECT_EQ(connection(L"N:"), DriveMapping::RemoteName);
    EXPECT_EQ(icon(L'N'), L"theirs");
    mapping.free();
    EXPECT_EQ(connection(L"N:"), L"#2250");
    EXPECT_EQ(label(), L"kept");
    EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, WindowsPath(DriveMapping::iconKey(L'N'))).exists());
}

TEST_F(DriveMappingTest, ARefusedConnectionFailsWithItsResultAfterFreeing)
{
    DriveMapping mapping;
    mapping.create(L'P', L"First", std::wstring());
    try {
        mapping.create(L'1', L"Second", std::wstring());
        ADD_FAILURE() << "a digit is no drive letter";
    } catch (const EDriveMapping::Exception& e) {
        EXPECT_EQ(e.messageText, L"Failed to add connection");
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_BAD_DEVICE));
    }
    EXPECT_EQ(mapping.drive, 0);
    EXPECT_EQ(connection(L"P:"), L"#2250");
    EXPECT_EQ(label(), L"(none)");
}

// C: to Z: less the disks (C: alone on a machine that lists none; else the REG_BINARY values of
// the mounted devices) and the letters the user has connected.
TEST_F(DriveMappingTest, AvailableDrivesLeaveOutDisksAndConnectedLetters)
{
    auto letters = [](const std::vector<std::wstring>& drives) {
        std::wstring all;
        for (const std::wstring& drive : drives)
            all += drive.substr(0, 1);
        return all;
    };
    EXPECT_EQ(letters(DriveMapping::availableDrives()), L"DEFGHIJKLMNOPQRSTUVWXYZ");

    DriveMapping mapping;
    mapping.create(L'Q', std::wstring(), std::wstring());
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, DriveMapping::MountedDevicesKey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE disk[] = {1, 2, 3};
    ASSERT_EQ(::RegSetValueExW(key, L"\\DosDevices\\D:", 0, REG_BINARY, disk, sizeof disk), ERROR_SUCCESS);
    const std::wstring text = L"not a disk";
    ASSERT_EQ(::RegSetValueExW(key, L"\\DosDevices\\E:", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, L"\\DosDevices\\A:", 0, REG_BINARY, disk, sizeof disk), ERROR_SUCCESS);
    ::RegCloseKey(key);

    EXPECT_EQ(letters(DriveMapping::availableDrives()), L"CEFGHIJKLMNOPRSTUVWXYZ");
    EXPECT_FALSE(DriveMapping::isConnected(L"C:"));
    EXPECT_TRUE(DriveMapping::isConnected(L"Q:"));
}

TEST_F(DriveMappingTest, TheMountPointIsTheSettingElseKoviInTheHome)
{
    const std::string home = Platform::CurrentThreadIdentity()->home;
    EXPECT_EQ(DriveMapping::mountPoint(), Platform::Utf8ToWide(home) + L"/Kovi");
    KoviUtils::Settings().MountPoint.set(L"/mnt/kovi");
    EXPECT_EQ(DriveMapping::mountPoint(), L"/mnt/kovi");
}

} // namespace
