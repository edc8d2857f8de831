/*
 * Holds the Files of one synchronisation and finds them by position, id or reference. A File
 * enters all three indexes under the list's write lock and leaves them through remove, which a
 * drop of the File comes back to. The root stands apart: it is in none of the indexes and answers
 * to reference 0. Notes about running creates, given-up copies and doubtful deletions have small
 * mutexes of their own. Filter queries go through one cache per side, which is replaced when a
 * setting it depends on changes.
 */
#include "KoviCore/Storage/FileList.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread_time.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Workers.h"

namespace Sync {

namespace {

boost::logic::tribool fromStored(std::uint8_t value)
{
    return value == 2 ? boost::logic::tribool(boost::logic::indeterminate) : boost::logic::tribool(value == 1);
}

// Indeterminate is tested first because a tribool in that state also converts to false, and would
// be stored as 0.
std::uint8_t toStored(boost::logic::tribool value)
{
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

// Name by name: a '/' sorts below every character, so a folder comes before everything below
// it and "a/b" before "a b".
bool pathBefore(const KoviUtils::UnixPath& a, const KoviUtils::UnixPath& b)
{
    // '/' gets 0 and every other character its code plus one. For "a/b" and "a b" the second
    // characters compare as 0 and 33, so "a/b" comes first; by plain codes (47 and 32) it would
    // come second. Widening before the addition keeps the largest 16-bit character from wrapping
    // to 0.
    const auto key = [](wchar_t c) { return c == L'/' ? 0u : static_cast<std::uint32_t>(c) + 1u; };
    return std::lexicographical_compare(a.string().begin(), a.string().end(), b.string().begin(), b.string().end(),
                                        [&](wchar_t x, wchar_t y) { return key(x) < key(y); });
}

} // namespace

FileList::FileList(const boost::shared_ptr<Storage>& localStorage, const boost::shared_ptr<Storage>& remoteStorage)
    : localStorage_(localStorage)
    , remoteStorage_(remoteStorage)
    , localCache_(boost::make_shared<FilterCache>())
    , remoteCache_(boost::make_shared<FilterCache>())
{
}

FileList::~FileList() = default;

boost::shared_ptr<FileList> FileList::New(const boost::shared_ptr<Storage>& localStorage,
                                          const boost::shared_ptr<Storage>& remoteStorage)
{
    // The root is made here and not in the constructor, because it needs the list in a shared
    // pointer already, and attach in turn needs the root in one.
    boost::shared_ptr<FileList> list(new FileList(localStorage, remoteStorage));
    list->root_ = boost::make_shared<File>(true, std::wstring(), true, list);
    list->root_->attach();
    return list;
}

// ---- Locks ----

FileList::ReadLock FileList::readLock() const
{
    // The wait has an end: after lockWaitMs_ the caller gets Locked instead of hanging. The mutex
    // is already held when the guard is built, so the guard only adopts it and releases it later.
    const auto deadline = boost::get_system_time() + boost::posix_time::milliseconds(lockWaitMs_.load());
    if (!mutex_.timed_lock_shared(deadline))
        KOVI_THROW(EFileList::Locked());
    return ReadLock(mutex_, boost::adopt_lock);
}

// Waits as readLock does. Methods that hold this lock call others that take it again on the same
// thread (add calls remove when it fails, and enter drops a File, which leads back to remove), so
// the mutex has to allow that.
FileList::WriteLock FileList::writeLock()
{
    const auto deadline = boost::get_system_time() + boost::posix_time::milliseconds(lockWaitMs_.load());
    if (!mutex_.timed_lock(deadline))
        KOVI_THROW(EFileList::Locked());
    return WriteLock(mutex_, boost::adopt_lock);
}

// ---- Lookup ----

FileList::FilePtr FileList::findRef(std::int64_t reference) const
{
    ReadLock lock = readLock();
    // The root is never entered in byReference_, so 0 is answered before the look-up. Any other
    // unknown reference is an error.
    if (reference == 0)
        return root_;
    auto found = byReference_.find(reference);
    if (found == byReference_.end())
        KOVI_THROW(EFile::NotExists());
    return found->second;
}

// The variant for callers that expect a miss: an unknown or empty id gives an empty pointer, where
// findId throws. Files without an id are not in the index at all.
FileList::FilePtr FileList::lookupId(const std::wstring& id) const
{
    if (id.empty())
        return FilePtr();
    ReadLock lock = readLock();
    auto found = byId_.find(id);
    return found == byId_.end() ? FilePtr() : found->second;
}

void FileList::beginCreate(const FilePtr& file, const KoviUtils::UnixPath& place, const KoviUtils::Timestamp& modified,
                           std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(creatingMutex_);
    // One record is kept for each place: a second create at the same place replaces the first
    // one's record.
    creating_[place.string()] = Creating{file, modified, size};
}

void FileList::endCreate(const FilePtr& file, const KoviUtils::UnixPath& place)
{
    std::lock_guard<std::mutex> lock(creatingMutex_);
    const auto found = creating_.find(place.string());
    // Erased only while the record still names this File. If a later create has taken over the
    // place, the end of the earlier one must leave the newer record alone.
    if (found != creating_.end() && found->second.file.lock() == file)
        creating_.erase(found);
}

FileList::FilePtr FileList::creatingAt(const KoviUtils::UnixPath& place) const
{
    std::lock_guard<std::mutex> lock(creatingMutex_);
    const auto found = creating_.find(place.string());
    // The record does not keep its File alive, so the result is also empty when the File has gone
    // without endCreate.
    return found == creating_.end() ? FilePtr() : found->second.file.lock();
}

// Says no only when the record proves a difference; without a record, or with a time missing on
// either side, the answer is yes. With a record of time T and size 10, an entry of time T and size
// 12 is ruled out, while one of time T whose size is not known may be the copy.
bool FileList::mayBeCreatesCopy(const KoviUtils::UnixPath& place, const KoviUtils::Timestamp& modified,
                                std::optional<std::uint64_t> size) const
{
    std::lock_guard<std::mutex> lock(creatingMutex_);
    const auto found = creating_.find(place.string());
    if (found == creating_.end() || found->second.modified.isNull() || modified.isNull())
        return true;
    return modified == found->second.modified && (!size || *size == found->second.size);
}

void FileList::noteCopyGivenUp(const std::wstring& id)
{
    if (id.empty())
        return;
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    copiesGivenUp_.insert(id);
}

// Asking and removing are one step under the mutex, so when two threads take the same id only one
// of them is told true.
bool FileList::takeCopyGivenUp(const std::wstring& id)
{
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    return copiesGivenUp_.erase(id) != 0;
}

// Returns a copy, so that the caller can take entries out while walking it; the mutex is not
// recursive and could not be held across those calls.
std::vector<std::wstring> FileList::copiesGivenUp() const
{
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    return {copiesGivenUp_.begin(), copiesGivenUp_.end()};
}

// For a copy noted by its place instead of an id. It shares the mutex of the ids but has a set of
// its own, so taking an id never clears a place.
void FileList::noteUnknownCopyGivenUp(const KoviUtils::UnixPath& place)
{
    if (place.empty())
        return;
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    unknownCopiesGivenUp_.insert(place.string());
}

bool FileList::takeUnknownCopyGivenUp(const KoviUtils::UnixPath& place)
{
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    return unknownCopiesGivenUp_.erase(place.string()) != 0;
}

std::vector<KoviUtils::UnixPath> FileList::unknownCopiesGivenUp() const
{
    std::lock_guard<std::mutex> lock(copiesGivenUpMutex_);
    std::vector<KoviUtils::UnixPath> places;
    for (const std::wstring& place : unknownCopiesGivenUp_)
        places.emplace_back(place);
    return places;
}

void FileList::noteDeletionInDoubt(const FilePtr& file)
{
    std::lock_guard<std::mutex> lock(deletionsInDoubtMutex_);
    deletionsInDoubt_.insert(file);
}

// True for the one caller that removes the note, as with takeCopyGivenUp.
bool FileList::takeDeletionInDoubt(const FilePtr& file)
{
    std::lock_guard<std::mutex> lock(deletionsInDoubtMutex_);
    return deletionsInDoubt_.erase(file) != 0;
}

std::vector<FileList::FilePtr> FileList::deletionsInDoubt() const
{
    std::lock_guard<std::mutex> lock(deletionsInDoubtMutex_);
    return {deletionsInDoubt_.begin(), deletionsInDoubt_.end()};
}

FileList::FilePtr FileList::findId(const std::wstring& id) const
{
    ReadLock lock = readLock();
    // An empty id is sent straight to the end, so it fails in the same way as an unknown one.
    auto found = id.empty() ? byId_.end() : byId_.find(id);
    if (found == byId_.end())
        KOVI_THROW(EFile::NotExists());
    return found->second;
}

template <>
boost::shared_ptr<Storage> FileList::storage<Local>() const
{
    return localStorage();
}

template <>
boost::shared_ptr<Storage> FileList::storage<Remote>() const
{
    return remoteStorage();
}

FileList::Members FileList::members() const
{
    ReadLock lock = readLock();
    return Members(members_.begin(), members_.end());
}

// The copied pointers keep the Files alive and let the caller work without the list's lock. Files
// may join or leave the list meanwhile, so membership has to be checked again where it matters.
std::vector<FileList::FilePtr> FileList::snapshot() const
{
    ReadLock lock = readLock();
    return std::vector<FilePtr>(members_.begin(), members_.end());
}

std::size_t FileList::size() const
{
    ReadLock lock = readLock();
    return members_.size();
}

// Each path is worked out once, under the read lock, and the sort then runs on the copies with the
// lock released. In the result a folder comes before its contents, so a reader can go through it
// once and meet each parent first.
template <class Side>
std::vector<std::pair<KoviUtils::UnixPath, FileList::FilePtr>> FileList::membersInPathOrder() const
{
    std::vector<std::pair<KoviUtils::UnixPath, FilePtr>> ordered;
    {
        ReadLock lock = readLock();
        ordered.reserve(members_.size());
        for (const auto& file : members_) {
            try {
                ordered.emplace_back(file->template state<Side>()->path(), file);
            } catch (const EFile::NoParent&) {
                // Not in the tree of this side. A File that is only busy is not skipped: that
                // would lose it from a save; the error passes on instead.
            }
        }
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return pathBefore(a.first, b.first); });
    return ordered;
}

// The template bodies are in this source file, so both sides are instantiated here for callers
// elsewhere to link to. The same holds for the other such lines below.
template std::vector<std::pair<KoviUtils::UnixPath, FileList::FilePtr>> FileList::membersInPathOrder<Local>() const;
template std::vector<std::pair<KoviUtils::UnixPath, FileList::FilePtr>> FileList::membersInPathOrder<Remote>() const;

bool PathOrder::operator()(const KoviUtils::UnixPath& a, const KoviUtils::UnixPath& b) const
{
    return pathBefore(a, b);
}

// Unlike membersInPathOrder, this leaves out a File on any EFile error, a busy one included, so
// the result may be incomplete. When two Files give the same path, the one visited later stays.
template <class Side>
FilesByPath sortByPath(const std::set<boost::shared_ptr<File>>& files)
{
    FilesByPath ordered;
    for (const auto& file : files) {
        try {
            ordered[file->template state<Side>()->path()] = file;
        } catch (const EFile::Exception&) {
        }
    }
    return ordered;
}

template FilesByPath sortByPath<Local>(const std::set<boost::shared_ptr<File>>&);
template FilesByPath sortByPath<Remote>(const std::set<boost::shared_ptr<File>>&);

// ---- Changes ----

std::int64_t FileList::nextRef()
{
    // Skips numbers that are in use already: with the counter at 5 and Files at 5 and 6, the
    // result is 7 and the counter ends at 8. The caller holds the write lock.
    while (byReference_.count(nextReference_))
        ++nextReference_;
    // The counter moves past what it hands out, so a reference is never handed out twice, even
    // after its File has left.
    return nextReference_++;
}

std::int64_t FileList::nextReference() const
{
    ReadLock lock = readLock();
    return nextReference_;
}

void FileList::raiseReferencesPast(std::int64_t reference)
{
    WriteLock lock = writeLock();
    moveCounterPast(reference);
}

void FileList::moveCounterPast(std::int64_t reference)
{
    // The counter only grows: at 8, a reference of 12 moves it to 13 and a reference of 3 leaves
    // it. The largest value is left out because adding one to it would overflow.
    if (reference >= nextReference_ && reference < std::numeric_limits<std::int64_t>::max())
        nextReference_ = reference + 1;
}

void FileList::add(const FilePtr& file)
{
    add(file, 0);
}

// A reference of 0 means that the File keeps the one it has or is given a new one. A null pointer
// and the root are ignored.
void FileList::add(const FilePtr& file, std::int64_t reference)
{
    WriteLock lock = writeLock();
    if (!file || file->isRoot() || file == root_)
        return;
    try {
        if (reference != 0 && reference != file->reference()) {
            auto old = byReference_.find(file->reference());
            // The File must not stay reachable under its old number as well. The entry is erased
            // only if it is this File's, since another File may hold that number.
            if (old != byReference_.end() && old->second == file)
                byReference_.erase(old);
            file->setReference(reference);
        }
        enter(file);
    } catch (...) {
        // enter can fail half way, for example when memory runs out or the File's id cannot be
        // read. Removing the File again leaves no index with an entry that the others lack.
        remove(file);
        throw;
    }
}

// Constant time, with no search. The index alone proves nothing, since it is UINT32_MAX outside a
// list and may be a position in some other list, so the pointer at that position is compared too.
// The caller holds the list's lock.
bool FileList::isMember(const File& file) const
{
    return file.listIndex_ < members_.size() && members_[file.listIndex_].get() == &file;
}

void FileList::addMember(const FilePtr& file)
{
    if (isMember(*file))
        return;
    // UINT32_MAX marks a File without a place, so the last position that may be given out is one
    // below it.
    if (members_.size() >= UINT32_MAX)
        throw std::length_error("FileList: too many Files");
    // The File gets its index only after the array has grown, so a failed growth leaves it marked
    // as no member.
    members_.push_back(file);
    file->listIndex_ = static_cast<std::uint32_t>(members_.size() - 1);
}

bool FileList::removeMember(const FilePtr& file)
{
    if (!isMember(*file))
        return false;
    const std::uint32_t index = file->listIndex_;
    // The last member fills the gap, which avoids shifting the rest: removing B from A, B, C, D
    // gives A, D, C, and D's index becomes 1. The order of members therefore means nothing. The
    // pointer passed in must not be the array's own element, as that is overwritten here.
    if (index + 1 != members_.size()) {
        members_[index] = std::move(members_.back());
        members_[index]->listIndex_ = index;
    }
    members_.pop_back();
    file->listIndex_ = UINT32_MAX;
    return true;
}

void FileList::enter(const FilePtr& file)
{
    addMember(file);

    const std::wstring id = file->id();
    if (!id.empty()) {
        // Entered first: a new id, the usual case, then costs one look-up.
        auto [found, entered] = byId_.emplace(IdKey(CompactString(id)), file);
        if (!entered && found->second != file) {
            // Two Files for one server entry: the newer one stands for it.
            const FilePtr other = found->second;
            // The older File's drop comes back into this list's remove and changes byId_, so the
            // iterator found before it can no longer be used and the id is looked up again. The
            // copied pointer keeps the File alive until its drop is done.
            other->drop();
            found = byId_.find(id);
            if (found != byId_.end())
                found->second = file;
            else
                byId_.emplace(IdKey(CompactString(id)), file);
        }
    }

    std::int64_t reference = file->reference();
    auto holder = byReference_.find(reference);
    // A File that brings a free number keeps it, and the counter is moved past it. One without a
    // number, or with a number that another File holds, gets the next free one, so a reference
    // asked for in add is not certain to be the one given.
    if (reference == 0 || (holder != byReference_.end() && holder->second != file)) {
        reference = nextRef();
        file->setReference(reference);
    } else {
        moveCounterPast(reference);
    }
    byReference_[reference] = file;
}

// Each index gives up its entry only if that entry is this File's, so removing an older File
// cannot take out a newer one with the same id. Removing a File that is not listed changes
// nothing. The File keeps its reference number, and gets it back when added again if the number is
// still free.
void FileList::remove(const FilePtr& file)
{
    WriteLock lock = writeLock();
    if (!file)
        return;
    eraseFromIdIndex(file);
    removeMember(file);
    auto found = byReference_.find(file->reference());
    if (found != byReference_.end() && found->second == file)
        byReference_.erase(found);
}

// Must give the same value as the overload for CompactString whenever the text is the same;
// otherwise a look-up by a plain string would miss ids that are in the index.
std::size_t FileList::IdHash::operator()(std::wstring_view id) const noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t c : id)
        hash = (hash ^ static_cast<std::uint32_t>(c)) * 0x100000001b3ull;
    // Folds the upper bits into the lower ones, so that a table which uses just the low bits still
    // depends on the whole hash.
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

