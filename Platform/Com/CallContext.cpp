/*
 * Tracks which caller a thread is serving through a thread-local pointer to its innermost
 * CallerScope, which CurrentCaller and both impersonation functions consult. Scopes must end in
 * reverse order of creation, on the thread that made them, because each one puts back the pointer
 * it found.
 */
#include "Platform/Com/CallContext.h"

#include "Platform/Com/ComErrors.h"
#include "Platform/Security/Token.h"

namespace Platform::Com {

namespace {

thread_local CallerScope* currentScope = nullptr;

} // namespace

std::optional<CallerIdentity> CurrentCaller()
{
    if (!currentScope)
        return std::nullopt;
    return currentScope->caller();
}

CallerScope::CallerScope(const CallerIdentity& caller) : caller_(caller), previous_(currentScope)
{
    // The held token is opened before RevertToSelf, since afterwards the thread has no
    // impersonation left to save.
    if (Platform::IsImpersonating() && OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &savedToken_))
        RevertToSelf();
    currentScope = this;
}

CallerScope::~CallerScope()
{
    currentScope = previous_;
    if (Platform::IsImpersonating())
        RevertToSelf();
    if (savedToken_) {
        ImpersonateLoggedOnUser(savedToken_);
        CloseHandle(savedToken_);
    }
}

} // namespace Platform::Com

HRESULT CoImpersonateClient()
{
    const std::optional<Platform::Com::CallerIdentity> caller = Platform::Com::CurrentCaller();
    if (!caller)
        return RPC_E_CALL_COMPLETE;
    HANDLE token = Platform::OpenUserToken(caller->uid);
    if (!token)
        return HRESULT_FROM_WIN32(GetLastError());
    const BOOL impersonated = ImpersonateLoggedOnUser(token);
    // Read before CloseHandle, which may change the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(token);
    return impersonated ? S_OK : HRESULT_FROM_WIN32(error);
}

HRESULT CoRevertToSelf()
{
    if (!Platform::Com::CurrentCaller())
        return RPC_E_CALL_COMPLETE;
    return RevertToSelf() ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}
