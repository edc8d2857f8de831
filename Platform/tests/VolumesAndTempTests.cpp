/*
 * Tests temporary files, path canonicalisation, volume queries and the mapping from errno to Win32
 * codes, mostly on a real folder made by the fixture. The wrappers in Platform and the Win32-style
 * functions are checked side by side, including the sizes the latter return for short buffers.
 * Some tests change process-wide state, namely TMPDIR and the file system probe, and put it back
 * at their end.
 */
#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Platform/tests/TempFolderFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <unistd.h>

namespace {

using PlatformTests::TempFolderTest;
namespace fs = std::filesystem;

class VolumesAndTempTest : public TempFolderTest {};

TEST_F(VolumesAndTempTest, TempFilesAreNewPrivateAndNamedByThePrefix)
{
    // A set, so a name given out twice would leave fewer than 20 entries.
    std::set<std::wstring> names;
    for (int i = 0; i < 20; ++i) {
        const std::wstring name = Platform::MakeTempFile(root.wstring(), L"stream_cache");
        ASSERT_FALSE(name.empty());
        names.insert(name);
        const fs::path path(name);
        EXPECT_EQ(path.parent_path(), root);
        const std::string file = path.filename().string();
        // Three characters of prefix, six generated ones and four for ".tmp" make 13;
        // "stream_cache" is cut to "str".
        EXPECT_EQ(file.size(), 13u);
        EXPECT_EQ(file.substr(0, 3), "str");
        EXPECT_EQ(file.substr(9), ".tmp");
        EXPECT_TRUE(Platform::IsTempFileName(path.filename().wstring()));
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(fs::file_size(path), 0u);
    }
    EXPECT_EQ(names.size(), 20u);

    wchar_t buffer[MAX_PATH];
    EXPECT_NE(GetTempFileNameW(root.wstring().c_str(), L"ab", 0, buffer), 0u);
    EXPECT_EQ(fs::path(buffer).filename().string().substr(0, 2), "ab");
    // A shorter prefix is not padded: 2 + 6 + 4 is 12.
    EXPECT_EQ(fs::path(buffer).filename().string().size(), 12u);
    EXPECT_TRUE(Platform::IsTempFileName(fs::path(buffer).filename().wstring()));
    // Fewer than three characters of prefix, or none, or one that UTF-8 spells in several bytes.
    for (const wchar_t* prefix : {L"", L"\u00e9t\u00e9"}) {
        // The part after the last slash is the bare file name, which is what IsTempFileName
        // expects.
        const std::wstring made = Platform::MakeTempFile(root.wstring(), prefix);
        EXPECT_TRUE(Platform::IsTempFileName(made.substr(made.rfind(L'/') + 1))) << Platform::WideToUtf8(made);
    }

    struct Failure {
        std::wstring folder;
        const wchar_t* prefix;
        // The code GetLastError must give. A folder that does not exist and a prefix with a slash
        // in it are told apart by it.
        DWORD error;
    } failures[] = {
        {at("missing"), L"abc", ERROR_PATH_NOT_FOUND},
        {root.wstring(), L"a/b", ERROR_INVALID_PARAMETER},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(Platform::WideToUtf8(f.prefix));
        EXPECT_TRUE(Platform::MakeTempFile(f.folder, f.prefix).empty());
        EXPECT_EQ(GetLastError(), f.error);
    }
}

TEST(TempFileNames, OnlyTheShapeOfMadeNamesCounts)
{
    // The stem must end in six letters or digits with at most three characters before them, and
    // the ending is lower-case ".tmp". So "r.p123456.tmp" passes with a dot in its prefix,
    // "repo0aZ9xy.tmp" has four characters in front, "0aZ9x.tmp" has just five in all, and
    // "rep-aZ9xy.tmp" has a hyphen among the last six.
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"rep0aZ9xy.tmp", true}, {L"aB3dE6.tmp", true}, {L"r.p123456.tmp", true},
        {L"repo0aZ9xy.tmp", false}, {L"0aZ9x.tmp", false}, {L"rep-aZ9xy.tmp", false},
        {L"rep0aZ9xy.TMP", false}, {L"rep0aZ9xy", false}, {L"rep0aZ9xy.tmp.part", false}, {L".tmp", false},
    };
    for (const auto& [name, made] : cases)
        EXPECT_EQ(Platform::IsTempFileName(name), made) << Platform::WideToUtf8(name);
}