std::size_t FileList::IdHash::operator()(const CompactString& id) const noexcept
{
    return id.visit([](const auto* chars, std::size_t n) {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        // Stored characters may be of another width, so each is widened to wchar_t first and then
        // mixed in just as in the overload above.
        for (std::size_t i = 0; i < n; ++i)
            hash = (hash ^ static_cast<std::uint32_t>(static_cast<wchar_t>(chars[i]))) * 0x100000001b3ull;
        return static_cast<std::size_t>(hash ^ (hash >> 29));
    });
}

// The hash is taken from the member and not from the parameter, which has been moved from by then.
// The member id must therefore be initialised before hash.
FileList::IdKey::IdKey(CompactString text) : id(std::move(text)), hash(IdHash()(id))
{
}

void FileList::eraseFromIdIndex(const FilePtr& file)
{
    try {
        auto found = byId_.find(file->id());
        if (found != byId_.end() && found->second == file)
            byId_.erase(found);
        return;
    } catch (...) {
        // The id could not be read (the File is busy): look for the File itself instead, so that
        // no entry outlives its File's membership.
    }
    // Slow, as it goes through the whole index, but it needs no lock of the File.
    for (auto it = byId_.begin(); it != byId_.end(); ++it) {
        if (it->second == file) {
            byId_.erase(it);
            return;
        }
    }
}

