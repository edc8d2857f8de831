#include "Platform/DirectoryChanges/DirectoryChanges.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"

namespace Platform {

namespace {

// Everything ReadDirectoryChangesW's filter 0x5F asks for (names, attributes, size, last write,
// creation), plus what tells us that the tree itself changed. Last access is not watched.
constexpr std::uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string Join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

bool IsUnder(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
                              && path[folder.size()] == '/');
}

} // namespace

DirectoryChangeReader::DirectoryChangeReader(DirectoryChangeLimits limits) : m_limits(limits)
{
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

DirectoryChangeReader::~DirectoryChangeReader()
{
    if (m_inotify >= 0)
        close(m_inotify);
    if (m_wake >= 0)
        close(m_wake);
}

BOOL DirectoryChangeReader::watch(const std::string& root)
{
    if (m_inotify < 0 || m_wake < 0) {
        SetLastErrorFromErrno(EMFILE);
        return FALSE;
    }
    m_root = root;
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
    struct stat status {};
    if (lstat(m_root.c_str(), &status) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!S_ISDIR(status.st_mode)) {
        SetLastErrorFromErrno(ENOTDIR);
        return FALSE;
    }
    const int wd = inotify_add_watch(m_inotify, m_root.c_str(), WatchMask);
    if (wd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    m_rootWatch = wd;
    m_folders[wd] = std::string();
    addTree(std::string(), m_backlog, false);
    return TRUE;
}

void DirectoryChangeReader::wake()
{
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
    }
}

std::string DirectoryChangeReader::absolute(const std::string& relative) const
{
    if (relative.empty())
        return m_root;
    return m_root == "/" ? "/" + relative : m_root + "/" + relative;
}

int DirectoryChangeReader::addWatch(const std::string& relative, std::vector<DirectoryChange>& out)
{
    if (m_limits.maxWatches != 0 && m_folders.size() >= m_limits.maxWatches) {
        out.push_back({FILE_ACTION_RESCAN, relative, true});
        return -1;
    }
    const int wd = inotify_add_watch(m_inotify, absolute(relative).c_str(), WatchMask);
    if (wd < 0) {
        // Out of watches: the folder's later changes would be lost without a word, so its owner
        // reads it again now. A folder we may not read needs nothing. One gone from the path may
        // have been deleted, or renamed with a folder above it before its creation was read; the
        // events of either are still to come, and a rename takes it along (see renameTree).
        if (errno == ENOSPC)
            out.push_back({FILE_ACTION_RESCAN, relative, true});
        else if (errno == ENOENT || errno == ENOTDIR)
            m_missed.insert(relative);
        return -1;
    }
    m_missed.erase(relative);
    m_folders[wd] = relative;
    return wd;
}

void DirectoryChangeReader::addTree(const std::string& relative, std::vector<DirectoryChange>& out, bool reportContent)
{
    if (!relative.empty() && addWatch(relative, out) < 0)
        return;
    const int fd = open(absolute(relative).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* folder = fdopendir(fd);
    if (!folder) {
        close(fd);
        return;
    }
    while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode))
            continue;
        const std::string child = Join(relative, name);
        if (reportContent)
            out.push_back({FILE_ACTION_ADDED, child, isFolder});
        if (isFolder)
            addTree(child, out, reportContent);
    }
    closedir(folder);
}

void DirectoryChangeReader::dropTree(const std::string& relative)
{
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it->first != m_rootWatch && IsUnder(it->second, relative)) {
            inotify_rm_watch(m_inotify, it->first);
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
    forgetMissed(relative);
}

void DirectoryChangeReader::forgetMissed(const std::string& relative)
{
    for (auto it = m_missed.begin(); it != m_missed.end();)
        it = IsUnder(*it, relative) ? m_missed.erase(it) : std::next(it);
}

void DirectoryChangeReader::renameTree(const std::string& from, const std::string& to, std::vector<DirectoryChange>& out)
{
    for (auto& [wd, folder] : m_folders) {
        if (wd != m_rootWatch && IsUnder(folder, from))
            folder = to + folder.substr(from.size());
    }
    // A folder made below the renamed one just before the rename (both before the reader took
    // the events) had gone from its first path when its watch was to be set up there. The watches
    // above it only change their names, so nothing would ever watch it: a file made in it later
    // stayed unknown until the next full scan. It is watched now under its new path, with what it
    // holds by then reported, as for a folder moved in from outside. (The renamed folder itself,
    // if unwatched, is its caller's to watch.)
    std::vector<std::string> moved;
    for (auto it = m_missed.begin(); it != m_missed.end();) {
        if (!IsUnder(*it, from)) {
            ++it;
            continue;
        }
        if (*it != from)
            moved.push_back(to + it->substr(from.size()));
        it = m_missed.erase(it);
    }
    for (const std::string& folder : moved) {
        if (!isWatched(folder))
            addTree(folder, out, true);
    }
}

bool DirectoryChangeReader::isWatched(const std::string& relative) const
{
    for (const auto& entry : m_folders) {
        if (entry.second == relative)
            return true;
    }
    return false;
}

void DirectoryChangeReader::rootGone(std::vector<DirectoryChange>& out)
{
    if (m_rootGone)
        return;
    m_rootGone = true;
    for (const auto& entry : m_folders)
        inotify_rm_watch(m_inotify, entry.first);
    m_folders.clear();
    m_missed.clear();
    m_pendingMoves.clear();
    out.push_back({FILE_ACTION_ROOT_GONE, std::string(), true});
}

