/*
 * Checks RegKey and RegValue against registry hives kept in a temporary folder that the fixture
 * selects for each test. Typed reads are fed raw bytes stored through the Win32-style calls, and
 * typed writes are inspected through raw queries, so neither direction is tested only against
 * itself. Expected failures are caught and returned as exceptions, which lets a test compare code
 * and message. The last two tests depend on the effective user: one is skipped for root, the other
 * for anyone else.
 */
#include "KoviUtility/RegKey.h"
#include "KoviUtility/RegValue.h"

#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"
#include "RegistryFixture.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using KoviUtils::WindowsPath;
using KoviUtils::Registry::RegKey;
using KoviUtils::Registry::RegValue;
namespace Registry = KoviUtils::Registry;

const WindowsPath Key(L"SOFTWARE\\Test\\Key");

// Writes raw bytes of any type, as another program could have stored them.
void writeRaw(HKEY root, const WindowsPath& key, const std::wstring& name, DWORD type, const std::string& bytes)
{
    // The ASSERT below leaves only this helper, not the calling test, and compiles only because
    // the function returns void. The write itself uses EXPECT, so the handle is still closed when
    // that write fails. An existing key is opened rather than refused, which lets tests overwrite
    // a value repeatedly.
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.file_string().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    EXPECT_EQ(RegSetValueExW(opened, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    RegCloseKey(opened);
}

// The terminator is one UTF-16 code unit, hence two zero bytes: L"ab" gives 4 bytes without it and
// 6 with it.
std::string utf16(const std::wstring& text, bool terminator)
{
    return Platform::WideToUtf16LE(text) + (terminator ? std::string(2, '\0') : std::string());
}

// Returns a copy of the exception so that the caller can check several of its fields. If nothing
// is thrown, the test is marked failed but continues with code 0; exceptions of other types pass
// through.
Registry::Exception raised(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Registry::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "no Registry::Exception";
    return Registry::Exception(L"", 0, L"");
}

class RegKeyTest : public KoviTest::RegistryTest {};

TEST_F(RegKeyTest, MissingKeysAndValuesAndTheirDefaults)
{
    // Constructing a RegKey creates nothing in the registry; the key first appears with the
    // setValue further down.
    RegKey key(HKEY_LOCAL_MACHINE, Key);
    EXPECT_FALSE(key.exists());
    const auto missingKey = raised([&] { key.getValue<unsigned int>(L"Value"); });
    // Both "file not found" (2) and "path not found" (3) are accepted, because the parent keys are
    // missing from the fresh hive as well.
    EXPECT_TRUE(missingKey.code == 2 || missingKey.code == 3) << missingKey.code;
    EXPECT_EQ(missingKey.message(), L"RegOpenKeyEx failed, path='SOFTWARE\\Test\\Key'");

    key.setValue<unsigned int>(L"Value", 9);
    EXPECT_TRUE(key.exists());
    EXPECT_EQ(key.getValue<unsigned int>(L"Value"), 9u);

    // RegValue takes the last path element as the value name and the rest as the key. The key
    // exists by now, so the failure comes from the query instead of the open, and the message
    // carries the full path including the value name.
    const auto missingValue = raised([] { RegValue<std::wstring>(HKEY_LOCAL_MACHINE, Key / L"Other").get(); });
    EXPECT_EQ(missingValue.code, 2);
    EXPECT_EQ(missingValue.message(), L"RegQueryValueEx failed, path='SOFTWARE\\Test\\Key\\Other'");
    EXPECT_EQ(RegValue<std::wstring>(HKEY_LOCAL_MACHINE, Key / L"Other", L"fallback").get(), L"fallback");
    // A default also covers a missing key, not just a missing value in an existing one.
    EXPECT_EQ(RegValue<unsigned int>(HKEY_LOCAL_MACHINE, WindowsPath(L"SOFTWARE\\None\\X"), 4u).get(), 4u);
}

TEST_F(RegKeyTest, StringsReadByteExactly)
{
    // A string may lack its terminator, and a lone byte, being half a code unit, reads as empty.
    // The emoji needs two UTF-16 units, so it checks surrogate pairs. The last row is the longest
    // accepted: 511 characters plus terminator are 512 units, or 1,024 bytes.
    struct Case {
        const char* name;
        std::string bytes;
        DWORD type;
        std::wstring expected;
    } cases[] = {
        {"with terminator", utf16(L"abc", true), REG_SZ, L"abc"},
        {"without terminator", utf16(L"abc", false), REG_SZ, L"abc"},
        {"empty", utf16(L"", true), REG_SZ, L""},
        {"no bytes", "", REG_SZ, L""},
        {"one byte", "a", REG_SZ, L""},
        {"type ignored", utf16(L"x", true), REG_BINARY, L"x"},
        {"outside the basic plane", utf16(L"\U0001F600", true), REG_SZ, L"\U0001F600"},
        {"exactly 1,024 bytes", utf16(std::wstring(511, L'y'), true), REG_SZ, std::wstring(511, L'y')},
    };
    // The rows overwrite the same value, so shorter data often follows longer data and leftovers
    // of an earlier row would show up in the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw(HKEY_LOCAL_MACHINE, Key, L"S", c.type, c.bytes);
        EXPECT_EQ(RegKey(HKEY_LOCAL_MACHINE, Key).getValue<std::wstring>(L"S"), c.expected);
    }

    // 600 characters plus terminator make 1,202 bytes, above the 1,024 that can be read. The read
    // must fail rather than return a shortened string, and with a default it yields that default.
    writeRaw(HKEY_LOCAL_MACHINE, Key, L"Long", REG_SZ, utf16(std::wstring(600, L'z'), true));
    const auto tooLong = raised([] { RegKey(HKEY_LOCAL_MACHINE, Key).getValue<std::wstring>(L"Long"); });
    EXPECT_EQ(tooLong.code, static_cast<std::int32_t>(ERROR_MORE_DATA));
    EXPECT_EQ(RegValue<std::wstring>(HKEY_LOCAL_MACHINE, Key / L"Long", L"default").get(), L"default");
}

TEST_F(RegKeyTest, NumbersWidenButDoNotNarrow)
{
    // The explicit lengths matter: without them the std::string would end at the first zero byte.
    // The bytes are little-endian, so Q has low half 1 and high half 2, which is 0x200000001.
    writeRaw(HKEY_LOCAL_MACHINE, Key, L"D", REG_DWORD, std::string("\x05\0\0\0", 4));
    writeRaw(HKEY_LOCAL_MACHINE, Key, L"Q", REG_QWORD, std::string("\x01\0\0\0\x02\0\0\0", 8));
    writeRaw(HKEY_LOCAL_MACHINE, Key, L"Minus", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4));
    RegKey key(HKEY_LOCAL_MACHINE, Key);
    EXPECT_EQ(key.getValue<std::uint64_t>(L"D"), 5u);
    EXPECT_EQ(key.getValue<std::uint64_t>(L"Q"), 0x200000001u);
    EXPECT_EQ(key.getValue<int>(L"Minus"), -1);
    // Eight stored bytes do not fit a four-byte result. Returning the low half would give 1, a
    // plausible but wrong number, so an error or the default is required.
    EXPECT_EQ(raised([&] { key.getValue<unsigned int>(L"Q"); }).code, static_cast<std::int32_t>(ERROR_MORE_DATA));
    EXPECT_EQ(RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"Q", 77u).get(), 77u);

    struct BoolCase {
        std::string bytes;
        bool expected;
    } bools[] = {{std::string("\0\0\0\0", 4), false}, {std::string("\x07\0\0\0", 4), true}};
    for (const auto& c : bools) {
        writeRaw(HKEY_LOCAL_MACHINE, Key, L"B", REG_DWORD, c.bytes);
        // The default is the opposite of the expected result, so a read that silently fell back to
        // it would fail here. The value 7 shows that true is not limited to a stored 1.
        EXPECT_EQ(RegValue<bool>(HKEY_LOCAL_MACHINE, Key / L"B", !c.expected).get(), c.expected);
    }
}

