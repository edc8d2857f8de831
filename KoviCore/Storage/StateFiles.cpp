// Saving the file list to "state.local" and "state.remote" and loading it back. The record format
// is in StateFileFormat, the files on disk (writing, rotation, which pair to read) in
// StateFileStore.

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KoviCore/Storage/ChildTable.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StateFileFormat.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Timestamp.h"
#include "KoviUtility/Workers.h"

namespace Sync {

namespace Format = StateFileFormat;
namespace Store = StateFileStore;

namespace {

using KoviUtils::runWorkers;

std::atomic<bool> quickPlacement{true};
// 0: chosen by the load.
std::atomic<unsigned> loadThreads{0};

// How many threads a load step over this many records uses.
unsigned threadsFor(std::size_t records)
{
    if (const unsigned chosen = loadThreads.load())
        return chosen;
    constexpr std::size_t RecordsPerThread = 4096;
    return KoviUtils::workersFor(records, RecordsPerThread);
}

} // namespace

// The record numbers of one save: a File's place in the member array, plus one. Both files take
// the number from the File itself, so that the two records of a File carry the same number and
// the two files can be written at the same time; the places stay put under the list's write lock,
// which the save holds throughout, and count from 0 without gaps.
struct FileList::SaveIdMap {
    static std::uint32_t number(const File& file) { return file.listIndex_ + 1; }
};

// The Files of one load by record number; a File found by id instead is not entered.
struct FileList::LoadIdMap {
    struct Entry {
        FilePtr file;
        // Entered in the list by one of its records already.
        bool added = false;
        // Reconciled with both sides in place already.
        bool reconciled = false;
    };

    // The File of the record: by number, else by id; empty when neither knows it. Asking the id
    // index directly spares findId's "not found" exception, which every new record would cost.
    Entry* find(const FileList& list, std::uint32_t number, const std::wstring& id, Entry& byId)
    {
        if (Entry* found = byNumber(number))
            return found;
        if (id.empty() || !mayBeKnown(id))
            return nullptr;
        FilePtr found = lookupId(list, id);
        if (!found)
            return nullptr;
        // Found in the index, so a member already.
        byId = Entry{std::move(found), true};
        touched.push_back(byId.file);
        return &byId;
    }

    // The member with the id, or empty.
    static FilePtr lookupId(const FileList& list, const std::wstring& id)
    {
        if (id.empty())
            return FilePtr();
        const ReadLock lock = list.readLock();
        const auto found = list.byId_.find(id);
        return found == list.byId_.end() ? FilePtr() : found->second;
    }

    void reserve(FileList& list, std::size_t files)
    {
        const WriteLock lock = list.writeLock();
        list.reserveMore(files);
        expected = static_cast<std::uint32_t>(std::min<std::size_t>(files, UINT32_MAX / 4));
        // Into a list without ids every id the index can hold comes from this load's records.
        if (list.byId_.empty()) {
            std::size_t bits = 1 << 16;
            while (bits < files * 16)
                bits *= 2;
            knownIds.assign(bits / 64, 0);
        }
    }

    // The id of a File the load makes: the only way an id enters the index during the load (a
    // File found by id, or paired with another, keeps an id noted already).
    void noteId(const std::wstring& id)
    {
        if (knownIds.empty() || id.empty())
            return;
        const auto [a, b] = idBits(id);
        knownIds[a / 64] |= std::uint64_t(1) << (a % 64);
        knownIds[b / 64] |= std::uint64_t(1) << (b % 64);
    }

    // False when the id cannot be in the index. A new File's id is nearly always new, and asking
    // the index about it would wait for a place in memory of its own every time; these bits are
    // a few megabytes and mostly stay in the cache. Without them (a list that held ids already)
    // every id is asked about.
    bool mayBeKnown(const std::wstring& id) const
    {
        if (knownIds.empty())
            return true;
        const auto [a, b] = idBits(id);
        return (knownIds[a / 64] >> (a % 64) & 1) != 0 && (knownIds[b / 64] >> (b % 64) & 1) != 0;
    }

    Entry* byNumber(std::uint32_t number)
    {
        if (number < dense.size())
            return dense[number].file ? &dense[number] : nullptr;
        const auto found = sparse.find(number);
        return found == sparse.end() ? nullptr : &found->second;
    }

    Entry& add(std::uint32_t number, Entry entry)
    {
        // Saved numbers count from 1 without gaps, though not in the order of the records: an
        // array by number then holds them, and only numbers far beyond those seen so far or
        // expected go to the map.
        if (number >= dense.size() && number < 2 * std::uint64_t(std::max(count, expected)) + 4096)
            dense.resize(std::max<std::size_t>(std::size_t(number) + 1, dense.size() * 2));
        ++count;
        if (number < dense.size())
            return dense[number] = std::move(entry);
        return sparse[number] = std::move(entry);
    }

    std::pair<std::size_t, std::size_t> idBits(const std::wstring& id) const
    {
        std::uint64_t h = FileList::IdHash()(id);
        h ^= h >> 31;
        h *= 0x7fb5d329728ea185ull;
        h ^= h >> 27;
        h *= 0x81dadef4bc2dd44dull;
        h ^= h >> 33;
        const std::size_t mask = knownIds.size() * 64 - 1;
        return {static_cast<std::size_t>(h) & mask, static_cast<std::size_t>(h >> 32) & mask};
    }

    // A File a parallel load placed, to be entered in the list: the references and the id that
    // each part of the entering takes, made while the File was at hand (by the time the list
    // takes them, a File's memory is far away).
    struct Made {
        // Kept for the case of a failure.
        FilePtr keep;
        FilePtr member;
        FilePtr byReference;
        FilePtr byId;
        // Empty for a File without id.
        IdKey id{CompactString()};
    };

    static Made madeOf(const FilePtr& file)
    {
        CompactString id;
        {
            const auto lock = file->readLock();
            id = file->id_;
        }
        return Made{file, file, file, file, IdKey(std::move(id))};
    }

