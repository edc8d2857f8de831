/*
 * Checks how failures are described, converted and contained. An exception records its thread when
 * it is built and gets a function, file and line only when it is stamped, either at the throw site
 * or by a guard that catches something foreign and rethrows it in the common type. The boundary
 * guards then stop such errors where they must not spread, letting only a thread interruption
 * through. The later tests cover objects that act when their scope ends, both on a normal exit and
 * while another exception is unwinding. Counters at namespace scope or in the test body show which
 * actions ran.
 */
#include "KoviUtility/Guards.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/ScopeGuard.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// A family error with a field of its own and a message() that appends it, as storage errors do.
namespace ETest {
struct Exception : KoviException {
    Exception(std::wstring message, std::int32_t code, std::wstring path)
        : KoviException(std::move(message), code), path(std::move(path))
    {
    }
    std::wstring message() const override { return messageText + L" (" + path + L")"; }
    std::wstring path;
};
} // namespace ETest

struct UserType {};

// Runs the thrower under a conversion guard with a fixed location and hands back what came out, so
// that a caller can compare it with guard(), guard.cpp and 42. An exception outside the
// KoviException family is not caught here and leaves the helper, which gtest reports as a failed
// test.
KoviException convertedFrom(const std::function<void()>& thrower)
{
    try {
        KoviUtils::convertExceptions(KoviUtils::CodeLocation("guard()", "guard.cpp", 42), thrower);
    } catch (const KoviException& e) {
        return e;
    }
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand in
    // a function that returns one. The empty exception below only satisfies the return type.
    ADD_FAILURE() << "the conversion guard let nothing through";
    return KoviException(L"");
}

TEST(KoviException, UnstampedHasNoLocationAndRecordsItsThread)
{
    KoviException e(L"message", 7);
    EXPECT_EQ(e.message(), L"message");
    EXPECT_EQ(e.code, 7);
    EXPECT_TRUE(e.function.empty());
    EXPECT_TRUE(e.file.empty());
    EXPECT_EQ(e.line, 0);
    EXPECT_EQ(e.thread, boost::this_thread::get_id());
}

TEST(KoviException, WithLocationKeepsTypeFieldsAndThread)
{
    boost::thread::id creator;
    ETest::Exception original(L"", 0, L"");
    boost::thread t([&] {
        // The exception is built on another thread so that its recorded thread id differs from
        // that of the test thread, which does the stamping below. Stamping that recorded the
        // current thread instead would then show up.
        original = ETest::Exception(L"gone", 2, L"a/b");
        creator = boost::this_thread::get_id();
    });
    t.join();

    // The two bytes C3 A9 are the UTF-8 form of U+00E9, so the narrow file name has to be decoded
    // rather than widened byte by byte.
    ETest::Exception stamped = withLocation(original, "void f()", "f\xC3\xA9.cpp", 12);
    EXPECT_EQ(stamped.function, L"void f()");
    EXPECT_EQ(stamped.file, L"f\u00E9.cpp");
    EXPECT_EQ(stamped.line, 12);
    EXPECT_EQ(stamped.path, L"a/b");
    EXPECT_EQ(stamped.message(), L"gone (a/b)");
    EXPECT_EQ(stamped.code, 2);
    EXPECT_EQ(stamped.thread, creator);

    const KoviUtils::CodeLocation at("void g()", "g.cpp", 3);
    // Stamping again replaces the earlier location: the function goes from f to g and the line
    // from 12 to 3.
    ETest::Exception again = withLocation(stamped, at);
    EXPECT_EQ(again.function, L"void g()");
    EXPECT_EQ(again.line, 3);
}

TEST(KoviException, ThrowMacroStampsTheThrowSite)
{
    try {
        KOVI_THROW(KoviException(L"x"));
    } catch (const KoviException& e) {
        // gtest turns a TEST body into a method called TestBody, which is why that name appears in
        // the recorded function. The line is only checked to be positive, so the test survives
        // edits above it.
        EXPECT_NE(e.function.find(L"TestBody"), std::wstring::npos);
        EXPECT_NE(e.file.find(L"ExceptionTests.cpp"), std::wstring::npos);
        EXPECT_GT(e.line, 0);
    }
}

TEST(KoviException, MakeExceptionFormatsAndStamps)
{
    const KoviUtils::CodeLocation at("int h()", "h.cpp", 9);
    // One format mixes a wide string, an integer and a narrow string. Both kinds of string go
    // through the same %s.
    KoviException e = KoviUtils::MakeException(at, 5, L"%s has %d files (%s)", std::wstring(L"folder"), 3, "narrow");
    EXPECT_EQ(e.message(), L"folder has 3 files (narrow)");
    EXPECT_EQ(e.code, 5);
    EXPECT_EQ(e.function, L"int h()");
    EXPECT_EQ(e.file, L"h.cpp");
    EXPECT_EQ(e.line, 9);

    // A '%' inside an argument is text, not a directive; an over-long message is cut to 1022.
    EXPECT_EQ(KoviUtils::MakeException(at, 0, L"%s", std::wstring(L"100%s")).message(), L"100%s");
    const std::wstring longText(3000, L'x');
    EXPECT_EQ(KoviUtils::MakeException(at, 0, L"%s", longText).message().size(), 1022u);
}

