/*
 * Keeps the metadata records in a map ordered by path and logs each change as a line: P stores a
 * record, D erases one, N gives the next free id. The constructor replays these lines in order to
 * rebuild the map and the id counter. Tree operations collect their records through subtreeOf()
 * and then log and change them one by one. The log helpers, eraseLocked() and compactIfLarge()
 * take no lock themselves, so their callers must hold mutex_.
 */
#include "Tools/StorageServer/Metadata.h"

#include <algorithm>

#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

namespace {

std::string rebase(const std::string& path, const std::string& from, const std::string& to)
{
    std::string rest = path.substr(from.size());
    // The root is the empty path and stored paths have no leading slash, so moving "a/b" from "a"
    // to the root must give "b", not "/b".
    if (to.empty() && !rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    return to + rest;
}

// The records of the path and below it, in path order, found by range: every "path/..." sorts
// from "path/" to just before "path0" ('0' follows '/'), so a change costs what its subtree
// holds, not what the account holds.
template <class Records>
auto subtreeOf(Records& records, const std::string& path)
{
    // Holds iterators, not copies. Erasing from a std::map invalidates only the erased element's
    // iterator, so callers may remove records while they walk this list.
    std::vector<decltype(records.begin())> found;
    if (path.empty()) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            found.push_back(it);
        }
        return found;
    }
    // The path itself needs its own lookup, since siblings can sort between it and its contents:
    // "a-b" comes after "a" but before "a/".
    if (auto self = records.find(path); self != records.end()) {
        found.push_back(self);
    }
    const auto end = records.lower_bound(path + char('/' + 1));
    for (auto it = records.lower_bound(path + '/'); it != end; ++it) {
        found.push_back(it);
    }
    return found;
}

} // namespace

MetadataStore::MetadataStore(std::filesystem::path file, ServerClock& clock)
    : file_(std::move(file))
    , clock_(clock)
{
    std::string text = StoreText::readFile(file_);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // The tail of an append cut by a crash.
            break;
        }
        auto f = StoreText::split(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // Counts every complete line, even one that no branch below accepts, because the count
        // stands for the length of the file.
        ++logLines_;
        if (f.size() == 2 && f[0] == "N") {
            nextId_ = std::max<std::uint64_t>(nextId_, StoreText::parseNumber(f[1]));
        } else if (f.size() == 2 && f[0] == "D") {
            records_.erase(f[1]);
        } else if (f.size() == 9 && f[0] == "P") {
            Metadata m;
            m.id = f[2];
            m.created = StoreText::parseTime(f[3]);
            m.modified = StoreText::parseTime(f[4]);
            m.accessed = StoreText::parseTime(f[5]);
            m.readOnly = f[6] == "1";
            m.immutable = f[7] == "1";
            m.isDir = f[8] == "1";
            // A later line for the same path replaces the earlier one, so the last state logged
            // wins.
            records_[f[1]] = m;
        }
    }
    std::lock_guard lock(mutex_);
    compactIfLarge();
}

std::string MetadataStore::newId()
{
    std::lock_guard lock(mutex_);
    std::string id = "r-" + std::to_string(nextId_++);
    logNextId();
    return id;
}

std::optional<Metadata> MetadataStore::find(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    auto found = records_.find(path);
    if (found == records_.end()) {
        return std::nullopt;
    }
    return found->second;
}

Metadata MetadataStore::ensure(const std::string& path, bool isDir, KoviUtils::Timestamp created,
    KoviUtils::Timestamp modified)
{
    std::lock_guard lock(mutex_);
    auto found = records_.find(path);
    if (found != records_.end()) {
        // An existing record is returned untouched; isDir and the times passed in count only for a
        // new one.
        return found->second;
    }
    auto now = clock_.now();
    Metadata m;
    m.id = "r-" + std::to_string(nextId_++);
    m.created = created.isNull() ? now : created;
    m.modified = modified.isNull() ? now : modified;
    m.isDir = isDir;
    records_[path] = m;
    // The N line goes first: if the log ends between the two lines, an id is lost, but it is not
    // given out a second time.
    logNextId();
    logPut(path, m);
    compactIfLarge();
    return m;
}

void MetadataStore::put(const std::string& path, const Metadata& record)
{
    std::lock_guard lock(mutex_);
    records_[path] = record;
    logPut(path, record);
    compactIfLarge();
}

