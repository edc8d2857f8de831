/*
 * Holds the journal entries in memory sorted by timestamp and mirrors each new one as a line in a
 * file. The constructor reads the file back and restores both the order and the sequence counter;
 * append() then writes the line and inserts the entry at its sorted place. since() finds its start
 * by binary search, so it depends on that order. One mutex guards the list, the counter and the
 * file writes.
 */
#include "Tools/StorageServer/Journal.h"

#include <algorithm>

#include "Tools/StorageServer/ServerClock.h"
#include "Tools/StorageServer/StoreText.h"

namespace StorageServer {

namespace {

std::string toLine(const JournalEntry& e)
{
    return StoreText::join({std::to_string(e.sequence), e.type, e.uri, e.detail,
        StoreText::timeText(e.timestamp), StoreText::timeText(e.modifyTime), e.uriId, e.detailId,
        e.clientId, e.isDir ? "1" : "0"});
}

} // namespace

Journal::Journal(std::filesystem::path file, ServerClock& clock)
    : file_(std::move(file))
    , clock_(clock)
{
    std::string text = StoreText::readFile(file_);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A line without its newline is the tail of an append cut by a crash.
            break;
        }
        auto f = StoreText::split(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // A complete line with too few fields is skipped alone; the lines after it still load.
        if (f.size() < 10) {
            continue;
        }
        JournalEntry e;
        e.sequence = StoreText::parseNumber(f[0]);
        e.type = f[1];
        e.uri = f[2];
        e.detail = f[3];
        e.timestamp = StoreText::parseTime(f[4]);
        e.modifyTime = StoreText::parseTime(f[5]);
        e.uriId = f[6];
        e.detailId = f[7];
        e.clientId = f[8];
        e.isDir = f[9] == "1";
        // Numbering goes on after a restart: when 7 is the highest number read, the next append
        // gets 8.
        nextSequence_ = std::max(nextSequence_, e.sequence + 1);
        entries_.push_back(std::move(e));
    }
    // Injected entries may carry any time; keep the order the queries rely on.
    std::stable_sort(entries_.begin(), entries_.end(),
        [](const JournalEntry& a, const JournalEntry& b) { return a.timestamp < b.timestamp; });
}

JournalEntry Journal::append(JournalEntry entry)
{
    if (entry.timestamp.isNull()) {
        entry.timestamp = clock_.now();
    }
    std::lock_guard lock(mutex_);
    entry.sequence = nextSequence_++;
    // Written under the lock, so the lines stand in sequence order. The stable sort at load needs
    // this to keep entries of equal time in recording order.
    StoreText::appendLine(file_, toLine(entry));
    // Entries normally arrive in time order; an injected older one is put in its place.
    auto position = std::upper_bound(entries_.begin(), entries_.end(), entry,
        [](const JournalEntry& a, const JournalEntry& b) { return a.timestamp < b.timestamp; });
    // upper_bound gives the place after equal timestamps, so entries of the same time stay in
    // recording order.
    entries_.insert(position, entry);
    return entry;
}

std::vector<JournalEntry> Journal::since(KoviUtils::Timestamp from, std::size_t pageSize) const
{
    std::lock_guard lock(mutex_);
    auto first = std::lower_bound(entries_.begin(), entries_.end(), from,
        [](const JournalEntry& a, KoviUtils::Timestamp t) { return a.timestamp < t; });
    std::vector<JournalEntry> page;
    for (auto it = first; it != entries_.end() && page.size() < MaxPage; ++it) {
        // The division compares whole seconds. With a pageSize of 400, entry 401 is still taken if
        // it shares its second with entry 400, and the first entry of another second ends the
        // page. MaxPage ends it even within a second.
        if (page.size() >= pageSize
            && it->timestamp.toUInt64() / 10000000 != page.back().timestamp.toUInt64() / 10000000) {
            break;
        }
        page.push_back(*it);
    }
    return page;
}

std::vector<JournalEntry> Journal::all() const
{
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t Journal::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace StorageServer
