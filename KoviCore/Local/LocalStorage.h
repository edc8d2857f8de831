#pragma once
// The storage over a local folder. Storage paths map onto POSIX paths below the store's cache
// folder; every operation is carried out with the Win32-named file calls of Platform/ and every
// failure is reported as a Sync::EStorage member through one error mapping (checkWin32Error).
//
// Store layout below the root folder (all created 0700):
//   root/     the cache folder: every storage path maps below it
//   recycle/  the storage's own flat recycle folder ("Copy N of name")
//   temp/     temporary files (rsync patches); those left behind go when the storage starts
// and, beside them, the state files ("state.local", "state.remote", ...) reached through
// stateFilePath. Storage paths never reach these: a storage path with a "." or ".." element or a
// control character is refused (AccessDenied, ERROR_INVALID_NAME) and every mapped path is
// checked to stay below its folder.
//
// The class holds no lock; the members are written by the constructor (and setRecycleHelperPath
// before the storage is shared) only.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <string>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"
#include "Platform/Win32/Types.h"

namespace Sync {

class LocalStorage : public Storage {
public:
    class LocalFile;

    // The root is the store folder: an absolute POSIX path. Creates the store folders, reads the
    // volume identity and fixes the time floor. NotExists (ERROR_BAD_PATHNAME) for a root that is
    // not absolute, the mapped error when a store folder cannot be created.
    explicit LocalStorage(const KoviUtils::WindowsPath& root);
    ~LocalStorage() override;

