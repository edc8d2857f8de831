#pragma once
// The one interface to every tree of files the system synchronises (a local folder, the folder
// pairs, the online storage, the local cache), addressed by storage paths, and to the open files
// of such a tree. The engine and the file list only ever talk to these two interfaces. Every
// implementation must be safe to call from several threads at once.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KoviCore/Storage/InputStream.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Types.h"

namespace Sync {

// The tags that select a side in the file list and the synchronisation templates.
struct Local {};
struct Remote {};

// Raised by file operations an implementation does not support.
struct ENotImplemented : std::exception {
    const char* what() const noexcept override { return "Not Implemented"; }
};

// Case-insensitive order of entry names, so names differing only in letter case are one entry.
struct iless {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// Passed through to the file and returned unchanged; every caller passes 0.
enum PosixReadOnly : int { PosixReadOnlyNone = 0 };

class Storage : public boost::enable_shared_from_this<Storage> {
public:
    // One entry of a storage.
    struct FileProps {
        std::uint64_t size = 0;
        KoviUtils::Timestamp created;
        KoviUtils::Timestamp modified;
        KoviUtils::Timestamp accessed;
        // The server's resource id; the cached storage reports the File's; empty locally.
        std::wstring id;
        // Empty on Linux (no 8.3 names).
        std::wstring shortName;
        // The root of a volume: implies directory, suppresses hidden and system.
        bool root = false;
        bool directory = false;
        bool hidden = false;
        bool readOnly = false;
        bool archive = false;
        bool system = false;
        // The remote root of a folder pair.
        bool linkRoot = false;
        bool serverReadOnly = false;
        bool immutable = false;
        // Excluded from synchronisation (the cached storage fills it from the local State).
        bool excluded = false;
        // In a folder's listing, on a storage whose names are case-sensitive: the names of the
        // entries left out of the listing for differing only in letter case from this one.
        std::vector<std::wstring> twins;

        void setCreated(const KoviUtils::Timestamp& time);
        void setModified(const KoviUtils::Timestamp& time);
        void setId(const std::wstring& value);
        // Null for a placeholder, whose content has not been downloaded yet.
        KoviUtils::Timestamp getCreated() const;
        KoviUtils::Timestamp getModified() const;
        KoviUtils::Timestamp getAccessed() const;
        // A file (not a folder) whose modified time is 1970-01-02T00:00:00.
        bool isPlaceholder() const;
        // Fills missing times: created from modified (or now), modified from created, accessed
        // from modified.
        void normalizeTimes();
    };

    // A folder's entries by name.
    using Listing = std::map<std::wstring, FileProps, iless>;

    class File;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage() = default;

    virtual std::wstring GetLocation();
    virtual std::wstring GetTypeName();
    virtual std::uint32_t GetSerialNumber();
    virtual void GetFreeSpace(std::uint64_t& total, std::uint64_t& free);
    // The storage's clock: times written to the storage come from here.
    virtual KoviUtils::Timestamp GetCurrentTime() = 0;
    // Deletes every entry of the folder, in listing order; the first failure ends it.
    void DeleteFolderContents(const KoviUtils::UnixPath& path);
    // The path in the storage's own notation, for display.
    virtual std::wstring ToStoragePath(const KoviUtils::UnixPath& path) = 0;
    // NotExists when there is no entry.
    virtual FileProps GetFileProps(const KoviUtils::UnixPath& path) = 0;
    // The folder's entries (not the folder itself).
    virtual void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) = 0;
    // A null time leaves that time unchanged.
    virtual void SetFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                              const KoviUtils::Timestamp& modified) = 0;
    virtual void SetFileAttributesW(const KoviUtils::UnixPath& path, bool readOnly, bool hidden, bool archive) = 0;
    // Sets only the last-access time, to the storage's current time.
    virtual void Touch(const KoviUtils::UnixPath& path) = 0;
    virtual bool FileObjectExists(const KoviUtils::UnixPath& path) = 0;
    // Fills the record of the new folder where the implementation can; the base leaves it as it is.
    virtual void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time, FileProps& props);
    virtual void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) = 0;
    // Deletes a file or a folder tree; a non-null time is the modified time the caller expects.
    virtual void DeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) = 0;
    // As DeleteFileObject, possibly through a recycle place first.
    virtual void SafeDeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time);
    // Forgets what the storage keeps of the times of the folder's children, so that the next
    // read of them asks the storage itself; the base keeps nothing and does nothing.
    virtual void ResetChildTimes(const KoviUtils::UnixPath& path);
    virtual void MoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                                const KoviUtils::Timestamp& newModified,
                                const KoviUtils::Timestamp& expectedModified) = 0;
    // Makes the file object only; the file opens at its Open or its first use.
    virtual boost::shared_ptr<File> OpenFileObject(const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode,
                                                   DWORD creationDisposition, PosixReadOnly posixReadOnly,
                                                   const KoviUtils::Timestamp& newModified,
                                                   const KoviUtils::Timestamp& expectedModified) = 0;
};

