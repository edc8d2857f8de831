#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <fstream>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

using namespace StorageServer;
using namespace StorageServer::Testing;

namespace {

class DavTransferTests : public ::testing::Test {
protected:
    std::filesystem::path onDisk(const std::string& name) { return server_.treeOf(TestServer::alice) / name; }
    std::string modifiedOf(const std::string& target) { return elementText(propfind(server_, target).body, "getlastmodified"); }
    std::string head(const std::string& method, const std::string& target, std::uint64_t length,
        const std::string& extra = {})
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
            + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\nContent-Length: "
            + std::to_string(length) + "\r\n" + extra + "\r\n";
    }

    TestServer server_;
};

constexpr const char* Time1 = "Mon, 13 Jan 2025 09:01:00 GMT";
constexpr const char* Time2 = "Mon, 13 Jan 2025 09:02:00 GMT";

} // namespace

TEST_F(DavTransferTests, RangedGetAnswersTheBytesAsked)
{
    ASSERT_EQ(putFile(server_, "/f", "0123456789").status, 201);
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {nullptr, 200, "0123456789", ""},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=5-", 206, "56789", "bytes 5-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=10-20", 416, "", "bytes */10"},
        {"bytes=4-2", 416, "", "bytes */10"},
        {"bytes=x-1", 416, "", "bytes */10"},
        {"bytes=1-2,4-5", 200, "0123456789", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.range) {
            headers.emplace_back("Range", c.range);
        }
        const HttpReply reply = server_.request("GET", "/f", headers);
        const std::string label = c.range ? c.range : "none";
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.body, c.body) << label;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(std::string(c.body).size())) << label;
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange) << label;
    }
    EXPECT_EQ(server_.request("GET", "/f", {{"If-Unmodified-Since", "Mon, 13 Jan 2003 09:00:00 GMT"}}).status, 412);
    EXPECT_EQ(server_.request("GET", "/missing").status, 404);

    ASSERT_EQ(putFile(server_, "/empty", "").status, 201);
    const HttpReply empty = server_.request("GET", "/empty");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
}

TEST_F(DavTransferTests, PutCreatesWithTimesAndRefusesByCondition)
{
    const HttpReply created = putFile(server_, "/new.txt", "abc",
        {{"X-Varqo-If-Exists", "0"}, {"X-Varqo-Created", Time1}, {"X-Varqo-Modified", Time2},
         {"Content-Range", "bytes 0-2/*"}});
    EXPECT_EQ(created.status, 201);
    const std::string id = created.header("X-Varqo-Obj-Id");
    EXPECT_FALSE(id.empty());
    const HttpReply props = propfind(server_, "/new.txt");
    EXPECT_EQ(elementText(props.body, "creationdate"), "2025-01-13T09:01:00Z");
    EXPECT_EQ(elementText(props.body, "getlastmodified"), Time2);
    const JournalEntry entry = server_.account()->journal().all().back();
    EXPECT_EQ(entry.type, "Modified");
    EXPECT_EQ(entry.uri, "new.txt");
    EXPECT_EQ(entry.uriId, id);
    EXPECT_EQ(entry.clientId, ClientId);
    EXPECT_FALSE(entry.isDir);

    struct Case {
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"/new.txt", {{"X-Varqo-If-Exists", "0"}}, 412},
        {"/other.txt", {{"X-Varqo-If-Exists", "1"}}, 404},
        {"/no/parent.txt", {}, 409},
        {"/new.txt", {{"X-Varqo-If-Exists", "1"}, {"If-Unmodified-Since", Time1}}, 412},
        {"/new.txt", {{"Content-Range", "bytes 4-5/*"}}, 416}, // would leave a hole
        {"/new.txt", {{"Content-Range", "bytes 0-9/*"}}, 400}, // does not match the body
        {"/", {}, 405},
        {"/ClientErrorReports", {}, 405},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(putFile(server_, c.target, "de", c.headers).status, c.status) << c.target;
    }
    EXPECT_EQ(server_.request("GET", "/new.txt").body, "abc");
}

