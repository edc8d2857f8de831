#pragma once
// Change notification for a folder tree, in the record model of ReadDirectoryChangesW, over
// inotify. inotify watches one folder at a time, so the reader keeps one watch per folder of the
// tree and turns the kernel's events into records whose names are relative to the watched root:
// a move whose two halves share a cookie becomes an old-name record directly followed by its
// new-name record (also across folders); a half without its partner is a removal or an addition.
// Folders that appear later are watched at once and their content, which may have been created
// before the watch existed, is reported as additions. Symbolic links are never followed.
// What inotify adds to the Win32 model (a lost queue, a folder that could not be watched, the
// root itself gone) is given as records of its own kinds, so that nothing is lost silently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Win32/Types.h"

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

namespace Platform {

// Changes may have been lost below the record's folder (the kernel's queue overflowed, or the
// folder could not be watched): the folder and everything below it must be read again.
constexpr DWORD FILE_ACTION_RESCAN = 0x100;
// The watched root was deleted or moved away; no further records follow.
constexpr DWORD FILE_ACTION_ROOT_GONE = 0x101;

struct DirectoryChange {
    DWORD action = 0;
    // Relative to the watched root, '/'-separated, UTF-8 as the file system holds it; empty for
    // the root itself.
    std::string name;
    bool isFolder = false;

    friend bool operator==(const DirectoryChange&, const DirectoryChange&) = default;
};

struct DirectoryChangeLimits {
    // Most folders watched at once (0: only the system's limit). Past it a folder is left
    // unwatched and reported for a rescan, as when the system runs out of watches.
    std::size_t maxWatches = 0;
    // Most events one read takes from the kernel (0: no limit of ours). Past it the rest is
    // dropped and the read ends with an overflow, as the kernel does when its queue is full.
    std::size_t maxQueuedEvents = 0;
    // How long a move's old half waits for its new half when the read ended between them.
    DWORD movePairingMs = 20;
};

class DirectoryChangeReader {
public:
    explicit DirectoryChangeReader(DirectoryChangeLimits limits = {});
    ~DirectoryChangeReader();
    DirectoryChangeReader(const DirectoryChangeReader&) = delete;
    DirectoryChangeReader& operator=(const DirectoryChangeReader&) = delete;

    // Watches root and every folder below it, with the calling thread's file-system rights.
    // False, with the Win32 error as GetLastError gives it, when the root cannot be watched or
    // the notification objects could not be made; folders below it that cannot be watched come
    // as rescan records from the first read.
    BOOL watch(const std::string& root);

    enum class ReadResult { Changes, Timeout, Woken, Failed };
    // Waits up to timeoutMs for changes and appends them in the order they happened. Failed (with
    // GetLastError) on a failure of the wait or when nothing is watched: the wait then still
    // lasts its time, so that a caller's loop keeps its pace.
    ReadResult read(std::vector<DirectoryChange>& changes, DWORD timeoutMs);

    // Ends a read under way (or the next one) at once; callable from any thread.
    void wake();

    // Folders watched now.
    std::size_t watchCount() const { return m_folders.size(); }

private:
    struct RawEvent {
        int wd;
        std::uint32_t mask;
        std::uint32_t cookie;
        std::string name;
    };

    bool readRaw(std::vector<RawEvent>& events, DWORD timeoutMs, bool& woken);
    void handle(const RawEvent& event, std::vector<DirectoryChange>& out);
    void addTree(const std::string& relative, std::vector<DirectoryChange>& out, bool reportContent);
    int addWatch(const std::string& relative, std::vector<DirectoryChange>& out);
    void dropTree(const std::string& relative);
    // Renames the watches of the folder and those below it, and watches the folders below it
    // that were missed (see m_missed).
    void renameTree(const std::string& from, const std::string& to, std::vector<DirectoryChange>& out);
    void forgetMissed(const std::string& relative);
    // A watch stands for the folder (relative to the root).
    bool isWatched(const std::string& relative) const;
    std::string absolute(const std::string& relative) const;
    void rootGone(std::vector<DirectoryChange>& out);

    DirectoryChangeLimits m_limits;
    int m_inotify = -1;
    int m_wake = -1;
    std::string m_root;
    int m_rootWatch = -1;
    bool m_rootGone = false;
    std::map<int, std::string> m_folders;
    // Folders whose watch could not be set up because they had gone from the path: a rename of a
    // folder above them, not read yet, may have taken them along (see renameTree).
    std::set<std::string> m_missed;
    // The last record given, so that the close after a write that was already reported in the
    // read before adds nothing.
    DirectoryChange m_last;
    // Records found while watching the tree, given by the next read.
    std::vector<DirectoryChange> m_backlog;
    // Old halves of moves whose new half has not come yet: cookie to the index of their record.
    std::map<std::uint32_t, std::size_t> m_pendingMoves;
};

} // namespace Platform