TEST_F(RegKeyTest, WritesCarryTheRegistryTypesAndSizes)
{
    RegKey key(HKEY_LOCAL_MACHINE, Key);
    key.setValue<std::wstring>(L"S", L"ab");
    key.setValue<unsigned int>(L"D", 1);
    key.setValue<std::uint64_t>(L"Q", 2);
    RegValue<bool>(HKEY_LOCAL_MACHINE, Key / L"B").set(true);

    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key.file_string().c_str(), 0, KEY_READ, &raw), 0);
    // The string size counts the terminator: two characters and one zero unit are 6 bytes. A bool
    // is stored as a four-byte REG_DWORD.
    struct Expected {
        const wchar_t* name;
        DWORD type;
        DWORD size;
    } expected[] = {{L"S", REG_SZ, 6}, {L"D", REG_DWORD, 4}, {L"Q", REG_QWORD, 8}, {L"B", REG_DWORD, 4}};
    for (const auto& e : expected) {
        DWORD type = 0;
        DWORD size = 0;
        // With a null data pointer the query reports just type and size, so no buffer is needed.
        EXPECT_EQ(RegQueryValueExW(raw, e.name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, e.type) << Platform::WideToUtf8(e.name);
        EXPECT_EQ(size, e.size) << Platform::WideToUtf8(e.name);
    }
    RegCloseKey(raw);
    EXPECT_TRUE(RegValue<bool>(HKEY_LOCAL_MACHINE, Key / L"B").get());
}