    // Enters the Files of the slots that hold one (made by this load or never entered, no
    // reference yet), in the order of the slots, as FileList::add would one after the other. The
    // member array and the two indexes are filled on threads of their own: they are a million
    // entries at places in memory that follow no order, three times over. Should that fail, the
    // Files are taken out again and entered one by one, each failure logged.
    static void enterMade(FileList& list, std::vector<Made>& slots)
    {
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        std::size_t count = 0;
        for (Made& slot : slots) {
            if (!slot.keep)
                continue;
            if (&slots[count] != &slot)
                slots[count] = std::move(slot);
            ++count;
        }
        slots.resize(count);
        WriteLock lock;
        try {
            lock = list.writeLock();
        } catch (const EFileList::Locked&) {
            // Each File then waits for the lock on its own.
        }
        if (lock.owns_lock() && count < UINT32_MAX - list.members_.size()) {
            const std::size_t first = list.members_.size();
            std::vector<std::int64_t> references;
            try {
                list.reserveMore(count);
                references.reserve(count);
                for (std::size_t i = 0; i < count; ++i)
                    references.push_back(list.nextRef());
                list.members_.resize(first + count);
                enterMadeHeld(list, slots, references, first);
                return;
            } catch (...) {
                list.members_.resize(first);
                for (std::size_t i = 0; i < count; ++i) {
                    FileList::FilePtr& file = slots[i].keep;
                    file->listIndex_ = UINT32_MAX;
                    if (i < references.size()) {
                        const auto found = list.byReference_.find(references[i]);
                        if (found != list.byReference_.end() && found->second == file)
                            list.byReference_.erase(found);
                    }
                    list.eraseFromIdIndex(file);
                }
            }
        }
        for (Made& slot : slots)
            KoviUtils::runGuarded(site, [&] { list.add(slot.keep); });
    }

    static void enterMadeHeld(FileList& list, std::vector<Made>& slots, const std::vector<std::int64_t>& references,
                              std::size_t first)
    {
        const std::size_t count = slots.size();
        // Part 0 the id index, part 1 the reference index, the others the member array in ranges.
        const unsigned threads = std::max(3u, threadsFor(count));
        const std::size_t ranges = threads - 2;
        const std::size_t rangeSize = (count + ranges - 1) / ranges;
        // Files whose id a File before them holds, by position.
        std::vector<std::size_t> sameId;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        runWorkers(threads, stop, [&](unsigned) {
            for (std::size_t part; !stop && (part = next++) < ranges + 2;) {
                if (part == 0) {
                    enterIds(list, slots, sameId);
                } else if (part == 1) {
                    for (std::size_t i = 0; i < count; ++i)
                        list.byReference_.emplace(references[i], std::move(slots[i].byReference));
                } else {
                    const std::size_t begin = std::min(count, (part - 2) * rangeSize);
                    const std::size_t end = std::min(count, begin + rangeSize);
                    for (std::size_t i = begin; i < end; ++i) {
                        File& file = *slots[i].keep;
                        file.setReference(references[i]);
                        file.listIndex_ = static_cast<std::uint32_t>(first + i);
                        list.members_[first + i] = std::move(slots[i].member);
                    }
                }
            }
        });
        // Two Files for one server entry: the later one stands for it, as when entered in turn.
        std::sort(sameId.begin(), sameId.end());
        for (const std::size_t i : sameId) {
            const FilePtr& file = slots[i].keep;
            const std::wstring id = file->id();
            const auto found = list.byId_.find(id);
            if (found != list.byId_.end() && found->second != file) {
                const FilePtr other = found->second;
                other->drop();
            }
            list.byId_[IdKey(CompactString(id))] = file;
        }
    }

    // The ids of the slots into the id index, in the order of the table's buckets, so that it is
    // written a small stretch at a time rather than at a million places that follow no order.
    // The entries are gathered by stretch first, slots of one stretch in their order, so the
    // first of the slots with one id is entered; the others go to `sameId`.
    static void enterIds(FileList& list, std::vector<Made>& slots, std::vector<std::size_t>& sameId)
    {
        struct Entry {
            IdKey key;
            FilePtr file;
            std::size_t slot;
        };
        const std::size_t buckets = list.byId_.bucket_count();
        // Few enough that the ends of all stretches being filled stay in the cache.
        const std::size_t stretches = std::min<std::size_t>(buckets, 1024);
        const auto stretchOf = [&](const IdKey& key) {
            return static_cast<std::size_t>(std::uint64_t(list.byId_.bucket(key)) * stretches / buckets);
        };
        std::vector<std::size_t> starts(stretches + 1, 0);
        for (const Made& slot : slots) {
            if (!slot.id.id.empty())
                ++starts[stretchOf(slot.id) + 1];
        }
        for (std::size_t stretch = 0; stretch < stretches; ++stretch)
            starts[stretch + 1] += starts[stretch];
        std::vector<std::optional<Entry>> gathered(starts[stretches]);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].id.id.empty())
                gathered[starts[stretchOf(slots[i].id)]++].emplace(
                    Entry{std::move(slots[i].id), std::move(slots[i].byId), i});
        }
        for (auto& entry : gathered) {
            if (!list.byId_.emplace(std::move(entry->key), std::move(entry->file)).second)
                sameId.push_back(entry->slot);
        }
    }

    std::vector<Entry> dense;
    std::unordered_map<std::uint32_t, Entry> sparse;
    // Bits of the ids that may be in the list's id index (see mayBeKnown); empty when unused.
    std::vector<std::uint64_t> knownIds;
    std::uint32_t count = 0;
    // How many records the files were guessed to hold (reserve).
    std::uint32_t expected = 0;
    // The Files a record found by id, which the pass after both files reconciles besides those
    // the load made (dense and sparse).
    std::vector<FilePtr> touched;
};

// What saving and loading do below the public interface of File and State: reading a State's
// values and its File's id under one lock, and placing a loaded State in its tree without the
// work a live move does (the loader does that work once per File after both files are read).
class StateFileAccess {
public:
    using Ptr = FileState::Ptr;

    // The live children of a folder with their names, under the folder's read lock. A child's name
    // only changes while it is out of its parent's table, so the folder's lock covers the names.
    static void children(const FileState& folder, std::vector<std::pair<std::wstring, Ptr>>& out)
    {
        out.clear();
        const auto lock = folder.readLock();
        if (!folder.children_)
            return;
        for (auto& [child, key] : folder.children_->live())
            out.emplace_back(child->name_.str(), std::move(child));
    }

    static bool mayHaveChildren(const FileState& state) { return state.children_ != nullptr; }

    // Under the File's lock, which the caller holds.
    static FileState::Record record(const FileState& state) { return state.recordUnlocked(); }
    static File& owner(const FileState& state) { return *state.file_; }

    // The escaped id of the File, read under the lock the caller holds.
    static void appendId(std::string& out, const File& file)
    {
        file.id_.visit([&](const auto* chars, std::size_t size) { StateFileFormat::appendEscaped(out, chars, size); });
    }

    // The name, escaped as in a path.
    static void appendName(std::string& out, const std::wstring& name)
    {
        StateFileFormat::appendEscaped(out, name);
    }