TEST_F(DavTransferTests, PutWithContentRangeAppendsAndKeepsTimes)
{
    ASSERT_EQ(putFile(server_, "/f", "0123456789", {{"X-Varqo-Modified", Time1}}).status, 201);
    // A resumed upload: from the current size, open existing, no time.
    const HttpReply appended = putFile(server_, "/f", "abcde",
        {{"X-Varqo-If-Exists", "1"}, {"If-Unmodified-Since", Time1}, {"Content-Range", "bytes 10-14/*"}});
    EXPECT_EQ(appended.status, 200);
    EXPECT_FALSE(appended.header("X-Varqo-Obj-Id").empty());
    EXPECT_EQ(server_.request("GET", "/f").body, "0123456789abcde");
    EXPECT_EQ(modifiedOf("/f"), Time1);

    // Writing inside the file makes it end after the written bytes.
    EXPECT_EQ(putFile(server_, "/f", "XY", {{"Content-Range", "bytes 3-4/*"}, {"X-Varqo-Modified", Time2}}).status, 200);
    EXPECT_EQ(server_.request("GET", "/f").body, "012XY");
    EXPECT_EQ(modifiedOf("/f"), Time2);

    // An empty write names one byte and changes nothing.
    EXPECT_EQ(server_.request("PUT", "/f", {{"Content-Range", "bytes 0-0/*"}, {"Content-Length", "0"}}).status, 200);
    EXPECT_EQ(server_.request("GET", "/f").body, "012XY");
    // A plain PUT (standard clients) replaces the whole content.
    EXPECT_EQ(putFile(server_, "/f", "z").status, 200);
    EXPECT_EQ(server_.request("GET", "/f").body, "z");
}

TEST_F(DavTransferTests, CutBodyLeavesThePlaceholderAndNoJournalEntry)
{
    ASSERT_EQ(putFile(server_, "/f", "old content", {{"X-Varqo-Modified", Time1}}).status, 201);
    const std::size_t journalBefore = server_.account()->journal().size();
    for (const char* target : {"/f", "/fresh"}) {
        const int fd = connectLoopback(server_.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, head("PUT", target, 100000, "X-Varqo-Modified: Mon, 13 Jan 2025 09:02:00 GMT\r\n")
                + std::string(1000, 'x'));
        ::close(fd);
        // The placeholder time is set before the body arrives: wait for the bytes as well.
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return modifiedOf(target) == Placeholder && std::filesystem::file_size(onDisk(target + 1), error) == 1000u;
        })) << target;
    }
    EXPECT_EQ(server_.account()->journal().size(), journalBefore);
}