    // Mount point (or mount source) of the volume holding the cache folder.
    std::wstring GetLocation() override;
    // File-system type ("ext4", "vfat", ...), read at construction.
    std::wstring GetTypeName() override;
    std::uint32_t GetSerialNumber() override;
    // Zeros when the volume cannot be queried.
    void GetFreeSpace(std::uint64_t& total, std::uint64_t& free) override;
    KoviUtils::Timestamp GetCurrentTime() override;
    // The native (POSIX) form of ToCachePath, for display.
    std::wstring ToStoragePath(const KoviUtils::UnixPath& path) override;
    FileProps GetFileProps(const KoviUtils::UnixPath& path) override;
    void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) override;
    // A null time leaves that time unchanged; the last-access time is never changed.
    void SetFileTimes(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& created,
                      const KoviUtils::Timestamp& modified) override;
    void SetFileAttributesW(const KoviUtils::UnixPath& path, bool readOnly, bool hidden, bool archive) override;
    void Touch(const KoviUtils::UnixPath& path) override;
    bool FileObjectExists(const KoviUtils::UnixPath& path) override;
    using Storage::CreateDirectoryW;
    // Creates missing parents too; a set time becomes the folder's created and modified time.
    void CreateDirectoryW(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // The empty path (the cache folder) is never deleted.
    void DeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // Recycle bin through the helper, then the own recycle folder, then a final delete.
    // Defined with the recycling code (Recycling.cpp).
    void SafeDeleteFileObject(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time) override;
    // A folder onto an existing folder with replace merges entry by entry.
    void MoveFileObject(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination, bool replace,
                        const KoviUtils::Timestamp& newModified,
                        const KoviUtils::Timestamp& expectedModified) override;
    // A LocalFile over ToCachePath(path); nothing is opened yet.
    boost::shared_ptr<File> OpenFileObject(const KoviUtils::UnixPath& path, DWORD desiredAccess, DWORD shareMode,
                                           DWORD creationDisposition, PosixReadOnly posixReadOnly,
                                           const KoviUtils::Timestamp& newModified,
                                           const KoviUtils::Timestamp& expectedModified) override;

    // Path mapping: the folder joined with the storage path, in canonical form. Refuses (see the
    // top of this file) a path that could leave the folder.
    virtual KoviUtils::WindowsPath ToCachePath(const KoviUtils::UnixPath& path);
    virtual KoviUtils::WindowsPath ToRecyclePath(const KoviUtils::UnixPath& path);
    virtual KoviUtils::WindowsPath ToTempPath(const KoviUtils::UnixPath& path);
    // The entries of a local folder. Symbolic links, FIFOs, sockets and devices are never listed;
    // names that cannot exist in the storage are skipped with a warning; of two names differing
    // only in case the first in byte order is kept; the store folder itself is never listed.
    virtual void GetFilePropsHelper(const KoviUtils::WindowsPath& folder, Listing& listing);
    virtual FileProps GetFilePropsHelper(const KoviUtils::WindowsPath& path);
    // True only when a folder met an existing folder with replace: the caller merges its entries.
    virtual bool MoveFileHelper(const KoviUtils::UnixPath& source, const KoviUtils::UnixPath& destination,
                                bool replace, bool allowOtherVolume);
    // Deletes one entry (a folder only when empty), clearing read-only first. Always false.
    virtual bool DeleteFileHelper(const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                                  bool deleteFiles, bool deleteFolders);
    virtual void SetFileTimesHelper(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& creation,
                                    const KoviUtils::Timestamp& lastAccess, const KoviUtils::Timestamp& lastWrite);
    // INVALID_FILE_ATTRIBUTES (GetLastError set) when the attributes cannot be read.
    virtual DWORD GetFileAttributesHelper(const KoviUtils::WindowsPath& path);

    // An empty file with a unique name (Platform::MakeTempFile, 0600) in the temporary folder,
    // named after the first three characters of the path's last element; the file reports `path`
    // as its own, with access FILE_ALL_ACCESS, no sharing, CREATE_ALWAYS and the given new modified
    // time.
    boost::shared_ptr<LocalFile> CreateTempFileObject(const KoviUtils::UnixPath& path,
                                                      const KoviUtils::Timestamp& newModified);

    KoviUtils::WindowsPath GetRootPath() const;
    // Writes everything the root's volume holds in memory to the disk (syncfs). Throws
    // EStorage::Critical when the volume reports a failure.
    void FlushVolume();
    // Read afresh from the volume; empty when it cannot be read.
    std::wstring GetFileSystemName();
    // The root folder itself or a path below it (exact comparison).
    bool IsUnderRoot(const KoviUtils::WindowsPath& path);
    // The storage path of a local path strictly below the cache folder; NotExists "Not a symbolic
    // path" otherwise (the cache folder itself included).
    std::wstring GetRelativePath(const KoviUtils::WindowsPath& path);

    // The store's folders, in canonical form.
    const KoviUtils::WindowsPath& cacheFolder() const { return cacheFolder_; }
    const KoviUtils::WindowsPath& recycleFolder() const { return recycleFolder_; }
    const KoviUtils::WindowsPath& tempFolder() const { return tempFolder_; }
    // A file beside the store folders ("state.local", "state.remote.temp", "xattributes", ...).
    // The name must be one plain element: AccessDenied (ERROR_INVALID_NAME) otherwise.
    KoviUtils::WindowsPath stateFilePath(const std::wstring& name) const;

    // The earliest time the volume stores: 1980-01-02 on FAT volumes, else 1970-01-02.
    KoviUtils::Timestamp getTimeFloor() const { return timeFloor; }
    // The program's minimal time (1970-01-02) is written as the floor and the floor read back as
    // the minimal time, so it survives a FAT volume; a null time is never adjusted.
    KoviUtils::Timestamp toStorageTime(const KoviUtils::Timestamp& time) const;
    KoviUtils::Timestamp fromStorageTime(const KoviUtils::Timestamp& time) const;

    // The recycle helper program (by default "Rubbo" beside the running program).
    const std::wstring& getRecycleHelperPath() const { return recycleHelperPath; }
    // Only before the storage is shared (deployment overrides and tests).
    void setRecycleHelperPath(const std::wstring& path) { recycleHelperPath = path; }

    // Raises the Sync::EStorage member for a Win32 error code, stamped with the caller's site:
    //   2, 3, 67, 161 NotExists; 5, 1346 AccessDenied; 6 FileNotOpen (first path only);
    //   17 DifferentDrive; 32, 33, 108, 167 FileLocked; 80, 183 Exists; 112 NoSpace;
    //   267 NotDirectory; any other Critical.
    // Code 0 raises nothing. The description is win32ErrorText(code) when none is given.
    static void checkWin32Error(DWORD code, const KoviUtils::UnixPath& path,
                                const KoviUtils::UnixPath& secondPath = KoviUtils::UnixPath(),
                                const std::wstring& description = std::wstring(),
                                const std::source_location& at = std::source_location::current());
    // As above, with the site given and codes that raise nothing.
    static void checkWin32Error(const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                                const KoviUtils::CodeLocation& site, DWORD code,
                                std::initializer_list<DWORD> accepted = {});
    // The system's text for a Win32 code without a trailing line break; empty for 0,
    // "Unspecified Error" when the code has no text.
    static std::wstring win32ErrorText(DWORD code);

    // The file-system type of the volume holding the path (through the injectable volume probe);
    // empty when it cannot be read.
    static std::wstring volumeFileSystemName(const KoviUtils::WindowsPath& path);
    // vfat, msdos or fat (any case).
    static bool isFatFileSystem(const std::wstring& fileSystemName);
    // Lexical: absolute against the working folder, "." and ".." resolved, no link resolved,
    // existence not required, trailing dots and blanks kept.
    static KoviUtils::WindowsPath canonicalPath(const KoviUtils::WindowsPath& path);

protected:
    using TraverseCallback = std::function<bool(const KoviUtils::UnixPath&, const KoviUtils::UnixPath&)>;

    // The recursive walk of delete and move: the callback before the children (a false result
    // skips them) or after them; a file or a vanished path has no children.
    bool traverse(const KoviUtils::UnixPath& path, const KoviUtils::UnixPath& secondPath,
                  const TraverseCallback& callback, bool afterChildren);

    // The modified time a guard compares: null for a placeholder file (1970-01-02).
    KoviUtils::Timestamp modifiedForCheck(const KoviUtils::UnixPath& path);

    // True when the local path names an existing entry (never follows a symbolic link).
    static bool localEntryExists(const KoviUtils::WindowsPath& path);

    // Whether a folder made at the path brings its missing parent folders along (CreateDirectoryW).
    virtual bool makesMissingParents(const KoviUtils::UnixPath& path);

    // Recycling steps (defined with the recycling code).
    void windowsRecycleFile(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time);
    void varqoRecycleFile(const KoviUtils::UnixPath& path, const KoviUtils::Timestamp& time);

    KoviUtils::WindowsPath rootPath;
    std::wstring recycleHelperPath;
    std::wstring volumeName;
    std::wstring fileSystemName;
    std::uint32_t volumeSerial = 0;
    KoviUtils::Timestamp timeFloor = KoviUtils::Time19700102;

private:
    boost::shared_ptr<LocalStorage> self();
    void CreateDirectories();
    // Removes the files of the temporary folder that bear the names CreateTempFileObject gives.
    void removeLeftoverTempFiles();
    void GetVolumeInformationW();
    // `folder` joined with the storage path, refused when it could leave the folder.
    KoviUtils::WindowsPath mapBelow(const KoviUtils::WindowsPath& folder, const KoviUtils::UnixPath& path) const;
    // Deletes one local entry, as DeleteFileHelper does; `shown` names it in errors.
    void deleteLocalEntry(const KoviUtils::WindowsPath& local, const KoviUtils::UnixPath& shown, bool deleteFiles,
                          bool deleteFolders);
    // GetFilePropsHelper of both forms, a failure naming the entry by `shown`, its storage path.
    FileProps localProps(const KoviUtils::WindowsPath& local, const KoviUtils::UnixPath& shown);
    void localListing(const KoviUtils::WindowsPath& folder, const KoviUtils::UnixPath& shown, Listing& listing);

    KoviUtils::WindowsPath cacheFolder_;
    KoviUtils::WindowsPath recycleFolder_;
    KoviUtils::WindowsPath tempFolder_;
};

} // namespace Sync