// Keeps loads and reports apart: several loads may run together, and several reports, but never a
// load beside a report. A thread must not ask for one kind while it holds the other, because it
// would wait for itself.
FileList::Turn::Turn(FileList& list, bool load)
    : list_(&list), load_(load)
{
    std::unique_lock<std::mutex> lock(list.loadsMutex_);
    if (load) {
        // Counted first: no report begins while this load waits for those under way.
        ++list.loads_;
        list.loadsChanged_.wait(lock, [&list] { return list.reports_ == 0; });
    } else {
        // Loads that are still waiting count too, so a steady flow of reports cannot hold a load
        // back.
        list.loadsChanged_.wait(lock, [&list] { return list.loads_ == 0; });
        ++list.reports_;
    }
}

FileList::Turn::~Turn()
{
    if (!list_)
        return;
    std::lock_guard<std::mutex> lock(list_->loadsMutex_);
    // Both kinds wait for a count of zero, so only the last Turn of its kind has anyone to wake.
    if (--(load_ ? list_->loads_ : list_->reports_) == 0)
        list_->loadsChanged_.notify_all();
}

// Takes the tree apart from the root, then empties the indexes and both filter caches. The
// reference counter is not set back, so numbers given out before are not given to other Files
// afterwards.
void FileList::clear()
{
    WriteLock lock = writeLock();
    root_->detach();
    // Others may still hold these Files, so each is marked as having no place before the array
    // goes.
    for (const auto& member : members_)
        member->listIndex_ = UINT32_MAX;
    members_.clear();
    byId_.clear();
    byReference_.clear();
    resetFilterCaches();
}

