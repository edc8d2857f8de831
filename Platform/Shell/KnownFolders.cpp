/*
 * Finds the folder for logs by trying candidates in a fixed order, from the settings root down to
 * the home folder, and creates whole folder chains under the signature of the Win32 shell call.
 * The two functions are independent of each other.
 */
#include "Platform/Shell/KnownFolders.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string homeFolder()
{
    std::string home = environment("HOME");
    if (!home.empty())
        return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, with found left null. pw_dir points
    // into buffer, so it is copied into the result.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

} // namespace

std::wstring LogRootFolder()
{
    std::string root = environment(SettingsRootVariable);
    if (!root.empty())
        return Utf8ToWide(root + "/log");
    if (::geteuid() == 0)
        return L"/var/log";
    std::string state = environment("XDG_STATE_HOME");
    // A relative path is ignored, as the XDG rules ask.
    if (!state.empty() && state.front() == '/')
        return Utf8ToWide(state);
    std::string home = homeFolder();
    if (!home.empty())
        return Utf8ToWide(home + "/.local/state");
    return {};
}

} // namespace Platform

int SHCreateDirectoryExW(void* /*window*/, LPCWSTR path, void* securityAttributes)
{
    if (!path || securityAttributes || path[0] != L'/')
        return ERROR_INVALID_PARAMETER;
    const std::string full = Platform::WideToUtf8(path);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // For "/a/b" this makes "/a", then "/a/b". EEXIST is passed over, so existing parents and
    // folders made by another process meanwhile do not stop the walk.
    for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
        const std::string step = full.substr(0, slash);
        if (!step.empty() && ::mkdir(step.c_str(), 0777) != 0 && errno != EEXIST)
            return static_cast<int>(Platform::Win32ErrorFromErrno(errno));
        if (slash == std::string::npos)
            break;
    }
    return ERROR_SUCCESS;
}
