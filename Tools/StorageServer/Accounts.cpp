/*
 * Keeps the server's accounts, each with a folder of its own for files, metadata, journal and
 * temporary data, and the table that finds them by name. The store reopens the accounts saved in
 * accounts.conf when it is built; loadConfig then merges a configuration file into them, and each
 * addOrUpdate writes the table back in the same text form. mutex_ guards the table and infoMutex_
 * the settings of one account; where both are needed, mutex_ is taken first. Accounts are handed
 * out as shared pointers, so callers use them without holding the table's lock.
 */
#include "Tools/StorageServer/Accounts.h"

#include <algorithm>
#include <stdexcept>

#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

namespace {

// "\r" counts as blank so that files with Windows line ends parse too. Text of blanks alone gives
// an empty string.
std::string trim(std::string text)
{
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A folder name for the account: its name with every byte outside a small safe set escaped,
// so that no account name can reach outside the data folder or collide with another.
std::string folderName(const std::string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        // A dot is kept only after the first character, so ".." becomes "%2E." and cannot name the
        // parent folder. "%" is escaped as well, which keeps a name containing "%2F" apart from
        // one containing "/".
        if (std::isalnum(c) || c == '@' || c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

// The comma expression for tree_ makes the files folder first and then yields its path, so the
// folder exists by the time tree_ is constructed.
Account::Account(AccountInfo info, std::filesystem::path folder, ServerClock& clock)
    : name_(info.name)
    , folder_(std::move(folder))
    , clock_(clock)
    , info_(std::move(info))
    , tree_((std::filesystem::create_directories(folder_ / "files"), folder_ / "files"))
    , metadata_(folder_ / "metadata.txt", clock)
    , journal_(folder_ / "journal.txt", clock)
{
    std::error_code ignored;
    // Whatever an earlier run left in the temporary folder is dropped. A failed removal is
    // ignored, but failing to create the folder throws.
    std::filesystem::remove_all(temporaryFolder(), ignored);
    std::filesystem::create_directories(temporaryFolder());
    // The one walk of the tree; from here on the changes keep the figure.
    usedBytes_ = tree_.usedBytes();
}

// Returns a copy made under the lock, so a caller sees one consistent set of settings even if
// setInfo replaces them meanwhile.
AccountInfo Account::info() const
{
    std::lock_guard lock(infoMutex_);
    return info_;
}

void Account::setInfo(AccountInfo info)
{
    std::lock_guard lock(infoMutex_);
    // The name is fixed for the account's lifetime: its folder and its key in the table come from
    // it.
    info.name = name_;
    info_ = std::move(info);
}

std::filesystem::path Account::temporaryFolder() const
{
    return folder_ / "tmp";
}

std::uint64_t Account::usedSpace() const
{
    // Never reports more than the quota: with 130 bytes stored and a quota lowered to 100, the
    // result is 100.
    return std::min(usedBytes(), info().quota);
}

// The sizes are unsigned, so growth and shrinkage are handled apart to avoid wrapping. With 100
// bytes used, 30 growing to 50 gives 120, while removing a file of 150 gives 0.
void Account::resized(std::uint64_t before, std::uint64_t after)
{
    const std::uint64_t used = usedBytes_.load();
    // Removing a file put in behind the service's back takes off bytes that were never counted.
    usedBytes_ = after >= before ? used + (after - before) : used - std::min(used, before - after);
}

AccountStore::AccountStore(std::filesystem::path dataFolder, ServerClock& clock, bool errorReportArea)
    : dataFolder_(std::move(dataFolder))
    , clock_(clock)
    , errorReportArea_(errorReportArea)
{
    std::filesystem::create_directories(dataFolder_ / "accounts");
    auto saved = dataFolder_ / "accounts.conf";
    if (std::filesystem::exists(saved)) {
        for (auto& info : parseConfig(StoreText::readFile(saved))) {
            accounts_[info.name] = open(info);
        }
    }
}

// Reads [account] sections of "key = value" lines, where blank lines and lines starting with "#"
// are skipped. Any error throws with its line number, so a caller gets the full list or nothing.
std::vector<AccountInfo> AccountStore::parseConfig(const std::string& text)
{
    std::vector<AccountInfo> result;
    std::size_t start = 0;
    int lineNumber = 0;
    bool inAccount = false;
    auto fail = [&](const std::string& why) {
        throw std::runtime_error("account configuration line " + std::to_string(lineNumber) + ": " + why);
    };
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = trim(text.substr(start, end - start));
        // For a last line without a newline this goes one past the end of the text, which ends the
        // loop.
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line == "[account]") {
            // A section is known to be complete only when the next one starts or the text ends, so
            // the name is checked here and again after the loop.
            if (inAccount && result.back().name.empty()) {
                fail("account without a name");
            }
            result.emplace_back();
            inAccount = true;
            continue;
        }
        // Only the first "=" splits the line, so "password = a=b" gives the password "a=b".
        auto equals = line.find('=');
        if (equals == std::string::npos) {
            fail("expected key = value");
        }
        if (!inAccount) {
            fail("entry outside an [account] section");
        }
        std::string key = trim(line.substr(0, equals));
        std::string value = trim(line.substr(equals + 1));
        AccountInfo& info = result.back();
        if (key == "name") {
            info.name = value;
        } else if (key == "password") {
            info.password = value;
        } else if (key == "quota") {
            // Nineteen digits always fit in 64 bits, so stoull cannot overflow; the digit check
            // also keeps out signs, which stoull would accept.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 19) {
                fail("quota must be a number of bytes");
            }
            info.quota = std::stoull(value);
        } else if (key == "flags") {
            std::size_t p = 0;
            // For "locked, unpaid", 14 characters long, p goes from 0 to 7 and then to 15, which
            // ends the loop. An empty value still gets one pass, whose empty flag is skipped; that
            // is how an account without flags reads.
            while (p <= value.size()) {
                std::size_t comma = value.find(',', p);
                std::string flag = trim(value.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
                p = comma == std::string::npos ? value.size() + 1 : comma + 1;
                if (flag.empty()) {
                    continue;
                }
                if (flag == "locked") {
                    info.locked = true;
                } else if (flag == "unpaid") {
                    info.unpaid = true;
                } else if (flag == "needs-update") {
                    info.needsUpdate = true;
                } else {
                    fail("unknown flag " + flag);
                }
            }
        } else {
            fail("unknown key " + key);
        }
    }
    if (inAccount && result.back().name.empty()) {
        fail("account without a name");
    }
    return result;
}

// Writes the form that parseConfig reads. Flags are joined with commas, as in "flags = locked,
// unpaid", and an account without any gets a bare "flags =".
std::string AccountStore::formatConfig(const std::vector<AccountInfo>& accounts)
{
    std::string text;
    for (const auto& info : accounts) {
        text += "[account]\nname = " + info.name + "\npassword = " + info.password
            + "\nquota = " + std::to_string(info.quota) + "\nflags =";
        std::vector<std::string> flags;
        if (info.locked) {
            flags.push_back("locked");
        }
        if (info.unpaid) {
            flags.push_back("unpaid");
        }
        if (info.needsUpdate) {
            flags.push_back("needs-update");
        }
        for (std::size_t i = 0; i < flags.size(); ++i) {
            text += (i ? ", " : " ") + flags[i];
        }
        text += "\n\n";
    }
    return text;
}

void AccountStore::loadConfig(const std::filesystem::path& file)
{
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("account configuration " + file.string() + " not found");
    }
    // The whole file is parsed before the first account is touched, so a syntax error changes
    // nothing. Accounts that the file does not mention stay as they are.
    for (const auto& info : parseConfig(StoreText::readFile(file))) {
        addOrUpdate(info);
    }
}

std::shared_ptr<Account> AccountStore::addOrUpdate(const AccountInfo& info)
{
    // The saved file is line-based, so a line break in a name or password would be read back as
    // further entries.
    if (info.name.empty() || info.name.find_first_of("\r\n") != std::string::npos
        || info.password.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("invalid account name or password");
    }
    std::lock_guard lock(mutex_);
    auto& slot = accounts_[info.name];
    if (slot) {
        // An existing account keeps its object, so those who already hold a pointer to it see the
        // new settings.
        slot->setInfo(info);
    } else {
        slot = open(info);
    }
    saveLocked();
    return slot;
}

// Does not lock: the constructor calls it before the store is shared, and addOrUpdate calls it
// with mutex_ held.
std::shared_ptr<Account> AccountStore::open(const AccountInfo& info) const
{
    auto account = std::make_shared<Account>(info, dataFolder_ / "accounts" / folderName(info.name), clock_);
    // Only a missing folder is created, so reopening an account leaves its existing reports alone.
    if (errorReportArea_ && account->tree().kind("ClientErrorReports") == EntryKind::Missing) {
        std::filesystem::create_directory(account->tree().nativePath("ClientErrorReports"));
        account->metadata().ensure("ClientErrorReports", true);
    }
    return account;
}

std::shared_ptr<Account> AccountStore::find(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(name);
    return found == accounts_.end() ? nullptr : found->second;
}

std::shared_ptr<Account> AccountStore::authenticate(const std::string& name, const std::string& password) const
{
    auto account = find(name);
    if (!account) {
        return nullptr;
    }
    auto info = account->info();
    // Compare in constant time to not hint at the length of a matching prefix.
    if (info.password.size() != password.size()) {
        return nullptr;
    }
    // Differing bits are gathered over the full length with no early exit, so the loop runs
    // equally long wherever the first mismatch is.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < password.size(); ++i) {
        difference |= static_cast<unsigned char>(info.password[i] ^ password[i]);
    }
    return difference == 0 ? account : nullptr;
}

std::vector<std::string> AccountStore::names() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& [name, account] : accounts_) {
        result.push_back(name);
    }
    return result;
}

// The caller must hold mutex_, as the table is walked here without locking. The file is rewritten
// in full, so it reflects every account and not just the changed one.
void AccountStore::saveLocked() const
{
    std::vector<AccountInfo> infos;
    for (const auto& [name, account] : accounts_) {
        infos.push_back(account->info());
    }
    StoreText::replaceFile(dataFolder_ / "accounts.conf", formatConfig(infos));
}

} // namespace StorageServer
