/*
 * Checks how input streams count, clamp, signal and stop, and how CachedInputStream copies a
 * source of unknown size into memory or a spill file. ScriptedSource supplies predictable bytes
 * and logs the counts that reach it, so a test can compare both the data and the calls behind it.
 * The cache tests point TMPDIR at a folder of their own and look there for spill files, both while
 * a stream lives and after it is gone or has failed.
 */
#include "KoviCore/Storage/CachedInputStream.h"
#include "KoviCore/Storage/InputStream.h"
#include "KoviCore/Storage/StorageErrors.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using StreamPtr = boost::shared_ptr<const InputStream>;

// The product alone repeats after 256 bytes; the shifted term changes the pattern every 512. Thus
// byte 0 is 0 and byte 512 is 1, and neighbouring 64 KiB chunks differ, so a swapped or repeated
// chunk shows up.
char byteAt(std::uint64_t i)
{
    return static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
}

std::string expectedBytes(std::uint64_t size)
{
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        bytes[i] = byteAt(i);
    return bytes;
}

// A source that gives at most `piece` bytes a read, records the counts it was asked for, and can
// run a hook before a chosen read (to fail or be interrupted there).
class ScriptedSource : public InputStream {
public:
    // The base class learns the total only when `knownSize` is set; otherwise the end shows only
    // as a read that returns 0. The default piece is the largest count, meaning no limit.
    ScriptedSource(std::uint64_t total, bool knownSize, std::uint64_t piece = ~std::uint64_t(0))
        : InputStream(knownSize ? total : UnknownSize), total_(total), piece_(piece)
    {
    }

    static boost::shared_ptr<ScriptedSource> Unknown(std::uint64_t total, std::uint64_t piece = ~std::uint64_t(0))
    {
        return boost::shared_ptr<ScriptedSource>(new ScriptedSource(total, false, piece));
    }

    // Mutable because ReadImpl is const.
    mutable std::vector<std::uint64_t> counts;
    // Counted from 1, because a read is logged before the comparison; 0 therefore matches no read.
    int hookAt = 0;
    std::function<void()> hook;

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        counts.push_back(count);
        if (hook && static_cast<int>(counts.size()) == hookAt)
            hook();
        // Offset still holds the position before this read; the base class moves it afterwards. At
        // the end the difference is 0, which signals the end of the stream.
        const std::uint64_t n = std::min({count, piece_, total_ - Offset()});
        for (std::uint64_t i = 0; i < n; ++i)
            buffer[i] = byteAt(Offset() + i);
        return n;
    }

private:
    std::uint64_t total_;
    std::uint64_t piece_;
};

// A short read is not the end: only a count of 0 stops the loop, and just the bytes received are
// appended.
std::string readAll(const StreamPtr& stream, std::uint64_t chunk)
{
    std::string out;
    std::string buffer(chunk, '\0');
    while (std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), chunk))
        out.append(buffer.data(), n);
    return out;
}

