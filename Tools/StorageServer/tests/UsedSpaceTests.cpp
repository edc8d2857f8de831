// The used space of an account is a running figure that every change keeps: held here against a
// fresh walk of the account's tree, under the account's lock, after random sequences of changes
// with refused, failed and cut-short ones among them, and while uploads run side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/DavRsync.h"
#include "Tools/StorageServer/StoreOps.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

using namespace StorageServer;
using namespace StorageServer::Testing;

namespace {

// The running figure against a walk, both taken in one hold of the account's lock.
bool matchesAWalk(Account& account)
{
    std::lock_guard lock(account.mutex());
    return account.usedBytes() == account.tree().usedBytes();
}

void setQuota(Account& account, std::uint64_t quota)
{
    auto info = account.info();
    info.quota = quota;
    account.setInfo(info);
}

// Sends the head of a PUT of `length` bytes and `sent` of them, then ends the body there.
HttpReply cutShortPut(TestServer& server, const std::string& target, std::uint64_t length, std::size_t sent,
    const std::string& extra = {})
{
    const int fd = connectLoopback(server.port());
    if (fd < 0) {
        return {};
    }
    sendAll(fd, "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
            + basicAuth(TestServer::alice.name, TestServer::alice.password) + "\r\nContent-Length: "
            + std::to_string(length) + "\r\n" + extra + "\r\n" + std::string(sent, 'c'));
    ::shutdown(fd, SHUT_WR);
    HttpReply reply = parseReply(readUntilClose(fd));
    ::close(fd);
    return reply;
}

class RandomChanges {
public:
    RandomChanges(TestServer& server, unsigned seed)
        : server_(server)
        , account_(*server.account())
        , random_(seed)
    {
    }

    // One change picked at random; a description of it for the failure message.
    std::string step()
    {
        switch (pick(12)) {
        case 0:
        case 1: {
            const std::string target = "/" + newName();
            return "PUT new " + target + " " + std::to_string(putFile(server_, target, bytes(pick(96 * 1024))).status);
        }
        case 2: {
            const std::string target = "/" + anyFile();
            return "PUT over " + target + " " + std::to_string(putFile(server_, target, bytes(pick(96 * 1024))).status);
        }
        case 3: {
            // Written into or past the end of what the file holds.
            const std::string path = anyFile();
            const std::uint64_t size = account_.tree().fileSize(path);
            const std::uint64_t start = pick(int(size) + 1);
            const std::string data = bytes(1 + pick(64 * 1024));
            const std::string range = "bytes " + std::to_string(start) + "-" + std::to_string(start + data.size() - 1) + "/*";
            return "PUT range " + path + " " + range + " "
                + std::to_string(putFile(server_, "/" + path, data, {{"Content-Range", range}}).status);
        }
        case 4: {
            const bool fresh = pick(2) == 0;
            const std::string target = "/" + (fresh ? newName() : anyFile());
            const std::uint64_t length = 1 + pick(200 * 1024);
            return "PUT cut " + target + " "
                + std::to_string(cutShortPut(server_, target, length, std::size_t(pick(int(length)))).status);
        }
        case 5: {
            const std::string target = "/" + newName();
            return "MKCOL " + target + " " + std::to_string(mkcol(server_, target).status);
        }
        case 6: {
            const std::string target = "/" + anyEntry();
            return "DELETE " + target + " " + std::to_string(server_.request("DELETE", target).status);
        }
        case 7:
        case 8: {
            const char* verb = pick(2) == 0 ? "MOVE" : "COPY";
            const std::string from = "/" + anyEntry();
            const std::string to = "/" + (pick(3) == 0 ? anyEntry() : newName());
            const HttpReply reply = server_.request(verb, from,
                {{"Destination", to}, {"Overwrite", pick(2) == 0 ? "T" : "F"}, {"X-Varqo-ClientId", ClientId}});
            return std::string(verb) + " " + from + " " + to + " " + std::to_string(reply.status);
        }
        case 9:
            return patch();
        case 10: {
            // A change made by another client, straight through the store.
            const std::string path = newName();
            try {
                StoreOps::writeFile(account_, path, bytes(pick(32 * 1024)), {}, "other");
            } catch (const HttpError&) {
            }
            return "store write " + path;
        }
        default: {
            const std::string path = anyEntry();
            try {
                if (pick(2) == 0) {
                    StoreOps::removeEntry(account_, path, "other");
                } else {
                    StoreOps::copyEntry(account_, path, newName(), "other");
                }
            } catch (const HttpError&) {
            }
            return "store remove or copy " + path;
        }
        }
    }

private:
    int pick(int below) { return below <= 0 ? 0 : std::uniform_int_distribution<int>(0, below - 1)(random_); }

