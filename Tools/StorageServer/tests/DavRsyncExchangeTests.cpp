/*
 * Runs the rsync verbs against a live test server over HTTP. For an upload the client fetches a
 * SIGNATURE, computes a delta locally and sends it with FILEPATCH; for a download it sends its own
 * signature with DELTA and patches its local copy. The fixture plays the client: its folder holds
 * the signatures, deltas and rebuilt files, and send adds the client id. The later tests check
 * that a refused exchange leaves content and modification time alone, and that the quota also
 * binds a patch while its result is being written.
 */
#include <gtest/gtest.h>

#include <librsync.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavRsync.h"
#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

using namespace StorageServer;
using namespace StorageServer::Testing;

namespace {

// Time1 is a minute before Time2. If-Unmodified-Since with Time1 therefore holds for a file stored
// with Time1 and fails for one stored with Time2.
constexpr const char* Time1 = "Mon, 13 Jan 2025 09:01:00 GMT";
constexpr const char* Time2 = "Mon, 13 Jan 2025 09:02:00 GMT";

std::string randomBytes(std::size_t count, unsigned seed)
{
    // The output of mt19937 for a given seed is fixed by the standard, so each run sees the same
    // bytes. Different seeds give unrelated content that a delta cannot express as copies.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

class DavRsyncExchangeTests : public ::testing::Test {
protected:
    std::filesystem::path local(const char* name) const { return folder_.path() / name; }
    void writeLocal(const char* name, const std::string& bytes) const
    {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next call reads it.
        std::ofstream(local(name), std::ios::binary) << bytes;
    }
    std::string readLocal(const char* name) const
    {
        // A file that cannot be opened reads as an empty string, not as an error.
        std::ifstream in(local(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The client's own signature: 64 KiB blocks, 8-byte strong sums, BLAKE2.
    std::string clientSignature(const char* name) const
    {
        std::FILE* in = std::fopen(local(name).c_str(), "rb");
        std::FILE* out = std::fopen(local("client.sig").c_str(), "wb");
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a string.
        EXPECT_EQ(rs_sig_file(in, out, 65536, 8, RS_BLAKE2_SIG_MAGIC, nullptr), RS_DONE);
        // Both files must be closed before readLocal: until then part of the signature may still
        // sit in the stdio buffer.
        std::fclose(in);
        std::fclose(out);
        return readLocal("client.sig");
    }
    HttpReply send(const std::string& verb, const std::string& target, const std::string& body,
        std::vector<std::pair<std::string, std::string>> headers = {})
    {
        // The headers are taken by value, so the additions stay out of the caller's list,
        // including the shared table of cases.
        headers.emplace_back("X-Varqo-ClientId", ClientId);
        if (!body.empty()) {
            headers.emplace_back("Content-Type", "application/octet-stream");
        }
        return server_.request(verb, target, headers, body);
    }

    TempFolder folder_;
    TestServer server_;
};

} // namespace

TEST_F(DavRsyncExchangeTests, UploadOfAChangedFileGoesThroughSignatureAndPatch)
{
    const std::string v1 = randomBytes(300'000, 1);
    std::string v2 = v1;
    // 300 bytes replace 100, so everything behind them moves by 200 bytes. The delta stays small
    // only if unchanged blocks are also found at shifted offsets.
    v2.replace(150'000, 100, randomBytes(300, 2));
    ASSERT_EQ(putFile(server_, "/f.bin", v1, {{"X-Varqo-Modified", Time1}}).status, 201);

    const HttpReply signature = send("SIGNATURE", "/f.bin", "", {{"If-Unmodified-Since", Time1}});
    ASSERT_EQ(signature.status, 200);
    writeLocal("server.sig", signature.body);
    writeLocal("v2", v2);
    Dav::writeDelta(local("server.sig"), local("v2"), local("delta"));
    const std::string delta = readLocal("delta");
    // The new content is 300,200 bytes long; staying below a third of that shows that most of it
    // went as copies.
    EXPECT_LT(delta.size(), 100'000u);

    // Counted after the first upload, so that the patch alone accounts for the one entry expected
    // below.
    const std::size_t journalBefore = server_.account()->journal().size();
    // The old time is the condition, the new one is what the file gets once the patch is in place.
    const HttpReply patched = send("FILEPATCH", "/f.bin", delta, {{"If-Unmodified-Since", Time1}, {"X-Varqo-Modified", Time2}});
    EXPECT_EQ(patched.status, 200);
    EXPECT_FALSE(patched.header("X-Varqo-Obj-Id").empty());
    EXPECT_EQ(server_.request("GET", "/f.bin").body, v2);
    EXPECT_EQ(elementText(propfind(server_, "/f.bin").body, "getlastmodified"), Time2);
    ASSERT_EQ(server_.account()->journal().size(), journalBefore + 1);
    EXPECT_EQ(server_.account()->journal().all().back().clientId, ClientId);
    // Nothing is left behind in the account's temporary folder.
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(server_.account()->temporaryFolder()); }));
}

TEST_F(DavRsyncExchangeTests, DownloadOfAChangedFileGoesThroughDelta)
{
    const std::string local1 = randomBytes(200'000, 3);
    // The insert falls into the client's second 64 KiB block, bytes 65,536 to 131,071. That block
    // travels as 65,544 literal bytes while the full blocks around it can be copied, which keeps
    // the delta below 80,000 bytes.
    const std::string server1 = local1.substr(0, 120'000) + "inserted" + local1.substr(120'000);
    ASSERT_EQ(putFile(server_, "/f.bin", server1, {{"X-Varqo-Modified", Time1}}).status, 201);
    writeLocal("basis", local1);

    const HttpReply delta = send("DELTA", "/f.bin", clientSignature("basis"), {{"If-Unmodified-Since", Time1}});
    ASSERT_EQ(delta.status, 200);
    EXPECT_LT(delta.body.size(), 80'000u);
    writeLocal("delta", delta.body);
    // This is the client's half of the download: its old copy plus the delta must give the
    // server's content.
    Dav::applyPatch(local("basis"), local("delta"), local("rebuilt"));
    EXPECT_EQ(readLocal("rebuilt"), server1);
}

TEST_F(DavRsyncExchangeTests, RefusedExchangesLeaveTheFileAsItWas)
{
    const std::string content = randomBytes(100'000, 4);
    ASSERT_EQ(putFile(server_, "/f.bin", content, {{"X-Varqo-Modified", Time2}}).status, 201);
    ASSERT_EQ(mkcol(server_, "/Folder").status, 201);
    writeLocal("basis", "a small local file");
    // A valid signature, so the DELTA cases that send it are refused for their condition or
    // target, not for their body.
    const std::string signature = clientSignature("basis");
    // A delta against a longer basis asks for bytes the stored file does not have.
    writeLocal("longer", content + randomBytes(100'000, 5));
    writeLocal("longer-target", randomBytes(10, 6) + readLocal("longer"));
    Dav::writeSignature(local("longer"), local("longer.sig"));
    Dav::writeDelta(local("longer.sig"), local("longer-target"), local("bad.delta"));
    const std::string badDelta = readLocal("bad.delta");

    struct Case {
        const char* verb;
        const char* target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The stored time is Time2, so a condition of Time1 fails. The same bad delta gives 412 with
    // that condition and 400 without it: the condition decides first. One bad patch also brings a
    // new time, which must not stick.
    const Case cases[] = {
        {"SIGNATURE", "/missing", "", {}, 404},
        {"SIGNATURE", "/f.bin", "", {{"If-Unmodified-Since", Time1}}, 412},
        {"SIGNATURE", "/Folder", "", {}, 405},
        {"DELTA", "/f.bin", signature, {{"If-Unmodified-Since", Time1}}, 412},
        {"DELTA", "/f.bin", "not a signature", {}, 400},
        {"DELTA", "/missing", signature, {}, 404},
        {"FILEPATCH", "/f.bin", badDelta, {{"X-Varqo-Modified", Time1}}, 400},
        {"FILEPATCH", "/f.bin", "garbage", {}, 400},
        {"FILEPATCH", "/f.bin", badDelta, {{"If-Unmodified-Since", Time1}}, 412},
        {"FILEPATCH", "/missing", badDelta, {}, 404},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.verb, c.target, c.body, c.headers).status, c.status) << c.verb << " " << c.target;
    }
    // One check after the loop covers every case, as they all ran against the same stored file.
    EXPECT_EQ(server_.request("GET", "/f.bin").body, content);
    EXPECT_EQ(elementText(propfind(server_, "/f.bin").body, "getlastmodified"), Time2);

    // A result beyond the quota is refused before it replaces the file.
    auto info = server_.account()->info();
    // Leaves room for 1,000 more bytes, while the patch below makes the file 5,000 bytes longer.
    info.quota = server_.account()->usedSpace() + 1000;
    server_.account()->setInfo(info);
    writeLocal("server", content);
    writeLocal("grown", content + randomBytes(5000, 7));
    // The local copy equals the stored file, so the delta itself is valid and only the quota
    // stands in its way.
    Dav::writeSignature(local("server"), local("server.sig"));
    Dav::writeDelta(local("server.sig"), local("grown"), local("grow.delta"));
    EXPECT_EQ(send("FILEPATCH", "/f.bin", readLocal("grow.delta")).status, 507);
    EXPECT_EQ(server_.request("GET", "/f.bin").body, content);
}

// A delta of repeated copies asks for far more than it weighs: the result is held to the quota
// while it is written, never written whole first, and what was written is removed.
TEST_F(DavRsyncExchangeTests, APatchIsHeldToTheQuotaWhileItIsWritten)
{
    // The size must match the copy length given to repeatedCopies below; a shorter file would make
    // the delta invalid instead of too large.
    const std::string content = randomBytes(256 * 1024, 8);
    ASSERT_EQ(putFile(server_, "/f.bin", content, {{"X-Varqo-Modified", Time2}}).status, 201);
    Account& account = *server_.account();
    constexpr std::uint64_t Room = 1 << 20;
    auto info = account.info();
    info.quota = account.usedSpace() + Room;
    account.setInfo(info);

    // Watched while the patch runs: nothing in the temporary folder grows past the room.
    std::atomic<bool> done{false};
    // Not atomic: only the watcher touches it while it runs, and the test reads it after join.
    std::uintmax_t largest = 0;
    std::thread watcher([&] {
        while (!done) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(account.temporaryFolder(), error)) {
                // A file can vanish between listing and measuring. The error code turns that into
                // a skipped entry; an exception leaving the thread would end the process.
                const std::uintmax_t size = entry.file_size(error);
                if (!error) {
                    largest = std::max(largest, size);
                }
            }
            std::this_thread::yield();
        }
    });
    // A thousand copies of the whole file: 6 KB of delta for 256 MiB of result.
    const HttpReply reply = send("FILEPATCH", "/f.bin", repeatedCopies(256 * 1024, 1024));
    // Must come before join, as the watcher loops until it sees the flag.
    done = true;
    watcher.join();

    EXPECT_EQ(reply.status, 507);
    // The limit is 262,144 + 1,048,576 = 1,310,720 bytes, the replaced file's size plus the free
    // room, against the 268,435,456 bytes the delta asks for.
    EXPECT_LE(largest, content.size() + Room);
    EXPECT_EQ(server_.request("GET", "/f.bin").body, content);
    EXPECT_EQ(elementText(propfind(server_, "/f.bin").body, "getlastmodified"), Time2);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(account.temporaryFolder()); }));
}