    // Places a State that has never been in its tree (its File was made by this load) under the
    // parent with the saved values: what restore, path and restore again leave behind, except that
    // the File is not reconciled and its change not reported. Errors as path's.
    static void placeFresh(FileState& state, const Ptr& parent, const std::wstring& leaf, const FileState::Record& saved)
    {
        FileLock own = state.writeLock();
        // The loader reconciles and reports every File it touched once both files are read.
        own.setQuiet();
        const FileState::Record before = state.record();
        state.restore(saved);
        try {
            FileLock parentLock = parent->writeLock();
            parentLock.setQuiet();
            if (!parent->isDirectory())
                KOVI_THROW(EFile::NotDirectory(parent->file()));
            state.name_ = leaf;
            state.parent_ = parent;
            if (!parent->children_)
                parent->children_ = std::make_unique<ChildTable>();
            Ptr holder;
            try {
                if (parent->children_->insert(state.self(), state.nameHash(), &holder) != ChildTable::InsertResult::NameTaken)
                    return;
            } catch (...) {
                state.name_ = CompactString();
                state.parent_.reset();
                throw;
            }
            state.name_ = CompactString();
            state.parent_.reset();
            KOVI_THROW(EFile::Exists(state.file()));
        } catch (...) {
            // As placeByPath: a State that finds no place keeps none of the record's values.
            state.restore(before);
            throw;
        }
    }

    // Attaches a File the load has just made and keeps its write lock, so that placing it takes
    // the lock again at the cost of a re-entry. Its change is not reported: nothing is known of
    // it yet, and the loader reports every File it made once both files are read. No other thread
    // can know the File while the lock is held, so holding it makes no one wait.
    static FileLock attachHeld(File& file)
    {
        FileLock lock = file.writeLock();
        lock.setQuiet();
        file.attach();
        return lock;
    }

    // Whether the State is as a new File left it: never placed.
    static bool isFresh(const FileState& state)
    {
        const auto lock = state.readLock();
        const FileState::WeakPtr none;
        return state.name_.empty() && !state.parent_.owner_before(none) && !none.owner_before(state.parent_);
    }

    // Whether placing the State with these values would pair it with a File that has only the
    // other side at the same path (State::match), which the full path takes care of.
    static bool mayMatch(const FileState& state, const FileState::Record& saved, std::wstring_view plainPath)
    {
        if (state.isDirectory() || saved.modified.isNull() || !saved.deleted.isNull())
            return false;
        const Ptr other = state.other();
        if (other->exists())
            return false;
        const Ptr found = lookupPlain(plainPath, other->rootState());
        return found && found != other;
    }

    // State::findState without the error, for a path of names separated by single '/'.
    static Ptr lookupPlain(std::wstring_view path, Ptr state)
    {
        while (state && !path.empty()) {
            const std::size_t slash = path.find(L'/');
            {
                const auto lock = state->readLock();
                state = state->children_ ? state->children_->find(path.substr(0, slash)) : Ptr();
            }
            path = slash == std::wstring_view::npos ? std::wstring_view() : path.substr(slash + 1);
        }
        return state;
    }
};

namespace {

std::uint8_t triboolValue(boost::logic::tribool value)
{
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

boost::logic::tribool triboolOf(std::uint8_t value)
{
    return value == 2 ? boost::logic::tribool(boost::logic::indeterminate) : boost::logic::tribool(value == 1);
}

Format::Record toRecord(std::uint32_t number, bool directory, const FileState::Record& state)
{
    Format::Record r;
    r.number = number;
    r.directory = directory;
    r.nameChanged = state.nameChanged;
    r.parentChanged = state.parentChanged;
    r.modified = state.modified.toUInt64();
    r.modifiedChanged = state.modifiedChanged;
    r.deleted = state.deleted.toUInt64();
    r.deletedChanged = state.deletedChanged;
    r.created = state.created.toUInt64();
    r.moved = state.moved.toUInt64();
    r.size = state.size;
    r.wantsCached = triboolValue(state.wantsCached);
    r.serverReadOnly = state.serverReadOnly;
    r.immutable = state.immutable;
    r.readOnly = state.readOnly;
    r.hidden = state.hidden;
    r.archive = state.archive;
    r.system = state.system;
    r.excluded = state.excluded;
    return r;
}

FileState::Record toState(const Format::Record& r)
{
    FileState::Record state;
    state.nameChanged = r.nameChanged;
    state.parentChanged = r.parentChanged;
    state.modified = KoviUtils::Timestamp::fromUInt64(r.modified);
    state.modifiedChanged = r.modifiedChanged;
    state.deleted = KoviUtils::Timestamp::fromUInt64(r.deleted);
    state.deletedChanged = r.deletedChanged;
    state.created = KoviUtils::Timestamp::fromUInt64(r.created);
    state.moved = KoviUtils::Timestamp::fromUInt64(r.moved);
    state.size = r.size;
    state.wantsCached = triboolOf(r.wantsCached);
    state.serverReadOnly = r.serverReadOnly;
    state.immutable = r.immutable;
    state.readOnly = r.readOnly;
    state.hidden = r.hidden;
    state.archive = r.archive;
    state.system = r.system;
    state.excluded = r.excluded;
    return state;
}

using NamedChild = std::pair<std::wstring, FileState::Ptr>;

// The live children of a folder in path order: names compared one by one as wide strings.
void sortedChildren(const FileState& folder, std::vector<NamedChild>& out)
{
    StateFileAccess::children(folder, out);
    std::sort(out.begin(), out.end(), [](const NamedChild& a, const NamedChild& b) { return a.first < b.first; });
}

// Calls visit(escaped path bytes, State) for every State below the folder, whose own path is given,
// in path order, so a folder comes before everything below it. A walk of the tree with each
// folder's children sorted by name gives that order directly, and each path is its parent's bytes
// and one more escaped name.
template <class Visit>
void forEachBelowInPathOrder(const FileState& start, std::string_view startPath, Visit&& visit)
{
    struct Frame {
        std::vector<NamedChild> children;
        std::size_t next = 0;
        std::string path;
    };
    // Frames are kept for reuse as the walk goes down and up again.
    std::vector<Frame> frames;
    std::size_t depth = 0;
    const auto open = [&](const FileState& folder, std::string_view path) {
        if (frames.size() == depth)
            frames.emplace_back();
        Frame& frame = frames[depth++];
        sortedChildren(folder, frame.children);
        frame.next = 0;
        frame.path.assign(path);
    };
    open(start, startPath);
    std::string path;
    while (depth != 0) {
        Frame& frame = frames[depth - 1];
        if (frame.next == frame.children.size()) {
            frame.children.clear();
            --depth;
            continue;
        }
        NamedChild& child = frame.children[frame.next++];
        path.assign(frame.path);
        if (!path.empty())
            path += '/';
        StateFileAccess::appendName(path, child.first);
        const FileState::Ptr state = std::move(child.second);
        visit(path, *state);
        if (StateFileAccess::mayHaveChildren(*state))
            open(*state, path);
    }
}

// The records of one side, the root's children each with everything below them as one piece,
// built by a few helper threads and written in order by the calling thread.
class SideWriter {
public:
    using IsMember = std::function<bool(const File&)>;

    SideWriter(const FileState& root, const IsMember& isMember) : isMember_(isMember)
    {
        sortedChildren(root, tops_);
        pieces_.resize(tops_.size());
    }

    ~SideWriter() { stop(); }

    SideWriter(const SideWriter&) = delete;
    SideWriter& operator=(const SideWriter&) = delete;

    // Appends each piece to the file's buffer in order and calls written(last record's path) after
    // each; what written throws stops the helpers and passes on.
    template <class Written>
    void run(std::string& buffer, Written&& written)
    {
        const std::size_t helpers = std::min<std::size_t>(HelperThreads, tops_.size());
        for (std::size_t i = 0; i < helpers; ++i)
            threads_.emplace_back([this] { work(); });
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return pieces_[i].ready; });
                piece = std::move(pieces_[i]);
                written_ = i + 1;
            }
            changed_.notify_all();
            if (piece.error)
                std::rethrow_exception(piece.error);
            if (piece.lastPath.empty())
                continue;
            buffer += piece.bytes;
            written(piece.lastPath);
        }
        stop();
    }

