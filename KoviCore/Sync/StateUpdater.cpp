#include "KoviCore/Sync/StateUpdater.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <type_traits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/FileLock.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviCore/Sync/Journal.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Security/Token.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

namespace {

// (With the journal's reading, below.)
bool takeBackOwnUnfinishedCopy(const FileList& list, const std::wstring& id, bool unpaired = false);

template <class Side>
struct OtherSide;
template <>
struct OtherSide<Local> {
    using type = Remote;
};
template <>
struct OtherSide<Remote> {
    using type = Local;
};

// The calling thread acts as the token's user until this ends, then as it did before. A thread
// that cannot act as the user reads nothing: under a privileged process it would read as the
// service itself.
class ActingAs {
public:
    explicit ActingAs(HANDLE token)
    {
        HANDLE previous = nullptr;
        if (::OpenThreadToken(::GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &previous))
            previous_.reset(previous);
        if (!::ImpersonateLoggedOnUser(token))
            KOVI_THROW(KoviException(L"The state updater cannot act as its user",
                                     static_cast<std::int32_t>(GetLastError())));
    }
    ~ActingAs()
    {
        if (previous_)
            ::ImpersonateLoggedOnUser(previous_.get());
        else
            ::RevertToSelf();
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    KoviUtils::ScopedHandle previous_;
};

// The guards' frame, and a line naming the path whose work a failure ended. Returns whether the
// work was done.
template <class Work>
bool runGuardedFor(const KoviUtils::CodeLocation& at, const UnixPath& path, Work&& work)
{
    bool done = false;
    KoviUtils::runGuarded(at, [&] {
        work();
        done = true;
    });
    if (!done)
        KOVI_LOG(KoviUtils::LogWarning, L"The state updater left '%s' as it stood after a failure", path);
    return done;
}

// The server entry a File's remote State stands for elsewhere than the place of the File's own
// create: an update found the server's file gone from its name (another client moved it, and the
// File has followed it there since) and fell back to a create at the name. Once the File takes
// the create's copy, the moved entry is no longer its own, and becomes a file of its own.
struct EntryLeftBehind {
    std::wstring id;
    UnixPath place;
    FileState::Record values;
};

// The entry the File's remote State stands for, left elsewhere for the copy named at the place of
// the File's create. An entry read there with times other than those the create stamps on its
// copy is another client's file, not the copy: the File's own entry may have left the place by the
// engine's own move (the user renamed the file while its resumed upload still waited for its
// reply), and another client then made a new file of the name. Taken for the copy, that file's
// content came down over the user's, and the File's own entry became a file of its own.
std::optional<EntryLeftBehind> entryLeftForOwnCopy(const File::Ptr& file, const std::wstring& copyId,
                                                   const UnixPath& path, const Timestamp& modified,
                                                   std::optional<std::uint64_t> size)
{
    if (file->isRoot() || file->isDirectory() || copyId.empty())
        return std::nullopt;
    if (const auto list = file->fileList(); list && !list->mayBeCreatesCopy(path, modified, size))
        return std::nullopt;
    const auto lock = file->readLock();
    const FileState::Ptr state = file->remote();
    const std::wstring id = file->id();
    const std::optional<UnixPath> place = state->placedPath();
    if (id.empty() || id == copyId || !place || KoviUtils::ComparePaths(*place, path, false) == 1
        || !state->exists() || state->modified().isNull())
        return std::nullopt;
    return EntryLeftBehind{id, *place, state->record()};
}

// Whether the State stands below another folder than the one given (a State without a parent has
// been taken nowhere).
bool leftFolder(const FileState::Ptr& state, const FileState::Ptr& folder)
{
    try {
        return state->parent() != folder;
    } catch (const EFile::NoParent&) {
        return false;
    }
}

// Whether a local reading at the File's own place finds the content its running download is
// putting there: the server's time and size, which the local State does not record. The patch puts
// its result in place in one exchange, and puts the user's copy back at once where the user
// writes it meanwhile: the reading may fall in that moment. The download records what landed
// itself. Taken from the reading, the content made the File read in step, and once the copy had
// gone back with the user's write on it, that write, read next, went up over the server's change,
// which was then nowhere. (Under the File's lock.)
//
// Not for a State marked deleted: the user renamed the copy in that moment, the reading of the old
// name found nothing, and this reading is of the renamed copy, which is there. The reading takes
// the mark away; left to the download, the mark outlived its record (a deletion read while the
// data travelled), and the deletion of a copy still on the disk went to the server.
bool downloadsOwnContent(const File::Ptr& file, const FileState::Ptr& local, const Storage::FileProps& props,
                         const UnixPath& path)
{
    if (props.directory || !file->downloadRunning() || !local->deleted().isNull())
        return false;
    const std::optional<UnixPath> place = local->placedPath();
    const FileState::Ptr remote = file->remote();
    return place && *place == path && remote->modified() == props.getModified() && remote->size() == props.size
        && !(local->modified() == props.getModified() && local->size() == props.size);
}

} // namespace

// The folders still to list during one update, shared by the calling thread and the workers.
template <class Side>
class StateUpdater<Side>::Fifo {
public:
    void push(const UnixPath& path)
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        items_.push_back(path);
    }
    bool pop(UnixPath& path)
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (items_.empty())
            return false;
        path = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    std::size_t size() const
    {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        return items_.size();
    }

private:
    std::deque<UnixPath> items_;
    mutable boost::recursive_mutex mutex_;
};

template <class Side>
bool StateUpdater<Side>::PathOrder::operator()(const UnixPath& a, const UnixPath& b) const
{
    // '/' ranks below every character: "a/b" before "a b", and a folder before its contents.
    const auto key = [](wchar_t c) { return c == L'/' ? 0u : static_cast<std::uint32_t>(c) + 1u; };
    return std::lexicographical_compare(a.string().begin(), a.string().end(), b.string().begin(), b.string().end(),
                                        [&](wchar_t x, wchar_t y) { return key(x) < key(y); });
}

template <class Side>
typename StateUpdater<Side>::Ptr StateUpdater<Side>::New(boost::shared_ptr<FileList> fileList,
                                                         const EntryGoneHandler& onGone)
{
    return Ptr(new StateUpdater(std::move(fileList), onGone));
}

template <class Side>
StateUpdater<Side>::StateUpdater(boost::shared_ptr<FileList> fileList, const EntryGoneHandler& onGone)
    : fileList_(std::move(fileList)), onGone_(onGone)
{
    KoviUtils::OpenCurrentToken(token_);
}

template <class Side>
StateUpdater<Side>::~StateUpdater() = default;

// --- The public operations ---

template <class Side>
template <class Work>
void StateUpdater<Side>::runPass(const KoviUtils::CodeLocation& at, Work&& work)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    // A pass takes many short write locks of the same few folders on several threads: a brief
    // crossing of two writers must cost the wait, not a whole pause between tries.
    FileLock::WaitingWrites waiting;
    if (passDepth_++ == 0)
        retried_.clear();
    clearUpdated();
    auto end = KoviUtils::MakeGuard([this] {
        clearUpdated();
        if (--passDepth_ == 0) {
            retried_.clear();
            // Also where the pass failed or was stopped: a State left out of the tree without a
            // deletion mark reads as an entry the server lacks, which a pass would create anew.
            try {
                settleDisplaced();
            } catch (...) {
                // What is still displaced is settled at the end of the next pass.
            }
        }
    });
    KoviUtils::runGuarded(at, std::forward<Work>(work));
}

template <class Side>
void StateUpdater<Side>::pushDirty(const UnixPath& path, int bits)
{
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        dirty_[path] |= bits;
    });
}

template <class Side>
bool StateUpdater<Side>::hasDirty() const
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return !dirty_.empty();
}

template <class Side>
typename StateUpdater<Side>::PathBits StateUpdater<Side>::dirtyPaths() const
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    return dirty_;
}

template <class Side>
void StateUpdater<Side>::updateDirty()
{
    runPass(KOVI_HERE, [this] {
        unread_.clear();
        for (auto it = dirty_.begin(); it != dirty_.end();) {
            boost::this_thread::interruption_point();
            const std::uint64_t failedBefore = readFailures_.load();
            updatePathImpl(it->first, it->second);
            if (readFailures_.load() != failedBefore)
                unread_.insert(it->first);
            it = dirty_.erase(it);
        }
    });
}

template <class Side>
void StateUpdater<Side>::updatePath(const UnixPath& path, int bits)
{
    runPass(KOVI_HERE, [&] { updatePathImpl(path, bits); });
}

template <class Side>
void StateUpdater<Side>::updatePathWithCallback(const UnixPath& path, int bits, const EntryGoneHandler& onGone)
{
    updateWithHandler(path, bits, onGone);
}

template <class Side>
void StateUpdater<Side>::updateWithHandler(const UnixPath& path, int bits, const EntryGoneHandler& onGone)
{
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    EntryGoneHandler saved = onGone_;
    onGone_ = onGone;
    auto restore = KoviUtils::MakeGuard([&] { onGone_ = saved; });
    runPass(KOVI_HERE, [&] { updatePathImpl(path, bits); });
}

// --- One path ---

template <class Side>
void StateUpdater<Side>::updatePathImpl(const UnixPath& path, int bits)
{
    const bool done = runGuardedFor(KOVI_HERE, path, [&] {
        const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
        if (!storage)
            KOVI_THROW(KoviException(L"The storage of the state updater is gone"));

        if ((bits & UpdateAncestors) && !isUpdated(path, UpdateAncestors)) {
            UnixPath ancestor;
            for (const std::wstring& name : path.elements()) {
                ancestor /= name;
                if (ancestor == path)
                    break;
                updatePathImpl(ancestor, UpdateEntry);
            }
            markUpdated(path, UpdateAncestors);
        }

        if ((bits & UpdateEntry) && !isUpdated(path, UpdateEntry)) {
            try {
                readEntry(storage, path);
            } catch (const EFile::NotExists&) {
                // Most likely the parent folder has no File yet: its ancestors are read (reporting
                // nothing as gone), then the update runs once more. Once per path and pass.
                if ((bits & UpdateAncestors) || !retried_.insert(path).second)
                    throw;
                updateWithHandler(path, UpdateAncestors, &ignoreEntryGone);
                updatePathImpl(path, bits);
                return;
            }
            markUpdated(path, UpdateEntry);
        }

        if (bits & (UpdateListing | UpdateRecursive)) {
            Fifo queue;
            queue.push(path);
            if (!isUpdated(path, UpdateListing)) {
                // This folder only, on the calling thread; the folders found below stay queued.
                updateThreadImpl(queue, static_cast<unsigned>(queue.size()));
                markUpdated(path, UpdateListing);
            }
            if ((bits & UpdateRecursive) && !isUpdated(path, UpdateRecursive)) {
                if (queue.size() != 0)
                    runWorkers(queue);
                markUpdated(path, UpdateRecursive);
            }
        }
    });
    if (!done)
        ++readFailures_;
    if (!done && path.empty())
        ++rootReadFailures_;
}