// Takes no lock itself. The caller must hold the write lock, since reserving can move the array
// and rebuild the tables while others read them.
void FileList::reserveMore(std::size_t files)
{
    members_.reserve(members_.size() + files);
    byReference_.reserve(byReference_.size() + files);
    byId_.reserve(byId_.size() + files);
}

// The caller holds the list's write lock throughout: the workers read the array without locking
// it, and positions gathered in the first half are used in the second.
void FileList::purgeHeld()
{
    // Made once: a site costs two string conversions.
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    // Which members are gone is asked of every member on several threads (each File's memory is
    // far away, and a million of them asked in turn would each be waited for); the drops then run
    // here. A drop can leave others gone (a folder's children lose their place), so the members
    // are asked again after a round that dropped any.
    for (bool dropped = true; dropped;) {
        dropped = false;
        constexpr std::size_t Piece = 16384;
        const std::size_t count = members_.size();
        std::vector<std::uint32_t> gone;
        std::mutex goneMutex;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        KoviUtils::runWorkers(KoviUtils::workersFor(count, Piece), stop, [&](unsigned) {
            std::vector<std::uint32_t> found;
            // Each worker claims the next piece until none is left. With 40000 members the pieces
            // begin at 0, 16384 and 32768, and the last one ends at 40000.
            for (std::size_t begin; !stop && (begin = next.fetch_add(Piece)) < count;) {
                for (std::size_t i = begin; i < std::min(count, begin + Piece); ++i) {
                    const FilePtr& file = members_[i];
                    KoviUtils::logExceptions(site, [&] {
                        const auto lock = FileLock::readLock(file);
                        // (The only record of the engine's own unfinished copy on the server is
                        // kept, and so is a File whose upload still runs.)
                        if (file->neitherExistsUnlocked() && !holdsOwnUnfinishedUpload(file->remote())
                            && !file->uploadRunning())
                            found.push_back(static_cast<std::uint32_t>(i));
                    });
                }
            }
            // Each worker gathers its finds privately and hands them over once, so the mutex is
            // taken once per worker and not for every File.
            const std::lock_guard<std::mutex> guard(goneMutex);
            gone.insert(gone.end(), found.begin(), found.end());
        });
        // From the end down: a drop moves the last member into the dropped one's place, which
        // has been dealt with already.
        std::sort(gone.begin(), gone.end(), std::greater<>());
        for (const std::uint32_t i : gone) {
            if (i >= members_.size())
                continue;
            KoviUtils::logExceptions(site, [&] {
                // The copy keeps the File alive and apart from the array element, which the drop
                // overwrites. The flag is set only after a drop that succeeded; set before it, a
                // File whose drop fails each time would keep the outer loop running for ever.
                FilePtr(members_[i])->drop();
                dropped = true;
            });
        }
    }
}