private:
    // Two sides are written at once, each by this many helpers.
    static constexpr std::size_t HelperThreads = 3;
    // How far the helpers may run ahead of the writing, which bounds the memory held.
    static constexpr std::size_t Window = 24;

    struct Piece {
        std::string bytes;
        // Empty when the piece holds no record.
        std::string lastPath;
        std::exception_ptr error;
        bool ready = false;
    };

    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

    void work()
    {
        std::string id;
        for (;;) {
            std::size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || next_ >= tops_.size() || next_ < written_ + Window; });
                if (stopped_ || next_ >= tops_.size())
                    return;
                index = next_++;
            }
            Piece piece;
            try {
                build(tops_[index], piece, id);
            } catch (...) {
                piece.error = std::current_exception();
            }
            piece.ready = true;
            {
                const std::lock_guard lock(mutex_);
                pieces_[index] = std::move(piece);
            }
            changed_.notify_all();
        }
    }

    void build(NamedChild& top, Piece& piece, std::string& id)
    {
        std::string path;
        StateFileAccess::appendName(path, top.first);
        const FileState::Ptr state = std::move(top.second);
        add(piece, id, path, *state);
        if (StateFileAccess::mayHaveChildren(*state))
            forEachBelowInPathOrder(*state, path, [&](const std::string& below, const FileState& child) {
                add(piece, id, below, child);
            });
    }

    // The State's record, when its File is a member. A record that cannot be built (a File locked
    // too long) is logged and left out.
    void add(Piece& piece, std::string& id, const std::string& path, const FileState& state)
    {
        static const KoviUtils::CodeLocation site = KOVI_HERE;
        File& member = StateFileAccess::owner(state);
        // A File being created is in the tree before it is a member; it is saved next time.
        if (!isMember_(member))
            return;
        KoviUtils::runGuarded(site, [&] {
            const auto lock = state.readLock();
            id.clear();
            StateFileAccess::appendId(id, member);
            const Format::Record record =
                toRecord(FileList::SaveIdMap::number(member), member.isDirectory(), StateFileAccess::record(state));
            Format::appendRecord(piece.bytes, record, id, path);
            piece.lastPath = path;
        });
    }

    const IsMember& isMember_;
    std::vector<NamedChild> tops_;
    std::vector<Piece> pieces_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

// Writes the side's records, parents before children, into "<file>.temp" and syncs it. A failed
// write throws.
template <class Side>
void saveSide(const FileList& list, const std::function<bool(const File&)>& isMember, const KoviUtils::WindowsPath& file)
{
    Store::OutputFile out(Store::tempPath(file));
    // The buffer reaches the file in large blocks, so a failure is seen at the piece that filled
    // the block, or at the end for the last block; either way the path named is the last record's.
    std::string lastPath;
    const auto failed = [&](const KoviUtils::CodeLocation& at) {
        return KoviUtils::MakeException(at, 0, L"Output filestream is in failed state, path '%s' ",
                                        Format::readText("\"" + lastPath + "\"", Format::Variant::Tabs));
    };
    SideWriter writer(*list.root()->template state<Side>(), isMember);
    writer.run(out.buffer(), [&](const std::string& path) {
        lastPath = path;
        if (!out.write())
            throw failed(KOVI_HERE);
    });
    if (!out.finish())
        throw failed(KOVI_HERE);
}

// The folders the loader placed or found, by the exact text of their path: records come parents
// first, so nearly every record's parent is found here without following its path from the root.
// Placing a new State never changes where an existing path leads, so an entry stays right until a
// record moves a State that was already in the tree; the full path clears the cache then. (Other
// threads do not move States while the list loads: the load comes before synchronisation starts.)
class ParentCache {
public:
    // Records come in path order, so most share their parent with the record before: that one is
    // checked first, sparing a copy and a hash of the parent's path.
    FileState::Ptr find(std::wstring_view path)
    {
        if (last_ && path == lastPath_)
            return last_;
        const auto found = folders_.find(std::wstring(path));
        if (found == folders_.end())
            return FileState::Ptr();
        remember(path, found->second);
        return found->second;
    }
    void add(std::wstring_view path, const FileState::Ptr& folder)
    {
        const auto entry = folders_.emplace(std::wstring(path), folder).first;
        remember(path, entry->second);
    }
    void clear()
    {
        folders_.clear();
        last_.reset();
        lastPath_.clear();
    }

private:
    void remember(std::wstring_view path, const FileState::Ptr& folder)
    {
        lastPath_.assign(path);
        last_ = folder;
    }

    std::unordered_map<std::wstring, FileState::Ptr> folders_;
    std::wstring lastPath_;
    FileState::Ptr last_;
};

