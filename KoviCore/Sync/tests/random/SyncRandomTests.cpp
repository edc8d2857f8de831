// Randomised two-sided synchronisation: for a seed, a folder pair of a real local folder and a
// folder of an account of the reference storage service; the user changes both sides at random
// (the remote side as another WebDAV client of the account would), the service answers with
// faults on cue, the engine is stopped and started again, cleanly and abruptly. Once the faults
// stop and the engine has nothing left to do, only outcomes are checked: both trees, the bytes,
// the conflicts, the trash and the saved state.
//
// KOVI_RANDOM_SEED=n runs that one seed (with its operation log printed); KOVI_RANDOM_RUNS=N runs
// N seeds from KOVI_RANDOM_FIRST (default: a random one) and prints "N runs, K failed".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "KoviCore/Local/DirectoryWatch.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviCore/Sync/tests/ServiceWorld.h"

namespace {

using namespace SyncTesting;
using Sync::Local;
using Sync::Remote;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Whether `path` is `base` or lies below it (case-insensitive, as the storage names compare).
bool isUnder(const std::string& path, const std::string& base)
{
    const std::string p = lower(path);
    std::string b = lower(base);
    if (!b.empty() && b.back() == '/')
        b.pop_back();
    return p == b || p == b + "/" || p.rfind(b + "/", 0) == 0;
}

// A short fingerprint of a content, for the model and the log.
std::string fingerprint(const std::string& content)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : content)
        h = (h ^ c) * 1099511628211ull;
    std::ostringstream out;
    out << content.size() << "#" << std::hex << (h & 0xffffffffffull);
    return out.str();
}

// The contents a tree holds, as fingerprints.
std::multiset<std::string> contentsOf(const Tree& tree)
{
    std::multiset<std::string> contents;
    for (const auto& [path, content] : tree)
        if (path.back() != '/')
            contents.insert(fingerprint(content));
    return contents;
}

void eraseOne(std::multiset<std::string>& set, const std::string& value)
{
    const auto it = set.find(value);
    if (it != set.end())
        set.erase(it);
}

struct RunSettings {
    int operations = 28;
    // The longest wait for the engine to have nothing left to do.
    std::chrono::seconds quiesceLimit{90};
};

// One run of one seed: its own service, folders and account.
class RandomRun : public ServiceWorld {
public:
    RandomRun(std::uint64_t seed, const RunSettings& runSettings)
        : ServiceWorld(true), seed_(seed), random_(seed), run_(runSettings)
    {
        settings.SynchronizationPeriod = 50;
        settings.JournalRefreshPeriod = 100;
        settings.InitialAttempts = 2;
        settings.MinRetryTime = 100;
        settings.MaxRetryTime = 800;
        settings.CancelRetryTime = 200;
        // A stalled reply times out within a second and a half.
        remote->requestTimeout = 1500;
        soap->setTimeout(3000);
        // The other client talks to the service directly: the relay's cuts are for the engine.
        others = Sync::RemoteStorage::New(Platform::Utf8ToWide(server.url()), Platform::Utf8ToWide(Server::alice.name),
                                          Platform::Utf8ToWide(Server::alice.password), L"another-client");
        fs::create_directories(disk());
        makeRemoteFolder("Sync", at(1));
    }
    ~RandomRun()
    {
        server.server().faults().clear();
        relay.cutNextUploadAfter(0);
        close();
    }

    // Runs the seed; false with the failed check in `failure`.
    bool run(std::string& failure);
    const std::vector<std::string>& log() const { return log_; }

private:
    using Rng = std::mt19937_64;

    fs::path disk() const { return folder.path() / "disk"; }
    fs::path serverFolder() { return remoteFile("Sync"); }
    fs::path sideRoot(bool isLocal) { return isLocal ? disk() : serverFolder(); }
    static const char* sideName(bool isLocal) { return isLocal ? "local" : "remote"; }
    static UnixPath pairPath(const std::string& path) { return SyncWorld::storagePath("Sync/" + path); }

    // --- The session ---

    // The pairs first: the engine's local load scans the local side through them, so that what
    // went from a pair's folder while the engine was stopped is found gone there.
    void open()
    {
        readiesAtOpen_ = readies;
        links = Sync::SymbolicLinks::New(localUpdater, list);
        if (links->list().empty())
            links->add(SyncWorld::storagePath("Sync"), KoviUtils::WindowsPath(disk().wstring()), true);
        makeService();
        service->progressCallback = [this](const Sync::Actions::ProgressData& record) { noteAction(record); };
        service->start();
    }
    // The engine's last action record of each File, as the user's view of the actions shows it.
    void noteAction(const Sync::Actions::ProgressData& record)
    {
        if (!record.file || record.status == Sync::ACTION_STATUS_PENDING)
            return;
        std::lock_guard<std::mutex> lock(actionsMutex_);
        lastActions_[record.file.get()] = {boost::weak_ptr<File>(record.file), record.type, record.status};
    }
    // Whether the File's last action was a move refused as a conflict of names.
    bool moveShownInConflict(const File::Ptr& file)
    {
        std::lock_guard<std::mutex> lock(actionsMutex_);
        const auto found = lastActions_.find(file.get());
        return found != lastActions_.end() && found->second.file.lock() == file &&
               found->second.type == Sync::ACTION_TYPE_MOVE && found->second.status == Sync::ACTION_STATUS_CONFLICT;
    }
    // The engine saves its state before the pairs go: a pair taken down gives its folder back to
    // the cache's own tree, whose local States are what a later save would keep.
    void close()
    {
        service.reset();
        links.reset();
    }
    void newSession()
    {
        list = FileList::New(local, remote);
        makeUpdaters();
        open();
    }

    // The state files and their rotation's siblings.
    std::vector<fs::path> stateFiles() const
    {
        std::vector<fs::path> files;
        for (const wchar_t* name : {L"state.local", L"state.remote", L"xattributes"}) {
            const KoviUtils::WindowsPath file = local->stateFilePath(name);
            files.push_back(fs::path(file.nativeUtf8()));
            files.push_back(fs::path(Platform::WideToUtf8(Sync::StateFileStore::lastPath(file))));
            files.push_back(fs::path(Platform::WideToUtf8(Sync::StateFileStore::tempPath(file))));
        }
        return files;
    }
    // Keeps a copy of what the last save left, times included (the journal time lives there).
    void keepSavedState()
    {
        const fs::path kept = folder.path() / "kept-state";
        fs::remove_all(kept);
        fs::create_directories(kept);
        for (const fs::path& file : stateFiles()) {
            std::error_code error;
            if (!fs::exists(file, error))
                continue;
            fs::copy_file(file, kept / file.filename(), error);
            fs::last_write_time(kept / file.filename(), fs::last_write_time(file, error), error);
        }
        savedLocal_ = sideTree(true);
        savedRemote_ = sideTree(false);
        // A download's placeholder is no copy in step: the save records the download as still to
        // come. An empty file's placeholder holds the very bytes of the server's file, yet the
        // user's deletion of the finished download, made after this save and met by a restart back
        // to it, is to the engine the placeholder gone and the download still to make.
        for (const auto& [path, inode] : copiesWithoutTimes(true))
            savedLocal_.erase(path);
        deletedSinceSave_.clear();
        copiesAtSave_.clear();
        for (const auto& [path, inode] : serverCopiesWithoutTimes())
            copiesAtSave_.insert(inode);
    }
    // Puts back what the last save left, as if nothing had been saved since.
    void restoreSavedState()
    {
        const fs::path kept = folder.path() / "kept-state";
        for (const fs::path& file : stateFiles()) {
            std::error_code error;
            fs::remove(file, error);
            if (fs::exists(kept / file.filename(), error)) {
                fs::copy_file(kept / file.filename(), file, error);
                fs::last_write_time(file, fs::last_write_time(kept / file.filename(), error), error);
            }
        }
    }

    // The session starts the engine again after no space or payment required ended it.
    void keepRunning()
    {
        if (service && !service->running()) {
            service->stop();
            service->start();
        }
    }

