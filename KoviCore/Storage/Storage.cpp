/*
 * Supplies the shared default behaviour behind the storage and open-file interfaces, leaving the
 * real work to pure virtual calls that each implementation provides. Defaults either return
 * neutral values, forward to a simpler overload, or raise when a silent answer would mislead. The
 * offset-based reads and writes are built from Reset followed by the stream calls, so they move
 * the file's one position. File records keep their three times filled in through their setters,
 * while their getters hide the times of placeholders.
 */
#include "KoviCore/Storage/Storage.h"

#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

#include <algorithm>

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;

bool iless::operator()(const std::wstring& a, const std::wstring& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return Platform::FoldCase(x) < Platform::FoldCase(y);
    });
}

// --- FileProps ---

void Storage::FileProps::setCreated(const Timestamp& time)
{
    created = time;
    // Runs after the assignment, so a null argument is replaced at once. On an empty record,
    // setting created to 10:00 also makes modified and accessed 10:00; a later setModified of
    // 11:00 changes modified alone.
    normalizeTimes();
}

void Storage::FileProps::setModified(const Timestamp& time)
{
    modified = time;
    normalizeTimes();
}

void Storage::FileProps::setId(const std::wstring& value)
{
    id = value;
}

Timestamp Storage::FileProps::getCreated() const
{
    // Only the getter hides the time; the field keeps its value, and isPlaceholder needs the raw
    // modified field to recognise the marker.
    return isPlaceholder() ? Timestamp() : created;
}

Timestamp Storage::FileProps::getModified() const
{
    return isPlaceholder() ? Timestamp() : modified;
}

Timestamp Storage::FileProps::getAccessed() const
{
    return accessed;
}

bool Storage::FileProps::isPlaceholder() const
{
    return !directory && modified == KoviUtils::Time19700102;
}

void Storage::FileProps::normalizeTimes()
{
    // Created must be settled first: when both are null it takes the current time once and
    // modified then copies it, so the two are equal.
    if (created.isNull())
        created = modified.isNull() ? Timestamp::now() : modified;
    if (modified.isNull())
        modified = created;
    if (accessed.isNull())
        accessed = modified;
}

// --- Storage ---

std::wstring Storage::GetLocation()
{
    return {};
}

std::wstring Storage::GetTypeName()
{
    return {};
}

std::uint32_t Storage::GetSerialNumber()
{
    return 0;
}

void Storage::GetFreeSpace(std::uint64_t& total, std::uint64_t& free)
{
    total = 0;
    free = 0;
}

void Storage::DeleteFolderContents(const UnixPath& path)
{
    Listing listing;
    // The listing is filled before anything is deleted, so the loop walks its own copy of the
    // entries while the folder changes.
    GetFileProps(path, listing);
    for (const auto& entry : listing) {
        UnixPath child = path / entry.first;
        child.normalize();
        // The null time means no modified time is expected of the child.
        DeleteFileObject(child, Timestamp());
    }
}

void Storage::CreateDirectoryW(const UnixPath& path, const Timestamp& time, FileProps& /*props*/)
{
    CreateDirectoryW(path, time);
}

void Storage::SafeDeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    DeleteFileObject(path, time);
}

void Storage::ResetChildTimes(const UnixPath&) {}

// --- File ---

Storage::File::File(const UnixPath& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
                    PosixReadOnly posixReadOnly, const Timestamp& newModified, const Timestamp& expectedModified)
    : expectedModified_(expectedModified)
    , newModified_(newModified)
    , path_(path)
    , desiredAccess_(desiredAccess)
    , shareMode_(shareMode)
    , creationDisposition_(creationDisposition)
    , posixReadOnly_(posixReadOnly)
{
}

PosixReadOnly Storage::File::GetPosixReadOnly()
{
    return posixReadOnly_;
}

DWORD Storage::File::GetShareMode()
{
    return shareMode_;
}

DWORD Storage::File::GetDesiredAccess()
{
    return desiredAccess_;
}

DWORD Storage::File::GetCreationDisposition()
{
    return creationDisposition_;
}

bool Storage::File::CanCreate()
{
    return creationDisposition_ == CREATE_NEW || creationDisposition_ == CREATE_ALWAYS ||
           creationDisposition_ == OPEN_ALWAYS;
}

bool Storage::File::CanOpenExisting()
{
    return creationDisposition_ != CREATE_NEW;
}

std::uint64_t Storage::File::Write(boost::shared_ptr<const InputStream> stream, Storage::FileProps& /*props*/)
{
    return Write(std::move(stream));
}

std::uint64_t Storage::File::Write(std::uint64_t offset, std::uint64_t length, const char* data)
{
    // The stream overload writes at the current position, so the position must be set first.
    Reset(offset);
    return Write(BufferStream::New(data, length));
}

std::uint64_t Storage::File::Read(std::uint64_t offset, std::uint64_t length, char* buffer)
{
    Reset(offset);
    boost::shared_ptr<const InputStream> stream = Read(length);
    std::uint64_t copied = 0;
    // One read may return fewer bytes than asked. With length 10 and reads of 4, 4 and 0, the loop
    // ends with 8, so callers must check the result for a short read.
    while (copied < length) {
        const std::uint64_t n = InputStream::readInterruptible(stream, buffer + copied, length - copied);
        if (n == 0)
            break;
        copied += n;
    }
    return copied;
}

UnixPath Storage::File::GetPath()
{
    return path_;
}

Timestamp Storage::File::GetExpectedModified()
{
    return expectedModified_;
}

void Storage::File::SetExpectedModified(const Timestamp& time)
{
    expectedModified_ = time;
}

Timestamp Storage::File::GetNewModified()
{
    return newModified_;
}

void Storage::File::SetNewModified(const Timestamp& time)
{
    newModified_ = time;
}

Storage::FileProps Storage::File::GetFileProps()
{
    // Looks the entry up by path through the storage, so it raises if the storage finds no entry
    // there.
    return GetStorage()->GetFileProps(GetPath());
}

boost::shared_ptr<Storage::File> Storage::File::Concurrent()
{
    // Requires that a shared_ptr already owns this file.
    return shared_from_this();
}

bool Storage::File::isConcurrent()
{
    return false;
}

std::optional<std::uint64_t> Storage::File::PatchedSize()
{
    return std::nullopt;
}

void Storage::File::Flush()
{
    KOVI_THROW(EStorage::Critical(0, GetPath(), UnixPath(), L"Storage::File::Flush - not supported"));
}

} // namespace Sync
