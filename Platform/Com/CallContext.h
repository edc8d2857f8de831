#pragma once
// The context of a call from another process: who made it. While a thread runs such a call
// (an object method, a class factory), the caller's identity (uid, gid and pid from the socket's
// peer credentials) is the thread's call context; the object may impersonate the caller with
// CoImpersonateClient. Code that runs outside such a call (in-process callers, the service's
// own threads) has no context: CoImpersonateClient then answers RPC_E_CALL_COMPLETE and the
// code runs as the process, as COM does for a caller in the same apartment.
//
// Every call starts as the process: an impersonation that the thread held when a nested call
// came in (while it waited for an outgoing call) is put aside for the nested call and restored
// after it, and whatever the call left impersonated is reverted when it ends.

#include <sys/types.h>

#include <optional>

#include "Platform/Win32/Handle.h"
#include "Platform/Win32/Types.h"

namespace Platform::Com {

struct CallerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// The identity of the caller whose call the calling thread runs, or nothing outside a call.
std::optional<CallerIdentity> CurrentCaller();

// Runs the calling thread in a caller's context until destroyed: the transport puts one around
// every incoming call; tests and in-process callers that act for a client may use it too.
// Scopes nest; each restores what it found.
class CallerScope {
public:
    explicit CallerScope(const CallerIdentity& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

    const CallerIdentity& caller() const { return caller_; }

private:
    CallerIdentity caller_;
    CallerScope* previous_;
    // The impersonation the thread held before the scope, restored at its end.
    HANDLE savedToken_ = nullptr;
};

} // namespace Platform::Com

// Makes the calling thread act as the caller of the call it runs (Platform/Security: the
// caller's uid; unprivileged, only the process's own user can be impersonated and another one
// is refused). RPC_E_CALL_COMPLETE outside a call from another process (not a failure: the code
// runs as the process); the Win32 failure as an HRESULT when the caller's user cannot be found
// or impersonated.
HRESULT CoImpersonateClient();
// Ends the impersonation; RPC_E_CALL_COMPLETE outside a call from another process.
HRESULT CoRevertToSelf();
