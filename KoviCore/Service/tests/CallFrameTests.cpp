// The frame of the service's object members: impersonation of the caller around the body, and
// failures turned into result codes.

#include "KoviCore/Service/ComCallFrame.h"

#include "Platform/Security/Token.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

namespace {

using namespace Platform::Com;

TEST(CallFrame, FailuresBecomeResultCodes)
{
    std::vector<int> laddered;
    auto ladder = [&](const KoviException& e) -> HRESULT {
        laddered.push_back(e.code);
        return e.code == 7 ? static_cast<HRESULT>(0x80048006u) : E_FAIL;
    };
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, [] { return S_FALSE; }, ladder), S_FALSE);
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, []() -> HRESULT { AtlThrow(E_OUTOFMEMORY); }, ladder), E_OUTOFMEMORY);
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, []() -> HRESULT { throw std::runtime_error("x"); }, ladder), E_FAIL);
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, []() -> HRESULT { throw KoviException(L"mapped", 7); }, ladder),
              static_cast<HRESULT>(0x80048006u));
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, []() -> HRESULT { throw KoviException(L"other", 8); }), E_FAIL);
    // Only KoviExceptions reach the ladder.
    EXPECT_EQ(laddered, (std::vector<int>{7}));
}

TEST(CallFrame, TheBodyRunsAsTheCaller)
{
    bool impersonating = true;
    // No caller in another process: the body runs as the service.
    EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, [&] {
                  impersonating = Platform::IsImpersonating();
                  return S_OK;
              }),
              S_OK);
    EXPECT_FALSE(impersonating);

    {
        CallerScope caller(CallerIdentity{::geteuid(), ::getegid(), ::getpid()});
        EXPECT_EQ(KoviCom::CallFrame(KOVI_HERE, [&]() -> HRESULT {
                      impersonating = Platform::IsImpersonating();
                      throw std::runtime_error("reverted all the same");
                  }),
                  E_FAIL);
        EXPECT_TRUE(impersonating);
        EXPECT_FALSE(Platform::IsImpersonating());
    }

    // A caller that cannot be impersonated: "Unexpected error" with the failure as its code,
    // stamped with the member's site; the body never runs.
    CallerScope unknown(CallerIdentity{0x7FFFFFF0, 0x7FFFFFF0, 1});
    bool ran = false;
    KoviException seen(L"");
    const KoviUtils::CodeLocation member = KOVI_HERE;
    EXPECT_EQ(KoviCom::CallFrame(
                  member,
                  [&] {
                      ran = true;
                      return S_OK;
                  },
                  [&](const KoviException& e) {
                      seen = e;
                      return E_FAIL;
                  }),
              E_FAIL);
    EXPECT_FALSE(ran);
    EXPECT_EQ(seen.messageText, L"Unexpected error");
    EXPECT_EQ(seen.code, HRESULT_FROM_WIN32(ERROR_NONE_MAPPED));
    EXPECT_EQ(seen.line, member.line);
}

} // namespace
