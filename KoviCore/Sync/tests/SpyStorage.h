#pragma once
// A storage that passes every call on to a real one and notes what was read: "entry <path>" for
// the properties of one entry, "list <path>" for a folder's listing. A test hook runs before each
// read, on the reading thread, and may look at that thread, hold it or make the read fail; another
// runs before each file is opened, with the path and the creation disposition, and one before each
// move, with its source.

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KoviCore/Storage/Storage.h"
#include "Platform/Win32/Strings.h"

namespace SyncTesting {

class SpyStorage : public Sync::Storage {
public:
    using Path = KoviUtils::UnixPath;
    using Timestamp = KoviUtils::Timestamp;

    explicit SpyStorage(boost::shared_ptr<Sync::Storage> inner) : inner_(std::move(inner)) {}

    // Called with "entry" or "list" and the path before the read is passed on.
    std::function<void(const std::string& kind, const Path& path)> beforeRead;
    // The same once the storage has answered (also with a refusal), before the answer is handed
    // back: what happens here comes after the read and before its reader writes the answer down.
    std::function<void(const std::string& kind, const Path& path)> afterRead;
    std::function<void(const Path& path, DWORD disposition)> beforeOpen;
    // Given each file opened, returns the file handed out instead (itself, or one around it).
    std::function<boost::shared_ptr<File>(boost::shared_ptr<File>)> wrapOpened;
    // Called with the source before a move is passed on.
    std::function<void(const Path& source)> beforeMove;
    // Called with the destination after a move is done.
    std::function<void(const Path& destination)> afterMove;
    // Called with the path before a deletion is passed on.
    std::function<void(const Path& path)> beforeDelete;
    // Called with the path after a deletion is done.
    std::function<void(const Path& path)> afterDelete;
    // Called with the path before a change of its times is passed on.
    std::function<void(const Path& path)> beforeSetTimes;
    // Called with the path after a change of its attributes is done.
    std::function<void(const Path& path)> afterSetAttributes;
    // Called with the path after a folder is made.
    std::function<void(const Path& path)> afterCreateDirectory;

    std::vector<std::string> reads() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return reads_;
    }
    // The reads in name order, for reads that workers make in no fixed order.
    std::vector<std::string> sortedReads() const
    {
        auto all = reads();
        std::sort(all.begin(), all.end());
        return all;
    }
    std::size_t count(const std::string& read) const
    {
        const auto all = reads();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), read));
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        reads_.clear();
    }

    FileProps GetFileProps(const Path& path) override
    {
        note("entry", path);
        FileProps props;
        answered("entry", path, [&] { props = inner_->GetFileProps(path); });
        return props;
    }
    void GetFileProps(const Path& path, Listing& listing) override
    {
        note("list", path);
        answered("list", path, [&] { inner_->GetFileProps(path, listing); });
    }

    std::wstring GetLocation() override { return inner_->GetLocation(); }
    std::wstring GetTypeName() override { return inner_->GetTypeName(); }
    Timestamp GetCurrentTime() override { return inner_->GetCurrentTime(); }
    std::wstring ToStoragePath(const Path& path) override { return inner_->ToStoragePath(path); }
    void SetFileTimes(const Path& path, const Timestamp& created, const Timestamp& modified) override
    {
        if (beforeSetTimes)
            beforeSetTimes(path);
        inner_->SetFileTimes(path, created, modified);
    }
    void SetFileAttributesW(const Path& path, bool readOnly, bool hidden, bool archive) override
    {
        inner_->SetFileAttributesW(path, readOnly, hidden, archive);
        if (afterSetAttributes)
            afterSetAttributes(path);
    }
    void Touch(const Path& path) override { inner_->Touch(path); }
    bool FileObjectExists(const Path& path) override { return inner_->FileObjectExists(path); }
    using Storage::CreateDirectoryW;
    void CreateDirectoryW(const Path& path, const Timestamp& time) override
    {
        inner_->CreateDirectoryW(path, time);
        if (afterCreateDirectory)
            afterCreateDirectory(path);
    }
    void DeleteFileObject(const Path& path, const Timestamp& time) override
    {
        if (beforeDelete)
            beforeDelete(path);
        inner_->DeleteFileObject(path, time);
        if (afterDelete)
            afterDelete(path);
    }
    void MoveFileObject(const Path& source, const Path& destination, bool replace, const Timestamp& newModified,
                        const Timestamp& expectedModified) override
    {
        if (beforeMove)
            beforeMove(source);
        inner_->MoveFileObject(source, destination, replace, newModified, expectedModified);
        if (afterMove)
            afterMove(destination);
    }
    boost::shared_ptr<File> OpenFileObject(const Path& path, DWORD access, DWORD share, DWORD disposition,
                                           Sync::PosixReadOnly posixReadOnly, const Timestamp& newModified,
                                           const Timestamp& expectedModified) override
    {
        if (beforeOpen)
            beforeOpen(path, disposition);
        auto file = inner_->OpenFileObject(path, access, share, disposition, posixReadOnly, newModified, expectedModified);
        return wrapOpened ? wrapOpened(std::move(file)) : file;
    }

private:
    // Runs the read, then afterRead, whether the read returned or threw.
    template <class Read>
    void answered(const char* kind, const Path& path, Read read)
    {
        try {
            read();
        } catch (...) {
            if (afterRead)
                afterRead(kind, path);
            throw;
        }
        if (afterRead)
            afterRead(kind, path);
    }

    void note(const char* kind, const Path& path)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            reads_.push_back(std::string(kind) + " " + Platform::WideToUtf8(path.string()));
        }
        if (beforeRead)
            beforeRead(kind, path);
    }

    boost::shared_ptr<Sync::Storage> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> reads_;
};

} // namespace SyncTesting
