#pragma once
// The change journal of one account: every change with the server time it happened, the client
// id of the request that caused it and the resource ids involved. Kept in memory and appended to
// a file, so that it survives a restart.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "KoviUtility/Timestamp.h"

namespace StorageServer {

class ServerClock;

namespace JournalType {
inline constexpr const char* Modified = "Modified";
inline constexpr const char* Delete = "Delete";
inline constexpr const char* Move = "Move";
inline constexpr const char* Copy = "Copy";
inline constexpr const char* Flush = "Flush";
} // namespace JournalType

struct JournalEntry {
    // Order of recording, set by append.
    std::uint64_t sequence = 0;
    // One of JournalType; injected entries may carry any text.
    std::string type;
    std::string uri;
    std::string detail;
    // Null → stamped by append with the server clock.
    KoviUtils::Timestamp timestamp;
    // Null → sent as nil.
    KoviUtils::Timestamp modifyTime;
    std::string uriId;
    std::string detailId;
    std::string clientId;
    bool isDir = false;
};

class Journal {
public:
    static constexpr std::size_t PageSize = 400;
    // Hard cap on one page, so that an injected flood in one second still gives a bounded reply.
    static constexpr std::size_t MaxPage = 100000;

    Journal(std::filesystem::path file, ServerClock& clock);

    JournalEntry append(JournalEntry entry);
    // Entries with timestamp >= from, ascending by timestamp then recording order; at least
    // pageSize entries when that many exist, extended to the end of the last entry's second so a
    // second is never split across pages.
    std::vector<JournalEntry> since(KoviUtils::Timestamp from, std::size_t pageSize = PageSize) const;
    std::vector<JournalEntry> all() const;
    std::size_t size() const;

private:
    std::filesystem::path file_;
    ServerClock& clock_;
    mutable std::mutex mutex_;
    std::vector<JournalEntry> entries_;
    std::uint64_t nextSequence_ = 1;
};

} // namespace StorageServer
