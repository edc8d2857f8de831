// Volumes on Linux: a volume is a mounted file system. Its type and mount point come from the
// process's mount table, its serial number from the file-system id, its space from statvfs.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FilesInternal.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <vector>

using namespace Platform::FilesInternal;

namespace {

using Probe = std::function<std::wstring(const std::wstring&)>;

// Guards the pointer below, not the running of the probe it points to.
std::mutex probeMutex;
// Null means that file-system names come from the mount table.
std::shared_ptr<const Probe> probe;

// Hands out a shared copy, so callers run the probe without holding the lock, and a probe replaced
// meanwhile lives until they are done.
std::shared_ptr<const Probe> currentProbe()
{
    std::lock_guard<std::mutex> guard(probeMutex);
    return probe;
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as octal.
std::string unescapeMountField(const std::string& field)
{
    std::string result;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it; otherwise it is
        // kept as it stands. The field a\040b becomes "a b".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                result += static_cast<char>(std::stoi(digits, nullptr, 8));
                // Skips the three digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        result += field[i];
    }
    return result;
}

// The prefix must end at a path separator: /mnt/data is under /mnt, but /mnt2 is not. The root is
// handled apart because the byte after its slash starts a name.
bool isUnder(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

struct Mount {
    std::string mountPoint;
    std::string type;
};

// The mount holding the path: among the mounts of its device, the one with the longest mount
// point above the path (bind mounts share a device); any mount above the path when the device is
// not in the table.
bool findMount(const std::string& path, dev_t device, Mount& found)
{
    std::ifstream table("/proc/self/mountinfo");
    if (!table)
        return false;
    char* resolved = ::realpath(path.c_str(), nullptr);
    // Mount points are compared as text, so links in the path must be resolved first. If that
    // fails, the path is used as given.
    const std::string real = resolved ? resolved : path;
    std::free(resolved);
    bool haveDevice = false;
    bool haveAny = false;
    Mount best, fallback;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        fields >> id >> parent >> numbers >> root >> mountPoint;
        std::string field;
        // A varying number of optional fields ends with a lone "-", and the type is the field
        // after it.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        if (type.empty())
            continue;
        mountPoint = unescapeMountField(mountPoint);
        unsigned major = 0, minor = 0;
        // A device number that does not parse counts as another device, so the line can still
        // serve as the fallback.
        const bool sameDevice = std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) == 2 &&
                                ::makedev(major, minor) == device;
        if (!isUnder(real, mountPoint))
            continue;
        // With >=, the later line wins when two mounts have the same mount point.
        if (sameDevice && (!haveDevice || mountPoint.size() >= best.mountPoint.size())) {
            best = Mount{mountPoint, type};
            haveDevice = true;
        }
        if (!haveAny || mountPoint.size() >= fallback.mountPoint.size()) {
            fallback = Mount{mountPoint, type};
            haveAny = true;
        }
    }
    if (!haveDevice && !haveAny)
        return false;
    found = haveDevice ? best : fallback;
    return true;
}

} // namespace

