// The admin endpoint: guarded by the token, and able to do what the library API does.

#include <gtest/gtest.h>

#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;

// Sends raw requests to the admin port, one connection per call. It keeps a reference, so the
// Server has to outlive it.
class AdminClient {
public:
    explicit AdminClient(Server& server)
        : server_(server)
    {
    }
    // Shorthand for send() with POST; the token argument has the same meaning there.
    HttpReply post(const std::string& target, const std::string& body = {}, std::string token = "default")
    {
        return send("POST", target, body, token);
    }
    HttpReply send(const std::string& method, const std::string& target, const std::string& body = {},
        std::string token = "default")
    {
        // "default" is a marker that is replaced by the server's real token. An empty token leaves
        // the header out altogether, and other text is sent as it is, which is how the tests play
        // a caller without the right token.
        if (token == "default") {
            token = server_.adminToken();
        }
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.empty()) {
            text += "X-Admin-Token: " + token + "\r\n";
        }
        // The length is sent even for an empty body, as 0, so the server knows where the request
        // ends.
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return rawExchange(server_.adminPort(), text);
    }

private:
    Server& server_;
};

// A missing and a wrong token both give 403, while the right one is accepted in the header or in
// the query.
TEST(ServerAdmin, NeedsTheToken)
{
    TestServer test;
    AdminClient admin(test.server());
    EXPECT_GE(test.server().adminToken().size(), 32u);
    EXPECT_EQ(admin.send("GET", "/ping").status, 200);
    EXPECT_EQ(admin.send("GET", "/ping", {}, "").status, 403);
    EXPECT_EQ(admin.send("GET", "/ping", {}, "wrong").status, 403);
    EXPECT_EQ(admin.send("GET", "/ping?token=" + test.server().adminToken(), {}, "").status, 200);
    EXPECT_EQ(admin.post("/skew?seconds=100", {}, "").status, 403);
    // A 403 alone would not show that the command had no effect; the untouched clock does.
    EXPECT_EQ(test.server().clock().skew().count(), 0);
    // Nothing of the admin endpoint on the service's own port.
    EXPECT_NE(test.request("GET", "/ping?token=" + test.server().adminToken(), {}, {}, nullptr).body, "ok\n");
}

TEST(ServerAdmin, SetsFaultsAndClock)
{
    TestServer test;
    // A two-byte body of known content, so that a cut after one byte shows as "h".
    test.server().handle("XECHO", [](Request&, Response& response) { response.setBody("hi", "text/plain"); });
    AdminClient admin(test.server());
    // count=2 makes the rule last for two matching requests, so the third one below gets the
    // handler's normal reply. The path is given escaped, as in the requests it is to match.
    EXPECT_EQ(admin.post("/fault?kind=status&method=XECHO&path=/a%20b&status=423&count=2").status, 200);
    EXPECT_EQ(test.request("XECHO", "/a%20b").status, 423);
    EXPECT_EQ(test.request("XECHO", "/a%20b").status, 423);
    EXPECT_EQ(test.request("XECHO", "/a%20b").status, 200);
    // A count of -1 keeps the rule in force until /faults/clear; the two short replies below show
    // that it is not used up.
    EXPECT_EQ(admin.post("/fault?kind=cut-body&bytes=1&count=-1").status, 200);
    EXPECT_EQ(test.request("XECHO", "/").body, "h");
    EXPECT_EQ(test.request("XECHO", "/").body, "h");
    EXPECT_EQ(admin.post("/faults/clear").status, 200);
    EXPECT_EQ(test.request("XECHO", "/").body, "hi");
    // A fault aimed at one client leaves the others' requests alone.
    EXPECT_EQ(admin.post("/fault?kind=status&status=503&count=-1&client-id=engine").status, 200);
    EXPECT_EQ(test.request("XECHO", "/", {{"X-Varqo-ClientId", "another"}}).status, 200);
    EXPECT_EQ(test.request("XECHO", "/").status, 200);
    EXPECT_EQ(test.request("XECHO", "/", {{"X-Varqo-ClientId", "engine"}}).status, 503);
    EXPECT_EQ(admin.post("/faults/clear").status, 200);
    EXPECT_EQ(admin.post("/fault?kind=soap-fault&operation=getAuthToken&text=ACCOUNT_LOCKED").status, 200);
    // Asks the fault store directly for the rule, so this test needs no SOAP request.
    auto soap = test.server().faults().takeSoapFault("getAuthToken");
    ASSERT_TRUE(soap);
    EXPECT_EQ(soap->text, "ACCOUNT_LOCKED");

    // The skew may be negative; this sets the server clock back by one hour.
    EXPECT_EQ(admin.post("/skew?seconds=-3600").status, 200);
    EXPECT_EQ(test.server().clock().skew().count(), -3600);

    // Bad commands must be answered with a client error, either 400 or 404, and not with success
    // or a server error.
    for (const char* bad : {"/fault?kind=nonsense", "/fault?kind=status&status=abc", "/fault", "/skew?seconds=x",
             "/nosuchcommand"}) {
        auto reply = admin.post(bad);
        EXPECT_TRUE(reply.status == 400 || reply.status == 404) << bad << " " << reply.status;
    }
}

