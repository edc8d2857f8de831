// The remote storage: its status table and failure translation on their own, then every folder
// operation, the listings and the server clock against the reference storage service in-process,
// with its fault hooks.

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

namespace {

using namespace StorageServer;
using namespace StorageServer::Testing;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Sync::RemoteStorage;
namespace EStorage = Sync::EStorage;

// HTTP dates carry whole seconds, so a Timestamp made here can be compared for equality with a
// time that has been through the service and back.
Timestamp http(const char* text)
{
    return Timestamp(Timestamp::fromHttp(text));
}

// Both values are made signed before the subtraction, so an earlier `a` gives a negative result
// instead of wrapping around. A Timestamp counts 10,000,000 units to the second. The division
// drops the fraction: 35,999,000,000 units give 3599, not 3600, which is one reason the clock
// tests allow a tolerance of 2.
std::int64_t secondsBetween(const Timestamp& a, const Timestamp& b)
{
    return (static_cast<std::int64_t>(a.toUInt64()) - static_cast<std::int64_t>(b.toUInt64())) / 10'000'000;
}

// The type a storage error was raised with, by the most derived class tested here.
const char* kindOf(const EStorage::Exception& error)
{
    // A dynamic_cast also matches classes derived from the one it names, so the first hit wins. A
    // new type that derives from one of these has to be tested above its base, or it would be
    // reported under the base's name.
    if (dynamic_cast<const EStorage::NotExists*>(&error))
        return "NotExists";
    if (dynamic_cast<const EStorage::InvalidState*>(&error))
        return "InvalidState";
    if (dynamic_cast<const EStorage::AccessDenied*>(&error))
        return "AccessDenied";
    if (dynamic_cast<const EStorage::PaymentRequired*>(&error))
        return "PaymentRequired";
    if (dynamic_cast<const EStorage::FileLocked*>(&error))
        return "FileLocked";
    if (dynamic_cast<const EStorage::NoSpace*>(&error))
        return "NoSpace";
    if (dynamic_cast<const EStorage::TimedOut*>(&error))
        return "TimedOut";
    if (dynamic_cast<const EStorage::Critical*>(&error))
        return "Critical";
    // A storage error of none of the types above still gets a text, so a comparison fails with a
    // readable value.
    return "other";
}

// Runs `work` and gives the kind of the storage error it raised ("none" without one).
template <class Work>
std::string raised(Work work)
{
    // Anything but a storage error leaves this function and fails the test as an unexpected
    // exception. The result is a std::string so that EXPECT_EQ against a `const char*` compares
    // the text, not the pointers.
    try {
        work();
    } catch (const EStorage::Exception& error) {
        return kindOf(error);
    }
    return "none";
}

TEST(RemoteStorageStatus, EveryStatusHasItsError)
{
    struct Case {
        int status;
        const char* kind;
    };
    // Success is a list of codes, not the whole 2xx range: 207 passes, while 208 is Critical.
    // Several codes share InvalidState (403, 405, 409, 412, 416), so a caller that must tell them
    // apart needs the error's code as well as its type.
    const Case cases[] = {
        {200, "none"},         {204, "none"},         {207, "none"},         {100, "Critical"},
        {208, "Critical"},     {302, "Critical"},     {400, "Critical"},     {401, "AccessDenied"},
        {402, "PaymentRequired"}, {403, "InvalidState"}, {404, "NotExists"}, {405, "InvalidState"},
        {406, "Critical"},     {409, "InvalidState"}, {410, "Critical"},     {411, "Critical"},
        {412, "InvalidState"}, {413, "Critical"},     {416, "InvalidState"}, {417, "Critical"},
        {422, "Critical"},     {423, "FileLocked"},   {424, "Critical"},     {500, "Critical"},
        {506, "Critical"},     {507, "NoSpace"},      {508, "Critical"},
    };
    for (const Case& c : cases) {
        // Adds the status to a failure message; without it a failing row could not be told from
        // the others.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(raised([&] {
                      RemoteStorage::checkStatus(" Reason\r", UnixPath(L"a"), UnixPath(), KOVI_HERE, c.status);
                  }),
                  c.kind);
    }
    // Accepted codes pass whatever the table says.
    EXPECT_NO_THROW(RemoteStorage::checkStatus("", UnixPath(), UnixPath(), KOVI_HERE, 405, {405, 404}));
    // 416 raises InvalidState in the table above, yet passes here because the caller listed it.
    EXPECT_NO_THROW(RemoteStorage::checkStatus("", UnixPath(), UnixPath(), KOVI_HERE, 416, {206, 416}));

    try {
        RemoteStorage::checkStatus(" Precondition Failed\r", UnixPath(L"a/b"), UnixPath(L"c/d"), KOVI_HERE, 412);
        FAIL();
    } catch (const EStorage::InvalidState& error) {
        EXPECT_EQ(error.code, 412);
        // The reason goes in as it stands in a raw status line, with a leading space and a
        // trailing carriage return, and has to come out without either.
        EXPECT_EQ(error.description, L"Precondition Failed");
        EXPECT_EQ(error.sourcePath, UnixPath(L"a/b"));
        EXPECT_EQ(error.destPath, UnixPath(L"c/d"));
        // A line other than zero shows that the place given by KOVI_HERE travelled into the error.
        EXPECT_NE(error.line, 0);
    }
}