TEST_F(DavTransferTests, RefusalsArriveWhileTheBodyIsStillOnItsWay)
{
    ASSERT_EQ(putFile(server_, "/locked", "x").status, 201);
    Metadata record = *server_.account()->metadata().find("locked");
    record.readOnly = true;
    server_.account()->metadata().put("locked", record);

    struct Case {
        const char* target;
        std::uint64_t length;
        std::function<void(Account&)> prepare;
        int status;
    };
    const Case cases[] = {
        {"/big", 2ull << 30, {}, 507},
        {"/locked", 10, {}, 423},
        {"/unpaid", 10, [](Account& account) { auto info = account.info(); info.unpaid = true; account.setInfo(info); }, 402},
    };
    for (const Case& c : cases) {
        if (c.prepare) {
            c.prepare(*server_.account());
        }
        const int fd = connectLoopback(server_.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, head("PUT", c.target, c.length, "Content-Range: bytes 0-" + std::to_string(c.length - 1) + "/*\r\n")
                + std::string(4096, 'x'));
        // The reply comes although almost all of the body is still unsent.
        pollfd waiting{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << c.target;
        char buffer[512] = {};
        const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
        ::close(fd);
        ASSERT_GT(got, 0);
        EXPECT_EQ(parseReply(std::string(buffer, std::size_t(got))).status, c.status) << c.target;
    }
    EXPECT_FALSE(std::filesystem::exists(onDisk("big")));
}

// Two clients replace the same file, each over the version it read. The one whose body is still
// arriving when the other's write lands must not overwrite that write: its condition no longer
// holds, it is refused, and the file holds the other client's content, never a mix of both.
TEST_F(DavTransferTests, AReplacementStillArrivingDoesNotOverwriteAWriteThatLandedMeanwhile)
{
    ASSERT_EQ(putFile(server_, "/shared", "original", {{"X-Varqo-Modified", Time1}}).status, 201);
    // More than the pieces the service reads a body in, so that a first part of it lands.
    const std::size_t Part = 160 * 1024;
    const std::string slowBody(256 * 1024, 'a');
    const int fd = connectLoopback(server_.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, head("PUT", "/shared", slowBody.size(),
                     "X-Varqo-If-Exists: 1\r\nIf-Unmodified-Since: " + std::string(Time1) + "\r\nX-Varqo-Modified: "
                         + Time1 + "\r\n")
                + slowBody.substr(0, Part));
    // A first part has reached the service (wherever it keeps it) before the other write starts.
    const auto holdsFirstHalf = [&] {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(server_.folder(), error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error || !it->is_regular_file(error) || it->file_size(error) < 64 * 1024)
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::string start(64 * 1024, '\0');
            if (in.read(start.data(), 64 * 1024) && start == slowBody.substr(0, 64 * 1024))
                return true;
        }
        return false;
    };
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
        held = holdsFirstHalf();
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(putFile(server_, "/shared", "the other client's",
                  {{"X-Varqo-If-Exists", "1"}, {"If-Unmodified-Since", Time1}, {"X-Varqo-Modified", Time2}}).status,
        200);
    EXPECT_EQ(server_.request("GET", "/shared").body, "the other client's");

    sendAll(fd, slowBody.substr(Part));
    const HttpReply reply = parseReply(readUntilClose(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 412) << reply.raw;
    EXPECT_EQ(server_.request("GET", "/shared").body, "the other client's");
    EXPECT_EQ(elementText(propfind(server_, "/shared").body, "getlastmodified"), Time2);
}

// Another client moves the file a write is still arriving into, and puts a new file at its path.
// The bytes go with the moved file; the new file keeps its content and times, and the write is
// refused as one whose file moved away, rather than answered with the new file's id.
TEST_F(DavTransferTests, AWriteStillArrivingIntoAFileMovedAwayLeavesTheFileThatTookItsPlace)
{
    ASSERT_EQ(putFile(server_, "/copy", "0123456789", {{"X-Varqo-Modified", Time1}}).status, 201);
    struct Case {
        const char* target;
        const char* moved;
        std::uint64_t start;
        std::string extra;
    };
    const std::size_t Part = 160 * 1024;
    const std::string slowBody(256 * 1024, 'a');
    const Case cases[] = {
        {"/copy", "/copy-moved", 10,
            "X-Varqo-If-Exists: 1\r\nIf-Unmodified-Since: " + std::string(Time1) + "\r\nContent-Range: bytes 10-"
                + std::to_string(10 + slowBody.size() - 1) + "/*\r\n"},
        {"/fresh", "/fresh-moved", 0, "X-Varqo-If-Exists: 0\r\nX-Varqo-Modified: " + std::string(Time1) + "\r\n"},
    };
    for (const Case& c : cases) {
        const int fd = connectLoopback(server_.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, head("PUT", c.target, slowBody.size(), c.extra) + slowBody.substr(0, Part));
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return std::filesystem::file_size(onDisk(c.target + 1), error) >= c.start + 64 * 1024 && !error;
        })) << c.target;
        ASSERT_EQ(server_.request("MOVE", c.target, {{"Destination", c.moved}, {"Overwrite", "F"}}).status, 201);
        ASSERT_EQ(putFile(server_, c.target, "the other client's", {{"X-Varqo-Modified", Time2}}).status, 201);
        const std::size_t journalBefore = server_.account()->journal().size();

        sendAll(fd, slowBody.substr(Part));
        const HttpReply reply = parseReply(readUntilClose(fd));
        ::close(fd);
        EXPECT_EQ(reply.status, 409) << c.target << reply.raw;
        EXPECT_EQ(server_.request("GET", c.target).body, "the other client's") << c.target;
        EXPECT_EQ(modifiedOf(c.target), Time2) << c.target;
        EXPECT_EQ(server_.account()->journal().size(), journalBefore) << c.target;
        EXPECT_EQ(server_.request("GET", c.moved).body.size(), c.start + slowBody.size()) << c.target;
    }
}