TEST(ConversionGuard, TurnsEveryFailureIntoAPlainStampedKoviException)
{
    // The text of a system error depends on the platform, so the expected message is built from
    // what() at run time instead of being written out.
    const std::string systemWhat = boost::system::system_error(5, boost::system::system_category()).what();
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::wstring message;
        int code;
    } cases[] = {
        {"std", [] { throw std::runtime_error("abc"); }, L"std::exception :abc", 0},
        {"system", [] { throw boost::system::system_error(5, boost::system::system_category()); },
         L"boost::system_error :" + Platform::WidenBytes(systemWhat), 5},
        {"integer", [] { throw 17; }, KoviUtils::UnexpectedErrorMessage, 0},
        {"user type", [] { throw UserType(); }, KoviUtils::UnexpectedErrorMessage, 0},
        {"family", [] { throw withLocation(ETest::Exception(L"root", 3, L"p"), "thrower()", "t.cpp", 1); }, L"root", 3},
    };
    // In the family case the guard's location replaces thrower() and t.cpp, while code 3 survives.
    // The message is the plain "root" and not "root (p)", because the converted exception no
    // longer has the overridden message().
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoviException e = convertedFrom(c.thrower);
        EXPECT_EQ(typeid(e), typeid(KoviException));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.function, L"guard()");
        EXPECT_EQ(e.file, L"guard.cpp");
        EXPECT_EQ(e.line, 42);
    }
}

TEST(ConversionGuard, PassesResultsThrough)
{
    EXPECT_EQ(KoviUtils::convertExceptions(KOVI_HERE, [] { return 41 + 1; }), 42);
}

TEST(BoundaryGuards, ThreadInterruptionPassesAllThree)
{
    // An interruption is how boost asks a thread to end. A guard that swallowed it would leave the
    // thread running after it was told to stop.
    EXPECT_THROW(KOVI_GUARDED(throw boost::thread_interrupted()), boost::thread_interrupted);
    EXPECT_THROW(KoviUtils::swallowExceptions([] { throw boost::thread_interrupted(); }), boost::thread_interrupted);
}

TEST(BoundaryGuards, AnythingElseStopsAtTheGuardAndCodeAfterItRuns)
{
    // Becomes true only if each of the three throws before it was stopped inside its own guard.
    bool after = false;
    EXPECT_NO_THROW({
        KOVI_GUARDED(throw std::logic_error("broken"));
        KOVI_GUARDED(throw UserType());
        KOVI_GUARDED(throw KoviException(L"failed", 1));
        after = true;
    });
    EXPECT_TRUE(after);
}

TEST(ScopeGuard, RunsUnlessDismissed)
{
    int calls = 0;
    {
        auto guard = KoviUtils::MakeGuard([&] { ++calls; });
    }
    EXPECT_EQ(calls, 1);
    {
        auto guard = KoviUtils::MakeGuard([&] { ++calls; });
        guard.dismissed = true;
    }
    EXPECT_EQ(calls, 1);

    int sum = 0;
    struct Counter {
        int value = 0;
        void bump() { ++value; }
    } counter;
    {
        // The guards run in reverse order as the block ends: the member call first, then 3 * 4 =
        // 12, then 2, which gives a sum of 14. The arguments after the callable are passed to it
        // at that point.
        auto one = KoviUtils::MakeGuard([&](int a) { sum += a; }, 2);
        auto two = KoviUtils::MakeGuard([&](int a, int b) { sum += a * b; }, 3, 4);
        auto member = KoviUtils::MakeMemberGuard(counter, &Counter::bump);
    }
    EXPECT_EQ(sum, 14);
    EXPECT_EQ(counter.value, 1);
}

TEST(ScopeGuard, ThrowingActionDoesNotStopTheUnwinding)
{
    try {
        // This guard runs while the exception thrown below it is unwinding the stack. An exception
        // leaving a destructor at that moment would end the program through std::terminate, so the
        // guard has to keep its action's failure to itself.
        auto guard = KoviUtils::MakeGuard([] { throw std::runtime_error("from the guard"); });
        throw KoviException(L"original");
    } catch (const KoviException& e) {
        EXPECT_EQ(e.message(), L"original");
    }
}

int uninitializeCalls = 0;
// A plain function captures nothing, so its count lives at namespace scope and the test sets it to
// 0 before use.
void countUninitialize()
{
    ++uninitializeCalls;
}

TEST(ComInitGuard, UndoesOnlyASuccessfulInitialisation)
{
    uninitializeCalls = 0;
    {
        KoviUtils::ComInitGuard failed(E_FAIL, countUninitialize);
    }
    EXPECT_EQ(uninitializeCalls, 0);
    {
        // S_FALSE is a success code: COM returns it when the thread was already initialised, and
        // that call still needs its matching uninitialise. A guard comparing with S_OK alone would
        // miss it.
        KoviUtils::ComInitGuard succeeded(S_FALSE, countUninitialize);
    }
    EXPECT_EQ(uninitializeCalls, 1);
}

} // namespace
