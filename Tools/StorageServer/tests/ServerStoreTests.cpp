// Accounts, metadata, journal and tokens: their rules and their survival across a restart.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/StoreText.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer {
namespace {

using namespace Testing;
using KoviUtils::Timestamp;

// Checks path rules, account configuration, entry ids, journal paging, the metadata log and
// tokens. Some tests go through a whole TestServer, others build a single store on a file in a
// temporary folder. Survival is tested either by restarting the server and fetching the account
// again, or by opening a second store on the file the first one wrote. Times are mostly made from
// whole Unix seconds, so stored values can be compared exactly.
Timestamp at(std::int64_t unixSeconds)
{
    return StoreText::fromUnixSeconds(unixSeconds);
}

TEST(ServerStore, StoragePathsAreCheckedWhereTheyEnter)
{
    struct Case {
        std::string decoded;
        std::string path;
    };
    // Repeated, leading and trailing slashes vanish, and the root becomes the empty path. Dots are
    // refused only when "." or ".." is a whole segment, so "..." and "a..b" pass.
    const std::vector<Case> good = {
        {"/", ""},
        {"", ""},
        {"/a/b/", "a/b"},
        {"//a///b", "a/b"},
        {"/a b/c+d;e", "a b/c+d;e"},
        {"/ClientErrorReports/C1/2009", "ClientErrorReports/C1/2009"},
        {"/caf\xC3\xA9/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xF0\x9F\x98\x80"},
        {"/...", "..."},
        {"/a..b", "a..b"},
    };
    for (const auto& c : good) {
        EXPECT_EQ(Tree::storagePath(c.decoded), c.path) << c.decoded;
    }
    // Refused are dot segments, control characters, malformed UTF-8, and paths that are too long
    // or too deep. The explicit length 4 keeps the NUL inside the string, where a plain literal
    // would end at it.
    const std::vector<std::string> bad = {"/..", "/a/../b", "/a/./b", "/.", std::string("/a\0b", 4), "/a\nb",
        "/\xC3", "/\xC3\x28", "/\xC0\xAF", "/\xED\xA0\x80", "/\xF4\x90\x80\x80", "/\xFF",
        std::string(5000, 'a'), [] {
            std::string deep;
            // 300 levels take only 600 characters, so depth is tried apart from the 5000-character
            // case.
            for (int i = 0; i < 300; ++i) {
                deep += "/d";
            }
            return deep;
        }()};
    for (const auto& path : bad) {
        EXPECT_THROW(Tree::storagePath(path), HttpError) << path;
    }
}

TEST(ServerStore, ParsesAccountConfiguration)
{
    // A value runs from the first "=" to the end of the line, so "se cret=1" keeps its space and
    // its second "=". Spaces around "=" and after commas do not count, and password and flags may
    // be empty.
    auto accounts = AccountStore::parseConfig(
        "# demo accounts\n"
        "[account]\n"
        "name = alice@example.test\n"
        "password = se cret=1\n"
        "quota = 2048\n"
        "flags = locked, unpaid,needs-update\n"
        "\n"
        "[account]\n"
        "name=bob\n"
        "password=\n"
        "flags =\n");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].name, "alice@example.test");
    EXPECT_EQ(accounts[0].password, "se cret=1");
    EXPECT_EQ(accounts[0].quota, 2048u);
    EXPECT_TRUE(accounts[0].locked && accounts[0].unpaid && accounts[0].needsUpdate);
    EXPECT_EQ(accounts[1].name, "bob");
    EXPECT_FALSE(accounts[1].locked || accounts[1].unpaid || accounts[1].needsUpdate);
    EXPECT_EQ(AccountStore::parseConfig(AccountStore::formatConfig(accounts))[0].password, "se cret=1");

    // In order: a key before any section, a quota that is not a number, an unknown flag, a line
    // without "=", an account without a name, and an unknown key.
    for (const char* bad : {"name = x\n", "[account]\nquota = 12k\n", "[account]\nname = x\nflags = frozen\n",
             "[account]\nname = x\nnonsense\n", "[account]\npassword = p\n", "[account]\nname = x\ncolour = red\n"}) {
        EXPECT_THROW(AccountStore::parseConfig(bad), std::runtime_error) << bad;
    }
}

