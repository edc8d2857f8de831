#pragma once
// The drive letter of one user's session: connects a letter to the virtual drive's share for the
// user, gives the drive its label (in the user's hive) and its icon (in the machine hive, for that
// letter and every user), and undoes all of it again. It also answers which letters are free.
//
// On Linux a connected letter stands for the user's mounted virtual drive, whose folder is
// mountPoint(); the connections themselves are the network stand-in's (Platform/Network).
// "Mounted devices" (letters that hold a disk) are the REG_BINARY values "\DosDevices\X:" of
// HKEY_LOCAL_MACHINE\SYSTEM\MountedDevices; a machine hive without that key has the one disk C:.
//
// A mapping has no lock: it is used by the thread that runs its session's calls and by the
// session's teardown. Each operation acts as the user (or as the service) only for its own steps
// and leaves the calling thread acting as it did before.

#include <cstdint>
#include <string>
#include <vector>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/UserHelpers.h"

namespace EDriveMapping {

// The code is the Win32 result of the call that failed.
struct Exception : KoviException {
    Exception(std::wstring message, std::int32_t code);
};

} // namespace EDriveMapping

class DriveMapping {
public:
    // The share the virtual drive serves.
    static const std::wstring RemoteName;
    // The key under the user's hive that holds the drive's label, and the label's value name.
    static const std::wstring LabelKey;
    static const std::wstring LabelValue;
    // The key under HKEY_LOCAL_MACHINE that holds the icon of a letter (its default value).
    static std::wstring iconKey(wchar_t drive);
    static const std::wstring MountedDevicesKey;
    static const std::wstring MountedDevicePrefix;

    // Empty; keeps the token of the user the calling thread acts as.
    DriveMapping() { KoviUtils::OpenCurrentToken(userToken); }
    // Frees the mapping.
    ~DriveMapping();
    DriveMapping(const DriveMapping&) = delete;
    DriveMapping& operator=(const DriveMapping&) = delete;

    // Frees the current mapping, then connects the letter (0: nothing more) and writes the label
    // and the icon that are not empty. EDriveMapping::Exception "Failed to add connection" when
    // the connection is refused (a letter the user has connected already counts as connected); a
    // registry failure of the label or the icon passes on with the letter connected.
    void create(wchar_t drive, const std::wstring& label, const std::wstring& icon);
    // Removes the connection, the label and the icon; each step's failure is logged and the next
    // runs. Only a thread interruption passes, and then the members keep their values.
    void free();

    // Whether the letter ("C:") holds a disk. EDriveMapping::Exception "Failed to find mounted
    // devices key in registry" when the key exists but cannot be read.
    static bool isDosDevice(const std::wstring& drive);
    // Whether the calling thread's user has the letter connected; a failed test counts as yes.
    static bool isConnected(const std::wstring& drive);
    // The free letters "C:" to "Z:" in order: neither a disk nor connected.
    static std::vector<std::wstring> availableDrives();

    // The folder of the calling thread's user's virtual drive: the MountPoint setting, else the
    // folder Kovi in the user's home.
    static std::wstring mountPoint();

    wchar_t drive = 0;
    std::wstring label;
    std::wstring icon;

private:
    KoviUtils::ScopedHandle userToken;
};