// A path the fast placement understands: names separated by single '/', none of them special to
// the path model (no root part, no backslash, no "." or ".." element, which the path model reads
// differently at the end of a path than inside it).
bool isPlainPath(const std::wstring& path)
{
    if (path.empty() || path.front() == L'/' || path.back() == L'/')
        return false;
    if (path.find_first_of(L"\\:") != std::wstring::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(L'/', start), path.size());
        const std::size_t length = end - start;
        if (length == 0 || (path[start] == L'.' && (length == 1 || (length == 2 && path[start + 1] == L'.'))))
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

// The record's State placed in its tree by the full path: a live move, then the saved values
// once more over what the move set.
template <class Side>
void placeByPath(const FileList::FilePtr& file, const FileState::Record& saved, const std::wstring& path)
{
    const auto state = file->template state<Side>();
    const FileState::Record before = state->record();
    state->restore(saved);
    try {
        state->path(KoviUtils::UnixPath(path), KoviUtils::Timestamp::now());
    } catch (...) {
        // A record that cannot be placed (its folder's record was bad) is skipped as a bad record
        // is: values without a place would count until the next save, which cannot write them.
        state->restore(before);
        throw;
    }
    // Placing the State set its changed flags, moved time and inherited wish as for a live move;
    // the saved values hold.
    state->restore(saved);
}

// Places a new File's State the quick way when its parent is known and it pairs with nothing;
// false when the full path has to do it. A loader that knows the other side's tree to be empty
// says so: nothing can pair there.
template <class Side>
bool placeFresh(FileList& list, ParentCache& parents, const FileList::FilePtr& file, const FileState::Record& saved,
                const std::wstring& path, bool otherSideEmpty = false)
{
    if (!quickPlacement.load(std::memory_order_relaxed) || !isPlainPath(path))
        return false;
    FileState& state = *file->template state<Side>();
    if (!StateFileAccess::isFresh(state))
        return false;
    const std::size_t slash = path.rfind(L'/');
    const std::wstring_view parentPath =
        slash == std::wstring::npos ? std::wstring_view() : std::wstring_view(path).substr(0, slash);
    FileState::Ptr parent = parentPath.empty() ? list.root()->template state<Side>() : parents.find(parentPath);
    if (!parent) {
        parent = StateFileAccess::lookupPlain(parentPath, list.root()->template state<Side>());
        if (!parent)
            return false;
        parents.add(parentPath, parent);
    }
    if (!otherSideEmpty && StateFileAccess::mayMatch(state, saved, path))
        return false;
    StateFileAccess::placeFresh(state, parent, slash == std::wstring::npos ? path : path.substr(slash + 1), saved);
    if (file->isDirectory())
        parents.add(path, file->template state<Side>());
    return true;
}

// One record: the File by number, else by id, else a new one; its State of this side restored
// and placed at its path; the File entered in the list.
template <class Side>
void loadRecord(FileList& list, FileList::LoadIdMap& ids, ParentCache& parents, const Format::Record& record)
{
    FileList::LoadIdMap::Entry byId;
    FileList::LoadIdMap::Entry* entry = ids.find(list, record.number, record.id, byId);
    FileLock made;
    if (!entry) {
        auto file = boost::make_shared<File>(false, record.id, record.directory, list.shared_from_this());
        ids.noteId(record.id);
        made = StateFileAccess::attachHeld(*file);
        entry = &ids.add(record.number, FileList::LoadIdMap::Entry{std::move(file), false});
    }
    const FileList::FilePtr& file = entry->file;

    const FileState::Record saved = toState(record);
    const bool placed = placeFresh<Side>(list, parents, file, saved, record.path);
    // Given up before any live work: the quiet release drops the changes noted meanwhile, and the
    // quick placement makes none that are to be reported.
    made = FileLock();
    if (!placed) {
        // A move of a State already in the tree can change where cached paths lead.
        parents.clear();
        placeByPath<Side>(file, saved, record.path);
    }
    // Entering a File that is already a member again would change nothing.
    if (!entry->added) {
        list.add(file);
        entry->added = true;
    }
}

// ---- Loading ------------------------------------------------------------------------------------
//
// A load reads each side's file whole and reads every record line's key fields first, in pieces on
// several threads. Into a fresh list (the usual case: the session starts with one) the States of a
// side are then placed by several threads at once, each taking every record below one top-level
// folder in turn: records below different top-level folders never meet, so the trees come out as
// a load of one record after the other leaves them. Whatever could make the order matter across
// folders sends the side through the one-after-the-other load instead: a record number or id met
// twice, a path the path model reads differently from its text, a record that would pair with a
// File of the other side, or a list that held Files before.

// What the loader knows of a record line before reading the whole record.
struct LineKey {
    std::string_view line;
    // The name key of the path's first name (letter case ignored): records of different keys lie
    // below different top-level folders.
    std::uint64_t unit = 0;
    std::uint64_t idHash = 0;
    std::uint32_t number = 0;
    // The key fields could be read. A line whose key cannot be read is no record either; it is
    // read again in its turn only to be reported.
    bool readable = false;
    bool hasId = false;
    bool plain = false;
    bool directory = false;
    // A modified time and no deleted time: as a file, the State may pair with a File that has
    // only the other side at the same path.
    bool timed = false;
};

// One side's file: its bytes and the key of every record line up to the first empty line.
struct SideRecords {
    void clear()
    {
        keys = std::vector<LineKey>();
        file = Store::FileBytes();
    }

    // The keys' lines point into these bytes.
    Store::FileBytes file;
    Format::Variant variant = Format::Variant::Unknown;
    std::vector<LineKey> keys;
};

void readKey(std::string_view line, Format::Variant variant, LineKey& key)
{
    key.line = line;
    try {
        const Format::RecordKey read = Format::parseRecordKey(line, variant);
        key.number = read.number;
        key.hasId = !read.id.empty();
        key.idHash = key.hasId ? std::hash<std::wstring>()(read.id) : 0;
        key.directory = read.directory;
        key.plain = isPlainPath(read.path);
        key.unit = ChildTable::keyOf(std::wstring_view(read.path).substr(0, read.path.find(L'/')));
        key.timed = read.modified != 0 && read.deleted == 0;
        key.readable = true;
    } catch (const Format::BadRecord&) {
        // Reported when the record is read in its turn.
    }
}

// Reads the file whole and the keys of its record lines: the lines split at each LF, each
// trimmed, up to the first empty one; the variant by the first line.
void readSide(const std::wstring& path, SideRecords& side)
{
    constexpr std::size_t TypicalRecordBytes = 128;
    side.clear();
    side.file = Store::readWhole(path, threadsFor(SIZE_MAX));
    const std::string_view bytes = side.file.view();
    const unsigned threads = threadsFor(bytes.size() / TypicalRecordBytes);
    const std::string_view first = Format::trimLine(bytes.substr(0, bytes.find('\n')));
    if (first.empty())
        return;
    side.variant = Format::variantOf(first);

    // Pieces of about a megabyte, each starting at the start of a line.
    constexpr std::size_t PieceBytes = 1 << 20;
    std::vector<std::size_t> starts{0};
    for (std::size_t at = PieceBytes; at < bytes.size(); at += PieceBytes) {
        const std::size_t lf = bytes.find('\n', at);
        if (lf == std::string_view::npos || lf + 1 >= bytes.size())
            break;
        starts.push_back(lf + 1);
        at = lf + 1;
    }
    struct Piece {
        std::vector<LineKey> keys;
        // An empty line ends the records in this piece.
        bool ended = false;
    };
    std::vector<Piece> pieces(starts.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    runWorkers(threads, stop, [&](unsigned worker) {
        for (std::size_t p; !stop && (p = next++) < pieces.size();) {
            if (worker == 0)
                boost::this_thread::interruption_point();
            const std::size_t end = p + 1 < starts.size() ? starts[p + 1] : bytes.size();
            std::string_view rest = bytes.substr(starts[p], end - starts[p]);
            Piece& piece = pieces[p];
            piece.keys.reserve(rest.size() / TypicalRecordBytes + 1);
            while (!rest.empty()) {
                const std::size_t lf = rest.find('\n');
                const std::string_view line = Format::trimLine(rest.substr(0, lf));
                rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
                if (line.empty()) {
                    piece.ended = true;
                    break;
                }
                readKey(line, side.variant, piece.keys.emplace_back());
            }
        }
    });
    std::size_t count = 0;
    for (const Piece& piece : pieces) {
        count += piece.keys.size();
        if (piece.ended)
            break;
    }
    side.keys.reserve(count);
    for (Piece& piece : pieces) {
        side.keys.insert(side.keys.end(), piece.keys.begin(), piece.keys.end());
        piece.keys = std::vector<LineKey>();
        if (piece.ended)
            break;
    }
}

// The records one after the other, as the order of the file has them.
template <class Side>
void loadSideInOrder(FileList& list, FileList::LoadIdMap& ids, const SideRecords& side)
{
    // Made once: a site costs two string conversions, and there is a record a line.
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    ParentCache parents;
    // The list's lock is held for a run of records rather than taken twice for each: their
    // lookups and entries then re-enter it at no cost, and other threads still get in between
    // runs. Should it not be had, each record waits for it on its own as before.
    constexpr int RecordsPerHold = 512;
    FileList::WriteLock hold;
    int held = 0;
    for (const LineKey& key : side.keys) {
        boost::this_thread::interruption_point();
        if (held == RecordsPerHold) {
            if (hold.owns_lock())
                hold.unlock();
            held = 0;
        }
        if (held++ == 0) {
            try {
                hold = list.writeLock();
            } catch (const EFileList::Locked&) {
            }
        }
        KoviUtils::runGuarded(site, [&] { loadRecord<Side>(list, ids, parents, Format::parseRecord(key.line, side.variant)); });
    }
}

// What the workers of a parallel side leave behind.
struct SideResult {
    // The Files each record placed and that are to enter the list, by record index: entered in
    // the order of the records once the side is placed, so that they get the references a load
    // in order gives.
    std::vector<FileList::LoadIdMap::Made> made;
    // Per worker: the Files found by id.
    std::vector<std::vector<FileList::FilePtr>> touched;
};

// The indexes of the side's records by top-level folder, each group in the order of the file,
// the largest group first (so that no large one is started last).
std::vector<std::vector<std::uint32_t>> groupByFolder(const std::vector<LineKey>& keys)
{
    std::unordered_map<std::uint64_t, std::uint32_t> groupOf;
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
        const auto [found, added] = groupOf.try_emplace(keys[i].unit, static_cast<std::uint32_t>(groups.size()));
        if (added)
            groups.emplace_back();
        groups[found->second].push_back(i);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return groups;
}

// Whether the readable records have plain paths and numbers met once each, below the largest
// number the id map holds in an array; that number, the largest met, in `largest`.
bool numbersAndPathsFit(const SideRecords& side, std::uint32_t& largest)
{
    if (side.variant != Format::Variant::Tabs || side.keys.size() >= UINT32_MAX / 4)
        return false;
    largest = 0;
    for (const LineKey& key : side.keys) {
        if (!key.readable)
            continue;
        if (!key.plain)
            return false;
        largest = std::max(largest, key.number);
    }
    // Saved numbers count from 1 without gaps: far larger ones come from elsewhere, and an array
    // by number would be mostly empty.
    if (largest >= 4 * side.keys.size() + 4096)
        return false;
    std::vector<bool> seen(std::size_t(largest) + 1);
    for (const LineKey& key : side.keys) {
        if (!key.readable)
            continue;
        if (seen[key.number])
            return false;
        seen[key.number] = true;
    }
    return true;
}

// Whether no two of the hashes are equal (equal hashes of different ids count as equal): spread
// by their top bits into shares, each share sorted on its own, on several threads.
bool allDifferent(const std::vector<std::uint64_t>& hashes, unsigned threads)
{
    constexpr unsigned ShareBits = 8;
    constexpr std::size_t Shares = std::size_t(1) << ShareBits;
    const auto shareOf = [](std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - ShareBits)); };
    std::vector<std::size_t> starts(Shares + 1, 0);
    for (const std::uint64_t hash : hashes)
        ++starts[shareOf(hash) + 1];
    for (std::size_t share = 0; share < Shares; ++share)
        starts[share + 1] += starts[share];
    std::vector<std::uint64_t> spread(hashes.size());
    {
        std::vector<std::size_t> at(starts.begin(), starts.end() - 1);
        for (const std::uint64_t hash : hashes)
            spread[at[shareOf(hash)]++] = hash;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> same{false};
    runWorkers(threads, stop, [&](unsigned) {
        for (std::size_t share; !same && (share = next++) < Shares;) {
            const auto begin = spread.begin() + static_cast<std::ptrdiff_t>(starts[share]);
            const auto end = spread.begin() + static_cast<std::ptrdiff_t>(starts[share + 1]);
            std::sort(begin, end);
            if (std::adjacent_find(begin, end) != end)
                same = true;
        }
    });
    return !same;
}

// Reconciles the File with both sides in place, reporting it to no filter cache: the loader resets
// the caches afterwards should they hold anything, which a million reports from several threads
// at once would cost far more than.
void reconcileQuietly(const FileList::FilePtr& file)
{
    FileLock lock = file->writeLock();
    lock.setQuiet();
    file->reconcile();
}

// Places the groups' records with place(index, record, parents, result) on the threads, then
// enters the Files in the order of their records, also when a worker failed or the load was
// interrupted (a placed File that is no member would be lost from the next save).
template <class Place>
void placeGroups(FileList& list, FileList::LoadIdMap& ids, const SideRecords& side, unsigned threads, Place&& place)
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    const auto groups = groupByFolder(side.keys);
    SideResult result;
    result.made.resize(side.keys.size());
    result.touched.resize(std::max(threads, 1u));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto enter = [&] {
        FileList::LoadIdMap::enterMade(list, result.made);
        for (auto& touched : result.touched)
            ids.touched.insert(ids.touched.end(), touched.begin(), touched.end());
    };
    try {
        runWorkers(threads, stop, [&](unsigned worker) {
            // The workers meet at the top of the tree, briefly and often.
            const FileLock::WaitingWrites waiting;
            ParentCache parents;
            for (std::size_t group; !stop && (group = next++) < groups.size();) {
                parents.clear();
                for (const std::uint32_t index : groups[group]) {
                    if (worker == 0)
                        boost::this_thread::interruption_point();
                    else if (stop)
                        return;
                    KoviUtils::runGuarded(site, [&] {
                        place(index, Format::parseRecord(side.keys[index].line, side.variant), parents,
                              result.made[index], result.touched[worker]);
                    });
                }
            }
        });
    } catch (...) {
        enter();
        throw;
    }
    enter();
}