TEST(InputStream, ReadClampsToTheSizeAndSignalsEachRead)
{
    struct Case {
        const char* name;
        bool knownSize;
        std::uint64_t total;
        std::vector<std::uint64_t> reads;
        std::vector<std::uint64_t> results;
        // What ReadImpl was asked for after clamping. In "at the end" the request for 100 becomes
        // 6, and the last one does not reach ReadImpl at all. With an unknown size, 100 and 7 pass
        // unchanged, and the read that finds the end still signals.
        std::vector<std::uint64_t> implCounts;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> signals;
    };
    const std::uint64_t unknown = InputStream::UnknownSize;
    const Case cases[] = {
        {"count 0", true, 10, {0}, {0}, {}, {}},
        {"count above the size", true, 10, {100}, {10}, {10}, {{10, 10}}},
        {"at the end", true, 10, {4, 100, 5}, {4, 6, 0}, {4, 6}, {{4, 10}, {10, 10}}},
        {"empty", true, 0, {5}, {0}, {}, {}},
        {"unknown size passes counts through", false, 10, {100, 7, 0}, {10, 0, 0}, {100, 7},
         {{10, unknown}, {10, unknown}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = boost::shared_ptr<ScriptedSource>(new ScriptedSource(c.total, c.knownSize));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> signals;
        source->progress.connect([&](std::uint64_t offset, std::uint64_t size) { signals.emplace_back(offset, size); });
        char buffer[128];
        std::vector<std::uint64_t> results;
        for (std::uint64_t count : c.reads)
            results.push_back(InputStream::readInterruptible(*source, buffer, count));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(source->counts, c.implCounts);
        EXPECT_EQ(signals, c.signals);
    }
}

TEST(InputStream, InterruptedReadLeavesTheStreamAsItWas)
{
    auto source = boost::shared_ptr<ScriptedSource>(new ScriptedSource(10, true));
    int signals = 0;
    source->progress.connect([&](std::uint64_t, std::uint64_t) { ++signals; });
    bool interrupted = false;
    // The worker needs its own thread object, which is assigned only after the thread has started,
    // so it spins until the pointer is published.
    std::atomic<boost::thread*> self{nullptr};
    boost::thread worker([&] {
        while (!self.load())
            boost::this_thread::yield();
        // This only leaves a request; it takes effect at the next interruption point, which must
        // lie inside readInterruptible, before ReadImpl is called.
        self.load()->interrupt();
        char buffer[10];
        try {
            InputStream::readInterruptible(*source, buffer, 10);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // Releases the worker; without this store the join would wait forever.
    self = &worker;
    worker.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(source->counts.empty());
    EXPECT_EQ(source->Offset(), 0u);
    EXPECT_EQ(signals, 0);
}

TEST(BufferStream, WithoutDataIsEmpty)
{
    // A null pointer overrides the stated length of 100, so nothing is read through it.
    const StreamPtr stream = BufferStream::New(nullptr, 100);
    char buffer[4];
    EXPECT_EQ(stream->Size(), 0u);
    EXPECT_EQ(InputStream::readInterruptible(stream, buffer, sizeof buffer), 0u);
}

// Every test runs with its own temporary folder, so the spill files it leaves can be counted.
class CachedInputStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-streams-XXXXXX").string();
        // mkdtemp fills in the pattern in place, so the folder's name can be taken only after the
        // call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        if (const char* old = std::getenv("TMPDIR"))
            oldTmp_ = old;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }

    void TearDown() override
    {
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(folder_);
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string folder_;
    // Empty means TMPDIR was not set, which TearDown restores by unsetting it rather than by
    // giving it an empty value.
    std::optional<std::string> oldTmp_;
};

TEST_F(CachedInputStreamTest, KnownSizeSourceIsReturnedItself)
{
    const StreamPtr source(new ScriptedSource(1000, true));
    // The same pointer must come back: a source that knows its size needs no copy.
    EXPECT_EQ(CachedInputStream::New(source), source);
}

TEST_F(CachedInputStreamTest, CopiesTheSourceInMemoryThenInOneSpillFile)
{
    struct Case {
        const char* name;
        std::uint64_t total;
        std::uint64_t piece;
        bool spills;
    };
    const std::uint64_t chunk = 65536;
    // The limit is tested against what is already held, before a piece is added. With four chunks
    // (262144 bytes) held, the fifth still goes to memory; with five held, the sixth moves the
    // copy to a file.
    const Case cases[] = {
        {"empty", 0, chunk, false},
        {"one byte", 1, chunk, false},
        {"five full chunks", 5 * chunk, chunk, false},
        {"a sixth chunk", 5 * chunk + 1, chunk, true},
        {"many chunks", 40 * chunk + 123, chunk, true},
        // 263 pieces of 1000 bytes pass the limit; only a piece after them moves the copy.
        {"short pieces up to past the limit", 263000, 1000, false},
        {"short pieces and one more byte", 263001, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ScriptedSource::Unknown(c.total, c.piece);
        StreamPtr cached = CachedInputStream::New(source);
        ASSERT_NE(cached, source);
        // New has read the source to its end, in 64 KiB pieces.
        EXPECT_EQ(source->Offset(), c.total);
        // A full chunk is requested each time, even from a source that returns only 1000 bytes.
        for (std::uint64_t count : source->counts)
            EXPECT_EQ(count, chunk);
        EXPECT_EQ(cached->Size(), c.total);
        EXPECT_EQ(cached->Offset(), 0u);

        const std::vector<std::string> spilled = files();
        if (c.spills) {
            ASSERT_EQ(spilled.size(), 1u);
            // GetTempFileNameW keeps the prefix's first three characters.
            EXPECT_EQ(spilled[0].substr(0, 3), "str");
            // The copy may hold private data, so only the owner may read or write the file.
            EXPECT_EQ(fs::status(fs::path(folder_) / spilled[0]).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        } else {
            EXPECT_TRUE(spilled.empty());
        }

        std::uint64_t lastOffset = 0;
        // The cached stream knows its size, so its signals carry the real total although the
        // source could not give one.
        cached->progress.connect([&](std::uint64_t offset, std::uint64_t size) {
            EXPECT_EQ(size, c.total);
            lastOffset = offset;
        });
        // 50000 does not divide the 64 KiB chunk, so reads cross chunk borders. Comparing inside
        // EXPECT_TRUE keeps megabytes of data out of a failure message.
        EXPECT_TRUE(readAll(cached, 50000) == expectedBytes(c.total));
        EXPECT_EQ(lastOffset, c.total);
        // Drops the last reference, which must remove the spill file.
        cached.reset();
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(CachedInputStreamTest, AnAbandonedCopyLeavesNoSpillFile)
{
    struct Case {
        const char* name;
        bool interrupt;
    };
    for (const Case& c : {Case{"source error", false}, Case{"interruption", true}}) {
        SCOPED_TRACE(c.name);
        bool failedAsExpected = false;
        std::atomic<boost::thread*> self{nullptr};
        boost::thread worker([&] {
            while (!self.load())
                boost::this_thread::yield();
            auto source = ScriptedSource::Unknown(20 * 65536);
            // The eighth read comes after the move to the spill file.
            source->hookAt = 8;
            // The interruption is only requested during the eighth read, which still delivers its
            // bytes; the copy stops at a later interruption point, with the offset at 8 chunks.
            // The other hook throws out of the read itself.
            if (c.interrupt)
                source->hook = [&] { self.load()->interrupt(); };
            else
                source->hook = [] { throw std::runtime_error("source failed"); };
            try {
                CachedInputStream::New(source);
            } catch (const boost::thread_interrupted&) {
                failedAsExpected = c.interrupt && source->Offset() == 8 * 65536;
            } catch (const std::runtime_error&) {
                failedAsExpected = !c.interrupt;
            }
        });
        self = &worker;
        worker.join();
        EXPECT_TRUE(failedAsExpected);
        EXPECT_TRUE(files().empty());
    }
}

// A spill file that cannot grow: the copy runs in a child process whose file-size limit makes the
// write fail (EFBIG, reported like a full disk) after the given number of bytes. A real failing
// write, with no privileges or special file system needed.
TEST_F(CachedInputStreamTest, AFailedSpillWriteRaisesAndRemovesTheFile)
{
    struct Case {
        const char* name;
        // Five chunks in memory are 327680 bytes, so 300000 fails during the move. With 600000 the
        // move fits and nine chunks (589824 bytes) can be written, but the tenth cannot.
        rlim_t limit;
    } cases[] = {
        {"while moving the memory copy", 300000},
        {"while adding a later chunk", 600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit applies to a whole process and an unprivileged one cannot raise its hard limit
        // again, so it is set in a child.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal ends the process; ignored, it lets the write return an error
            // instead.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(10);
            // Stays 11 if nothing is thrown. The child leaves through _exit on each path, so it
            // does not run the fixture's TearDown or the parent's exit handlers.
            int status = 11;
            try {
                CachedInputStream::New(ScriptedSource::Unknown(40 * 65536));
            } catch (const Sync::EStorage::NoSpace& error) {
                status = error.code == 112 ? 0 : 12;
            } catch (...) {
                status = 13;
            }
            ::_exit(status);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: no error, 12: other code, 13: other error";
        // A named file outlives its process, so an empty folder shows that handling the error
        // removed it.
        EXPECT_TRUE(files().empty());
    }
}

} // namespace
