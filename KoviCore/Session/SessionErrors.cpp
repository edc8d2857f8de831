/*
 * Builds the messages and codes of the session's failures and passes them through Exception to
 * KoviException, so a handler for either base catches the specific ones too.
 */
#include "KoviCore/Session/SessionErrors.h"

#include "Platform/Win32/Errors.h"

#include <utility>

namespace ESession {

Exception::Exception(std::wstring message, std::int32_t code) : KoviException(std::move(message), code) {}

NoConnection::NoConnection(const std::wstring& text, const std::wstring& url)
    : Exception(text + L". Failed to connect to " + url, static_cast<std::int32_t>(GetLastError()))
{
}

// Text "No proxy", host "proxy1" and port 8080 give "No proxy. Failed to connect to proxy1:8080".
NoConnection::NoConnection(const std::wstring& text, const std::wstring& host, std::uint16_t port)
    : Exception(text + L". Failed to connect to " + host + L":" + std::to_wstring(port),
                static_cast<std::int32_t>(GetLastError()))
{
}

// The code is 0 because a failed map lookup leaves no system error to report.
ClientParamNotFound::ClientParamNotFound() : Exception(L"Client param not found", 0) {}

} // namespace ESession