TEST(RemoteStorageFailures, TranslationKeepsItsOrder)
{
    // Wraps a bare throw in the translation. The work returns 0 because its lambda needs a result
    // type; the value itself is never looked at.
    const auto translated = [](auto thrower) {
        return RemoteStorage::translateFailures(KOVI_HERE, [&] {
            thrower();
            return 0;
        });
    };
    // The interruption has to escape unchanged, since it is what ends a boost thread on request.
    // If it fell into the branch for unknown exceptions, a stop request would turn into a Critical
    // storage error, as the thrown int does at the end of this test.
    EXPECT_THROW(translated([] { throw boost::thread_interrupted(); }), boost::thread_interrupted);
    // Storage errors pass as they are, type included.
    EXPECT_THROW(translated([] { throw EStorage::NotExists(404, UnixPath(), UnixPath(), L""); }), EStorage::NotExists);

    try {
        // One system_error type leads to two results, chosen by its code: timed_out becomes a
        // storage error, while connection_refused below stays a network failure.
        translated([] { throw boost::system::system_error(make_error_code(boost::system::errc::timed_out)); });
        FAIL();
    } catch (const EStorage::TimedOut& error) {
        EXPECT_EQ(error.code, RemoteStorage::TimedOutErrorValue);
    }

    // Other network and protocol failures are plain KoviExceptions.
    const auto plain = [&](auto thrower, const std::wstring& start) {
        // The storage handler stands first so that a storage error is reported as the wrong kind,
        // even if it could also be caught as a KoviException.
        try {
            translated(thrower);
            ADD_FAILURE() << "nothing thrown";
        } catch (const EStorage::Exception&) {
            ADD_FAILURE() << "a storage error";
        } catch (const KoviException& error) {
            // Just the start is compared, as the rest of the text depends on the library or the
            // platform. A message shorter than `start` makes substr return what there is, so the
            // check fails instead of throwing.
            EXPECT_EQ(error.messageText.substr(0, start.size()), start);
            EXPECT_NE(error.line, 0);
        }
    };
    plain([] { throw boost::system::system_error(make_error_code(boost::system::errc::connection_refused)); },
          L"boost::system_error :");
    plain([] { throw HttpRequest::EIncompleteResponse(); }, L"std::exception :");
    plain([] { throw std::out_of_range("Header not found in HTTP response 'Date'"); }, L"std::exception :");

    try {
        // An int is no std::exception, so it reaches the last branch. No HTTP status is involved,
        // hence code 0 and a fixed description.
        translated([] { throw 42; });
        FAIL();
    } catch (const EStorage::Critical& error) {
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(error.description, L"Unknown exception");
    }
}