template <class Side>
void StateUpdater<Side>::readEntry(const boost::shared_ptr<Storage>& storage, const UnixPath& path)
{
    const std::uint64_t readFrom = File::remoteRecordMark();
    Storage::FileProps props;
    try {
        props = storage->GetFileProps(path);
    } catch (const EStorage::NotExists&) {
        if constexpr (std::is_same_v<Side, Remote>) {
            // The engine's own upload may have made the entry after the server answered.
            const FileState::Ptr known = fileList_->template findState<Side>(path);
            if (known && !known->isRoot() && known->file()->remoteRecordedSince(readFrom)) {
                readAgain(known->file(), path, nullptr);
                return;
            }
        }
        entryGone(path);
        return;
    }
    if constexpr (std::is_same_v<Side, Remote>) {
        // The online storage finds a name in any letter case and does not say how it spells it.
        // Where the list knows the entry in another case than the path's (a journal entry older
        // than a change of case, or a change of case itself), the folder's listing tells which
        // spelling is the stored one.
        const FileState::Ptr known = fileList_->template findState<Side>(path);
        if (known && !known->isRoot() && known->name() != path.leaf()) {
            updatePathImpl(path.parent(), UpdateListing);
            return;
        }
    }
    updateEntry(props, path, nullptr, false, readFrom);
}

template <class Side>
void StateUpdater<Side>::entryGone(const UnixPath& path)
{
    const FileState::Ptr state = fileList_->template findState<Side>(path);
    // The root stands for the storage itself: a root that reads as gone (a wrong address, a
    // server fault) must not forget or delete the whole side.
    if (state && state->isRoot())
        return;
    if constexpr (std::is_same_v<Side, Local>) {
        if (state) {
            // The list finds names in any letter case, the local disk does not: a State spelt
            // otherwise than the path (the server's spelling of a name the user changed in case,
            // say) is another name on the disk, and this read says nothing about it. Its own
            // spelling is read instead, which reports it if it has gone too.
            UnixPath own;
            bool placed = true;
            try {
                own = state->path();
            } catch (const EFile::NoParent&) {
                placed = false;
            }
            if (placed && !(own == path))
                updatePathImpl(own, UpdateEntry);
            else if (placed)
                reportGone(state);
        }
        // Whatever the list knew at the path (its File may have gone before the entry was read
        // as gone), a twin left out for its sake is free now.
        readLeftOutTwins(path);
    } else {
        if (state)
            reportGone(state);
    }
}

template <class Side>
void StateUpdater<Side>::noteLeftOut(const UnixPath& path)
{
    if constexpr (std::is_same_v<Side, Local>) {
        boost::lock_guard<boost::mutex> lock(leftOutMutex_);
        leftOut_.insert(path);
    }
}

template <class Side>
void StateUpdater<Side>::readLeftOutTwins(const UnixPath& gone)
{
    if constexpr (std::is_same_v<Side, Local>) {
        std::vector<UnixPath> twins;
        {
            boost::lock_guard<boost::mutex> lock(leftOutMutex_);
            for (auto it = leftOut_.begin(); it != leftOut_.end();) {
                if (KoviUtils::ComparePaths(*it, gone, false) != 1) {
                    ++it;
                    continue;
                }
                // The gone path itself was a twin: nothing is left of it to take up.
                if (!(*it == gone))
                    twins.push_back(*it);
                it = leftOut_.erase(it);
            }
        }
        if (twins.empty())
            return;
        const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
        for (const UnixPath& twin : twins) {
            if (!storage || !storage->FileObjectExists(twin))
                continue;
            // A pass of its own: this pass may have read the twin already, and left it out then.
            // A twin still left out (another of the same name remains) is noted again.
            const EntryGoneHandler handler = onGone_;
            updateWithHandler(twin, UpdateEntry | UpdateRecursive, handler);
        }
    }
}

template <class Side>
void StateUpdater<Side>::reportGone(const FileState::Ptr& state)
{
    const EntryGoneHandler handler = onGone_;
    if (handler)
        handler(state);
}

// --- Listing ---

template <class Side>
void StateUpdater<Side>::runWorkers(Fifo& queue)
{
    std::vector<std::unique_ptr<boost::thread>> workers;
    const unsigned count = maxThreads.load();
    try {
        for (unsigned i = 0; i < count; ++i) {
            try {
                workers.push_back(std::make_unique<boost::thread>([this, &queue] { updateThread(queue); }));
            } catch (const boost::thread_resource_error& e) {
                // Those started share the queue out among themselves.
                KOVI_LOG(KoviUtils::LogWarning, L"No further state updater worker could be started (%s)",
                         Platform::WidenBytes(e.what()));
                break;
            }
        }
        for (auto& worker : workers)
            worker->join();
    } catch (...) {
        // The queue lives on this stack: no worker may outlive this call.
        boost::this_thread::disable_interruption quiet;
        for (auto& worker : workers)
            KoviUtils::InterruptAndJoin(*worker, __FILE__, __LINE__);
        throw;
    }
}

template <class Side>
void StateUpdater<Side>::updateThread(Fifo& queue)
{
    try {
        KoviUtils::runGuarded(KOVI_HERE, [&] { updateThreadImpl(queue, 0); });
    } catch (const boost::thread_interrupted&) {
    }
}

template <class Side>
void StateUpdater<Side>::updateThreadImpl(Fifo& queue, unsigned limit)
{
    FileLock::WaitingWrites waiting;
    ActingAs user(token_.get());
    const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
    unsigned taken = 0;
    UnixPath folder;
    while (queue.pop(folder)) {
        boost::this_thread::interruption_point();
        if (!isUpdated(folder, UpdateListing)
            && !runGuardedFor(KOVI_HERE, folder, [&] { listFolder(storage, folder, queue); })) {
            ++readFailures_;
            if (folder.empty())
                ++rootReadFailures_;
        }
        if (limit != 0 && ++taken >= limit)
            break;
    }
}

template <class Side>
void StateUpdater<Side>::listFolder(const boost::shared_ptr<Storage>& storage, const UnixPath& folder, Fifo& queue)
{
    if (!storage)
        KOVI_THROW(KoviException(L"The storage of the state updater is gone"));

    // The children the file list knows; those the listing shows are taken out below.
    const Folder states{fileList_->template findState<Side>(folder),
                        fileList_->template findState<typename OtherSide<Side>::type>(folder)};
    // A local folder whose name differs only in case from the folder the list knows there is
    // another folder on the disk: its entries are not the known folder's, and those it lacks are
    // not gone.
    if (states.here && localTwinOf(states.here->file(), folder)) {
        noteLeftOut(folder);
        return;
    }
    File::Set known;
    if (states.here)
        states.here->childFiles(known);

    // Taken before the server is asked: what the engine records after it may be younger than
    // the listing.
    const std::uint64_t readFrom = File::remoteRecordMark();
    Storage::Listing listing;
    try {
        storage->GetFileProps(folder, listing);
    } catch (const EStorage::NotExists&) {
        // The folder is gone, or is no folder any more: none of its children is there.
        listing.clear();
    } catch (const EStorage::NotDirectory&) {
        listing.clear();
    }
    // Any other refusal (access denied, a time-out, a server fault) passes to the folder's frame:
    // it says nothing about the children, which stay as they are for this pass.

    for (const auto& entry : listing) {
        const UnixPath child = folder / entry.first;
        const File::Ptr file = updateEntry(entry.second, child, &states, false, readFrom);
        if constexpr (std::is_same_v<Side, Local>) {
            // The listing holds one of two names that differ only in letter case. The other is
            // left out as a twin the watcher reports is (unless the File's own spelling is the
            // one the listing dropped, read in the listed one's place): unnoted, it stayed unread
            // once the listed name went, for as long as the engine ran.
            for (const std::wstring& twin : entry.second.twins) {
                const UnixPath left = folder / twin;
                const std::optional<UnixPath> own = file ? file->local()->placedPath() : std::nullopt;
                if (!own || !(*own == left))
                    noteLeftOut(left);
            }
        }
        if (!file)
            continue;
        if constexpr (std::is_same_v<Side, Local>) {
            // (Where the entry stood in for a name that differs only in case, the File's own.)
            if (file->isDirectory())
                queue.push(file->localPath());
        } else if (entry.second.directory) {
            queue.push(child);
        }
        known.erase(file);
    }
    for (const File::Ptr& file : known) {
        const FileState::Ptr state = file->template state<Side>();
        if (!state->wantsCachedEffective())
            continue;
        if constexpr (std::is_same_v<Side, Local>) {
            // The watcher takes a File's State to where the user moved its entry as soon as the
            // move is reported, on its own thread, while this pass may be between its look at
            // the folder's children and its use of the listing. A State that has left the folder
            // since stands elsewhere, where the watcher reads it: the listing says nothing about
            // it. Reported gone, the moved file's State was marked deleted (forgotten outside a
            // folder pair) while the file stood on the disk under its new name: the move went up
            // as a new file, and the server kept the file at its old name beside it for good.
            if (leftFolder(state, states.here))
                continue;
        }
        if constexpr (std::is_same_v<Side, Remote>) {
            // Displaced by a folder read in its place: read where it went (on another worker,
            // maybe already), or reported gone as the pass ends.
            if (isDisplaced(state) || leftFolder(state, states.here))
                continue;
            if (file->remoteRecordedSince(readFrom)) {
                if (const std::optional<UnixPath> place = state->placedPath()) {
                    readAgain(file, *place, nullptr);
                    continue;
                }
            }
        }
        reportGone(state);
    }
    markUpdated(folder, UpdateListing);
}

// --- One entry ---

template <class Side>
File::Ptr StateUpdater<Side>::findFile(const Storage::FileProps& props, const UnixPath& path,
                                       const Folder* folder) const
{
    if (File::Ptr byId = fileList_->lookupId(props.id))
        return byId;
    using Other = typename OtherSide<Side>::type;
    // Below a listed folder by name, else from the root.
    const auto find = [&](const FileState::Ptr& parent, const FileState::Ptr& top) {
        if (!folder)
            return FileState::lookup(path, top);
        return parent ? FileState::lookup(UnixPath(path.leaf()), parent) : FileState::Ptr();
    };
    const File::Ptr root = fileList_->root();
    if (const FileState::Ptr state = find(folder ? folder->here : nullptr, root->template state<Side>()))
        return state->file();
    // An entry that appears on this side where the other side has one joins that File, unless
    // the File's State of this side is in the tree elsewhere: that entry is still there, and
    // moving its State here would lose it.
    if (const FileState::Ptr other = find(folder ? folder->there : nullptr, root->template state<Other>())) {
        const File::Ptr file = other->file();
        const FileState::Ptr mine = file->template state<Side>();
        // A State never placed (or forgotten) has no name; one with a name may still have lost
        // its place with its parent.
        if (mine->name().empty())
            return file;
        UnixPath minePath;
        try {
            minePath = mine->path();
        } catch (const EFile::NoParent&) {
            return file;
        }
        // A local State whose entry is no longer on the disk has nothing left to lose. The user
        // renamed the file and deleted it while another client wrote the server's copy: the
        // deletion gives way to that write (the State stands where it was, without its deletion,
        // for the server's content to come down), and the download that brings the copy back
        // writes it at the server's name. Given to a new File, the download's file went up as a
        // new one (in place of the server's copy, should another client delete that), and the
        // download, meeting that File at its place, failed for good.
        if constexpr (std::is_same_v<Side, Local>) {
            const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
            if (!mine->deleted().isNull() || (storage && !storage->FileObjectExists(minePath)))
                return file;
        }
    }
    if constexpr (std::is_same_v<Side, Remote>) {
        // The copy of a create still waiting for its reply, whose source has moved away from
        // the name since: a new File would bring the engine's own copy down beside the moved
        // source, and the reply, naming the copy, would then drop that File and leave its local
        // copy unknown. It joins the creating File, whose move then follows it. So for the create
        // an update fell back to, the server's file gone from its name, where the File has
        // followed that file to where another client moved it (see entryLeftForOwnCopy).
        //
        // Only an entry that can be the copy joins: one still arriving (no times), or with the time
        // the create stamps. Another client's write there, with a time of its own (the service
        // puts it in place of the copy still arriving and refuses the upload), is that client's
        // file. Joined, it stood for the File's server side, and one of the two contents went
        // over the other, neither kept as a conflict.
        if (const File::Ptr creating = fileList_->creatingAt(path);
            creating
            && ((creating->remote()->name().empty()
                 && fileList_->mayBeCreatesCopy(path, props.getModified(), std::nullopt))
                || entryLeftForOwnCopy(creating, props.id, path, props.getModified(), props.size)))
            return creating;
    }
    return File::Ptr();
}

