/*
 * Checks that a NoConnection error builds its message from a description and an endpoint, given as
 * host and port or as one URL, and takes its code from the last error set beforehand.
 */
#include "KoviCore/Session/SessionErrors.h"

#include <gtest/gtest.h>

#include "Platform/Win32/Errors.h"

namespace {

TEST(SessionErrors, NoConnectionNamesTheEndpointAndKeepsTheLastError)
{
    SetLastError(ERROR_PATH_NOT_FOUND);
    try {
        KOVI_THROW(ESession::NoConnection(L"No proxy server connection", L"proxy.example.test", 3128));
    } catch (const ESession::Exception& e) {
        EXPECT_EQ(e.message(), L"No proxy server connection. Failed to connect to proxy.example.test:3128");
        EXPECT_EQ(e.code, static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND));
        // gtest compiles a test's body into a method named TestBody, so this shows the throw site
        // was recorded.
        EXPECT_NE(e.function.find(L"TestBody"), std::wstring::npos);
        EXPECT_NE(e.line, 0);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    const ESession::NoConnection byUrl(L"No SOAP connection", L"https://soap.example.test/Pages/SOAP");
    EXPECT_EQ(byUrl.message(), L"No SOAP connection. Failed to connect to https://soap.example.test/Pages/SOAP");
    EXPECT_EQ(byUrl.code, static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
}

} // namespace
