#pragma once
// What the service knows of an entry beyond its bytes: a resource id that stays with the entry
// through MOVE, its creation and modification times (the times PROPFIND reports; the real file
// times follow them), and the read-only and immutable flags. Keyed by storage path, persisted in
// one file per account as a log of changes (one line each, so a listing of thousands of new
// entries costs thousands of short appends, not thousands of rewrites), compacted by an atomic
// rewrite once the log has grown to twice the number of records (so the rewrites cost a
// constant share of the appends). A lookup costs a search of the ordered map; a move, copy or
// removal what its subtree holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KoviUtility/Timestamp.h"

namespace StorageServer {

class ServerClock;

struct Metadata {
    std::string id;
    KoviUtils::Timestamp created;
    // Time19700102 (the placeholder) marks a file whose upload was cut.
    KoviUtils::Timestamp modified;
    KoviUtils::Timestamp accessed;
    bool readOnly = false;
    bool immutable = false;
    bool isDir = false;
};

class MetadataStore {
public:
    // Loads `file` when it exists. Ids are "r-<n>" with n counting on across restarts.
    MetadataStore(std::filesystem::path file, ServerClock& clock);

    std::optional<Metadata> find(const std::string& path) const;
    // The record of the path; when there is none, a new one with a fresh id and the given
    // times (null → now) is stored and returned.
    Metadata ensure(const std::string& path, bool isDir, KoviUtils::Timestamp created = {},
        KoviUtils::Timestamp modified = {});
    void put(const std::string& path, const Metadata& record);
    // Moves the records of `from` and everything below it under `to`, ids kept; records already
    // under `to` are dropped first.
    void moveTree(const std::string& from, const std::string& to);
    // Copies the records of the subtree under `to` with fresh ids; returns the new id of `to`.
    std::string copyTree(const std::string& from, const std::string& to);
    // Removes the records of the subtree; returns them descendants first, the entry last.
    std::vector<std::pair<std::string, Metadata>> eraseTree(const std::string& path);
    // The records of the path and everything below it, in path order.
    std::vector<std::pair<std::string, Metadata>> subtree(const std::string& path) const;
    std::string newId();

private:
    // Removes the records of the subtree; mutex_ held.
    void eraseLocked(const std::string& path);
    void logPut(const std::string& path, const Metadata& record);
    void logErase(const std::string& path);
    void logNextId();
    void compactIfLarge();

    std::filesystem::path file_;
    ServerClock& clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Metadata> records_;
    std::uint64_t nextId_ = 1;
    std::size_t logLines_ = 0;
};

} // namespace StorageServer
