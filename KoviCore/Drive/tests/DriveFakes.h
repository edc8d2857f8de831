/*
 * Lets drive tests play the driver's side of the request path: a test queues a record's bytes, the
 * code under test fetches them with wait and read, and its write or reset becomes an outcome the
 * test can wait for. Each fake guards its records with a mutex of its own, because the test and
 * the threads it watches use the fake at once, and accessors hand out copies. The request device
 * and the recording handler also signal a condition variable, so tests wait for a state instead of
 * sleeping. A failure cue has to be set before the command it is meant for.
 */
#pragma once
// Stand-ins for the redirector in the drive tests: a request device with a queue the test fills,
// a control device and drive mounts that record what they are asked, each able to fail on cue;
// a builder of request records; a handler that records its calls and can hold a request until
// released; and a capture of the process log.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KoviCore/Drive/KoviRequestHandler.h"
#include "KoviCore/Drive/RedirectorDevices.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace DriveTest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The request device: queued requests get 64-bit identifiers above 2^32, so that an identifier
// cut to 32 bits anywhere shows.
class FakeRequestDevice : public Drive::RequestDevice {
public:
    struct Reply {
        std::uint64_t id = 0;
        Bytes bytes;
    };

    // Identifier and body are stored under one lock, so a waiter woken here finds both. The test
    // keeps the returned identifier for replyTo and resetsOf.
    std::uint64_t queue(Bytes body)
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // Counts up from 0x100000001. Cut to 32 bits the first would be 1, which is no key of
        // bodies_, so read would throw instead of quietly serving another request.
        const std::uint64_t id = nextId_++;
        queued_.push_back(id);
        bodies_[id] = std::move(body);
        changed_.notify_all();
        return id;
    }

    DWORD wait(Drive::ChannelHeader& header) override
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        // Counted and signalled before the cue and before blocking, so waitForWaits sees the
        // thread arrive even if it then sleeps for good.
        ++waits_;
        changed_.notify_all();
        // The cue is served before the queue is looked at: a queued request stays where it is and
        // the next wait delivers it.
        if (failWait_) {
            const DWORD error = *failWait_;
            failWait_.reset();
            return error;
        }
        // An interruption point, as a real device's wait is one through the listen thread's stop.
        changed_.wait(lock, [this] { return cancelled_ || !queued_.empty(); });
        // Cancelling wins over a queued request, which keeps its place until resumeWaits and
        // another wait.
        if (cancelled_)
            return ERROR_OPERATION_ABORTED;
        // Only the identifier leaves the queue; the body stays in bodies_ for read. bodyLength
        // tells the caller how large a buffer to bring.
        header.id = queued_.front();
        queued_.pop_front();
        header.bodyLength = static_cast<std::uint32_t>(bodies_[header.id].size());
        return ERROR_SUCCESS;
    }
    // The flag stays set, so waits that begin later are aborted too, until resumeWaits clears it.
    void cancelWaits() override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // Nobody needs waking here: clearing the flag cannot make the condition of a blocked wait
    // true.
    void resumeWaits() override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        cancelled_ = false;
    }

    DWORD read(std::uint64_t id, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        ++reads_;
        // A failing read is counted in reads_ but leaves buffer and received untouched.
        if (failRead_) {
            const DWORD error = *failRead_;
            failRead_.reset();
            return error;
        }
        // at() throws std::out_of_range for an identifier that was never queued, so a wrong one
        // cannot pass for an empty body.
        const Bytes& body = bodies_.at(id);
        // The smaller of buffer and body is copied: a length of 16 against a 40-byte body gives
        // 16, still with ERROR_SUCCESS.
        received = static_cast<std::uint32_t>(std::min<std::size_t>(length, body.size()));
        // The call still succeeds, so the caller can tell only from received: 16 becomes 15. An
        // empty body stays at 0, where subtracting would wrap round to 4294967295.
        if (shortRead_) {
            shortRead_ = false;
            received = received ? received - 1 : 0;
        }
        std::memcpy(buffer, body.data(), received);
        return ERROR_SUCCESS;
    }
    DWORD write(std::uint64_t id, const std::uint8_t* data, std::uint32_t length) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // A write that fails leaves no reply and is no outcome for waitForOutcomes.
        if (failWrite_) {
            const DWORD error = *failWrite_;
            failWrite_.reset();
            return error;
        }
        // The bytes are copied, so the caller may reuse its buffer at once. A second answer to the
        // same identifier becomes an entry of its own and counts again.
        replies_.push_back({id, Bytes(data, data + length)});
        changed_.notify_all();
        return ERROR_SUCCESS;
    }
    DWORD reset(std::uint64_t id) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // Counted before the cue is looked at: unlike a failed write, a failed reset is still an
        // outcome.
        ++resets_[id];
        changed_.notify_all();
        if (failReset_) {
            const DWORD error = *failReset_;
            failReset_.reset();
            return error;
        }
        return ERROR_SUCCESS;
    }

    // Cues: the next command of the kind fails with the error (a read: returns a body one byte short).
    void failNextWait(DWORD error) { boost::lock_guard<boost::mutex> lock(mutex_); failWait_ = error; }
    void failNextRead(DWORD error) { boost::lock_guard<boost::mutex> lock(mutex_); failRead_ = error; }
    void shortenNextRead() { boost::lock_guard<boost::mutex> lock(mutex_); shortRead_ = true; }
    void failNextWrite(DWORD error) { boost::lock_guard<boost::mutex> lock(mutex_); failWrite_ = error; }
    void failNextReset(DWORD error) { boost::lock_guard<boost::mutex> lock(mutex_); failReset_ = error; }

    // True once count requests have been answered or reset.
    bool waitForOutcomes(std::size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        // timed_wait tests the condition first and again at the deadline, so a count already
        // reached returns true at once and a timeout returns false.
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changed_.timed_wait(lock, boost::posix_time::milliseconds(timeout.count()),
                                 [&] { return outcomes() >= count; });
    }
    // True once the device has been asked to wait count times.
    bool waitForWaits(int count, std::chrono::milliseconds timeout = 5000ms)
    {
        // The count runs from the device's creation: to see the listen thread come back after its
        // first request, a test asks for 2, not 1.
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changed_.timed_wait(lock, boost::posix_time::milliseconds(timeout.count()), [&] { return waits_ >= count; });
    }

    std::vector<Reply> replies() const { boost::lock_guard<boost::mutex> lock(mutex_); return replies_; }
    // Gives the first reply of that identifier. nullopt means none was written, which an empty
    // Bytes could not be told from.
    std::optional<Bytes> replyTo(std::uint64_t id) const
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (const auto& reply : replies_) {
            if (reply.id == id)
                return reply.bytes;
        }
        return std::nullopt;
    }
    int resetsOf(std::uint64_t id) const
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        const auto found = resets_.find(id);
        return found == resets_.end() ? 0 : found->second;
    }
    int reads() const { boost::lock_guard<boost::mutex> lock(mutex_); return reads_; }
    int waits() const { boost::lock_guard<boost::mutex> lock(mutex_); return waits_; }