// Works through a snapshot without holding the list's lock in between, so other threads can go on
// using the list. There is only one pass: a File that becomes gone through another's drop is
// caught now if it comes later in the snapshot, and otherwise at the next purge.
void FileList::purge()
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    for (const auto& file : snapshot()) {
        KoviUtils::logExceptions(site, [&] {
            // A placeholder that the local side found after this pass looked for left ones
            // (the watcher reads on its own thread) must wait for the next pass: dropped now, the
            // File would take the only record of that file on the disk along, and it would stay
            // there for ever. So would a File whose remote State is the only record of the
            // engine's own unfinished copy on the server (its deletion or removal is to come).
            // A File whose upload still runs is dropped once the upload has ended.
            if (file->neitherExists() && !FileState::leftPlaceholder()(file->local())
                && !holdsOwnUnfinishedUpload(file->remote()) && !file->uploadRunning())
                file->drop();
        });
    }
}

template <class Side>
FileList::FilePtr FileList::add(const std::wstring& id, bool directory, const KoviUtils::UnixPath& path,
                                const Modified& modified, const Created& created, std::uint64_t size)
{
    auto file = boost::make_shared<File>(false, id, directory, shared_from_this());
    // Held until the File is listed, so that a thread which finds it in the list and locks it sees
    // the State filled in. attach comes before init because it binds the States to their File and
    // list. Only the given side is filled.
    File::FileLock lock = file->writeLock();
    file->attach();
    file->template state<Side>()->init(modified.time, path, created.time, size);
    add(file);
    return file;
}

