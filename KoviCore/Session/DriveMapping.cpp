/*
 * Connects a network share to a drive letter for one user and keeps the letter's label and icon in
 * the registry in step with it. create() first runs free(), then connects, saves the letter in the
 * settings and writes label and icon; free() undoes these from the drive and label fields. The
 * connection and label are made as the user, the setting and icon as the service, and the scoped
 * Acting object switches between the two. availableDrives() offers the letters that neither the
 * mounted devices key nor a network connection claims.
 */
#include "KoviCore/Session/DriveMapping.h"

#include <boost/thread/exceptions.hpp>

#include <utility>

#include "KoviUtility/Guards.h"
#include "KoviUtility/RegKey.h"
#include "KoviUtility/Settings.h"
#include "Platform/Network/WNet.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace EDriveMapping {

Exception::Exception(std::wstring message, std::int32_t code) : KoviException(std::move(message), code) {}

} // namespace EDriveMapping

namespace {

// Acts as the token's user (or, with no token, as the service itself) until the scope ends, then
// as the thread did before. Acting as someone else than asked would write another user's hive,
// so a refusal is a failure.
class Acting {
public:
    explicit Acting(HANDLE token)
    {
        // The thread's present token must be captured before the switch, because the destructor
        // goes back to exactly this one.
        KoviUtils::OpenCurrentToken(own_);
        const BOOL done = token ? ::ImpersonateLoggedOnUser(token) : ::RevertToSelf();
        if (!done)
            KOVI_THROW(KoviException(L"Cannot act as the drive's user", static_cast<std::int32_t>(GetLastError())));
    }
    ~Acting() { ::ImpersonateLoggedOnUser(own_.get()); }
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

private:
    KoviUtils::ScopedHandle own_;
};

std::wstring driveName(wchar_t drive)
{
    return std::wstring(1, drive) + L":";
}

} // namespace

const std::wstring DriveMapping::RemoteName = L"\\\\kovi_1E338B51-7AEB\\share";
const std::wstring DriveMapping::LabelKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##kovi_1E338B51-7AEB#share";
const std::wstring DriveMapping::LabelValue = L"_LabelFromReg";
const std::wstring DriveMapping::MountedDevicesKey = L"SYSTEM\\MountedDevices";
const std::wstring DriveMapping::MountedDevicePrefix = L"\\DosDevices\\";

// The key takes the bare letter, unlike driveName(): for K it ends in DriveIcons\K\DefaultIcon,
// without a colon.
std::wstring DriveMapping::iconKey(wchar_t drive)
{
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons\\" + std::wstring(1, drive) +
           L"\\DefaultIcon";
}

DriveMapping::~DriveMapping()
{
    try {
        free();
    } catch (...) {
    }
}

// Throws when the connection, label or icon fails. Each field is set only after its step
// succeeded, so a later free() knows what there is to undo. A newDrive of 0 just leaves the drive
// unmapped.
void DriveMapping::create(wchar_t newDrive, const std::wstring& newLabel, const std::wstring& newIcon)
{
    free();
    if (newDrive == 0)
        return;

    const std::wstring name = driveName(newDrive);
    {
        Acting asUser(userToken.get());
        NETRESOURCEW resource;
        resource.dwType = RESOURCETYPE_DISK;
        // NETRESOURCEW takes pointers to writable text, so local copies are made that outlive the
        // call.
        std::wstring localName = name;
        std::wstring remoteName = RemoteName;
        resource.lpLocalName = localName.data();
        resource.lpRemoteName = remoteName.data();
        const DWORD result = ::WNetAddConnection3W(nullptr, &resource, nullptr, nullptr, 0);
        // A letter the user has connected already is taken as this drive's.
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_ASSIGNED)
            KOVI_THROW(EDriveMapping::Exception(L"Failed to add connection", static_cast<std::int32_t>(result)));
        // Logged inside the user's scope because the fallback of mountPoint() depends on the
        // thread's identity.
        KOVI_LOG(KoviUtils::LogInfo, L"Drive %ls stands for %ls", name.c_str(), mountPoint().c_str());
    }
    // Failing to save the letter does not undo the mapping; only a thread interruption is passed
    // on, and at that point drive is still 0.
    try {
        Acting asService(nullptr);
        KoviUtils::Settings().Drive.set(name);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
    drive = newDrive;

    if (!newLabel.empty()) {
        Acting asUser(userToken.get());
        KoviUtils::Registry::RegKey(HKEY_CURRENT_USER, KoviUtils::WindowsPath(LabelKey)).setValue(LabelValue, newLabel);
        label = newLabel;
    }
    if (!newIcon.empty()) {
        Acting asService(nullptr);
        KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, KoviUtils::WindowsPath(iconKey(newDrive)))
            .setValue(std::wstring(), newIcon);
        icon = newIcon;
    }
}