TEST(RemoteStoragePaths, RootNamesReplaceTheirFirstElement)
{
    // No service is started behind this address: mapping paths has to work without a connection.
    boost::shared_ptr<RemoteStorage> storage = RemoteStorage::New(L"http://127.0.0.1:1", L"u", L"p", L"C1");
    EXPECT_EQ(storage->ToStoragePath(UnixPath()), L"/");
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"a/b")), L"/a/b");
    // Accented letters and spaces come back as they are; percent-encoding is not part of this
    // mapping.
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"\u00e9t\u00e9/x y")), L"/\u00e9t\u00e9/x y");

    // The first argument is the path on the service, the second the local name that stands for it.
    // The leading double slash of the second entry has to survive the mapping.
    storage->AddRootPath(L"/x/y", UnixPath(L"logs"));
    storage->AddRootPath(L"//ClientErrorReports/C1/2009", UnixPath(L"Uploading logs"));
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"logs/f.txt")), L"/x/y/f.txt");
    // The name alone maps to the target itself, with no slash added at the end.
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"logs")), L"/x/y");
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"Uploading logs/x.log")), L"//ClientErrorReports/C1/2009/x.log");
    // Only the first element is a root name.
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"a/logs")), L"/a/logs");
    // The whole first element has to match: "logsx" begins with "logs" but is another name.
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"logsx/f")), L"/logsx/f");

    // An empty target or an empty name changes nothing: there are still two entries, and "logs"
    // keeps "/x/y". An empty target therefore does not remove a name; RemoveRootPath does that.
    // Adding a known name with a real target replaces the old one.
    storage->AddRootPath(L"", UnixPath(L"logs"));
    storage->AddRootPath(L"/z", UnixPath());
    EXPECT_EQ(storage->rootPaths().size(), 2u);
    EXPECT_EQ(storage->lookupRootPath(UnixPath(L"logs")), L"/x/y");
    storage->AddRootPath(L"/z", UnixPath(L"logs"));
    EXPECT_EQ(storage->lookupRootPath(UnixPath(L"logs")), L"/z");

    // After the removal the lookup gives an empty string and the path is treated as an ordinary
    // one again. The count drops from 2 to 1, because "Uploading logs" stays.
    storage->RemoveRootPath(UnixPath(L"logs"));
    EXPECT_EQ(storage->lookupRootPath(UnixPath(L"logs")), L"");
    EXPECT_EQ(storage->ToStoragePath(UnixPath(L"logs/f.txt")), L"/logs/f.txt");
    EXPECT_EQ(storage->rootPaths().size(), 1u);
}

// A storage of alice's account on a fresh service.
class RemoteStorageServerTest : public ::testing::Test {
protected:
    RemoteStorageServerTest()
    {
        storage_ = RemoteStorage::New(Platform::Utf8ToWide(server_.url()), Platform::Utf8ToWide(TestServer::alice.name),
                                      Platform::Utf8ToWide(TestServer::alice.password), L"C-remote-test");
        // Milliseconds: long enough for an in-process reply, and a bound on how long a lost one
        // can hold up the test.
        storage_->requestTimeout = 5000;
    }

    // Without a path the rule applies to any request of that method. A rule leaves the service's
    // list once it has been used, so tests read the size of that list to learn whether it fired.
    FaultRule fault(int kind, const std::string& method, const std::string& path = "")
    {
        return faultOn(kind, method, path);
    }
    // The folder on disk behind the account, for checks that must not depend on what the storage
    // itself reports.
    std::filesystem::path tree() { return server_.treeOf(TestServer::alice); }

    // Docs/ holding "a b.txt" (5 bytes), "été.txt" and the folder Sub/.
    void makeDocs()
    {
        // Parents come first, because the service refuses a folder whose parent is missing. These
        // are raw requests, so the paths are already encoded: %20 is the space and %C3%A9 the two
        // UTF-8 bytes of é. A failed ASSERT leaves just this helper; the calling test goes on.
        ASSERT_EQ(mkcol(server_, "/Docs").status, 201);
        ASSERT_EQ(mkcol(server_, "/Docs/Sub").status, 201);
        ASSERT_EQ(putFile(server_, "/Docs/a%20b.txt", "hello").status, 201);
        ASSERT_EQ(putFile(server_, "/Docs/%C3%A9t%C3%A9.txt", "x").status, 201);
    }

    // Declared before the storage, so it is built first and destroyed last. The constructor body
    // needs its URL.
    TestServer server_;
    boost::shared_ptr<RemoteStorage> storage_;
};

