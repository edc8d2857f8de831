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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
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

namespace Sync {

namespace Format = StateFileFormat;
namespace Store = StateFileStore;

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
    };

    // The File of the record: by number, else by id; empty when neither knows it. Asking the id
    // index directly spares findId's "not found" exception, which every new record would cost.
    Entry* find(const FileList& list, std::uint32_t number, const std::wstring& id, Entry& byId)
    {
        if (Entry* found = byNumber(number))
            return found;
        if (id.empty() || !mayBeKnown(id))
            return nullptr;
        const ReadLock lock = list.readLock();
        const auto found = list.byId_.find(id);
        if (found == list.byId_.end())
            return nullptr;
        // Found in the index, so a member already.
        byId = Entry{found->second, true};
        touched.push_back(byId.file);
        return &byId;
    }

    void reserve(FileList& list, std::size_t files)
    {
        const WriteLock lock = list.writeLock();
        list.reserveMore(files);
        expected = static_cast<std::uint32_t>(std::min<std::size_t>(files, UINT32_MAX / 4));
        touched.reserve(touched.size() + files);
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

    std::vector<Entry> dense;
    std::unordered_map<std::uint32_t, Entry> sparse;
    // Bits of the ids that may be in the list's id index (see mayBeKnown); empty when unused.
    std::vector<std::uint64_t> knownIds;
    std::uint32_t count = 0;
    // How many records the files were guessed to hold (reserve).
    std::uint32_t expected = 0;
    // Every File a record changed, for the pass after both files.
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
        state.restore(saved);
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

std::atomic<bool> quickPlacement{true};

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
    state->restore(saved);
    state->path(KoviUtils::UnixPath(path), KoviUtils::Timestamp::now());
    // Placing the State set its changed flags, moved time and inherited wish as for a live move;
    // the saved values hold.
    state->restore(saved);
}

// Places a new File's State the quick way when its parent is known and it pairs with nothing;
// false when the full path has to do it.
template <class Side>
bool placeFresh(FileList& list, ParentCache& parents, const FileList::FilePtr& file, const FileState::Record& saved,
                const std::wstring& path)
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
    if (StateFileAccess::mayMatch(state, saved, path))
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
        ids.touched.push_back(file);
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

template <class Side>
void loadSide(FileList& list, FileList::LoadIdMap& ids, const std::wstring& path)
{
    // Made once: a site costs two string conversions, and there is a record a line.
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    Store::LineInput input(path);
    if (std::is_same_v<Side, Local>) {
        // Most Files have a local record: room for as many as the file can hold at the usual
        // length of a record. Far fewer records leave the tables larger than needed, far shorter
        // ones only cost the growing the tables would have done anyway.
        constexpr std::uint64_t TypicalRecordBytes = 128;
        const std::uint64_t records = std::min<std::uint64_t>(input.size() / TypicalRecordBytes, 1u << 26);
        ids.reserve(list, static_cast<std::size_t>(records));
    }
    Format::Variant variant = Format::Variant::Unknown;
    ParentCache parents;
    // The list's lock is held for a run of records rather than taken twice for each: their
    // lookups and entries then re-enter it at no cost, and other threads still get in between
    // runs. Should it not be had, each record waits for it on its own as before.
    constexpr int RecordsPerHold = 512;
    FileList::WriteLock hold;
    int held = 0;
    std::string_view raw;
    while (input.next(raw)) {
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
        const std::string_view line = Format::trimLine(raw);
        // An empty line ends the records; whatever follows it is not read.
        if (line.empty())
            break;
        if (variant == Format::Variant::Unknown)
            variant = Format::variantOf(line);
        KoviUtils::runGuarded(site, [&] { loadRecord<Side>(list, ids, parents, Format::parseRecord(line, variant)); });
    }
}

} // namespace

void StateFileStore::setQuickPlacement(bool enabled)
{
    quickPlacement.store(enabled);
}

void FileList::save(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile)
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
    Store::putInPlace(localFile, remoteFile);
}

void FileList::load(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile)
{
    LoadIdMap ids;
    const Store::Pair files = Store::pairToLoad(localFile, remoteFile);
    loadSide<Local>(*this, ids, files.local);
    loadSide<Remote>(*this, ids, files.remote);
    // Each State was placed while the other side of its File was still missing or half placed,
    // and most without reconciling at all, so the File's changed flags, its conflict flag and the
    // dirty sets up to the root are worked out here, once, with both sides in place; taking each
    // File's write lock also reports it to the filter caches. The saved flags are already paired,
    // so this changes none of them.
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    for (const auto& file : ids.touched)
        KoviUtils::runGuarded(site, [&] { file->reconcile(); });
    ids = LoadIdMap();
    {
        const auto lock = writeLock();
        purgeHeld();
    }
}

} // namespace Sync