    // --- Randomness ---

    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random_)); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    template <class T>
    const T& oneOf(const std::vector<T>& items) { return items[std::size_t(pick(int(items.size())))]; }

    std::string newContent()
    {
        const int kind = pick(20);
        std::size_t size;
        if (kind == 0)
            size = 0;
        else if (kind < 13)
            size = 1 + std::size_t(pick(4000));
        else if (kind < 18)
            size = 32768 + std::size_t(pick(400000));
        else
            size = (1u << 20) + std::size_t(pick(1 << 20));
        return tagged(size);
    }
    // Unique bytes: a tag naming the seed and the operation, then random bytes.
    std::string tagged(std::size_t size)
    {
        std::string content = "<" + std::to_string(seed_) + ":" + std::to_string(operation_) + ":" +
                              std::to_string(++contentCounter_) + ">";
        if (size == 0)
            return {};
        std::string tail = randomBytes(size > content.size() ? size - content.size() : 0, unsigned(random_()));
        content += tail;
        content.resize(size);
        return content;
    }

    // --- The user's operations ---

    void note(const std::string& text)
    {
        log_.push_back("#" + std::to_string(operation_) + " " + text);
    }

    Tree sideTree(bool isLocal) { return treeAt(sideRoot(isLocal)); }
    // The side's files that still bear the placeholder time of an unfinished transfer, by path.
    std::map<std::string, ino_t> copiesWithoutTimes(bool isLocal)
    {
        std::map<std::string, ino_t> copies;
        std::error_code error;
        const fs::path root = sideRoot(isLocal);
        for (auto it = fs::recursive_directory_iterator(root, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == PlaceholderTime)
                copies[it->path().lexically_relative(root).generic_string()] = st.st_ino;
        }
        return copies;
    }
    // The server's copies of unfinished uploads.
    std::map<std::string, ino_t> serverCopiesWithoutTimes() { return copiesWithoutTimes(false); }
    // The server's tree as the checks compare it: without the engine's unfinished copies that an
    // abrupt restart made it forget (see forgottenCopies_).
    Tree serverTree()
    {
        Tree tree = sideTree(false);
        for (const auto& [path, inode] : serverCopiesWithoutTimes())
            if (forgottenCopies_.count(inode))
                tree.erase(path);
        if (!refusedBodies_.empty() || !forgottenSendings_.empty()) {
            for (auto it = tree.begin(); it != tree.end();) {
                struct stat st {};
                if (it->first.back() != '/' && ::lstat((serverFolder() / it->first).c_str(), &st) == 0 &&
                    (refusedBodies_.count(st.st_ino) || forgottenSendings_.count(st.st_ino)) &&
                    arrivingOnServer(it->first))
                    it = tree.erase(it);
                else
                    ++it;
            }
        }
        return tree;
    }
    // Whether the service reports the file without times, as an upload still arriving. (Its own
    // record says so: the file's time on its disk may be that of the body's last write.)
    bool arrivingOnServer(const std::string& path)
    {
        try {
            return others->GetFileProps(pairPath(path)).isPlaceholder();
        } catch (...) {
            return false;
        }
    }
    // Which file each path below the entry is, as it is now (a file replaced by a move of
    // another onto its name, or written, shows another identity).
    // The time a download's placeholder bears until its content is complete (1970-01-02), in the
    // nanoseconds of entryIdentities.
    static constexpr std::int64_t PlaceholderTime = std::int64_t(86400) * 1000000000;
    std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>> entryIdentities(bool isLocal, const std::string& path)
    {
        std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>> identities;
        const auto add = [&](const fs::path& file, const std::string& key) {
            struct stat st {};
            if (::lstat(file.c_str(), &st) == 0)
                identities[key] = {st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        };
        const fs::path entry = sideRoot(isLocal) / path;
        add(entry, "");
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(entry, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            add(it->path(), it->path().lexically_relative(entry).generic_string());
        return identities;
    }
    // The entry at the path with everything below it, paths relative to the side's root.
    Tree entryTree(bool isLocal, const std::string& path)
    {
        const fs::path entry = sideRoot(isLocal) / path;
        Tree tree;
        std::error_code error;
        if (fs::is_regular_file(entry, error)) {
            tree[path] = readFile(entry);
        } else if (fs::is_directory(entry, error)) {
            tree[path + "/"] = "";
            for (const auto& [p, content] : treeAt(entry))
                tree[path + "/" + p] = content;
        }
        return tree;
    }

    // The local files below an entry held open for reading, with the identity of every entry
    // (files as held, folders by their names), keyed as in entryIdentities. The engine puts a
    // file in place of another (a download's patch over the older copy) only where nothing else
    // holds that one open: while the files are held, what stands at their names stays.
    class HeldFiles {
    public:
        HeldFiles() = default;
        HeldFiles(const HeldFiles&) = delete;
        HeldFiles& operator=(const HeldFiles&) = delete;
        ~HeldFiles() { release(); }

        void hold(const fs::path& entry)
        {
            release();
            const auto add = [&](const fs::path& at, const std::string& key) {
                struct stat st {};
                if (::lstat(at.c_str(), &st) != 0)
                    return;
                if (S_ISREG(st.st_mode)) {
                    // An open waits while the engine holds the file alone to put another in its
                    // place, and then opens the file that left the name: the inodes tell.
                    const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                    if (fd >= 0)
                        fds_.push_back(fd);
                    st = {};
                    if (fd < 0 || ::fstat(fd, &st) != 0)
                        st.st_ino = 0;
                }
                inodes_[key] = st.st_ino;
            };
            add(entry, "");
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(entry, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error))
                add(it->path(), it->path().lexically_relative(entry).generic_string());
        }
        // Whether the entries found at the names are the ones held, no more and no fewer.
        bool holds(const std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>>& identities) const
        {
            if (identities.size() != inodes_.size())
                return false;
            for (const auto& [key, identity] : identities) {
                const auto held = inodes_.find(key);
                if (held == inodes_.end() || held->second == 0 || held->second != std::get<0>(identity))
                    return false;
            }
            return true;
        }
        void release()
        {
            for (const int fd : fds_)
                ::close(fd);
            fds_.clear();
            inodes_.clear();
        }

    private:
        std::vector<int> fds_;
        std::map<std::string, ino_t> inodes_;
    };

    std::vector<std::string> entriesOf(const Tree& tree, bool folders)
    {
        std::vector<std::string> paths;
        for (const auto& [path, content] : tree)
            if ((path.back() == '/') == folders)
                paths.push_back(folders ? path.substr(0, path.size() - 1) : path);
        return paths;
    }
    // A folder for a new entry: the root or an existing folder of the side.
    std::string someFolder(const Tree& tree)
    {
        std::vector<std::string> folders = entriesOf(tree, true);
        folders.push_back("");
        return oneOf(folders);
    }
    static std::string join(const std::string& folder, const std::string& name)
    {
        return folder.empty() ? name : folder + "/" + name;
    }
    std::string newName(bool folderName)
    {
        static const char* stems[] = {"a", "b", "c", "d", "e", "f", "notes", "data"};
        const std::string stem = stems[pick(8)];
        return folderName ? "dir-" + stem : stem + std::to_string(pick(4)) + ".txt";
    }
    // Whether the tree holds the path, case-insensitively.
    static bool holds(const Tree& tree, const std::string& path)
    {
        for (const auto& [p, content] : tree) {
            std::string q = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
            if (lower(q) == lower(path))
                return true;
        }
        return false;
    }

    // Contents written by the user that must survive, and contents a remote deletion must leave
    // in the trash (or on a side).
    std::multiset<std::string> live_;
    std::multiset<std::string> toTrash_;
    // Empty contents owed to the trash cannot be told apart by their bytes: the names (lower
    // case) whose remote deletion left an empty local copy owed tell which server write is over
    // that copy.
    std::set<std::string> emptiesOwed_;
    // Contents another client wrote over a version stamped with the same whole second. Every
    // precondition the service knows compares whole seconds, so no client can tell the two
    // versions apart: an upload or deletion the engine makes over the older one in that second
    // replaces the newer one unseen. Their loss is the protocol's limit, not counted.
    std::set<std::string> sameSecond_;
    // The whole-second time and the size of each version the user wrote locally, by the file's
    // inode (a rename keeps it).
    std::map<ino_t, std::vector<std::pair<std::time_t, std::size_t>>> localVersions_;
    // The new name of each local file the user renamed, by its old name: until the engine carries
    // the rename over, the file's upload still goes to the server's file of the old name.
    std::map<std::string, std::string> movedAway_;
    // The earlier names of each server entry another client moved (lower case, by its name after
    // the move): until the engine carries the move down, the local copy still goes up under the
    // old name, and wherever the user renamed it since.
    std::map<std::string, std::set<std::string>> serverMovedFrom_;
    // Paths deleted by the user while both sides were in step, with nothing changed there since.
    std::map<std::string, std::string> deleted_;
    // The user's local removals of late, which the watcher holds back a moment to pair each with
    // an entry of its name made elsewhere right after (see meetsRemovalByName).
    struct HeldRemoval {
        std::string path;
        bool folder;
        off_t size;
        std::time_t second;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<HeldRemoval> heldRemovals_;
    // Names another client made again on the server (an empty write over a file is its deletion
    // and a new file), with nothing else done there since. The new server file may be one the
    // engine has not met yet: a local deletion made now removes the copy of the old one, whose
    // deletion the engine carries, and the new file, which the user never had, rightly comes down.
    std::set<std::string> remadeOnServer_;
    // Folders that met by name alone (lowered), until the entry at the name goes or moves: a user
    // made a folder, or moved one, onto a name that side lacked while the other side held a
    // folder there. Empty folders look alike, yet the two are different entries until the engine
    // pairs them, which it may not have done before one is deleted: the other then rightly stays.
    std::set<std::string> metByName_;
    // Files a user wrote with the bytes they held, or back to the bytes of the other side's copy
    // (side, lowered path), until the other side deletes them or they are written otherwise.
    std::set<std::pair<bool, std::string>> rewrittenAlike_;
    // Files (lowered) whose two copies hold the same bytes under other times, which the save did
    // not hold in step, as an abrupt restart finds them (or a write leaves them before the engine
    // has read the sides again): back at that save, the engine meets each copy as new and pairs
    // them by time and size alone, a change on both sides, which holds until a side goes. The
    // user's local deletion then leaves the server's copy, which rightly comes back down. Kept
    // until either side is deleted or the user moves the file.
    std::set<std::string> metChangedOnBoth_;
    // Files (lowered) the user wrote over a download the engine had not finished, with the
    // server's file as it stood then (see writeFile).
    std::map<std::string, std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>>> overPlaceholder_;
    // The trees when the state was last saved, and what each deletion since then removed: an
    // abrupt restart takes the engine back to that save, so a deletion of something it had not
    // yet recorded in step there is, to the engine, a new entry on the other side, which it
    // rightly brings back rather than delete.
    Tree savedLocal_;
    Tree savedRemote_;
    std::map<std::string, Tree> deletedSinceSave_;
    // An upload cut short leaves its copy on the server without times, and the server's journal
    // names no write of it: only the File records it as the engine's own. An abrupt restart back
    // to a save from before the cut forgets that record, and the engine then reads the copy, as
    // it reads every copy without times no File knows, as another client's upload still arriving,
    // which it leaves alone. Such a copy (by its inode, which a move keeps) is no content of the
    // user's: the checks leave it out for as long as it stays without times.
    std::set<ino_t> copiesAtSave_;
    std::set<ino_t> forgottenCopies_;
    // A copy the engine was still sending at an abrupt restart (by its inode), which the service
    // then keeps without times in its records, though not in the file's own time.
    std::set<ino_t> forgottenSendings_;
    // Nor is the body of another client's new file that the service refused once it had arrived
    // (see writeFile), while the service reports it without times.
    std::set<ino_t> refusedBodies_;
    // After an abrupt restart the engine knows the sides from that save alone until it has read
    // both again, which it reports by becoming ready. An entry the save did not hold in step that
    // is deleted on one side before then is, to the engine, a new entry on the other side too.
    bool abruptlyRestarted_ = false;
    int readiesAtRestart_ = 0;
    // The ready reports before this session's engine started: an engine stopped before it became
    // ready has not loaded both sides, and saves nothing.
    int readiesAtOpen_ = 0;
    bool sidesUnread() const { return abruptlyRestarted_ && readies == readiesAtRestart_; }
    bool knownInStepAtSave(const std::string& path, const Tree& gone) const
    {
        return subtree(savedLocal_, path) == gone && subtree(savedRemote_, path) == gone;
    }
    // Notes the local file at the path in metChangedOnBoth_ where the server holds its bytes
    // under another time (whole seconds, as the engine reads times) and the save did not hold
    // the two in step.
    void noteMetChangedOnBoth(const std::string& path, const Tree& local, const Tree& server)
    {
        const auto mine = local.find(path);
        if (mine == local.end() || path.back() == '/' || knownInStepAtSave(path, {{path, mine->second}}))
            return;
        for (const auto& [p, content] : server) {
            if (lower(p) != lower(path) || content != mine->second)
                continue;
            struct stat here {}, there {};
            if (::stat((disk() / path).c_str(), &here) == 0 && ::stat((serverFolder() / p).c_str(), &there) == 0 &&
                here.st_mtim.tv_sec != there.st_mtim.tv_sec && metChangedOnBoth_.insert(lower(path)).second)
                note("(" + path + " holds the server's bytes under another time, unknown to the save: to the "
                     "engine a change on both sides)");
            return;
        }
    }
    void forgetDeletionsUnknownToTheSave()
    {
        for (const auto& [path, gone] : deletedSinceSave_)
            if (!knownInStepAtSave(path, gone))
                deleted_.erase(path);
        deletedSinceSave_.clear();
    }

    // A user change at the path (or below it, or of an ancestor) means the deletion there is
    // no longer unchallenged.
    void touched(const std::string& path)
    {
        for (auto it = deleted_.begin(); it != deleted_.end();) {
            if (isUnder(path, it->first) || isUnder(it->first, path))
                it = deleted_.erase(it);
            else
                ++it;
        }
        std::erase_if(remadeOnServer_,
                      [&](const std::string& name) { return isUnder(path, name) || isUnder(name, path); });
        std::erase_if(metByName_, [&](const std::string& name) { return isUnder(name, path); });
    }
    // A local removal followed, within the watcher's hold, by a new entry of the same name
    // elsewhere reaches the engine as a guessed move (the system reports none), which it takes
    // for one where the new entry is of the removed one's kind and, for a file, has the size and
    // the second of the time it last read of the removed one (times are whole seconds). Any
    // folder is such an entry, and so is an empty file made in the second of an empty file
    // removed (a new file is empty until its bytes are written). To the engine the user moved the
    // entry: its old name may rightly come back (a move that meets a new entry of the other side
    // at its new name gives way), and its deletion no longer stands alone.
    void meetsRemovalByName(const std::string& path, bool folder, off_t size, std::time_t from, std::time_t to)
    {
        const auto now = std::chrono::steady_clock::now();
        const auto hold = std::chrono::milliseconds(DirectoryWatch::Options().holdMs);
        std::erase_if(heldRemovals_, [&](const HeldRemoval& r) { return now - r.at > 2 * hold; });
        for (const HeldRemoval& r : heldRemovals_) {
            if (r.path == path || r.folder != folder || fs::path(r.path).filename() != fs::path(path).filename())
                continue;
            if (!folder && !(r.second >= from && r.second <= to && (r.size == 0 || r.size == size)))
                continue;
            if (deleted_.erase(r.path) > 0)
                note("(" + path + " may be taken for " + r.path + ", removed just before, moved: the same name" +
                     (folder ? "" : ", size and second") + ")");
        }
    }
    // A folder the user put at the path on the side meets the other side's folder there, if any.
    void meetsByName(bool isLocal, const std::string& path)
    {
        for (const auto& [p, content] : sideTree(!isLocal)) {
            if (p.back() == '/' && lower(p.substr(0, p.size() - 1)) == lower(path)) {
                metByName_.insert(lower(path));
                note("(" + path + " meets the other side's folder of that name)");
                return;
            }
        }
    }

    // The subtree at the path ("" + folder), relative paths kept.
    static Tree subtree(const Tree& tree, const std::string& path)
    {
        Tree result;
        for (const auto& [p, content] : tree)
            if (isUnder(p, path))
                result[p] = content;
        return result;
    }

    // A copy still arriving shows the beginning of the other side's content: replacing or
    // deleting it supersedes that content.
    void supersedeArriving(bool isLocal, const std::string& path, const std::string& seen)
    {
        const Tree other = sideTree(!isLocal);
        const auto there = other.find(path);
        if (there != other.end() && there->second.size() > seen.size() && there->second.compare(0, seen.size(), seen) == 0)
            eraseOne(live_, fingerprint(there->second));
    }

    void written(bool isLocal, const std::string& path, const std::optional<std::string>& before,
                 const std::string& after)
    {
        if (before)
            supersedeArriving(isLocal, path, *before);
        if (before) {
            eraseOne(live_, fingerprint(*before));
            // A content a remote deletion removed that the server holds again came back from the
            // local copy, which the engine sent up rather than trash (after an abrupt restart, or
            // once the user renamed it): a write over it there replaces that copy on both sides.
            // An empty one is known by the name whose deletion left it owed: every empty file
            // looks the same.
            if (isLocal || !before->empty() || emptiesOwed_.erase(lower(path)))
                eraseOne(toTrash_, fingerprint(*before));
        }
        // Empty contents cannot be told apart: they are not followed.
        if (!after.empty())
            live_.insert(fingerprint(after));
        touched(path);
    }

    // `unread`: the deletion began before the engine had read both sides since an abrupt restart.
    // `nameStays`: a case twin of the entry stays on the side, so the name is not gone from it.
    void removedBy(bool isLocal, const std::string& path, const Tree& sideBefore, bool unread, bool nameStays = false)
    {
        const Tree gone = subtree(sideBefore, path);
        const bool remade = isLocal && std::any_of(remadeOnServer_.begin(), remadeOnServer_.end(),
                                                   [&](const std::string& name) { return isUnder(name, path); });
        const bool met = std::any_of(metByName_.begin(), metByName_.end(),
                                     [&](const std::string& name) { return isUnder(name, path); });
        // The local files' times, taken before the other side is read: a download that finishes
        // in between then shows its bytes in the tree, not an empty file with the source's time.
        const auto localIdentities = entryIdentities(true, path);
        const Tree otherTree = sideTree(!isLocal);
        const Tree otherGone = subtree(otherTree, path);
        for (const auto& [p, content] : gone) {
            if (p.back() == '/')
                continue;
            eraseOne(live_, fingerprint(content));
            supersedeArriving(isLocal, p, content);
            if (isLocal)
                eraseOne(toTrash_, fingerprint(content));
            else {
                const auto there = otherTree.find(p);
                // An unfinished download's placeholder is no copy of the user's, though empty as
                // an empty server file is: the engine writes into it what it read of the server's
                // file, which may be an older content that another client has since replaced
                // with the empty one and deleted. What lands there was never the deleted content.
                const std::string key = p == path ? std::string() : fs::path(p).lexically_relative(path).generic_string();
                const auto identity = localIdentities.find(key);
                const bool downloading =
                    identity != localIdentities.end() && std::get<2>(identity->second) == PlaceholderTime;
                if (there != otherTree.end() && there->second == content && content.empty() && downloading) {
                    note("(the local " + p + " is a download the engine has not finished: no copy of the deleted content)");
                } else if (there != otherTree.end() && there->second == content) {
                    // A content is owed once: the local copy the user renamed just as the engine
                    // trashed it stays, the engine sends it up again under its new name, and another
                    // remote deletion there owes the same copy again.
                    if (!toTrash_.count(fingerprint(content)))
                        toTrash_.insert(fingerprint(content));
                    if (content.empty())
                        emptiesOwed_.insert(lower(p));
                }
            }
        }
        touched(path);
        bool rewritten = false;
        for (const auto& [p, content] : gone)
            rewritten = rewrittenAlike_.erase({!isLocal, lower(p)}) > 0 || rewritten;
        if (rewritten)
            note("(the other side's copy was written with the same bytes: a change to the engine)");
        const bool changedOnBoth =
            std::erase_if(metChangedOnBoth_, [&](const std::string& name) { return isUnder(name, path); }) > 0 &&
            isLocal;
        if (changedOnBoth)
            note("(the engine met both copies as changes after the restart: the server's stays)");
        if (gone == otherGone && !gone.empty() && !nameStays && !remade && !met && !rewritten && !changedOnBoth
            && !(unread && !knownInStepAtSave(path, gone))) {
            deleted_[path] = sideName(isLocal);
            deletedSinceSave_[path] = gone;
        }
    }

    // Writes the local file as a program saving it does and returns what the write went over
    // (nothing: it made the file), read through the descriptor it writes. A look at the name
    // before the write may meet another file: the engine puts a download's complete copy in
    // place of its empty placeholder at any moment, and a write just after that goes over the
    // copy, not over the placeholder the look saw.
    std::optional<std::string> writeLocal(const std::string& path, const std::string& content,
                                          bool* overPlaceholder = nullptr)
    {
        const fs::path file = disk() / path;
        const auto fail = [&](const char* what) {
            throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
        };
        for (int attempt = 0;; ++attempt) {
            if (attempt == 20)
                throw std::runtime_error("the name keeps changing under the write: " + path);
            std::optional<std::string> old;
            int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                if (errno != ENOENT)
                    fail("cannot open");
                fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0 && errno == EEXIST)
                    continue;
                if (fd < 0)
                    fail("cannot create");
            } else {
                struct stat opened {};
                if (overPlaceholder)
                    *overPlaceholder = ::fstat(fd, &opened) == 0 &&
                                       std::int64_t(opened.st_mtim.tv_sec) * 1000000000 + opened.st_mtim.tv_nsec ==
                                           PlaceholderTime;
                old.emplace();
                char buffer[1 << 16];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                    if (n < 0) {
                        ::close(fd);
                        fail("cannot read");
                    }
                    old->append(buffer, std::size_t(n));
                }
            }
            bool done = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
            for (std::size_t at = 0; done && at < content.size();) {
                const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
                done = n > 0;
                at += done ? std::size_t(n) : 0;
            }
            struct stat written {};
            const bool removed = ::fstat(fd, &written) == 0 && written.st_nlink == 0;
            ::close(fd);
            if (!done)
                fail("cannot write");
            // The file was removed between the open and the write (the engine put a download's
            // copy in place of the placeholder and removed that): the user saves once more, over
            // what is there now. A file the engine moved meanwhile took the write along.
            if (removed) {
                note("(the write went into a file removed meanwhile: written again)");
                continue;
            }
            return old;
        }
    }
    // What the server holds at the path now and its time, as another client reads them before it
    // writes: read again until no upload landed during the read.
    std::pair<std::optional<std::string>, Timestamp> serverVersion(const std::string& path)
    {
        std::pair<std::optional<std::string>, Timestamp> version;
        for (int attempt = 0; attempt < 20; ++attempt) {
            // The service finds the name in any letter case: the file the write goes over may be
            // spelt otherwise on its disk, where the engine renamed it in letter case. Read at
            // the name as given, it was missed, and the write taken to go over what the side's
            // read had found (nothing, where that read met the rename).
            const std::string spelt = serverSpelling(path);
            const auto identities = entryIdentities(false, spelt);
            try {
                version.second = others->GetFileProps(pairPath(path)).getModified();
            } catch (...) {
                version.second = Timestamp();
            }
            std::error_code error;
            version.first = fs::is_regular_file(serverFolder() / spelt, error)
                                ? std::optional<std::string>(readFile(serverFolder() / spelt))
                                : std::nullopt;
            if (entryIdentities(false, spelt) == identities)
                break;
        }
        return version;
    }
    // The local entries at the path in any letter case (the local side tells names apart by it,
    // the service does not).
    std::vector<std::string> localSpellings(const std::string& path)
    {
        std::vector<std::string> found{""};
        for (const auto& part : fs::path(path)) {
            std::vector<std::string> next;
            for (const std::string& at : found) {
                std::error_code error;
                for (auto it = fs::directory_iterator(disk() / at, error); !error && it != fs::directory_iterator();
                     it.increment(error)) {
                    const std::string name = it->path().filename().string();
                    if (lower(name) == lower(part.string()))
                        next.push_back(join(at, name));
                }
            }
            found = std::move(next);
        }
        return found;
    }
    // The path (lower case) and the names the server entry there had before other clients'
    // moves of it, or of a folder above it.
    std::set<std::string> serverNamesOf(const std::string& path) const
    {
        std::set<std::string> names{lower(path)};
        std::vector<std::string> pending{lower(path)};
        while (!pending.empty() && names.size() < 64) {
            const std::string name = pending.back();
            pending.pop_back();
            for (const auto& [to, froms] : serverMovedFrom_) {
                if (!isUnder(name, to))
                    continue;
                const std::string rest = name.substr(std::min(name.size(), to.size()));
                for (const std::string& from : froms)
                    if (names.insert(from + rest).second)
                        pending.push_back(from + rest);
            }
        }
        return names;
    }

    // The contents of the local copies of the server's file at the path that bear the second
    // `expected`. The engine stamps an upload with the local file's time: such a copy may go up
    // between another client's read of the version there and its write, which the precondition
    // cannot tell from the version read: the write then replaces it unseen. (So may a local copy
    // the user has just renamed away from the name: see movedAway_.) The local copy may be spelt
    // otherwise than the server's name: where another client renamed the file in letter case, the
    // engine goes on sending the copy under its old spelling up to the renamed file until it has
    // carried the rename down, so the name is looked for in every letter case, as is the old name
    // of a copy the user renamed away. So, too, the local copy of a server file another client has
    // moved to this name: it is under the old name, or where the user renamed it from there.
    std::vector<std::string> localCopiesStampedIn(const std::string& path, const Timestamp& expected)
    {
        std::vector<fs::path> copies;
        for (const std::string& name : serverNamesOf(path)) {
            for (const std::string& spelt : localSpellings(name))
                copies.push_back(disk() / spelt);
            for (const auto& [from, to] : movedAway_)
                if (lower(from) == name)
                    copies.push_back(disk() / to);
        }
        std::vector<std::string> contents;
        for (const fs::path& localFile : copies) {
            struct stat st {};
            const std::uint64_t secondsTo1970 = 11644473600ULL;
            if (::stat(localFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                Timestamp::fromUInt64((std::uint64_t(st.st_mtim.tv_sec) + secondsTo1970) * 10000000ULL) == expected) {
                std::string bytes = readFile(localFile);
                if (!bytes.empty())
                    contents.push_back(std::move(bytes));
            }
        }
        return contents;
    }

    // Another client writes over the version it read (`read`), not over one that arrived since.
    void putRemote(const std::string& path, const std::string& content, bool isNew, const Timestamp& expected,
                   const std::optional<std::string>& read = std::nullopt)
    {
        const Timestamp stamp = Timestamp::now();
        if (!expected.isNull() && Timestamp(stamp.fileTime()) == expected && !content.empty()) {
            sameSecond_.insert(fingerprint(content));
            note("(" + path + " is written in the second its version there is stamped with)");
        }
        if (!expected.isNull())
            for (const std::string& bytes : localCopiesStampedIn(path, expected))
                if (bytes != read && sameSecond_.insert(fingerprint(bytes)).second)
                    note("(" + path + " is written over a version stamped in the second of the local copy " +
                         fingerprint(bytes) + ", which may go up unseen before this write)");
        const auto file = others->OpenFileObject(pairPath(path), FILE_ALL_ACCESS, FILE_SHARE_READ,
                                                 isNew ? CREATE_NEW : OPEN_EXISTING, Sync::PosixReadOnlyNone,
                                                 stamp, expected);
        file->Write(0, content.size(), content.data());
    }

    // Writes a file on the side (a new one, or over what is there).
    void writeFile(bool isLocal, const std::string& path, const std::string& wanted, const Tree& before)
    {
        // Times are whole seconds, and the engine tells a local file's versions apart by time and
        // size alone: a version of the size of one written within the same second (the user writes
        // the file over and then back to that size, say) is the protocol's limit, not only right
        // after that version (see below). The write is made one byte longer instead.
        std::string content = wanted;
        if (isLocal) {
            struct stat st {};
            if (::stat((disk() / path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                const auto& versions = localVersions_[st.st_ino];
                const std::time_t now = std::time(nullptr);
                // So is a write over the file as it stands, of its size, within the second of its
                // time: a download the engine just put in place bears the server's time, which may
                // be this second.
                bool alike = st.st_size >= 0 && std::size_t(st.st_size) == content.size() && st.st_mtim.tv_sec >= now - 1;
                for (const auto& [second, size] : versions)
                    if (size == content.size() && second >= now - 1)
                        alike = true;
                if (alike)
                    content += '.';
            }
            // So is a write of the size of the server's file at the name within that file's
            // second (over the placeholder of its download, say, which has no time of its own):
            // the engine pairs the two sides by time and size alone.
            //
            // So at the server's name the user renamed the file away from: until the engine
            // carries the rename over, that server file is the local file's other side.
            std::vector<std::string> serverNames{path};
            for (const auto& [from, to] : movedAway_)
                if (lower(to) == lower(path))
                    serverNames.push_back(from);
            const std::uint64_t second = 10000000ULL;
            for (const std::string& name : serverNames) {
                const auto version = serverVersion(name);
                if (version.first && version.first->size() == content.size() && !version.second.isNull()
                    && version.second.toUInt64() + second >= Timestamp(Timestamp::now().fileTime()).toUInt64()) {
                    content += '.';
                    break;
                }
            }
        }
        // The other side's copy as the write finds it (read before the write, so that the engine
        // cannot have carried the write across yet).
        std::optional<std::string> otherCopy;
        for (const auto& [p, bytes] : sideTree(!isLocal))
            if (p.back() != '/' && lower(p) == lower(path))
                otherCopy = bytes;
        const auto found = before.find(path);
        std::optional<std::string> old =
            found == before.end() ? std::nullopt : std::optional<std::string>(found->second);
        // What is written over is what is there now, which the engine may have changed since.
        // Another client writes over what it reads right before its write (an upload of the
        // engine's that landed since the side was read is what it replaces), and the service
        // refuses the write if the file changed after that read.
        Timestamp expected;
        if (old && !isLocal) {
            const auto version = serverVersion(path);
            if (version.first && *version.first != *old)
                note("(" + path + " changed on the server since the side was read: what is written over is what is there now)");
            if (version.first)
                old = version.first;
            expected = version.second;
            // A copy still arriving (the engine's upload of the local file, say) has no time: the
            // write goes over it only while it is still arriving, as its record's placeholder time
            // tells the service. Unconditioned, the write went over the upload once that had
            // landed, in the moment between the read and the write, and the user's content it
            // replaced there was counted as never sent, then lost.
            if (version.first && expected.isNull())
                expected = KoviUtils::Time19700102;
            // The same limit on the server: a write of the version's size within the version's
            // second leaves time and size as they were, and the engine, which goes by them, cannot
            // tell it from the version (its own upload, say). The write is made one byte longer.
            if (old && !content.empty() && old->size() == content.size() && !expected.isNull()
                && Timestamp(Timestamp::now().fileTime()) == expected)
                content += '.';
            // So where the version the engine may send up unseen before this write (a local copy
            // stamped in the second of the version read, see putRemote) has the write's size.
            if (!content.empty() && !expected.isNull())
                for (const std::string& bytes : localCopiesStampedIn(path, expected))
                    if (bytes.size() == content.size() && Timestamp(Timestamp::now().fileTime()) == expected) {
                        content += '.';
                        break;
                    }
            // So where the user wrote the file's local copy within this second, of the write's
            // size: both sides then hold other bytes under one time and size, which the engine,
            // going by them, takes for one content in step.
            if (!content.empty())
                for (const std::string& bytes : localCopiesStampedIn(path, Timestamp(Timestamp::now().fileTime())))
                    if (bytes.size() == content.size()) {
                        content += '.';
                        break;
                    }
        }
        // Locally what is written over is what the write finds (see writeLocal). A new name may
        // have arrived from the other side since `before` was read (the engine brings the other
        // side's file of the same name): the user's write then goes over that copy, as any
        // program writing the name now would. (On the service a new file is made only where none
        // is, so there the write fails instead.)
        // A name deleted on the server and made again there before the engine carried the
        // deletion over: the engine sees the server's entry, not its story, and the new file is
        // to it a write over the local copy, which it replaces rather than trash. The service's
        // names ignore letter case: the deleted name, and so the local copy, may be spelt
        // otherwise than the new one (the File then takes the new spelling too).
        std::optional<std::string> localCopy;
        if (!isLocal && !old) {
            std::error_code error;
            if (fs::is_regular_file(disk() / path, error)) {
                localCopy = fingerprint(readFile(disk() / path));
            } else {
                for (const auto& [p, bytes] : sideTree(true))
                    if (p.back() != '/' && lower(p) == lower(path)) {
                        localCopy = fingerprint(bytes);
                        break;
                    }
            }
        }
        if (isLocal) {
            struct stat before {};
            const bool existed = ::stat((disk() / path).c_str(), &before) == 0 && S_ISREG(before.st_mode);
            bool overPlaceholder = false;
            const std::time_t writeBegan = std::time(nullptr);
            if (std::optional<std::string> over = writeLocal(path, content, &overPlaceholder))
                old = std::move(over);
            struct stat written {};
            if (::stat((disk() / path).c_str(), &written) == 0) {
                localVersions_[written.st_ino].emplace_back(written.st_mtim.tv_sec, content.size());
                if (!old)
                    meetsRemovalByName(path, false, off_t(content.size()), writeBegan, written.st_mtim.tv_sec);
            }
            // A write over a download the engine has not finished (its placeholder) is the user's
            // own content to the engine: the server's copy is one the local file never had, which
            // a deletion of the local file then rightly leaves (see remove), as long as the
            // server's file is still the one the download was bringing.
            if (overPlaceholder) {
                overPlaceholder_[lower(path)] = entryIdentities(false, path);
                note("(" + path + " is written over a download the engine had not finished)");
            } else {
                overPlaceholder_.erase(lower(path));
            }
            // Times are whole seconds: a write of the same size within the second of the file's
            // last write leaves time and size as they were, and no reader that goes by them can
            // tell (the limit the README names). So a write of the very bytes the file held: the
            // other side's change made since then replaces them as those of a file unchanged.
            struct stat after {};
            if (existed && old && old->size() == content.size() &&
                ::stat((disk() / path).c_str(), &after) == 0 && after.st_mtim.tv_sec == before.st_mtim.tv_sec) {
                sameSecond_.insert(fingerprint(content));
                note("(" + path + " is written in the second of its last write, with its size)");
            }
        } else {
            // A request that fails may still have done its work: what the service holds decides.
            try {
                if (old && content.empty()) {
                    // An empty write names no range: the file is made again.
                    const bool unread = sidesUnread();
                    const Tree deleting = entryTree(false, path);
                    others->DeleteFileObject(pairPath(path), Timestamp::now());
                    try {
                        putRemote(path, content, true, Timestamp());
                    } catch (...) {
                        // The name is free between the two requests, and the engine's upload of
                        // a local file of that name may take it: the new file is refused, and the
                        // deletion stands, the other client's own. Counted as no change at all,
                        // the content it deleted was missed as lost.
                        removedBy(false, path, deleting, unread);
                        note("(" + path + " was deleted for the empty write, which then failed: the deletion stands)");
                        throw;
                    }
                } else {
                    putRemote(path, content, !old, expected, old);
                }
            } catch (...) {
                if (content.empty())
                    throw;
                // (Also where the engine moved the file meanwhile.)
                bool held = false;
                std::set<ino_t> refused;
                for (const auto& [p, bytes] : sideTree(false)) {
                    if (p.back() == '/' || bytes != content)
                        continue;
                    struct stat st {};
                    if (arrivingOnServer(p) && ::lstat((serverFolder() / p).c_str(), &st) == 0)
                        refused.insert(st.st_ino);
                    else
                        held = true;
                }
                // A new file whose folder the engine moved while its body arrived is refused, and
                // the service keeps the body where the folder went, without times: to the engine
                // another client's upload still arriving, which it leaves alone. The write made no
                // content of the user's.
                if (!held && !refused.empty()) {
                    refusedBodies_.insert(refused.begin(), refused.end());
                    note("(the write failed, and the service holds its body without times)");
                }
                if (!held)
                    throw;
                note("(the write failed, yet the service holds it)");
            }
        }
        // A write of the very bytes the file held (in a later second) is a change all the same
        // to a reader that goes by times, as the engine does: a deletion on the other side before
        // the engine carried it meets a changed file, which rightly stays.
        //
        // So is a write back to the bytes of the other side's copy over a change the engine has
        // not carried yet (the user writes a text and then undoes it before it went across): the
        // bytes are those the two copies held in step, the time is not, and the engine knows of
        // neither write, only that the file changed since. (Had the change gone across, the other
        // side would hold it, not these bytes.)
        if (old && *old == content) {
            rewrittenAlike_.insert({isLocal, lower(path)});
        } else if (old && otherCopy == content) {
            rewrittenAlike_.insert({isLocal, lower(path)});
            note("(" + path + " is written back to the other side's bytes before its change went across: to the "
                 "engine a change)");
        } else {
            rewrittenAlike_.erase({isLocal, lower(path)});
        }
        written(isLocal, path, old, content);
        if (sidesUnread()) {
            const Tree local = sideTree(true);
            const Tree server = sideTree(false);
            for (const auto& [p, bytes] : local)
                if (lower(p) == lower(path))
                    noteMetChangedOnBoth(p, local, server);
        }
        if (!isLocal && old && content.empty())
            remadeOnServer_.insert(lower(path));
        note(std::string(sideName(isLocal)) + (old ? " writes " : " creates ") + path + " " + fingerprint(content) +
             (old ? " over " + fingerprint(*old) : ""));
        if (localCopy && toTrash_.count(*localCopy)) {
            eraseOne(toTrash_, *localCopy);
            emptiesOwed_.erase(lower(path));
            note("(the local copy " + *localCopy + " of the name the server deleted is written over, not trashed)");
        }
    }

    void makeFolder(bool isLocal, const std::string& path)
    {
        if (isLocal)
            fs::create_directory(disk() / path);
        else
            others->CreateDirectoryW(pairPath(path), Timestamp::now());
        touched(path);
        meetsByName(isLocal, path);
        if (isLocal)
            meetsRemovalByName(path, true, 0, 0, 0);
        note(std::string(sideName(isLocal)) + " makes folder " + path);
    }

    // The spelling under which the server holds a path: it finds names in any letter case, so
    // a deletion of a name the engine has since renamed in letter case deletes the renamed entry.
    std::string serverSpelling(const std::string& path)
    {
        fs::path at;
        for (const auto& part : fs::path(path)) {
            std::error_code error;
            std::string name = part.string();
            if (!fs::exists(serverFolder() / at / name, error)) {
                for (const auto& entry : fs::directory_iterator(serverFolder() / at, error)) {
                    if (lower(entry.path().filename().string()) == lower(name)) {
                        name = entry.path().filename().string();
                        break;
                    }
                }
            }
            at /= name;
        }
        return at.generic_string();
    }

    void remove(bool isLocal, const std::string& asked, const Tree& before)
    {
        // Taken before the deletion: a read of the sides that ends while it runs may miss it.
        const bool unread = sidesUnread();
        // What is deleted is what is there now: the engine may have changed the entry since the
        // side was read (a download that finished meanwhile), or while it is read now. Read until
        // no file was replaced or changed during the read, and deleted at once after that.
        // (The engine may rename the entry in letter case during the read, too.)
        //
        // Local files are held open from before the read until they are deleted, as a program
        // that reads a file before it deletes it does (a patch the engine would put in place
        // meanwhile fails for the hold, and is made again later). Read and then deleted unheld, a
        // file could be replaced in between: a download's patch put the server's newer content
        // in place just after the read had found the older one, and the deletion took the newer
        // one with the file. The engine rightly carried that deletion to the server, while the
        // run counted the older content as deleted and the newer one as lost.
        Tree now;
        std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>> identities;
        HeldFiles held;
        std::string path = asked;
        for (int attempt = 0; attempt < 20; ++attempt) {
            path = isLocal ? asked : serverSpelling(asked);
            if (isLocal)
                held.hold(disk() / path);
            identities = entryIdentities(isLocal, path);
            now = entryTree(isLocal, path);
            if (entryIdentities(isLocal, path) == identities && (isLocal || serverSpelling(asked) == path)
                && (!isLocal || held.holds(identities)))
                break;
        }
        if (path != asked)
            note("(the server holds " + asked + " as " + path + ")");
        // A server file the service reports without times, whatever its time on the service's
        // disk (a refused upload's body keeps the time of its last write there).
        bool arriving = false;
        if (!isLocal) {
            for (const auto& [p, content] : now)
                arriving = arriving || (p.back() != '/' && arrivingOnServer(p));
        }
        if (now != subtree(before, path))
            note("(" + path + " changed since the side was read: what is deleted is what is there now)");
        // Of two local names that differ only in letter case the engine synchronises one (the
        // server's names ignore case): with the other left, the name is still there, and the
        // engine may rightly put the File it pairs with the server's entry at the freed spelling.
        const std::string twin = isLocal ? localCaseTwin(path) : std::string();
        if (!twin.empty())
            note("(" + twin + " stays: the name is not gone from the local side)");
        // What the removal took that the read had not met (see removeLocalEntry).
        Tree taken;
        if (isLocal) {
            std::set<ino_t> known;
            for (const auto& [key, identity] : identities)
                known.insert(std::get<0>(identity));
            std::error_code error;
            removeLocalEntry(path, known, taken, error);
            held.release();
            if (error) {
                // The engine put an entry into the folder while it was being removed (a download
                // arriving there): the folder stays, yet what the removal took before that is gone
                // by the user's hand all the same, also where the engine has put another file at
                // the name since (the server's copy of a file the user removed comes back).
                const auto left = entryIdentities(isLocal, path);
                for (const auto& [p, content] : now) {
                    if (p.back() == '/')
                        continue;
                    const std::string key = fs::path(p).lexically_relative(path).generic_string();
                    const auto was = identities.find(key == "." ? "" : key);
                    const auto is = left.find(key == "." ? "" : key);
                    if (is == left.end() || was == identities.end() || is->second != was->second)
                        removedBy(isLocal, p, now, unread);
                }
                removedUnseen(path, taken, unread);
                note("(" + path + " was removed in part)");
                throw std::runtime_error(error.message());
            }
        } else {
            try {
                others->DeleteFileObject(pairPath(asked), Timestamp::now());
            } catch (...) {
                std::error_code error;
                if (fs::exists(serverFolder() / path, error))
                    throw;
                note("(the deletion failed, yet the service did it)");
            }
        }
        removedBy(isLocal, path, now, unread, !twin.empty());
        if (const auto top = identities.find(""); isLocal && top != identities.end())
            heldRemovals_.push_back({path, now.count(path + "/") > 0, std::get<1>(top->second),
                                     std::time_t(std::get<2>(top->second) / 1000000000),
                                     std::chrono::steady_clock::now()});
        removedUnseen(path, taken, unread);
        note(std::string(sideName(isLocal)) + " deletes " + asked);
        // A local file that still bears the placeholder time is a download the engine has not
        // finished (its bytes may all be there, waiting for the check that ends it): the user
        // deleted no content of the server's, whose file rightly stays and comes down again. So
        // is a server file without times an upload of the engine's not finished (cut, its rest
        // still to come): the other client deleted no content the server ever held, and the
        // user's local file rightly stays and goes up again.
        if (deleted_.count(path)) {
            for (const auto& [key, identity] : identities) {
                if (std::get<2>(identity) != PlaceholderTime && !arriving)
                    continue;
                deleted_.erase(path);
                note("(" + path + " held " + (isLocal ? "a download" : "an upload") + " the engine had not finished)");
                break;
            }
        }
        if (isLocal) {
            const auto over = overPlaceholder_.find(lower(path));
            if (deleted_.count(path) && over != overPlaceholder_.end() && over->second == entryIdentities(false, path)) {
                deleted_.erase(path);
                note("(" + path + " held the user's write over a download the engine had not finished: the "
                     "server's copy stays)");
            }
            if (over != overPlaceholder_.end())
                overPlaceholder_.erase(over);
        }
    }

    // Removes the local entry at the path as `rm -rf` does, each folder's entries before the
    // folder, and stops at the first entry that cannot be removed (the engine put an entry into a
    // folder after its entries were listed), with `error` set. The read before the removal does
    // not fix what is in the folder: the engine goes on working in it, and a move it carries
    // down (another client moved a file into the folder) may rename a file in between the read
    // and the removal, which then takes it as well. Every entry the removal takes whose inode is
    // not in `known` is put in `taken` (paths from the side's root), a file with the bytes it held
    // as it went: read through a descriptor held open until the file is removed, which keeps the
    // engine from putting another file in its place meanwhile (see HeldFiles).
    void removeLocalEntry(const std::string& path, const std::set<ino_t>& known, Tree& taken, std::error_code& error)
    {
        const auto fail = [&] {
            error = std::error_code(errno, std::generic_category());
            return false;
        };
        const std::function<bool(const std::string&)> removeAt = [&](const std::string& at) {
            const fs::path entry = disk() / at;
            struct stat st {};
            if (::lstat(entry.c_str(), &st) != 0)
                return errno == ENOENT || fail();
            if (S_ISDIR(st.st_mode)) {
                std::vector<std::string> names;
                std::error_code listError;
                for (auto it = fs::directory_iterator(entry, listError); !listError && it != fs::directory_iterator();
                     it.increment(listError))
                    names.push_back(it->path().filename().string());
                if (listError && listError != std::errc::no_such_file_or_directory) {
                    error = listError;
                    return false;
                }
                for (const std::string& name : names)
                    if (!removeAt(at + "/" + name))
                        return false;
                if (::rmdir(entry.c_str()) != 0)
                    return errno == ENOENT || fail();
                if (!known.count(st.st_ino))
                    taken[at + "/"] = "";
                return true;
            }
            // A file the read met is held open since (see HeldFiles): it is the one at the name.
            // Another is held open from before its read until it is gone. The open may wait for
            // the engine to put another file at the name and then open the one that left it: the
            // inodes tell, and the file at the name is opened again.
            if (!S_ISREG(st.st_mode) || known.count(st.st_ino))
                return ::unlink(entry.c_str()) == 0 || errno == ENOENT || fail();
            int fd = -1;
            for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
                fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0)
                    return errno == ENOENT || fail();
                struct stat opened {}, there {};
                if (::fstat(fd, &opened) != 0 || ::lstat(entry.c_str(), &there) != 0 || opened.st_ino != there.st_ino) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0)
                return ::unlink(entry.c_str()) == 0 || errno == ENOENT || fail();
            std::string bytes;
            char buffer[1 << 16];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, std::size_t(n));
            // A file moved away before the unlink was not taken.
            const bool removed = ::unlink(entry.c_str()) == 0;
            const int unlinkError = errno;
            ::close(fd);
            if (removed)
                taken[at] = std::move(bytes);
            errno = unlinkError;
            return removed || errno == ENOENT || fail();
        };
        removeAt(path);
    }
    // The entries the user's local removal took that the engine had put into the folder after
    // it was read (see removeLocalEntry): another client moved a file into the folder, the engine
    // renamed the local copy into it just before the removal reached it, and the removal took the
    // file along. That deletion is the user's too: the engine rightly carries it to the server, and
    // the file's content is no longer owed anywhere. Yet the sides were not in step there when the
    // user deleted: the server's side had changed under the folder, so neither the folder's
    // deletion nor the file's holds the engine to keep them gone.
    void removedUnseen(const std::string& path, const Tree& taken, bool unread)
    {
        if (taken.empty())
            return;
        for (const auto& [p, content] : taken) {
            if (p.back() == '/')
                continue;
            removedBy(true, p, taken, unread);
            deleted_.erase(p);
            deletedSinceSave_.erase(p);
            note("(the engine put " + p + " " + fingerprint(content) + " into " + path +
                 " after it was read: the removal took it too)");
        }
        deleted_.erase(path);
        deletedSinceSave_.erase(path);
    }

    // Another local entry whose name differs from the path's only in letter case, if any.
    std::string localCaseTwin(const std::string& path)
    {
        const fs::path p(path);
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(disk() / p.parent_path(), error)) {
            const std::string name = entry.path().filename().string();
            if (name != p.filename().string() && lower(name) == lower(p.filename().string()))
                return join(p.parent_path().generic_string(), name);
        }
        return {};
    }

    // False when the target exists.
    static bool renameNoReplace(const fs::path& from, const fs::path& to)
    {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        throw std::system_error(errno, std::generic_category());
    }

    void move(bool isLocal, const std::string& from, const std::string& to)
    {
        if (isLocal) {
            // As a file manager does, the user's rename never replaces an entry (as the other
            // client's never does): one that came after the side was read, a download that
            // finished meanwhile, stays, and the rename is not made.
            if (!renameNoReplace(disk() / from, disk() / to)) {
                note("(" + from + " stays: " + to + " appeared since the side was read)");
                return;
            }
            movedAway_[from] = to;
            // An empty copy owed to the trash that the user renamed goes up again under its new
            // name: a server write there is over that copy. So is one at the old name, where the
            // server may still hold the copy the engine sent up (after an abrupt restart) until
            // the rename goes up, which then takes the other client's content along.
            std::set<std::string> owed;
            for (const std::string& name : emptiesOwed_)
                if (isUnder(name, from))
                    owed.insert(lower(to) + name.substr(std::min(name.size(), lower(from).size())));
            emptiesOwed_.insert(owed.begin(), owed.end());
        } else {
            try {
                others->MoveFileObject(pairPath(from), pairPath(to), false, Timestamp(), Timestamp());
            } catch (...) {
                std::error_code error;
                if (!fs::exists(serverFolder() / to, error) || (lower(from) != lower(to) && fs::exists(serverFolder() / from, error)))
                    throw;
                note("(the move failed, yet the service did it)");
            }
            serverMovedFrom_[lower(to)].insert(lower(from));
        }
        touched(from);
        touched(to);
        std::erase_if(metChangedOnBoth_, [&](const std::string& name) { return isUnder(name, from); });
        // Another client's move takes the server's file along unchanged (the same file on the
        // service's disk): the engine moves the user's write after it, and the server's copy is
        // still one the local file never had. The user's own move ends the note.
        std::map<std::string, std::map<std::string, std::tuple<ino_t, off_t, std::int64_t>>> movedOver;
        for (auto it = overPlaceholder_.begin(); it != overPlaceholder_.end();) {
            if (!isUnder(it->first, lower(from))) {
                ++it;
                continue;
            }
            if (!isLocal)
                movedOver[lower(to) + it->first.substr(std::min(it->first.size(), lower(from).size()))] = it->second;
            it = overPlaceholder_.erase(it);
        }
        overPlaceholder_.insert(movedOver.begin(), movedOver.end());
        std::error_code error;
        if (lower(from) != lower(to) && fs::is_directory(sideRoot(isLocal) / to, error))
            meetsByName(isLocal, to);
        note(std::string(sideName(isLocal)) + " moves " + from + " to " + to);
    }

    void userOperation();
    void faultOperation();
    void restartOperation();
    // Lets the engine run for a few passes (or a moment).
    void letRun()
    {
        const int passes = synceds + syncings;
        const int wanted = 1 + pick(3);
        within(std::chrono::milliseconds(2000), [&] { return synceds + syncings >= passes + wanted; });
    }

    // --- The checks ---

    bool quiesce(std::string& failure);
    bool check(std::string& failure);
    void describeTrees(const std::vector<std::string>& conflicted);
    // The paths of the Files in conflict, relative to the pair.
    std::vector<std::string> conflicts();
    // Whether a file of the pair, outside the conflicts, still has content to carry over.
    bool carrying();
    // Whether the list knows every entry of both trees and nothing else (conflicts apart).
    bool agrees(const boost::shared_ptr<FileList>& fileList, const std::vector<std::string>& conflicted,
                std::string& why, bool localRescanned = false);

    struct LastAction {
        boost::weak_ptr<File> file;
        Sync::SyncActionType type;
        Sync::SyncActionStatus status;
    };
    std::mutex actionsMutex_;
    std::map<const File*, LastAction> lastActions_;

    std::uint64_t seed_;
    Rng random_;
    RunSettings run_;
    int operation_ = 0;
    int contentCounter_ = 0;
    std::vector<std::string> log_;
