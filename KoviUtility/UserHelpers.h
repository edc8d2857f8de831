#pragma once
// Helpers for work done on behalf of a user: the token the calling thread runs under, the user's
// name and registry hive, starting a program as that user, the operating system's description
// for the log, and stopping a worker thread.

#include <boost/thread/thread.hpp>

#include <string>
#include <vector>

#include "KoviUtility/Path.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Win32/Handle.h"

namespace KoviUtils {

// Owns one handle and closes it when destroyed or replaced.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return Platform::IsValidHandle(handle_); }
    // Closes the handle held and takes the new one.
    void reset(HANDLE handle = nullptr)
    {
        HANDLE old = handle_;
        handle_ = handle;
        if (Platform::IsValidHandle(old) && old != handle)
            ::CloseHandle(old);
    }
    // Gives the handle up to the caller, who closes it.
    HANDLE release()
    {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Fills token with the token of the user the calling thread runs as: its impersonation token,
// else the process's. Raises KoviException when neither can be had, so that no caller goes on
// with a null token (which would later impersonate nobody without a word).
void OpenCurrentToken(ScopedHandle& token);

// The name of the user the calling thread runs as. Raises KoviException("Unexpected error",
// Win32 code).
std::wstring GetUserNameW();

// The root of the user's registry hive; the caller closes it with RegCloseKey. Raises
// KoviException("Unexpected error", Win32 code): ERROR_NONE_MAPPED for an unknown user.
HKEY LoadProfile(const std::wstring& userName);

// LoadProfile(GetUserNameW()), or HKEY_CURRENT_USER when that fails; never raises. A handle
// other than HKEY_CURRENT_USER is closed by the caller.
HKEY GetUserRegistryRoot();

// Runs program as the calling thread's user with the arguments, each one handed to the program
// as it is (never parsed, so a file name from outside cannot change what runs), in workingFolder
// (empty: the current folder), waits for it to end and returns its exit code (ERROR_PROCESS_ABORTED
// when a signal ended it). Raises KoviException "Cannot obtain primary token" or "Cannot create
// process" with the Win32 code (ERROR_FILE_NOT_FOUND for a missing program).
unsigned long CreateProcessAsUserW(const WindowsPath& program, const std::vector<std::wstring>& arguments,
                                   const WindowsPath& workingFolder);

// "<distribution name> (v<kernel release>) (64bit)", the last part on a 64-bit machine only.
std::wstring GetOSDescription();
// The same from the text of an os-release file (empty when there is none), the kernel release
// and the machine name.
std::wstring DescribeOS(const std::string& osRelease, const std::string& kernelRelease, const std::string& machine);

// Interrupts the thread and waits for it to end, however long that takes; writes a notice with
// the caller's file and line to the log each time the thread takes an interruption and carries on.
// Always true.
bool InterruptAndJoin(boost::thread& thread, const std::string& file, int line);

} // namespace KoviUtils
