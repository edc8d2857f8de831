/*
 * Keeps installed services as pairs of a registry record and a systemd unit file, and hands out
 * handles through which callers create, open, change, control and delete them. A caller first
 * opens a manager handle, uses it to create or open a service, and closes both kinds with
 * CloseServiceHandle. Operations on a service handle go through recordFor, which checks the handle
 * and its access bits and then reads the record afresh from the registry, so a handle carries only
 * a name and no cached settings. Changes hold one mutex across unit and record, and creating or
 * changing writes the unit first, undoing it if the record fails. Controls go only to handlers
 * registered in this same process.
 */
#include "Platform/ServiceControl/ServiceManager.h"

#include "Platform/Registry/Registry.h"
#include "Platform/ServiceControl/SystemdUnit.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

// An open handle of the manager or of one service.
struct ServiceManagerObject {
    // True for a handle from OpenSCManagerW, whose name stays empty; false for the handle of one
    // service. validHandle compares it, so neither kind passes for the other.
    bool manager = false;
    // The rights asked for at opening. Later calls test their bit against this value and do not
    // ask again.
    DWORD access = 0;
    std::wstring name;
    // Set by DeleteService on the handle it was called with. Other handles of the same service
    // notice the deletion when their record can no longer be read.
    bool deleted = false;
};