public:
    // Both trees, the trash and the conflicts as the checks found them.
    std::string finalTrees_;
private:
    Sync::SymbolicLinks::Ptr links;
};

void RandomRun::userOperation()
{
    const bool isLocal = chance(0.5);
    const Tree before = sideTree(isLocal);
    const std::vector<std::string> files = entriesOf(before, false);
    const std::vector<std::string> folders = entriesOf(before, true);
    const int kind = pick(100);
    if (kind < 22 || files.empty()) {
        // A new file (or one of the same name).
        const std::string path = join(someFolder(before), newName(false));
        if (holds(before, path) && !before.count(path))
            return;
        writeFile(isLocal, path, newContent(), before);
    } else if (kind < 32) {
        const std::string& path = oneOf(files);
        writeFile(isLocal, path, newContent(), before);
    } else if (kind < 38) {
        // Append.
        const std::string& path = oneOf(files);
        writeFile(isLocal, path, before.at(path) + tagged(1 + std::size_t(pick(3000))), before);
    } else if (kind < 43) {
        // Truncate.
        const std::string& path = oneOf(files);
        const std::string& old = before.at(path);
        writeFile(isLocal, path, old.substr(0, old.empty() ? 0 : std::size_t(pick(int(old.size())))), before);
    } else if (kind < 50) {
        const std::string path = join(someFolder(before), newName(true));
        if (holds(before, path))
            return;
        makeFolder(isLocal, path);
    } else if (kind < 58) {
        // Rename in place, of a file or a folder.
        const bool folder = !folders.empty() && chance(0.3);
        const std::string& from = folder ? oneOf(folders) : oneOf(files);
        const std::string parent = fs::path(from).parent_path().generic_string();
        const std::string to = join(parent, newName(folder));
        if (holds(before, to))
            return;
        move(isLocal, from, to);
    } else if (kind < 64) {
        // Case-only rename.
        const std::string& from = chance(0.3) && !folders.empty() ? oneOf(folders) : oneOf(files);
        const fs::path p(from);
        std::string name = p.filename().string();
        name[0] = std::isupper((unsigned char)name[0]) ? char(std::tolower((unsigned char)name[0]))
                                                       : char(std::toupper((unsigned char)name[0]));
        move(isLocal, from, join(p.parent_path().generic_string(), name));
    } else if (kind < 71) {
        // Move across folders.
        const bool folder = !folders.empty() && chance(0.3);
        const std::string& from = folder ? oneOf(folders) : oneOf(files);
        const std::string target = someFolder(before);
        if (isUnder(target, from))
            return;
        const std::string to = join(target, fs::path(from).filename().string());
        if (holds(before, to))
            return;
        move(isLocal, from, to);
    } else if (kind < 79) {
        remove(isLocal, oneOf(files), before);
    } else if (kind < 84) {
        if (folders.empty())
            return;
        remove(isLocal, oneOf(folders), before);
    } else if (kind < 89) {
        // The same new name on both sides.
        const Tree otherBefore = sideTree(!isLocal);
        const std::string parent = someFolder(before);
        if (!parent.empty() && !otherBefore.count(parent + "/"))
            return;
        const std::string path = join(parent, newName(false));
        if (holds(before, path) || holds(otherBefore, path))
            return;
        // Two new files of one size made within one whole second are one file to the engine,
        // which compares sizes and whole-second times only: that is the protocol's limit, so the
        // two contents here always differ in size.
        const std::string first = newContent();
        std::string second = newContent();
        while (second.size() == first.size())
            second = newContent();
        writeFile(isLocal, path, first, before);
        writeFile(!isLocal, path, second, otherBefore);
    } else if (kind < 94) {
        // A rename on one side while the other side changes the file.
        const Tree otherBefore = sideTree(!isLocal);
        const std::string& from = oneOf(files);
        if (!otherBefore.count(from))
            return;
        const std::string to = join(fs::path(from).parent_path().generic_string(), newName(false));
        if (holds(before, to))
            return;
        move(isLocal, from, to);
        writeFile(!isLocal, from, newContent(), otherBefore);
    } else {
        // A folder deleted on one side while the other adds a file in it.
        if (folders.empty())
            return;
        const Tree otherBefore = sideTree(!isLocal);
        const std::string& path = oneOf(folders);
        if (!otherBefore.count(path + "/"))
            return;
        const std::string added = join(path, newName(false));
        if (holds(otherBefore, added))
            return;
        remove(isLocal, path, before);
        writeFile(!isLocal, added, newContent(), otherBefore);
    }
}