template FileList::FilePtr FileList::add<Local>(const std::wstring&, bool, const KoviUtils::UnixPath&,
                                                const Modified&, const Created&, std::uint64_t);
template FileList::FilePtr FileList::add<Remote>(const std::wstring&, bool, const KoviUtils::UnixPath&,
                                                 const Modified&, const Created&, std::uint64_t);

// Makes files only, never folders. The File is listed by add before its flags are set, so another
// thread may find it with the flags still at their defaults.
template <class Side>
FileList::FilePtr FileList::addFromRecord(const std::wstring& id, const KoviUtils::UnixPath& path,
                                          const FileState::Record& values)
{
    const FilePtr file = add<Side>(id, false, path, Modified(values.modified), Created(values.created), values.size);
    const StatePtr state = file->template state<Side>();
    {
        File::FileLock lock = file->writeLock();
        state->setReadOnly(values.readOnly);
        state->setArchive(values.archive);
        state->setServerReadOnly(values.serverReadOnly);
        state->setImmutable(values.immutable);
        state->setExcluded(values.excluded);
    }
    // (These re-evaluate the exclusion of the subtree, never below the File's own lock.)
    state->setHidden(values.hidden);
    state->setSystem(values.system);
    return file;
}

template FileList::FilePtr FileList::addFromRecord<Local>(const std::wstring&, const KoviUtils::UnixPath&,
                                                         const FileState::Record&);