namespace {

// Guards the set of open handles, not the objects the handles point to.
std::mutex handlesMutex;
std::unordered_set<SC_HANDLE> openHandles;

// Serialises the changes of this process: a record and its unit are written together.
std::mutex changesMutex;

// One service as stored under its registry key. unitFile is the full path of the unit, kept so
// that later changes and deletion reach the same file even if the folder variables have changed
// since.
struct ServiceRecord {
    DWORD type = 0;
    DWORD start = 0;
    DWORD errorControl = 0;
    std::wstring imagePath;
    std::wstring displayName;
    std::vector<std::wstring> dependencies;
    std::wstring unitFile;
};

SC_HANDLE newHandle(bool manager, DWORD access, std::wstring name)
{
    auto* handle = new ServiceManagerObject{manager, access, std::move(name), false};
    std::lock_guard<std::mutex> guard(handlesMutex);
    openHandles.insert(handle);
    return handle;
}

// Looks the pointer up in the set before reading through it, so a null, closed or foreign handle
// gives false without being dereferenced.
bool validHandle(SC_HANDLE handle, bool manager)
{
    std::lock_guard<std::mutex> guard(handlesMutex);
    return handle && openHandles.count(handle) && handle->manager == manager;
}

// The name becomes one component of the key path. A backslash in it would address a nested key,
// which is why CreateServiceW refuses such names.
std::wstring recordPath(const std::wstring& name)
{
    return std::wstring(Platform::ServicesKeyPath) + L"\\" + name;
}

// An unset variable and an empty one both give an empty string, so callers need only one test.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Registry strings are stored as UTF-16LE with their terminator: "AB" becomes 4 bytes of text and
// 2 zero bytes, 6 in all.
std::string utf16Bytes(const std::wstring& text)
{
    return Platform::WideToUtf16LE(text) + std::string(2, '\0');
}

// Reads both a single string and a REG_MULTI_SZ list. The first empty string ends the list, so the
// units A, 0, B, C, 0, 0 give "A" and "BC".
std::vector<std::wstring> splitUtf16Strings(const std::string& bytes)
{
    // The division drops an odd last byte, which keeps the index 2 * i + 1 inside the data.
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    std::vector<std::wstring> strings;
    std::u16string current;
    for (char16_t unit : units) {
        if (unit == u'\0') {
            if (current.empty())
                break;
            strings.push_back(Platform::Utf16ToWide(current));
            current.clear();
        } else {
            current += unit;
        }
    }
    // A value stored without its final terminator still yields its last string.
    if (!current.empty())
        strings.push_back(Platform::Utf16ToWide(current));
    return strings;
}

// The names of a double-terminated list.
std::vector<std::wstring> splitList(LPCWSTR list)
{
    std::vector<std::wstring> names;
    // Each step skips the name just read and its terminator: from "A" in "A\0BC\0\0" the pointer
    // moves 2 characters to "BC", then 3 to the closing null. A null list gives no names.
    for (LPCWSTR name = list; name && *name; name += names.back().size() + 1)
        names.emplace_back(name);
    return names;
}

// Asks for the size first and then for the data, so a value of any length fits the buffer.
LSTATUS queryBytes(HKEY key, LPCWSTR name, DWORD& type, std::string& bytes)
{
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
        return status;
    bytes.assign(size, '\0');
    status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    // The second call may report a smaller size than the first; trimming keeps padding zeros out
    // of the result.
    bytes.resize(size);
    return status;
}

// Fails only when the key cannot be opened. A value that is missing or unreadable leaves its field
// at 0 or empty, so callers have to allow for an empty unitFile.
LSTATUS readRecord(const std::wstring& name, ServiceRecord& record)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return status;
    const auto number = [&](LPCWSTR value) {
        DWORD type = 0;
        std::string bytes;
        if (queryBytes(key, value, type, bytes) != ERROR_SUCCESS || bytes.size() != 4)
            return DWORD(0);
        // Assembled byte by byte as little-endian, matching setNumber in writeRecord: 02 00 00 00
        // gives 2. The last byte is widened to DWORD before the shift by 24, since a value of 128
        // or more would not fit a signed int.
        return DWORD(static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
                     static_cast<unsigned char>(bytes[2]) << 16 | static_cast<DWORD>(static_cast<unsigned char>(bytes[3])) << 24);
    };
    const auto strings = [&](LPCWSTR value) {
        DWORD type = 0;
        std::string bytes;
        if (queryBytes(key, value, type, bytes) != ERROR_SUCCESS)
            return std::vector<std::wstring>();
        return splitUtf16Strings(bytes);
    };
    const auto text = [&](LPCWSTR value) {
        std::vector<std::wstring> all = strings(value);
        return all.empty() ? std::wstring() : all.front();
    };
    record.type = number(L"Type");
    record.start = number(L"Start");
    record.errorControl = number(L"ErrorControl");
    record.imagePath = text(L"ImagePath");
    record.displayName = text(L"DisplayName");
    record.dependencies = strings(L"DependOnService");
    record.unitFile = text(L"UnitFile");
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

LSTATUS writeRecord(const std::wstring& name, const ServiceRecord& record)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    const auto setNumber = [&](LPCWSTR value, DWORD number) {
        const BYTE bytes[4] = {BYTE(number), BYTE(number >> 8), BYTE(number >> 16), BYTE(number >> 24)};
        return RegSetValueExW(key, value, 0, REG_DWORD, bytes, 4);
    };
    const auto setBytes = [&](LPCWSTR value, DWORD type, const std::string& bytes) {
        return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size()));
    };
    // Each name brings its own terminator and the list ends with one more: "A" and "B" take 4
    // bytes each plus 2, 10 in all. Without dependencies only the closing 2 zero bytes are stored.
    std::string list;
    for (const std::wstring& dependency : record.dependencies)
        list += utf16Bytes(dependency);
    list += std::string(2, '\0');
    // The braces run all the writes, in order, before the loop looks at any result. One failure
    // therefore does not stop the later values, and the first error is the one returned.
    for (LSTATUS result : {setNumber(L"Type", record.type), setNumber(L"Start", record.start),
                           setNumber(L"ErrorControl", record.errorControl),
                           setBytes(L"ImagePath", REG_EXPAND_SZ, utf16Bytes(record.imagePath)),
                           setBytes(L"DisplayName", REG_SZ, utf16Bytes(record.displayName)),
                           setBytes(L"DependOnService", REG_MULTI_SZ, list),
                           setBytes(L"UnitFile", REG_SZ, utf16Bytes(record.unitFile))}) {
        if (result != ERROR_SUCCESS && status == ERROR_SUCCESS)
            status = result;
    }
    RegCloseKey(key);
    return status;
}

// Turns service names into the unit names that the new unit will refer to. Names without a unit
// counterpart are skipped, not treated as errors.
DWORD dependencyUnits(const std::vector<std::wstring>& dependencies, std::vector<std::wstring>& units)
{
    units.clear();
    for (const std::wstring& dependency : dependencies) {
        if (!Platform::HasUnitCounterpart(dependency))
            continue;
        ServiceRecord installed;
        std::wstring unit;
        // An installed service is known by the file it really has: "/etc/systemd/system/a.service"
        // gives "a.service". Without a slash, rfind returns npos, and adding 1 wraps to 0, so the
        // whole text is taken.
        if (readRecord(dependency, installed) == ERROR_SUCCESS && !installed.unitFile.empty())
            unit = installed.unitFile.substr(installed.unitFile.rfind(L'/') + 1);
        else
            unit = Platform::UnitNameForService(dependency);
        // One dependency that cannot be named fails the whole call, so writeUnit stops before it
        // touches any file.
        if (unit.empty())
            return ERROR_INVALID_NAME;
        units.push_back(unit);
    }
    return ERROR_SUCCESS;
}

