#pragma once
// Access tokens and per-thread impersonation. A token is a Linux user: uid, gid, supplementary
// groups, name and home folder. A thread acts as the process's user until it impersonates a
// token; new threads never inherit an impersonation. When the process is privileged (root), the
// impersonating thread's file-system credentials are switched as well, with raw per-thread system
// calls, so that its file access happens as that user. Unprivileged, a thread may only
// "impersonate" the process's own user; another user is refused.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Win32/Handle.h"
#include "Platform/Win32/Types.h"

constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;
constexpr DWORD MAXIMUM_ALLOWED = 0x2000000;

// Pseudo-handles of the calling thread and process; never closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// The thread's impersonation token; fails with ERROR_NO_TOKEN when the thread impersonates nobody.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);
// The process's own token.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// A new token handle for the same user.
BOOL DuplicateToken(HANDLE token, HANDLE* duplicate);

// Makes the calling thread act as the token's user. Unprivileged, another user than the process's
// fails with ERROR_BAD_IMPERSONATION_LEVEL.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Makes the calling thread act as the process's user again.
BOOL RevertToSelf();

// The name of the user the calling thread acts as. size is in characters, terminator included.
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

namespace Platform {

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::wstring name;
    // The home folder from the user database (never the process's $HOME for another user).
    std::string home;
};

using Identity = std::shared_ptr<const UserIdentity>;

// True when the process may switch a thread's credentials to another user.
bool IsPrivileged();

// The process's own user.
Identity ProcessIdentity();
// The user the calling thread acts as: the impersonated one, else the process's.
Identity CurrentThreadIdentity();
// True while the calling thread impersonates a token.
bool IsImpersonating();

// The user behind a token handle, or null for a handle that is not a token.
Identity TokenIdentity(HANDLE token);

// A token for a user of the system, as a logon would give (also used for callers identified by
// their socket peer credentials). Null with ERROR_NONE_MAPPED when there is no such user.
HANDLE OpenUserToken(uid_t uid);
HANDLE OpenUserTokenByName(const std::wstring& name);

// The user database entry, or null.
Identity LookupUser(uid_t uid);
Identity LookupUserByName(const std::wstring& name);

} // namespace Platform