template FileList::FilePtr FileList::addFromRecord<Remote>(const std::wstring&, const KoviUtils::UnixPath&,
                                                          const FileState::Record&);

template <class Side>
FileList::StatePtr FileList::findState(const KoviUtils::UnixPath& path) const
{
    // Without an error on a miss: the state updaters ask for every entry they find.
    return FileState::lookup(path, root_->template state<Side>());
}

template FileList::StatePtr FileList::findState<Local>(const KoviUtils::UnixPath&) const;
template FileList::StatePtr FileList::findState<Remote>(const KoviUtils::UnixPath&) const;

// ---- Exclusion ----

void FileList::setExcluded(const std::wstring& patterns)
{
    std::unique_lock<std::shared_mutex> lock(patternsMutex_);
    patterns_.add(patterns);
    // Written while the patterns are still locked, so two calls at once cannot leave the flag at
    // odds with the patterns.
    hasPatterns_.store(!patterns_.empty());
}

bool FileList::matchesExcluded(const std::wstring& name) const
{
    // Asked for every State whose exclusion is worked out, on many threads at once during a scan:
    // without patterns there is nothing to lock, and with them only the patterns are locked.
    if (!hasPatterns_.load())
        return false;
    std::shared_lock<std::shared_mutex> lock(patternsMutex_);
    return patterns_.matches(name);
}

// The flags are asked first and the name last, since matching it may need the patterns' lock. The
// hidden and system flags count only while the list's setting for them is on. A null State is not
// excluded.
bool FileList::isExcluded(const StatePtr& state)
{
    if (!state)
        return false;
    if (excludeHidden() && state->hidden())
        return true;
    if (excludeSystem() && state->system())
        return true;
    if (state->excluded())
        return true;
    return matchesExcluded(state->name());
}

boost::logic::tribool FileList::excludeOverride() const
{
    return fromStored(excludeOverride_.load());
}

void FileList::setExcludeOverride(boost::logic::tribool value)
{
    excludeOverride_.store(toStored(value));
}

// ---- Default caching ----

void FileList::setCacheDefault(std::uint32_t value)
{
    // The exchange stores the new value and returns the old one in a single step. The caches are
    // thrown away only on a real change, since their contents may rest on the old default.
    if (cacheDefault_.exchange(value) != value)
        resetFilterCaches();
}

void FileList::setCacheDefaultLimit(std::uint64_t value)
{
    if (cacheDefaultLimit_.exchange(value) != value)
        resetFilterCaches();
}