// The local side of a load into a fresh list on several threads: every record makes a new File
// (no number or id is met twice, and the list knew no Files), and nothing can pair with the
// empty remote tree. False, with nothing done, when the side has to be loaded in order.
bool loadLocalInParallel(FileList& list, FileList::LoadIdMap& ids, const SideRecords& side)
{
    const unsigned threads = threadsFor(side.keys.size());
    std::uint32_t largest = 0;
    if (threads < 2 || !numbersAndPathsFit(side, largest))
        return false;
    std::vector<std::uint64_t> idHashes;
    idHashes.reserve(side.keys.size());
    for (const LineKey& key : side.keys) {
        if (key.readable && key.hasId)
            idHashes.push_back(key.idHash);
    }
    if (!allDifferent(idHashes, threads))
        return false;

    ids.dense.resize(std::max<std::size_t>(ids.dense.size(), std::size_t(largest) + 1));
    const boost::shared_ptr<FileListHooks> hooks = list.shared_from_this();
    placeGroups(list, ids, side, threads,
                [&](std::uint32_t, const Format::Record& record, ParentCache& parents, FileList::LoadIdMap::Made& made,
                    std::vector<FileList::FilePtr>&) {
                    auto file = boost::make_shared<File>(false, record.id, record.directory, hooks);
                    FileLock held = StateFileAccess::attachHeld(*file);
                    FileList::LoadIdMap::Entry& entry = ids.dense[record.number];
                    entry = FileList::LoadIdMap::Entry{file, false};
                    const FileState::Record saved = toState(record);
                    const bool placed = placeFresh<Local>(list, parents, file, saved, record.path, true);
                    held = FileLock();
                    if (!placed) {
                        parents.clear();
                        placeByPath<Local>(file, saved, record.path);
                    }
                    made = FileList::LoadIdMap::madeOf(file);
                    entry.added = true;
                });
    // The ids are in the list's index now; the bits that spare look-ups there were not kept.
    ids.knownIds.clear();
    ids.count = std::max<std::uint32_t>(ids.count, static_cast<std::uint32_t>(side.keys.size()));
    return true;
}