// Writes the record's unit next to its final name and moves it there, so that systemd never reads
// half a unit.
DWORD writeUnit(const ServiceRecord& record)
{
    Platform::ServiceUnitConfig config;
    config.displayName = record.displayName;
    config.startType = record.start;
    config.imagePath = record.imagePath;
    config.settingsRoot = Platform::Utf8ToWide(environment(Platform::SettingsRootVariable));
    if (const DWORD error = dependencyUnits(record.dependencies, config.dependencyUnits); error != ERROR_SUCCESS)
        return error;
    std::string text;
    if (!Platform::ServiceUnitText(config, text))
        return ERROR_INVALID_PARAMETER;
    const std::string file = Platform::WideToUtf8(record.unitFile);
    // The process id keeps two processes from sharing a temporary file; within this process the
    // callers hold changesMutex. It lies in the same folder as the unit because rename cannot
    // cross file systems.
    const std::string temporary = file + ".tmp" + std::to_string(::getpid());
    // O_TRUNC reuses a file left over from an earlier run, and O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0)
        return Platform::Win32ErrorFromErrno(errno);
    std::size_t done = 0;
    int error = 0;
    // write may take only part of the text, so done advances by what was accepted. An interrupted
    // call changes neither done nor error and is simply repeated.
    while (done < text.size() && error == 0) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            done += static_cast<std::size_t>(written);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    if (error == 0 && ::fsync(descriptor) != 0)
        error = errno;
    if (::close(descriptor) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Platform::Win32ErrorFromErrno(error);
    }
    return ERROR_SUCCESS;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The service handle's record for an operation that needs `right`.
DWORD recordFor(SC_HANDLE service, DWORD right, ServiceRecord& record)
{
    // This test comes first because the lines below read through the handle.
    if (!validHandle(service, false))
        return ERROR_INVALID_HANDLE;
    if (!(service->access & right))
        return ERROR_ACCESS_DENIED;
    if (service->deleted)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    // The handle may outlive its service: if the record was removed through another handle, the
    // missing key is reported as a deleted service.
    const LSTATUS status = readRecord(service->name, record);
    if (status == ERROR_FILE_NOT_FOUND)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    return status;
}

} // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    if (machine || database) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only a caller that wants to create services needs the unit folder, so it is created and
    // tested for writing here, before any service is attempted. Opening with other rights touches
    // no files.
    if (access & SC_MANAGER_CREATE_SERVICE) {
        const std::wstring folder = Platform::ServiceUnitFolder();
        if (folder.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if ((created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS) ||
            ::access(Platform::WideToUtf8(folder).c_str(), W_OK | X_OK) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    return newHandle(true, access, {});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD access, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR /*loadOrderGroup*/,
                         DWORD* tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR password)
{
    if (!validHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Start accounts, passwords and load-order tags are not supported, so asking for one is an
    // error. The load-order group is ignored instead.
    if (!serviceName || !*serviceName || !binaryPathName || tagId || serviceStartName || password) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (std::wstring(serviceName).find_first_of(L"\\/") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    ServiceRecord record;
    record.type = serviceType;
    record.start = startType;
    record.errorControl = errorControl;
    record.imagePath = binaryPathName;
    record.displayName = displayName && *displayName ? displayName : serviceName;
    record.dependencies = splitList(dependencies);
    const std::wstring unit = Platform::UnitNameForProgram(record.imagePath);
    const std::wstring folder = Platform::ServiceUnitFolder();
    if (unit.empty() || folder.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    record.unitFile = folder + L"/" + unit;

    // Held from the existence check to the last write, so two threads creating the same name
    // cannot both find it free.
    std::lock_guard<std::mutex> guard(changesMutex);
    ServiceRecord existing;
    if (readRecord(serviceName, existing) == ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // The unit first: a record without its unit would say installed where systemd has nothing.
    DWORD error = writeUnit(record);
    if (error == ERROR_SUCCESS) {
        error = writeRecord(serviceName, record);
        // Removes the unit and whatever values were already stored, so a failed creation does not
        // leave half a service behind.
        if (error != ERROR_SUCCESS) {
            ::unlink(Platform::WideToUtf8(record.unitFile).c_str());
            SHDeleteKeyW(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str());
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return newHandle(false, access, serviceName);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD access)
{
    if (!validHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName || !*serviceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    ServiceRecord record;
    const LSTATUS status = readRecord(serviceName, record);
    if (status != ERROR_SUCCESS) {
        // Only a missing key means that there is no such service; other registry errors are passed
        // on as they are.
        SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : status);
        return nullptr;
    }
    return newHandle(false, access, serviceName);
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR /*loadOrderGroup*/, DWORD* tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName)
{
    if (tagId || serviceStartName || password)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(changesMutex);
    ServiceRecord record;
    if (const DWORD error = recordFor(service, SERVICE_CHANGE_CONFIG, record); error != ERROR_SUCCESS)
        return fail(error);
    // Kept to rebuild the old unit if the registry write fails.
    const ServiceRecord before = record;
    if (serviceType != SERVICE_NO_CHANGE)
        record.type = serviceType;
    if (startType != SERVICE_NO_CHANGE)
        record.start = startType;
    if (errorControl != SERVICE_NO_CHANGE)
        record.errorControl = errorControl;
    if (binaryPathName)
        record.imagePath = binaryPathName;
    // Null keeps the present dependencies, while an empty list, "", removes them all.
    if (dependencies)
        record.dependencies = splitList(dependencies);
    if (displayName)
        record.displayName = displayName;
    // unitFile is left as it was even when the program path changes, so the rename replaces the
    // existing unit and no second one appears.
    DWORD error = writeUnit(record);
    if (error == ERROR_SUCCESS) {
        error = writeRecord(service->name, record);
        // The unit goes back to what the record still says.
        if (error != ERROR_SUCCESS)
            writeUnit(before);
    }
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status)
{
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    *status = SERVICE_STATUS();
    // Stop and interrogate each need their own right; the remaining controls ask for
    // SERVICE_START.
    const DWORD right = control == SERVICE_CONTROL_STOP ? SERVICE_STOP
                        : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_QUERY_STATUS
                                                                 : SERVICE_START;
    ServiceRecord record;
    if (const DWORD error = recordFor(service, right, record); error != ERROR_SUCCESS)
        return fail(error);
    status->dwServiceType = record.type;
    if (control == SERVICE_CONTROL_SHUTDOWN || control == 0)
        return fail(ERROR_INVALID_SERVICE_CONTROL);
    // The handler runs on this thread, and the call waits until it returns. A service running in
    // another process has no handler here, so it is reported as not active.
    if (!Platform::DeliverServiceControl(service->name, control)) {
        status->dwCurrentState = SERVICE_STOPPED;
        return fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    status->dwCurrentState = control == SERVICE_CONTROL_STOP ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service)
{
    std::lock_guard<std::mutex> guard(changesMutex);
    ServiceRecord record;
    if (const DWORD error = recordFor(service, SERVICE_DELETE, record); error != ERROR_SUCCESS)
        return fail(error);
    // A unit that is already gone is no error, so a deletion that removed the file but failed on
    // the registry key can be repeated.
    if (!record.unitFile.empty() && ::unlink(Platform::WideToUtf8(record.unitFile).c_str()) != 0 && errno != ENOENT)
        return fail(Platform::Win32ErrorFromErrno(errno));
    const LSTATUS status = SHDeleteKeyW(HKEY_LOCAL_MACHINE, recordPath(service->name).c_str());
    if (status != ERROR_SUCCESS)
        return fail(status);
    // The handle itself stays open and must still be closed; further operations through it get
    // ERROR_SERVICE_MARKED_FOR_DELETE.
    service->deleted = true;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    {
        std::lock_guard<std::mutex> guard(handlesMutex);
        // Erasing and checking in one step under the lock means that only one of two closing calls
        // goes on to delete the object; the other gets ERROR_INVALID_HANDLE.
        if (!handle || openHandles.erase(handle) == 0)
            return fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return TRUE;
}

namespace Platform {

// The first match wins: the explicit folder variable, the settings root, the system folder for
// root, then the user's configuration folder. With only HOME=/h set, an ordinary user gets
// /h/.config/kovi/systemd.
std::wstring ServiceUnitFolder()
{
    if (const std::string folder = environment(ServiceUnitFolderVariable); !folder.empty())
        return Utf8ToWide(folder);
    if (const std::string root = environment(SettingsRootVariable); !root.empty())
        return Utf8ToWide(root + "/etc/systemd/system");
    if (::geteuid() == 0)
        return L"/etc/systemd/system";
    std::string config = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored like an unset one, since its meaning would depend on
    // the current directory.
    if (config.empty() || config.front() != '/') {
        std::string home = environment("HOME");
        if (home.empty()) {
            struct passwd entry {};
            struct passwd* found = nullptr;
            char buffer[4096];
            if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
                home = found->pw_dir;
        }
        // With no home folder either, the empty result makes OpenSCManagerW refuse create access
        // and CreateServiceW fail with ERROR_INVALID_NAME.
        if (home.empty())
            return {};
        config = home + "/.config";
    }
    return Utf8ToWide(config + "/kovi/systemd");
}

} // namespace Platform
