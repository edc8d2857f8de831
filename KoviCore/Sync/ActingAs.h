#pragma once
// The engine's threads do their storage work as the session's user: the synchronisation thread,
// the local load, the transfer scheduler and every transfer task.

#include "KoviUtility/Logger.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"

namespace Sync {

// Acts as the token's user until the scope ends, then as the thread's own identity again.
class ActingAs {
public:
    explicit ActingAs(HANDLE token)
    {
        KoviUtils::OpenCurrentToken(own_);
        if (!::ImpersonateLoggedOnUser(token))
            KOVI_LOG(KoviUtils::LogWarning, L"The engine's thread cannot act as the session's user (error %u)",
                     GetLastError());
    }
    ~ActingAs() { ::ImpersonateLoggedOnUser(own_.get()); }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    KoviUtils::ScopedHandle own_;
};

} // namespace Sync