TEST_F(RegKeyTest, RemovingKeysAndValues)
{
    RegKey(HKEY_LOCAL_MACHINE, Key).remove(); // missing: nothing happens
    // Writing to a nested key creates the missing levels above it, including Key itself.
    RegKey(HKEY_LOCAL_MACHINE, Key / L"Sub\\Deeper").setValue<unsigned int>(L"X", 1);
    RegKey(HKEY_LOCAL_MACHINE, Key).setValue<unsigned int>(L"Y", 2);

    RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"Y").remove();
    // The stored number was 2, so getting the default 0 proves that the value is gone.
    EXPECT_EQ(RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"Y", 0u).get(), 0u);
    EXPECT_NO_THROW(RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"Y").remove());

    RegKey key(HKEY_LOCAL_MACHINE, Key);
    // Removal takes the subkeys along but stops at the key itself; its parent must survive.
    key.remove();
    EXPECT_FALSE(key.exists());
    EXPECT_FALSE(RegKey(HKEY_LOCAL_MACHINE, Key / L"Sub\\Deeper").exists());
    EXPECT_TRUE(RegKey(HKEY_LOCAL_MACHINE, WindowsPath(L"SOFTWARE\\Test")).exists());
}

TEST_F(RegKeyTest, ARemovalThatFailsIsReported)
{
    // A key opened as the reader it is: removal of a value needs write rights on the hive file.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes any file";
    RegKey(HKEY_LOCAL_MACHINE, Key).setValue<unsigned int>(L"V", 1);
    // Both modes are needed: a read-only folder blocks creating or renaming files in it, while
    // read-only files block writing in place.
    const auto etc = folder_.path() / "etc";
    ::chmod(etc.c_str(), 0555);
    for (const auto& entry : std::filesystem::directory_iterator(etc))
        ::chmod(entry.path().c_str(), 0444);
    const auto failure = raised([] { RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"V").remove(); });
    EXPECT_NE(failure.code, 0);
    ::chmod(etc.c_str(), 0755);
    // The failed removal must leave the stored value intact, not merely report an error.
    EXPECT_EQ(RegValue<unsigned int>(HKEY_LOCAL_MACHINE, Key / L"V").get(), 1u);
}

TEST_F(RegKeyTest, CurrentUserFollowsTheImpersonatedUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to impersonate another user";
    Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    ASSERT_TRUE(nobody) << "no user 'nobody'";
    // The other user's home lies inside the test folder and is handed over to that user, who must
    // be able to write there while impersonated.
    const auto home = folder_.path() / "home" / "nobody";
    std::filesystem::create_directories(home);
    // The temporary folder is root's own (0700): the other user must be able to pass through it.
    ::chmod(folder_.path().c_str(), 0711);
    ::chmod((folder_.path() / "home").c_str(), 0711);
    ASSERT_EQ(::chown(home.c_str(), nobody->uid, nobody->gid), 0);

    // One object, built by root without naming a hive, is shared by both threads. What it reads
    // must therefore depend on the user of the calling thread at each call, not on who constructed
    // it.
    const RegValue<std::wstring> value(Key / L"Who", L"unset");
    value.set(L"root");
    std::wstring seenByNobody;
    std::wstring seenAfterRevert;
    std::wstring failure;
    // Impersonation applies to a thread, so a worker takes on the other user while the main thread
    // stays root.
    boost::thread worker([&] {
        HANDLE token = Platform::OpenUserToken(nobody->uid);
        if (!ImpersonateLoggedOnUser(token)) {
            failure = L"impersonation refused";
            return;
        }
        // An exception leaving the thread function would end the process, and it would also skip
        // the revert below. Its message is kept and compared after the join.
        try {
            seenByNobody = value.get();
            value.set(L"nobody");
            // The first read finds nothing in this user's hive and gives "unset"; after the write
            // the same object gives "nobody", hence "unset,nobody".
            seenByNobody += L"," + value.get();
        } catch (const KoviException& e) {
            failure = e.message();
        }
        RevertToSelf();
        seenAfterRevert = value.get();
        CloseHandle(token);
    });
    worker.join();
    EXPECT_EQ(failure, L"");
    EXPECT_EQ(seenByNobody, L"unset,nobody");
    EXPECT_EQ(seenAfterRevert, L"root");
    EXPECT_EQ(value.get(), L"root");
}

} // namespace