class Storage::File : public boost::enable_shared_from_this<Storage::File> {
public:
    File(const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
         PosixReadOnly posixReadOnly, const KoviUtils::Timestamp& newModified,
         const KoviUtils::Timestamp& expectedModified);
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File() = default;

    virtual PosixReadOnly GetPosixReadOnly();
    virtual DWORD GetShareMode();
    virtual DWORD GetDesiredAccess();
    virtual DWORD GetCreationDisposition();
    // True for CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS.
    virtual bool CanCreate();
    // True for every disposition but CREATE_NEW.
    virtual bool CanOpenExisting();
    virtual void Reset(std::uint64_t offset) = 0;
    // Truncates at the current position.
    virtual void SetEof() = 0;
    virtual std::uint64_t Offset() = 0;
    virtual std::uint64_t Filesize() = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual std::uint64_t Write(boost::shared_ptr<const InputStream> stream, Storage::FileProps& props);
    // Writes the whole stream at the position; returns the bytes written.
    virtual std::uint64_t Write(boost::shared_ptr<const InputStream> stream) = 0;
    // A stream of up to length bytes from the position.
    virtual boost::shared_ptr<const InputStream> Read(std::uint64_t length) = 0;
    virtual std::uint64_t Write(std::uint64_t offset, std::uint64_t length, const char* data);
    virtual std::uint64_t Read(std::uint64_t offset, std::uint64_t length, char* buffer);
    virtual KoviUtils::UnixPath GetPath();
    virtual boost::shared_ptr<Storage> GetStorage() = 0;
    virtual boost::shared_ptr<const InputStream> RSyncSignature() = 0;
    virtual boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) = 0;
    virtual void RSyncPatch(boost::shared_ptr<const InputStream> delta) = 0;
    // The size of the content the last RSyncPatch put in place, where the file knows it: a look
    // at the file afterwards may already find another writer's content there.
    virtual std::optional<std::uint64_t> PatchedSize();
    virtual KoviUtils::Timestamp GetExpectedModified();
    virtual void SetExpectedModified(const KoviUtils::Timestamp& time);
    virtual KoviUtils::Timestamp GetNewModified();
    virtual void SetNewModified(const KoviUtils::Timestamp& time);
    virtual Storage::FileProps GetFileProps();
    // An object through which another thread may read the file while it is written.
    virtual boost::shared_ptr<File> Concurrent();
    virtual bool isConcurrent();
    // Brings what was written through the file, and what other handles of it wrote, to the disk
    // before it returns (fsync). A file that cannot vouch for that raises; the base does.
    virtual void Flush();

protected:
    // The modified time the caller believes an existing file has; null means no check.
    KoviUtils::Timestamp expectedModified_;
    // The time stamped as the modified (and, when the open creates the file, created) time; null
    // means the storage's current time at stamping.
    KoviUtils::Timestamp newModified_;
    KoviUtils::UnixPath path_;
    DWORD desiredAccess_;
    DWORD shareMode_;
    DWORD creationDisposition_;
    PosixReadOnly posixReadOnly_;
};

} // namespace Sync
