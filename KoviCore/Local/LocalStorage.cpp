#include "KoviCore/Local/LocalStorage.h"

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "KoviCore/Local/LocalFile.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

constexpr DWORD ErrorBadPathname = 161;
constexpr mode_t StoreFolderMode = 0700;

const FILETIME* optionalTime(const Timestamp& time)
{
    return time.isNull() ? nullptr : &time.fileTime();
}

// The path of an entry when only its local path is known (errors of the path-based helpers).
UnixPath shownPath(const WindowsPath& local)
{
    return UnixPath(local);
}

[[noreturn]] void refuseName(const UnixPath& path)
{
    KOVI_THROW(EStorage::AccessDenied(ERROR_INVALID_NAME, path, UnixPath(),
                                      L"The path holds a name that is not allowed in the storage"));
}

} // namespace

// ---- Construction -------------------------------------------------------------------------------

LocalStorage::LocalStorage(const WindowsPath& root)
{
    // A store folder given relative (or with a drive or server name) would land wherever the
    // working folder happens to be.
    if (root.root_directory().empty() || !root.root_name().empty())
        KOVI_THROW(EStorage::NotExists(ErrorBadPathname, UnixPath(root), UnixPath(),
                                       L"The store folder must be an absolute path"));
    rootPath = canonicalPath(root);
    cacheFolder_ = canonicalPath(rootPath / KoviUtils::RootFolderPath.string());
    recycleFolder_ = canonicalPath(rootPath / KoviUtils::RecycleFolderPath.string());
    tempFolder_ = canonicalPath(rootPath / KoviUtils::TempFolderPath.string());

    CreateDirectories();
    GetVolumeInformationW();
    // Read after the folders exist: the mount table is searched for the folder itself.
    timeFloor = isFatFileSystem(volumeFileSystemName(rootPath)) ? KoviUtils::Time19800102 : KoviUtils::Time19700102;

    std::wstring module(1024, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length > 0 && length < module.size()) {
        module.resize(length);
        recycleHelperPath = (WindowsPath(module).parent() / L"Rubbo").native();
    } else {
        recycleHelperPath = L"Rubbo";
    }
}

LocalStorage::~LocalStorage() = default;

void LocalStorage::CreateDirectories()
{
    auto create = [](const WindowsPath& folder) {
        const int result = Platform::CreateDirectoryTree(folder.native(), StoreFolderMode);
        if (result != static_cast<int>(ERROR_SUCCESS) && result != static_cast<int>(ERROR_ALREADY_EXISTS))
            checkWin32Error(static_cast<DWORD>(result), UnixPath(), UnixPath());
    };
    create(cacheFolder_);
    create(recycleFolder_);
    // Patches that never finished (a crash, a stop) left their temporary files, each perhaps as large
    // as the file patched. Then an empty temporary folder goes and is made afresh; one still holding
    // something the store did not name stays as it is.
    removeLeftoverTempFiles();
    KoviUtils::swallowExceptions([&] { deleteLocalEntry(tempFolder_, UnixPath(L"temp"), true, true); });
    create(tempFolder_);
}

void LocalStorage::removeLeftoverTempFiles()
{
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((tempFolder_ / L"*").native().c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::wstring> leftovers;
    {
        auto closeFind = KoviUtils::MakeGuard([find] { ::FindClose(find); });
        do {
            // Links and special files are never listed; a folder is never one of ours.
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && Platform::IsTempFileName(data.name))
                leftovers.push_back(data.name);
        } while (::FindNextFileW(find, &data));
    }
    for (const std::wstring& name : leftovers) {
        const WindowsPath file = tempFolder_ / name;
        if (::DeleteFileW(file.native().c_str()))
            KOVI_LOG(KoviUtils::LogInfo, L"Removed the leftover temporary file %s", file.native());
        else
            KOVI_LOG(KoviUtils::LogWarning, L"The leftover temporary file %s stays: %s", file.native(),
                     win32ErrorText(GetLastError()));
    }
}