private:
    // Runs with mutex_ already held and must not lock it, as boost::mutex is not recursive.
    // Replies to two requests and two resets of a third make 4.
    std::size_t outcomes() const
    {
        std::size_t count = replies_.size();
        for (const auto& entry : resets_)
            count += static_cast<std::size_t>(entry.second);
        return count;
    }

    mutable boost::mutex mutex_;
    // Shared by the thread waiting for requests and by tests waiting for outcomes or waits. That
    // is why changes use notify_all: notify_one might wake a thread whose condition has not
    // changed.
    boost::condition_variable changed_;
    std::uint64_t nextId_ = 0x100000001ULL;
    // Identifiers wait has not handed out yet, oldest first.
    std::deque<std::uint64_t> queued_;
    // Bodies are never erased, so a request can be read again after it has left the queue.
    std::map<std::uint64_t, Bytes> bodies_;
    bool cancelled_ = false;
    int waits_ = 0;
    int reads_ = 0;
    // Empty means no cue. The command that uses a cue clears it, so one setting gives one failure.
    std::optional<DWORD> failWait_, failRead_, failWrite_, failReset_;
    bool shortRead_ = false;
    std::vector<Reply> replies_;
    std::map<std::uint64_t, int> resets_;
};

// ---------------------------------------------------------------------------------------------
class FakeControlDevice : public Drive::ControlDevice {
public:
    // start and stop have no cue: they answer with record's constant ERROR_SUCCESS.
    DWORD start() override { return record(L"start", L""); }
    DWORD stop() override { return record(L"stop", L""); }
    DWORD addConnection(const std::wstring& devicePath) override
    {
        // The cue is taken and cleared first, but the call is recorded whether or not it fails, so
        // calls() lists attempts.
        const DWORD error = failAdd;
        failAdd = ERROR_SUCCESS;
        record(L"add", devicePath);
        return error;
    }
    DWORD removeConnection(const std::wstring& devicePath) override
    {
        const DWORD error = failRemove;
        record(L"remove", devicePath);
        return error;
    }