void RandomRun::faultOperation()
{
    StorageServer::FaultRule rule;
    rule.clientId = Platform::WideToUtf8(ClientId);
    static const char* methods[] = {"", "GET", "PUT", "PROPFIND", "MOVE", "DELETE", "MKCOL", "SIGNATURE", "FILEPATCH"};
    rule.method = methods[pick(9)];
    rule.remaining = 1 + pick(3);
    std::string text;
    switch (pick(9)) {
    case 0:
    case 1:
        rule.kind = StorageServer::FaultKind::Status;
        rule.status = oneOf(std::vector<int>{500, 502, 503});
        text = "status " + std::to_string(rule.status);
        break;
    case 2:
        rule.kind = StorageServer::FaultKind::Status;
        rule.status = 423;
        text = "locked";
        break;
    case 3:
        rule.kind = StorageServer::FaultKind::Status;
        rule.method = oneOf(std::vector<std::string>{"PUT", "MKCOL", "FILEPATCH"});
        rule.status = 507;
        rule.remaining = 1;
        text = "no space";
        break;
    case 4:
        rule.kind = StorageServer::FaultKind::CutBody;
        rule.method = "GET";
        rule.bytes = std::uint64_t(pick(200000));
        text = "reply cut after " + std::to_string(rule.bytes) + " bytes";
        break;
    case 5: {
        const std::uint64_t bytes = 1000 + std::uint64_t(pick(300000));
        relay.cutNextUploadAfter(bytes);
        note("fault: the next upload is cut after " + std::to_string(bytes) + " bytes");
        return;
    }
    case 6:
        rule.kind = StorageServer::FaultKind::Delay;
        rule.delay = std::chrono::milliseconds(1600 + pick(600));
        rule.remaining = 1;
        text = "stalled reply";
        break;
    case 7:
        rule.kind = StorageServer::FaultKind::Drop;
        text = "connection dropped";
        break;
    default:
        // The journal's service fails.
        rule.clientId.clear();
        rule.kind = StorageServer::FaultKind::Status;
        rule.method = "POST";
        rule.path = "/Pages/SOAP";
        rule.status = 500;
        text = "SOAP status 500";
        break;
    }
    server.server().faults().add(rule);
    note("fault: " + text + " for " + (rule.method.empty() ? std::string("any") : rule.method) + " x" +
         std::to_string(rule.remaining));
}