template <class Side>
File::Ptr StateUpdater<Side>::updateEntry(const Storage::FileProps& props, const UnixPath& path, const Folder* folder,
                                          bool lookedAgain, std::optional<std::uint64_t> readFrom)
{
    File::Ptr file = findFile(props, path, folder);
    // The root's State stands for the storage and is never written.
    if (file && file->isRoot())
        return file;
    if constexpr (std::is_same_v<Side, Local>) {
        // A listing is read before its entries are written down, and the user may move an entry
        // away in between: the watcher then takes the File's State along at once, and the entry,
        // listed under its old name, finds no File there. Where the server side has an entry of
        // that name (the moved File's own, until the move goes up), a new File would stand for a
        // local file no longer there, and the watcher's read of the old name after a move leaves
        // what it finds there alone: nothing would forget it, and the server's file of the name,
        // once joined to it, stood in step with it for good. The disk is asked once more.
        if (!file && folder && folder->there && FileState::lookup(UnixPath(path.leaf()), folder->there)) {
            const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
            if (storage && !storage->FileObjectExists(path))
                return File::Ptr();
        }
    }
    if constexpr (std::is_same_v<Side, Remote>) {
        // The engine's own upload ended and was recorded while the server's answer was on its
        // way: the answer may show the file as it was before, or still arriving (no times, part of
        // its size). Written over the record, it read as the server's change: the file came down
        // again, or its upload was sent once more and refused. Another client's change made since
        // shows in a reading begun now.
        if (file && readFrom && file->remoteRecordedSince(*readFrom))
            return readAgain(file, path, folder);
    }
    if constexpr (std::is_same_v<Side, Local>) {
        // Of two local names that are one name of the storage, the one the File has keeps it: it
        // is read in the other's place (a listing shows only one of them), and the other is left
        // out. A new entry inside a folder left out so is left out too.
        if (file && localTwinOf(file, path)) {
            const UnixPath own = file->localPath();
            KOVI_LOG(KoviUtils::LogWarning,
                     L"'%s' is not synchronised: its name differs only in letter case from '%s'", path, own);
            noteLeftOut(path);
            const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
            if (!storage)
                return File::Ptr();
            Storage::FileProps props;
            try {
                props = storage->GetFileProps(own);
            } catch (const EStorage::NotExists&) {
                // Gone since: the next read of either name finds out.
                return File::Ptr();
            }
            return updateEntry(props, own, folder);
        }
        if (!file && !path.parent().empty()) {
            const FileState::Ptr parent = fileList_->template findState<Side>(path.parent());
            if (parent && localTwinOf(parent->file(), path.parent())) {
                KOVI_LOG(KoviUtils::LogWarning,
                         L"'%s' is not synchronised: its folder's name differs only in letter case from '%s'",
                         path, parent->path());
                noteLeftOut(path.parent());
                return File::Ptr();
            }
        }
    }

    std::optional<EntryLeftBehind> leftBehind;
    if constexpr (std::is_same_v<Side, Remote>) {
        if (file && leftForAnotherEntry(file, props, path))
            file.reset();
        if (file)
            freePlaceForEntry(file, props, path);
        if (file && fileList_->creatingAt(path) == file)
            leftBehind = entryLeftForOwnCopy(file, props.id, path, props.getModified(), props.size);
    }

    FileState::Ptr state;
    if (file) {
        auto lock = file->writeLock();
        // The File may have been forgotten between the lookup and the lock: a deletion of the
        // engine's dropped it the moment the user saved a new file under its name, and this is
        // the reading of that file. Written into the shell, the reading went with it, and the new
        // file stayed unknown for good. The entry is looked for once more (a File of its own,
        // where nothing else holds the place).
        if (file->detached()) {
            lock.release();
            if (lookedAgain)
                return File::Ptr();
            return updateEntry(props, path, folder, true, readFrom);
        }
        const bool knownById = !props.id.empty() && file->id() == props.id;
        if (!props.id.empty() && file->id() != props.id)
            file->setId(props.id);
        state = file->template state<Side>();
        // Found by its place, the State may have left the tree since, deleted there: a folder
        // created for another File took the place over. The entry is that File's now; writing
        // it into this one would bring the deleted State back with no place in the tree.
        if (!lookedAgain && !state->deleted().isNull() && !state->placedPath()) {
            lock.release();
            return updateEntry(props, path, nullptr, true, readFrom);
        }
        if constexpr (std::is_same_v<Side, Local>) {
            if (downloadsOwnContent(file, state, props, path))
                return file;
        }
        // Times are kept in whole seconds: a file rewritten within the second of its last write
        // keeps its time, and only its size tells that the content changed.
        const bool resized = !props.directory && state->exists() && state->modified() == props.getModified()
            && state->size() != props.size;
        // The engine's record that the copy is its own unfinished upload outlives the reading for
        // as long as the copy is without times (the storage reports no creation time for it).
        //
        // So does a record that a listing of the folder the copy left has marked deleted: another
        // client moved the copy elsewhere, and that folder was read first, for another change in
        // it fetched with the move. Found by the id the File knew and still without times, the
        // copy has moved, not gone. Judged by the deletion mark, the record was lost here: the
        // copy read as another client's upload still arriving, the File went once the user had
        // deleted the local file, and the copy stayed on the server for good.
        const bool ownUnfinished = !props.directory && props.getModified().isNull()
            && (isOwnUnfinishedUpload(state) || (knownById && isOwnUnfinishedUploadReadGone(state)));
        state->setContent(props.getModified(), props.getCreated(), props.size);
        if (resized) {
            state->setModifiedChanged(true);
            file->reconcile();
        }
        // The copy of a create still waiting for its reply, joined by its place after the source
        // moved away: the two sides' names differ as the create's own end finds them, where the
        // source's move is the one to carry, no rename of the server's meeting it. Left a conflict
        // of paths until the reply came, the File showed one to the user meanwhile.
        bool createsHere = false;
        if constexpr (std::is_same_v<Side, Remote>)
            createsHere = state->name().empty() && fileList_->creatingAt(path) == file;
        // A State found by its id under another path moves here, or takes the new name.
        state->path(path, Timestamp::now());
        if constexpr (std::is_same_v<Side, Remote>)
            endDisplacement(state);
        if (ownUnfinished)
            markOwnUnfinishedUpload(state, true);
        if (createsHere)
            static_cast<void>(file->resolvePathConflict(RESOLVE_LOCAL));
    } else {
        file = fileList_->template add<Side>(props.id, props.directory, path, FileList::Modified(props.getModified()),
                                             FileList::Created(props.getCreated()), props.size);
        state = file->template state<Side>();
    }
    if (leftBehind && !fileList_->lookupId(leftBehind->id)) {
        KOVI_LOG(KoviUtils::LogInfo, L"'%s', moved there by another client while the create ran, is a file of its own",
                 leftBehind->place);
        fileList_->addFromRecord<Remote>(leftBehind->id, leftBehind->place, leftBehind->values);
    }
    // A copy without times whose id a File gave up (see FileList::noteCopyGivenUp) is the
    // engine's own, wherever it is read: the File's record may have stood elsewhere than the copy
    // (a folder moved away by another client took it along, while the upload had written into a
    // new folder of that name), and no journal's move names a copy that never moved. Read as
    // another client's upload still arriving, it was never finished or removed. (Not where the
    // File has met a local file: recorded as the engine's own, the copy would be resumed with that
    // file's content.)
    if constexpr (std::is_same_v<Side, Remote>) {
        if (!props.directory && props.getModified().isNull() && fileList_->takeCopyGivenUp(props.id)
            && !takeBackOwnUnfinishedCopy(*fileList_, props.id, true))
            fileList_->noteCopyGivenUp(props.id);
    }
    // A flag is written only when it changes: each write re-evaluates the State (and some its
    // parents), which for a scan of a whole tree would cost more than the reading.
    {
        auto lock = file->writeLock();
        if (state->readOnly() != props.readOnly)
            state->setReadOnly(props.readOnly);
        if (state->archive() != props.archive)
            state->setArchive(props.archive);
        if (state->serverReadOnly() != props.serverReadOnly)
            state->setServerReadOnly(props.serverReadOnly);
        if (state->immutable() != props.immutable)
            state->setImmutable(props.immutable);
        if (state->excluded() != props.excluded)
            state->setExcluded(props.excluded);
        if (state->linkRoot() != props.linkRoot)
            state->setLinkRoot(props.linkRoot);
    }
    // A change of these re-evaluates the exclusion of the whole subtree, which is locked child
    // after child: never below the folder's own lock.
    if (state->ownHidden() != props.hidden)
        state->setHidden(props.hidden);
    if (state->ownSystem() != props.system)
        state->setSystem(props.system);
    return file;
}

template <class Side>
File::Ptr StateUpdater<Side>::readAgain(const File::Ptr& file, const UnixPath& path, const Folder* folder)
{
    const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
    if (!storage)
        KOVI_THROW(KoviException(L"The storage of the state updater is gone"));
    const std::uint64_t readFrom = File::remoteRecordMark();
    Storage::FileProps props;
    try {
        props = storage->GetFileProps(path);
    } catch (const EStorage::NotExists&) {
        entryGone(path);
        return file;
    }
    return updateEntry(props, path, folder, false, readFrom);
}

template <class Side>
bool StateUpdater<Side>::localTwinOf(const File::Ptr& file, const UnixPath& path) const
{
    if constexpr (std::is_same_v<Side, Local>) {
        // The list finds names in any letter case, the local disk does not: a State spelt
        // otherwise than the path is the same entry renamed in case, unless the disk still holds
        // the State's own spelling. Then two local names stand for one name of the storage, and
        // the one the File has not got must not take it over (its content would replace the
        // other's on the server, and the two would take turns there).
        const FileState::Ptr mine = file->local();
        if (file->isRoot() || mine->name().empty())
            return false;
        UnixPath own;
        try {
            own = mine->path();
        } catch (const EFile::NoParent&) {
            return false;
        }
        if (own == path)
            return false;
        const boost::shared_ptr<Storage> storage = fileList_->template storage<Side>();
        return storage && storage->FileObjectExists(own);
    } else {
        return false;
    }
}

