// Basic authentication on every account request, and the boundary between accounts.

#include <gtest/gtest.h>

#include <fstream>

#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;

TEST(ServerAuth, ParsesBasicCredentials)
{
    // The user and password matter just for the accepted headers; for the others, parsing has to
    // yield no value at all.
    struct Case {
        std::string header;
        bool ok;
        std::string user;
        std::string password;
    };
    // The scheme is matched without regard to case, spaces around the value are tolerated, and the
    // first colon separates the two parts, so "u:p:q" gives "u" and "p:q". An empty password is
    // valid but a missing colon is not. Rejected encodings include a "*", which is outside the
    // base64 alphabet, text after the padding, and a lone "d", whose six bits do not make up a
    // byte.
    const std::vector<Case> cases = {
        {"Basic " + base64("a@b.c:pw", true), true, "a@b.c", "pw"},
        {"Basic " + base64("a@b.c:pw", false), true, "a@b.c", "pw"},
        {"basic " + base64("u:p", true), true, "u", "p"},
        {"BASIC   " + base64("u:p:q", false) + "  ", true, "u", "p:q"},
        {"Basic " + base64("u:", false), true, "u", ""},
        // UTF-8 as it is; bytes that are not UTF-8 read as Latin-1.
        {"Basic " + base64("j\xC3\xB6rg:p\xC3\xA4ss", false), true, "j\xC3\xB6rg", "p\xC3\xA4ss"},
        {"Basic " + base64("j\xF6rg:p\xE4ss", false), true, "j\xC3\xB6rg", "p\xC3\xA4ss"},
        {"Basic " + base64("nocolon", true), false, "", ""},
        {"Basic dXM*OnA=", false, "", ""},
        {"Basic dXNlcjpw=x", false, "", ""},
        {"Basic dXNlcjpwY===", false, "", ""},
        {"Basic d", false, "", ""},
        {"Bearer " + base64("u:p", true), false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parseBasicAuthorization(c.header);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.header;
        if (parsed) {
            EXPECT_EQ(parsed->first, c.user) << c.header;
            EXPECT_EQ(parsed->second, c.password) << c.header;
        }
    }
}

TEST(ServerAuth, EveryAccountRequestIsAuthenticated)
{
    TestServer test;
    // Replies with the account's name, so a test sees which account the credentials led to and not
    // just that they were accepted.
    test.server().handle("XWHO", [](Request& request, Response& response) {
        response.setBody(request.account->name(), "text/plain");
    });
    // Stored in UTF-8. The two requests for this account below send the same name and password
    // once as UTF-8 and once as Latin-1, and both must find it.
    test.server().accounts().addOrUpdate({"j\xC3\xB6rg@example.test", "p\xC3\xA4ss", 1000});
    test.server().accounts().addOrUpdate({"locked@example.test", "pw", 1000, true});
    // The null last argument keeps the helper from adding credentials of its own, so the header
    // given here is the one being tested.
    auto as = [&](const std::string& authorization) {
        return test.request("XWHO", "/", {{"Authorization", authorization}}, {}, nullptr);
    };
    EXPECT_EQ(as(basicAuth("alice@example.test", "secret", false)).body, "alice@example.test");
    EXPECT_EQ(as(basicAuth("alice@example.test", "secret", true)).body, "alice@example.test");
    EXPECT_EQ(as(basicAuth("j\xC3\xB6rg@example.test", "p\xC3\xA4ss")).status, 200);
    // What a client narrowing to Latin-1 sends.
    EXPECT_EQ(as(basicAuth("j\xF6rg@example.test", "p\xE4ss")).status, 200);
    // The credentials are right, so the answer is 403 and not the 401 that asks for new ones.
    EXPECT_EQ(as(basicAuth("locked@example.test", "pw")).status, 403);

    // Names and passwords are compared with regard to case. An unknown account, an undecodable
    // value and an empty header get the same 401 as a wrong password.
    for (const std::string& bad : {basicAuth("alice@example.test", "Secret"), basicAuth("Alice@example.test", "secret"),
             basicAuth("alice@example.test", "secret2"), basicAuth("nobody", "x"), std::string("Basic !!!"),
             std::string()}) {
        auto reply = as(bad);
        EXPECT_EQ(reply.status, 401) << bad;
        // A 401 has to carry a challenge that names the scheme, or clients would not know how to
        // authenticate.
        EXPECT_EQ(reply.header("WWW-Authenticate").rfind("Basic ", 0), 0u);
    }
}

// An account's requests reach its own tree only: the same path names another file for another
// account, and no path leads out of the tree.
TEST(ServerAuth, AccountsSeeOnlyTheirOwnTree)
{
    TestServer test;
    // A minimal read handler: storagePath() turns the request path into a path within the
    // account's tree, and anything but a regular file gives 404.
    test.server().handle("XREAD", [](Request& request, Response& response) {
        auto& tree = request.account->tree();
        std::string path = Tree::storagePath(request.path);
        if (tree.kind(path) != EntryKind::File) {
            throw HttpError(404);
        }
        std::ifstream in(tree.nativePath(path));
        response.setBody(std::string(std::istreambuf_iterator<char>(in), {}), "text/plain");
    });
    StoreOps::writeFile(*test.account(TestServer::alice), "secret.txt", "alice's", {}, "");
    StoreOps::writeFile(*test.account(TestServer::bob), "secret.txt", "bob's", {}, "");
    EXPECT_EQ(test.request("XREAD", "/secret.txt").body, "alice's");
    EXPECT_EQ(test.request("XREAD", "/secret.txt", {}, {}, &TestServer::bob).body, "bob's");

    // The real name of the folder that holds alice's tree. With it the targets below would lead
    // from bob's tree to an existing file if the dots were followed, so a refusal cannot be put
    // down to a wrong path.
    std::string aliceFolder = test.treeOf(TestServer::alice).parent_path().filename().string();
    // The same climb in three spellings: plain dots, escaped dots and escaped slashes. Checking
    // before decoding would miss the last two. The expected 400 differs from the handler's 404, so
    // the path is refused as such and not looked up.
    for (const std::string& target : {"/../../" + aliceFolder + "/files/secret.txt",
             "/%2E%2E/%2E%2E/" + aliceFolder + "/files/secret.txt", "/..%2F..%2F" + aliceFolder + "%2Ffiles%2Fsecret.txt"}) {
        auto reply = test.request("XREAD", target, {}, {}, &TestServer::bob);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.body.find("alice"), std::string::npos);
    }
    // A link planted in the tree is not followed.
    std::filesystem::create_symlink(test.treeOf(TestServer::alice) / "secret.txt", test.treeOf(TestServer::bob) / "link.txt");
    // Covers a link as a parent folder, next to the link as the file itself. These paths are well
    // formed, so the refusal is 403 and not 400.
    std::filesystem::create_directory_symlink(test.treeOf(TestServer::alice), test.treeOf(TestServer::bob) / "dir");
    EXPECT_EQ(test.request("XREAD", "/link.txt", {}, {}, &TestServer::bob).status, 403);
    EXPECT_EQ(test.request("XREAD", "/dir/secret.txt", {}, {}, &TestServer::bob).status, 403);
}

} // namespace
} // namespace StorageServer
