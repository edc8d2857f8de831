// Remote file transfers against the reference storage service, run in-process. The client talks
// to a front service that records each request and hands it to the real one behind it, so that a
// test can check both what went over the wire and what the service stored.

#include "KoviCore/Remote/RemoteFile.h"

#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Remote/RateBucket.h"
#include "KoviCore/Remote/ResponseStream.h"
#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/TickCount.h"
#include "Tools/StorageServer/TestCertificates.h"
#include "Tools/StorageServer/tests/TestServer.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using StorageServer::Auth;
namespace FaultKind = StorageServer::FaultKind;
using StorageServer::FaultRule;
using StorageServer::HeaderList;
using StorageServer::Request;
using StorageServer::Response;
using StorageServer::Testing::TestServer;
using Sync::RemoteStorage;
using FilePtr = boost::shared_ptr<Sync::Storage::File>;
using StreamPtr = boost::shared_ptr<const InputStream>;

// The largest count there is. A read with it asks for an open range such as "bytes=4096-", or
// sends no Range header when it starts at 0.
constexpr std::uint64_t ToTheEnd = ~std::uint64_t(0);
constexpr DWORD ReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

// Each call seeds its own generator, so the bytes depend on size and seed alone and not on what
// ran before. Contents that must differ need different seeds.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Reads chunks of up to 64 KB until a read returns 0. Errors from the stream reach the caller, and
// the interruptible read lets a waiting thread be stopped, which the limiter test needs.
std::string readAll(const StreamPtr& stream)
{
    std::string out;
    std::string buffer(65536, '\0');
    while (std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), buffer.size()))
        out.append(buffer.data(), n);
    return out;
}

StreamPtr bytesStream(const std::string& bytes)
{
    return BufferStream::New(bytes.data(), bytes.size());
}

// The milliseconds stay zero, so the time survives the trip through an HTTP date, which carries
// whole seconds, and can be compared exactly with what the service reports.
Timestamp utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    return Timestamp(time);
}

// Builds a rule for RecordingService::faults(). What status and bytes mean depends on the kind:
// EarlyReply is used with 423 and 65536, CutBody with 100 bytes and a status of 0.
FaultRule fault(int kind, const std::string& method, int status, std::uint64_t bytes)
{
    FaultRule rule;
    rule.kind = kind;
    rule.method = method;
    rule.status = status;
    rule.bytes = bytes;
    return rule;
}

// A request as the service received it, and the size of the body it answered with.
struct Seen {
    std::string method;
    std::string path;
    HeaderList headers;
    // Stays 0 until the service behind has answered; forward() fills it in afterwards.
    std::uint64_t replyBytes = 0;
};

// The reference service behind a recording front. Faults go on the front (they act on the
// connection); accounts and files are the service's.
class RecordingService {
public:
    // Each verb the client may use gets the same forwarding handler. The front asks for no
    // credentials of its own, so the service behind is the one to check them and its answer
    // reaches the client.
    RecordingService()
    {
        for (const char* verb : {"GET", "PUT", "SIGNATURE", "DELTA", "FILEPATCH", "PROPFIND", "PROPPATCH", "HEAD",
                                 "MKCOL", "DELETE", "MOVE", "OPTIONS"})
            front_.server().handle(verb, [this](Request& request, Response& response) { forward(request, response); },
                                   Auth::None);
    }

    TestServer& service() { return back_; }
    StorageServer::FaultRegistry& faults() { return front_.server().faults(); }
    std::string url() const { return front_.url(); }