// How a remote record finds its File in a parallel load.
enum class Target : std::uint8_t { New, ByNumber, ById };

// The remote side of a load into a fresh list on several threads. Each record's File is found
// first, as the load in order would find it: by number among the local records' Files, else by
// id in the list, else new. The side goes in order instead (false, nothing done) when a File
// would be met twice or a State would pair with a File of the local side. Each File is reconciled
// as soon as its remote State is in place, while it is at hand.
bool loadRemoteInParallel(FileList& list, FileList::LoadIdMap& ids, const SideRecords& side)
{
    const unsigned threads = threadsFor(side.keys.size());
    std::uint32_t largest = 0;
    if (threads < 2 || !numbersAndPathsFit(side, largest))
        return false;
    ids.dense.resize(std::max<std::size_t>(ids.dense.size(), std::size_t(largest) + 1));

    // The targets, and whether any record pairs, worked out in pieces on the threads: the local
    // tree and the id index only change again once this is done.
    std::vector<Target> targets(side.keys.size(), Target::New);
    struct Piece {
        std::vector<std::pair<std::uint32_t, FileList::FilePtr>> byId;
        std::vector<std::uint64_t> newIds;
    };
    constexpr std::size_t PieceRecords = 8192;
    std::vector<Piece> pieces((side.keys.size() + PieceRecords - 1) / PieceRecords);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> pairs{false};
    const FileState::Ptr localRoot = list.root()->local();
    runWorkers(threads, stop, [&](unsigned worker) {
        for (std::size_t p; !stop && !pairs && (p = next++) < pieces.size();) {
            if (worker == 0)
                boost::this_thread::interruption_point();
            Piece& piece = pieces[p];
            const std::size_t end = std::min(side.keys.size(), (p + 1) * PieceRecords);
            for (std::size_t i = p * PieceRecords; i < end; ++i) {
                const LineKey& key = side.keys[i];
                if (!key.readable)
                    continue;
                FileList::FilePtr file = ids.dense[key.number].file;
                std::optional<Format::RecordKey> read;
                if (file) {
                    targets[i] = Target::ByNumber;
                } else if (key.hasId) {
                    read = Format::parseRecordKey(key.line, side.variant);
                    file = FileList::LoadIdMap::lookupId(list, read->id);
                    if (file) {
                        targets[i] = Target::ById;
                        piece.byId.emplace_back(static_cast<std::uint32_t>(i), file);
                    } else {
                        piece.newIds.push_back(key.idHash);
                    }
                }
                // What the quick placement checks (StateFileAccess::mayMatch), with the File
                // this record will place.
                if ((file ? file->isDirectory() : key.directory) || !key.timed)
                    continue;
                const FileState::Ptr own = file ? file->local() : FileState::Ptr();
                if (own && own->exists())
                    continue;
                if (!read)
                    read = Format::parseRecordKey(key.line, side.variant);
                const FileState::Ptr found = StateFileAccess::lookupPlain(read->path, localRoot);
                if (found && found != own) {
                    pairs = true;
                    break;
                }
            }
        }
    });
    if (pairs)
        return false;
    std::unordered_map<std::uint32_t, FileList::FilePtr> byId;
    std::unordered_set<const File*> foundById;
    std::vector<std::uint64_t> newIds;
    for (Piece& piece : pieces) {
        for (auto& [index, file] : piece.byId) {
            if (!foundById.insert(file.get()).second)
                return false;
            byId.emplace(index, std::move(file));
        }
        newIds.insert(newIds.end(), piece.newIds.begin(), piece.newIds.end());
    }
    pieces.clear();
    if (!allDifferent(newIds, threads))
        return false;
    if (!foundById.empty()) {
        for (std::size_t i = 0; i < side.keys.size(); ++i) {
            if (targets[i] == Target::ByNumber && foundById.count(ids.dense[side.keys[i].number].file.get()))
                return false;
        }
    }

    const boost::shared_ptr<FileListHooks> hooks = list.shared_from_this();
    placeGroups(list, ids, side, threads,
                [&](std::uint32_t index, const Format::Record& record, ParentCache& parents,
                    FileList::LoadIdMap::Made& made, std::vector<FileList::FilePtr>& touched) {
                    FileList::LoadIdMap::Entry found;
                    FileList::LoadIdMap::Entry* entry = nullptr;
                    FileLock held;
                    switch (targets[index]) {
                    case Target::ByNumber:
                        entry = &ids.dense[record.number];
                        break;
                    case Target::ById:
                        // A member already; reconciled again after both sides.
                        found = FileList::LoadIdMap::Entry{byId.at(index), true};
                        touched.push_back(found.file);
                        entry = &found;
                        break;
                    case Target::New: {
                        auto file = boost::make_shared<File>(false, record.id, record.directory, hooks);
                        held = StateFileAccess::attachHeld(*file);
                        entry = &ids.dense[record.number];
                        *entry = FileList::LoadIdMap::Entry{std::move(file), false};
                        break;
                    }
                    }
                    const FileList::FilePtr& file = entry->file;
                    const FileState::Record saved = toState(record);
                    const bool placed = placeFresh<Remote>(list, parents, file, saved, record.path);
                    held = FileLock();
                    if (!placed) {
                        parents.clear();
                        placeByPath<Remote>(file, saved, record.path);
                    }
                    if (!entry->added) {
                        made = FileList::LoadIdMap::madeOf(file);
                        entry->added = true;
                    }
                    reconcileQuietly(file);
                    entry->reconciled = true;
                });
    return true;
}