TEST_F(RemoteStorageServerTest, EveryRequestCarriesTheCommonHeaders)
{
    // The handler runs while this thread waits for the reply, so the captured headers are guarded
    // on both sides.
    std::mutex mutex;
    HeaderList seen;
    // Takes the place of the service's own OPTIONS answer. The handler refers to locals of this
    // test, so no OPTIONS request may arrive once the body has ended.
    server_.server().handle(
        "OPTIONS",
        [&](Request& request, Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            seen = request.headers;
            response.status = 200;
        },
        Auth::Basic);
    storage_->GetServerOffset(true);

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.get("Connection"), "close");
    EXPECT_EQ(seen.get("X-ClientVer"), "WinClient 2.2.0.3");
    EXPECT_EQ(seen.get("User-Agent"), "WinClient 2.2.0.3");
    EXPECT_EQ(seen.get("X-Varqo-ClientId"), "C-remote-test");
    EXPECT_EQ(seen.get("Accept"), "*/*");
    EXPECT_EQ(seen.get("Pragma"), "no-cache");
    EXPECT_EQ(seen.get("Cache-Control"), "no-cache");
    EXPECT_EQ(seen.get("Translate"), "f");
    EXPECT_EQ(seen.get("Host"), "127.0.0.1");
    // The value changes with each build, so the check is that it parses as an HTTP date; the text
    // is printed if it does not.
    EXPECT_TRUE(Dav::parseHttpDate(seen.get("X-ClientCompileTime"))) << seen.get("X-ClientCompileTime");
    EXPECT_EQ(seen.get("Authorization"), basicAuth(TestServer::alice.name, TestServer::alice.password));
}

TEST_F(RemoteStorageServerTest, Identity)
{
    EXPECT_EQ(storage_->GetTypeName(), L"WebDAV");
    EXPECT_EQ(storage_->GetLocation(), L"");
    storage_->location = L"Kovi (K:)";
    EXPECT_EQ(storage_->GetLocation(), L"Kovi (K:)");
    EXPECT_EQ(storage_->url(), Platform::Utf8ToWide(server_.url()));
    EXPECT_EQ(storage_->proxyUrl(), "");
    // The proxy URL is empty until a host is set, then built from host and port at the time of the
    // call.
    storage_->proxyHost = L"proxy.example";
    storage_->proxyPort = 3128;
    EXPECT_EQ(storage_->proxyUrl(), "http://proxy.example:3128");

    // Opening sends nothing: a refused connection would show.
    const boost::shared_ptr<Sync::Storage::File> file =
        storage_->OpenFileObject(UnixPath(L"a/b.txt"), 1, 0, OPEN_EXISTING, Sync::PosixReadOnlyNone, Timestamp(),
                                 Timestamp());
    // Nothing was created at a/b.txt, yet OPEN_EXISTING gives an object: whether the file exists
    // does not matter at this point.
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetPath(), UnixPath(L"a/b.txt"));
    EXPECT_EQ(file->GetStorage(), storage_);
}

TEST_F(RemoteStorageServerTest, CreateFoldersWithTimesAndIds)
{
    const Timestamp time = http("Mon, 13 Jan 2025 09:00:00 GMT");
    Sync::Storage::FileProps made;
    storage_->CreateDirectoryW(UnixPath(L"New Folder"), time, made);
    EXPECT_FALSE(made.id.empty());
    const Sync::Storage::FileProps props = storage_->GetFileProps(UnixPath(L"New Folder"));
    EXPECT_TRUE(props.directory);
    EXPECT_EQ(props.id, made.id);
    // The one time passed in becomes both the created and the modified time.
    EXPECT_EQ(props.created, time);
    EXPECT_EQ(props.modified, time);

    // Existing: quiet, and the id still comes from the reply...
    Sync::Storage::FileProps again;
    storage_->CreateDirectoryW(UnixPath(L"New Folder"), Timestamp(), again);
    EXPECT_EQ(again.id, made.id);
    // ...unless the reply has none: the record keeps what it had.
    server_.server().faults().add(fault(FaultKind::OmitObjectId, "MKCOL"));
    Sync::Storage::FileProps kept;
    kept.id = L"before";
    // The record is filled in, not reset, so a field the reply does not supply keeps the caller's
    // value.
    storage_->CreateDirectoryW(UnixPath(L"New Folder"), Timestamp(), kept);
    EXPECT_EQ(kept.id, L"before");

    // No parent.
    try {
        storage_->CreateDirectoryW(UnixPath(L"Missing/Child"), Timestamp());
        FAIL();
    } catch (const EStorage::InvalidState& error) {
        // The type alone would not do here: 403, 405 and 412 give InvalidState too.
        EXPECT_EQ(error.code, 409);
        EXPECT_EQ(error.sourcePath, UnixPath(L"Missing/Child"));
    }

    EXPECT_TRUE(storage_->FileObjectExists(UnixPath(L"New Folder")));
    // The empty path is the root, which exists without having been created.
    EXPECT_TRUE(storage_->FileObjectExists(UnixPath()));
    EXPECT_FALSE(storage_->FileObjectExists(UnixPath(L"Missing")));
}