    // Returns copies taken under the lock, so a test can go through them while the front's threads
    // record more. An empty method selects every request.
    std::vector<Seen> seen(const std::string& method = {})
    {
        std::lock_guard lock(mutex_);
        std::vector<Seen> result;
        for (const Seen& s : seen_)
            if (method.empty() || s.method == method)
                result.push_back(s);
        return result;
    }
    // Gives an empty Seen when no such request was recorded.
    Seen last(const std::string& method)
    {
        std::vector<Seen> all = seen(method);
        return all.empty() ? Seen{} : all.back();
    }
    // Lets a test show that a later step sends nothing. Call it only while no request is under
    // way, because forward() holds an index into this list across the dispatch.
    void forget()
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    // Puts a file on the service the way another client would.
    void store(const std::string& path, const std::string& bytes)
    {
        // Goes straight to the service behind, so the request is not recorded and does not disturb
        // checks on seen(). The expected 201 means the path must be new: writing over a file is
        // answered with 200.
        ASSERT_EQ(back_.request("PUT", path, {{"Content-Length", std::to_string(bytes.size())}}, bytes).status, 201);
    }
    // Reads the service's copy from disk, without the client. A missing file also reads as an
    // empty string, so checking for an empty file takes an extra look at whether it exists.
    std::string contentOf(const std::string& path)
    {
        std::ifstream in(back_.treeOf(TestServer::alice) / path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Registers the account again under the same name and password, so that only the limit
    // differs.
    void setQuota(std::uint64_t bytes)
    {
        back_.server().accounts().addOrUpdate({TestServer::alice.name, TestServer::alice.password, bytes});
    }

private:
    void forward(Request& request, Response& response)
    {
        // The request is recorded before it is dispatched, and the lock is released meanwhile so
        // that other requests and seen() need not wait. An index is kept rather than a reference,
        // because another request may make the vector reallocate.
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            index = seen_.size();
            seen_.push_back({request.method, request.path, request.headers});
        }
        back_.server().dispatch(request, response);
        std::lock_guard lock(mutex_);
        // A reply served from a file has its length in fileLength, any other in its body.
        seen_[index].replyBytes = response.file ? response.fileLength : response.body.size();
    }

    TestServer back_;
    TestServer front_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

struct RemoteFileTest : ::testing::Test {
    RemoteFileTest()
        : storage(RemoteStorage::New(Platform::Utf8ToWide(service.url()), Platform::Utf8ToWide(TestServer::alice.name),
                                     Platform::Utf8ToWide(TestServer::alice.password), L"client-1"))
    {
    }

    // With both times left out, the file sends neither a time to store nor a time condition.
    FilePtr open(const std::wstring& path, DWORD access, DWORD disposition, Timestamp newModified = {},
                 Timestamp expectedModified = {})
    {
        return storage->OpenFileObject(UnixPath(path), access, FILE_SHARE_READ, disposition, Sync::PosixReadOnlyNone,
                                       newModified, expectedModified);
    }

    // Declared before the storage, whose constructor needs the URL. That URL is the front's, so
    // what the client sends gets recorded.
    RecordingService service;
    boost::shared_ptr<RemoteStorage> storage;
};

// ---- Ranged reads ----------------------------------------------------------------------------

TEST_F(RemoteFileTest, ReadsRangesFromTheOffset)
{
    const std::string content = randomBytes(10000, 1);
    service.store("/a.bin", content);
    struct Case {
        std::uint64_t offset;
        std::uint64_t count;
        const char* range; // null: no Range header
        std::uint64_t expectedLength;
    };
    // Count and length differ where the file ends first: from 4096 to the end leaves 5904 bytes,
    // and 100 bytes asked at 9990 give the last 10, although the Range header still names byte
    // 10089.
    const Case cases[] = {
        {0, 100, "bytes=0-99", 100},
        {4096, ToTheEnd, "bytes=4096-", 10000 - 4096},
        {0, ToTheEnd, nullptr, 10000},
        {9990, 100, "bytes=9990-10089", 10}, // past the end: what there is
        {5000, 1, "bytes=5000-5000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
        // A new file object for each case, so that no offset or time carries over from the one
        // before.
        FilePtr file = open(L"a.bin", FILE_GENERIC_READ, OPEN_EXISTING);
        file->Reset(c.offset);
        StreamPtr stream = file->Read(c.count);
        // The offset moves by the announced length before the body is read.
        EXPECT_EQ(file->Offset(), c.offset + c.expectedLength);
        EXPECT_EQ(stream->Size(), c.expectedLength);
        EXPECT_EQ(readAll(stream), content.substr(c.offset, c.expectedLength));
        const Seen get = service.last("GET");
        // A whole file from offset 0 is asked for without a Range header, which an open range
        // "bytes=0-" would also break.
        EXPECT_EQ(get.headers.has("Range"), c.range != nullptr);
        if (c.range) {
            EXPECT_EQ(get.headers.get("Range"), c.range);
        }
        EXPECT_EQ(get.headers.get("Pragma"), "no-cache");
        EXPECT_EQ(get.headers.get("Cache-Control"), "no-cache");
        // The file was opened without an expected time, so the read must not carry a condition.
        EXPECT_FALSE(get.headers.has("If-Unmodified-Since"));
    }
}

TEST_F(RemoteFileTest, EmptyReadsAndRangesBeyondTheEnd)
{
    service.store("/a.bin", "0123456789");
    service.store("/empty.bin", "");
    FilePtr file = open(L"a.bin", FILE_GENERIC_READ, OPEN_EXISTING);

    // A read of nothing sends nothing.
    EXPECT_EQ(readAll(file->Read(0)), "");
    EXPECT_TRUE(service.seen("GET").empty());

    // A range that starts at or beyond the end is answered 416: an empty read, offset unchanged.
    for (std::uint64_t offset : {10u, 50u}) {
        file->Reset(offset);
        StreamPtr stream = file->Read(5);
        EXPECT_EQ(stream->Size(), 0u);
        EXPECT_EQ(readAll(stream), "");
        EXPECT_EQ(file->Offset(), offset);
    }
    // Two requests for the two offsets: the client leaves it to the service to find the range
    // empty, and Read(0) added none.
    EXPECT_EQ(service.seen("GET").size(), 2u);

    // An empty file read whole: Content-Length 0, nothing more to wait for.
    EXPECT_EQ(readAll(open(L"empty.bin", GENERIC_READ, OPEN_EXISTING)->Read(ToTheEnd)), "");
}

TEST_F(RemoteFileTest, ReadFailures)
{
    service.store("/a.bin", randomBytes(1000, 2));
    // Older than the stored file's time, so a condition built on it cannot hold.
    const Timestamp before = utc(2001, 1, 1, 0, 0, 0);

    // No read right: refused before anything is sent.
    FilePtr writeOnly = open(L"a.bin", FILE_GENERIC_WRITE & ~DWORD(FILE_READ_DATA), OPEN_EXISTING);
    // Written out as try and catch because the exception's fields are checked as well as its type.
    try {
        writeOnly->Read(10);
        FAIL() << "read without read access";
    } catch (const Sync::EStorage::AccessDenied& error) {
        EXPECT_EQ(error.description, L"RemoteStorage::RemoteFile::Read");
        EXPECT_EQ(error.sourcePath, UnixPath(L"a.bin"));
    }
    EXPECT_THROW(writeOnly->RSyncSignature(), Sync::EStorage::AccessDenied);
    EXPECT_THROW(writeOnly->RSyncDelta(bytesStream("x")), Sync::EStorage::AccessDenied);
    // store() bypasses the recording front, so an empty list shows that neither opening the file
    // nor the three refused calls sent a request.
    EXPECT_TRUE(service.seen().empty());

    // Opening sends nothing, as shown above, so a missing file comes to light only with the read.
    EXPECT_THROW(open(L"missing.bin", FILE_GENERIC_READ, OPEN_EXISTING)->Read(10), Sync::EStorage::NotExists);

    // The file changed after the time the caller expects: 412.
    FilePtr stale = open(L"a.bin", FILE_GENERIC_READ, OPEN_EXISTING, {}, before);
    EXPECT_THROW(stale->Read(10), Sync::EStorage::InvalidState);
    EXPECT_EQ(service.last("GET").headers.get("If-Unmodified-Since"), RemoteStorage::httpDate(before));

    // A body cut short fails the reader as HttpRequest reports it.
    service.faults().add(fault(FaultKind::CutBody, "GET", 0, 100));
    // This call still succeeds, since the head announces the full length. The error appears when
    // the body is read and ends early.
    StreamPtr cut = open(L"a.bin", FILE_GENERIC_READ, OPEN_EXISTING)->Read(ToTheEnd);
    EXPECT_THROW(readAll(cut), HttpRequest::EIncompleteResponse);
}

// ---- Writes ----------------------------------------------------------------------------------

TEST_F(RemoteFileTest, WriteHeadersFollowTheCreationDisposition)
{
    const Timestamp toWrite = utc(2025, 1, 13, 9, 2, 0);
    // Has to lie after the stored file's own time, or the writes that send If-Unmodified-Since
    // would be answered 412.
    const Timestamp expected = utc(2030, 1, 1, 0, 0, 0);
    service.store("/old.bin", "old");
    struct Case {
        const wchar_t* path;
        DWORD disposition;
        const char* ifExists; // null: header absent
        bool created;
        bool unmodifiedSince;
        bool modified;
    };
    // CREATE_NEW demands that the file is absent, so it sends a creation time but no time
    // condition. The two that need an existing file send the condition and no creation time.
    // CREATE_ALWAYS and OPEN_ALWAYS send none of these headers, although both times are given to
    // each case.
    const Case cases[] = {
        {L"new.bin", CREATE_NEW, "0", true, false, true},
        {L"old.bin", OPEN_EXISTING, "1", false, true, true},
        {L"old.bin", TRUNCATE_EXISTING, "1", false, true, true},
        {L"always.bin", CREATE_ALWAYS, nullptr, false, false, false},
        {L"old.bin", OPEN_ALWAYS, nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition);
        FilePtr file = open(c.path, FILE_ALL_ACCESS, c.disposition, toWrite, expected);
        EXPECT_EQ(file->Write(bytesStream("payload")), 7u);
        // "payload" has seven bytes, so the range runs from 0 to 6; its total stays open as "*".
        const HeaderList headers = service.last("PUT").headers;
        EXPECT_EQ(headers.has("X-Varqo-If-Exists"), c.ifExists != nullptr);
        if (c.ifExists) {
            EXPECT_EQ(headers.get("X-Varqo-If-Exists"), c.ifExists);
        }
        EXPECT_EQ(headers.has("X-Varqo-Created"), c.created);
        EXPECT_EQ(headers.has("If-Unmodified-Since"), c.unmodifiedSince);
        EXPECT_EQ(headers.has("X-Varqo-Modified"), c.modified);
        if (c.modified) {
            EXPECT_EQ(headers.get("X-Varqo-Modified"), RemoteStorage::httpDate(toWrite));
        }
        EXPECT_EQ(headers.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(headers.get("Content-Length"), "7");
        EXPECT_EQ(headers.get("Content-Range"), "bytes 0-6/*");
        // Whatever the file was opened with, it exists after a write. Staying at CREATE_NEW would
        // make the second write of the same file demand its absence.
        EXPECT_EQ(file->GetCreationDisposition(), DWORD(OPEN_EXISTING));
    }
}

TEST_F(RemoteFileTest, WritesAtTheOffsetAndKeepTheServersTimes)
{
    const Timestamp toWrite = utc(2025, 1, 13, 9, 2, 0);
    const std::string first = randomBytes(100000, 3);
    const std::string second = randomBytes(70000, 4);
    FilePtr file = open(L"f.bin", FILE_ALL_ACCESS, CREATE_NEW, toWrite);

    Sync::Storage::FileProps props;
    // This overload also fills in the properties of the stored file. They are checked against a
    // separate request, so that the write's own report is not taken at its word.
    EXPECT_EQ(file->Write(bytesStream(first), props), first.size());
    const Sync::Storage::FileProps stored = storage->GetFileProps(UnixPath(L"f.bin"));
    EXPECT_FALSE(props.id.empty());
    EXPECT_EQ(props.id, stored.id);
    EXPECT_EQ(stored.modified, toWrite);
    EXPECT_EQ(stored.created, toWrite);

    // The second write of a created file requires it to exist, and expects the time the 201
    // made it adopt.
    EXPECT_EQ(file->Offset(), first.size());
    // Starts where the first write stopped: 70000 bytes from offset 100000 end at 169999.
    EXPECT_EQ(file->Write(bytesStream(second)), second.size());
    const HeaderList headers = service.last("PUT").headers;
    EXPECT_EQ(headers.get("X-Varqo-If-Exists"), "1");
    EXPECT_EQ(headers.get("If-Unmodified-Since"), RemoteStorage::httpDate(toWrite));
    EXPECT_EQ(headers.get("Content-Range"), "bytes 100000-169999/*");
    EXPECT_TRUE(service.contentOf("f.bin") == first + second);
    EXPECT_EQ(file->Filesize(), first.size() + second.size());

    // An overwrite from the start ends the file where the write ends.
    file->Reset(0);
    file->Write(bytesStream("short"));
    EXPECT_EQ(service.contentOf("f.bin"), "short");
}

TEST_F(RemoteFileTest, OnlyACreationMakesTheTimeToWriteExpected)
{
    const Timestamp old = utc(2020, 5, 5, 5, 5, 5);
    const Timestamp toWrite = utc(2025, 1, 13, 9, 2, 0);
    service.store("/old.bin", "old");
    // Gives the stored file the very time that the next open expects, so that its condition holds.
    storage->SetFileTimes(UnixPath(L"old.bin"), old, old);

    // 200 (the file existed): the expected time stays.
    FilePtr existing = open(L"old.bin", FILE_ALL_ACCESS, OPEN_EXISTING, toWrite, old);
    existing->Write(bytesStream("new"));
    // The service's copy now carries the new time, yet the file object keeps the one it was opened
    // with, because the reply was 200 and not 201.
    EXPECT_EQ(existing->GetExpectedModified(), old);
    EXPECT_EQ(storage->GetFileProps(UnixPath(L"old.bin")).modified, toWrite);

    // 201 (created): later conditions expect the time written.
    FilePtr created = open(L"new.bin", FILE_ALL_ACCESS, CREATE_NEW, toWrite, old);
    created->Write(bytesStream("new"));
    EXPECT_EQ(created->GetExpectedModified(), toWrite);
    created->Reset(0);
    // The service checks this read against the adopted time. With the old one still in place the
    // file would count as changed and the read would fail.
    EXPECT_EQ(readAll(created->Read(ToTheEnd)), "new");
    EXPECT_EQ(service.last("GET").headers.get("If-Unmodified-Since"), RemoteStorage::httpDate(toWrite));
}

TEST_F(RemoteFileTest, EmptyWriteAtZeroNamesOneByte)
{
    FilePtr file = open(L"empty.bin", FILE_ALL_ACCESS, CREATE_NEW);
    EXPECT_EQ(file->Write(bytesStream("")), 0u);
    const HeaderList headers = service.last("PUT").headers;
    EXPECT_EQ(headers.get("Content-Length"), "0");
    // An empty body has no last byte, and size - 1 would wrap below zero, so the range names byte
    // 0 while Content-Length says that nothing follows.
    EXPECT_EQ(headers.get("Content-Range"), "bytes 0-0/*");
    // Checked on disk as well, since a size of 0 alone would not show that the service made a
    // file.
    EXPECT_TRUE(std::filesystem::exists(service.service().treeOf(TestServer::alice) / "empty.bin"));
    EXPECT_EQ(storage->GetFileProps(UnixPath(L"empty.bin")).size, 0u);
}

TEST_F(RemoteFileTest, WriteRefusals)
{
    service.store("/taken.bin", "taken");
    // Larger than both limits below: the 65536 bytes after which the 423 is sent and the quota of
    // 100000.
    const std::string body = randomBytes(300000, 5);
    struct Case {
        const char* name;
        // May be empty, and calling an empty std::function throws, hence the check before the
        // call.
        std::function<void()> prepare;
        const wchar_t* path;
        DWORD access;
        DWORD disposition;
        // EXPECT_THROW needs the exception type at compile time, so each case brings its own check
        // and is handed the write to run in it.
        std::function<void(std::function<void()>)> expectFailure;
    };
    // The quota case stays last because its limit remains in force for whatever follows in this
    // test. The cases share one service, and the rule for the 423 is likewise added only when its
    // case runs.
    const Case cases[] = {
        {"no write access", {}, L"x.bin", FILE_GENERIC_READ, CREATE_NEW,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::AccessDenied); }},
        {"create new over an existing file", {}, L"taken.bin", FILE_ALL_ACCESS, CREATE_NEW,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::InvalidState); }},
        {"open existing of a missing file", {}, L"missing.bin", FILE_ALL_ACCESS, OPEN_EXISTING,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::NotExists); }},
        {"parent missing", {}, L"no/such/folder.bin", FILE_ALL_ACCESS, CREATE_NEW,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::InvalidState); }},
        {"locked while the body flows",
         [&] {
             service.faults().add(fault(FaultKind::EarlyReply, "PUT", 423, 65536));
         },
         L"locked.bin", FILE_ALL_ACCESS, CREATE_ALWAYS,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::FileLocked); }},
        {"over the quota", [&] { service.setQuota(100000); }, L"big.bin", FILE_ALL_ACCESS, CREATE_ALWAYS,
         [](auto write) { EXPECT_THROW(write(), Sync::EStorage::NoSpace); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare();
        FilePtr file = open(c.path, c.access, c.disposition);
        c.expectFailure([&] { file->Write(bytesStream(body)); });
        // A refused write leaves the object where it was.
        EXPECT_EQ(file->Offset(), 0u);
        // The disposition is unchanged as well, so a repeated write would state the same condition
        // as the refused one.
        EXPECT_EQ(file->GetCreationDisposition(), c.disposition);
    }
    // The refused CREATE_NEW must not have touched the file that was there.
    EXPECT_EQ(service.contentOf("taken.bin"), "taken");
}

