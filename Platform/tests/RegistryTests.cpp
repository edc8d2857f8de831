/*
 * Exercises the Win32-style registry calls against hive files on disk, through the API and by
 * reading or writing the files' text directly. The fixture points KOVI_ROOT at a fresh temporary
 * folder before a test makes its first registry call, and puts the old value back afterwards.
 * Small helpers wrap the raw calls: open and create return owning handles, setRaw and getRaw move
 * exact bytes, and dumpOf turns a subtree into a map that can be compared whole. The tests go from
 * keys and values to the text format, export, concurrent writers and finally the user whose hive
 * is used. Some identity tests need root and others an unprivileged process, so a single run skips
 * part of them.
 */
#include "Platform/Registry/Registry.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using KeyHandle = std::unique_ptr<RegistryKeyObject, decltype(&RegCloseKey)>;

constexpr REGSAM ReadWrite = KEY_READ | KEY_WRITE;

// Gives string data as the registry stores it: UTF-16LE with a two-byte terminator. L"K:" becomes
// 4b 00 3a 00 00 00, six bytes. Passing false leaves the terminator out, for data that is
// deliberately incomplete.
std::string bytesOf(const std::wstring& text, bool terminated = true)
{
    std::string bytes = Platform::WideToUtf16LE(text);
    if (terminated)
        bytes.append(2, '\0');
    return bytes;
}

