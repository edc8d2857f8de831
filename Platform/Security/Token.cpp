#include "Platform/Security/Token.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>

namespace {

struct TokenObject : Platform::HandleObject {
    explicit TokenObject(Platform::Identity identity) : identity(std::move(identity)) {}
    Platform::Identity identity;
};

const HANDLE CurrentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
const HANDLE CurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

thread_local Platform::Identity impersonated;

Platform::Identity identityFromEntry(const struct passwd& entry)
{
    auto identity = std::make_shared<Platform::UserIdentity>();
    identity->uid = entry.pw_uid;
    identity->gid = entry.pw_gid;
    identity->name = Platform::Utf8ToWide(entry.pw_name ? entry.pw_name : "");
    identity->home = entry.pw_dir ? entry.pw_dir : "";
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    identity->groups = std::move(groups);
    return identity;
}

// The per-thread credential switch. setfsuid and setfsgid act on the calling thread only; the
// kernel's setgroups does too, while glibc's setgroups/setuid/setgid wrappers change every thread
// of the process and so are never used here.
// What the calling thread's last switch put in place, so that a switch to the credentials the
// thread already has costs no system call (each costs several microseconds, and the drive
// switches twice for every request). Unknown until the thread's first switch: a thread inherits
// whatever its starter had, and after a failed switch.
struct AppliedCredentials {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
thread_local AppliedCredentials applied;

bool switchThreadCredentials(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    if (applied.known && applied.uid == uid && applied.gid == gid && applied.groups.size() == groups.size() &&
        std::is_permutation(groups.begin(), groups.end(), applied.groups.begin()))
        return true;
    applied.known = false;
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
        return false;
    ::setfsgid(gid);
    ::setfsuid(uid);
    // setfsuid reports the previous value, not success: read back to check.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid)
        return false;
    applied.uid = uid;
    applied.gid = gid;
    applied.groups = groups;
    applied.known = true;
    return true;
}

// The process's supplementary groups, read once before main: getgroups answers for the calling
// thread, whose groups an impersonation has replaced (and a new thread inherits them from the
// thread that started it).
const std::vector<gid_t> processGroups = [] {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty())
        groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    return groups;
}();

// The process's own user and group, read once (on first use, also from another file's static
// initialisation): nothing changes them while it runs.
uid_t processUid()
{
    static const uid_t uid = ::geteuid();
    return uid;
}

gid_t processGid()
{
    static const gid_t gid = ::getegid();
    return gid;
}

bool restoreProcessCredentials()
{
    return switchThreadCredentials(processUid(), processGid(), processGroups);
}

} // namespace

HANDLE GetCurrentProcess()
{
    return CurrentProcessPseudoHandle;
}

HANDLE GetCurrentThread()
{
    return CurrentThreadPseudoHandle;
}

BOOL OpenThreadToken(HANDLE thread, DWORD /*desiredAccess*/, BOOL /*openAsSelf*/, HANDLE* token)
{
    if (!token || thread != CurrentThreadPseudoHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    if (!impersonated) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = new TokenObject(impersonated);
    return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, HANDLE* token)
{
    if (!token || process != CurrentProcessPseudoHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    Platform::Identity identity = Platform::ProcessIdentity();
    if (!identity) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = new TokenObject(identity);
    return TRUE;
}

BOOL DuplicateToken(HANDLE token, HANDLE* duplicate)
{
    Platform::Identity identity = Platform::TokenIdentity(token);
    if (!identity || !duplicate) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *duplicate = new TokenObject(identity);
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token)
{
    Platform::Identity identity = Platform::TokenIdentity(token);
    if (!identity) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Platform::IsPrivileged()) {
        if (!switchThreadCredentials(identity->uid, identity->gid, identity->groups)) {
            SetLastError(ERROR_ACCESS_DENIED); // setfsuid reports no errno of its own
            restoreProcessCredentials();
            impersonated.reset();
            return FALSE;
        }
    } else if (identity->uid != ::geteuid()) {
        SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
        return FALSE;
    }
    impersonated = identity;
    return TRUE;
}

BOOL RevertToSelf()
{
    if (Platform::IsPrivileged() && !restoreProcessCredentials()) {
        SetLastError(ERROR_ACCESS_DENIED); // setfsuid reports no errno of its own
        return FALSE;
    }
    impersonated.reset();
    return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size)
{
    Platform::Identity identity = Platform::CurrentThreadIdentity();
    if (!identity || !size) {
        SetLastError(identity ? ERROR_INVALID_PARAMETER : ERROR_NONE_MAPPED);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(identity->name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(buffer, identity->name.c_str(), needed);
    *size = needed;
    return TRUE;
}

namespace Platform {

bool IsPrivileged()
{
    return processUid() == 0;
}

Identity ProcessIdentity()
{
    // Looked up once: the process's own user does not change while it runs.
    static const Identity identity = [] {
        Identity found = LookupUser(::geteuid());
        if (found)
            return found;
        auto bare = std::make_shared<UserIdentity>();
        bare->uid = ::geteuid();
        bare->gid = ::getegid();
        bare->name = std::to_wstring(bare->uid);
        return Identity(bare);
    }();
    return identity;
}

Identity CurrentThreadIdentity()
{
    if (impersonated)
        return impersonated;
    // A thread started by an impersonating thread inherits its file-system credentials from the
    // kernel, but not the impersonation: put the process's credentials back before it acts.
    if (IsPrivileged() && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != processUid()) {
        applied.known = false;
        restoreProcessCredentials();
    }
    return ProcessIdentity();
}

bool IsImpersonating()
{
    return static_cast<bool>(impersonated);
}

Identity TokenIdentity(HANDLE token)
{
    auto* object = HandleAs<TokenObject>(token);
    return object ? object->identity : nullptr;
}

Identity LookupUser(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return nullptr;
    return identityFromEntry(entry);
}

Identity LookupUserByName(const std::wstring& name)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string narrow = WideToUtf8(name);
    if (::getpwnam_r(narrow.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return nullptr;
    return identityFromEntry(entry);
}

HANDLE OpenUserToken(uid_t uid)
{
    Identity identity = LookupUser(uid);
    if (!identity) {
        SetLastError(ERROR_NONE_MAPPED);
        return nullptr;
    }
    return new TokenObject(identity);
}

HANDLE OpenUserTokenByName(const std::wstring& name)
{
    Identity identity = LookupUserByName(name);
    if (!identity) {
        SetLastError(ERROR_NONE_MAPPED);
        return nullptr;
    }
    return new TokenObject(identity);
}

} // namespace Platform