// A body of known size that, before handing out its third chunk, waits until the server's reply
// is waiting on the socket: the upload must then stop at the next chunk.
class WaitForReplyStream : public InputStream {
public:
    // The size goes to the base class as the announced length, while the bytes are made up on
    // demand, so a body of 64 MB takes no memory.
    WaitForReplyStream(std::uint64_t size, boost::shared_ptr<HttpRequest> request)
        : InputStream(size), request_(std::move(request))
    {
    }

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        // The first two chunks go out at once. The wait has a deadline, so a service that does not
        // answer early makes the test fail instead of hang.
        if (++reads_ == 3) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (request_->available() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::memset(buffer, 'x', count);
        return count;
    }

private:
    boost::shared_ptr<HttpRequest> request_;
    // Mutable because ReadImpl() is const.
    mutable int reads_ = 0;
};

TEST_F(RemoteFileTest, EarlyNoSpaceReplyStopsTheUpload)
{
    // The body announces 64 MB against a quota of 1 MB. Two chunks are far below the quota, so the
    // refusal has to come from the announced length and not from the bytes received.
    service.setQuota(1 << 20);
    const std::uint64_t size = 64ull << 20;
    // The request is built by hand instead of through a file, because the body stream needs the
    // same request to see when the reply has arrived.
    boost::shared_ptr<HttpRequest> request = storage->newRequest();
    request->setHeader("Content-Length", std::to_string(size));
    request->setHeader("Content-Range", "bytes 0-" + std::to_string(size - 1) + "/*");
    request->sendHead("PUT", L"/big.bin");
    auto body = boost::make_shared<WaitForReplyStream>(size, request);
    try {
        Sync::writeBody(request, body);
        FAIL() << "upload over the quota went through";
    } catch (const Sync::EStorage::NoSpace& error) {
        EXPECT_EQ(error.code, 507);
        EXPECT_EQ(error.sourcePath, UnixPath(L"big.bin"));
    }
    // The third chunk may still be handed out, as the reply arrives while it is being read. A
    // fourth would mean that the client did not look before going on.
    EXPECT_LE(body->Offset(), 3u * 65536);
    EXPECT_EQ(request->status(), 507);
}