    std::vector<std::wstring> calls() const
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return calls_;
    }

    // The next addConnection fails; every removeConnection fails while set.
    std::atomic<DWORD> failAdd{ERROR_SUCCESS};
    // Atomic because the test sets the cues without taking mutex_ while another thread may be
    // calling in.
    std::atomic<DWORD> failRemove{ERROR_SUCCESS};

private:
    // An empty path adds no trailing blank: start is recorded as "start", an added connection as
    // "add " followed by its path.
    DWORD record(const std::wstring& what, const std::wstring& path)
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        calls_.push_back(path.empty() ? what : what + L" " + path);
        return ERROR_SUCCESS;
    }

    mutable boost::mutex mutex_;
    std::vector<std::wstring> calls_;
};

// Drive names compared without case, as DOS device names are.
class FakeDriveMounts : public Drive::DriveMounts {
public:
    DWORD query(const std::wstring& drive, std::wstring& target) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // Checked before the lookup, so the cue hides a mount that exists. On either failure
        // target keeps its old value.
        if (failQuery != ERROR_SUCCESS)
            return failQuery;
        const auto found = mounts_.find(key(drive));
        if (found == mounts_.end())
            return ERROR_FILE_NOT_FOUND;
        target = found->second;
        return ERROR_SUCCESS;
    }
    DWORD define(const std::wstring& drive, const std::wstring& devicePath) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        // A failed define leaves the table alone, while a successful one replaces an earlier
        // target of the drive without complaint.
        if (failDefine != ERROR_SUCCESS)
            return failDefine;
        mounts_[key(drive)] = devicePath;
        return ERROR_SUCCESS;
    }
    DWORD remove(const std::wstring& drive, const std::wstring& devicePath) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (failRemove != ERROR_SUCCESS)
            return failRemove;
        const auto found = mounts_.find(key(drive));
        // The target must match as well, and with its case, unlike the drive name: a caller naming
        // another device path cannot take the mount away.
        if (found == mounts_.end() || found->second != devicePath)
            return ERROR_FILE_NOT_FOUND;
        mounts_.erase(found);
        return ERROR_SUCCESS;
    }
    // Removes the drive whatever it points to, and failRemove has no effect here. erase returns 0
    // or 1, which picks the answer.
    DWORD removeAny(const std::wstring& drive) override
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return mounts_.erase(key(drive)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }

    // Keys come back in upper case: a drive defined as "k:" is listed as "K:".
    std::map<std::wstring, std::wstring> mounts() const
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return mounts_;
    }
    // Places a mount directly, so it works even while failDefine is set.
    void set(const std::wstring& drive, const std::wstring& target)
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        mounts_[key(drive)] = target;
    }

    // These three are not used up by a call: each stays in force until the test sets it back to
    // ERROR_SUCCESS.
    DWORD failQuery = ERROR_SUCCESS;
    DWORD failDefine = ERROR_SUCCESS;
    DWORD failRemove = ERROR_SUCCESS;

private:
    // Takes its argument by value and changes that copy. All access to mounts_ goes through here,
    // so "k:" and "K:" are one entry.
    static std::wstring key(std::wstring drive)
    {
        for (auto& c : drive)
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        return drive;
    }

    mutable boost::mutex mutex_;
    std::map<std::wstring, std::wstring> mounts_;
};

// ---------------------------------------------------------------------------------------------
// A request record of the type in bytes of its own, header set.
template <class Record>
struct Built {
    // The vector starts out zeroed, so fields a builder does not set read as 0. Records with a
    // variable part must pass their full size, since nothing grows the buffer later.
    explicit Built(std::uint32_t userId, std::size_t size = Record::MinimumLength) : bytes(size)
    {
        record().setType(Record::Type);
        record().setUserId(userId);
    }
    // Makes a new view on each call. Its setters write into bytes, which is what the builders
    // return, so a view must not outlive this object.
    Record record() { return Record(std::span<std::uint8_t>(bytes)); }

    Bytes bytes;
};

inline Bytes closeFile(std::uint32_t userId, std::uint32_t handle)
{
    Built<KOVI_RQP_CLOSEFILE> built(userId);
    built.record().setHandle(handle);
    return built.bytes;
}

inline Bytes readFile(std::uint32_t userId, std::uint32_t handle, std::uint64_t offset, std::uint32_t length)
{
    Built<KOVI_RQP_READFILE> built(userId);
    built.record().setHandle(handle);
    built.record().setOffset(offset);
    built.record().setLength(length);
    return built.bytes;
}

