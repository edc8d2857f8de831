#pragma once
// The failures of the core session. Each is thrown stamped with its throw site (KOVI_THROW).

#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"

namespace ESession {

struct Exception : KoviException {
    Exception(std::wstring message, std::int32_t code);
};

// An endpoint (the proxy, the WebDAV root or the SOAP endpoint) did not answer. The message names
// it: text + ". Failed to connect to " + the URL, or host + ":" + port; the code is the calling
// thread's last error at construction.
struct NoConnection : Exception {
    NoConnection(const std::wstring& text, const std::wstring& url);
    NoConnection(const std::wstring& text, const std::wstring& host, std::uint16_t port);
};

// Neither the session's own nor the process-wide client parameters hold the key asked for.
struct ClientParamNotFound : Exception {
    ClientParamNotFound();
};

} // namespace ESession
