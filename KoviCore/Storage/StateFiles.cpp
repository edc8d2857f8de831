// Saving the file list to "state.local" and "state.remote" and loading it back. The record format
// is in StateFileFormat, the files on disk (writing, rotation, which pair to read) in
// StateFileStore.

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// The record numbers of one save: a File's number is given on its first request, counting from 1,
// and serves both files, so that the two records of a File carry the same number.
struct FileList::SaveIdMap {
    std::uint32_t number(const FilePtr& file)
    {
        const auto [entry, added] = numbers.try_emplace(file.get(), counter + 1);
        if (added)
            ++counter;
        return entry->second;
    }

    std::uint32_t counter = 0;
    // Keyed by address: the list's write lock keeps every member alive while the save runs.
    std::unordered_map<const File*, std::uint32_t> numbers;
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
        if (const auto found = files.find(number); found != files.end())
            return &found->second;
        if (id.empty())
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

    std::unordered_map<std::uint32_t, Entry> files;
    // Every File a record changed, for the pass after both files.
    std::vector<FilePtr> touched;
};

namespace {

// The members by address, for the walk's test of every State it meets: a hash lookup touches one
// line of memory where the membership set's tree touches twenty.
using MemberSet = std::unordered_set<const File*>;

std::uint8_t triboolValue(boost::logic::tribool value)
{
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

boost::logic::tribool triboolOf(std::uint8_t value)
{
    return value == 2 ? boost::logic::tribool(boost::logic::indeterminate) : boost::logic::tribool(value == 1);
}

Format::Record toRecord(std::uint32_t number, const File& file, const std::wstring& path,
                        const FileState::Record& state)
{
    Format::Record r;
    r.number = number;
    r.id = file.id();
    r.directory = file.isDirectory();
    r.path = path;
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

// Calls visit(path text, File) for every member whose State of this side is in the side's tree,
// in path order: names compared one by one as wide strings, so a folder comes before everything
// below it. A walk of the tree from the root with each folder's children sorted by name gives
// that order directly, building each path from its parent's; computing every member's path on
// its own and sorting a million paths costs several times as much.
template <class Side, class Visit>
void forEachInPathOrder(const FileList& list, const MemberSet& members, Visit&& visit)
{
    struct Entry {
        FileState::Ptr state;
        std::wstring path;
    };
    std::vector<Entry> pending;
    const auto pushChildren = [&](const FileState::Ptr& parent, const std::wstring& parentPath) {
        std::vector<Entry> children;
        for (auto& child : parent->children())
            children.push_back(Entry{std::move(child), std::wstring()});
        for (auto& child : children) {
            const std::wstring name = child.state->name();
            child.path.reserve(parentPath.size() + 1 + name.size());
            child.path = parentPath;
            if (!parentPath.empty())
                child.path += L'/';
            child.path += name;
        }
        // The stack takes them last first, so that the first name comes out first.
        std::sort(children.begin(), children.end(), [](const Entry& a, const Entry& b) { return a.path > b.path; });
        for (auto& child : children)
            pending.push_back(std::move(child));
    };
    pushChildren(list.root()->template state<Side>(), std::wstring());
    while (!pending.empty()) {
        Entry entry = std::move(pending.back());
        pending.pop_back();
        const File::Ptr file = entry.state->file();
        // A File being created is in the tree before it is a member; it is saved next time.
        if (file && members.count(file.get()))
            visit(entry.path, file);
        pushChildren(entry.state, entry.path);
    }
}

// Writes the side's records, parents before children, into "<file>.temp" and syncs it. A record
// that cannot be built (a File locked too long) is logged and left out; a failed write throws.
template <class Side>
void saveSide(const FileList& list, const MemberSet& members, FileList::SaveIdMap& ids,
              const KoviUtils::WindowsPath& file)
{
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    Store::OutputFile out(Store::tempPath(file));
    // The buffer reaches the file in large blocks, so a failure is seen at the record that filled
    // the block, or at the end for the last block; either way the path named is the last record's.
    std::wstring lastPath;
    const auto failed = [&](const KoviUtils::CodeLocation& at) {
        return KoviUtils::MakeException(at, 0, L"Output filestream is in failed state, path '%s' ", lastPath);
    };
    forEachInPathOrder<Side>(list, members, [&](const std::wstring& path, const File::Ptr& member) {
        bool built = false;
        KoviUtils::runGuarded(site, [&] {
            const auto lock = member->readLock();
            const std::uint32_t number = ids.number(member);
            Format::appendRecord(out.buffer(), toRecord(number, *member, path, member->template state<Side>()->record()));
            built = true;
        });
        if (!built)
            return;
        lastPath = path;
        if (!out.write())
            throw failed(KOVI_HERE);
    });
    if (!out.finish())
        throw failed(KOVI_HERE);
}

// One record: the File by number, else by id, else a new one; its State of this side restored
// and placed at its path; the File entered in the list.
template <class Side>
void loadRecord(FileList& list, FileList::LoadIdMap& ids, const Format::Record& record)
{
    FileList::LoadIdMap::Entry byId;
    FileList::LoadIdMap::Entry* entry = ids.find(list, record.number, record.id, byId);
    if (!entry) {
        auto file = boost::make_shared<File>(false, record.id, record.directory, list.shared_from_this());
        file->attach();
        ids.touched.push_back(file);
        entry = &ids.files.emplace(record.number, FileList::LoadIdMap::Entry{std::move(file), false}).first->second;
    }
    const FileList::FilePtr& file = entry->file;

    const auto state = file->template state<Side>();
    const FileState::Record saved = toState(record);
    state->restore(saved);
    state->path(KoviUtils::UnixPath(record.path), KoviUtils::Timestamp::now());
    // Placing the State set its changed flags, moved time and inherited wish as for a live move;
    // the saved values hold.
    state->restore(saved);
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
    Format::Variant variant = Format::Variant::Unknown;
    std::string_view raw;
    while (input.next(raw)) {
        boost::this_thread::interruption_point();
        const std::string_view line = Format::trimLine(raw);
        // An empty line ends the records; whatever follows it is not read.
        if (line.empty())
            break;
        if (variant == Format::Variant::Unknown)
            variant = Format::variantOf(line);
        KoviUtils::runGuarded(site, [&] { loadRecord<Side>(list, ids, Format::parseRecord(line, variant)); });
    }
}

} // namespace

void FileList::save(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile)
{
    // Held to the end: no File enters or leaves while the two files are written and replaced, and
    // two saves never interleave.
    const auto lock = writeLock();
    purge();
    MemberSet members;
    members.reserve(members_.size());
    for (const auto& member : members_)
        members.insert(member.get());
    SaveIdMap ids;
    ids.numbers.reserve(members_.size());
    saveSide<Local>(*this, members, ids, localFile);
    saveSide<Remote>(*this, members, ids, remoteFile);
    Store::putInPlace(localFile, remoteFile);
}

void FileList::load(const KoviUtils::WindowsPath& localFile, const KoviUtils::WindowsPath& remoteFile)
{
    LoadIdMap ids;
    const Store::Pair files = Store::pairToLoad(localFile, remoteFile);
    loadSide<Local>(*this, ids, files.local);
    loadSide<Remote>(*this, ids, files.remote);
    // Each State was restored while the other side of its File was still missing or half placed,
    // so the File's conflict flag and the dirty sets up to the root were worked out from
    // incomplete pairs; with both sides in place they are worked out once more. The saved flags
    // are already paired, so this changes none of them.
    static const KoviUtils::CodeLocation site = KOVI_HERE;
    for (const auto& file : ids.touched)
        KoviUtils::runGuarded(site, [&] { file->reconcile(); });
    ids = LoadIdMap();
    {
        const auto lock = writeLock();
        purge();
    }
}

} // namespace Sync