// Over TLS the server's session tickets wait on the socket right after the handshake: they are
// no reply, and an upload that took them for one would wait for a head that only comes after the
// body.
TEST(RemoteFileTls, UploadsGoThroughAndRefusalsStillArrive)
{
    StorageServer::Testing::TempFolder folder;
    const StorageServer::TestCertificates certificates = StorageServer::makeTestCertificates(folder.path());
    TestServer server([&](StorageServer::ServerConfig& config) {
        // Port 0 lets the system choose a free one, which is why the URL below asks the server for
        // its port.
        config.listeners = {{"127.0.0.1", 0, true}};
        config.certificateFile = certificates.serverCertificate;
        config.privateKeyFile = certificates.serverKey;
    });
    // The server's certificate comes from the CA made for this test, so the client has to know
    // that CA before its first connection.
    HttpRequest::setCaFile(certificates.caCertificate.string());
    auto storage = RemoteStorage::New(L"https://127.0.0.1:" + std::to_wstring(server.port()),
                                      Platform::Utf8ToWide(TestServer::alice.name),
                                      Platform::Utf8ToWide(TestServer::alice.password), L"c");
    // Bounds the wait, so a client that stops sending to wait for a reply fails here instead of
    // hanging.
    storage->requestTimeout = 3000;

    // Each write is a connection of its own, each with its own tickets.
    std::string expected;
    FilePtr file = storage->OpenFileObject(UnixPath(L"t.bin"), FILE_ALL_ACCESS, 0, CREATE_NEW,
                                           Sync::PosixReadOnlyNone, {}, {});
    // The file keeps its offset between writes, so the three pieces end up one after the other,
    // 600000 bytes in all.
    for (unsigned piece = 0; piece < 3; ++piece) {
        SCOPED_TRACE(piece);
        const std::string bytes = randomBytes(200000, 30 + piece);
        EXPECT_NO_THROW(file->Write(bytesStream(bytes)));
        expected += bytes;
    }
    std::ifstream stored(server.treeOf(TestServer::alice) / "t.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(stored), {}) == expected);

    // The new body alone is three times this limit, so the service must refuse it, and the refusal
    // has to reach the client while it is uploading over TLS.
    server.server().accounts().addOrUpdate({TestServer::alice.name, TestServer::alice.password, 100000});
    FilePtr big = storage->OpenFileObject(UnixPath(L"big.bin"), FILE_ALL_ACCESS, 0, CREATE_NEW,
                                          Sync::PosixReadOnlyNone, {}, {});
    EXPECT_THROW(big->Write(bytesStream(randomBytes(300000, 40))), Sync::EStorage::NoSpace);
    HttpRequest::setCaFile("");
}

// A server that answers one request with fixed bytes, after reading the head (and nothing of the
// body) and waiting `pause`, then closes at once.
class CannedServer {
public:
    explicit CannedServer(std::string reply, std::chrono::milliseconds pause = {})
        : reply_(std::move(reply)), pause_(pause)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one and getsockname() reads it back for
        // url().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("canned server: no listener");
        port_ = ntohs(address.sin_port);
        // Started last, when the listener is ready. A client may connect before serve() reaches
        // accept(), because the listening socket queues the connection.
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // serve() uses the members, so the thread has to end before they are destroyed.
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Handles a single connection and then ends, so a test needs a new server for each request it
    // makes.
    void serve()
    {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string head;
        char c;
        // Reads one byte at a time so as to stop exactly at the blank line. Body bytes stay unread
        // in the socket, and closing a TCP connection with unread data resets it, which is what
        // the refusal cases need.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            head += c;
        // With a pause the client goes on sending while nobody reads, until the connection is full
        // and its write blocks.
        std::this_thread::sleep_for(pause_);
        StorageServer::Testing::sendAll(fd, reply_);
        ::close(fd);
    }

    std::string reply_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(RemoteFileProtocol, RepliesTheClientCannotUse)
{
    struct Case {
        const char* name;
        std::string reply;
        std::uint64_t offset;
        std::function<void(FilePtr)> act;
        std::chrono::milliseconds pause{0};
    };
    const std::string noSpace = "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // 16 MB are meant to exceed what the connection can buffer, so the client is still sending
    // when the reply comes.
    auto uploadFailsWithNoSpace = [](FilePtr file) {
        const std::string body(16 << 20, 'x');
        EXPECT_THROW(file->Write(bytesStream(body)), Sync::EStorage::NoSpace);
    };
    const Case cases[] = {
        // The length of a read must be known: without Content-Length the read fails.
        {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", 0,
         [](FilePtr file) {
             // The handlers are tried in order. A storage exception fails the test, as no status
             // was at fault; the second handler accepts only an error whose text names the missing
             // header.
             try {
                 file->Read(5);
                 FAIL() << "read without Content-Length";
             } catch (const Sync::EStorage::Exception&) {
                 FAIL() << "a missing header is not a storage status";
             } catch (const KoviException& error) {
                 EXPECT_NE(error.messageText.find(L"Content-Length"), std::wstring::npos);
             }
         }},
        // A whole file where a range from the middle was asked: the bytes would be the wrong
        // ones.
        {"range ignored", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 100,
         [](FilePtr file) { EXPECT_THROW(file->Read(5), Sync::EStorage::Critical); }},
        // A refusal, the connection closed without reading the body: the refusal wins over the
        // reset the writes meet, whether it comes between two writes or while a write waits on a
        // full connection.
        {"refusal then close", noSpace, 0, uploadFailsWithNoSpace},
        {"refusal on a full connection then close", noSpace, 0, uploadFailsWithNoSpace, std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One server per case, as each answers a single connection. The action may therefore cost
        // only one request, and opening the file and setting its offset must cost none.
        CannedServer server(c.reply, c.pause);
        auto storage = RemoteStorage::New(Platform::Utf8ToWide(server.url()), L"u", L"p", L"c");
        FilePtr file = storage->OpenFileObject(UnixPath(L"f.bin"), FILE_ALL_ACCESS, 0, OPEN_ALWAYS,
                                               Sync::PosixReadOnlyNone, {}, {});
        // Only the ignored range starts elsewhere than 0: a 200 answer to a request from byte 100
        // carries the file's first bytes.
        file->Reset(c.offset);
        c.act(file);
    }
}

// ---- Limiter and meters ------------------------------------------------------------------------

// A frozen tick clock: the limiter's buckets never refill and every meter sample falls in one
// second, so a meter's rate is the bytes it counted. Each test counts for a user of its own.
struct RemoteFileMeterTest : RemoteFileTest {
    RemoteFileMeterTest()
    {
        // Meters outlive a test, so each test counts under a new name and starts from zero. The
        // name is captured by value, since the source is called long after this constructor has
        // returned, also from other threads.
        static std::atomic<int> users{0};
        const std::wstring user = L"meter-user-" + std::to_wstring(++users);
        RateBucket::setUserNameSource([user] { return user; });
    }
    ~RemoteFileMeterTest() override
    {
        // The limiter is one shared instance, so a limit set by a test would still hold in the
        // next one if it were not put back here.
        Sync::BandMan::instance()->setLimit(Sync::BandMan::Upload, 0);
        Sync::BandMan::instance()->setLimit(Sync::BandMan::Download, 0);
        RateBucket::setUserNameSource({});
    }

    Platform::FakeTickClock clock{1'000'000'000};
};

TEST_F(RemoteFileMeterTest, TransfersAreCountedByTheUsersMeters)
{
    const std::string content = randomBytes(300000, 7);
    FilePtr file = open(L"m.bin", FILE_ALL_ACCESS, CREATE_NEW);
    file->Write(bytesStream(content));
    // With all samples in one second the average covers that second alone, so the rate equals the
    // 300000 bytes sent.
    EXPECT_EQ(RateBucket::instance(RateBucket::Upload)->rate(), double(content.size()));
    // The reply to the upload has been read by now, so this also shows that a reply without a body
    // adds nothing to the download meter.
    EXPECT_EQ(RateBucket::instance(RateBucket::Download)->rate(), 0.0);

    file->Reset(1000);
    // Only the requested part of the file may count, not its full 300000 bytes.
    EXPECT_TRUE(readAll(file->Read(50000)) == content.substr(1000, 50000));
    EXPECT_EQ(RateBucket::instance(RateBucket::Download)->rate(), 50000.0);
}

// Runs `transfer` on a thread, waits until `moved` reaches `limit` bytes (the limiter's burst),
// checks that the transfer then waits instead of going on, and interrupts it.
void expectThrottledAndInterruptible(std::function<void()> transfer, const std::atomic<std::uint64_t>& moved,
                                     std::uint64_t limit)
{
    std::atomic<bool> interrupted{false};
    // A boost thread, because interruption is a feature of boost's threads. Any other exception is
    // swallowed, as one leaving the thread would end the process; the flag then stays false and
    // the last check fails.
    boost::thread thread([&] {
        try {
            transfer();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up after 20 seconds, so a transfer that stalls early shows as a wrong count below.
    while (moved < limit && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves a transfer that is not held back time to run on. The exact comparison then catches
    // both one that stopped short and one that passed the burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(moved.load(), limit);
    // The clock is frozen, so the limiter would not let the transfer go on by itself. join()
    // returns only if the interruption ends the wait.
    thread.interrupt();
    thread.join();
    EXPECT_TRUE(interrupted);
}

TEST_F(RemoteFileMeterTest, TransfersWaitForTheLimiterAndStopWhenInterrupted)
{
    const std::string content = randomBytes(200000, 8);
    service.store("/t.bin", content);
    // 100 bytes per second: a burst of 500 bytes, then nothing while the clock stands still.
    Sync::BandMan::instance()->setLimit(Sync::BandMan::Download, 100);
    Sync::BandMan::instance()->setLimit(Sync::BandMan::Upload, 100);

    std::atomic<std::uint64_t> read{0};
    // The head is fetched here, before the throttled part; the body is read on the other thread.
    StreamPtr download = open(L"t.bin", FILE_GENERIC_READ, OPEN_EXISTING)->Read(ToTheEnd);
    // The callback runs on the transferring thread while this one polls the value, hence the
    // atomic counter.
    download->progress.connect([&](std::uint64_t offset, std::uint64_t) { read = offset; });
    expectThrottledAndInterruptible([&] { readAll(download); }, read, 500);

    std::atomic<std::uint64_t> sent{0};
    StreamPtr upload = bytesStream(content);
    // For the upload the progress is that of the source stream, so it counts the bytes taken from
    // it for sending.
    upload->progress.connect([&](std::uint64_t offset, std::uint64_t) { sent = offset; });
    FilePtr file = open(L"u.bin", FILE_ALL_ACCESS, CREATE_NEW);
    expectThrottledAndInterruptible([&] { file->Write(upload); }, sent, 500);
}

// ---- rsync -------------------------------------------------------------------------------------

// A file held in memory, as the basis of a local patch.
class MemoryFile : public Sync::Storage::File {
public:
    // Keeps a reference and no copy, so the string must outlive the file and every patch stream
    // that reads from it.
    explicit MemoryFile(const std::string& bytes)
        : File(UnixPath(L"basis"), GENERIC_READ, 0, OPEN_EXISTING, Sync::PosixReadOnlyNone, {}, {}), bytes_(bytes)
    {
    }
    void Reset(std::uint64_t offset) override { offset_ = offset; }
    void SetEof() override {}
    std::uint64_t Offset() override { return offset_; }
    std::uint64_t Filesize() override { return bytes_.size(); }
    void Open() override {}
    void Close() override {}
    // A patch only reads its basis, so writing and the rsync calls throw: a use that was not
    // expected shows at once.
    std::uint64_t Write(boost::shared_ptr<const InputStream>) override { throw Sync::ENotImplemented(); }
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override
    {
        // Both limits are clamped, so a read past the end is short or empty instead of out of
        // bounds. With 100 bytes, an offset of 95 and a length of 10, start is 95, n is 5 and the
        // offset becomes 100.
        const std::uint64_t start = std::min<std::uint64_t>(offset_, bytes_.size());
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - start);
        offset_ = start + n;
        return BufferStream::New(bytes_.data() + start, n);
    }
    boost::shared_ptr<Sync::Storage> GetStorage() override { return {}; }
    boost::shared_ptr<const InputStream> RSyncSignature() override { throw Sync::ENotImplemented(); }
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream>) override
    {
        throw Sync::ENotImplemented();
    }
    void RSyncPatch(boost::shared_ptr<const InputStream>) override { throw Sync::ENotImplemented(); }

private:
    const std::string& bytes_;
    std::uint64_t offset_ = 0;
};

// The file changed in a few places: bytes overwritten, inserted and removed.
std::string changedInAFewPlaces(std::string bytes, unsigned seed)
{
    // Positions derive from the original size. For 8 MB the bytes are replaced at 838860, inserted
    // at 4194304 and removed at 6710886, and the result is 461 bytes longer. The insertion and the
    // removal shift what follows, so matching data has to be found at other offsets than before.
    const std::size_t size = bytes.size();
    bytes.replace(size / 10, 3000, randomBytes(3000, seed));
    bytes.insert(size / 2, randomBytes(1234, seed + 1));
    bytes.erase(size * 8 / 10, 777);
    bytes.append("tail");
    return bytes;
}

// What the client sent as a body, as announced in the request; Seen::replyBytes is the other
// direction.
std::uint64_t requestLength(const Seen& seen)
{
    return std::stoull(seen.headers.get("Content-Length"));
}

TEST_F(RemoteFileTest, RsyncBringsTheServersCopyUpToDate)
{
    const std::string old = randomBytes(8 << 20, 9);
    const std::string current = changedInAFewPlaces(old, 10);
    service.store("/big.bin", old);
    const Sync::Storage::FileProps before = storage->GetFileProps(UnixPath(L"big.bin"));
    const Timestamp toWrite = utc(2025, 2, 2, 2, 2, 2);

    // Opened with the time just read, so the signature and the patch both depend on the same
    // version. If the file changed in between, the delta would be built against a basis that no
    // longer exists.
    FilePtr remote = open(L"big.bin", FILE_ALL_ACCESS, OPEN_EXISTING, toWrite, before.modified);
    StreamPtr signature = remote->RSyncSignature();
    remote->RSyncPatch(Sync::RsyncDeltaInputStream::New(bytesStream(current), signature));

    EXPECT_TRUE(service.contentOf("big.bin") == current);
    const Sync::Storage::FileProps after = storage->GetFileProps(UnixPath(L"big.bin"));
    EXPECT_EQ(after.modified, toWrite);
    // The same id means that the patch changed the file in place instead of putting a new one
    // there.
    EXPECT_EQ(after.id, before.id);
    const Seen patch = service.last("FILEPATCH");
    EXPECT_EQ(patch.headers.get("If-Unmodified-Since"), RemoteStorage::httpDate(before.modified));
    EXPECT_EQ(patch.headers.get("X-Varqo-Modified"), RemoteStorage::httpDate(toWrite));
    EXPECT_EQ(service.last("SIGNATURE").headers.get("If-Unmodified-Since"), RemoteStorage::httpDate(before.modified));
    // The cost in both directions: the signature received and the delta sent. Together they must
    // stay below a tenth of the roughly 8.4 million bytes.
    const std::uint64_t transferred = service.last("SIGNATURE").replyBytes + requestLength(patch);
    EXPECT_LT(transferred, current.size() / 10) << transferred << " bytes for a file of " << current.size();
    // The patch makes the written time the expected one.
    EXPECT_EQ(remote->GetExpectedModified(), toWrite);
}

TEST_F(RemoteFileTest, RsyncBringsTheLocalCopyUpToDate)
{
    const std::string local = randomBytes(8 << 20, 11);
    const std::string onServer = changedInAFewPlaces(local, 12);
    service.store("/big.bin", onServer);

    // Read access is enough, since the service only works out a delta and its copy stays as it is.
    FilePtr remote = open(L"big.bin", FILE_GENERIC_READ, OPEN_EXISTING);
    // The roles are swapped: the client sends the signature of its own copy, and the service
    // answers with the delta that leads to the newer one. The patch then reads unchanged stretches
    // from the local bytes.
    StreamPtr delta = remote->RSyncDelta(Sync::RsyncSignatureInputStream::New(bytesStream(local)));
    const std::string patched = readAll(Sync::RsyncPatchInputStream::New(delta, boost::make_shared<MemoryFile>(local)));

    EXPECT_TRUE(patched == onServer);
    const Seen seen = service.last("DELTA");
    EXPECT_EQ(seen.headers.get("Content-Type"), "application/octet-stream");
    // Here the signature is the request's body and the delta is the reply's.
    const std::uint64_t transferred = requestLength(seen) + seen.replyBytes;
    EXPECT_LT(transferred, onServer.size() / 10) << transferred << " bytes for a file of " << onServer.size();
}

TEST_F(RemoteFileTest, RsyncFailures)
{
    service.store("/a.bin", randomBytes(5000, 13));
    EXPECT_THROW(open(L"missing.bin", FILE_ALL_ACCESS, OPEN_EXISTING)->RSyncSignature(), Sync::EStorage::NotExists);

    // A precondition that no longer holds: 412, the copy stays as it was.
    const std::string before = service.contentOf("a.bin");
    FilePtr stale = open(L"a.bin", FILE_ALL_ACCESS, OPEN_EXISTING, {}, utc(2001, 1, 1, 0, 0, 0));
    EXPECT_THROW(stale->RSyncSignature(), Sync::EStorage::InvalidState);
    FilePtr current = open(L"a.bin", FILE_ALL_ACCESS, OPEN_EXISTING);
    // Read into a string so that the same delta can be sent more than once. It is a valid delta
    // for the stored file, so when the stale file sends it, only the time condition can be what
    // refuses it.
    const std::string delta =
        readAll(Sync::RsyncDeltaInputStream::New(bytesStream("other"), current->RSyncSignature()));
    EXPECT_THROW(stale->RSyncPatch(bytesStream(delta)), Sync::EStorage::InvalidState);

    // A delta that does not apply is the server's 400.
    EXPECT_THROW(current->RSyncPatch(bytesStream("not a delta")), Sync::EStorage::Critical);
    // Neither the refused patch nor the one that did not apply may have left a partly written
    // file.
    EXPECT_EQ(service.contentOf("a.bin"), before);

    FilePtr readOnly = open(L"a.bin", FILE_GENERIC_READ, OPEN_EXISTING);
    // The earlier steps were recorded, so the list is cleared first. That it is still empty
    // afterwards shows that the missing write right is noticed before anything is sent.
    service.forget();
    EXPECT_THROW(readOnly->RSyncPatch(bytesStream(delta)), Sync::EStorage::AccessDenied);
    EXPECT_TRUE(service.seen().empty());
}

} // namespace