template <class Side>
bool StateUpdater<Side>::leftForAnotherEntry(const File::Ptr& file, const Storage::FileProps& props,
                                             const UnixPath& path)
{
    // Another client deleted the File's server file and made or moved another one onto its name
    // before the engine read either change. Taken for the File's own, the other entry's content
    // would read as a change and come down over the local copy, which the deletion should have
    // sent to the trash (or met as a change, by the deletion rules), and the journal's deletion
    // would then find no File of that id. A folder keeps the new id: its content is its entries,
    // each judged on its own. A File without an id (its create's reply still to come, or lost)
    // has no other entry to tell apart, and one found through the other side's place only has no
    // entry at this place: both take the entry as before.
    if (file->isRoot() || file->isDirectory() || props.directory || props.id.empty())
        return false;
    // The File's create writes at the place: an update found the server's file gone from its
    // name (another client moved or deleted it, not read yet) and fell back to a create there,
    // whose reply is still to come. The entry is taken for the create's copy, as the copy of any
    // create waiting for its reply is (see findFile); made a File of its own, it came down beside
    // the user's file, and the reply then dropped that File and left its local copy unknown. The
    // entry the File stood for is read where it went as a file of its own.
    if (fileList_->creatingAt(path) == file)
        return false;
    const FileState::Ptr state = file->template state<Side>();
    const auto anotherHere = [&] {
        const std::wstring known = file->id();
        if (known.empty() || known == props.id)
            return false;
        const std::optional<UnixPath> place = state->placedPath();
        return place && KoviUtils::ComparePaths(*place, path, false) == 1;
    };
    {
        auto lock = file->readLock();
        if (!anotherHere())
            return false;
    }
    KOVI_LOG(KoviUtils::LogInfo, L"'%s' is another server entry than the one the engine knew there", path);
    // The handler runs without the File's lock, as for any entry gone (it may ask the server for
    // its time). A deletion already read keeps its time.
    if (state->deleted().isNull())
        reportGone(state);
    auto lock = file->writeLock();
    // Checked again: meanwhile the File may have learned the entry's id from its own upload's
    // reply. A handler that keeps the State leaves the entry to the File, as before.
    if (!anotherHere() || state->deleted().isNull())
        return false;
    state->path(UnixPath(), Timestamp::now());
    return true;
}

template <class Side>
void StateUpdater<Side>::freePlaceForEntry(const File::Ptr& file, const Storage::FileProps& props,
                                           const UnixPath& path)
{
    // The entry found by its id has come to a name where another File's State stands. The server
    // holds one entry at a name, this one, so what that State records is not at that place, as
    // the folder's listing would report. Left there, the State refused the entry its place: the
    // read failed on every pass (and the listing with it, before it could report the State gone).
    //
    // A State without content is such as the record of an upload of the engine's own whose copy is
    // not there (a stop or a failure left the record, and another client moved a file onto the
    // free name since), and the File kept retrying its upload onto the taken name.
    //
    // A State with content that knows its server entry by another id stands for a file that left
    // the name in a change the list does not hold: the engine's own deletion or move, made after
    // the state it started from was saved (the journal does not apply the engine's own changes),
    // or another client's not read yet. Nothing else would free the name then, and the entry,
    // kept at its old place, came down there again and again. The State counts as gone here; a
    // file that went elsewhere is taken up again where its entry is read, by its id. A State
    // whose File knows no id may be the entry's own under a create whose reply is still to come,
    // and stays. A folder entry makes room at its name otherwise (see displaceForFolder).
    if (file->isRoot())
        return;
    if (file->isDirectory() || props.directory) {
        if (file->isDirectory() && props.directory)
            displaceForFolder(file, props, path);
        return;
    }
    const FileState::Ptr holder = fileList_->template findState<Side>(path);
    const File::Ptr other = holder ? holder->file() : File::Ptr();
    if (!other || other == file || other->isRoot() || other->isDirectory())
        return;
    const auto standsThere = [&] {
        const std::optional<UnixPath> place = holder->placedPath();
        return holder == other->template state<Side>() && place && KoviUtils::ComparePaths(*place, path, false) == 1;
    };
    const auto standsEmpty = [&] { return holder->modified().isNull() && holder->deleted().isNull(); };
    const auto knownAsAnother = [&] {
        const std::wstring known = other->id();
        return !known.empty() && !props.id.empty() && known != props.id;
    };
    bool empty = false;
    {
        auto lock = other->readLock();
        if (!standsThere())
            return;
        empty = standsEmpty();
        if (!empty && !knownAsAnother())
            return;
    }
    if (empty)
        KOVI_LOG(KoviUtils::LogInfo, L"'%s' is another server entry than the copy the engine recorded there", path);
    else
        KOVI_LOG(KoviUtils::LogInfo, L"'%s' is another server entry than the file the engine knew there", path);
    // The handler runs without the File's lock, as for any entry gone. A deletion already read
    // keeps its time.
    if (holder->deleted().isNull())
        reportGone(holder);
    // A handler that keeps the State (one that ignores entries gone) leaves it as it was. The
    // record of a copy whose id the File never learned outlives an empty place, for the journal to
    // tell where the copy went (see onRemoteEntryGone); a place another entry holds tells that
    // nothing: the record goes.
    auto lock = other->writeLock();
    const std::optional<UnixPath> place = holder->placedPath();
    if (!place || KoviUtils::ComparePaths(*place, path, false) != 1)
        return;
    if (!holder->deleted().isNull()) {
        holder->path(UnixPath(), Timestamp::now());
    } else if constexpr (std::is_same_v<Side, Remote>) {
        if (other->id().empty() && isOwnUnfinishedUpload(holder)) {
            markOwnUnfinishedUpload(holder, false);
            holder->path(UnixPath(), Timestamp::now());
        }
    }
}

template <class Side>
void StateUpdater<Side>::displaceForFolder(const File::Ptr& file, const Storage::FileProps& props,
                                           const UnixPath& path)
{
    // Another client moved a folder (or a file) into a second folder and gave the second the
    // first one's name, in changes the list has not read: the folder found by its id comes to a
    // name where the first one's State still stands. The server holds one entry at a name, this
    // one: the first is elsewhere, most likely below this folder, where a read finds it by its id
    // once this one stands at its name. Left there, the State refused the entry its place: the
    // read failed on every pass, and neither ever moved. The State leaves the tree (a folder's
    // with its subtree) without a deletion mark, to be placed again where its entry is read;
    // marked deleted, its files, taken up again there, read as changed and were sent once more,
    // meeting a change of the user's as a conflict. One that no read of the pass places is
    // reported gone as the pass ends.
    if (props.id.empty())
        return;
    {
        auto lock = file->readLock();
        if (file->id() != props.id)
            return;
    }
    const FileState::Ptr holder = fileList_->template findState<Side>(path);
    const File::Ptr other = holder ? holder->file() : File::Ptr();
    if (!other || other == file || other->isRoot())
        return;
    auto lock = other->writeLock();
    const std::wstring known = other->id();
    const std::optional<UnixPath> place = holder->placedPath();
    if (holder != other->template state<Side>() || known.empty() || known == props.id || !place
        || KoviUtils::ComparePaths(*place, path, false) != 1 || !holder->deleted().isNull())
        return;
    // Out of the tree, the State reads as moved away on this side only, and the other side's
    // State as moved on its own (see File::reconcile): its flags are kept to be given back.
    const FileState::Ptr there = holder->other();
    Displaced displaced{holder, there->placedPath(), there->nameChanged(), there->parentChanged()};
    {
        boost::lock_guard<boost::mutex> listLock(displacedMutex_);
        displaced_.push_back(std::move(displaced));
    }
    holder->path(UnixPath(), Timestamp::now());
    KOVI_LOG(KoviUtils::LogInfo, L"'%s' is another server folder than the entry the engine knew there", path);
}

template <class Side>
bool StateUpdater<Side>::isDisplaced(const FileState::Ptr& state) const
{
    boost::lock_guard<boost::mutex> lock(displacedMutex_);
    return std::any_of(displaced_.begin(), displaced_.end(), [&](const Displaced& d) { return d.state == state; });
}

template <class Side>
void StateUpdater<Side>::endDisplacement(const FileState::Ptr& state)
{
    std::optional<Displaced> ended;
    {
        boost::lock_guard<boost::mutex> lock(displacedMutex_);
        const auto it = std::find_if(displaced_.begin(), displaced_.end(),
                                     [&](const Displaced& d) { return d.state == state; });
        if (it == displaced_.end())
            return;
        ended = std::move(*it);
        displaced_.erase(it);
    }
    const FileState::Ptr there = state->other();
    if (there->placedPath() != ended->otherPlace)
        return;
    there->setNameChanged(ended->otherNameChanged);
    there->setParentChanged(ended->otherParentChanged);
    state->file()->reconcile();
}

template <class Side>
void StateUpdater<Side>::settleDisplaced()
{
    std::vector<FileState::Ptr> left;
    {
        boost::lock_guard<boost::mutex> lock(displacedMutex_);
        for (const Displaced& d : displaced_)
            left.push_back(d.state);
    }
    for (const FileState::Ptr& state : left) {
        const File::Ptr file = state->file();
        {
            auto lock = file->writeLock();
            endDisplacement(state);
        }
        if (!state->placedPath() && state->deleted().isNull()) {
            try {
                reportGone(state);
            } catch (...) {
                // Settled again at the end of the next pass (its other side's flags given back).
                boost::lock_guard<boost::mutex> lock(displacedMutex_);
                displaced_.push_back(Displaced{state, std::nullopt, false, false});
                throw;
            }
        }
    }
}

// --- The per-pass record ---

template <class Side>
void StateUpdater<Side>::clearUpdated()
{
    boost::lock_guard<boost::recursive_mutex> lock(updatedMutex_);
    updated_.clear();
}

template <class Side>
bool StateUpdater<Side>::isUpdated(const UnixPath& path, int bits) const
{
    boost::lock_guard<boost::recursive_mutex> lock(updatedMutex_);
    const auto found = updated_.find(path);
    return found != updated_.end() && (found->second & bits) != 0;
}

template <class Side>
void StateUpdater<Side>::markUpdated(const UnixPath& path, int bits)
{
    boost::lock_guard<boost::recursive_mutex> lock(updatedMutex_);
    updated_[path] |= bits;
}

// --- The server's journal ---

template <class Side>
void StateUpdater<Side>::updateJournal(const boost::shared_ptr<Journal>& journal)
    requires std::same_as<Side, Remote>
{
    runPass(KOVI_HERE, [&] { applyJournal(journal); });
}