TEST_F(VolumesAndTempTest, TempPathFollowsTmpdir)
{
    const char* saved = std::getenv("TMPDIR");
    // Copied now, because the setenv below may invalidate the pointer from getenv.
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", root.c_str(), 1);
    EXPECT_EQ(Platform::TempFolder(), root.wstring() + L"/");
    wchar_t small[4];
    // Too small a buffer returns the size needed: the path, the added slash and the terminator,
    // hence + 2. On success the terminator is not counted, hence + 1 below.
    EXPECT_EQ(GetTempPathW(4, small), root.wstring().size() + 2);
    std::wstring buffer(root.wstring().size() + 2, L'\0');
    EXPECT_EQ(GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data()), root.wstring().size() + 1);
    // c_str() ends the comparison at the terminator, which is itself one of the characters in
    // buffer.
    EXPECT_EQ(buffer.c_str(), root.wstring() + L"/");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(Platform::TempFolder(), L"/tmp/");
    // If TMPDIR was not set before, the unsetenv above has already restored that state.
    if (saved)
        ::setenv("TMPDIR", previous.c_str(), 1);
}

TEST(CanonicalPath, ResolvesTheTextOnly)
{
    // With a null buffer the C library allocates the text, which must be released with free.
    char* working = ::getcwd(nullptr, 0);
    const std::wstring cwd = Platform::Utf8ToWide(working);
    std::free(working);
    struct Case {
        std::wstring in;
        std::wstring out;
    } cases[] = {
        {L"/a/b/../c", L"/a/c"},
        {L"/a/./b/", L"/a/b"},
        {L"//a//b", L"/a/b"},
        {L"/..", L"/"},
        {L"/a/../../b", L"/b"},
        {L"/", L"/"},
        {L"/a/name.", L"/a/name."},
        {L"/a/name /", L"/a/name "},
        {L"/a/..b/...", L"/a/..b/..."},
        {L"rel/x", cwd + L"/rel/x"},
        {L"", L""},
    };
    // None of these paths has to exist. ".." stops at the root, names such as "..b" and "..." are
    // ordinary, trailing dots and spaces are kept, and an empty path stays empty instead of
    // becoming the working folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.in));
        EXPECT_EQ(Platform::CanonicalPath(c.in), c.out);
    }
    wchar_t small[3];
    // The result "/a/cd" has 5 characters, so a buffer of 3 gets the answer 6, terminator
    // included. The fitting buffer below gets 5.
    EXPECT_EQ(GetFullPathNameW(L"/a/b/../cd", 3, small, nullptr), 6u);
    wchar_t buffer[16];
    wchar_t* part = nullptr;
    EXPECT_EQ(GetFullPathNameW(L"/a/b/../cd", 16, buffer, &part), 5u);
    EXPECT_EQ(std::wstring(buffer), L"/a/cd");
    // part points into buffer, at the last component of the result.
    EXPECT_EQ(std::wstring(part), L"cd");
}