bool FileList::cachedByDefault(const StatePtr& state)
{
    const std::uint32_t setting = cacheDefault();
    if (setting == CACHEDEFAULT_CACHEALL)
        return true;
    if (setting != CACHEDEFAULT_CACHELIMIT || !state)
        return false;
    StatePtr counted = state;
    const StatePtr other = state->other();
    // Counts the size that the content will have after the sync. If this side has 10 bytes and no
    // change, while the other has 5000 and needs a sync, a limit of 1000 gives false. Without such
    // a change on the other side, this State's own size counts, and a State that does not exist is
    // not cached.
    if (other && other->exists() && other->needsSync() && !state->needsSync())
        counted = other;
    else if (!state->exists())
        return false;
    // A size equal to the limit is still within it.
    return counted->size() <= cacheDefaultLimit();
}

// ---- Filter caches ----

template <>
boost::shared_ptr<FileList::FilterCache> FileList::filterCache<Local>() const
{
    std::lock_guard<boost::recursive_mutex> guard(localCacheMutex_);
    return localCache_;
}

template <>
boost::shared_ptr<FileList::FilterCache> FileList::filterCache<Remote>() const
{
    std::lock_guard<boost::recursive_mutex> guard(remoteCacheMutex_);
    return remoteCache_;
}

boost::shared_ptr<FileList::FilterCache> FileList::filterCache(const FileState& state) const
{
    return state.isLocal() ? filterCache<Local>() : filterCache<Remote>();
}

// The new caches are made before any lock is taken, and the old ones, swapped into the local
// pointers, are let go after the locks are released. The mutexes are thus held only for the swap,
// and never both at once.
void FileList::resetFilterCaches()
{
    auto freshLocal = boost::make_shared<FilterCache>();
    auto freshRemote = boost::make_shared<FilterCache>();
    {
        std::lock_guard<boost::recursive_mutex> guard(localCacheMutex_);
        localCache_.swap(freshLocal);
    }
    std::lock_guard<boost::recursive_mutex> guard(remoteCacheMutex_);
    remoteCache_.swap(freshRemote);
}

bool FileList::filterCachesHoldAny() const
{
    return filterCache<Local>()->holdsAny() || filterCache<Remote>()->holdsAny();
}

void FileList::updateFilterCache(const StatePtr& state)
{
    if (state)
        filterCache(*state)->update(state);
}

void FileList::removeFromFilterCache(const StatePtr& state)
{
    if (state)
        filterCache(*state)->remove(state);
}

template <class Side>
void FileList::collect(const Filter& filter, Members& out, bool append) const
{
    if (!append)
        out.clear();
    const auto cache = filterCache<Side>();
    // The walk over the members goes through a snapshot, so the list's lock is not held while the
    // filter runs on each State.
    const auto states = cache->lookup(filter, [&](const auto& visit) {
        for (const auto& file : snapshot())
            visit(file->template state<Side>());
    });
    // The cache may still name Files that have left the list since, so each is checked under the
    // lock. The root is no member and so never appears in the result.
    ReadLock lock = readLock();
    for (const auto& state : states) {
        FilePtr file = state->file();
        if (file && isMember(*file))
            out.insert(std::move(file));
    }
}

template void FileList::collect<Local>(const Filter&, Members&, bool) const;
template void FileList::collect<Remote>(const Filter&, Members&, bool) const;

template <class Side>
std::uint64_t FileList::total(const Filter& filter) const
{
    // One pointer serves both calls. Fetched twice, it could name a new cache after a reset in
    // between, one that has not looked up this filter yet. The States found by the look-up are not
    // needed here.
    const auto cache = filterCache<Side>();
    cache->lookup(filter, [&](const auto& visit) {
        for (const auto& file : snapshot())
            visit(file->template state<Side>());
    });
    return cache->total(filter);
}

template std::uint64_t FileList::total<Local>(const Filter&) const;
template std::uint64_t FileList::total<Remote>(const Filter&) const;

// ---- Signals ----

void FileList::notifyDirtyChanged(const FilePtr& file)
{
    // Takes none of the list's locks itself; whatever is connected to the signal runs on the
    // calling thread, under any locks the caller holds.
    dirtyChanged(file);
}

void FileList::notifyLocalStateChanged(const FilePtr& file)
{
    fileChanged(file);
}

} // namespace Sync