namespace {

// Where a place an entry of another client names is after the engine's own moves that followed
// the entry on the server, in their order. Names compare in any letter case, as the server's do.
UnixPath placeAfter(UnixPath place, const std::vector<Journal::EntryPtr>& ownMoves)
{
    for (const Journal::EntryPtr& move : ownMoves) {
        if (place.empty() || move->uri.empty() || move->detail.empty())
            continue;
        switch (KoviUtils::ComparePaths(move->uri, place, false)) {
        case 1:
            place = move->detail;
            break;
        case 2: {
            const std::vector<std::wstring> names = place.elements();
            UnixPath moved = move->detail;
            for (std::size_t i = move->uri.elements().size(); i < names.size(); ++i)
                moved /= names[i];
            place = std::move(moved);
            break;
        }
        default:
            break;
        }
    }
    return place;
}

// Takes the journal's entries of other clients in order, each naming its places as the engine's
// own moves after it on the server have left them; the own moves themselves are not applied. An
// entry read at its old place would find nothing there: a file another client made or renamed in
// a folder the user moved meanwhile would never come down, and a known file another client moved
// into such a folder would read as gone.
//
// The engine's own changes go to ownChanges, in order, unless an own move or deletion of the
// same entry follows them: those name an entry that is no longer where the change made it. For
// each own change of a file, leftBefore holds the ids of the entries other clients moved or
// deleted away from its place (names in any letter case) earlier in the fetch, and othersBefore
// the number of the returned entries that came before it. Each own move of an entry by its id
// that no own move or deletion of the same entry follows goes to ownMoves, with the place where
// the engine's own later moves have left its destination (another client's later move or
// deletion of the entry is read on its own). removedSince holds the ids of the entries other
// clients moved that the engine itself deleted later in the fetch.
std::vector<Journal::EntryPtr> takeOthersEntries(Journal& journal, std::vector<Journal::EntryPtr>& ownChanges,
                                                 std::map<const Journal::Entry*, std::set<std::wstring>>& leftBefore,
                                                 std::map<const Journal::Entry*, std::size_t>& othersBefore,
                                                 std::vector<std::pair<Journal::EntryPtr, UnixPath>>& ownMoves,
                                                 std::set<std::wstring>& removedSince)
{
    std::vector<Journal::EntryPtr> entries;
    while (Journal::EntryPtr entry = journal.pop())
        entries.push_back(std::move(entry));
    std::vector<const Journal::Entry*> othersLeft;
    std::size_t othersSoFar = 0;
    for (const Journal::EntryPtr& entry : entries) {
        if (entry->own)
            othersBefore[entry.get()] = othersSoFar;
        else
            ++othersSoFar;
        if (!entry->own && (entry->type == Journal::Entry::Move || entry->type == Journal::Entry::Delete)
            && !entry->uri.empty() && !entry->uriId.empty()) {
            othersLeft.push_back(entry.get());
        } else if (entry->own && entry->type == Journal::Entry::Modified && !entry->isDir && !entry->uri.empty()) {
            for (const Journal::Entry* left : othersLeft) {
                if (KoviUtils::ComparePaths(left->uri, entry->uri, false) == 1)
                    leftBefore[entry.get()].insert(left->uriId);
            }
        }
    }
    std::vector<Journal::EntryPtr> ownMovesAfter;
    std::set<std::wstring> ownGoneAfter;
    std::set<std::wstring> ownDeletedAfter;
    std::set<std::wstring> othersGoneAfter;
    std::vector<Journal::EntryPtr> others;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const Journal::EntryPtr& entry = *it;
        if (entry->own) {
            if (entry->type == Journal::Entry::Move && !entry->uriId.empty() && !entry->detail.empty()
                && !ownGoneAfter.count(entry->uriId) && !othersGoneAfter.count(entry->uriId))
                ownMoves.emplace_back(entry, placeAfter(entry->detail, ownMovesAfter));
            if (entry->type == Journal::Entry::Move)
                ownMovesAfter.insert(ownMovesAfter.begin(), entry);
            if (entry->type == Journal::Entry::Delete)
                ownDeletedAfter.insert(entry->uriId);
            if (entry->type == Journal::Entry::Move || entry->type == Journal::Entry::Delete)
                ownGoneAfter.insert(entry->uriId);
            else if (entry->type == Journal::Entry::Modified && !ownGoneAfter.count(entry->uriId))
                ownChanges.insert(ownChanges.begin(), entry);
            continue;
        }
        if (entry->type == Journal::Entry::Move || entry->type == Journal::Entry::Delete)
            othersGoneAfter.insert(entry->uriId);
        if (entry->type == Journal::Entry::Move && !entry->uriId.empty() && ownDeletedAfter.count(entry->uriId))
            removedSince.insert(entry->uriId);
        UnixPath uri = placeAfter(entry->uri, ownMovesAfter);
        UnixPath detail = placeAfter(entry->detail, ownMovesAfter);
        if (uri == entry->uri && detail == entry->detail)
            others.push_back(entry);
        else
            others.push_back(boost::make_shared<const Journal::Entry>(entry->type, entry->isDir, std::move(uri),
                                                                       std::move(detail), entry->uriId, entry->detailId,
                                                                       entry->timestamp, entry->modifyTime));
    }
    std::reverse(others.begin(), others.end());
    return others;
}

// Whether another client's move later in the fetch took the destination of entries[index] (a move
// or a copy) on elsewhere: the entry itself, or a folder above it. That move's destination is read,
// where the entry is found by its id; the earlier place holds nothing of it now. Read all the same,
// the earlier place reported gone a State of the entry standing there (read there between the
// moves, or the same name in other letter case): the File read as deleted, then as changed where
// it went, and a change of the user's met that as a conflict.
bool movedOnLater(const std::vector<Journal::EntryPtr>& entries, std::size_t index)
{
    std::vector<Journal::EntryPtr> later;
    for (std::size_t i = index + 1; i < entries.size(); ++i) {
        if (entries[i]->type == Journal::Entry::Move)
            later.push_back(entries[i]);
    }
    const UnixPath& place = entries[index]->detail;
    return !(placeAfter(place, later) == place);
}

// Another client moved a file without times away from a place where the list records an
// unfinished copy of the engine's own upload whose id the engine never learned (the upload was
// cut, or the move came while its body arrived, and no reply named the id). The moved file is
// that copy: the File takes its id, so that reading the file at its new place takes the record
// along, and the copy, which no attempt resumes there, is removed (see UnfinishedUpload.h). Read
// as a new entry, it was another client's upload still arriving, which nothing finishes or
// removes.
//
// A listing may have read the copy where it went before the journal told the move (a full load
// after a start, a read of that folder): another File knows it by its id, as another client's
// upload still arriving. The copy is the engine's own all the same: its id goes to copiesGivenUp,
// for that File to record it so once the journal's reads are done, and this File's record, which
// names nothing at its place now, goes. (A File that has met a local file there is left alone:
// recorded as the engine's own, the copy would be resumed with that file's content.)
//
// The File may have given the copy's id up before the journal told the move: a listing found
// another client's new file at the copy's place, or the File's own new upload made one there, and
// the File took that entry. The list keeps such an id (see FileList::noteCopyGivenUp), and the
// move of the copy it names goes to copiesGivenUp as well. Otherwise the move matched no File, and
// the copy read where it went as another client's upload still arriving, which nothing finishes
// or removes.
//
// A move of a copy that the engine itself deleted later in the fetch (removedSince) hands nothing:
// the copy is gone, and a File that records an unfinished copy at the place it left records a
// later one. The journal brings its newest second again on every fetch, so a move the engine has
// read and acted on comes again: the File had followed the first copy where it went, removed it
// there and given up its id, and its next upload's copy, moved away from the same place in the
// same second while its body arrived, is recorded there without an id. Handed the removed copy's
// id, the File did not take the later copy's from the move that follows, and that copy read where
// it went as another client's upload still arriving, which nothing finishes or removes.
// The moved file left the place where a create of the engine's still writes, which has recorded
// nothing yet (its reply is held up, and a stop may end it before it does). The server keeps the
// create's body in the moved file, without times, and refuses the upload at the body's end: the
// moved file is that create's copy. Another client's upload cannot be arriving at that name, as
// the server refuses a second writer of a new name. The create is known by the place it writes:
// the user may have renamed the local file since it began, and the File's local State moved along.
bool movedFromARunningCreate(const FileList& list, const Journal::Entry& entry)
{
    File::Ptr file = list.creatingAt(entry.uri);
    if (!file) {
        const FileState::Ptr local = list.findState<Local>(entry.uri);
        file = local ? local->file() : File::Ptr();
    }
    if (!file || file->isDirectory() || !file->uploadRunning())
        return false;
    auto lock = file->readLock();
    return file->id().empty() && !file->remote()->placedPath();
}

void adoptMovedUnfinishedCopy(FileList& list, const Journal::Entry& entry, const std::set<std::wstring>& removedSince,
                              std::set<std::wstring>& copiesGivenUp)
{
    if (entry.type != Journal::Entry::Move || entry.isDir || entry.uri.empty() || entry.uriId.empty())
        return;
    if (removedSince.count(entry.uriId))
        return;
    if (!entry.modifyTime.isNull() && entry.modifyTime != KoviUtils::Time19700102)
        return;
    const File::Ptr known = list.lookupId(entry.uriId);
    if (known && !known->neitherExists())
        return;
    if (list.takeCopyGivenUp(entry.uriId)) {
        copiesGivenUp.insert(entry.uriId);
        return;
    }
    const FileState::Ptr state = list.findState<Remote>(entry.uri);
    const File::Ptr file = state ? state->file() : File::Ptr();
    if (file && known == file)
        return;
    bool recordsCopy = false;
    if (file) {
        auto lock = file->readLock();
        recordsCopy = file->id().empty() && holdsOwnUnfinishedUpload(state);
    }
    if (!recordsCopy) {
        // The copy of a create that had recorded nothing when another client moved it: the File
        // that reads it where it went records it as the engine's own, to be removed. Read as a
        // new entry, it was another client's upload still arriving, which nothing finishes or
        // removes (a stop before the create's end left nothing of it to the save either). So
        // too for a copy whose record a File gave up, its place found empty, for the entry an
        // own change of the journal named (see adoptOwnCreation).
        if (movedFromARunningCreate(list, entry) || list.takeUnknownCopyGivenUp(entry.uri))
            copiesGivenUp.insert(entry.uriId);
        return;
    }
    auto lock = file->writeLock();
    if (!file->id().empty() || !holdsOwnUnfinishedUpload(state))
        return;
    if (!known) {
        file->setId(entry.uriId);
        return;
    }
    markOwnUnfinishedUpload(state, false);
    state->path(UnixPath(), Timestamp::now());
    copiesGivenUp.insert(entry.uriId);
}

