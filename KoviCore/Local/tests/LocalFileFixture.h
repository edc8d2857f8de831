/*
 * Tests derive from the fixture, whose SetUp roots a storage in the test's folder; the file
 * helpers then go through the `storage` pointer. A test may therefore swap in a storage subclass
 * on the same folder, and `local`, `makeFile` and `open` follow it. Files are prepared and checked
 * through plain file streams, while `open` hands out the object under test. Content usually
 * reaches that object through a ScriptedStream and comes back through `readAll`.
 */
#pragma once
// A local storage in a fresh temporary folder, and the small tools the local-file tests share:
// fixed file times, file contents, and streams that misbehave on cue.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "KoviCore/Local/LocalFile.h"
#include "KoviCore/Local/LocalStorage.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Win32/Files.h"

namespace KoviTest {

inline KoviUtils::Timestamp utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0)
{
    SYSTEMTIME time;
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    return KoviUtils::Timestamp(time);
}

// Timestamp counts in 100 ns ticks.
constexpr std::uint64_t TicksPerSecond = 10'000'000;

// True when the time lies within the last minute (times the system or the file stamps as "now").
inline bool isRecent(const KoviUtils::Timestamp& time)
{
    // Both bounds add to a value instead of subtracting, so a null or very small time cannot wrap
    // around below zero. One second of lead over the clock is tolerated.
    const std::uint64_t now = KoviUtils::Timestamp::now().toUInt64();
    return time.toUInt64() + 60 * TicksPerSecond >= now && time.toUInt64() <= now + TicksPerSecond;
}

// The same seed gives the same bytes on every run, and a shorter size gives a prefix of a longer
// one.
inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// A stream over a string that announces any size it is told to, delivers at most `piece` bytes a
// read, and runs a hook before each read.
class ScriptedStream : public InputStream {
public:
    static boost::shared_ptr<const InputStream> New(std::string data, std::uint64_t announced,
                                                    std::size_t piece = 4096,
                                                    std::function<void()> beforeRead = nullptr)
    {
        return boost::shared_ptr<const InputStream>(
            new ScriptedStream(std::move(data), announced, piece, std::move(beforeRead)));
    }

protected:
    // The announced size plays no part here: "hel" announced as 5 delivers 3 bytes and then 0,
    // which is how a stream ends early.
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        if (beforeRead_)
            beforeRead_();
        // The remainder never goes negative, because `delivered_` grows by at most what is left;
        // at the end n is 0.
        const std::uint64_t n = std::min<std::uint64_t>({count, piece_, data_.size() - delivered_});
        data_.copy(buffer, n, delivered_);
        delivered_ += n;
        return n;
    }

private:
    ScriptedStream(std::string data, std::uint64_t announced, std::size_t piece, std::function<void()> beforeRead)
        : InputStream(announced), data_(std::move(data)), piece_(piece), beforeRead_(std::move(beforeRead))
    {
    }

    std::string data_;
    std::size_t piece_;
    std::function<void()> beforeRead_;
    // Mutable because ReadImpl is const; nothing rewinds it, so a stream can be read only once.
    mutable std::size_t delivered_ = 0;
};

inline std::string readAll(const boost::shared_ptr<const InputStream>& stream, std::size_t piece = 65536)
{
    std::string result;
    std::string buffer(piece, '\0');
    while (const std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), buffer.size()))
        result.append(buffer.data(), n);
    return result;
}

class LocalFileFixture : public ::testing::Test {
protected:
    using LocalFile = Sync::LocalStorage::LocalFile;

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a storage.
        ASSERT_FALSE(folder.path().empty());
        storage = boost::make_shared<Sync::LocalStorage>(KoviUtils::WindowsPath(folder.wide()));
    }

    std::filesystem::path local(const std::wstring& name) const
    {
        return std::filesystem::path(storage->cacheFolder().native()) / name;
    }

    void makeFile(const std::wstring& name, const std::string& bytes,
                  const KoviUtils::Timestamp& modified = KoviUtils::Timestamp())
    {
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the times are set; a later flush would overwrite them.
        std::ofstream(local(name), std::ios::binary | std::ios::trunc) << bytes;
        if (!modified.isNull())
            storage->SetFileTimes(name, modified, modified);
    }

    std::string contents(const std::wstring& name) const { return readBytes(local(name)); }

    KoviUtils::Timestamp modified(const std::wstring& name) { return storage->GetFileProps(name).modified; }

    boost::shared_ptr<LocalFile> open(const std::wstring& name, DWORD access, DWORD disposition,
                                      const KoviUtils::Timestamp& newModified = KoviUtils::Timestamp(),
                                      const KoviUtils::Timestamp& expectedModified = KoviUtils::Timestamp(),
                                      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE)
    {
        return boost::dynamic_pointer_cast<LocalFile>(storage->OpenFileObject(
            name, access, share, disposition, Sync::PosixReadOnlyNone, newModified, expectedModified));
    }

    // Declared before `storage`, so it is destroyed after it.
    TestFolder folder;
    boost::shared_ptr<Sync::LocalStorage> storage;
};

} // namespace KoviTest