TEST_F(RemoteStorageServerTest, SetTimesAndTouch)
{
    makeDocs();
    // Two different dates, so that swapped fields would show.
    const Timestamp created = http("Mon, 13 Jan 2025 09:01:00 GMT");
    const Timestamp modified = http("Tue, 14 Jan 2025 10:02:03 GMT");
    storage_->SetFileTimes(UnixPath(L"Docs/a b.txt"), created, modified);
    Sync::Storage::FileProps props = storage_->GetFileProps(UnixPath(L"Docs/a b.txt"));
    EXPECT_EQ(props.created, created);
    EXPECT_EQ(props.modified, modified);

    // Only what is set changes.
    storage_->SetFileTimes(UnixPath(L"Docs/a b.txt"), Timestamp(), http("Wed, 15 Jan 2025 00:00:00 GMT"));
    props = storage_->GetFileProps(UnixPath(L"Docs/a b.txt"));
    EXPECT_EQ(props.created, created);
    EXPECT_EQ(props.modified, http("Wed, 15 Jan 2025 00:00:00 GMT"));

    storage_->Touch(UnixPath(L"Docs/a b.txt"));
    // Touch does not move the modified time to the present: the date set just before is still
    // there.
    EXPECT_EQ(storage_->GetFileProps(UnixPath(L"Docs/a b.txt")).modified, http("Wed, 15 Jan 2025 00:00:00 GMT"));

    // A missing path is not an error.
    EXPECT_NO_THROW(storage_->SetFileTimes(UnixPath(L"Docs/missing"), created, modified));
    EXPECT_NO_THROW(storage_->Touch(UnixPath(L"Docs/missing")));
}

TEST_F(RemoteStorageServerTest, SetTimesSendsOnlyTheTimesThatAreSet)
{
    std::mutex mutex;
    std::string body;
    // Replaces the PROPPATCH handling to capture the raw body, so the path "f" need not exist. A
    // bare 207 is enough for the call to succeed.
    server_.server().handle(
        "PROPPATCH",
        [&](Request& request, Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            body = request.readBody();
            response.status = 207;
        },
        Auth::Basic);
    storage_->SetFileTimes(UnixPath(L"f"), Timestamp(), http("Mon, 13 Jan 2025 09:02:00 GMT"));
    std::lock_guard<std::mutex> lock(mutex);
    // The whole text is compared: a time that is not set must leave no element at all, since an
    // empty one would still be sent as a property to change.
    EXPECT_EQ(body, "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:kovi:win32-file-times\"><D:set><D:prop>"
                    "<Z:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</Z:getlastmodified>"
                    "</D:prop></D:set></D:propertyupdate>");
}

TEST_F(RemoteStorageServerTest, DeleteIsQuietOnlyForWhatIsGone)
{
    makeDocs();
    // The root is never sent: the rule for any DELETE stays unused.
    server_.server().faults().add(fault(FaultKind::Status, "DELETE"));
    storage_->DeleteFileObject(UnixPath(), Timestamp());
    // The rule is still listed, which proves that no DELETE reached the service. It has to be
    // cleared before the next call, which would otherwise use it up.
    EXPECT_EQ(server_.server().faults().size(), 1u);
    server_.server().faults().clear();

    EXPECT_NO_THROW(storage_->DeleteFileObject(UnixPath(L"Docs/missing"), Timestamp()));

    // A folder with children stays: the client only checks what it knows of.
    try {
        storage_->DeleteFileObject(UnixPath(L"Docs"), Timestamp());
        FAIL();
    } catch (const EStorage::InvalidState& error) {
        EXPECT_EQ(error.code, 409);
    }
    EXPECT_TRUE(std::filesystem::exists(tree() / "Docs"));

    // Changed since the expected time.
    const Timestamp modified = storage_->GetFileProps(UnixPath(L"Docs/a b.txt")).modified;
    try {
        // The expected time is sent as a condition. 2003 does not match the entry, so the service
        // answers 412; the same call with the time just read goes through.
        storage_->DeleteFileObject(UnixPath(L"Docs/a b.txt"), http("Mon, 13 Jan 2003 09:00:00 GMT"));
        FAIL();
    } catch (const EStorage::InvalidState& error) {
        EXPECT_EQ(error.code, 412);
    }
    storage_->DeleteFileObject(UnixPath(L"Docs/a b.txt"), modified);
    EXPECT_FALSE(std::filesystem::exists(tree() / "Docs/a b.txt"));

    // 405 ends quietly as well.
    FaultRule refused = fault(FaultKind::Status, "DELETE", "/Docs/Sub");
    // The status table turns 405 into InvalidState, so the delete has to accept this code
    // explicitly.
    refused.status = 405;
    server_.server().faults().add(refused);
    EXPECT_NO_THROW(storage_->DeleteFileObject(UnixPath(L"Docs/Sub"), Timestamp()));
}