// What the server holds at the path now; nothing where the look fails.
std::optional<Storage::FileProps> entryAt(const FileList& fileList, const UnixPath& path)
{
    const boost::shared_ptr<Storage> storage = fileList.storage<Remote>();
    if (!storage)
        return std::nullopt;
    try {
        return storage->GetFileProps(path);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

// The reply to a create of the engine's was lost (a time-out, a dropped connection): the server
// made the entry, but the File never learned its id, and another client's later change names the
// entry by that id alone (a deletion would match no File and be dropped, and the retried create
// would make the entry again). The engine's own change of an entry whose id no File has hands the
// id to the File that made it: the one whose local State stands at that place and whose remote
// State has neither id nor content (never placed, or the record of the engine's own copy there;
// for a file only that record, which its upload leaves whether or not the reply comes), of the
// same kind. Its remote State records the create's success (the content as below), and the
// entry's folder is read again, which corrects that from what the server holds now, or finds the
// entry gone. Another client's entry of the same name never comes here. Returns the folder to
// read; none when nothing was handed, unless the folder's read is what makes the entry known
// (below).
//
// A file whose remote State was never placed did not make the entry in this session: after a start
// from a save older than the create, the journal brings the create again, and the local scan found
// the file anew. It may hold a write made since within the create's second, which the create's
// record would pass off as the server's content (a change of the server's then came down over it).
// Left alone, the file the folder's read finds there meets the local one as a new entry of each
// side. That read is asked for here: a start from a save loads the server through the journal
// alone, whose own changes mark nothing to read, and the folder may hold no change of another
// client's. Unread, the server's file stayed unknown: the local file went up once more as a new
// entry, and another client's deletion of the first one, which names it by its id alone, matched no
// File, so that the file came back. The exception is a create still running at that place, its
// reply held up: the entry is that create's, whatever the local name is now. Handed the id only at
// the create's end, the File missed another client's deletion of the entry read meanwhile (it names
// the entry by the id alone), and a reply that then timed out found nothing at the place: the file
// went up again.
//
// Nor does the list know the entry when no local entry stands at its place: the user deleted or
// moved the local file (or a folder above it) after the create, which a start from an older save,
// or a create whose reply was lost, never recorded. That is the user's deletion of the engine's own
// upload (a move's new place the local scan finds, and sends up as a new file), and it is recorded
// as one: see recordOwnCreationGoneLocally. Where it cannot be (the server's entry is not the
// create's any more, or no folder of the list stands above it), the folder's read is asked for,
// which finds the server's file as another client's would be, and it comes back down: the user's
// deletion undone, but nothing lost. Unread, it stayed unknown for good: a deletion of the folder
// above was refused by the server as not empty and brought the folder back down, empty.
//
// A File whose server entry another client moved or deleted away from the File's place before the
// engine's own create there, earlier in the same fetch (leftBefore), made that create: an update
// that finds its server file gone falls back to a create, and the File gives up the old id for
// the new entry. A start from a save older than both brings them again, the File still holding
// the old id. Kept, the other client's move drew the remote State along to the moved file, which
// met the engine's own download of it (found anew by the scan) as a second file of that name,
// while the File's new entry came down as another file over the user's. The File takes the new
// entry, and the moved one is read where it went, as a file of its own. Where the File gives up the
// record of its own unfinished copy there (a cut create, then another client's move of the copy,
// then a new create), the copy's id goes to copiesGivenUp: read where it went, the copy is still
// the engine's own, for the engine to remove.
//
// The content recorded is what the server holds while its entry is still the one the create made
// (its id, the create's time): the local file may have changed since the upload read it, within
// the same second too (the create may even still be running, its reply not yet come), and only
// the size then tells. Recorded from the local side, the two would read as one content: the
// user's change would never go up, and the listing that follows would take the server's other
// size for another client's change and bring it down over the user's file. Where the entry has
// left the place, only another client's deletion of it in the same fetch lets the local side's
// content stand in (the deletion then reaches a File in step, and the local copy goes to the
// trash rather than up again). Otherwise nothing is recorded: the entry may have been moved (and
// the id may be one the File gave up, the own change older than that), and the listing reads
// what the server holds where it is now, which meets a local change as a conflict.
std::optional<Storage::FileProps> ownCreatedEntry(const FileList& fileList, const Journal::Entry& entry)
{
    const std::optional<Storage::FileProps> props = entryAt(fileList, entry.uri);
    if (!props || props->directory || props->id != entry.uriId || props->getModified().isNull()
        || (!entry.modifyTime.isNull() && props->getModified() != entry.modifyTime))
        return std::nullopt;
    return props;
}

// The engine's own create of an entry no File knows, whose local file (or folder) is gone from
// the place: the user deleted it (or moved it: the scan finds it at its new place, as a new file to
// send up) after the create. The server's entry is the user's own content, which the user has
// since deleted: a File records it as an entry in step whose local side is deleted, as the local
// updater marks one, and the deletion pass removes it from the server. That deletion bears the
// create's time as its precondition, so that a change another client made since wins: the
// deletion is refused and the file comes down, nothing lost. Read as a new entry of the server's
// instead, it came back down as another client's file would: the file the user deleted came back,
// and a folder the user deleted came back with it, whose deletion the server refused as not empty.
//
// Only where the server's entry is still the create's: the same id at the place, and for a file
// the create's time (ownCreatedEntry), with no write of another client's told after the create in
// the same fetch (within the create's second the time would not tell it, and the deletion would
// take that write with it). A folder is the create's by its id: the server refuses to delete a
// folder that holds anything, and the deletion pass keeps one that holds a file the list knows.
// The folder above must be known on both sides, inside a folder pair: an entry missing from the
// cache is a dropped copy, no deletion of the user's. And the local place must be free on the disk
// too: a scan that could not read a folder leaves the list as it was, and a file there the list
// does not know yet would then take the server's copy for one the user deleted. A folder made the
// same way before it, earlier in the fetch, has been recorded by then, and the files below it
// follow. Returns whether it recorded the entry.
bool recordOwnCreationGoneLocally(FileList& fileList, const Journal::Entry& entry, bool othersWroteSince)
{
    if (!entry.isDir && (othersWroteSince || entry.modifyTime.isNull()))
        return false;
    const UnixPath folder = entry.uri.parent();
    const FileState::Ptr localFolder = FileState::lookup(folder, fileList.root()->local());
    const FileState::Ptr remoteFolder = FileState::lookup(folder, fileList.root()->remote());
    if (!localFolder || !remoteFolder || localFolder->file() != remoteFolder->file() || !remoteFolder->exists()
        || !localFolder->isLinkRoot())
        return false;
    if (FileState::lookup(entry.uri, fileList.root()->remote()))
        return false;
    const boost::shared_ptr<Storage> localStorage = fileList.storage<Local>();
    if (!localStorage || localStorage->FileObjectExists(entry.uri))
        return false;
    const std::optional<Storage::FileProps> made =
        entry.isDir ? entryAt(fileList, entry.uri) : ownCreatedEntry(fileList, entry);
    if (!made || made->directory != entry.isDir || made->id != entry.uriId)
        return false;
    const std::uint64_t size = entry.isDir ? 0 : made->size;
    const File::Ptr file =
        fileList.add<Remote>(entry.uriId, entry.isDir, entry.uri, FileList::Modified(made->getModified()),
                             FileList::Created(made->getCreated()), size);
    {
        auto lock = file->writeLock();
        file->local()->init(made->getModified(), entry.uri, made->getCreated(), size);
        file->reconcile();
    }
    markTreeDeleted(file->local());
    KOVI_LOG(KoviUtils::LogInfo, L"The server made '%s' for the engine, and the user has deleted it since",
             entry.uri);
    return true;
}

std::optional<UnixPath> adoptOwnCreation(FileList& fileList, const Journal::Entry& entry,
                                         const std::set<std::wstring>& deletedByOthers,
                                         const std::set<std::wstring>& leftBefore, bool othersWroteSince,
                                         bool copyMovedAwaySince, std::set<std::wstring>& copiesGivenUp)
{
    // An unfinished copy is no content: its upload's own finish comes as a later change.
    if (entry.uriId.empty() || entry.uri.empty() || entry.modifyTime == KoviUtils::Time19700102)
        return std::nullopt;
    if (fileList.lookupId(entry.uriId))
        return std::nullopt;
    // The create still waiting for its reply is found by its place: the user may have renamed the
    // source since.
    const File::Ptr creating = entry.isDir ? File::Ptr() : fileList.creatingAt(entry.uri);
    // The create an update fell back to, the File having followed its server file to where
    // another client moved it: the local name may be free (the user renamed the file), and the
    // copy, taken for a file the user had deleted since, went from the server. The folder's read
    // joins the copy to the File (see findFile).
    if (creating && entryLeftForOwnCopy(creating, entry.uriId, entry.uri, entry.modifyTime, std::nullopt))
        return entry.uri.parent();
    FileState::Ptr local = FileState::lookup(entry.uri, fileList.root()->local());
    if (creating && creating->remote()->name().empty())
        local = creating->local();
    const File::Ptr file = local ? local->file() : File::Ptr();
    if (!file) {
        // A failure to look (the server busy, the entry gone meanwhile) leaves it to the read.
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        bool recorded = false;
        KoviUtils::runGuarded(site,
                              [&] { recorded = recordOwnCreationGoneLocally(fileList, entry, othersWroteSince); });
        if (recorded)
            return std::nullopt;
        return entry.uri.parent();
    }
    if (file->isRoot() || file->isDirectory() != entry.isDir)
        return std::nullopt;
    const FileState::Ptr remote = file->remote();
    const bool createsHere = file == creating;
    // The File's record of its own unfinished copy at the place may be a later attempt's: its
    // update found the entry this create made moved away by another client and fell back to a
    // create at the place, and the File gave up the moved entry's id for the new copy (a stop
    // cut that copy short, and the journal, fetched from the save's time, brings the first create
    // again). The place then holds a copy without times of another id. Handed the moved entry's
    // id, the File followed it to its new name and took the user's file along, while the copy at
    // the place, no File's any more, stayed on the server for good. The folder's read joins the
    // copy to the record, and the moved entry is read where it went as a file of its own.
    //
    // Another client may have moved that copy away as well, and the place then holds nothing. The
    // journal's move of a file without times of another id away from the place, later in the
    // fetch, tells the record was that copy's: the move hands the File the copy's id and takes the
    // record along, and the copy, away from the File's place, is removed (see
    // adoptMovedUnfinishedCopy). Where the journal has not told that move yet, the empty place
    // does not tell whose the record was (a create whose reply was lost, its entry moved or
    // deleted since, leaves the same): the File takes the entry as before, and the list keeps the
    // place, where the later move of a file without times names the copy as the engine's own.
    bool copyPlaceEmpty = false;
    if (!entry.isDir && !createsHere) {
        bool recordsCopy = false;
        {
            auto lock = file->readLock();
            recordsCopy = file->id().empty() && isOwnUnfinishedUpload(remote);
        }
        if (recordsCopy && copyMovedAwaySince)
            return entry.uri.parent();
        if (recordsCopy) {
            // A look that failed (refused as locked, a connection dropped) leaves unknown which
            // entry stands at the place, and the folder's read tells that too. Taken for nothing
            // there, the failure let the File take the moved entry's id and follow it, as above.
            std::optional<Storage::FileProps> now;
            bool looked = true;
            try {
                if (const boost::shared_ptr<Storage> storage = fileList.storage<Remote>())
                    now = storage->GetFileProps(entry.uri);
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (const EStorage::NotExists&) {
            } catch (...) {
                looked = false;
            }
            if (!looked || (now && !now->directory && now->getModified().isNull() && now->id != entry.uriId))
                return entry.uri.parent();
            copyPlaceEmpty = !now;
        }
    }
    // The local scan after a start found the file new, the save knowing nothing of it: an abrupt
    // stop took the engine back to a save from before it sent the file up. The create's time is
    // the local file's (an upload puts it on the server's file), and the server's entry is still
    // the create's with the local size, or another client's deletion of it follows in the same
    // fetch: the File records the entry as its copy, in step. Left to the folder's read, the
    // entry was gone by then where another client deleted it meanwhile, and the file went up
    // again, a file another client deleted come back.
    std::optional<Storage::FileProps> sentFromScan;
    bool sentFromScanGone = false;
    if (!entry.isDir && !createsHere && !othersWroteSince && !entry.modifyTime.isNull()) {
        bool scanFound = false;
        {
            auto lock = file->readLock();
            scanFound = file->id().empty() && !remote->placedPath() && remote->name().empty()
                && remote->modified().isNull() && remote->deleted().isNull() && local->exists()
                && local->modified() == entry.modifyTime;
        }
        if (scanFound) {
            static const KoviUtils::CodeLocation site = KOVI_HERE;
            KoviUtils::runGuarded(site, [&] { sentFromScan = ownCreatedEntry(fileList, entry); });
            if (sentFromScan && sentFromScan->size != local->size())
                sentFromScan.reset();
            sentFromScanGone = !sentFromScan && deletedByOthers.count(entry.uriId) != 0;
        }
    }
    {
        auto lock = file->writeLock();
        const std::optional<UnixPath> place = remote->placedPath();
        const bool gaveUp = !entry.isDir && !file->id().empty() && leftBefore.count(file->id()) != 0
            && local->exists() && remote->deleted().isNull() && place && *place == entry.uri;
        if (gaveUp) {
            KOVI_LOG(KoviUtils::LogInfo, L"The server made '%s' for the engine after another client took the "
                     L"file there away", entry.uri);
            if (isOwnUnfinishedUpload(remote))
                copiesGivenUp.insert(file->id());
            remote->setContent(Timestamp(), Timestamp(), 0);
        } else {
            if (!file->id().empty() || !remote->modified().isNull() || !remote->deleted().isNull())
                return std::nullopt;
            if (place ? !(*place == entry.uri) : !remote->name().empty())
                return std::nullopt;
            // The local scan after a start found the entry as a new File, and the user has deleted
            // it since: the scan's File knows nothing of the server, and neither did anything else,
            // the load through the journal reading no folder for the engine's own changes. The
            // folder's read joins the server's entry to that File (the deleted local State stands
            // at its name), and the deletion pass then weighs the user's deletion against it as
            // for any File known on both sides (an empty folder goes from the server). Left alone,
            // the server's entry stayed unknown for good: a folder never went, nor came down, and
            // the user's deletion of the folder above was refused by the server as not empty.
            if (!local->exists()) {
                if (place || createsHere)
                    return std::nullopt;
                return entry.uri.parent();
            }
            if (!entry.isDir && !(place && isOwnUnfinishedUpload(remote)) && !createsHere && !sentFromScan
                && !sentFromScanGone)
                return entry.uri.parent();
            // The folder above may be new to the list as well: another client's folder, which
            // the same fetch makes known only once the engine's own changes are taken. The File
            // cannot stand there yet, and the folder's read joins the entry to it by its name.
            // Handed the id and left unplaced, the File took nothing, and with no read asked for,
            // the server's entry stayed unknown (nothing else reads that folder).
            if (!place && !FileState::lookup(entry.uri.parent(), fileList.root()->remote()))
                return entry.uri.parent();
            KOVI_LOG(KoviUtils::LogInfo, L"The server made '%s' for the engine, whose create did not learn it",
                     entry.uri);
        }
        file->setId(entry.uriId);
    }
    if (copyPlaceEmpty)
        fileList.noteUnknownCopyGivenUp(entry.uri);
    if (!remote->placedPath()) {
        remote->path(entry.uri, Timestamp::now());
        // The source's move away from the create's place is the change to carry, as the create's
        // own end finds it.
        if (createsHere)
            static_cast<void>(file->resolvePathConflict(RESOLVE_LOCAL));
    }
    if (entry.isDir) {
        remote->setModified(local->modified());
        remote->setCreated(local->created());
    } else if (const std::optional<Storage::FileProps> made =
                   sentFromScan ? sentFromScan : ownCreatedEntry(fileList, entry)) {
        remote->setTransferredContent(made->getModified(), local->created(), made->size);
    } else if (deletedByOthers.count(entry.uriId)) {
        const Timestamp modified = entry.modifyTime.isNull() ? local->modified() : entry.modifyTime;
        remote->setTransferredContent(modified, local->created(), local->size());
    }
    return entry.uri.parent();
}

// The reply to an update of the engine's was lost (a time-out, a dropped connection, or a stop
// while the patch's reply was on its way): the server holds the new content, and the File still
// records the older one. A retry of the update would find the server's file under the source's
// time and take it for the engine's own copy, but another client's deletion of the entry read
// before that met a File whose local copy had changed since the server's recorded content: the
// deletion was refused, and the user's file went up again, a file another client deleted come
// back. The journal's entry of the engine's own change tells what the server holds: where it
// names a File's id and the time of that File's local content (an upload puts the local time on
// the server's file), and the server's entry is still that one (its id and time), the File records
// its content as the server's. Where the entry has gone, only another client's deletion of it in
// the same fetch lets the local side's content stand in, as for a create: the deletion then
// reaches a File in step, and the local copy goes to the trash.
//
// An update still running records what it sent itself, and a deletion waits for it; but it may
// end without a record, stopped or timed out as its patch's reply was on its way. The File keeps
// the time the journal told the server took, and the update's end records that content (see the
// update). Dropped, the entry never came again: a deletion read meanwhile met the older record and
// was refused, and the user's file, which the other client had deleted, went up again.
//
// The same holds for the finish of a create that resumed its own unfinished copy (the patch that
// gives the copy the local file's time), where the File still records the copy, as a start from a
// save made before the finish does: the copy's later disappearance read as a copy gone unfinished,
// and the user's file, which another client had deleted once it was whole, went up again. Not
// where a later write of the engine's own in the fetch left the entry without times again
// (`unfinishedAfter`), nor while an upload runs, which records what it finds itself.
void adoptOwnUpdate(const FileList& fileList, const Journal::Entry& entry, const std::set<std::wstring>& deletedByOthers,
                    const std::set<std::wstring>& unfinishedAfter)
{
    if (entry.type != Journal::Entry::Modified || entry.isDir || entry.uriId.empty() || entry.uri.empty()
        || entry.modifyTime.isNull() || entry.modifyTime == KoviUtils::Time19700102)
        return;
    const File::Ptr file = fileList.lookupId(entry.uriId);
    if (!file || file->isDirectory())
        return;
    const FileState::Ptr local = file->local();
    const FileState::Ptr remote = file->remote();
    const auto copyFinished = [&] {
        return !unfinishedAfter.count(entry.uriId) && isOwnUnfinishedUpload(remote) && remote->placedPath()
            && local->exists() && local->modified() == entry.modifyTime;
    };
    const auto behind = [&] {
        return (remote->deleted().isNull() && !remote->modified().isNull() && remote->modified() != entry.modifyTime
                && local->exists() && local->modified() == entry.modifyTime)
            || copyFinished();
    };
    {
        auto lock = file->readLock();
        if (!behind())
            return;
        if (file->uploadRunning()) {
            if (!copyFinished())
                file->setUpdateTaken(entry.modifyTime);
            return;
        }
    }
    std::optional<std::uint64_t> size;
    if (const std::optional<Storage::FileProps> sent = ownCreatedEntry(fileList, entry))
        size = sent->size;
    else if (deletedByOthers.count(entry.uriId))
        size = local->size();
    if (!size)
        return;
    auto lock = file->writeLock();
    if (!behind() || file->uploadRunning())
        return;
    if (copyFinished()) {
        KOVI_LOG(KoviUtils::LogInfo, L"The server took the rest of the engine's unfinished copy '%s'", entry.uri);
        remote->setTransferredContent(entry.modifyTime, local->created(), *size);
        return;
    }
    KOVI_LOG(KoviUtils::LogInfo, L"The server took the engine's update of '%s', whose reply did not come", entry.uri);
    remote->setTransferredContent(entry.modifyTime, remote->created(), *size);
}

// The engine's own writes of unfinished copies that the journal names, the latest of each entry:
// a resume sends the rest of a copy with the placeholder time, and only the patch that follows
// gives the copy its time (the engine's own later change of the entry). A patch cut short leaves
// the copy without times, recorded on its File alone. A start from a save older than that record
// knows nothing of the copy, and the write comes again with the journal fetched from the save's
// time. An own move or deletion of the entry after it keeps it out of the engine's own changes.
std::vector<Journal::EntryPtr> ownUnfinishedWrites(const std::vector<Journal::EntryPtr>& ownChanges)
{
    std::vector<Journal::EntryPtr> writes;
    std::set<std::wstring> changedLater;
    for (auto it = ownChanges.rbegin(); it != ownChanges.rend(); ++it) {
        const Journal::EntryPtr& entry = *it;
        if (entry->uriId.empty() || !changedLater.insert(entry->uriId).second)
            continue;
        if (!entry->isDir && !entry->uri.empty() && entry->modifyTime == KoviUtils::Time19700102)
            writes.push_back(entry);
    }
    return writes;
}

// A file still without times whose id the engine's own unfinished write named is that copy, read
// where it stands now (another client may have moved it): another client's upload still arriving
// never bears an id of the engine's writes. The same holds for a copy whose record a File gave up
// for its new entry (see adoptOwnCreation). The File records it as the engine's own again, so
// that an attempt at that place resumes it, or, with the local entry gone or elsewhere, it is
// removed with the placeholder time as the precondition. Unrecorded, it read as another client's
// upload, which nothing finishes or removes. `unpaired`: only where the File has met no local
// entry, whose content an attempt would resume the copy with. Returns whether the File records the
// copy as the engine's own now.
bool takeBackOwnUnfinishedCopy(const FileList& list, const std::wstring& id, bool unpaired)
{
    const File::Ptr file = list.lookupId(id);
    if (!file || file->isDirectory())
        return false;
    const FileState::Ptr remote = file->remote();
    auto lock = file->writeLock();
    if (!remote->modified().isNull() || !remote->deleted().isNull() || !remote->placedPath()
        || (unpaired && file->local()->exists()))
        return false;
    if (isOwnUnfinishedUpload(remote))
        return true;
    KOVI_LOG(KoviUtils::LogInfo, L"The engine's own unfinished copy '%s' is recorded again", remote->path());
    markOwnUnfinishedUpload(remote, true);
    return true;
}

// Another client moved a folder that held a copy whose record a File gave up (see
// FileList::noteCopyGivenUp and noteUnknownCopyGivenUp): the user deleted the file of a cut
// upload, and its deletion found the copy gone from its place, the folder moved away. The
// journal's move names the folder alone, and the copy, read below the folder where it went, is a
// file without times that no File records: read so, it was another client's upload still
// arriving, which nothing finishes or removes, and it stayed on the server for good. Found there
// by its id (or, never learned, by its place moved along with the folder), it is the engine's own
// to remove.
void takeBackCopiesMovedWithFolder(FileList& list, const Journal::Entry& move)
{
    for (const std::wstring& id : list.copiesGivenUp()) {
        const File::Ptr file = list.lookupId(id);
        if (!file)
            continue;
        std::optional<UnixPath> place;
        {
            auto lock = file->readLock();
            place = file->remote()->placedPath();
        }
        if (place && KoviUtils::ComparePaths(move.detail, *place, false) == 2
            && takeBackOwnUnfinishedCopy(list, id, true))
            list.takeCopyGivenUp(id);
    }
    const std::vector<Journal::EntryPtr> moves{boost::make_shared<const Journal::Entry>(move)};
    for (const UnixPath& left : list.unknownCopiesGivenUp()) {
        if (KoviUtils::ComparePaths(move.uri, left, false) != 2)
            continue;
        const FileState::Ptr state = list.findState<Remote>(placeAfter(left, moves));
        const File::Ptr file = state ? state->file() : File::Ptr();
        std::wstring id;
        if (file) {
            auto lock = file->readLock();
            id = file->id();
        }
        if (!id.empty() && takeBackOwnUnfinishedCopy(list, id, true))
            list.takeUnknownCopyGivenUp(left);
    }
}

} // namespace

template <class Side>
void StateUpdater<Side>::applyJournal(boost::shared_ptr<Journal> journal)
    requires std::same_as<Side, Remote>
{
    if (!journal)
        return;
    const auto modified = Journal::New();
    const auto movedOrCopied = Journal::New();
    const auto deleted = Journal::New();
    // The paths each entry of another client has marked to be read.
    std::vector<std::pair<Journal::EntryPtr, UnixPath>> reads;
    // Hands back to the caller's journal the entries that marked a path still to read, one copy of
    // each: a fetch made while a read still fails brings the entry's second, and so the entry, once
    // more.
    const auto handBack = [&](const std::function<bool(const UnixPath&)>& stillToRead) {
        std::set<std::tuple<int, std::wstring, std::wstring, std::wstring, std::uint64_t>> handed;
        for (const auto& [entry, path] : reads) {
            if (stillToRead(path)
                && handed.emplace(entry->type, entry->uri.string(), entry->detail.string(), entry->uriId,
                                  entry->timestamp.toUInt64())
                       .second)
                journal->insert(entry);
        }
    };
    try {
        std::vector<Journal::EntryPtr> ownChanges;
        std::map<const Journal::Entry*, std::set<std::wstring>> leftBefore;
        std::map<const Journal::Entry*, std::size_t> othersBefore;
        std::set<std::wstring> deletedIds;
        std::set<std::wstring> copiesGivenUp;
        std::set<std::wstring> removedSince;
        const auto mark = [&](const Journal::EntryPtr& entry, const UnixPath& path, int bits) {
            reads.emplace_back(entry, path);
            pushDirty(path, bits);
        };
        std::vector<std::pair<Journal::EntryPtr, UnixPath>> ownMoves;
        const std::vector<Journal::EntryPtr> others =
            takeOthersEntries(*journal, ownChanges, leftBefore, othersBefore, ownMoves, removedSince);
        for (const Journal::EntryPtr& entry : others) {
            switch (entry->type) {
            case Journal::Entry::Delete:
                deleted->insert(entry);
                deletedIds.insert(entry->uriId);
                break;
            case Journal::Entry::Modified:
                modified->insert(entry);
                break;
            case Journal::Entry::Copy:
            case Journal::Entry::Move:
                movedOrCopied->insert(entry);
                break;
            case Journal::Entry::Flush:
                mark(entry, entry->uri, UpdateEntry | UpdateRecursive);
                break;
            default:
                break;
            }
        }
        // Before anything of another client's is applied: a later entry of theirs may name the
        // entry by the id a File learns here. A File that cannot take it is left as it was.
        // Another client's move of the engine's own unfinished copy before an own create at the
        // copy's place hands the File the copy's id first, which the File then gives up for its
        // new entry: taken the other way round, the File took the new entry as its first record
        // of that place, and the moved copy read as another client's upload still arriving.
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        // The place among other clients' entries of their latest write of each entry.
        std::map<std::wstring, std::size_t> othersLastWrite;
        for (std::size_t i = 0; i < others.size(); ++i) {
            if (others[i]->type == Journal::Entry::Modified && !others[i]->uriId.empty())
                othersLastWrite[others[i]->uriId] = i;
        }
        // Whether another client moved a file without times, of another id, away from the place
        // of an own change later in the fetch: a copy of the engine's own left it (see
        // adoptOwnCreation).
        const auto copyMovedAwaySince = [&](const Journal::Entry& own, std::size_t before) {
            for (std::size_t i = before; i < others.size(); ++i) {
                const Journal::Entry& other = *others[i];
                if (other.type == Journal::Entry::Move && !other.isDir && !other.uriId.empty()
                    && other.uriId != own.uriId
                    && (other.modifyTime.isNull() || other.modifyTime == KoviUtils::Time19700102)
                    && KoviUtils::ComparePaths(other.uri, own.uri, false) == 1)
                    return true;
            }
            return false;
        };
        // The entries that left the place of an own change before it (see leftBefore) and are
        // not back there: another client's move of one later in the fetch may have brought it
        // back. Each fetch starts at the second of the last one's newest entry and brings that
        // second's entries again, when the File at the place may already stand for the entry that
        // came back: handed the id of the own change made there meanwhile, the File read as
        // deleted by another client's later deletion of that entry, and its local copy went to the
        // trash and came down again on every fetch, for as long as nothing moved the journal on.
        const auto stillAway = [&](const Journal::Entry& own, std::size_t before) {
            const auto found = leftBefore.find(&own);
            if (found == leftBefore.end())
                return std::set<std::wstring>();
            std::set<std::wstring> away = found->second;
            for (std::size_t i = before; i < others.size(); ++i) {
                const Journal::Entry& other = *others[i];
                if (other.type != Journal::Entry::Move || !found->second.count(other.uriId))
                    continue;
                if (KoviUtils::ComparePaths(other.detail, own.uri, false) == 1)
                    away.erase(other.uriId);
                else if (KoviUtils::ComparePaths(other.uri, own.uri, false) == 1)
                    away.insert(other.uriId);
            }
            return away;
        };
        // The engine's own copies its latest write in the fetch left without times.
        const std::vector<Journal::EntryPtr> ownCopies = ownUnfinishedWrites(ownChanges);
        std::set<std::wstring> unfinishedAfter;
        for (const Journal::EntryPtr& entry : ownCopies)
            unfinishedAfter.insert(entry->uriId);
        std::size_t othersTaken = 0;
        for (const Journal::EntryPtr& entry : ownChanges) {
            const std::size_t before = othersBefore[entry.get()];
            for (; othersTaken < before; ++othersTaken)
                KoviUtils::runGuarded(site, [&] {
                    adoptMovedUnfinishedCopy(*fileList_, *others[othersTaken], removedSince, copiesGivenUp);
                });
            KoviUtils::runGuarded(site, [&] { adoptOwnUpdate(*fileList_, *entry, deletedIds, unfinishedAfter); });
            KoviUtils::runGuarded(site, [&] {
                const std::set<std::wstring> left = stillAway(*entry, before);
                const auto written = othersLastWrite.find(entry->uriId);
                const bool writtenSince = written != othersLastWrite.end() && written->second >= before;
                if (const std::optional<UnixPath> folder =
                        adoptOwnCreation(*fileList_, *entry, deletedIds, left, writtenSince,
                                         copyMovedAwaySince(*entry, before), copiesGivenUp))
                    pushDirty(*folder, UpdateEntry | UpdateListing);
            });
        }
        // A copy no File knows is read where the write left it; another client's move of it,
        // below, reads it where it went.
        for (const Journal::EntryPtr& entry : ownCopies) {
            if (!fileList_->lookupId(entry->uriId))
                pushDirty(entry->uri.parent(), UpdateEntry | UpdateListing);
        }
        // A changed entry is read again as a child of its folder, with its siblings.
        while (const Journal::EntryPtr entry = modified->pop()) {
            if (!entry->uri.empty())
                mark(entry, entry->uri.parent(), UpdateEntry | UpdateListing);
            // The journal names the place the entry had when it changed, moved on above only by
            // the engine's own moves fetched with it. Where another one took the entry (or a
            // folder above it) elsewhere, the change is read at the entry's place now, or it would
            // never be read (a write within the second of the recorded time shows only in the
            // size, which nothing else reads).
            if (const File::Ptr file = fileList_->lookupId(entry->uriId)) {
                if (const std::optional<UnixPath> now = file->remote()->placedPath();
                    now && !now->empty() && !(*now == entry->uri))
                    mark(entry, now->parent(), UpdateEntry | UpdateListing);
            }
        }
        // Only the destination: the moved entry keeps its id, by which its File is found and
        // moved; listing the source folder would report it gone. A destination that a later move
        // took on is read where that one went.
        const std::vector<Journal::EntryPtr> transfers = movedOrCopied->entries();
        for (std::size_t i = 0; const Journal::EntryPtr entry = movedOrCopied->pop(); ++i) {
            adoptMovedUnfinishedCopy(*fileList_, *entry, removedSince, copiesGivenUp);
            if (!entry->detail.empty() && !movedOnLater(transfers, i))
                mark(entry, entry->detail, UpdateEntry | UpdateRecursive);
        }
        // An own move whose File does not stand where it went (moved on only by the engine's own
        // later moves) lost its reply: the move timed out or its connection broke, and the look
        // at the new place that would have told the move done failed as well (the server was
        // busy, locked). The File still stands at the old place, which a listing then reports
        // gone: a deletion of the server's, which sent the user's file to the trash. The new
        // place, which nothing else reads (the journal leaves the engine's own changes out), is
        // read as another client's move would be, where the entry is found by its id and its
        // File moved there. A File the engine has since dropped (the deletion went through
        // first) is read there as a new entry, which comes down again rather than stay unknown
        // on the server for good. A move the File recorded reads nothing.
        for (const auto& [entry, place] : ownMoves) {
            if (const File::Ptr file = fileList_->lookupId(entry->uriId)) {
                auto lock = file->readLock();
                const std::optional<UnixPath> now = file->remote()->placedPath();
                if (now && file->remote()->deleted().isNull() && KoviUtils::ComparePaths(*now, place, false) == 1)
                    continue;
            }
            mark(entry, place, UpdateEntry | UpdateRecursive);
        }
        updateDirty();
        // An entry whose read a failure ended (a dropped connection, a server fault) is not
        // applied: it waits in the caller's journal, whose time stays at it, for the next call,
        // or for the fetch after a restart. Dropped, it came again only while its second was the
        // journal's newest, which every fetch brings again: once a later change moved the journal
        // on, a file another client made in a folder whose read failed never came down.
        handBack([this](const UnixPath& path) { return unread_.count(path) != 0; });
        for (const Journal::EntryPtr& entry : ownCopies)
            KoviUtils::runGuarded(site, [&] { takeBackOwnUnfinishedCopy(*fileList_, entry->uriId); });
        for (const std::wstring& id : copiesGivenUp)
            KoviUtils::runGuarded(site, [&] { takeBackOwnUnfinishedCopy(*fileList_, id); });
        for (const Journal::EntryPtr& entry : transfers) {
            if (entry->type == Journal::Entry::Move && entry->isDir && !entry->uri.empty() && !entry->detail.empty())
                KoviUtils::runGuarded(site, [&] { takeBackCopiesMovedWithFolder(*fileList_, *entry); });
        }
        // Last: the update may already have marked an entry deleted at the server's present
        // time; the journal knows when it happened.
        while (const Journal::EntryPtr entry = deleted->pop()) {
            try {
                fileList_->findId(entry->uriId)->remote()->setDeleted(entry->timestamp);
            } catch (const boost::thread_interrupted&) {
                throw;
            } catch (...) {
            }
        }
    } catch (...) {
        // What was not applied waits in the caller's journal for the next call. So does an entry
        // whose path was marked and not read yet (the pass was stopped or failed first): its path
        // stays dirty for the next call, but a stop of the engine forgets the dirty paths, and the
        // time saved with the state moved past the entry, which the fetch after the restart then
        // never brought again: a file another client made in that folder never came down.
        journal->merge(*modified);
        journal->merge(*deleted);
        journal->merge(*movedOrCopied);
        handBack([this](const UnixPath& path) {
            boost::lock_guard<boost::recursive_mutex> lock(mutex_);
            return dirty_.count(path) != 0 || unread_.count(path) != 0;
        });
        throw;
    }
}

template class StateUpdater<Local>;
template class StateUpdater<Remote>;

} // namespace Sync