// The bytes are in the machine's own order, so on a little-endian machine 5 gives 05 00 00 00.
std::string dwordBytes(DWORD value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Passes the size of the string as it is and adds no terminator, so odd lengths and unterminated
// text reach the registry unchanged.
LSTATUS setRaw(HKEY key, LPCWSTR name, DWORD type, const std::string& bytes)
{
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

// What one query gave. The type and bytes mean something only when status is ERROR_SUCCESS.
struct Stored {
    LSTATUS status = ERROR_SUCCESS;
    DWORD type = REG_NONE;
    std::string bytes;
};

// Queries twice: with a null buffer to learn the size, then with a buffer of that size. If the
// first call fails, its status is returned with no bytes.
Stored getRaw(HKEY key, LPCWSTR name)
{
    Stored stored;
    DWORD size = 0;
    stored.status = RegQueryValueExW(key, name, nullptr, &stored.type, nullptr, &size);
    if (stored.status != ERROR_SUCCESS)
        return stored;
    stored.bytes.resize(size);
    stored.status = RegQueryValueExW(key, name, nullptr, &stored.type, reinterpret_cast<BYTE*>(stored.bytes.data()),
                                     &size);
    stored.bytes.resize(size);
    return stored;
}

// Gives an empty handle on failure, with the reason in status if the caller wants it. unique_ptr
// does not run its deleter on null, so RegCloseKey is never called for a failed open.
KeyHandle open(HKEY root, LPCWSTR path, REGSAM rights = KEY_READ, LSTATUS* status = nullptr)
{
    HKEY key = nullptr;
    const LSTATUS result = RegOpenKeyExW(root, path, 0, rights, &key);
    if (status)
        *status = result;
    return KeyHandle(result == ERROR_SUCCESS ? key : nullptr, &RegCloseKey);
}

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and the handle is then empty. A caller that ignores the result closes the key again at
// the end of its statement.
KeyHandle create(HKEY root, LPCWSTR path, REGSAM rights = ReadWrite, DWORD* disposition = nullptr)
{
    HKEY key = nullptr;
    const LSTATUS result = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, rights, nullptr, &key,
                                           disposition);
    EXPECT_EQ(result, ERROR_SUCCESS) << "creating " << Platform::WideToUtf8(path);
    return KeyHandle(result == ERROR_SUCCESS ? key : nullptr, &RegCloseKey);
}

// A missing file reads as an empty string, not as an error.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const std::string& text)
{
    // Lets a test put a hive in place before any registry call has made its folder.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every value below a key, by key path and value name, as the enumeration calls give them.
using Dump = std::map<std::wstring, std::map<std::wstring, std::pair<DWORD, std::string>>>;

// Adds one key's values and then calls itself for each subkey. It returns void because ASSERT
// needs that, and a failed ASSERT leaves only the current level, so the dump may then be partial.
void dumpKey(HKEY key, const std::wstring& path, Dump& dump)
{
    // Makes an entry even for a key without values, so that empty keys count in comparisons.
    dump[path];
    for (DWORD index = 0;; ++index) {
        // Room for the longest value name Win32 allows, 16383 characters, and its terminator.
        wchar_t name[16384];
        DWORD nameSize = std::size(name);
        DWORD type = 0;
        DWORD dataSize = 0;
        // With a null data pointer this call gives the name, the type and the number of data bytes
        // to make room for.
        LSTATUS status = RegEnumValueW(key, index, name, &nameSize, nullptr, &type, nullptr, &dataSize);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        std::string data(dataSize, '\0');
        // The size goes in as capacity and comes out as length. After the first call it no longer
        // leaves room for the terminator, so it has to be reset.
        nameSize = std::size(name);
        ASSERT_EQ(RegEnumValueW(key, index, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &dataSize),
                  ERROR_SUCCESS);
        dump[path][std::wstring(name, nameSize)] = {type, data};
    }
    for (DWORD index = 0;; ++index) {
        // Win32 limits a key name to 255 characters, which with the terminator makes 256.
        wchar_t name[256];
        DWORD nameSize = std::size(name);
        LSTATUS status = RegEnumKeyExW(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        const std::wstring subName(name, nameSize);
        KeyHandle subkey = open(key, subName.c_str());
        ASSERT_TRUE(subkey);
        // Paths are relative to the key the dump began at: "" for that key, then "SOFTWARE", then
        // "SOFTWARE\Varqo".
        dumpKey(subkey.get(), path.empty() ? subName : path + L"\\" + subName, dump);
    }
}

Dump dumpOf(HKEY key)
{
    Dump dump;
    dumpKey(key, L"", dump);
    return dump;
}

// Each test gets its own settings root, so no hive of the real home or /etc is ever touched.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place and creates the folder with access for its
        // owner only. Tests that act as another user have to widen that first.
        std::string pattern = (fs::temp_directory_path() / "kovi-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        if (const char* previous = std::getenv("KOVI_ROOT"))
            previousRoot = previous;
        ::setenv("KOVI_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        // A variable that was unset before is unset again, which is not the same as setting it to
        // an empty string.
        if (previousRoot)
            ::setenv("KOVI_ROOT", previousRoot->c_str(), 1);
        else
            ::unsetenv("KOVI_ROOT");
        // The overload with an error code does not throw, so a failed clean-up cannot break off
        // the tear-down.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The tests' own idea of where the hives lie below the settings root.
    // HiveFilesFollowTheSettingsRootAndTheUser compares it with what the platform code reports.
    fs::path machineFile() const { return root / "etc" / "registry.hive"; }
    fs::path userFile(const Platform::UserIdentity& user) const
    {
        return root / "home" / Platform::WideToUtf8(user.name) / "registry.hive";
    }

    fs::path root;
    // Empty when KOVI_ROOT was not set before the test.
    std::optional<std::string> previousRoot;
};

using RegistryKeys = RegistryTest;
using RegistryValues = RegistryTest;
using RegistryText = RegistryTest;
using RegistryExport = RegistryTest;
using RegistryConcurrency = RegistryTest;
using RegistryIdentity = RegistryTest;

TEST_F(RegistryKeys, CreateOpenAndTheirErrorCodes)
{
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_FALSE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo", KEY_READ, &status));
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(machineFile())) << "a read creates nothing";

    DWORD disposition = 0;
    KeyHandle key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ", ReadWrite, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo")) << "missing parents are created";
    // Forward slashes and a trailing slash name the same key, so this opens the existing one and
    // creates nothing.
    create(HKEY_LOCAL_MACHINE, L"SOFTWARE/Varqo/TIVQ/", ReadWrite, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(getRaw(key.get(), L"Nothing").status, ERROR_FILE_NOT_FOUND);

    // Rights are those the handle was opened with.
    KeyHandle readOnly = open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ", KEY_READ);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(setRaw(readOnly.get(), L"v", REG_DWORD, dwordBytes(1)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly.get(), L"v"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    // Creating a subkey needs a right on the parent handle, whatever rights are asked for the new
    // key.
    EXPECT_EQ(RegCreateKeyExW(readOnly.get(), L"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // KEY_SET_VALUE alone allows writing but not reading back, as the next two checks show.
    KeyHandle writeOnly = open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ", KEY_SET_VALUE);
    ASSERT_EQ(setRaw(writeOnly.get(), L"v", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    EXPECT_EQ(getRaw(writeOnly.get(), L"v").status, ERROR_ACCESS_DENIED);
    // This handle was opened before the write through the other one, so a handle must show the
    // current state and not a copy from when it was opened.
    EXPECT_EQ(getRaw(readOnly.get(), L"v").bytes, dwordBytes(1));

    // A key deleted under an open handle.
    ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ"), ERROR_SUCCESS);
    // The handles are still open, but their key is gone. That has its own code, different from the
    // one for a missing value.
    EXPECT_EQ(getRaw(readOnly.get(), L"v").status, ERROR_KEY_DELETED);
    EXPECT_EQ(setRaw(key.get(), L"v", REG_DWORD, dwordBytes(1)), ERROR_KEY_DELETED);

    // A control character in a key name is refused as a bad parameter.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\bad\x01name", 0, nullptr, 0, ReadWrite, nullptr, &sub,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    // Released from the smart pointer, which would otherwise close the handle once more at the end
    // of the test.
    HKEY raw = key.release();
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
    // A handle that was already closed has to be recognised as such, so closing it twice gives an
    // error code and not undefined behaviour.
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryKeys, AFolderThatIsAFileGivesPathNotFound)
{
    // The machine hive is etc/registry.hive below the root. With a plain file in place of the
    // folder its path cannot be followed at all, which differs from a hive that does not exist
    // yet.
    writeFile(root / "etc", "not a folder");
    LSTATUS status = ERROR_SUCCESS;
    EXPECT_FALSE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_READ, &status));
    EXPECT_EQ(status, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(setRaw(HKEY_LOCAL_MACHINE, L"v", REG_DWORD, dwordBytes(1)), ERROR_PATH_NOT_FOUND);
}

TEST_F(RegistryKeys, NamesKeepTheirCaseAndMatchInAnyCase)
{
    // The Ä makes sure that matching in any case reaches beyond ASCII.
    KeyHandle key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\Ärger");
    ASSERT_EQ(setRaw(key.get(), L"DebugLogLevel", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    // Writing through another case changes the value, not its name.
    KeyHandle lower = open(HKEY_LOCAL_MACHINE, L"software\\varqo\\ärger", ReadWrite);
    ASSERT_TRUE(lower);
    ASSERT_EQ(setRaw(lower.get(), L"DEBUGLOGLEVEL", REG_DWORD, dwordBytes(2)), ERROR_SUCCESS);
    EXPECT_EQ(getRaw(lower.get(), L"debugloglevel").bytes, dwordBytes(2));

    DWORD disposition = 0;
    // Creating a key under another spelling opens the existing one and must not rename it, which
    // the dump below proves.
    create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VARQO", ReadWrite, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    const Dump dump = dumpOf(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(dump.count(L"SOFTWARE\\Varqo\\Ärger"));
    EXPECT_TRUE(dump.at(L"SOFTWARE\\Varqo\\Ärger").count(L"DebugLogLevel"));
    EXPECT_EQ(dump.size(), 4u); // the root, SOFTWARE, Varqo, Ärger
}

TEST_F(RegistryKeys, ClassesRootIsTheMachineClassesKey)
{
    // The key is written through one root and found through the other, so both must lead to the
    // same hive.
    create(HKEY_CLASSES_ROOT, L"AppID\\{CAF08E26-4FC0-464B-8BBA-C7A02973BB7E}");
    EXPECT_TRUE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\AppID\\{CAF08E26-4FC0-464B-8BBA-C7A02973BB7E}"));
}

TEST_F(RegistryValues, TypedValuesComeBackByteForByte)
{
    // All 256 byte values, so a byte the text format mishandles shows up.
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    // Several entries cannot be written as quoted text without loss: no terminator, two
    // terminators, an odd number of bytes, or half of a surrogate pair (00 d8, which is U+D800).
    // Others use a type with data of an unusual length, or a type number outside the standard
    // ones. All must come back with the same type and bytes.
    const struct Case {
        const wchar_t* name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {L"Drive", REG_SZ, bytesOf(L"K:")},
        {L"Unterminated", REG_SZ, bytesOf(L"no end", false)},
        {L"Empty", REG_SZ, bytesOf(L"")},
        {L"NoBytes", REG_SZ, ""},
        {L"OddBytes", REG_SZ, std::string("a\0b", 3)},
        {L"LoneSurrogate", REG_SZ, std::string("\x00\xD8\x00\x00", 4)},
        {L"TwoTerminators", REG_SZ, std::string("a\0\0\0\0\0", 6)},
        {L"Quotes", REG_SZ, bytesOf(L"say \"hi\" C:\\dir\\ 😀")},
        {L"Newline", REG_SZ, bytesOf(L"two\nlines")},
        {L"Expand", REG_EXPAND_SZ, bytesOf(L"%HOME%/x")},
        {L"Multi", REG_MULTI_SZ, bytesOf(std::wstring(L"a\0b\0", 4))},
        {L"Blob", REG_BINARY, allBytes},
        {L"EmptyBlob", REG_BINARY, ""},
        {L"DebugLogLevel", REG_DWORD, dwordBytes(0xA1B2C3D4)},
        {L"ShortDword", REG_DWORD, "\x01\x02\x03"},
        {L"LastServerOffset", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\xF8", 8)},
        {L"None", REG_NONE, "x"},
        {L"Private", 0x12345678, "\xFF"},
    };
    {
        // The inner scope closes this handle, so the checks below read through a newly opened one.
        KeyHandle key = create(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ");
        for (const Case& c : cases)
            ASSERT_EQ(setRaw(key.get(), c.name, c.type, c.bytes), ERROR_SUCCESS) << Platform::WideToUtf8(c.name);
        ASSERT_EQ(setRaw(key.get(), nullptr, REG_SZ, bytesOf(L"default")), ERROR_SUCCESS);
    }
    KeyHandle key = open(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ");
    ASSERT_TRUE(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.name));
        const Stored stored = getRaw(key.get(), c.name);
        EXPECT_EQ(stored.status, ERROR_SUCCESS);
        EXPECT_EQ(stored.type, c.type);
        EXPECT_EQ(stored.bytes, c.bytes);
    }
    // The unnamed default value answers to both a null and an empty name.
    EXPECT_EQ(getRaw(key.get(), L"").bytes, bytesOf(L"default"));

    // The file is the familiar text where the bytes allow it.
    const std::string text = readFile(userFile(*Platform::ProcessIdentity()));
    // The newlines around the patterns make them match whole lines. Numbers appear as values and
    // not in byte order: the qword bytes 01 02 03 04 05 06 07 f8 read f807060504030201. The
    // unterminated string falls back to hex(1), the bytes after its type number, because quoted
    // text would imply a terminator.
    for (const char* line : {"[SOFTWARE\\Varqo\\TIVQ]\n", "\n@=\"default\"\n", "\n\"Drive\"=\"K:\"\n",
                             "\n\"DebugLogLevel\"=dword:a1b2c3d4\n", "\n\"LastServerOffset\"=qword:f807060504030201\n",
                             "\n\"Quotes\"=\"say \\\"hi\\\" C:\\\\dir\\\\ 😀\"\n", "\n\"EmptyBlob\"=hex:\n",
                             "\n\"Unterminated\"=hex(1):6e,00,6f,00,20,00,65,00,6e,00,64,00\n",
                             "\n\"Private\"=hex(12345678):ff\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST_F(RegistryValues, QueriesFollowTheBufferRules)
{
    KeyHandle key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ");
    const std::string longText = bytesOf(std::wstring(600, L'x'));
    ASSERT_EQ(setRaw(key.get(), L"Long", REG_SZ, longText), ERROR_SUCCESS);
    ASSERT_EQ(setRaw(key.get(), L"Dword", REG_DWORD, dwordBytes(5)), ERROR_SUCCESS);
    ASSERT_EQ(setRaw(key.get(), L"Qword", REG_QWORD, std::string(8, '\x01')), ERROR_SUCCESS);

    BYTE buffer[1024];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Long", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    // 600 characters of two bytes and a two-byte terminator make 1202, more than the 1024 offered.
    // The needed size and the type are reported even though the call fails.
    EXPECT_EQ(size, 1202u);
    EXPECT_EQ(type, REG_SZ);
    size = 0;
    // With a null buffer the call only asks for the size, so it succeeds although the size passed
    // in is 0.
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Long", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 1202u);

    // A DWORD fits an 8-byte buffer (the caller's zeros widen it); a QWORD does not fit 4 bytes.
    std::uint64_t wide = 0;
    size = sizeof wide;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Dword", nullptr, nullptr, reinterpret_cast<BYTE*>(&wide), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    // Only the low four bytes were written. On a little-endian machine the untouched zeros above
    // them leave the value 5.
    EXPECT_EQ(wide, 5u);
    DWORD narrow = 0;
    size = sizeof narrow;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Qword", nullptr, &type, reinterpret_cast<BYTE*>(&narrow), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_QWORD);
    // No conversion: a number read into a string buffer is its raw bytes.
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Dword", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), dwordBytes(5));

    // A buffer without a size gives the call no way to know how much it may write.
    EXPECT_EQ(RegQueryValueExW(key.get(), L"Dword", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryValues, DeleteValueAndSubtree)
{
    KeyHandle key = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ");
    ASSERT_EQ(setRaw(key.get(), L"Drive", REG_SZ, bytesOf(L"K:")), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key.get(), L"Missing"), ERROR_FILE_NOT_FOUND);
    // Deleting matches names in any case, as reading and writing do.
    EXPECT_EQ(RegDeleteValueW(key.get(), L"DRIVE"), ERROR_SUCCESS);
    EXPECT_EQ(getRaw(key.get(), L"Drive").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key.get(), L"Drive"), ERROR_FILE_NOT_FOUND);

    create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser\\SymbolicLinks");
    create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\Other");
    // The key goes with everything below it, here two further levels, while its sibling Other
    // stays. The path is again matched in any case.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"software\\varqo\\tivq"), ERROR_SUCCESS);
    EXPECT_FALSE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser"));
    EXPECT_FALSE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ"));
    EXPECT_TRUE(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\Other"));
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ"), ERROR_FILE_NOT_FOUND);
    // A missing parent gives the same code as a missing last key. ERROR_PATH_NOT_FOUND is for a
    // folder on disk that cannot be followed.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"No\\Such\\Parent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeys, CopyKeyMergesValuesAndSubkeys)
{
    {
        KeyHandle old = create(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\12345");
        ASSERT_EQ(setRaw(old.get(), L"Login", REG_SZ, bytesOf(L"new")), ERROR_SUCCESS);
        ASSERT_EQ(setRaw(old.get(), L"TotalSize", REG_QWORD, std::string(8, '\x07')), ERROR_SUCCESS);
        KeyHandle links = create(old.get(), L"SymbolicLinks");
        ASSERT_EQ(setRaw(links.get(), L"RemotePath1", REG_SZ, bytesOf(L"/a")), ERROR_SUCCESS);
        create(links.get(), L"Empty");
    }
    KeyHandle current = create(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser");
    // The same value as Login in the source, spelled differently and with other data, so the copy
    // has to settle a clash.
    ASSERT_EQ(setRaw(current.get(), L"LOGIN", REG_SZ, bytesOf(L"old")), ERROR_SUCCESS);
    ASSERT_EQ(setRaw(current.get(), L"WorkOffline", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);

    ASSERT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\12345", current.get(), 0), ERROR_SUCCESS);
    const Dump merged = dumpOf(current.get());
    // LOGIN takes the source's data "new" but keeps the spelling it had in the target. TotalSize
    // is added, WorkOffline stays although the source lacks it, and the empty subkey is copied
    // too.
    const Dump expected = {
        {L"", {{L"LOGIN", {REG_SZ, bytesOf(L"new")}},
               {L"TotalSize", {REG_QWORD, std::string(8, '\x07')}},
               {L"WorkOffline", {REG_DWORD, dwordBytes(1)}}}},
        {L"SymbolicLinks", {{L"RemotePath1", {REG_SZ, bytesOf(L"/a")}}}},
        {L"SymbolicLinks\\Empty", {}},
    };
    EXPECT_EQ(merged, expected);
    EXPECT_TRUE(open(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\12345\\SymbolicLinks")) << "the source stays";

    // Into another hive, and into the source's own subtree (which must end).
    KeyHandle machine = create(HKEY_LOCAL_MACHINE, L"Copied");
    ASSERT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser", machine.get(), 0), ERROR_SUCCESS);
    EXPECT_EQ(dumpOf(machine.get()), expected);
    KeyHandle inside = create(machine.get(), L"SymbolicLinks\\Inside");
    // A null path copies the key of the handle itself. The target lies inside the source, so
    // copying must work from the tree as it was at the start, or it would keep finding what it has
    // just written.
    ASSERT_EQ(SHCopyKeyW(machine.get(), nullptr, inside.get(), 0), ERROR_SUCCESS);
    // Inside was empty when the copy began, so the tree repeats exactly once: the second Inside
    // exists and has nothing below it.
    EXPECT_TRUE(open(machine.get(), L"SymbolicLinks\\Inside\\SymbolicLinks\\Inside"));
    EXPECT_FALSE(open(machine.get(), L"SymbolicLinks\\Inside\\SymbolicLinks\\Inside\\SymbolicLinks"));

    EXPECT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"Missing", machine.get(), 0), ERROR_FILE_NOT_FOUND);
    KeyHandle readOnly = open(HKEY_LOCAL_MACHINE, L"Copied");
    // The source exists and is readable. It is the target handle that lacks the right to write.
    EXPECT_EQ(SHCopyKeyW(HKEY_CURRENT_USER, L"SOFTWARE", readOnly.get(), 0), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryKeys, EnumerationByIndex)
{
    KeyHandle key = create(HKEY_LOCAL_MACHINE, L"K");
    // Created in the opposite order to the one expected below: enumeration goes by name and not by
    // time of creation.
    create(key.get(), L"beta");
    create(key.get(), L"Alpha");
    ASSERT_EQ(setRaw(key.get(), L"LongName", REG_BINARY, "abcdef"), ERROR_SUCCESS);

    wchar_t name[16];
    DWORD nameSize = std::size(name);
    ASSERT_EQ(RegEnumKeyExW(key.get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, nameSize), L"Alpha");
    // Reset before each call, because the previous one replaced the capacity with the length of
    // the name found.
    nameSize = std::size(name);
    ASSERT_EQ(RegEnumKeyExW(key.get(), 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, nameSize), L"beta");
    nameSize = std::size(name);
    EXPECT_EQ(RegEnumKeyExW(key.get(), 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    nameSize = 5; // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    BYTE data[4];
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    nameSize = std::size(name);
    // The data buffer holds four bytes and the value has six. The name fits, so the failure comes
    // from the data, and dataSize reports the size needed.
    EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 6u);
    nameSize = 8; // "LongName" needs 9
    EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
    nameSize = std::size(name);
    EXPECT_EQ(RegEnumValueW(key.get(), 1, name, &nameSize, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // KEY_QUERY_VALUE covers values only, and listing subkeys needs a right of its own.
    KeyHandle noEnumerate = open(HKEY_LOCAL_MACHINE, L"K", KEY_QUERY_VALUE);
    nameSize = std::size(name);
    EXPECT_EQ(RegEnumKeyExW(noEnumerate.get(), 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_F(RegistryText, OddNamesAndBytesSurviveTheFile)
{
    // Characters that mean something in the file format, such as quotes, brackets, =, @ and ;,
    // then spaces, control characters and text outside ASCII. The last two are not valid Unicode:
    // a lone surrogate, and 0x110000, just past the last code point 0x10FFFF.
    const std::wstring oddNames[] = {
        L"quote\"d",     L"back\\slash",  L"a=b",   L"]",          L"[x]",        L"@",   L";comment",
        L" spaced ",     L"日本語",       L"😀",    L"tab\there",  L"line\nbreak", L"\x7F\x85",
        std::wstring(1, static_cast<wchar_t>(0xD800)) + L"lone", std::wstring(1, static_cast<wchar_t>(0x110000)),
    };
    Dump expected;
    {
        // No backslash on its own here, since in a key path it separates the levels. "]x]" checks
        // that the first ] is not taken for the end of the section line.
        const std::wstring keyNames[] = {L"quote\"d", L"]x]", L"a=b", L"@", L";comment", L" spaced ", L"日本語"};
        for (const std::wstring& keyName : keyNames) {
            KeyHandle key = create(HKEY_LOCAL_MACHINE, (L"Odd\\" + keyName).c_str());
            expected[L"Odd\\" + keyName];
            DWORD type = 0;
            for (const std::wstring& valueName : oddNames) {
                // The added byte makes the length odd, so the data is never well-formed UTF-16,
                // and it also differs from value to value.
                const std::string bytes = bytesOf(valueName) + static_cast<char>(type);
                // The fifteen names run through the types 0 to 11 and then 0 to 2 again.
                ASSERT_EQ(setRaw(key.get(), valueName.c_str(), type % 12, bytes), ERROR_SUCCESS);
                expected[L"Odd\\" + keyName][valueName] = {type % 12, bytes};
                ++type;
            }
        }
        create(HKEY_LOCAL_MACHINE, L"Odd\\Empty\\Leaf");
        // Creating the leaf also creates this key in between, so it must appear in the dump
        // although nothing was written to it.
        expected[L"Odd\\Empty"];
        expected[L"Odd\\Empty\\Leaf"];
        expected[L"Odd"];
    }
    KeyHandle odd = open(HKEY_LOCAL_MACHINE, L"Odd");
    ASSERT_TRUE(odd);
    Dump read;
    // The dump's paths start at Odd, while the expected ones start at the hive root. Thus ""
    // becomes "Odd" and "Empty\Leaf" becomes "Odd\Empty\Leaf".
    for (auto& [path, values] : dumpOf(odd.get()))
        read[path.empty() ? L"Odd" : L"Odd\\" + path] = values;
    EXPECT_EQ(read, expected);

    // What was read writes back as the same file, and an export of the hive root is that file.
    const std::string before = readFile(machineFile());
    // Setting and deleting a value makes the hive be read, changed and written twice. Identical
    // text afterwards shows that nothing is lost and that the order of the output is stable.
    ASSERT_EQ(setRaw(HKEY_LOCAL_MACHINE, L"x", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"x"), ERROR_SUCCESS);
    EXPECT_EQ(readFile(machineFile()), before);
    std::string exported;
    ASSERT_EQ(Platform::ExportRegistryKey(HKEY_LOCAL_MACHINE, nullptr, false, exported), ERROR_SUCCESS);
    EXPECT_EQ(exported, before);
}

TEST_F(RegistryText, ReadsHandWrittenVariants)
{
    // Differs from what the code itself writes: CRLF line ends, a comment, upper-case hex digits,
    // an escape for a control character, and a section for the parent that follows its child's and
    // is spelled in another case.
    writeFile(machineFile(), "Kovi Registry Hive, version 1\r\n"
                             "; a comment\r\n"
                             "\r\n"
                             "[A\\B]\r\n"
                             "\"Upper\"=hex(B):0A,00,00,00,00,00,00,00\r\n"
                             "\"Text\"=\"x\\u{1}y\"\r\n"
                             "\r\n"
                             "[a]\r\n"
                             "@=dword:0000000A\r\n");
    KeyHandle b = open(HKEY_LOCAL_MACHINE, L"A\\B");
    ASSERT_TRUE(b);
    EXPECT_EQ(getRaw(b.get(), L"upper").bytes, std::string("\x0A\0\0\0\0\0\0\0", 8));
    // The type in hex(B) is itself hexadecimal: B is 11, which is REG_QWORD.
    EXPECT_EQ(getRaw(b.get(), L"upper").type, REG_QWORD);
    EXPECT_EQ(getRaw(b.get(), L"Text").bytes, bytesOf(L"x\x01y"));
    // The @ line belongs to the section [a] above it, so the hive root must have no default value.
    EXPECT_EQ(getRaw(HKEY_LOCAL_MACHINE, nullptr).status, ERROR_FILE_NOT_FOUND);
    // [A\B] already implies the parent A. The later [a] must add to that key and not make a second
    // one.
    KeyHandle a = open(HKEY_LOCAL_MACHINE, L"A");
    EXPECT_EQ(getRaw(a.get(), nullptr).bytes, dwordBytes(10));
    EXPECT_NE(readFile(machineFile()).find('\r'), std::string::npos) << "reading rewrites nothing";
}

TEST_F(RegistryText, DamagedFileIsRefusedAndLeftUntouched)
{
    const std::string header = "Kovi Registry Hive, version 1\n";
    // Each text breaks one rule: the wrong first line, a value before any section, an empty name
    // between two backslashes, too few digits, a comma with nothing after it, an escape that is
    // unknown or names a surrogate, the same name twice in different case, or bytes that are not
    // UTF-8. The rest are unclosed, unquoted or trailing parts.
    const std::string damaged[] = {
        "Windows Registry Editor Version 5.00\n[A]\n",
        header + "\"v\"=dword:00000001\n",
        header + "[A\n",
        header + "[A\\\\B]\n",
        header + "[A]\n\"v\"=dword:0000001\n",
        header + "[A]\n\"v\"=qword:1\n",
        header + "[A]\n\"v\"=hex:0g\n",
        header + "[A]\n\"v\"=hex:00,\n",
        header + "[A]\n\"v\"=hex(1:00\n",
        header + "[A]\n\"v=dword:00000001\n",
        header + "[A]\n\"v\"\n",
        header + "[A]\n\"v\"=\"text\" trailing\n",
        header + "[A]\n\"v\"=\"bad \\q escape\"\n",
        header + "[A]\n\"v\"=\"\\u{d800}\"\n",
        header + "[A]\n\"v\"=dword:00000001\n\"V\"=dword:00000002\n",
        header + "[A]\n\"v\"=\"\xC3\x28\"\n",
        header + "[A]\nv=dword:00000001\n",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        writeFile(machineFile(), text);
        LSTATUS status = ERROR_SUCCESS;
        EXPECT_FALSE(open(HKEY_LOCAL_MACHINE, L"A", KEY_READ, &status));
        EXPECT_EQ(status, ERROR_INVALID_DATA);
        // Writes must be refused as well. Saving would replace the file with only what could be
        // understood of it, and the rest would be lost.
        EXPECT_EQ(setRaw(HKEY_LOCAL_MACHINE, L"new", REG_DWORD, dwordBytes(1)), ERROR_INVALID_DATA);
        EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, L"A"), ERROR_INVALID_DATA);
        EXPECT_EQ(readFile(machineFile()), text);
    }
}

TEST_F(RegistryExport, KeySubtreeWithAndWithoutSecrets)
{
    KeyHandle user = create(HKEY_CURRENT_USER, L"SOFTWARE\\Varqo\\TIVQ\\CurrentUser");
    // Export without secrets is expected to drop all of these but FreeSize. ProtectedPASSWORD
    // shows that the match works inside a name and in any case.
    for (const wchar_t* name : {L"Login", L"Password", L"ProtectedPASSWORD", L"AuthToken", L"ClientSecret", L"FreeSize"})
        ASSERT_EQ(setRaw(user.get(), name, REG_SZ, bytesOf(L"v")), ERROR_SUCCESS);
    create(user.get(), L"SymbolicLinks");
    // A sibling outside the exported subtree, which must not turn up in the text.
    create(HKEY_CURRENT_USER, L"SOFTWARE\\Elsewhere");

    std::string full;
    // The path is given in lower case, yet the section lines carry the stored spelling. They hold
    // the full path from the hive root, without a section for the parent SOFTWARE.
    ASSERT_EQ(Platform::ExportRegistryKey(HKEY_CURRENT_USER, L"software\\varqo", false, full), ERROR_SUCCESS);
    EXPECT_EQ(full, "Kovi Registry Hive, version 1\n"
                    "\n[SOFTWARE\\Varqo]\n"
                    "\n[SOFTWARE\\Varqo\\TIVQ]\n"
                    "\n[SOFTWARE\\Varqo\\TIVQ\\CurrentUser]\n"
                    "\"AuthToken\"=\"v\"\n"
                    "\"ClientSecret\"=\"v\"\n"
                    "\"FreeSize\"=\"v\"\n"
                    "\"Login\"=\"v\"\n"
                    "\"Password\"=\"v\"\n"
                    "\"ProtectedPASSWORD\"=\"v\"\n"
                    "\n[SOFTWARE\\Varqo\\TIVQ\\CurrentUser\\SymbolicLinks]\n");
    std::string safe;
    // Exporting from a handle with a null path also gives full paths, so the text does not depend
    // on how the key was reached. Keys are kept even where their values are left out.
    ASSERT_EQ(Platform::ExportRegistryKey(user.get(), nullptr, true, safe), ERROR_SUCCESS);
    EXPECT_EQ(safe, "Kovi Registry Hive, version 1\n"
                    "\n[SOFTWARE\\Varqo\\TIVQ\\CurrentUser]\n"
                    "\"FreeSize\"=\"v\"\n"
                    "\n[SOFTWARE\\Varqo\\TIVQ\\CurrentUser\\SymbolicLinks]\n");
    EXPECT_EQ(Platform::ExportRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE", true, safe), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryConcurrency, TwoWritersKeepEveryValue)
{
    // Two writers put their own values into one key of one hive; an update lost to a race shows
    // as a value missing at the end. Processes are what matters (the core and the tray program
    // write the same hive); threads of one process must lock each other out just the same.
    const struct Case {
        const char* writers;
        HKEY hive;
        int writes;
    } cases[] = {{"processes", HKEY_LOCAL_MACHINE, 1000}, {"threads", HKEY_CURRENT_USER, 200}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.writers);
        // Made before the writers start, so they compete over values only and can simply open the
        // key.
        create(c.hive, L"Load");
        // Returns the number of failed writes.
        auto writer = [&c](char prefix) {
            // Each writer opens its own handle, in the child or thread that uses it.
            KeyHandle key = open(c.hive, L"Load", ReadWrite);
            // A key that cannot be opened counts as all writes failed, so the result cannot look
            // like success.
            int failures = key ? 0 : c.writes;
            for (int i = 0; key && i < c.writes; ++i) {
                // The prefix keeps the writers' names apart, A0 and B0 for instance, so neither
                // ever overwrites a value of the other.
                const std::wstring name = static_cast<wchar_t>(prefix) + std::to_wstring(i);
                failures += setRaw(key.get(), name.c_str(), REG_DWORD, dwordBytes(static_cast<DWORD>(i))) !=
                            ERROR_SUCCESS;
            }
            return failures;
        };
        if (c.hive == HKEY_LOCAL_MACHINE) {
            std::vector<pid_t> children;
            for (char prefix : {'A', 'B'}) {
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0)
                    ::_exit(writer(prefix) == 0 ? 0 : 1);
                children.push_back(child);
            }
            for (pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        } else {
            // One slot for each thread, read only after both joins, so no lock is needed.
            int failures[2] = {};
            std::thread first([&] { failures[0] = writer('A'); });
            std::thread second([&] { failures[1] = writer('B'); });
            first.join();
            second.join();
            EXPECT_EQ(failures[0] + failures[1], 0);
        }

        // Checked on the exported text: one read of the hive instead of one per value.
        std::string text;
        ASSERT_EQ(Platform::ExportRegistryKey(c.hive, L"Load", false, text), ERROR_SUCCESS);
        std::set<std::string> lines;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.insert(text.substr(start, end - start));
        // 2003 lines for the processes and 403 for the threads. A set drops duplicates, but the
        // names differ and so do the lines.
        EXPECT_EQ(lines.size(), 2u * c.writes + 3); // and the header, a blank line, [Load]
        int missing = 0;
        std::string firstMissing;
        for (char prefix : {'A', 'B'}) {
            for (int i = 0; i < c.writes; ++i) {
                char line[64];
                // Value and name come from the same number, so A10 must read "A10"=dword:0000000a.
                std::snprintf(line, sizeof line, "\"%c%d\"=dword:%08x", prefix, i, i);
                // Counts every missing value but keeps only the first, so a large loss does not
                // flood the report.
                if (!lines.count(line) && missing++ == 0)
                    firstMissing = line;
            }
        }
        EXPECT_EQ(missing, 0) << "first missing: " << firstMissing;
    }
}

TEST_F(RegistryIdentity, HiveFilesFollowTheSettingsRootAndTheUser)
{
    const Platform::Identity self = Platform::ProcessIdentity();
    EXPECT_EQ(Platform::MachineHiveFile(), (root / "etc/registry.hive").wstring());
    EXPECT_EQ(Platform::UserHiveFile(*self), userFile(*self).wstring());

    // Without a settings root (paths only: nothing outside the test folder is touched).
    const char* home = std::getenv("HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // Copied because changing the environment may invalidate the pointers. An empty optional
    // records that the variable was not set at all.
    const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
    const std::optional<std::string> savedConfig = configHome ? std::optional<std::string>(configHome) : std::nullopt;
    ::unsetenv("KOVI_ROOT");
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Platform::MachineHiveFile(), L"/etc/kovi/registry.hive");
    EXPECT_EQ(Platform::UserHiveFile(*self), L"/home/someone/.config/kovi/registry.hive");
    ::setenv("XDG_CONFIG_HOME", "/config/here", 1);
    // When XDG_CONFIG_HOME is set it takes the place of .config in the home folder.
    EXPECT_EQ(Platform::UserHiveFile(*self), L"/config/here/kovi/registry.hive");
    Platform::UserIdentity other;
    // Any uid but our own will do. It makes the path come from the home given here, although HOME
    // and XDG_CONFIG_HOME are still set.
    other.uid = self->uid + 1;
    other.name = L"other";
    other.home = "/var/lib/other";
    EXPECT_EQ(Platform::UserHiveFile(other), L"/var/lib/other/.config/kovi/registry.hive")
        << "another user's hive comes from the user database, never from our environment";
    // Both variables and KOVI_ROOT must be back before the writes below, which would otherwise go
    // to hives outside the test folder.
    savedHome ? (void)::setenv("HOME", savedHome->c_str(), 1) : (void)::unsetenv("HOME");
    savedConfig ? (void)::setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1) : (void)::unsetenv("XDG_CONFIG_HOME");
    ::setenv("KOVI_ROOT", root.c_str(), 1);

    // Modes of what a write creates: the machine hive readable by all, a user's hive private.
    ASSERT_EQ(setRaw(HKEY_LOCAL_MACHINE, L"v", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    ASSERT_EQ(setRaw(HKEY_CURRENT_USER, L"v", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    auto mode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        // Masks out the file type, so only the permission bits are compared.
        return status.st_mode & 07777;
    };
    EXPECT_EQ(mode(machineFile()), 0644u);
    EXPECT_EQ(mode(machineFile().parent_path()), 0755u);
    EXPECT_EQ(mode(userFile(*self)), 0600u);
    EXPECT_EQ(mode(userFile(*self).parent_path()), 0700u);
}

// A user other than root to act as.
Platform::Identity otherUser()
{
    return Platform::LookupUserByName(L"nobody");
}

TEST_F(RegistryIdentity, CurrentUserFollowsTheThreadsImpersonation)
{
    if (!Platform::IsPrivileged())
        GTEST_SKIP() << "needs root";
    const Platform::Identity nobody = otherUser();
    ASSERT_TRUE(nobody);
    // The settings root must be passable for the other user.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The home folder is made in advance and handed over, because the other user could not create
    // it below a root that only its owner may write to.
    fs::create_directories(root / "home" / "nobody");
    ASSERT_EQ(::chown((root / "home" / "nobody").c_str(), nobody->uid, nobody->gid), 0);

    HANDLE token = Platform::OpenUserToken(nobody->uid);
    ASSERT_NE(token, nullptr);
    HKEY boundToNobody = nullptr;
    // A value that no successful write gives. If impersonation fails and the thread returns early,
    // the check after the joins fails.
    LSTATUS asNobody = ERROR_INVALID_FUNCTION;
    LSTATUS asRoot = ERROR_INVALID_FUNCTION;
    // Impersonation belongs to a thread. The two threads make the same call side by side and must
    // reach different hives.
    std::thread impersonating([&] {
        if (!ImpersonateLoggedOnUser(token))
            return;
        asNobody = setRaw(HKEY_CURRENT_USER, L"Who", REG_SZ, bytesOf(L"nobody"));
        // Opened while impersonating and used later from the main thread, to see which hive the
        // handle stays with.
        RegOpenCurrentUser(KEY_ALL_ACCESS, &boundToNobody);
        RevertToSelf();
    });
    std::thread plain([&] { asRoot = setRaw(HKEY_CURRENT_USER, L"Who", REG_SZ, bytesOf(L"root")); });
    // The token may be closed only once the thread that uses it has ended.
    impersonating.join();
    plain.join();
    CloseHandle(token);
    ASSERT_EQ(asNobody, ERROR_SUCCESS);
    ASSERT_EQ(asRoot, ERROR_SUCCESS);

    struct stat status {};
    ASSERT_EQ(::stat(userFile(*nobody).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, nobody->uid);
    // The main thread never impersonated, so HKEY_CURRENT_USER means root's hive here.
    EXPECT_EQ(getRaw(HKEY_CURRENT_USER, L"Who").bytes, bytesOf(L"root"));
    // A handle keeps the hive it was opened on, whoever uses it later.
    KeyHandle bound(boundToNobody, &RegCloseKey);
    EXPECT_EQ(getRaw(bound.get(), L"Who").bytes, bytesOf(L"nobody"));

    // Writing the hive as root, not impersonating, leaves the user's file the user's.
    ASSERT_EQ(fs::remove(userFile(*nobody)), true);
    // With file and folder gone, the write below has to create both again, and the loop checks the
    // owner of each.
    fs::remove_all(root / "home" / "nobody");
    HKEY hive = nullptr;
    ASSERT_EQ(Platform::OpenUserHive(*nobody, KEY_ALL_ACCESS, &hive), ERROR_SUCCESS);
    KeyHandle userHive(hive, &RegCloseKey);
    ASSERT_EQ(setRaw(userHive.get(), L"Who", REG_SZ, bytesOf(L"by root")), ERROR_SUCCESS);
    for (const fs::path& path : {userFile(*nobody), userFile(*nobody).parent_path()}) {
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, nobody->uid) << path;
    }
}

TEST_F(RegistryIdentity, WritingWithoutTheFileRightsIsDenied)
{
    // Creates the hive with this process's rights first, so that the later write fails on
    // permissions and there is content to compare.
    ASSERT_EQ(setRaw(HKEY_LOCAL_MACHINE, L"v", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    const std::string before = readFile(machineFile());
    LSTATUS status = ERROR_INVALID_FUNCTION;
    if (Platform::IsPrivileged()) {
        // Root passes every permission check: act as another user, as the service does for a caller.
        ASSERT_TRUE(otherUser());
        // Others may read and pass through the folder but not write, so the refusal can only come
        // from the missing write right.
        fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        HANDLE token = Platform::OpenUserToken(otherUser()->uid);
        std::thread impersonating([&] {
            if (ImpersonateLoggedOnUser(token)) {
                status = setRaw(HKEY_LOCAL_MACHINE, L"v", REG_DWORD, dwordBytes(2));
                RevertToSelf();
            }
        });
        impersonating.join();
        CloseHandle(token);
    } else {
        // The file keeps its owner's write right and only the folder loses its own. The refusal
        // expected here therefore depends on a write needing to change the folder's entries.
        fs::permissions(machineFile().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        status = setRaw(HKEY_LOCAL_MACHINE, L"v", REG_DWORD, dwordBytes(2));
        // Given back before the checks, because the tear-down could not delete the hive from a
        // folder it may not write to.
        fs::permissions(machineFile().parent_path(), fs::perms::owner_all);
    }
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
    EXPECT_EQ(readFile(machineFile()), before);
}

TEST_F(RegistryIdentity, ImpersonatingAnotherUserIsRefusedUnprivileged)
{
    if (Platform::IsPrivileged())
        GTEST_SKIP() << "needs an unprivileged process";
    // Opening a token for root succeeds even without privileges. It is the attempt to act on it
    // that must be refused.
    HANDLE token = Platform::OpenUserToken(0);
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
    CloseHandle(token);
    // After the refusal the thread still acts as the process's own user, so this write must go to
    // that user's hive.
    ASSERT_EQ(setRaw(HKEY_CURRENT_USER, L"v", REG_DWORD, dwordBytes(1)), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(userFile(*Platform::ProcessIdentity()))) << "still the process user's hive";
}

} // namespace