void LocalStorage::GetVolumeInformationW()
{
    Platform::VolumeInfo info;
    if (!Platform::GetVolumeInfo(cacheFolder_.native(), info))
        KOVI_THROW(EStorage::Critical(static_cast<std::int32_t>(GetLastError()), shownPath(cacheFolder_), UnixPath(),
                                      L"Could not retrieve volume information"));
    // Linux volumes carry no label: the mount point names the volume for the user.
    volumeName = info.mountPoint;
    fileSystemName = info.fileSystemName;
    volumeSerial = info.serial;
}

std::wstring LocalStorage::volumeFileSystemName(const WindowsPath& path)
{
    return Platform::VolumeFileSystemName(path.native());
}

bool LocalStorage::isFatFileSystem(const std::wstring& name)
{
    std::wstring lower = name;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower == L"vfat" || lower == L"msdos" || lower == L"fat" || lower == L"fat32";
}

WindowsPath LocalStorage::canonicalPath(const WindowsPath& path)
{
    return WindowsPath(Platform::CanonicalPath(path.native()));
}

// ---- Folders and path mapping ---------------------------------------------------------------

WindowsPath LocalStorage::GetRootPath() const
{
    return rootPath;
}

void LocalStorage::FlushVolume()
{
    const std::string root = Platform::WideToUtf8(rootPath.native());
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::syncfs(fd) != 0)
            error = errno;
        ::close(fd);
    }
    if (error != 0)
        KOVI_THROW(EStorage::Critical(static_cast<std::int32_t>(Platform::Win32ErrorFromErrno(error)), UnixPath(),
                                      UnixPath(), L"The cache's volume could not be written to disk"));
}

std::wstring LocalStorage::GetFileSystemName()
{
    return volumeFileSystemName(rootPath);
}

WindowsPath LocalStorage::mapBelow(const WindowsPath& folder, const UnixPath& path) const
{
    for (const std::wstring& element : path.elements())
        if (!IsSafePathElement(element))
            refuseName(path);
    WindowsPath joined = folder;
    joined /= path.string();
    WindowsPath result = canonicalPath(joined);
    // The element check already keeps the path below the folder; this holds it whatever the path
    // model makes of a name.
    const std::int32_t relation = KoviUtils::ComparePaths(folder, result, LocalPathsCaseSensitive);
    if (relation != 1 && relation != 2)
        refuseName(path);
    return result;
}

WindowsPath LocalStorage::ToCachePath(const UnixPath& path)
{
    return mapBelow(cacheFolder_, path);
}

WindowsPath LocalStorage::ToRecyclePath(const UnixPath& path)
{
    return mapBelow(recycleFolder_, path);
}

WindowsPath LocalStorage::ToTempPath(const UnixPath& path)
{
    return mapBelow(tempFolder_, path);
}

WindowsPath LocalStorage::stateFilePath(const std::wstring& name) const
{
    if (!IsSafePathElement(name))
        refuseName(UnixPath(name));
    return rootPath / name;
}

std::wstring LocalStorage::ToStoragePath(const UnixPath& path)
{
    return ToCachePath(path).native();
}

bool LocalStorage::IsUnderRoot(const WindowsPath& path)
{
    const std::int32_t relation = KoviUtils::ComparePaths(canonicalPath(path), rootPath, LocalPathsCaseSensitive);
    return relation == 1 || relation == 3;
}

std::wstring LocalStorage::GetRelativePath(const WindowsPath& path)
{
    // Canonical first, so that "root/../state.local" is not taken for a path below the cache.
    const WindowsPath local = canonicalPath(path);
    if (KoviUtils::ComparePaths(cacheFolder_, local, LocalPathsCaseSensitive) == 2) {
        const std::vector<std::wstring> folder = cacheFolder_.elements();
        const std::vector<std::wstring> elements = local.elements();
        std::wstring relative;
        for (std::size_t i = folder.size(); i < elements.size(); ++i) {
            // Such a name would read as another storage path (the model drops "x:" and turns '\'
            // into '/'): it has no storage path.
            if (!IsStorableName(elements[i]))
                KOVI_THROW(EStorage::NotExists(ERROR_INVALID_NAME, shownPath(local), UnixPath(),
                                               L"Name cannot be stored"));
            if (!relative.empty())
                relative += L'/';
            relative += elements[i];
        }
        return UnixPath(relative).string();
    }
    KOVI_THROW(EStorage::NotExists(0, shownPath(local), UnixPath(), L"Not a symbolic path"));
}

