/*
 * Sends WebDAV requests to a test server and checks each outcome by some mix of the reply, a
 * follow-up PROPFIND or GET, the files on disk and the account's journal. Tests share a fixture
 * that gives each one its own server, so nothing carries over between tests. Within a test the
 * requests build on one another: ids and times are read before the step that changes them, and
 * table rows often rely on what earlier rows left behind. Some tests also plant a fault in the
 * server, which alters the next matching reply.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/StoreOps.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

using namespace StorageServer;
using namespace StorageServer::Testing;

namespace {

class DavVerbTests : public ::testing::Test {
protected:
    // Docs/ holding "a b.txt" and Sub/ holding inner.txt.
    void makeDocs()
    {
        // Parents come first, since MKCOL below a missing folder answers 409. An ASSERT that fails
        // here leaves only this helper, not the test that called it.
        ASSERT_EQ(mkcol(server_, "/Docs").status, 201);
        ASSERT_EQ(mkcol(server_, "/Docs/Sub").status, 201);
        ASSERT_EQ(putFile(server_, "/Docs/a%20b.txt", "hello").status, 201);
        ASSERT_EQ(putFile(server_, "/Docs/Sub/inner.txt", "inner").status, 201);
    }
    // Hands out its own vector, so a result kept by a test does not grow with later requests; call
    // it again to see new entries.
    std::vector<JournalEntry> journal() { return server_.account()->journal().all(); }

    TestServer server_;
};

// Modification time in whole seconds, read with lstat so that a link would give its own time and
// not its target's. When lstat fails the zeroed struct yields 0, which no expected time matches.
std::time_t diskModified(const std::filesystem::path& file)
{
    struct stat info {};
    ::lstat(file.c_str(), &info);
    return info.st_mtim.tv_sec;
}

} // namespace

TEST_F(DavVerbTests, OptionsAndHeadAnswerWithDateAndExistence)
{
    const HttpReply options = server_.request("OPTIONS", "/");
    EXPECT_TRUE(Dav::parseHttpDate(options.header("Date"))) << options.raw;
    EXPECT_EQ(options.header("DAV"), "1");

    ASSERT_EQ(putFile(server_, "/f.bin", "12345").status, 201);
    const HttpReply file = server_.request("HEAD", "/f.bin", {{"Content-type", "text/xml"}, {"Translate", "f"}});
    EXPECT_EQ(file.status, 200);
    // HEAD reports the size a GET would send, 5 for "12345", while the body stays empty.
    EXPECT_EQ(file.header("Content-Length"), "5");
    EXPECT_TRUE(file.body.empty());
    EXPECT_EQ(server_.request("HEAD", "/").status, 200);
    EXPECT_EQ(server_.request("HEAD", "/missing").status, 404);
}

TEST_F(DavVerbTests, PropfindDepthsGiveTheEntriesTheClientExpects)
{
    makeDocs();
    struct Case {
        const char* depth;
        std::vector<std::string> hrefs;
    };
    // Expected hrefs are compared in order: the folder itself first, unless noroot drops it, then
    // its children. Folders end in '/', and names are percent-encoded. The last row shows that
    // neither the space nor the letter case of "NoRoot" matters.
    const Case cases[] = {
        {"0", {"/Docs/"}},
        {"1", {"/Docs/", "/Docs/Sub/", "/Docs/a%20b.txt"}},
        {"1,noroot", {"/Docs/Sub/", "/Docs/a%20b.txt"}},
        {"1, NoRoot", {"/Docs/Sub/", "/Docs/a%20b.txt"}},
    };
    for (const Case& c : cases) {
        const HttpReply reply = propfind(server_, "/Docs", c.depth);
        EXPECT_EQ(reply.status, 207) << c.depth;
        EXPECT_EQ(reply.header("Content-Type"), "text/xml; charset=\"utf-8\"");
        EXPECT_EQ(hrefsOf(reply.body), c.hrefs) << c.depth;
    }
    // Depth 0 of a file: exactly one response, with size, times and the id PUT gave.
    const HttpReply put = putFile(server_, "/Docs/c.txt", "0123456789");
    // c.txt is stored only after the depth loop, because the depth 1 lists above would otherwise
    // hold one more entry.
    const HttpReply file = propfind(server_, "/Docs/c.txt");
    EXPECT_EQ(countOf(file.body, "<D:response>"), 1u);
    EXPECT_EQ(elementText(file.body, "getcontentlength"), "10");
    EXPECT_EQ(elementText(file.body, "resourceid"), put.header("X-Varqo-Obj-Id"));
    // creationdate uses the ISO form in UTC with no fraction, such as 2025-01-13T09:01:00Z,
    // whereas getlastmodified is an HTTP date.
    EXPECT_TRUE(std::regex_match(elementText(file.body, "creationdate"),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << file.body;
    EXPECT_TRUE(Dav::parseHttpDate(elementText(file.body, "getlastmodified")));
    // An empty resourcetype is how WebDAV marks a plain file; a folder would carry a collection
    // element inside it.
    EXPECT_NE(file.body.find("<D:resourcetype/>"), std::string::npos);

    // The root of the account lists the pre-made error report area too.
    EXPECT_EQ(hrefsOf(propfind(server_, "/", "1,noroot").body), (std::vector<std::string>{"/ClientErrorReports/", "/Docs/"}));

    EXPECT_EQ(propfind(server_, "/nothing").status, 404);
    EXPECT_EQ(propfind(server_, "/Docs", "2").status, 400);
    EXPECT_EQ(server_.request("PROPFIND", "/Docs").status, 403); // infinite depth is not served
    // This body is refused because its propfind element is never closed. In the next one the tags
    // do balance, but the prefix x is bound to no namespace, which is refused as well.
    EXPECT_EQ(server_.request("PROPFIND", "/Docs", {{"Depth", "0"}}, "<D:propfind xmlns:D=\"DAV:\">").status, 400);
    EXPECT_EQ(server_.request("PROPFIND", "/Docs", {{"Depth", "0"}},
                  "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:foo/></D:prop></D:propfind>").status,
        400);
}

TEST_F(DavVerbTests, PropfindFaultsAreHonoured)
{
    makeDocs();
    server_.server().faults().add(faultOn(FaultKind::IgnoreNoRoot, "PROPFIND", "/Docs"));
    // With the fault the folder itself is listed despite noroot, so Sub/, "a b.txt" and Docs/ make
    // 3. The same request then gives the usual 2, as the fault has been used up.
    EXPECT_EQ(hrefsOf(propfind(server_, "/Docs", "1,noroot").body).size(), 3u);
    EXPECT_EQ(hrefsOf(propfind(server_, "/Docs", "1,noroot").body).size(), 2u); // only the next request

    server_.server().faults().add(faultOn(FaultKind::InvalidXml, "PROPFIND", "/Docs"));
    const HttpReply broken = propfind(server_, "/Docs");
    EXPECT_EQ(broken.status, 207);
    // The status is still 207; only the missing end tag gives the broken reply away, so a client
    // has to notice it while parsing.
    EXPECT_EQ(broken.body.find("</D:multistatus>"), std::string::npos) << broken.body;
}

TEST_F(DavVerbTests, ProppatchChangesTheRealTimes)
{
    ASSERT_EQ(putFile(server_, "/f.txt", "x").status, 201);
    // The three times differ by a minute each, so a server that mixed up two of the properties
    // would show a wrong minute below.
    const std::string body =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:kovi:win32-file-times\"><D:set><D:prop>"
        "<Z:creationdate>Mon, 13 Jan 2025 09:01:00 GMT</Z:creationdate>"
        "<Z:lastaccessed>Mon, 13 Jan 2025 09:03:00 GMT</Z:lastaccessed>"
        "<Z:getlastmodified>Mon, 13 Jan 2025 09:02:00 GMT</Z:getlastmodified></D:prop></D:set></D:propertyupdate>";
    const std::size_t journalBefore = journal().size();
    const HttpReply reply = server_.request("PROPPATCH", "/f.txt",
        {{"Content-type", "text/xml"}, {"X-Varqo-ClientId", ClientId}}, body);
    EXPECT_EQ(reply.status, 207);
    // One success status for three properties: they share a single propstat block instead of
    // having one each.
    EXPECT_EQ(countOf(reply.body, "HTTP/1.1 200 OK"), 1u) << reply.body;

    const HttpReply props = propfind(server_, "/f.txt");
    EXPECT_EQ(elementText(props.body, "creationdate"), "2025-01-13T09:01:00Z");
    EXPECT_EQ(elementText(props.body, "getlastmodified"), "Mon, 13 Jan 2025 09:02:00 GMT");
    // 13 January 2025 00:00 UTC is 1736726400; adding 9 hours and 2 minutes (32520 seconds) gives
    // 1736758920. This proves that the time reached the file itself and not just the server's
    // records.
    EXPECT_EQ(diskModified(server_.treeOf(TestServer::alice) / "f.txt"), 1736758920);
    // Three properties set by one request make one journal entry, not three.
    ASSERT_EQ(journal().size(), journalBefore + 1);
    EXPECT_EQ(journal().back().type, "Modified");
    EXPECT_EQ(journal().back().clientId, ClientId);

    // All or nothing: a property that cannot be stored fails the time with it.
    const std::string mixed =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:kovi:win32-file-times\"><D:set><D:prop>"
        "<Z:getlastmodified>Tue, 14 Jan 2025 09:02:00 GMT</Z:getlastmodified><D:displayname>x</D:displayname>"
        "</D:prop></D:set></D:propertyupdate>";
    const HttpReply refused = server_.request("PROPPATCH", "/f.txt", {}, mixed);
    EXPECT_EQ(refused.status, 207);
    // The time could have been stored by itself but gets 424 because displayname gets 403. The
    // PROPFIND afterwards must still show 13 January, not the 14th.
    EXPECT_NE(refused.body.find("424 Failed Dependency"), std::string::npos);
    EXPECT_NE(refused.body.find("403 Forbidden"), std::string::npos);
    EXPECT_EQ(elementText(propfind(server_, "/f.txt").body, "getlastmodified"), "Mon, 13 Jan 2025 09:02:00 GMT");

    // Reuses the valid body, so the 404 can only come from the path; the next request names an
    // existing file, so its 400 can only come from the XML.
    EXPECT_EQ(server_.request("PROPPATCH", "/missing", {}, body).status, 404);
    EXPECT_EQ(server_.request("PROPPATCH", "/f.txt", {}, "<oops").status, 400);
}

TEST_F(DavVerbTests, MkcolCreatesWithIdTimesAndJournal)
{
    const HttpReply made = server_.request("MKCOL", "/New",
        {{"If-Exists", "0"}, {"X-Varqo-Created", "Mon, 13 Jan 2025 09:00:00 GMT"},
         {"X-Varqo-Modified", "Mon, 13 Jan 2025 09:00:00 GMT"}, {"X-Varqo-ClientId", ClientId}});
    EXPECT_EQ(made.status, 201);
    const std::string id = made.header("X-Varqo-Obj-Id");
    EXPECT_FALSE(id.empty());
    const HttpReply props = propfind(server_, "/New");
    EXPECT_EQ(elementText(props.body, "getlastmodified"), "Mon, 13 Jan 2025 09:00:00 GMT");
    EXPECT_EQ(elementText(props.body, "resourceid"), id);
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(journal().empty());
    EXPECT_EQ(journal().back().type, "Modified");
    // Journal paths are relative to the account's root and have no leading '/'.
    EXPECT_EQ(journal().back().uri, "New");
    EXPECT_EQ(journal().back().uriId, id);
    EXPECT_TRUE(journal().back().isDir);
    EXPECT_EQ(journal().back().clientId, ClientId);

    const HttpReply again = mkcol(server_, "/New");
    EXPECT_EQ(again.status, 405);
    // The refusal carries the id of the folder that is already there, so a client can learn it
    // without another request.
    EXPECT_EQ(again.header("X-Varqo-Obj-Id"), id);

    EXPECT_EQ(mkcol(server_, "/No/Parent").status, 409);
    ASSERT_EQ(putFile(server_, "/file", "x").status, 201);
    // A file in the way gives 409, unlike the 405 for an existing folder or the root.
    EXPECT_EQ(mkcol(server_, "/file").status, 409);
    EXPECT_EQ(mkcol(server_, "/").status, 405);
    EXPECT_EQ(server_.request("MKCOL", "/WithBody", {}, "<x/>").status, 415);
    EXPECT_EQ(server_.request("MKCOL", "/BadTime", {{"X-Varqo-Modified", "someday"}}).status, 400);
    // The error report area gets its intermediate folders; repeated '/' of the client collapse.
    EXPECT_EQ(mkcol(server_, "//ClientErrorReports/C1/2009").status, 201);
    // C1 was never asked for by name; it exists because the MKCOL above made it on the way to
    // 2009. Elsewhere a missing parent gives 409, as with /No/Parent.
    EXPECT_EQ(propfind(server_, "/ClientErrorReports/C1").status, 207);

    server_.server().faults().add(faultOn(FaultKind::OmitObjectId, "MKCOL", "/Other"));
    const HttpReply omitted = mkcol(server_, "/Other");
    // The fault only drops the header; the folder is still reported as created.
    EXPECT_EQ(omitted.status, 201);
    EXPECT_FALSE(omitted.has("X-Varqo-Obj-Id"));
}

TEST_F(DavVerbTests, DeleteRefusesWithoutEverSaying405)
{
    makeDocs();
    const std::string fileTime = elementText(propfind(server_, "/Docs/a%20b.txt").body, "getlastmodified");
    struct Case {
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The refusals must come before the last row, which really deletes the file. There If-Empty
    // does not hold back a file, and If-Unmodified-Since equals the file's own time, which counts
    // as unmodified, so the answer is 204. The 2003 date lies before the file's time and gives
    // 412.
    const Case cases[] = {
        {"/Docs", {{"If-Empty", "1"}}, 409},
        {"/Docs/a%20b.txt", {{"If-Unmodified-Since", "Mon, 13 Jan 2003 09:00:00 GMT"}}, 412},
        {"/", {}, 403},
        {"/missing", {}, 404},
        {"/Docs/a%20b.txt", {{"If-Empty", "1"}, {"If-Unmodified-Since", fileTime}}, 204},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_.request("DELETE", c.target, c.headers).status, c.status) << c.target;
    }
    // The refused DELETE of /Docs must not have removed part of the tree before answering 409.
    EXPECT_TRUE(std::filesystem::exists(server_.treeOf(TestServer::alice) / "Docs/Sub/inner.txt"));

    // Both ids are read now, since nothing can be asked about the entries once they are gone.
    const std::string innerId = elementText(propfind(server_, "/Docs/Sub/inner.txt").body, "resourceid");
    const std::string subId = elementText(propfind(server_, "/Docs/Sub").body, "resourceid");
    const std::size_t before = journal().size();
    EXPECT_EQ(server_.request("DELETE", "/Docs/Sub", {{"X-Varqo-ClientId", ClientId}}).status, 204);
    EXPECT_FALSE(std::filesystem::exists(server_.treeOf(TestServer::alice) / "Docs/Sub"));
    const auto entries = journal();
    // Deleting a folder journals each entry below it and then the folder: inner.txt at index
    // before, Sub at before + 1.
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before].type, "Delete");
    EXPECT_EQ(entries[before].uriId, innerId);
    EXPECT_EQ(entries[before + 1].uriId, subId);
    EXPECT_TRUE(entries[before + 1].isDir);
    EXPECT_EQ(entries[before + 1].clientId, ClientId);
}

TEST_F(DavVerbTests, MoveKeepsTheIdAndAppliesTimes)
{
    makeDocs();
    // Taken before the move; the same id at the new path shows that this is still the same
    // resource and not a copy.
    const std::string id = elementText(propfind(server_, "/Docs/a%20b.txt").body, "resourceid");
    const HttpReply moved = server_.request("MOVE", "/Docs/a%20b.txt",
        {{"Destination", "/Docs/Sub/r%C3%A9nam%C3%A9.txt"}, {"Overwrite", "F"},
         {"X-Varqo-Created", "Mon, 13 Jan 2025 09:00:00 GMT"}, {"X-Varqo-Modified", "Mon, 13 Jan 2025 09:00:00 GMT"},
         {"X-Varqo-ClientId", ClientId}});
    EXPECT_EQ(moved.status, 201);
    const HttpReply props = propfind(server_, "/Docs/Sub/r%C3%A9nam%C3%A9.txt");
    EXPECT_EQ(elementText(props.body, "resourceid"), id);
    EXPECT_EQ(elementText(props.body, "getlastmodified"), "Mon, 13 Jan 2025 09:00:00 GMT");
    EXPECT_EQ(propfind(server_, "/Docs/a%20b.txt").status, 404);
    const JournalEntry move = journal().back();
    EXPECT_EQ(move.type, "Move");
    EXPECT_EQ(move.uri, "Docs/a b.txt");
    // The header's %C3%A9 arrives decoded as the two UTF-8 bytes of é, just as %20 became a space
    // in uri.
    EXPECT_EQ(move.detail, "Docs/Sub/r\xC3\xA9nam\xC3\xA9.txt");
    EXPECT_EQ(move.uriId, id);
    // A move has one id for both ends, so uriId and detailId agree.
    EXPECT_EQ(move.detailId, id);
    EXPECT_EQ(move.clientId, ClientId);

    struct Case {
        const char* source;
        const char* destination;
        const char* overwrite;
        int status;
    };
    // Rows run in order. The first four are refused and leave inner.txt in Sub. The fifth moves it
    // up to /Docs, which is where the sixth picks it up. A new destination gives 201, a replaced
    // one 204. Moving /Docs below itself gives 403.
    const Case cases[] = {
        {"/Docs/Sub/inner.txt", "/Docs/Sub/r%C3%A9nam%C3%A9.txt", "F", 412},
        {"/Docs/Sub/inner.txt", "/Nowhere/inner.txt", "F", 409},
        {"/Docs/missing", "/Docs/x", "F", 404},
        {"/Docs", "/Docs/Sub/Docs", "F", 403},
        {"/Docs/Sub/inner.txt", "http://127.0.0.1/Docs/inner.txt", "F", 201}, // absolute URL form
        {"/Docs/inner.txt", "/Docs/Sub/r%C3%A9nam%C3%A9.txt", "T", 204},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_.request("MOVE", c.source, {{"Destination", c.destination}, {"Overwrite", c.overwrite}}).status,
            c.status) << c.source << " -> " << c.destination;
    }
    // "inner" and not "hello": the overwriting move replaced the content of the file renamed at
    // the start.
    EXPECT_EQ(server_.request("GET", "/Docs/Sub/r%C3%A9nam%C3%A9.txt").body, "inner");
}

// Names compare without letter case and keep the case they were made with: a name in another
// case reaches the same entry, never makes a second one beside it; a change of case alone is a
// rename.
TEST_F(DavVerbTests, NamesAreOneEntryWhateverTheirLetterCase)
{
    makeDocs();
    const std::filesystem::path tree = server_.treeOf(TestServer::alice);
    const std::string docsId = elementText(propfind(server_, "/Docs").body, "resourceid");
    struct Case {
        const char* method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // No row may make a second entry. MKCOL finds the existing folders, and the PUT with
    // X-Varqo-If-Exists 0 finds "a b.txt". The fifth row creates new.txt, which the last row then
    // tries to move onto "a b.txt" without leave to overwrite.
    const Case cases[] = {
        {"MKCOL", "/docs", {}, 405},
        {"MKCOL", "/DOCS/sub", {}, 405},
        {"PROPFIND", "/docs/SUB/Inner.TXT", {{"Depth", "0"}}, 207},
        {"PUT", "/docs/A%20B.txt", {{"X-Varqo-If-Exists", "0"}}, 412},
        {"PUT", "/dOCS/sub/new.txt", {}, 201},
        {"MOVE", "/docs/sub/NEW.txt", {{"Destination", "/DOCS/A%20b.TXT"}, {"Overwrite", "F"}}, 412},
    };
    for (const Case& c : cases) {
        // Wrapping "PUT" in std::string compares the text; comparing two char pointers would
        // compare addresses.
        EXPECT_EQ(server_.request(c.method, c.target, c.headers, c.method == std::string("PUT") ? "x" : "").status,
            c.status) << c.method << " " << c.target;
    }
    // Still the first content, so neither the refused PUT nor the refused MOVE touched the file.
    EXPECT_EQ(server_.request("GET", "/DOCS/a%20B.TXT").body, "hello");
    EXPECT_EQ(elementText(propfind(server_, "/docs").body, "resourceid"), docsId);
    // Sent as /dOCS/sub/new.txt, the file lands in the folders as they were first spelled. Checks
    // of this kind can tell spellings apart only on a file system that is case-sensitive.
    EXPECT_TRUE(std::filesystem::exists(tree / "Docs/Sub/new.txt"));
    EXPECT_FALSE(std::filesystem::exists(tree / "docs"));

    // A change of case alone: the same entry under its new name, in the journal as a move.
    EXPECT_EQ(server_.request("MOVE", "/docs", {{"Destination", "/DOCS"}, {"Overwrite", "F"}}).status, 201);
    EXPECT_TRUE(std::filesystem::exists(tree / "DOCS/Sub/inner.txt"));
    EXPECT_FALSE(std::filesystem::exists(tree / "Docs"));
    EXPECT_EQ(elementText(propfind(server_, "/DOCS").body, "resourceid"), docsId);
    EXPECT_EQ(journal().back().type, "Move");
    // The journal names the source as it was stored, "Docs", not as the request spelled it,
    // "/docs".
    EXPECT_EQ(journal().back().uri, "Docs");
    EXPECT_EQ(journal().back().detail, "DOCS");
}

// A request's name is found under the account's lock the request then acts under. Another
// request's rename of the entry in letter case, let in before it, leaves the one entry under its
// new name for the request to act on, never a second spelling made beside it, which a tree whose
// names ignore letter case cannot hold.
TEST_F(DavVerbTests, ARenameInLetterCaseWhileARequestWaitsLeavesOneEntry)
{
    const std::filesystem::path tree = server_.treeOf(TestServer::alice);
    Account& account = *server_.account();
    struct Case {
        const char* method;
        const char* name;
        const char* renamed;
        int status;
        bool remains;
    };
    // Each answer is the one for an entry that exists: PUT replaces (200, not 201), MKCOL is
    // refused and DELETE removes it. Only after DELETE is the renamed entry gone too.
    const Case cases[] = {
        {"PUT", "c0.txt", "C0.txt", 200, true},
        {"MKCOL", "dir", "DIR", 405, true},
        {"DELETE", "d0.txt", "D0.txt", 204, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        if (c.method == std::string("MKCOL")) {
            ASSERT_EQ(mkcol(server_, std::string("/") + c.name).status, 201);
        } else {
            ASSERT_EQ(putFile(server_, std::string("/") + c.name, "old").status, 201);
        }
        const bool put = c.method == std::string("PUT");
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Length", put ? "3" : "0"}, {"X-Varqo-ClientId", ClientId}};
        // Declared outside the locked block because the thread writes to it by reference; it may
        // be read only after join().
        HttpReply reply;
        std::thread request;
        {
            // Held so that the request has to wait while the rename goes in first. The block must
            // end before join(): the request needs this lock to finish, so joining inside would
            // hang.
            std::lock_guard lock(account.mutex());
            // Keep ASSERTs out from here to join(): an early return would destroy a joinable
            // thread, which ends the whole program.
            request = std::thread(
                [&] { reply = server_.request(c.method, std::string("/") + c.name, headers, put ? "new" : ""); });
            // Time for the request to arrive and wait for the lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Called directly, as this thread already holds the lock, and with paths that have no
            // leading '/'. Should the request arrive later than the sleep allows for, it finds the
            // renamed entry and the results are the same; the wait is then just not exercised.
            StoreOps::moveEntry(account, c.name, c.renamed, "C-another");
        }
        request.join();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_FALSE(std::filesystem::exists(tree / c.name)) << "no second spelling";
        EXPECT_EQ(std::filesystem::exists(tree / c.renamed), c.remains);
        if (put) {
            // The path is fixed to the PUT row's new name, so change both together.
            EXPECT_EQ(server_.request("GET", "/C0.txt").body, "new");
        }
    }
}

TEST_F(DavVerbTests, CopyMakesANewResource)
{
    makeDocs();
    const HttpReply copied = server_.request("COPY", "/Docs", {{"Destination", "/Copy"}, {"Overwrite", "F"}});
    EXPECT_EQ(copied.status, 201);
    EXPECT_EQ(server_.request("GET", "/Copy/Sub/inner.txt").body, "inner");
    // Unlike MOVE, which keeps the id, COPY gives the new folder one of its own.
    EXPECT_NE(elementText(propfind(server_, "/Copy").body, "resourceid"),
        elementText(propfind(server_, "/Docs").body, "resourceid"));
    EXPECT_EQ(journal().back().type, "Copy");
    // The same request again now meets the copy it made, and Overwrite F turns that into 412.
    EXPECT_EQ(server_.request("COPY", "/Docs", {{"Destination", "/Copy"}, {"Overwrite", "F"}}).status, 412);
}

TEST_F(DavVerbTests, NothingLeavesTheAccountFolder)
{
    // A link planted in the tree (behind the service's back) to a file outside it.
    const std::filesystem::path outside = server_.folder() / "outside.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // links are made.
    std::ofstream(outside) << "secret";
    std::filesystem::create_symlink(outside, server_.treeOf(TestServer::alice) / "link");
    std::filesystem::create_directory_symlink(server_.folder(), server_.treeOf(TestServer::alice) / "dirlink");

    // Neither link is listed, not even as an entry that cannot be opened.
    EXPECT_TRUE(hrefsOf(propfind(server_, "/", "1,noroot").body) == std::vector<std::string>{"/ClientErrorReports/"});
    EXPECT_EQ(server_.request("GET", "/link").status / 100, 4);
    EXPECT_EQ(server_.request("GET", "/").body.find("link"), std::string::npos);
    EXPECT_NE(putFile(server_, "/link", "overwritten").status / 100, 2);
    // dirlink points at the folder that holds outside.txt, so following it would reach the same
    // file through a path whose last part is no link.
    EXPECT_NE(putFile(server_, "/dirlink/outside.txt", "overwritten").status / 100, 2);
    EXPECT_NE(server_.request("MOVE", "/link", {{"Destination", "/moved"}}).status / 100, 2);
    // Checked on disk, because the status alone would not show whether one of the PUTs had written
    // through a link.
    EXPECT_EQ(KoviTest::readBytes(outside), "secret");

    ASSERT_EQ(putFile(server_, "/f", "x").status, 201);
    // The second path decodes to /a/../../f2, which climbs above the root just as the first does.
    // %00 is a NUL byte within the name, and %FF is never valid in UTF-8.
    for (const char* destination : {"/../f2", "/a/%2E%2E/%2E%2E/f2", "/f%002", "/f%FF"}) {
        EXPECT_EQ(server_.request("MOVE", "/f", {{"Destination", destination}}).status, 400) << destination;
    }
    // After four refused moves the file is still in its place with its content.
    EXPECT_EQ(server_.request("GET", "/f").body, "x");
}