bool DirectoryChangeReader::readRaw(std::vector<RawEvent>& events, DWORD timeoutMs, bool& woken)
{
    pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_inotify, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(timeoutMs));
    if (ready < 0) {
        if (errno == EINTR)
            return true;
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(m_wake, &count, sizeof count);
        woken = true;
    }
    if (!(fds[1].revents & POLLIN))
        return true;
    alignas(inotify_event) char buffer[65536];
    bool overflowed = false;
    for (;;) {
        const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (overflowed)
                continue;
            if (m_limits.maxQueuedEvents != 0 && events.size() >= m_limits.maxQueuedEvents) {
                overflowed = true;
                events.push_back({-1, IN_Q_OVERFLOW, 0, std::string()});
                continue;
            }
            events.push_back({event->wd, event->mask, event->cookie,
                              event->len ? std::string(event->name, strnlen(event->name, event->len)) : std::string()});
        }
    }
    return true;
}

void DirectoryChangeReader::handle(const RawEvent& event, std::vector<DirectoryChange>& out)
{
    if (event.mask & IN_Q_OVERFLOW) {
        out.push_back({FILE_ACTION_RESCAN, std::string(), true});
        return;
    }
    const auto found = m_folders.find(event.wd);
    if (found == m_folders.end())
        return;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A folder below the root leaves through its parent's event; only the root's own end
        // is news.
        if (event.wd == m_rootWatch)
            rootGone(out);
        else if (event.mask & IN_IGNORED)
            m_folders.erase(found);
        return;
    }
    if (event.name.empty())
        return; // the folder's own attributes, also reported by its parent's watch
    const std::string name = Join(found->second, event.name);
    const bool isFolder = (event.mask & IN_ISDIR) != 0;

    if (event.mask & IN_CREATE) {
        out.push_back({FILE_ACTION_ADDED, name, isFolder});
        // Entries made before the watch existed raise no event of their own.
        if (isFolder)
            addTree(name, out, true);
    } else if (event.mask & IN_DELETE) {
        out.push_back({FILE_ACTION_REMOVED, name, isFolder});
        forgetMissed(name);
    } else if (event.mask & IN_MOVED_FROM) {
        m_pendingMoves[event.cookie] = out.size();
        out.push_back({FILE_ACTION_RENAMED_OLD_NAME, name, isFolder});
    } else if (event.mask & IN_MOVED_TO) {
        const auto pending = m_pendingMoves.find(event.cookie);
        if (pending == m_pendingMoves.end()) {
            out.push_back({FILE_ACTION_ADDED, name, isFolder});
            if (isFolder)
                addTree(name, out, true);
            return;
        }
        const std::size_t oldAt = pending->second;
        m_pendingMoves.erase(pending);
        for (auto& other : m_pendingMoves) {
            if (other.second > oldAt)
                ++other.second;
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(oldAt) + 1, {FILE_ACTION_RENAMED_NEW_NAME, name, isFolder});
        if (isFolder) {
            renameTree(out[oldAt].name, name, out);
            // A folder made and renamed before its creation was read had gone from its first
            // name when the watch was to be set up there: nothing watches it, and it is watched
            // now under its new name, with what it holds by then reported.
            if (!isWatched(name))
                addTree(name, out, true);
        }
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
        // A write in many pieces is one change to whoever reads the file afterwards. Writes
        // that go on across reads are reported again, so a file written all the time is not
        // reported only once.
        const DirectoryChange change{FILE_ACTION_MODIFIED, name, isFolder};
        const bool closeOnly = (event.mask & (IN_MODIFY | IN_ATTRIB)) == 0;
        if (out.empty() ? !(closeOnly && m_last == change) : !(out.back() == change))
            out.push_back(change);
    }
}

DirectoryChangeReader::ReadResult DirectoryChangeReader::read(std::vector<DirectoryChange>& changes, DWORD timeoutMs)
{
    if (!m_backlog.empty()) {
        changes.insert(changes.end(), m_backlog.begin(), m_backlog.end());
        m_backlog.clear();
        return ReadResult::Changes;
    }
    if (m_inotify < 0 || m_wake < 0 || m_folders.empty()) {
        // Nothing to watch: keep the caller's pace and stay wakeable.
        pollfd wakeFd{m_wake, POLLIN, 0};
        if (poll(&wakeFd, m_wake >= 0 ? 1 : 0, static_cast<int>(timeoutMs)) > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(m_wake, &count, sizeof count);
            return ReadResult::Woken;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return ReadResult::Failed;
    }
    bool woken = false;
    std::vector<RawEvent> events;
    if (!readRaw(events, timeoutMs, woken))
        return ReadResult::Failed;
    if (events.empty())
        return woken ? ReadResult::Woken : ReadResult::Timeout;

    std::vector<DirectoryChange> out;
    for (const auto& event : events)
        handle(event, out);
    // The two halves of a move can fall into two reads; give the second half a moment.
    if (!m_pendingMoves.empty()) {
        events.clear();
        bool ignored = false;
        if (readRaw(events, m_limits.movePairingMs, ignored)) {
            for (const auto& event : events)
                handle(event, out);
        }
        if (ignored)
            wake();
    }
    // An old half still alone left the tree: for the tree it is a removal.
    for (const auto& pending : m_pendingMoves) {
        DirectoryChange& change = out[pending.second];
        change.action = FILE_ACTION_REMOVED;
        if (change.isFolder)
            dropTree(change.name);
    }
    m_pendingMoves.clear();
    if (!out.empty())
        m_last = out.back();
    changes.insert(changes.end(), out.begin(), out.end());
    if (woken)
        wake();
    return ReadResult::Changes;
}

} // namespace Platform
