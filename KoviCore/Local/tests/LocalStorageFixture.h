/*
 * Gives each test its own process-wide surroundings and puts the old ones back afterwards. SetUp()
 * points KOVI_ROOT and the log at a temporary folder and resets the file system probe before it
 * builds storage_, so the storage starts under those settings. TearDown() drops storage_ first and
 * then restores the probe, the log name and the variable. The time helpers convert between Unix
 * seconds and the storage's 100 ns counts.
 */
#pragma once
// A local storage over a fresh store folder in a temporary directory, with the settings root and
// the process log moved into temporary folders too, and small helpers that look at the disk
// directly (never through the storage under test).

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

namespace KoviTest {

namespace fs = std::filesystem;

// Seconds since 1970 as a storage time.
inline KoviUtils::Timestamp timeFromUnix(std::int64_t seconds)
{
    // The offset is the number of seconds from 1601 to 1970, and the factor turns seconds into 100
    // ns units: 0 becomes 116444736000000000. The sum must not be negative, or the cast to
    // unsigned wraps.
    return KoviUtils::Timestamp::fromUInt64(static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL);
}

inline std::int64_t unixFromTime(const KoviUtils::Timestamp& time)
{
    // The division drops any fraction of a second, so comparisons made through this helper are
    // exact to the second only.
    return static_cast<std::int64_t>(time.toUInt64() / 10000000ULL) - 11644473600LL;
}

class LocalStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied before setenv(), which may invalidate the pointer getenv() returned.
        // hadRoot_ keeps an unset variable apart from one set to an empty text, so that TearDown()
        // can restore either.
        const char* previous = std::getenv("KOVI_ROOT");
        hadRoot_ = previous != nullptr;
        if (previous)
            previousRoot_ = previous;
        ::setenv("KOVI_ROOT", settingsRoot_.path().c_str(), 1);
        logger().setFileName((settingsRoot_.path() / "CoreLog%s.log").wstring());
        logger().setLevel(0);
        Platform::ResetFileSystemProbe();
        storage_ = makeStorage();
    }

    void TearDown() override
    {
        storage_.reset();
        Platform::ResetFileSystemProbe();
        logger().setFileName(L"default%s.log");
        if (hadRoot_)
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
        else
            ::unsetenv("KOVI_ROOT");
    }

    static KoviUtils::DebugLogger& logger() { return KoviUtils::DebugLogger::instance(); }

    boost::shared_ptr<Sync::LocalStorage> makeStorage()
    {
        return boost::make_shared<Sync::LocalStorage>(KoviUtils::WindowsPath(store().wstring()));
    }

    fs::path store() const { return folder_.path() / "store"; }
    fs::path cache() const { return store() / "root"; }

    void writeFile(const fs::path& file, const std::string& content = "data") const
    {
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the content has reached the
        // file before the caller's next step.
        std::ofstream(file, std::ios::binary) << content;
    }

    static void setModified(const fs::path& path, std::int64_t seconds)
    {
        // Sets the access time along with the modified time, and acts on a link itself instead of
        // its target.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    static std::int64_t modifiedOnDisk(const fs::path& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
    }

    static bool supportsUserXattrs(const fs::path& folder)
    {
        const fs::path probe = folder / ".xattr-probe";
        std::ofstream(probe) << "x";
        const bool ok = ::setxattr(probe.c_str(), "user.kovi.probe", "1", 1, 0) == 0;
        fs::remove(probe);
        return ok;
    }

    // The text of the process log written during this test.
    std::wstring logText() const
    {
        const std::string bytes = readBytes(settingsRoot_.path() / "CoreLog.log");
        std::u16string units;
        // Joins the bytes in pairs, low byte first: 0x41 0x00 gives U+0041. A single byte left at
        // the end is ignored.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Platform::Utf16ToWide(units);
    }

    static std::size_t countOf(const std::wstring& text, const std::wstring& part)
    {
        std::size_t count = 0;
        // Matches do not overlap, as each search starts behind the last match. The part must not
        // be empty, or the search would never advance.
        for (std::size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    TestFolder folder_;
    TestFolder settingsRoot_;
    boost::shared_ptr<Sync::LocalStorage> storage_;

private:
    bool hadRoot_ = false;
    std::string previousRoot_;
};

} // namespace KoviTest
