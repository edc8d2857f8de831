#include "KoviUtility/UserHelpers.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "Platform/Process/Process.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace KoviUtils {
namespace {

[[noreturn]] void raiseLastError(const wchar_t* message, const CodeLocation& at)
{
    throw withLocation(KoviException(message, static_cast<std::int32_t>(GetLastError())), at);
}

std::string readFile(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A value of an os-release file: shell-like quoting with backslash escapes, or a bare word.
std::string unquote(const std::string& value)
{
    if (value.empty() || (value.front() != '"' && value.front() != '\''))
        return value;
    const char quote = value.front();
    std::string text;
    for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        if (value[i] == '\\' && quote == '"' && i + 1 < value.size())
            ++i;
        text += value[i];
    }
    return text;
}

} // namespace

void OpenCurrentToken(ScopedHandle& token)
{
    HANDLE handle = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ALL_ACCESS, FALSE, &handle) &&
        !::OpenThreadToken(::GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &handle) &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &handle))
        raiseLastError(L"Cannot open the current token", KOVI_HERE);
    token.reset(handle);
}

std::wstring GetUserNameW()
{
    wchar_t buffer[256] = {};
    DWORD size = 256;
    if (!::GetUserNameW(buffer, &size))
        raiseLastError(L"Unexpected error", KOVI_HERE);
    return buffer;
}

HKEY LoadProfile(const std::wstring& userName)
{
    // A hive here is a file that the registry layer opens at each access with the credentials of
    // the thread that makes it; opening the root handle touches no file. So there is no profile to
    // load or unload, and no need to step out of the caller's impersonation meanwhile.
    const Platform::Identity user = Platform::LookupUserByName(userName);
    if (!user) {
        SetLastError(ERROR_NONE_MAPPED);
        raiseLastError(L"Unexpected error", KOVI_HERE);
    }
    HKEY root = nullptr;
    const LSTATUS status = Platform::OpenUserHive(*user, KEY_READ | KEY_WRITE, &root);
    if (status != ERROR_SUCCESS)
        throw withLocation(KoviException(L"Unexpected error", status), KOVI_HERE);
    return root;
}

HKEY GetUserRegistryRoot()
{
    try {
        return LoadProfile(GetUserNameW());
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return HKEY_CURRENT_USER;
    }
}

unsigned long CreateProcessAsUserW(const WindowsPath& program, const std::vector<std::wstring>& arguments,
                                   const WindowsPath& workingFolder)
{
    ScopedHandle token;
    OpenCurrentToken(token);
    HANDLE duplicate = nullptr;
    if (!::DuplicateToken(token.get(), &duplicate))
        raiseLastError(L"Cannot obtain primary token", KOVI_HERE);
    ScopedHandle primary(duplicate);
    const Platform::Identity user = Platform::TokenIdentity(primary.get());
    if (!user) {
        SetLastError(ERROR_INVALID_HANDLE);
        raiseLastError(L"Cannot obtain primary token", KOVI_HERE);
    }

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(arguments.size());
    for (const auto& argument : arguments)
        argumentTexts.push_back(Platform::WideToUtf8(argument));
    DWORD exitCode = 0;
    if (!Platform::StartProcessAsUser(*user, program.nativeUtf8(), argumentTexts, workingFolder.nativeUtf8(),
                                      exitCode))
        raiseLastError(L"Cannot create process", KOVI_HERE);
    return exitCode;
}

std::wstring DescribeOS(const std::string& osRelease, const std::string& kernelRelease, const std::string& machine)
{
    // An os-release file without PRETTY_NAME means "Linux", as the file's own rules say.
    std::string name = "Linux";
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0)
            name = unquote(line.substr(12));
    }
    std::wstring description = Platform::Utf8ToWide(name) + L" (v" + Platform::Utf8ToWide(kernelRelease) + L")";
    if (machine == "x86_64" || machine == "aarch64")
        description += L" (64bit)";
    return description;
}

std::wstring GetOSDescription()
{
    std::string osRelease = readFile("/etc/os-release");
    if (osRelease.empty())
        osRelease = readFile("/usr/lib/os-release");
    struct utsname system {};
    if (::uname(&system) != 0)
        return DescribeOS(osRelease, "", "");
    return DescribeOS(osRelease, system.release, system.machine);
}

bool InterruptAndJoin(boost::thread& thread, const std::string& file, int line)
{
    // A thread that was joined or detached already has nothing left to wait for; without this the
    // loop below would log forever.
    if (!thread.joinable())
        return true;
    thread.interrupt();
    for (;;) {
        // timed_join rather than try_join_for: the latter needs Boost.Chrono's library, which
        // nothing else here links.
        if (thread.timed_join(boost::posix_time::milliseconds(500)))
            return true;
        // Still pending: the thread has not reached an interruption point yet.
        if (thread.interruption_requested())
            continue;
        DebugLogger::instance().write(Platform::WidenBytes(file) + std::to_wstring(line) + L": Interruption eaten!!!");
        thread.interrupt();
    }
}

} // namespace KoviUtils
