#pragma once
// The accounts of the service: name, password, quota and flags, each with its own folder under
// the data folder holding its file tree ("files/"), metadata ("metadata.txt") and journal
// ("journal.txt").
//
// Account configuration file (also the form the data folder keeps in "accounts.conf"):
//
//     # comment
//     [account]
//     name = alice@example.test
//     password = secret
//     quota = 1073741824
//     flags = locked, unpaid, needs-update
//
// Blank lines and lines starting with '#' are ignored; keys and values are trimmed; quota is in
// bytes (default 10 GiB); flags may be empty.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tools/StorageServer/Journal.h"
#include "Tools/StorageServer/Metadata.h"
#include "Tools/StorageServer/Store.h"

namespace StorageServer {

class ServerClock;

struct AccountInfo {
    std::string name;
    std::string password;
    std::uint64_t quota = 10ull * 1024 * 1024 * 1024;
    bool locked = false;
    bool unpaid = false;
    bool needsUpdate = false;
};

class Account {
public:
    Account(AccountInfo info, std::filesystem::path folder, ServerClock& clock);

    const std::string& name() const { return name_; }
    // A copy taken under the lock (flags and quota change through the admin endpoint).
    AccountInfo info() const;
    void setInfo(AccountInfo info);

    Tree& tree() { return tree_; }
    MetadataStore& metadata() { return metadata_; }
    Journal& journal() { return journal_; }
    ServerClock& clock() { return clock_; }
    const std::filesystem::path& folder() const { return folder_; }
    // Folder for temporary files of this account (same file system as the tree, for atomic
    // renames); emptied at start.
    std::filesystem::path temporaryFolder() const;

    // Held while a request changes or reads the tree, metadata and journal together, so that a
    // change and its journal entry are one step. Not held while a body is streaming.
    std::recursive_mutex& mutex() { return mutex_; }

    // The bytes of the regular files of the tree: walked once when the account is opened, then
    // kept by every change the service makes, in the same hold of mutex() as the change itself,
    // so that under the lock it always equals a fresh walk. A file put into the tree behind the
    // service's back counts from the next time the account is opened.
    std::uint64_t usedBytes() const { return usedBytes_.load(); }
    // usedBytes, never reported above the quota.
    std::uint64_t usedSpace() const;
    // Keeps usedBytes in step with a change that took entries of `before` bytes to `after`
    // bytes; called with mutex() held.
    void resized(std::uint64_t before, std::uint64_t after);

private:
    std::string name_;
    std::filesystem::path folder_;
    ServerClock& clock_;
    mutable std::mutex infoMutex_;
    AccountInfo info_;
    Tree tree_;
    MetadataStore metadata_;
    Journal journal_;
    std::recursive_mutex mutex_;
    // Written under mutex_ only; atomic so that a reader without the lock gets a whole value.
    std::atomic<std::uint64_t> usedBytes_{0};
};

class AccountStore {
public:
    // Loads "accounts.conf" of the data folder when present. With errorReportArea, every
    // account's tree gets the folder "ClientErrorReports" (the client's log upload creates
    // folders inside it but never the area itself).
    AccountStore(std::filesystem::path dataFolder, ServerClock& clock, bool errorReportArea = true);

    // Reads a configuration file (format above) and adds or updates its accounts. Throws
    // std::runtime_error with the line number for a malformed file.
    void loadConfig(const std::filesystem::path& file);
    static std::vector<AccountInfo> parseConfig(const std::string& text);
    static std::string formatConfig(const std::vector<AccountInfo>& accounts);

    // Adds the account or updates an existing one of the same name; persisted at once.
    std::shared_ptr<Account> addOrUpdate(const AccountInfo& info);
    // Exact name match.
    std::shared_ptr<Account> find(const std::string& name) const;
    // The account when name and password match exactly, else null.
    std::shared_ptr<Account> authenticate(const std::string& name, const std::string& password) const;
    std::vector<std::string> names() const;

private:
    void saveLocked() const;
    std::shared_ptr<Account> open(const AccountInfo& info) const;

    std::filesystem::path dataFolder_;
    ServerClock& clock_;
    bool errorReportArea_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Account>> accounts_;
};

} // namespace StorageServer