TEST_F(VolumesAndTempTest, SpaceAndVolumeOfTheTempFolder)
{
    ULARGE_INTEGER available, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(root.wstring().c_str(), &available, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_GT(available.QuadPart, 0u);
    // Space available to the caller can be less than the free space, as file systems may keep a
    // reserve.
    EXPECT_LE(available.QuadPart, free.QuadPart);
    // The total and available values still hold the numbers from the first call, so the zeros
    // below show that a failure clears them. The last output may be null.
    EXPECT_FALSE(GetDiskFreeSpaceExW(at("missing").c_str(), &available, &total, nullptr));
    EXPECT_EQ(total.QuadPart, 0u);
    EXPECT_EQ(available.QuadPart, 0u);

    Platform::VolumeInfo info;
    ASSERT_TRUE(Platform::GetVolumeInfo(root.wstring(), info));
    EXPECT_FALSE(info.fileSystemName.empty());
    // rfind from position 0 tests for a prefix: the mount point must be the start of the folder's
    // path.
    EXPECT_EQ(root.wstring().rfind(info.mountPoint, 0), 0u) << Platform::WideToUtf8(info.mountPoint);
    Platform::VolumeInfo again;
    // An empty name adds just a trailing slash, which must lead to the same volume.
    ASSERT_TRUE(Platform::GetVolumeInfo(at(""), again));
    EXPECT_EQ(again.serial, info.serial);
    EXPECT_EQ(Platform::VolumeFileSystemName(root.wstring()), info.fileSystemName);

    // The probe replaces the name of the file system for both query functions until it is reset,
    // so a test can act as if on another file system.
    Platform::SetFileSystemProbe([](const std::wstring&) { return std::wstring(L"vfat"); });
    EXPECT_EQ(Platform::VolumeFileSystemName(root.wstring()), L"vfat");
    ASSERT_TRUE(Platform::GetVolumeInfo(root.wstring(), again));
    EXPECT_EQ(again.fileSystemName, L"vfat");
    Platform::ResetFileSystemProbe();
    EXPECT_EQ(Platform::VolumeFileSystemName(root.wstring()), info.fileSystemName);

    EXPECT_TRUE(Platform::IsVolumeRoot(L"/"));
    EXPECT_TRUE(Platform::IsVolumeRoot(L"/proc"));
    // The path is reduced to "/proc" before the check, so dots and a trailing slash make no
    // difference.
    EXPECT_TRUE(Platform::IsVolumeRoot(L"/proc/../proc/"));
    EXPECT_FALSE(Platform::IsVolumeRoot(root.wstring()));
    EXPECT_FALSE(Platform::IsVolumeRoot(at("missing")));
}

TEST(ErrnoMap, CodesAndTexts)
{
    struct Case {
        int error;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND},   {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},   {EBADF, ERROR_INVALID_HANDLE},     {EBUSY, ERROR_SHARING_VIOLATION},
        {ETXTBSY, ERROR_SHARING_VIOLATION}, {EEXIST, ERROR_ALREADY_EXISTS}, {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENOSPC, ERROR_DISK_FULL},      {EDQUOT, ERROR_DISK_FULL},         {EXDEV, ERROR_NOT_SAME_DEVICE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EROFS, ERROR_WRITE_PROTECT}, {EINVAL, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Several errno values share one code, for instance EACCES and EPERM, so the mapping
        // cannot be reversed.
        EXPECT_EQ(Platform::Win32ErrorFromErrno(c.error), c.code);
    }
    EXPECT_EQ(Platform::Win32ErrorText(0), L"");
    EXPECT_EQ(Platform::Win32ErrorText(ERROR_SHARING_VIOLATION),
              L"The process cannot access the file because it is being used by another process.");
    // The errno text is a fallback: a code with its own text ignores ENOLINK, while the unknown
    // 4242 uses it, and without an errno gets the general text.
    EXPECT_EQ(Platform::Win32ErrorText(ERROR_INVALID_FUNCTION, ENOLINK), L"Incorrect function.");
    EXPECT_EQ(Platform::Win32ErrorText(4242, ENOLINK), Platform::Utf8ToWide(std::strerror(ENOLINK)));
    EXPECT_EQ(Platform::Win32ErrorText(4242), L"Unspecified Error");

    Platform::SetLastErrorFromErrno(ENOSPC);
    EXPECT_EQ(Platform::LastErrno(), ENOSPC);
    SetLastError(ERROR_ACCESS_DENIED);
    // Setting a Win32 error directly drops the stored errno, so an old ENOSPC cannot be taken for
    // the cause of a later error.
    EXPECT_EQ(Platform::LastErrno(), 0);
}

} // namespace