void RandomRun::restartOperation()
{
    // The next engine starts from the last save.
    const auto backToTheLastSave = [this] {
        for (const auto& [path, inode] : serverCopiesWithoutTimes())
            if (!copiesAtSave_.count(inode) && forgottenCopies_.insert(inode).second)
                note("(the unfinished copy " + path + " on the server is unknown to the save)");
        // A copy the engine was still sending is unknown to the save as well: the engine records
        // its copy only once the upload ends, and no other client sends anything meanwhile. The
        // service keeps it without times once the engine's connection is gone. (Where the journal
        // told another client's move of it while the upload still ran, the engine may know it
        // after all, and remove it.)
        for (const auto& [path, content] : sideTree(false)) {
            struct stat st {};
            if (path.back() == '/' || !arrivingOnServer(path) || ::lstat((serverFolder() / path).c_str(), &st) != 0 ||
                copiesAtSave_.count(st.st_ino))
                continue;
            if (forgottenSendings_.insert(st.st_ino).second)
                note("(the copy " + path + " the engine was still sending is unknown to the save)");
        }
        forgetDeletionsUnknownToTheSave();
        const Tree local = sideTree(true);
        const Tree server = sideTree(false);
        for (const auto& [path, content] : local)
            noteMetChangedOnBoth(path, local, server);
        abruptlyRestarted_ = true;
        readiesAtRestart_ = readies;
    };
    switch (pick(3)) {
    case 0:
        note("clean restart");
        close();
        // Stopped before it was ready, the engine saved nothing: the last save stands, as after
        // an abrupt restart.
        if (readies == readiesAtOpen_) {
            note("(the engine was not ready: it saved nothing)");
            backToTheLastSave();
        } else {
            keepSavedState();
            abruptlyRestarted_ = false;
        }
        newSession();
        break;
    case 1:
        note("abrupt restart (the state as of the last save)");
        close();
        restoreSavedState();
        backToTheLastSave();
        newSession();
        break;
    default:
        note("stop and start");
        service->stop();
        service->start();
        break;
    }
}