inline Bytes writeFile(std::uint32_t userId, std::uint32_t handle, std::uint64_t offset, const Bytes& data)
{
    // The size comes from the data's length before any field is set, because setData writes into
    // room that must already be there.
    Built<KOVI_RQP_WRITEFILE> built(userId, KOVI_RQP_WRITEFILE::sizeFor(data.size()));
    built.record().setHandle(handle);
    built.record().setOffset(offset);
    built.record().setData(data);
    return built.bytes;
}

inline Bytes createFile(std::uint32_t userId, const std::wstring& path, std::uint32_t disposition = 1,
                        std::uint32_t options = 0)
{
    Built<KOVI_RQP_CREATEFILE> built(userId, KOVI_RQP_CREATEFILE::sizeFor(path));
    // Access and sharing are the same in each record built here; a test varies the path,
    // disposition and options.
    built.record().setDesiredAccess(0x00120089);
    built.record().setShareAccess(3);
    built.record().setCreateDisposition(disposition);
    built.record().setCreateOptions(options);
    built.record().setPath(path);
    return built.bytes;
}

// bufferSize is signed here, unlike in queryVolume and queryDir, so a test can also build a
// negative size.
inline Bytes queryFile(std::uint32_t userId, std::uint32_t informationClass, std::int32_t bufferSize,
                       const std::wstring& path)
{
    Built<KOVI_RQP_QUERYFILE> built(userId, KOVI_RQP_QUERYFILE::sizeFor(path));
    built.record().setFileInformationClass(informationClass);
    built.record().setBufferSize(bufferSize);
    built.record().setPath(path);
    return built.bytes;
}

inline Bytes queryVolume(std::uint32_t userId, std::uint32_t informationClass, std::uint32_t bufferSize)
{
    Built<KOVI_RQP_QUERYVOLUME> built(userId);
    built.record().setFsInformationClass(informationClass);
    built.record().setBufferSize(bufferSize);
    built.record().setDeviceType(0x14);
    return built.bytes;
}

inline Bytes setFileInfo(std::uint32_t userId, std::uint32_t informationClass, const std::wstring& path,
                         const Bytes& information)
{
    // Path and information share the record's variable part, so both lengths go into the size.
    Built<KOVI_RQP_SETFILEINFO> built(userId, KOVI_RQP_SETFILEINFO::sizeFor(path, information.size()));
    built.record().setFileInformationClass(informationClass);
    built.record().setPath(path);
    built.record().setInformation(information);
    return built.bytes;
}

inline Bytes queryDir(std::uint32_t userId, std::uint32_t bufferSize, const std::wstring& path,
                      const std::wstring& pattern, std::uint32_t informationClass = 1)
{
    Built<KOVI_RQP_QUERYDIR> built(userId, KOVI_RQP_QUERYDIR::sizeFor(path, pattern));
    built.record().setBufferSize(bufferSize);
    built.record().setFileInformationClass(informationClass);
    built.record().setPath(path);
    built.record().setPattern(pattern);
    return built.bytes;
}