// Each step has its own guard and its own identity. The fields are cleared only at the end, since
// the icon step still needs the letter after the disconnect.
void DriveMapping::free()
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (drive == 0)
            return;
        Acting asUser(userToken.get());
        // TRUE forces the disconnect even with files open, and the profile flag stops the
        // connection from being restored at the next logon.
        const DWORD result = ::WNetCancelConnection2W(driveName(drive).c_str(), CONNECT_UPDATE_PROFILE, TRUE);
        if (result != ERROR_SUCCESS && result != ERROR_NOT_CONNECTED)
            KOVI_THROW(EDriveMapping::Exception(L"WNetCancelConnection2 failed", static_cast<std::int32_t>(result)));
    });
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (label.empty())
            return;
        Acting asUser(userToken.get());
        KoviUtils::Registry::RegKey(HKEY_CURRENT_USER, KoviUtils::WindowsPath(LabelKey)).removeValue(LabelValue);
    });
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (drive == 0)
            return;
        Acting asService(nullptr);
        KoviUtils::Registry::RegKey(HKEY_LOCAL_MACHINE, KoviUtils::WindowsPath(iconKey(drive))).remove();
    });
    drive = 0;
    label.clear();
    icon.clear();
}

// Expects the letter with its colon: D: is looked up as the value \DosDevices\D: and counts when
// its type is REG_BINARY. Without the key, only C: counts as a device.
bool DriveMapping::isDosDevice(const std::wstring& drive)
{
    HKEY key = nullptr;
    const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, MountedDevicesKey.c_str(), 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND)
        return drive == L"C:" || drive == L"c:";
    if (opened != ERROR_SUCCESS)
        KOVI_THROW(EDriveMapping::Exception(L"Failed to find mounted devices key in registry",
                                            static_cast<std::int32_t>(opened)));
    DWORD type = REG_NONE;
    DWORD size = 0;
    const LSTATUS queried =
        ::RegQueryValueExW(key, (MountedDevicePrefix + drive).c_str(), nullptr, &type, nullptr, &size);
    ::RegCloseKey(key);
    return queried == ERROR_SUCCESS && type == REG_BINARY;
}

bool DriveMapping::isConnected(const std::wstring& drive)
{
    try {
        wchar_t remote[255];
        DWORD length = 255;
        // Any result but ERROR_NOT_CONNECTED counts as connected, even a remote name too long for
        // the buffer, so a doubtful letter is not offered.
        return ::WNetGetConnectionW(drive.c_str(), remote, &length) != ERROR_NOT_CONNECTED;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return true;
    }
}

std::vector<std::wstring> DriveMapping::availableDrives()
{
    std::vector<std::wstring> free;
    // Starts at C, so A and B are never offered. Connections are looked up under the caller's
    // identity, as no Acting is used here.
    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
        const std::wstring name = driveName(letter);
        if (!isDosDevice(name) && !isConnected(name))
            free.push_back(name);
    }
    return free;
}

std::wstring DriveMapping::mountPoint()
{
    try {
        const std::wstring set = KoviUtils::Settings().MountPoint.get();
        if (!set.empty())
            return set;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
    // With no setting, or one that cannot be read, the folder lies in the home of whoever the
    // thread acts as: /home/ann gives /home/ann/Kovi.
    return Platform::Utf8ToWide(Platform::CurrentThreadIdentity()->home) + L"/Kovi";
}