    std::string bytes(int count) { return std::string(std::size_t(count), char('a' + pick(26))); }

    // Every entry of the tree, folders included, the root left out.
    std::vector<std::string> entries(bool filesOnly)
    {
        std::vector<std::string> found;
        std::error_code error;
        const auto root = account_.tree().root();
        for (auto it = std::filesystem::recursive_directory_iterator(root, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!filesOnly || it->is_regular_file()) {
                found.push_back(std::filesystem::relative(it->path(), root).generic_string());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::string anyOf(const std::vector<std::string>& candidates)
    {
        return candidates.empty() ? "none" : candidates[std::size_t(pick(int(candidates.size())))];
    }
    std::string anyFile() { return anyOf(entries(true)); }
    std::string anyEntry() { return anyOf(entries(false)); }

    // A name in the root or in a folder of the tree (or below a file, which fails).
    std::string newName()
    {
        const std::string parent = pick(3) == 0 ? std::string() : anyEntry();
        const std::string name = "n" + std::to_string(names_++);
        return parent.empty() ? name : parent + "/" + name;
    }

    // FILEPATCH with a delta from the stored content to a longer or shorter one, or with a
    // delta of repeated copies that asks for far more than the quota leaves.
    std::string patch()
    {
        const std::string path = anyFile();
        std::string delta;
        if (path != "none" && pick(3) == 0) {
            delta = repeatedCopies(std::uint32_t(std::max<std::uint64_t>(1, account_.tree().fileSize(path))), 4096);
        } else if (path != "none") {
            const std::filesystem::path work = folder_.path();
            std::ofstream(work / "new", std::ios::binary) << bytes(pick(128 * 1024));
            try {
                std::lock_guard lock(account_.mutex());
                Dav::writeSignature(account_.tree().nativePath(path), work / "sig");
            } catch (const std::exception&) {
                return "FILEPATCH " + path + " gone";
            }
            Dav::writeDelta(work / "sig", work / "new", work / "delta");
            std::ifstream in(work / "delta", std::ios::binary);
            delta.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const HttpReply reply = server_.request("FILEPATCH", "/" + path, {{"X-Varqo-ClientId", ClientId}}, delta);
        return "FILEPATCH " + path + " " + std::to_string(reply.status);
    }

    TestServer& server_;
    Account& account_;
    std::mt19937 random_;
    TempFolder folder_;
    int names_ = 0;
};

} // namespace

TEST(UsedSpace, EqualsAWalkAfterEveryChangeOfARandomSequence)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        TestServer server;
        Account& account = *server.account();
        // Tight enough that uploads, copies and patches are refused now and then.
        setQuota(account, 512 * 1024);
        RandomChanges changes(server, seed);
        for (int i = 0; i < 150; ++i) {
            const std::string change = changes.step();
            ASSERT_TRUE(matchesAWalk(account)) << "after " << change << ": " << account.usedBytes() << " counted, "
                                               << account.tree().usedBytes() << " stored";
        }
        EXPECT_LE(account.tree().usedBytes(), 512u * 1024);

        // The walk of an account being opened finds what the figure said.
        const std::uint64_t counted = account.usedBytes();
        server.restart();
        EXPECT_EQ(server.account()->usedBytes(), counted);
    }
}

// Uploads side by side that together pass the quota, some cut short: the figure is right at
// every moment the lock is free, not only once they are done.
TEST(UsedSpace, EqualsAWalkWhileUploadsRunSideBySide)
{
    TestServer server;
    Account& account = *server.account();
    constexpr std::uint64_t Quota = 2 << 20;
    setQuota(account, Quota);

    std::atomic<bool> running{true};
    std::atomic<int> mismatches{0};
    std::atomic<int> checks{0};
    std::thread checker([&] {
        while (running) {
            mismatches += matchesAWalk(account) ? 0 : 1;
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 6; ++t) {
        uploaders.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const std::string target = "/u" + std::to_string(t) + "-" + std::to_string(i);
                const int status = i % 2 == 0 ? putFile(server, target, std::string(300 * 1024, 'u')).status
                                              : cutShortPut(server, target, 300 * 1024, 150 * 1024).status;
                std::lock_guard lock(mutex);
                statuses.push_back(status);
            }
        });
    }
    for (auto& uploader : uploaders) {
        uploader.join();
    }
    running = false;
    checker.join();

    EXPECT_EQ(mismatches, 0) << "of " << checks << " checks";
    EXPECT_TRUE(matchesAWalk(account));
    EXPECT_LE(account.tree().usedBytes(), Quota);
    // The quota was passed, so some uploads were refused; others were stored.
    EXPECT_NE(std::count(statuses.begin(), statuses.end(), 507), 0);
    EXPECT_NE(std::count(statuses.begin(), statuses.end(), 201), 0);
}
