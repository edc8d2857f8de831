/*
 * Runs a file list in memory, with two map-backed storages and no disk access. FakeList::make
 * comes first, because it builds the root File and gives the list the shared ownership that the
 * File helpers rely on. Tests then place Files through local, remote or both, fill the storages
 * with put, and read back what was recorded through eventsOf and dirtySignalsFor. Each class has
 * its own mutex over its records, and the test callbacks run outside it so they can call back into
 * the fakes.
 */
#pragma once
// A small stand-in for the file list and its storages, so that Files and States are tested on
// their own: it keeps a root File, records what the Files report to their list, and answers the
// exclusion and caching questions with settings the test chooses.

#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileListHooks.h"
#include "KoviCore/Storage/StorageErrors.h"

#include <boost/make_shared.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace FileTestFakes {

using Sync::File;
using Sync::FileState;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

// Ten million units make one second on top of a fixed base, so T(1) is 130'000'000'010'000'000 and
// T(0) is still not zero. Larger arguments give later times, which lets tests order events with
// small numbers.
inline Timestamp T(std::uint64_t seconds)
{
    return Timestamp::fromUInt64(seconds * 10'000'000ull + 130'000'000'000'000'000ull);
}

// Entries by path; everything but the lookups isCached makes is refused.
class FakeStorage : public Sync::Storage {
public:
    KoviUtils::Timestamp GetCurrentTime() override { return now; }
    std::wstring ToStoragePath(const UnixPath& path) override { return path.string(); }
    FileProps GetFileProps(const UnixPath& path) override
    {
        FileProps props;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Counted before the lookup, so reads that end in NotExists are included.
            ++propsReads;
            auto found = entries.find(path.string());
            // With vanishBeforeRead set, an entry can be reported by FileObjectExists and still
            // fail here, as if it were deleted between the two calls.
            if (found == entries.end() || vanishBeforeRead)
                KOVI_THROW(Sync::EStorage::NotExists(0, path, UnixPath(), L"fake"));
            props = found->second;
        }
        // What happens elsewhere between this read and the caller's use of its answer.
        if (afterPropsRead)
            afterPropsRead();
        return props;
    }
    void GetFileProps(const UnixPath&, Listing&) override { throw Sync::ENotImplemented(); }
    void SetFileTimes(const UnixPath&, const Timestamp&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void SetFileAttributesW(const UnixPath&, bool, bool, bool) override { throw Sync::ENotImplemented(); }
    void Touch(const UnixPath&) override { throw Sync::ENotImplemented(); }
    bool FileObjectExists(const UnixPath& path) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Queries that then fail through failQueries count as well.
        ++existsQueries;
        if (failQueries)
            throw KoviException(L"storage offline");
        return entries.count(path.string()) != 0;
    }
    void CreateDirectoryW(const UnixPath&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void DeleteFileObject(const UnixPath&, const Timestamp&) override { throw Sync::ENotImplemented(); }
    void MoveFileObject(const UnixPath&, const UnixPath&, bool, const Timestamp&, const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }
    boost::shared_ptr<File> OpenFileObject(const UnixPath&, DWORD, DWORD, DWORD, Sync::PosixReadOnly, const Timestamp&,
                                           const Timestamp&) override
    {
        throw Sync::ENotImplemented();
    }

    // Replaces any earlier entry at the path, leaving props other than size and modified at their
    // defaults. The key must be spelled as UnixPath::string() returns it, or lookups will miss it.
    void put(const std::wstring& path, std::uint64_t size, Timestamp modified = T(1))
    {
        std::lock_guard<std::mutex> guard(mutex);
        FileProps props;
        props.size = size;
        props.modified = modified;
        entries[path] = props;
    }

    std::mutex mutex;
    std::map<std::wstring, FileProps> entries;
    // With the default modification time of T(1), entries appear 4999 seconds old.
    Timestamp now = T(5000);
    int existsQueries = 0;
    int propsReads = 0;
    bool failQueries = false;
    bool vanishBeforeRead = false;
    std::function<void()> afterPropsRead;
};

class FakeList : public Sync::FileListHooks, public boost::enable_shared_from_this<FakeList> {
public:
    static boost::shared_ptr<FakeList> make()
    {
        auto list = boost::make_shared<FakeList>();
        // The root takes a shared pointer to the list, which does not exist while the list's
        // constructor runs; hence this factory.
        list->root_ = boost::make_shared<File>(true, L"", true, list);
        list->root_->attach();
        return list;
    }

    boost::shared_ptr<Sync::Storage> localStorage() const override { return localStore; }
    boost::shared_ptr<Sync::Storage> remoteStorage() const override { return remoteStore; }
    boost::shared_ptr<File> root() const override { return root_; }
    boost::logic::tribool excludeOverride() const override { return exclusionSetting; }
    // A hidden State, a State excluded by itself, or an exact name match is enough. The answer
    // does not depend on exclusionSetting, and a parent's name is not looked at.
    bool isExcluded(const FileState::Ptr& state) override
    {
        if (excludeHidden && state->hidden())
            return true;
        if (state->excluded())
            return true;
        return excludedNames.count(state->name()) != 0;
    }
    bool cachedByDefault(const FileState::Ptr&) override { return cacheByDefault; }
    void add(const File::Ptr& file) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (file->isRoot())
            return;
        members.insert(file);
        const std::wstring id = file->id();
        // An empty id is not indexed, and a second File with the same id takes over the entry
        // while both stay in members.
        if (!id.empty())
            ids[id] = file;
    }
    void remove(const File::Ptr& file) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        members.erase(file);
        // Searches by File instead of by its current id, so entries are found even if the id
        // changed after add. An id since taken over by another File keeps its entry.
        for (auto it = ids.begin(); it != ids.end();) {
            if (it->second == file)
                it = ids.erase(it);
            else
                ++it;
        }
    }
    void notifyDirtyChanged(const File::Ptr& file) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        dirtySignals.push_back(file);
    }
    void updateFilterCache(const FileState::Ptr& state) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            events.emplace_back('u', state);
        }
        if (onUpdate)
            onUpdate(state);
    }
    void removeFromFilterCache(const FileState::Ptr& state) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.emplace_back('r', state);
    }

    // A new File of one side, placed as the file list places a newly found entry.
    template <class Side>
    File::Ptr add(const std::wstring& path, bool directory = false, Timestamp modified = T(1),
                  const std::wstring& id = L"", std::uint64_t size = 0)
    {
        // shared_from_this needs a list already owned by a shared pointer, as one from make is.
        auto file = boost::make_shared<File>(false, id, directory, shared_from_this());
        // Held until return, so the File is attached, initialised and listed under one write lock.
        // The list's mutex is taken inside it, in the order File first, then list.
        auto lock = file->writeLock();
        file->attach();
        file->state<Side>()->init(modified, UnixPath(path), modified, size);
        add(file);
        return file;
    }
    File::Ptr local(const std::wstring& path, bool directory = false, Timestamp modified = T(1))
    {
        return add<Sync::Local>(path, directory, modified);
    }
    File::Ptr remote(const std::wstring& path, bool directory = false, Timestamp modified = T(1),
                     const std::wstring& id = L"")
    {
        return add<Sync::Remote>(path, directory, modified, id);
    }

    // A File with both States in the tree at the path, as after a completed sync.
    File::Ptr both(const std::wstring& path, bool directory = false, Timestamp modified = T(1))
    {
        auto file = remote(path, directory, modified);
        // The lock taken inside remote has ended by now, so it is taken anew. The File is already
        // a member, and filling its second State needs no further add.
        auto lock = file->writeLock();
        file->local()->init(modified, UnixPath(path), modified, 0);
        return file;
    }

    // Lets go of every File and State the records hold.
    void forget()
    {
        std::lock_guard<std::mutex> guard(mutex);
        dirtySignals.clear();
        events.clear();
    }

    // The filter-cache events ('u' update, 'r' removal) of the File's States, in order.
    std::string eventsOf(const File::Ptr& file)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::string result;
        for (const auto& e : events)
            if (e.second->file() == file)
                result += e.first;
        return result;
    }

    int dirtySignalsFor(const File::Ptr& file)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& f : dirtySignals)
            n += f == file;
        return n;
    }

    // Guards members, ids, dirtySignals and events. The settings are read without it, so choose
    // them before other threads use the list.
    std::mutex mutex;
    boost::shared_ptr<FakeStorage> localStore = boost::make_shared<FakeStorage>();
    boost::shared_ptr<FakeStorage> remoteStore = boost::make_shared<FakeStorage>();
    File::Ptr root_;
    boost::logic::tribool exclusionSetting = boost::logic::indeterminate;
    bool excludeHidden = true;
    bool cacheByDefault = false;
    std::set<std::wstring> excludedNames;
    std::set<File::Ptr> members;
    std::map<std::wstring, File::Ptr> ids;
    std::vector<File::Ptr> dirtySignals;
    std::vector<std::pair<char, FileState::Ptr>> events;
    // Runs after each update event, outside the list's mutex: the File is free then, as other
    // threads find it.
    std::function<void(const FileState::Ptr&)> onUpdate;
};

} // namespace FileTestFakes