// Reconciles every File the load made or found by id that was not reconciled yet (each File's work
// is its own, so any order gives the same), then lets go of the id map, on several threads when
// there are many.
void reconcileRest(FileList::LoadIdMap& ids)
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    constexpr std::size_t PieceEntries = 4096;
    auto& dense = ids.dense;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    runWorkers(threadsFor(dense.size()), stop, [&](unsigned) {
        const FileLock::WaitingWrites waiting;
        for (std::size_t begin; !stop && (begin = next.fetch_add(PieceEntries)) < dense.size();) {
            const std::size_t end = std::min(dense.size(), begin + PieceEntries);
            for (std::size_t i = begin; i < end; ++i) {
                if (dense[i].file && !dense[i].reconciled)
                    KoviUtils::runGuarded(site, [&] { reconcileQuietly(dense[i].file); });
            }
        }
    });
    for (const auto& [number, entry] : ids.sparse) {
        if (!entry.reconciled)
            KoviUtils::runGuarded(site, [&] { reconcileQuietly(entry.file); });
    }
    for (const auto& file : ids.touched)
        KoviUtils::runGuarded(site, [&] { reconcileQuietly(file); });
    // A million Files let go of one after the other would each wait for its memory in turn.
    next = 0;
    runWorkers(threadsFor(dense.size()), stop, [&](unsigned) {
        for (std::size_t begin; !stop && (begin = next.fetch_add(PieceEntries)) < dense.size();) {
            const std::size_t end = std::min(dense.size(), begin + PieceEntries);
            for (std::size_t i = begin; i < end; ++i)
                dense[i].file.reset();
        }
    });
    ids = FileList::LoadIdMap();
}

} // namespace

void StateFileStore::setQuickPlacement(bool enabled)
{
    quickPlacement.store(enabled);
}

void StateFileStore::setLoadThreads(unsigned threads)
{
    loadThreads.store(threads);
}

void FileList::save(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile,
                    const std::function<void()>& beforePlacing)
{
    // Held to the end: no File enters or leaves while the two files are written and replaced, and
    // two saves never interleave.
    const auto lock = writeLock();
    purgeHeld();
    // Under the write lock a File's index stands for its membership: only the list sets it. (The
    // member array itself is not read: a million look-ups at random places in it would cost as
    // much as writing the records.)
    const auto isMember = [](const File& file) { return file.listIndex_ != UINT32_MAX; };
    // The remote file is written by a helper thread while this one writes the local file: the
    // walks only read, and each has its own file. A failure of the local file is the one
    // reported when both fail, as it would have come first.
    std::exception_ptr remoteFailure;
    std::thread remote([&] {
        try {
            saveSide<Remote>(*this, isMember, remoteFile);
        } catch (...) {
            remoteFailure = std::current_exception();
        }
    });
    try {
        saveSide<Local>(*this, isMember, localFile);
    } catch (...) {
        remote.join();
        throw;
    }
    remote.join();
    if (remoteFailure)
        std::rethrow_exception(remoteFailure);
    if (beforePlacing)
        beforePlacing();
    Store::putInPlace(localFile, remoteFile);
}

void FileList::load(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile)
{
    // Helper threads meet a stop request only at their next record: one pending already stops
    // the load before any.
    boost::this_thread::interruption_point();
    const Loading loadRuns = loading();
    LoadIdMap ids;
    const Store::Pair files = Store::pairToLoad(localFile, remoteFile);
    // Only a list that knows no File yet is loaded on several threads (see the loader's notes).
    bool fresh = quickPlacement.load();
    {
        const auto lock = readLock();
        const auto rootLock = root_->readLock();
        fresh = fresh && members_.empty() && byId_.empty() && !StateFileAccess::mayHaveChildren(root_->local_)
                && !StateFileAccess::mayHaveChildren(root_->remote_);
    }
    {
        SideRecords local;
        readSide(files.local, local);
        ids.reserve(*this, local.keys.size());
        if (!fresh || !loadLocalInParallel(*this, ids, local))
            loadSideInOrder<Local>(*this, ids, local);
    }
    {
        SideRecords remote;
        readSide(files.remote, remote);
        if (!fresh || !loadRemoteInParallel(*this, ids, remote))
            loadSideInOrder<Remote>(*this, ids, remote);
    }
    // Each State was placed while the other side of its File was still missing or half placed,
    // and most without reconciling at all, so the File's changed flags, its conflict flag and the
    // dirty sets up to the root are worked out once with both sides in place, for each File not
    // done so yet. The saved flags are already paired, so this changes none of them.
    reconcileRest(ids);
    // A selection made before the load, or while it ran, may have missed loaded Files or changes
    // to them: the next lookups compute the selections afresh. (One made after this point sees
    // the Files as loaded.)
    if (filterCachesHoldAny())
        resetFilterCaches();
    {
        const auto lock = writeLock();
        purgeHeld();
    }
}

} // namespace Sync