// The 32-bit little-endian value at an offset of bytes.
inline std::uint32_t u32At(const Bytes& bytes, std::size_t at)
{
    // at() throws if fewer than four bytes follow the offset. The top byte is widened to unsigned
    // before the shift, as shifting a value from 0x80 up by 24 would not fit an int. Bytes 78 56
    // 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                      static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}

// ---------------------------------------------------------------------------------------------
// Records each call as "<operation> <uid the thread acts as>"; a read answers `readBytes` bytes of
// 0xAB. While `hold` is set, an operation waits (interruptibly) until release().
class RecordingHandler : public KoviRequestHandler {
public:
    void CloseFile(const KOVI_RQP_CLOSEFILE&, KOVI_RSP_CLOSEFILE&) override { enter(L"CloseFile"); }
    void CreateFileW(const KOVI_RQP_CREATEFILE&, KOVI_RSP_CREATEFILE& response) override
    {
        // enter comes first, so a held request leaves its response unfilled until release, and an
        // interrupted one never fills it.
        enter(L"CreateFileW");
        response.setCreateAction(1);
    }
    void QueryDir(const KOVI_RQP_QUERYDIR&, KOVI_RSP_QUERYDIR&) override { enter(L"QueryDir"); }
    void QueryFile(const KOVI_RQP_QUERYFILE&, KOVI_RSP_QUERYFILE&) override { enter(L"QueryFile"); }
    void QueryVolume(const KOVI_RQP_QUERYVOLUME&, KOVI_RSP_QUERYVOLUME&) override { enter(L"QueryVolume"); }
    void ReadFile(const KOVI_RQP_READFILE&, KOVI_RSP_READFILE& response) override
    {
        enter(L"ReadFile");
        auto data = response.data();
        // The fill stops at the end of the response's room, while the count reported below is
        // readBytes itself: with readBytes 10 and room for 4, four bytes are set and 10 is
        // reported.
        std::memset(data.data(), 0xAB, std::min<std::size_t>(readBytes, data.size()));
        response.setBytesRead(readBytes);
    }
    void WriteFile(const KOVI_RQP_WRITEFILE& request, KOVI_RSP_WRITEFILE& response) override
    {
        enter(L"WriteFile");
        response.setBytesWritten(request.length());
    }
    void SetFileInfo(const KOVI_RQP_SETFILEINFO&, KOVI_RSP_SETFILEINFO&) override { enter(L"SetFileInfo"); }
    // Takes a bare handle instead of a record, but is recorded and held like the other operations.
    NTSTATUS FlushFile(std::uint32_t) override
    {
        enter(L"FlushFile");
        return 0;
    }

    std::vector<std::wstring> calls() const
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        return calls_;
    }
    // True once count operations have begun.
    bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        // An operation is recorded before it blocks on the hold, so this turns true while the
        // request is still being held.
        boost::unique_lock<boost::mutex> lock(mutex_);
        return changed_.timed_wait(lock, boost::posix_time::milliseconds(timeout.count()),
                                 [&] { return calls_.size() >= count; });
    }
    void holdRequests()
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        hold_ = true;
    }
    // Wakes all held operations together, not one at a time.
    void release()
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    int interrupted() const { return interrupted_.load(); }

    // Not guarded by mutex_, so it is to be set before a read can arrive.
    std::uint32_t readBytes = 0;

private:
    void enter(const wchar_t* operation)
    {
        // Asked on the calling thread, so the entry shows the identity the worker had taken on for
        // this request.
        const Platform::Identity user = Platform::CurrentThreadIdentity();
        boost::unique_lock<boost::mutex> lock(mutex_);
        calls_.push_back(std::wstring(operation) + L" " + std::to_wstring(user ? user->uid : -1));
        changed_.notify_all();
        // The wait is a Boost interruption point, but it is entered only while hold_ is set. An
        // interruption is counted and then thrown on, so the worker's own handling of it still
        // runs.
        try {
            changed_.wait(lock, [this] { return !hold_; });
        } catch (const boost::thread_interrupted&) {
            ++interrupted_;
            throw;
        }
    }

    mutable boost::mutex mutex_;
    boost::condition_variable changed_;
    std::vector<std::wstring> calls_;
    bool hold_ = false;
    std::atomic<int> interrupted_{0};
};

// ---------------------------------------------------------------------------------------------
// The process log goes to a file of the test's own for the fixture's life.
class LogCapture {
public:
    // The file is switched before the level, and the destructor restores the level before the
    // file, so nothing logged at level 0 lands outside the test's folder.
    LogCapture()
    {
        logger().setFileName((folder_.path() / "CoreLog%s.log").wstring());
        previousLevel_ = logger().level();
        logger().setLevel(0);
    }
    // The level goes back to what it was, while the file name returns to a fixed default: the
    // earlier name is not saved.
    ~LogCapture()
    {
        logger().setLevel(previousLevel_);
        logger().setFileName(L"default%s.log");
    }

    // Decodes the log as UTF-16, low byte first: 41 00 becomes 0x0041, and an odd last byte is
    // dropped. The casts to unsigned char matter, as a signed 0xE9 would spread its sign over the
    // high byte.
    std::wstring text() const
    {
        const std::string bytes = KoviTest::readBytes(folder_.path() / "CoreLog.log");
        std::u16string units;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Platform::Utf16ToWide(units);
    }
    bool contains(const std::wstring& part) const { return text().find(part) != std::wstring::npos; }

private:
    static KoviUtils::DebugLogger& logger() { return KoviUtils::DebugLogger::instance(); }

    // Members are destroyed after the destructor's body, so the logger has left this folder before
    // the folder goes.
    KoviTest::TestFolder folder_;
    int previousLevel_ = 1;
};

// A name for a shared memory object of this test alone.
inline std::string uniqueSharedName(const char* what)
{
    // The process number keeps test programs running side by side apart, the counter keeps calls
    // within one program apart. The leading slash is the portable form of a POSIX shared memory
    // name.
    static std::atomic<int> counter{0};
    return "/kovi-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + what;
}

} // namespace DriveTest