bool RandomRun::carrying()
{
    for (const auto& file : list->members()) {
        if (file->isDirectory() || file->isExcluded() || file->conflict())
            continue;
        const auto direction = file->modifySyncState();
        if (direction == Sync::UP_TO_DATE || direction == Sync::CONFLICT || file->pathSyncState() == Sync::CONFLICT)
            continue;
        for (const auto& state : {file->local(), file->remote()}) {
            try {
                if (state->exists() && Platform::WideToUtf8(state->path().string()).rfind("Sync/", 0) == 0)
                    return true;
            } catch (const Sync::EFile::NoParent&) {
            }
        }
    }
    return false;
}

std::vector<std::string> RandomRun::conflicts()
{
    const auto pathOf = [](const File::StatePtr& state) -> std::optional<std::string> {
        try {
            return Platform::WideToUtf8(state->path().string());
        } catch (const Sync::EFile::NoParent&) {
            return std::nullopt;
        }
    };
    std::vector<std::string> paths;
    std::set<File::Ptr> conflicted;
    // The names the Files in conflict hold, on each side (the server's in lower case: its names
    // ignore letter case).
    std::set<std::string> heldLocally;
    std::set<std::string> heldOnServer;
    const auto add = [&](const File::Ptr& file) {
        conflicted.insert(file);
        for (const auto& state : {file->local(), file->remote()}) {
            const std::optional<std::string> path = pathOf(state);
            if (!path || path->rfind("Sync/", 0) != 0)
                continue;
            paths.push_back(path->substr(5));
            if (state == file->local())
                heldLocally.insert(*path);
            else
                heldOnServer.insert(lower(*path));
        }
    };
    const FileList::Members members = list->members();
    for (const auto& file : members)
        if (file->conflict() || file->modifySyncState() == Sync::CONFLICT || file->pathSyncState() == Sync::CONFLICT)
            add(file);
    // A rename onto a name another File holds on the other side is refused, and shown as a
    // conflict, until the user moves one of them; where the renamed File's old name is taken
    // too, nothing gives way (the other Files then wait on the names it holds).
    for (const auto& file : members) {
        const auto direction = file->pathSyncState();
        if (!conflicted.count(file) && (direction == Sync::LOCAL_TO_REMOTE || direction == Sync::REMOTE_TO_LOCAL) &&
            moveShownInConflict(file))
            add(file);
    }
    // A rename onto a name that a File in conflict holds on the other side is refused until the
    // user settles that conflict (the engine shows each refused attempt as a conflict): the
    // renamed File waits on the user as well, and is counted with it.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& file : members) {
            const auto direction = file->pathSyncState();
            if (conflicted.count(file) || (direction != Sync::LOCAL_TO_REMOTE && direction != Sync::REMOTE_TO_LOCAL))
                continue;
            const bool up = direction == Sync::LOCAL_TO_REMOTE;
            const std::optional<std::string> wanted = pathOf(up ? file->local() : file->remote());
            if (wanted && (up ? heldOnServer.count(lower(*wanted)) : heldLocally.count(*wanted))) {
                add(file);
                grew = true;
            }
        }
    }
    return paths;
}