TEST_F(RemoteStorageServerTest, MoveKeepsTheIdAndTakesTheTime)
{
    makeDocs();
    // Read before the move, as the old path is gone afterwards.
    const std::wstring id = storage_->GetFileProps(UnixPath(L"Docs/a b.txt")).id;
    const Timestamp time = http("Mon, 13 Jan 2025 09:00:00 GMT");
    // The first time becomes the modified time of the moved entry. The last argument is the
    // expected time of the source; an empty one sets no condition.
    storage_->MoveFileObject(UnixPath(L"Docs/a b.txt"), UnixPath(L"Docs/Sub/r\u00e9 nam\u00e9.txt"), false, time,
                             Timestamp());
    const Sync::Storage::FileProps moved = storage_->GetFileProps(UnixPath(L"Docs/Sub/r\u00e9 nam\u00e9.txt"));
    EXPECT_EQ(moved.id, id);
    EXPECT_EQ(moved.modified, time);
    EXPECT_FALSE(storage_->FileObjectExists(UnixPath(L"Docs/a b.txt")));

    // Onto an existing entry without overwrite.
    try {
        storage_->MoveFileObject(UnixPath(L"Docs/\u00e9t\u00e9.txt"), UnixPath(L"Docs/Sub/r\u00e9 nam\u00e9.txt"),
                                 false, Timestamp(), Timestamp());
        FAIL();
    } catch (const EStorage::InvalidState& error) {
        // 412 also stands for a failed time condition, but no expected time is given here, so it
        // can only come from the refused overwrite.
        EXPECT_EQ(error.code, 412);
        EXPECT_EQ(error.sourcePath, UnixPath(L"Docs/\u00e9t\u00e9.txt"));
        EXPECT_EQ(error.destPath, UnixPath(L"Docs/Sub/r\u00e9 nam\u00e9.txt"));
        EXPECT_EQ(error.description, L"Precondition Failed");
    }
    // With overwrite, and under a changed-since condition that holds.
    const Timestamp sourceTime = storage_->GetFileProps(UnixPath(L"Docs/\u00e9t\u00e9.txt")).modified;
    storage_->MoveFileObject(UnixPath(L"Docs/\u00e9t\u00e9.txt"), UnixPath(L"Docs/Sub/r\u00e9 nam\u00e9.txt"), true,
                             Timestamp(), sourceTime);
    // Read from disk, with the name in UTF-8 bytes. "x" is the content of the second source;
    // "hello" would mean the first file was still there.
    std::ifstream content(tree() / "Docs/Sub/r\xC3\xA9 nam\xC3\xA9.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(content), {}), "x");
}

TEST_F(RemoteStorageServerTest, ListingsAndSingleEntries)
{
    makeDocs();
    Sync::Storage::Listing listing;
    storage_->GetFileProps(UnixPath(L"Docs"), listing);
    ASSERT_EQ(listing.size(), 3u);
    // Looked up as "sub" though the folder was made as "Sub": the keys of a listing ignore case.
    EXPECT_TRUE(listing.at(L"sub").directory);
    EXPECT_EQ(listing.at(L"A B.TXT").size, 5u);
    EXPECT_EQ(listing.count(L"\u00e9t\u00e9.txt"), 1u);

    // A server that ignores "noroot" does not make the folder its own child.
    server_.server().faults().add(fault(FaultKind::IgnoreNoRoot, "PROPFIND", "/Docs"));
    Sync::Storage::Listing again;
    storage_->GetFileProps(UnixPath(L"Docs"), again);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(again.count(L"Docs"), 0u);
    // The rule was used, so the reply that ignored "noroot" really was served and the checks above
    // mean something.
    EXPECT_EQ(server_.server().faults().size(), 0u);

    const Sync::Storage::FileProps file = storage_->GetFileProps(UnixPath(L"Docs/a b.txt"));
    EXPECT_EQ(file.size, 5u);
    EXPECT_FALSE(file.id.empty());
    EXPECT_TRUE(storage_->GetFileProps(UnixPath()).directory);

    try {
        storage_->GetFileProps(UnixPath(L"Docs/missing"));
        FAIL();
    } catch (const EStorage::NotExists& error) {
        EXPECT_EQ(error.code, 404);
    }
    Sync::Storage::Listing none;
    EXPECT_THROW(storage_->GetFileProps(UnixPath(L"Docs/missing"), none), EStorage::NotExists);

    server_.server().faults().add(fault(FaultKind::InvalidXml, "PROPFIND"));
    try {
        storage_->GetFileProps(UnixPath(L"Docs"), none);
        FAIL();
    } catch (const EStorage::Critical& error) {
        // Broken XML ends like an unknown exception, as a Critical storage error, and not as the
        // plain KoviException that network failures give.
        EXPECT_EQ(error.description, L"Unknown exception");
    }

    // A call with both flags off is a caller's mistake and comes out as std::invalid_argument,
    // untranslated.
    EXPECT_THROW(storage_->FindFileProps(UnixPath(L"Docs"), none, false, false), std::invalid_argument);
}

TEST_F(RemoteStorageServerTest, RootListingCarriesTheRootNames)
{
    makeDocs();
    storage_->AddRootPath(L"//ClientErrorReports/C-remote-test/2009", UnixPath(L"Uploading logs"));
    storage_->AddRootPath(L"/Nowhere/at/all", UnixPath(L"Lost"));
    // The folder of a root name is made through its mapped path; missing parents are the
    // service's to create there.
    storage_->CreateDirectoryW(UnixPath(L"Uploading logs"), Timestamp());
    // The folder lies under the mapped path, and the double slash at its start makes no extra
    // level on disk.
    EXPECT_TRUE(std::filesystem::is_directory(tree() / "ClientErrorReports/C-remote-test/2009"));

    Sync::Storage::Listing listing;
    storage_->GetFileProps(UnixPath(), listing);
    // Root names are added to what the service lists for the root, under their local name and not
    // their target.
    EXPECT_EQ(listing.count(L"Docs"), 1u);
    ASSERT_EQ(listing.count(L"Uploading logs"), 1u);
    EXPECT_TRUE(listing.at(L"Uploading logs").directory);
    // The unreachable root name is logged and left out; the rest stays.
    EXPECT_EQ(listing.count(L"Lost"), 0u);
}

TEST_F(RemoteStorageServerTest, StatusesOfTheServiceBecomeStorageErrors)
{
    struct Case {
        int status;
        const char* kind;
    };
    const Case cases[] = {{302, "Critical"}, {500, "Critical"}, {402, "PaymentRequired"},
                          {423, "FileLocked"}, {507, "NoSpace"}, {403, "InvalidState"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // FileObjectExists sends a HEAD. Each round adds one rule and its single request uses it
        // up, so the cases do not mix.
        FaultRule rule = fault(FaultKind::Status, "HEAD");
        rule.status = c.status;
        server_.server().faults().add(rule);
        try {
            storage_->FileObjectExists(UnixPath(L"x"));
            ADD_FAILURE() << "no error";
        } catch (const EStorage::Exception& error) {
            EXPECT_STREQ(kindOf(error), c.kind);
            // The code is the status as received; 302 in particular is reported and not followed.
            EXPECT_EQ(error.code, c.status);
        }
    }

    // The field is read for each request, so the change takes effect on the next call without a
    // new storage.
    storage_->password = L"wrong";
    EXPECT_EQ(raised([&] { storage_->FileObjectExists(UnixPath(L"x")); }), "AccessDenied");
}

TEST_F(RemoteStorageServerTest, TransportFailures)
{
    // A reply that does not come within the timeout.
    storage_->requestTimeout = 200;
    FaultRule slow = fault(FaultKind::Delay, "HEAD");
    // Well above the 200 ms timeout, so the client gives up first even on a slow machine.
    slow.delay = std::chrono::milliseconds(1500);
    server_.server().faults().add(slow);
    try {
        storage_->FileObjectExists(UnixPath(L"x"));
        FAIL();
    } catch (const EStorage::TimedOut& error) {
        // The number behind TimedOutErrorValue. It is no HTTP status, so it cannot be mistaken for
        // a reply of the service.
        EXPECT_EQ(error.code, 9938);
    }

    // A connection closed before the reply, and none at all: network failures, not storage
    // errors.
    storage_->requestTimeout = 5000;
    server_.server().faults().add(fault(FaultKind::Drop, "MKCOL"));
    // Passes on a KoviException alone: a storage error or no error at all is recorded as a
    // failure. The storage handler comes first so that it is not hidden by the more general one.
    const auto networkFailure = [](auto work) {
        try {
            work();
            ADD_FAILURE() << "no error";
        } catch (const EStorage::Exception& error) {
            ADD_FAILURE() << "a storage error: " << Platform::WideToUtf8(error.message());
        } catch (const KoviException&) {
        }
    };
    networkFailure([&] { storage_->CreateDirectoryW(UnixPath(L"y"), Timestamp()); });
    // Taken while the service still runs; after the stop nothing listens on this port, and the
    // connection attempt fails.
    const std::uint16_t closedPort = server_.port();
    server_.server().stop();
    storage_->baseUrl = L"http://127.0.0.1:" + std::to_wstring(closedPort);
    networkFailure([&] { storage_->FileObjectExists(UnixPath(L"y")); });
}

TEST_F(RemoteStorageServerTest, ServerClockOffset)
{
    server_.server().clock().setSkew(std::chrono::hours(1));
    // No offset known yet: the current time measures it.
    EXPECT_NEAR(secondsBetween(storage_->GetCurrentTime(), Timestamp::now()), 3600, 2);
    // Kept as an exact value, so the checks below can show that the offset was not written again,
    // not merely that it is close.
    const std::int64_t measured = storage_->serverOffset.load();

    // A reply without a usable Date, or none at all, keeps the offset.
    server_.server().clock().setSkew(std::chrono::hours(-5));
    server_.server().faults().add(fault(FaultKind::OmitDate, "OPTIONS"));
    storage_->GetServerOffset(true);
    EXPECT_EQ(storage_->serverOffset.load(), measured);
    server_.server().faults().add(fault(FaultKind::Drop, "OPTIONS"));
    // Despite its name the call returns a server time, not an offset. The lost reply raises
    // nothing, and the result still rests on the old offset: about +3600 seconds, where the new
    // skew would give -18000.
    EXPECT_NEAR(secondsBetween(storage_->GetServerOffset(true), Timestamp::now()), 3600, 2);
    EXPECT_EQ(storage_->serverOffset.load(), measured);

    // Only a forced or a first measurement asks again.
    EXPECT_NEAR(secondsBetween(storage_->GetCurrentTime(), Timestamp::now()), 3600, 2);
    // The service has been five hours behind for a while, but the call above still gave +3600 from
    // the stored offset. Forcing a request brings the result to -18000.
    EXPECT_NEAR(secondsBetween(storage_->GetServerOffset(true), Timestamp::now()), -5 * 3600, 2);
}

TEST_F(RemoteStorageServerTest, ServerClockLetsAStopRequestThrough)
{
    // The wait for a reply is cut into slices, and a stop request is noticed between them. With 20
    // ms slices the thread can end long before the delayed reply at 1000 ms.
    HttpRequest::setTimeoutSlice(20);
    FaultRule slow = fault(FaultKind::Delay, "OPTIONS");
    slow.delay = std::chrono::milliseconds(1000);
    server_.server().faults().add(slow);

    // Written by the other thread and read after join, so it needs no lock.
    bool interrupted = false;
    boost::thread measuring([&] {
        try {
            // Transport failures are swallowed in this call, as the clock test shows; an
            // interruption must not be, or the thread could not be stopped while measuring.
            storage_->GetServerOffset(true);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // Gives the thread time to get into its wait, while leaving most of the 1000 ms delay for the
    // interruption.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    measuring.interrupt();
    measuring.join();
    // The slice is shared by all requests, so it is put back for the tests that follow, and before
    // the checks so that a failure cannot skip it.
    HttpRequest::setTimeoutSlice(5000);
    EXPECT_TRUE(interrupted);
    // The measurement was cut off, so the offset still has its initial value.
    EXPECT_EQ(storage_->serverOffset.load(), 0);
}

} // namespace