void MetadataStore::eraseLocked(const std::string& path)
{
    for (auto it : subtreeOf(records_, path)) {
        // Logged before the erase, because the key it reads is gone with the record.
        logErase(it->first);
        records_.erase(it);
    }
}

void MetadataStore::moveTree(const std::string& from, const std::string& to)
{
    std::lock_guard lock(mutex_);
    // The target is emptied before the source is read, so callers must not pass a `from` that
    // equals `to` or lies below it.
    eraseLocked(to);
    std::vector<std::pair<std::string, Metadata>> moved;
    for (auto it : subtreeOf(records_, from)) {
        // The new path is built while the record still exists. For a move from "a" to "x", the
        // record "a/b" becomes "x/b" and "a" becomes "x".
        moved.emplace_back(rebase(it->first, from, to), it->second);
        logErase(it->first);
        records_.erase(it);
    }
    for (auto& [path, record] : moved) {
        records_[path] = record;
        logPut(path, record);
    }
    compactIfLarge();
}

std::string MetadataStore::copyTree(const std::string& from, const std::string& to)
{
    std::lock_guard lock(mutex_);
    eraseLocked(to);
    std::vector<std::pair<std::string, Metadata>> copies;
    for (auto it : subtreeOf(records_, from)) {
        Metadata copy = it->second;
        // Only the id changes; times and flags are taken over from the source record.
        copy.id = "r-" + std::to_string(nextId_++);
        copies.emplace_back(rebase(it->first, from, to), copy);
    }
    std::string rootId;
    for (auto& [path, record] : copies) {
        // Just the record of `from` itself is rebased to exactly `to`. Without such a record the
        // returned id is empty.
        if (path == to) {
            rootId = record.id;
        }
        records_[path] = record;
        logPut(path, record);
    }
    logNextId();
    compactIfLarge();
    return rootId;
}

std::vector<std::pair<std::string, Metadata>> MetadataStore::eraseTree(const std::string& path)
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Metadata>> removed;
    for (auto it : subtreeOf(records_, path)) {
        // Copied out first, since the erase below destroys both the key and the record.
        removed.emplace_back(it->first, it->second);
        logErase(it->first);
        records_.erase(it);
    }
    // Path order puts a folder before its contents; reversed, descendants come first.
    std::reverse(removed.begin(), removed.end());
    compactIfLarge();
    return removed;
}

std::vector<std::pair<std::string, Metadata>> MetadataStore::subtree(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Metadata>> result;
    for (auto it : subtreeOf(records_, path)) {
        result.emplace_back(it->first, it->second);
    }
    return result;
}

void MetadataStore::logPut(const std::string& path, const Metadata& m)
{
    StoreText::appendLine(file_, StoreText::join({"P", path, m.id, StoreText::timeText(m.created),
        StoreText::timeText(m.modified), StoreText::timeText(m.accessed), m.readOnly ? "1" : "0",
        m.immutable ? "1" : "0", m.isDir ? "1" : "0"}));
    ++logLines_;
}

void MetadataStore::logErase(const std::string& path)
{
    StoreText::appendLine(file_, StoreText::join({"D", path}));
    ++logLines_;
}

void MetadataStore::logNextId()
{
    StoreText::appendLine(file_, StoreText::join({"N", std::to_string(nextId_)}));
    ++logLines_;
}

void MetadataStore::compactIfLarge()
{
    if (logLines_ <= std::max<std::size_t>(1000, 2 * records_.size() + 2)) {
        return;
    }
    // The counter must be written too, because the ids of erased records leave no other trace and
    // could be given out again.
    std::string text = StoreText::join({"N", std::to_string(nextId_)}) + "\n";
    for (const auto& [path, m] : records_) {
        text += StoreText::join({"P", path, m.id, StoreText::timeText(m.created), StoreText::timeText(m.modified),
                    StoreText::timeText(m.accessed), m.readOnly ? "1" : "0", m.immutable ? "1" : "0",
                    m.isDir ? "1" : "0"})
            + "\n";
    }
    StoreText::replaceFile(file_, text);
    // One line for each record plus the N line.
    logLines_ = records_.size() + 1;
}

} // namespace StorageServer