// ---- Volume ---------------------------------------------------------------------------------

std::wstring LocalStorage::GetLocation()
{
    return volumeName;
}

std::wstring LocalStorage::GetTypeName()
{
    return fileSystemName;
}

std::uint32_t LocalStorage::GetSerialNumber()
{
    return volumeSerial;
}

void LocalStorage::GetFreeSpace(std::uint64_t& total, std::uint64_t& free)
{
    ULARGE_INTEGER available{};
    ULARGE_INTEGER size{};
    if (!::GetDiskFreeSpaceExW(rootPath.native().c_str(), &available, &size, nullptr)) {
        total = 0;
        free = 0;
        return;
    }
    total = size.QuadPart;
    free = available.QuadPart;
}

Timestamp LocalStorage::GetCurrentTime()
{
    return Timestamp::now();
}

Timestamp LocalStorage::toStorageTime(const Timestamp& time) const
{
    return time == KoviUtils::Time19700102 ? timeFloor : time;
}

Timestamp LocalStorage::fromStorageTime(const Timestamp& time) const
{
    // Only where the floor replaced the minimal time: elsewhere a file really dated 1980-01-02
    // would be taken for a placeholder.
    return timeFloor == KoviUtils::Time19800102 && time == KoviUtils::Time19800102 ? KoviUtils::Time19700102 : time;
}

// ---- Entries --------------------------------------------------------------------------------

DWORD LocalStorage::GetFileAttributesHelper(const WindowsPath& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.native().c_str(), GetFileExInfoStandard, &data))
        return INVALID_FILE_ATTRIBUTES;
    return data.dwFileAttributes;
}

bool LocalStorage::localEntryExists(const WindowsPath& path)
{
    return ::GetFileAttributesW(path.native().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool LocalStorage::FileObjectExists(const UnixPath& path)
{
    return localEntryExists(ToCachePath(path));
}

Storage::FileProps LocalStorage::GetFileProps(const UnixPath& path)
{
    return localProps(ToCachePath(path), path);
}

void LocalStorage::GetFileProps(const UnixPath& path, Listing& listing)
{
    localListing(ToCachePath(path), path, listing);
}

// The helpers know an entry only by its place on disk, and name that place in their failures. A
// caller of the storage takes a failure's paths for paths of the storage: the engine reads both
// sides again at them. A download into a folder the user had just deleted failed so, and the
// user's folder on disk, read as a path of the online storage, went to the server as one look
// per folder of the disk, each answered as not found.
Storage::FileProps LocalStorage::localProps(const WindowsPath& local, const UnixPath& shown)
{
    try {
        return GetFilePropsHelper(local);
    } catch (EStorage::Exception& error) {
        error.sourcePath = shown;
        throw;
    }
}

void LocalStorage::localListing(const WindowsPath& folder, const UnixPath& shown, Listing& listing)
{
    try {
        GetFilePropsHelper(folder, listing);
    } catch (EStorage::Exception& error) {
        error.sourcePath = shown;
        throw;
    }
}

Storage::FileProps LocalStorage::GetFilePropsHelper(const WindowsPath& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.native().c_str(), GetFileExInfoStandard, &data))
        checkWin32Error(GetLastError(), shownPath(path));
    FileProps props;
    props.root = Platform::IsVolumeRoot(path.native());
    const DWORD attributes = data.dwFileAttributes;
    props.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) || props.root;
    props.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    props.hidden = !props.root && (attributes & FILE_ATTRIBUTE_HIDDEN);
    props.archive = attributes & FILE_ATTRIBUTE_ARCHIVE;
    props.system = !props.root && (attributes & FILE_ATTRIBUTE_SYSTEM);
    if (!props.directory)
        props.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    props.created = fromStorageTime(Timestamp(data.ftCreationTime));
    props.modified = fromStorageTime(Timestamp(data.ftLastWriteTime));
    props.accessed = fromStorageTime(Timestamp(data.ftLastAccessTime));
    return props;
}