// The outputs are zeroed before anything can fail, so a failed call leaves zeros in those that
// were passed. Each output may be null.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes)
{
    for (ULARGE_INTEGER* value : {freeBytesAvailableToCaller, totalNumberOfBytes, totalNumberOfFreeBytes}) {
        if (value)
            value->QuadPart = 0;
    }
    if (!directoryName)
        return failCode(ERROR_INVALID_PARAMETER);
    const std::string path = nativeBytes(directoryName);
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return failAt(errno, path);
    // The block counts are in units of f_frsize; f_bsize stands in when that is zero. With a unit
    // of 4096, 1000 blocks are 4096000 bytes.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out the blocks reserved for privileged users, so this can be less than the
    // total free space taken from f_bfree.
    if (freeBytesAvailableToCaller)
        freeBytesAvailableToCaller->QuadPart = static_cast<std::uint64_t>(st.f_bavail) * unit;
    if (totalNumberOfBytes)
        totalNumberOfBytes->QuadPart = static_cast<std::uint64_t>(st.f_blocks) * unit;
    if (totalNumberOfFreeBytes)
        totalNumberOfFreeBytes->QuadPart = static_cast<std::uint64_t>(st.f_bfree) * unit;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace Platform {

bool SameFile(const std::wstring& a, const std::wstring& b)
{
    // lstat does not follow a final link, so a link and its target are different files here. A
    // path that cannot be examined equals nothing, not even itself.
    struct stat first {}, second {};
    return ::lstat(nativeBytes(a).c_str(), &first) == 0 && ::lstat(nativeBytes(b).c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool GetFileIdentity(const std::wstring& path, FileIdentity& identity)
{
    struct stat st {};
    if (::lstat(nativeBytes(path).c_str(), &st) != 0)
        return false;
    identity = identityOf(st);
    return true;
}

bool IsSameDevice(const std::wstring& a, const std::wstring& b)
{
    struct stat first {}, second {};
    // An unreadable path counts as being on the same device, so true does not show that both paths
    // exist.
    if (::lstat(nativeBytes(a).c_str(), &first) != 0 || ::lstat(nativeBytes(b).c_str(), &second) != 0)
        return true;
    return first.st_dev == second.st_dev;
}

bool IsVolumeRoot(const std::wstring& path)
{
    const std::wstring canonical = CanonicalPath(path);
    if (canonical == L"/")
        return true;
    const std::string bytes = nativeBytes(canonical);
    struct stat entry {}, parent {};
    if (::lstat(bytes.c_str(), &entry) != 0 || ::lstat(parentOf(bytes).c_str(), &parent) != 0)
        return false;
    // A mounted folder shows another device than the folder that contains it. The root has no such
    // parent and is answered above.
    return S_ISDIR(entry.st_mode) && entry.st_dev != parent.st_dev;
}

BOOL GetVolumeInfo(const std::wstring& path, VolumeInfo& info)
{
    const std::string bytes = nativeBytes(path);
    struct stat st {};
    struct statvfs vfs {};
    // Unlike the identity calls above, stat follows links, so the volume is that of the target.
    // The || stops at the first failure, which keeps errno that of the failing call.
    if (::stat(bytes.c_str(), &st) != 0 || ::statvfs(bytes.c_str(), &vfs) != 0)
        return failAt(errno, bytes);
    Mount mount;
    if (!findMount(bytes, st.st_dev, mount))
        return failCode(ERROR_NOT_SUPPORTED);
    const auto fsid = static_cast<std::uint64_t>(vfs.f_fsid);
    // Folds both halves of the id into 32 bits: 0x0000000100000002 gives 1 ^ 2 = 3.
    info.serial = static_cast<DWORD>(fsid ^ (fsid >> 32));
    info.mountPoint = Utf8ToWide(mount.mountPoint);
    info.fileSystemName = Utf8ToWide(mount.type);
    // A probe replaces only the type name; the serial number and mount point stay those of the
    // real mount, which must have been found already.
    if (auto chosen = currentProbe())
        info.fileSystemName = (*chosen)(path);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::wstring VolumeFileSystemName(const std::wstring& path)
{
    // The probe is asked before any file-system call, so it can also name a type for a path that
    // does not exist. Without one, a failed lookup gives an empty string.
    if (auto chosen = currentProbe())
        return (*chosen)(path);
    VolumeInfo info;
    return GetVolumeInfo(path, info) ? info.fileSystemName : std::wstring();
}

void SetFileSystemProbe(std::function<std::wstring(const std::wstring& path)> newProbe)
{
    std::lock_guard<std::mutex> guard(probeMutex);
    // An empty function is stored as null, which is how ResetFileSystemProbe returns to the mount
    // table.
    probe = newProbe ? std::make_shared<const Probe>(std::move(newProbe)) : nullptr;
}

void ResetFileSystemProbe()
{
    SetFileSystemProbe(nullptr);
}

} // namespace Platform