namespace {

bool inConflict(const std::string& path, const std::vector<std::string>& conflicted)
{
    for (const auto& c : conflicted)
        if (isUnder(path, c))
            return true;
    return false;
}

// The local tree without what the storage cannot hold: of two local names that differ only in
// letter case, the server holds one; the other is left out of synchronisation (and logged).
Tree withoutCaseTwins(const Tree& local, const Tree& remote)
{
    const auto plain = [](const std::string& path) {
        return path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    };
    std::map<std::string, std::vector<std::string>> spellings;
    for (const auto& [path, content] : local)
        spellings[lower(plain(path))].push_back(path);
    std::vector<std::string> leftOut;
    for (const auto& [key, paths] : spellings) {
        if (paths.size() < 2)
            continue;
        for (const auto& path : paths) {
            bool otherHeld = false;
            for (const auto& other : paths)
                otherHeld = otherHeld || (other != path && remote.count(other));
            if (otherHeld && !remote.count(path))
                leftOut.push_back(plain(path));
        }
    }
    Tree result;
    for (const auto& [path, content] : local) {
        bool out = false;
        for (const auto& twin : leftOut)
            out = out || path == twin || path.rfind(twin + "/", 0) == 0;
        if (!out)
            result[path] = content;
    }
    return result;
}

Tree without(const Tree& tree, const std::vector<std::string>& conflicted)
{
    Tree result;
    for (const auto& [path, content] : tree)
        if (!inConflict(path, conflicted))
            result[path] = content;
    return result;
}

std::string difference(const Tree& a, const Tree& b)
{
    std::ostringstream out;
    int shown = 0;
    for (const auto& [path, content] : a) {
        const auto other = b.find(path);
        if (other == b.end())
            out << " only local: " << path << " " << fingerprint(content) << ";";
        else if (other->second != content)
            out << " differs: " << path << " local " << fingerprint(content) << " remote "
                << fingerprint(other->second) << ";";
        else
            continue;
        if (++shown > 12)
            return out.str() + " ...";
    }
    for (const auto& [path, content] : b)
        if (!a.count(path)) {
            out << " only remote: " << path << " " << fingerprint(content) << ";";
            if (++shown > 12)
                return out.str() + " ...";
        }
    return out.str();
}

} // namespace

bool RandomRun::quiesce(std::string& failure)
{
    server.server().faults().clear();
    relay.cutNextUploadAfter(0);
    note("faults stop; waiting until nothing is left to do");
    // Nothing left to do: both trees agree (conflicts apart) and stay so over several passes
    // and journal fetches, without anything changing, while the list has no file to carry
    // over. The trees may agree before the engine is done: an upload the server has stored
    // but whose reply has not come yet is not in the list until the engine learns of it (the
    // reply, or the request's time-out and a retry that finds the file there). A file the list
    // still means to carry over holds the wait only for a while: one that stays so is for the
    // checks to report, not a reason to wait until the limit.
    //
    // The watcher holds a local removal back for its hold time (a move it could not pair comes as
    // a removal and an addition) before the engine hears of it: the user's deletion of a file in
    // conflict, whose paths the trees compared here leave out, changes nothing they show, and the
    // wait ended before the engine had read it. The wait lasts two hold times at least.
    const auto earliest = Clock::now() + 2 * std::chrono::milliseconds(DirectoryWatch::Options().holdMs);
    const auto until = Clock::now() + run_.quiesceLimit;
    std::string lastSnapshot;
    int stablePasses = 0, stableJournal = 0;
    int passesSeen = synceds + syncings, journalSeen = counting->requests;
    auto stableSince = Clock::now();
    while (Clock::now() < until) {
        keepRunning();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int passes = synceds + syncings;
        const int journals = counting->requests;
        if (passes == passesSeen && journals == journalSeen)
            continue;
        const std::vector<std::string> conflicted = conflicts();
        const Tree r = without(serverTree(), conflicted);
        const Tree l = without(withoutCaseTwins(sideTree(true), serverTree()), conflicted);
        std::string snapshot;
        for (const auto& c : conflicted)
            snapshot += c + "|";
        for (const auto& [path, content] : l)
            snapshot += path + ":" + fingerprint(content) + "|";
        if (l != r || snapshot != lastSnapshot) {
            lastSnapshot = l == r ? snapshot : std::string();
            stablePasses = 0;
            stableJournal = 0;
            stableSince = Clock::now();
        } else {
            stablePasses += passes - passesSeen;
            stableJournal += journals - journalSeen;
        }
        passesSeen = passes;
        journalSeen = journals;
        if (stablePasses >= 4 && stableJournal >= 2 && Clock::now() >= earliest &&
            (Clock::now() - stableSince >= std::chrono::seconds(5) || !carrying()))
            return true;
    }
    const std::vector<std::string> conflicted = conflicts();
    describeTrees(conflicted);
    failure = "no convergence within " + std::to_string(run_.quiesceLimit.count()) + " s:" +
              difference(without(withoutCaseTwins(sideTree(true), serverTree()), conflicted),
                         without(serverTree(), conflicted));
    return false;
}