// Changes "by another client": made on disk, in the metadata and in the journal with the
// other client's id.
TEST(ServerAdmin, MakesChangesAsAnotherClient)
{
    TestServer test;
    AdminClient admin(test.server());
    std::string alice = "account=alice%40example.test";
    EXPECT_EQ(admin.post("/mkcol?" + alice + "&path=Docs").status, 200);
    // A plus sign in a query value stands for a space, so the time arrives as "2025-01-13
    // 09:02:00", the form compared further down. The path uses percent escapes for its UTF-8
    // bytes.
    EXPECT_EQ(admin.post("/file?" + alice + "&path=Docs/r%C3%A9sum%C3%A9.txt&modified=2025-01-13+09:02:00", "content").status, 200);
    EXPECT_EQ(admin.post("/move?" + alice + "&from=Docs&to=Papers").status, 200);
    EXPECT_EQ(admin.post("/copy?" + alice + "&from=Papers&to=Copy").status, 200);
    // client-id replaces the default "other-client" in the entries that this command writes.
    EXPECT_EQ(admin.post("/delete?" + alice + "&path=Copy&client-id=C9").status, 200);
    EXPECT_EQ(admin.post("/flush?" + alice + "&path=Papers").status, 200);
    // repeat=3 writes the same entry three times. Its timestamp is given explicitly and lies
    // before those of the other changes, which take the time of the request.
    EXPECT_EQ(admin.post("/journal?" + alice + "&type=Bogus&uri=x&timestamp=2025-01-14+10:00:05&repeat=3").status, 200);
    // These three must fail without leaving a trace: the exact journal comparison below would show
    // an entry for the missing source or the escaping path.
    EXPECT_EQ(admin.post("/move?" + alice + "&from=Missing&to=X").status, 404);
    EXPECT_EQ(admin.post("/file?" + alice + "&path=../escape").status, 400);
    EXPECT_EQ(admin.post("/file?account=nobody&path=x").status, 404);

    auto account = test.account();
    // The file was written under Docs and is looked up under Papers, so its metadata has to follow
    // the folder move with the modification time intact.
    auto meta = StoreOps::metadataOf(*account, "Papers/r\xC3\xA9sum\xC3\xA9.txt");
    ASSERT_TRUE(meta);
    EXPECT_EQ(KoviUtils::Timestamp::toUnix(meta->modified.toSystemTime()), "2025-01-13 09:02:00");
    std::vector<std::string> seen;
    for (const auto& e : account->journal().all()) {
        // Entries about the ClientErrorReports folder, which a new account already has, are left
        // out. rfind with position 0 tests for a prefix.
        if (e.uri.rfind("ClientErrorReports", 0) != 0) {
            seen.push_back(e.type + " " + e.uri + " " + e.clientId);
        }
    }
    // The Bogus entries were posted last but come first, so the journal is listed by timestamp.
    // Moving or copying a folder gives one entry under the source name, while deleting one gives
    // an entry for the file inside and then one for the folder. Creating a folder and writing a
    // file both appear as Modified.
    EXPECT_EQ(seen, (std::vector<std::string>{"Bogus x other-client", "Bogus x other-client", "Bogus x other-client",
                        "Modified Docs other-client", "Modified Docs/r\xC3\xA9sum\xC3\xA9.txt other-client",
                        "Move Docs other-client", "Copy Papers other-client", "Delete Copy/r\xC3\xA9sum\xC3\xA9.txt C9",
                        "Delete Copy C9", "Flush Papers other-client"}));
    // The listing separates the type from the path with a tab.
    auto listing = admin.send("GET", "/journal?" + alice);
    EXPECT_NE(listing.body.find("Flush\tPapers"), std::string::npos);

    EXPECT_EQ(admin.post("/account?name=eve%40example.test&password=pw&quota=10&flags=unpaid").status, 200);
    // Checks just that the new password is accepted; an unpaid account may still be refused with
    // another status.
    EXPECT_NE(test.request("PROPFIND", "/", {{"Authorization", basicAuth("eve@example.test", "pw")}}, {}, nullptr).status, 401);
    EXPECT_TRUE(test.server().accounts().find("eve@example.test")->info().unpaid);
    EXPECT_EQ(test.server().accounts().find("eve@example.test")->tree().kind("ClientErrorReports"), EntryKind::Directory);
    // Posting an existing name updates that account. The flags are replaced and not added to, so
    // unpaid disappears as locked is set.
    EXPECT_EQ(admin.post("/account?name=eve%40example.test&flags=locked").status, 200);
    EXPECT_TRUE(test.server().accounts().find("eve@example.test")->info().locked);
    EXPECT_FALSE(test.server().accounts().find("eve@example.test")->info().unpaid);
}

} // namespace
} // namespace StorageServer