TEST_F(DavTransferTests, ServerFaultsApplyToTransfers)
{
    server_.server().faults().add(faultOn(FaultKind::OmitObjectId, "PUT", "/a"));
    const HttpReply omitted = putFile(server_, "/a", "x");
    EXPECT_EQ(omitted.status, 201);
    EXPECT_FALSE(omitted.has("X-Varqo-Obj-Id"));

    FaultRule early = faultOn(FaultKind::EarlyReply, "PUT", "/b");
    early.status = 507;
    early.bytes = 10;
    server_.server().faults().add(early);
    EXPECT_EQ(putFile(server_, "/b", std::string(100000, 'y')).status, 507);
    EXPECT_FALSE(std::filesystem::exists(onDisk("b")));

    FaultRule cut = faultOn(FaultKind::CutBody, "GET", "/a");
    cut.bytes = 0;
    server_.server().faults().add(cut);
    const HttpReply short_ = server_.request("GET", "/a");
    EXPECT_EQ(short_.header("Content-Length"), "1");
    EXPECT_TRUE(short_.body.empty());

    FaultRule status = faultOn(FaultKind::Status, "DELETE", "/a");
    status.status = 423;
    server_.server().faults().add(status);
    EXPECT_EQ(server_.request("DELETE", "/a").status, 423);
    EXPECT_TRUE(std::filesystem::exists(onDisk("a")));
}

// A length that does not fit a file size is refused before a byte is stored, whatever the
// quota; one that fits is held to the quota.
TEST_F(DavTransferTests, ContentLengthMustFitAFileSize)
{
    ASSERT_EQ(putFile(server_, "/ten", "0123456789").status, 201);
    struct Case {
        const char* target;
        const char* length;
        const char* extra;
        int status;
    };
    const Case cases[] = {
        {"/huge", "18446744073709551615", "", 400},
        {"/huge", "9223372036854775808", "", 400},
        {"/huge", "9223372036854775807", "", 507},
        // The length fits, the end of the write does not.
        {"/ten", "9223372036854775807", "Content-Range: bytes 10-9223372036854775816/*\r\n", 400},
    };
    for (const Case& c : cases) {
        const int fd = connectLoopback(server_.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, std::string("PUT ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
                + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\nContent-Length: " + c.length
                + "\r\n" + c.extra + "\r\n" + std::string(256 * 1024, 'x'));
        // The body ends here: whatever was taken of it is stored before the reply.
        ::shutdown(fd, SHUT_WR);
        const HttpReply reply = parseReply(readUntilClose(fd));
        ::close(fd);
        EXPECT_EQ(reply.status, c.status) << c.length << " " << c.extra;
    }
    EXPECT_FALSE(std::filesystem::exists(onDisk("huge")));
    EXPECT_EQ(server_.request("GET", "/ten").body, "0123456789");
}

// Two uploads that each fit when they start, not together: the one that passes the quota is
// stopped at that moment, not after its last byte, and is left as an unfinished upload.
TEST_F(DavTransferTests, QuotaIsHeldWhileTheBytesAreWritten)
{
    constexpr std::uint64_t Quota = 1 << 20;
    constexpr std::size_t Big = 800 * 1024;
    constexpr std::size_t Early = 128 * 1024;
    // The service writes a body in pieces of this size; the last one may wait for more bytes.
    constexpr std::size_t Piece = 64 * 1024;
    auto info = server_.account()->info();
    info.quota = Quota;
    server_.account()->setInfo(info);

    const int fd = connectLoopback(server_.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, head("PUT", "/first", Big, std::string("X-Varqo-Modified: ") + Time1 + "\r\n") + std::string(Early, 'a'));
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return std::filesystem::file_size(onDisk("first"), error) >= Piece;
    }));
    EXPECT_EQ(putFile(server_, "/second", std::string(Big, 'b')).status, 201);
    sendAll(fd, std::string(Big - Early, 'a'));
    const HttpReply reply = parseReply(readUntilClose(fd));
    ::close(fd);

    EXPECT_EQ(reply.status, 507);
    const std::uint64_t first = std::filesystem::file_size(onDisk("first"));
    EXPECT_GE(first, Piece);
    EXPECT_LE(first + Big, Quota);
    EXPECT_EQ(modifiedOf("/first"), Placeholder);
    for (const JournalEntry& entry : server_.account()->journal().all()) {
        EXPECT_NE(entry.uri, "first");
    }
}