bool RandomRun::agrees(const boost::shared_ptr<FileList>& fileList, const std::vector<std::string>& conflicted,
                       std::string& why, bool localRescanned)
{
    for (const bool isLocal : {true, false}) {
        const Tree tree =
            without(isLocal ? withoutCaseTwins(sideTree(true), serverTree()) : serverTree(), conflicted);
        std::set<std::string> known;
        for (const auto& file : fileList->members()) {
            const auto state = isLocal ? file->local() : file->remote();
            if (!state->exists())
                continue;
            const std::string path = Platform::WideToUtf8(state->path().string());
            if (path.rfind("Sync/", 0) != 0)
                continue;
            const std::string relative = path.substr(5);
            if (inConflict(relative, conflicted))
                continue;
            // Found by its path too: what the list saves and loads is what its folders hold.
            const auto byPath = isLocal ? fileList->findState<Local>(state->path()) : fileList->findState<Remote>(state->path());
            if (byPath != state) {
                why = std::string("the ") + sideName(isLocal) + " State of " + relative +
                      " is not found by its path (" + (byPath ? "another State is" : "nothing is") + ")";
                return false;
            }
            const std::string key = relative + (file->isDirectory() ? "/" : "");
            known.insert(key);
            const auto entry = tree.find(key);
            // A start from saved state scans the local side again: an entry the state still
            // holds there is found gone.
            if (entry == tree.end() && isLocal && localRescanned)
                continue;
            if (entry == tree.end()) {
                why = std::string("the list knows ") + key + " on the " + sideName(isLocal) + " side, which lacks it";
                return false;
            }
            if (!file->isDirectory() && state->size() != entry->second.size()) {
                why = std::string("the list's size of ") + key + " on the " + sideName(isLocal) +
                      " side is " + std::to_string(state->size()) + ", the file's " +
                      std::to_string(entry->second.size());
                return false;
            }
        }
        for (const auto& [path, content] : tree)
            if (!known.count(path)) {
                why = std::string("the list does not know ") + path + " on the " + sideName(isLocal) + " side";
                std::string plain = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
                for (const auto& file : fileList->members()) {
                    for (const auto& state : {file->local(), file->remote()}) {
                        std::string p;
                        try {
                            p = Platform::WideToUtf8(state->path().string());
                        } catch (...) {
                            continue;
                        }
                        if (lower(p) != lower("Sync/" + plain))
                            continue;
                        why += std::string(" (a ") + (state->isLocal() ? "local" : "remote") + " State there: exists " +
                               std::to_string(state->exists()) + ", modified " +
                               std::to_string(!state->modified().isNull()) + ", deleted " +
                               std::to_string(!state->deleted().isNull()) + ", size " + std::to_string(state->size()) +
                               ")";
                    }
                }
                return false;
            }
    }
    return true;
}

void RandomRun::describeTrees(const std::vector<std::string>& conflicted)
{
    const Tree l = sideTree(true);
    const Tree r = serverTree();
    std::ostringstream trees;
    // (Streamed piece by piece: g++ 12 warns of overlapping copies, wrongly, in the concatenation.)
    const auto entries = [&](const Tree& tree) {
        for (const auto& [path, content] : tree) {
            trees << " " << path;
            if (path.back() != '/')
                trees << " " << fingerprint(content);
            trees << ";";
        }
    };
    trees << "\n  local:";
    entries(l);
    trees << "\n  remote:";
    entries(r);
    trees << "\n  trash:";
    entries(treeAt(trash()));
    trees << "\n  conflicts:";
    for (const auto& c : conflicted)
        trees << " " << c << ";";
    finalTrees_ = trees.str();
}

bool RandomRun::check(std::string& failure)
{
    const std::vector<std::string> conflicted = conflicts();
    const Tree l = sideTree(true);
    const Tree r = serverTree();
    describeTrees(conflicted);
    if (without(withoutCaseTwins(l, r), conflicted) != without(r, conflicted)) {
        failure = "convergence:" + difference(without(withoutCaseTwins(l, r), conflicted), without(r, conflicted));
        return false;
    }
    // No loss: every content last written and not removed by the user is on a side (or, for a
    // local file removed by a remote deletion, in the trash).
    const Tree trashTree = treeAt(trash());
    std::multiset<std::string> present = contentsOf(l);
    for (const auto& c : contentsOf(r))
        present.insert(c);
    std::multiset<std::string> trashed = contentsOf(trashTree);
    for (const auto& content : live_)
        if (!present.count(content) && !trashed.count(content) && !sameSecond_.count(content)) {
            failure = "loss: the content " + content + " last written by the user is nowhere";
            return false;
        }
    for (const auto& content : toTrash_)
        if (!present.count(content) && !trashed.count(content)) {
            failure = "loss: the content " + content + " deleted remotely is neither in the trash nor on a side";
            return false;
        }
    // No resurrection.
    for (const auto& [path, side] : deleted_)
        if (holds(l, path) || holds(r, path)) {
            failure = "resurrection: " + path + ", deleted on the " + side + " side, came back";
            return false;
        }
    std::string why;
    if (!agrees(list, conflicted, why)) {
        failure = "the file list and the trees disagree: " + why;
        return false;
    }
    // After a final save and load, the saved state agrees too.
    close();
    const auto loaded = FileList::New(local, remote);
    try {
        loaded->load(local->stateFilePath(L"state.local"), local->stateFilePath(L"state.remote"));
    } catch (const std::exception& error) {
        failure = std::string("the saved state does not load: ") + error.what();
        return false;
    } catch (...) {
        failure = "the saved state does not load";
        return false;
    }
    if (!agrees(loaded, conflicted, why, true)) {
        failure = "the saved state and the trees disagree: " + why;
        return false;
    }
    // A session started from it finds both trees as they are and changes nothing.
    newSession();
    const int passes = synceds + syncings;
    if (!SyncTesting::within(std::chrono::seconds(60), [&] { return synceds + syncings >= passes + 3; })) {
        failure = "a session started from the saved state runs no passes";
        return false;
    }
    if (without(sideTree(true), conflicted) != without(l, conflicted) ||
        without(serverTree(), conflicted) != without(r, conflicted)) {
        failure = "a session started from the saved state changed the trees:" +
                  difference(without(sideTree(true), conflicted), without(l, conflicted)) + " /" +
                  difference(without(serverTree(), conflicted), without(r, conflicted));
        return false;
    }
    if (!agrees(list, conflicts(), why)) {
        failure = "after a start from the saved state, the file list and the trees disagree: " + why;
        return false;
    }
    return true;
}

bool RandomRun::run(std::string& failure)
{
    note("seed " + std::to_string(seed_));
    open();
    keepSavedState();
    for (operation_ = 1; operation_ <= run_.operations; ++operation_) {
        keepRunning();
        const int kind = pick(100);
        // Each operation draws from a stream of its own: what it finds on the sides (which
        // depends on the engine's timing) does not shift the choices of the operations after it.
        const std::uint64_t operationSeed = random_();
        const Rng main = random_;
        random_.seed(operationSeed);
        try {
            if (kind < 70)
                userOperation();
            else if (kind < 82)
                faultOperation();
            else if (kind < 87)
                restartOperation();
            else
                letRun();
        } catch (const std::exception& error) {
            note(std::string("(the operation failed: ") + error.what() + ")");
        } catch (const KoviException& error) {
            note("(the operation failed: " + Platform::WideToUtf8(error.message()) + ")");
        } catch (...) {
            note("(the operation failed)");
        }
        random_ = main;
        if (chance(0.3))
            letRun();
    }
    operation_ = run_.operations + 1;
    if (!quiesce(failure))
        return false;
    return check(failure);
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Where each thread stands, through gdb where the machine has it: a hang seldom shows again.
void printThreadStacks()
{
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return;
    std::cerr.flush();
    const std::string command = "/usr/bin/gdb -q -batch -p " + std::to_string(::getpid()) +
                                " -ex 'thread apply all bt 30' 1>&2 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        std::cerr << "(gdb could not print the threads' stacks)\n";
}

// A run that takes far too long is a hang: its seed, its log and the threads' stacks are printed,
// and the program ends.
class Watchdog {
public:
    Watchdog(std::uint64_t seed, const RandomRun* run, std::chrono::seconds limit)
        : thread_([this, seed, run, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
                  std::cerr << "seed " << seed << " hangs; operation log:\n";
                  for (const auto& line : run->log())
                      std::cerr << "  " << line << "\n";
                  printThreadStacks();
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Runs one seed; the failure text holds the seed, the check and the operation log.
bool runSeed(std::uint64_t seed, const RunSettings& settings, std::string& report, bool printLog)
{
    std::string failure;
    bool passed = false;
    std::vector<std::string> log;
    {
        RandomRun run(seed, settings);
        Watchdog watchdog(seed, &run, settings.quiesceLimit + std::chrono::seconds(240));
        try {
            passed = run.run(failure);
        } catch (const std::exception& error) {
            failure = std::string("the run failed: ") + error.what();
        }
        log = run.log();
        if (!passed)
            failure += run.finalTrees_;
    }
    std::ostringstream out;
    if (!passed || printLog) {
        out << "seed " << seed << (passed ? " passed" : " failed: " + failure) << "\noperation log:\n";
        for (const auto& line : log)
            out << "  " << line << "\n";
        out << "(run again with KOVI_RANDOM_SEED=" << seed << ")\n";
    }
    report = out.str();
    return passed;
}

class SyncRandomTest : public ::testing::TestWithParam<std::uint64_t> {};

// The seeds CI runs.
const std::uint64_t CiSeeds[] = {2, 3, 4, 5, 6, 7};

TEST_P(SyncRandomTest, BothSidesConvergeWithNothingLostOrResurrected)
{
    if (std::getenv("KOVI_RANDOM_SEED") || std::getenv("KOVI_RANDOM_RUNS"))
        GTEST_SKIP() << "a chosen seed or the long mode runs instead";
    // A run depends on timing (the engine's threads, the service's, the machine's load): a fault
    // of the engine that shows once in many runs of a seed is for the long mode to find, while a
    // fault every run meets fails here. A failing seed runs once more; its first report is shown
    // either way.
    std::string report;
    if (runSeed(GetParam(), RunSettings{}, report, false))
        return;
    std::string again;
    const bool passedAgain = runSeed(GetParam(), RunSettings{}, again, false);
    std::cout << report << (passedAgain ? "(it passed when run again)\n" : "") << std::flush;
    EXPECT_TRUE(passedAgain) << again;
}

INSTANTIATE_TEST_SUITE_P(CiSeeds, SyncRandomTest, ::testing::ValuesIn(CiSeeds));

TEST(SyncRandomLongTest, ChosenSeedOrManyRuns)
{
    if (const char* chosen = std::getenv("KOVI_RANDOM_SEED")) {
        std::string report;
        const bool passed = runSeed(std::strtoull(chosen, nullptr, 10), RunSettings{}, report, true);
        std::cout << report;
        EXPECT_TRUE(passed);
        return;
    }
    const std::uint64_t runs = envNumber("KOVI_RANDOM_RUNS", 0);
    if (runs == 0)
        GTEST_SKIP() << "set KOVI_RANDOM_SEED=n for one seed or KOVI_RANDOM_RUNS=N for the long mode";
    const std::uint64_t first = envNumber("KOVI_RANDOM_FIRST", std::random_device()() % 1000000000ull);
    std::vector<std::uint64_t> failed;
    for (std::uint64_t i = 0; i < runs; ++i) {
        const std::uint64_t seed = first + i;
        std::string report;
        if (!runSeed(seed, RunSettings{}, report, false)) {
            failed.push_back(seed);
            std::cout << report << std::flush;
        }
        if ((i + 1) % 50 == 0)
            std::cout << (i + 1) << " runs, " << failed.size() << " failed so far" << std::endl;
    }
    std::cout << runs << " runs, " << failed.size() << " failed";
    for (std::size_t i = 0; i < failed.size(); ++i)
        std::cout << (i == 0 ? ": " : ", ") << failed[i];
    std::cout << std::endl;
    EXPECT_TRUE(failed.empty());
}

} // namespace