TEST(ServerStore, LoadsAccountsFileAtStart)
{
    TempFolder folder;
    auto file = folder.path() / "accounts.conf";
    StoreText::replaceFile(file, "[account]\nname = carol@example.test\npassword = pw\nquota = 5\nflags = unpaid\n");
    // The file is written before the server is constructed, because accounts are read at start.
    TestServer test([&](ServerConfig& config) { config.accountsFile = file; });
    auto carol = test.server().accounts().find("carol@example.test");
    ASSERT_TRUE(carol);
    EXPECT_TRUE(carol->info().unpaid);
    EXPECT_EQ(carol->info().quota, 5u);
    // The error-report area exists in every tree.
    EXPECT_EQ(carol->tree().kind("ClientErrorReports"), EntryKind::Directory);
}

// Ids stay with entries through moves, every removed resource gets its own Delete entry
// (descendants first), and copies get fresh ids.
TEST(ServerStore, ChangesKeepIdsAndAreJournaled)
{
    TestServer test;
    auto& account = *test.account();
    // The returned records hold the ids that the later checks follow through move, copy and
    // delete.
    auto folder = StoreOps::makeCollection(account, "f", at(1000000), "c1");
    auto file = StoreOps::writeFile(account, "f/x.txt", "12345", at(2000000), "c1");
    EXPECT_EQ(StoreOps::metadataOf(account, "f/x.txt")->modified, at(2000000));
    // The real file time follows.
    struct stat info;
    ASSERT_EQ(::lstat(account.tree().nativePath("f/x.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 2000000);
    StoreOps::moveEntry(account, "f", "g", "c2");
    EXPECT_EQ(StoreOps::metadataOf(account, "g")->id, folder.id);
    EXPECT_EQ(StoreOps::metadataOf(account, "g/x.txt")->id, file.id);
    EXPECT_FALSE(StoreOps::metadataOf(account, "f"));
    // A folder cannot move into itself, a source must exist, and a file needs an existing parent
    // folder. These three failures leave no trace in the journal summary below.
    EXPECT_THROW(StoreOps::moveEntry(account, "g", "g/inside", "c2"), HttpError);
    EXPECT_THROW(StoreOps::moveEntry(account, "missing", "y", "c2"), HttpError);
    EXPECT_THROW(StoreOps::writeFile(account, "nofolder/x", "", {}, "c1"), HttpError);

    std::string copyId = StoreOps::copyEntry(account, "g", "h", "c3");
    EXPECT_NE(copyId, folder.id);
    EXPECT_NE(StoreOps::metadataOf(account, "h/x.txt")->id, file.id);
    StoreOps::removeEntry(account, "g", "c4");
    EXPECT_EQ(account.tree().kind("g"), EntryKind::Missing);

    auto journal = account.journal().all();
    std::vector<std::string> summary;
    for (const auto& e : journal) {
        // Entries for the error-report area come from setting up the account, not from this test,
        // so they are left out.
        if (e.uri.rfind("ClientErrorReports", 0) == 0) {
            continue;
        }
        summary.push_back(e.type + " " + e.uri + (e.detail.empty() ? "" : ">" + e.detail) + " " + e.clientId);
    }
    EXPECT_EQ(summary, (std::vector<std::string>{"Modified f c1", "Modified f/x.txt c1", "Move f>g c2",
                           "Copy g>h c3", "Delete g/x.txt c4", "Delete g c4"}));
    // The last Delete still carries the id the folder received when it was created as "f".
    EXPECT_EQ(journal.back().uriId, folder.id);
    EXPECT_TRUE(journal.back().isDir);
    // A file put there behind the service's back gets an id when first seen, and counts in the
    // used space from the next opening of the account, which walks the tree.
    StoreText::replaceFile(account.tree().nativePath("outside.txt"), "x");
    EXPECT_EQ(StoreOps::metadataOf(account, "outside.txt")->id.rfind("r-", 0), 0u);
    // Five bytes remain from h/x.txt, the copy that outlived g. The single byte in outside.txt is
    // added only after the restart, giving 6.
    EXPECT_EQ(test.account()->usedSpace(), 5u);
    test.restart();
    EXPECT_EQ(test.account()->usedSpace(), 5u + 1u);
}

// Inclusive from the given second, at least a page, never splitting a second.
TEST(ServerStore, JournalPagesNeverSplitASecond)
{
    TempFolder folder;
    ServerClock clock;
    Journal journal(folder.path() / "journal.txt", clock);
    // Appends count entries that share one second. The uri holds the second and the index, so the
    // order can be read from the result.
    auto add = [&](std::int64_t second, int count) {
        for (int i = 0; i < count; ++i) {
            JournalEntry entry;
            entry.type = JournalType::Modified;
            entry.uri = "p" + std::to_string(second) + "-" + std::to_string(i);
            entry.timestamp = at(second);
            journal.append(entry);
        }
    };
    add(100, 3);
    add(200, 398);
    add(300, 5);
    add(400, 2);
    // Recorded out of order: put in its place.
    add(150, 1);
    // Seconds 100, 150 and 200 give 3 + 1 + 398 = 402 entries, which fills a page, so second 300
    // is not started.
    EXPECT_EQ(journal.since(at(0)).size(), 3u + 1 + 398);
    auto page = journal.since(at(150));
    // Here 1 + 398 = 399 is not enough for a page, so second 300 is added with all of its 5
    // entries, giving 404.
    ASSERT_EQ(page.size(), 1u + 398 + 5);
    EXPECT_EQ(page.front().uri, "p150-0");
    EXPECT_EQ(page.back().uri, "p300-4");
    // The 5 + 2 entries left are fewer than a page, so they all come back.
    EXPECT_EQ(journal.since(at(300)).size(), 7u);
    EXPECT_EQ(journal.since(at(401)).size(), 0u);
    // Recording order inside one second.
    EXPECT_EQ(journal.since(at(400))[1].uri, "p400-1");
    add(500, 900);
    // A single second with 900 entries is returned whole, however far it exceeds a page.
    EXPECT_EQ(journal.since(at(450)).size(), 900u);
}

TEST(ServerStore, StateSurvivesARestart)
{
    TestServer test;
    auto& first = *test.account();
    auto folder = StoreOps::makeCollection(first, "keep", at(3000000), "c1");
    StoreOps::moveEntry(first, "keep", "kept", "c1");
    std::string token = test.server().tokens().issue(TestServer::alice.name);
    // Of the three flags only the middle one, unpaid, is set. It is checked after the restart
    // together with the quota of 77.
    test.server().accounts().addOrUpdate({"dave@example.test", "pw", 77, false, true, false});
    auto journalSize = first.journal().size();

    test.restart();
    // The account is fetched again, so the checks do not rest on the object used before the
    // restart.
    auto& again = *test.account();
    EXPECT_EQ(StoreOps::metadataOf(again, "kept")->id, folder.id);
    EXPECT_EQ(StoreOps::metadataOf(again, "kept")->modified, at(3000000));
    // An equal size shows that opening the account again adds no journal entries.
    EXPECT_EQ(again.journal().size(), journalSize);
    EXPECT_EQ(again.journal().all().back().type, JournalType::Move);
    EXPECT_EQ(test.server().tokens().accountOf(token), TestServer::alice.name);
    auto dave = test.server().accounts().authenticate("dave@example.test", "pw");
    ASSERT_TRUE(dave);
    EXPECT_TRUE(dave->info().unpaid);
    EXPECT_EQ(dave->info().quota, 77u);
    // Ids go on counting, never reused.
    auto next = StoreOps::makeCollection(again, "new", {}, "c1");
    EXPECT_NE(next.id, folder.id);
}

// The metadata file is a log compacted now and then; what comes back from it must be exactly
// the state before, across many compactions.
TEST(ServerStore, MetadataLogReplaysToTheSameState)
{
    TempFolder folder;
    ServerClock clock;
    auto file = folder.path() / "metadata.txt";
    std::vector<std::pair<std::string, Metadata>> before;
    {
        // The block ends this store's life before a second one opens the same file.
        MetadataStore store(file, clock);
        for (int i = 0; i < 1500; ++i) {
            // File i goes into folder i % 30, so every folder gets 50 files. Each record gets two
            // different times, so a mix-up of the two on replay would show.
            store.ensure("d" + std::to_string(i % 30) + "/f" + std::to_string(i), false, at(i), at(i + 1));
        }
        for (int i = 0; i < 30; ++i) {
            store.ensure("d" + std::to_string(i), true);
        }
        store.moveTree("d1", "moved");
        store.eraseTree("d2");
        // With its folder record each tree has 51 records. The erase takes away as many as the
        // copy adds, so the total stays at 30 + 1500 = 1530.
        store.copyTree("d3", "copy");
        // This is a copy of the record, so the changes reach the store only through put.
        auto record = *store.find("d4/f4");
        record.readOnly = true;
        record.immutable = true;
        record.accessed = at(77);
        store.put("d4/f4", record);
        before = store.subtree("");
        // Ids already given out are never given again.
        store.newId();
    }
    MetadataStore again(file, clock);
    EXPECT_EQ(again.subtree("").size(), before.size());
    auto after = again.subtree("");
    // The size check above does not stop the test, so the shorter length keeps the index inside
    // both lists.
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
        ASSERT_EQ(after[i].first, before[i].first);
        const auto& a = after[i].second;
        const auto& b = before[i].second;
        ASSERT_TRUE(a.id == b.id && a.created == b.created && a.modified == b.modified && a.accessed == b.accessed
            && a.readOnly == b.readOnly && a.immutable == b.immutable && a.isDir == b.isDir)
            << after[i].first;
    }
    std::set<std::string> ids;
    for (const auto& [path, record] : after) {
        ids.insert(record.id);
    }
    // A set drops duplicates, so equal sizes prove that no two records share an id, including the
    // copied ones.
    EXPECT_EQ(ids.size(), after.size());
    EXPECT_FALSE(ids.count(again.newId()));
    // 200000 bytes leave about 130 for each of the 1530 records, so superseded log lines cannot
    // pile up without limit.
    EXPECT_LT(std::filesystem::file_size(file), 1000u * 200);
}

// A subtree is every record at or below a path, and only those: names that merely start with
// the same letters are not in it, wherever they sort.
TEST(ServerStore, MetadataSubtreesHoldWhatIsBelowAndNothingElse)
{
    TempFolder folder;
    ServerClock clock;
    MetadataStore store(folder.path() / "metadata.txt", clock);
    // In byte order "!", "-" and "." come before "/" and "0" comes after it. So "a!", "a-b" and
    // "a.b" sort between "a" and "a/b", in the middle of the subtree that must not include them.
    for (const char* path : {"a", "a/b", "a/b/c", "a!", "a-b", "a.b", "a0", "ab", "a/b!", "b", "", "A"}) {
        store.ensure(path, true);
    }
    const auto paths = [](const std::vector<std::pair<std::string, Metadata>>& records) {
        std::vector<std::string> result;
        for (const auto& [path, record] : records) {
            result.push_back(path);
        }
        return result;
    };
    // "a/b!" comes before "a/b/c" because "!" sorts before "/". It is a sibling of "a/b", so the
    // next check does not find it there.
    EXPECT_EQ(paths(store.subtree("a")), (std::vector<std::string>{"a", "a/b", "a/b!", "a/b/c"}));
    EXPECT_EQ(paths(store.subtree("a/b")), (std::vector<std::string>{"a/b", "a/b/c"}));
    EXPECT_EQ(store.subtree("").size(), 12u);
    EXPECT_TRUE(store.subtree("missing").empty());

    store.moveTree("a", "z");
    EXPECT_EQ(paths(store.subtree("z")), (std::vector<std::string>{"z", "z/b", "z/b!", "z/b/c"}));
    EXPECT_TRUE(store.find("a!") && store.find("a0") && store.find("ab") && !store.find("a/b"));
    // eraseTree returns what it removed with descendants first, the order in which deletes are
    // journaled.
    EXPECT_EQ(paths(store.eraseTree("z/b")), (std::vector<std::string>{"z/b/c", "z/b"}));
    EXPECT_FALSE(store.copyTree("z", "a").empty());
    EXPECT_EQ(paths(store.subtree("a")), (std::vector<std::string>{"a", "a/b!"}));
    // Two records were erased and two copied, so the count is 12 again.
    EXPECT_EQ(store.subtree("").size(), 12u);
}

TEST(ServerStore, TokensExpireAndCanBeRevoked)
{
    TempFolder folder;
    // With a lifetime of zero a token has already expired when it is looked up.
    TokenStore shortLived(folder.path() / "short.txt", std::chrono::seconds(0));
    EXPECT_FALSE(shortLived.accountOf(shortLived.issue("a")));
    TokenStore tokens(folder.path() / "tokens.txt");
    auto one = tokens.issue("a");
    auto two = tokens.issue("a");
    EXPECT_NE(one, two);
    EXPECT_GE(one.size(), 32u);
    EXPECT_FALSE(tokens.accountOf(""));
    tokens.revokeAll("a");
    EXPECT_FALSE(tokens.accountOf(one));
}

TEST(ServerStore, ClockSkewMovesTheDateHeader)
{
    TestServer test;
    test.server().handle("XNOW", [](Request&, Response&) { }, Auth::None);
    // Ten years is far more than any delay in the test, so a header later than the real time can
    // only come from the skewed clock.
    test.server().clock().setSkew(std::chrono::hours(24 * 365 * 10));
    auto date = test.request("XNOW", "/", {}, {}, nullptr).header("Date");
    auto shown = Timestamp(Timestamp::fromHttp(date));
    auto expected = test.server().clock().now();
    // An HTTP date holds whole seconds, so the header may lag a little behind the clock. The clock
    // is read after the reply, which keeps the unsigned difference from wrapping round.
    EXPECT_LE(expected.toUInt64() - shown.toUInt64(), 20000000u);
    EXPECT_GT(shown, Timestamp::now());
}

} // namespace
} // namespace StorageServer