void LocalStorage::GetFilePropsHelper(const WindowsPath& folder, Listing& listing)
{
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder / L"*").native().c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        checkWin32Error(GetLastError(), shownPath(folder));

    std::vector<WIN32_FIND_DATAW> entries;
    {
        auto closeFind = KoviUtils::MakeGuard([find] { ::FindClose(find); });
        do {
            if (data.name != L"." && data.name != L"..")
                entries.push_back(data);
        } while (::FindNextFileW(find, &data));
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES)
            KOVI_LOG(KoviUtils::LogWarning, L"Listing of %s stopped early: %s", folder.native(),
                     win32ErrorText(error));
    }

    // Byte order decides which of two names differing only in case is kept, whatever order the
    // directory gives.
    std::sort(entries.begin(), entries.end(),
              [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) { return a.name < b.name; });
    for (const WIN32_FIND_DATAW& entry : entries) {
        const WindowsPath full = folder / entry.name;
        if (!IsStorableName(entry.name)) {
            KOVI_LOG(KoviUtils::LogWarning, L"Skipping %s: the name cannot be stored", full.native());
            continue;
        }
        // The store (state files, recycle and temporary folders, the cache itself) never takes
        // part in a listing of a folder that contains it.
        if (KoviUtils::ComparePaths(full, rootPath, LocalPathsCaseSensitive) == 1)
            continue;
        FileProps props;
        const DWORD attributes = entry.dwFileAttributes;
        props.directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
        props.readOnly = attributes & FILE_ATTRIBUTE_READONLY;
        props.hidden = attributes & FILE_ATTRIBUTE_HIDDEN;
        props.archive = attributes & FILE_ATTRIBUTE_ARCHIVE;
        props.system = attributes & FILE_ATTRIBUTE_SYSTEM;
        props.size = (std::uint64_t(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        props.shortName = entry.cAlternateFileName;
        props.created = fromStorageTime(Timestamp(entry.ftCreationTime));
        props.modified = fromStorageTime(Timestamp(entry.ftLastWriteTime));
        props.accessed = fromStorageTime(Timestamp(entry.ftLastAccessTime));
        const auto [position, inserted] = listing.emplace(entry.name, props);
        if (!inserted) {
            KOVI_LOG(KoviUtils::LogWarning, L"Skipping %s: its name differs only in case from %s", full.native(),
                     (folder / position->first).native());
            position->second.twins.push_back(entry.name);
        }
    }
}

void LocalStorage::SetFileAttributesW(const UnixPath& path, bool readOnly, bool hidden, bool archive)
{
    const WindowsPath local = ToCachePath(path);
    const DWORD current = GetFileAttributesHelper(local);
    if (current == INVALID_FILE_ATTRIBUTES)
        checkWin32Error(GetLastError(), path);
    auto withBit = [](DWORD attributes, DWORD bit, bool on) { return on ? attributes | bit : attributes & ~bit; };
    DWORD attributes = withBit(current, FILE_ATTRIBUTE_READONLY, readOnly);
    attributes = withBit(attributes, FILE_ATTRIBUTE_HIDDEN, hidden);
    attributes = withBit(attributes, FILE_ATTRIBUTE_ARCHIVE, archive);
    if (!::SetFileAttributesW(local.native().c_str(), attributes)) {
        const DWORD error = GetLastError();
        // Volume roots refuse attribute changes; that is no failure of the storage.
        if (!Platform::IsVolumeRoot(local.native()))
            checkWin32Error(error, path);
    }
}

void LocalStorage::SetFileTimesHelper(const UnixPath& path, const Timestamp& creation, const Timestamp& lastAccess,
                                      const Timestamp& lastWrite)
{
    const WindowsPath local = ToCachePath(path);
    const Timestamp created = toStorageTime(creation);
    const Timestamp accessed = toStorageTime(lastAccess);
    const Timestamp written = toStorageTime(lastWrite);
    if (!Platform::SetFileTimesByPath(local.native(), optionalTime(created), optionalTime(accessed),
                                      optionalTime(written))) {
        const DWORD error = GetLastError();
        if (!Platform::IsVolumeRoot(local.native()))
            checkWin32Error(error, path);
    }
}

void LocalStorage::SetFileTimes(const UnixPath& path, const Timestamp& created, const Timestamp& modified)
{
    SetFileTimesHelper(path, created, Timestamp(), modified);
}

void LocalStorage::Touch(const UnixPath& path)
{
    SetFileTimesHelper(path, Timestamp(), GetCurrentTime(), Timestamp());
}

bool LocalStorage::makesMissingParents(const UnixPath&)
{
    return true;
}

void LocalStorage::CreateDirectoryW(const UnixPath& path, const Timestamp& time)
{
    KoviUtils::swallowExceptions([&] {
        const UnixPath parent = path.parent();
        if (!parent.empty() && makesMissingParents(path) && !FileObjectExists(parent))
            CreateDirectoryW(parent, time);
    });
    if (!::CreateDirectoryW(ToCachePath(path).native().c_str(), nullptr))
        checkWin32Error(GetLastError(), path);
    if (!time.isNull())
        SetFileTimesHelper(path, time, Timestamp(), time);
}

// ---- Delete and move ------------------------------------------------------------------------

bool LocalStorage::traverse(const UnixPath& path, const UnixPath& secondPath, const TraverseCallback& callback,
                            bool afterChildren)
{
    if (!afterChildren && !callback(path, secondPath))
        return false;
    Listing listing;
    try {
        GetFileProps(path, listing);
    } catch (const EStorage::NotExists&) {
    } catch (const EStorage::NotDirectory&) {
    }
    for (const auto& entry : listing) {
        UnixPath child = path / entry.first;
        child.normalize();
        UnixPath secondChild = secondPath / entry.first;
        secondChild.normalize();
        traverse(child, secondChild, callback, afterChildren);
    }
    return afterChildren ? callback(path, secondPath) : true;
}

Timestamp LocalStorage::modifiedForCheck(const UnixPath& path)
{
    return GetFileProps(path).getModified();
}

void LocalStorage::deleteLocalEntry(const WindowsPath& local, const UnixPath& shown, bool deleteFiles,
                                    bool deleteFolders)
{
    const DWORD attributes = GetFileAttributesHelper(local);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        checkWin32Error(GetLastError(), shown);
    if ((attributes & FILE_ATTRIBUTE_READONLY) &&
        !::SetFileAttributesW(local.native().c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
        checkWin32Error(GetLastError(), shown);
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (folder ? !deleteFolders : !deleteFiles)
        return;
    auto remove = [&] {
        return folder ? ::RemoveDirectoryW(local.native().c_str()) : ::DeleteFileW(local.native().c_str());
    };
    if (remove())
        return;
    DWORD error = GetLastError();
    // Windows deletes an entry of a read-only folder; POSIX needs the folder's write bit. Lift it
    // for this one removal and put it back.
    if (error == ERROR_ACCESS_DENIED) {
        const WindowsPath parent = local.parent();
        const DWORD parentAttributes = GetFileAttributesHelper(parent);
        if (parentAttributes != INVALID_FILE_ATTRIBUTES && (parentAttributes & FILE_ATTRIBUTE_READONLY) &&
            ::SetFileAttributesW(parent.native().c_str(), parentAttributes & ~FILE_ATTRIBUTE_READONLY)) {
            const bool removed = remove();
            error = GetLastError();
            ::SetFileAttributesW(parent.native().c_str(), parentAttributes);
            if (removed)
                return;
        }
    }
    checkWin32Error(error, shown);
}

bool LocalStorage::DeleteFileHelper(const UnixPath& path, const UnixPath& /*secondPath*/, bool deleteFiles,
                                    bool deleteFolders)
{
    deleteLocalEntry(ToCachePath(path), path, deleteFiles, deleteFolders);
    return false;
}

void LocalStorage::DeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    if (path.empty())
        return;
    if (!time.isNull() && modifiedForCheck(path) > time)
        KOVI_THROW(EStorage::ModifiedTime(path, UnixPath(), L"LocalStorage::DeleteFileObject"));
    traverse(
        path, path,
        [this](const UnixPath& entry, const UnixPath& second) { return DeleteFileHelper(entry, second, true, true); },
        true);
}

bool LocalStorage::MoveFileHelper(const UnixPath& source, const UnixPath& destination, bool replace,
                                  bool allowOtherVolume)
{
    const WindowsPath from = ToCachePath(source);
    const WindowsPath to = ToCachePath(destination);
    const DWORD sourceAttributes = GetFileAttributesHelper(from);
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES)
        checkWin32Error(GetLastError(), source, destination);
    if (from == to)
        return false;

    // A rename that only changes letter case is no collision on a volume that ignores case, where
    // both names are one entry. On Linux a name differing in case is usually a distinct file: it
    // is never overwritten unless replace says so.
    bool caseOnlyRename = false;
    if (GetFileAttributesHelper(to) != INVALID_FILE_ATTRIBUTES) {
        caseOnlyRename = KoviUtils::ComparePaths(from, to, false) == 1 && Platform::SameFile(from.native(), to.native());
        if (!replace && !caseOnlyRename)
            KOVI_THROW(EStorage::Exists(0, source, destination, L"from LocalStorage::MoveFileHelper"));
    }

    if (!allowOtherVolume && !Platform::IsSameDevice(from.native(), to.parent().native()))
        KOVI_THROW(EStorage::DifferentDrive());

    DWORD flags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    if (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (::MoveFileExW(from.native().c_str(), to.native().c_str(), flags))
            return false;
        const DWORD error = GetLastError();
        if (replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
            return true;
        checkWin32Error(error, source, destination);
        return false;
    }
    if (replace || caseOnlyRename)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (!::MoveFileExW(from.native().c_str(), to.native().c_str(), flags))
        checkWin32Error(GetLastError(), source, destination);
    return false;
}

void LocalStorage::MoveFileObject(const UnixPath& source, const UnixPath& destination, bool replace,
                                  const Timestamp& newModified, const Timestamp& expectedModified)
{
    if (!expectedModified.isNull() && modifiedForCheck(source) > expectedModified)
        KOVI_THROW(EStorage::ModifiedTime(source, destination, L"LocalStorage::MoveFileObject"));

    // Decided before the move: afterwards a case-only rename on a case-insensitive volume leaves
    // the source name reaching the moved entry, which the clean-up must not delete.
    const WindowsPath from = ToCachePath(source);
    const WindowsPath to = ToCachePath(destination);
    const bool sameEntry =
        from == to || (KoviUtils::ComparePaths(from, to, false) == 1 && Platform::SameFile(from.native(), to.native()));

    bool merged = false;
    traverse(
        source, destination,
        [this, replace, &source, &merged](const UnixPath& entry, const UnixPath& target) {
            const bool merge = MoveFileHelper(entry, target, replace, false);
            if (entry == source)
                merged = merge;
            return merge;
        },
        false);

    // What a merge left of the source tree. A move in one step leaves nothing there: whatever
    // stands at the old name now was put there since (a user writing the old name just after the
    // rename) and is not the move's to delete.
    if (merged && !sameEntry)
        KoviUtils::swallowExceptions([&] { DeleteFileObject(source, Timestamp()); });

    if (!newModified.isNull())
        SetFileTimesHelper(destination, Timestamp(), Timestamp(), newModified);
}

// ---- Files ----------------------------------------------------------------------------------

boost::shared_ptr<Storage::File> LocalStorage::OpenFileObject(const UnixPath& path, DWORD desiredAccess,
                                                              DWORD shareMode, DWORD creationDisposition,
                                                              PosixReadOnly posixReadOnly,
                                                              const Timestamp& newModified,
                                                              const Timestamp& expectedModified)
{
    return boost::make_shared<LocalFile>(self(), ToCachePath(path), path, desiredAccess, shareMode,
                                         creationDisposition, posixReadOnly, newModified, expectedModified);
}

boost::shared_ptr<LocalStorage::LocalFile> LocalStorage::CreateTempFileObject(const UnixPath& path,
                                                                              const Timestamp& newModified)
{
    const std::wstring temp = Platform::MakeTempFile(tempFolder_.native(), path.leaf());
    if (temp.empty())
        checkWin32Error(GetLastError(), path);
    return boost::make_shared<LocalFile>(self(), WindowsPath(temp), path, FILE_ALL_ACCESS, 0, CREATE_ALWAYS,
                                         PosixReadOnlyNone, newModified, Timestamp());
}

boost::shared_ptr<LocalStorage> LocalStorage::self()
{
    return boost::static_pointer_cast<LocalStorage>(shared_from_this());
}

} // namespace Sync
