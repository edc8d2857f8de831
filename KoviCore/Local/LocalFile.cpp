#include "KoviCore/Local/LocalFile.h"

#include <boost/pointer_cast.hpp>

#include <algorithm>
#include <limits>
#include <memory>

#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

// One copy buffer per stream write: large enough to keep the per-write time bookkeeping (one read
// and one restore of the last-write time) small against the data.
constexpr std::uint64_t CopyBufferSize = 131072;

// The platform reads and writes take 32-bit counts; a larger request is served in part.
DWORD clampCount(std::uint64_t count)
{
    return static_cast<DWORD>(std::min<std::uint64_t>(count, std::numeric_limits<DWORD>::max()));
}

} // namespace

LocalStorage::LocalFile::LocalFile(boost::shared_ptr<LocalStorage> storage, const WindowsPath& localPath,
                                   const UnixPath& path, DWORD desiredAccess, DWORD shareMode,
                                   DWORD creationDisposition, PosixReadOnly posixReadOnly, const Timestamp& newModified,
                                   const Timestamp& expectedModified)
    : Storage::File(path, desiredAccess, shareMode, creationDisposition, posixReadOnly, newModified, expectedModified)
    , localPath_(localPath)
    , storage_(std::move(storage))
{
}

LocalStorage::LocalFile::~LocalFile()
{
    try {
        Close();
    } catch (const KoviException& e) {
        e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
    } catch (...) {
    }
}

void LocalStorage::LocalFile::fail(DWORD code, const KoviUtils::CodeLocation& at) const
{
    // A failed call that left no code still must not pass as a success.
    if (code == ERROR_SUCCESS)
        code = ERROR_INVALID_FUNCTION;
    LocalStorage::checkWin32Error(path_, UnixPath(), at, code);
    throw withLocation(EStorage::Critical(static_cast<std::int32_t>(code), path_, UnixPath(),
                                          LocalStorage::win32ErrorText(code)),
                       at);
}

void LocalStorage::LocalFile::checkModifiedTime()
{
    // Only a file that may already exist can be newer than the caller believes.
    if (expectedModified_.isNull() || !CanOpenExisting())
        return;
    Timestamp modified;
    try {
        modified = storage_->GetFileProps(path_).getModified();
    } catch (const EStorage::NotExists&) {
        return;
    }
    if (modified > expectedModified_)
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile::Open"), KOVI_HERE);
}

void LocalStorage::LocalFile::Open()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        return;
    // The check comes before the open: CREATE_ALWAYS and TRUNCATE_EXISTING would otherwise have
    // emptied a file that changed behind the caller's back before the change is noticed.
    checkModifiedTime();
    HANDLE handle = CreateFileW(localPath_.native().c_str(), desiredAccess_, shareMode_, nullptr,
                                creationDisposition_, writeThrough_ ? FILE_FLAG_WRITE_THROUGH : 0, nullptr);
    const DWORD error = GetLastError();
    if (handle == INVALID_HANDLE_VALUE)
        fail(error, KOVI_HERE);
    handle_ = handle;
    if (CanCreate() && error != ERROR_ALREADY_EXISTS) {
        SetModifiedTime(true);
        // The file was made empty a moment before the stamp. Another program that opened it in
        // between and wrote into it would have its content pass for this file's (a placeholder
        // to fill, or content in step at the stamped time), and this file's writes would go over
        // it: it is theirs, with a time of now. Looked at after the stamp: a write after the look
        // gives the file a time of its own.
        LARGE_INTEGER size;
        if (!GetFileSizeEx(handle_, &size))
            fail(GetLastError(), KOVI_HERE);
        if (size.QuadPart != 0) {
            const FILETIME now = storage_->toStorageTime(storage_->GetCurrentTime()).fileTime();
            SetFileTime(handle_, nullptr, nullptr, &now);
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
            throw withLocation(
                EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: written meanwhile"), KOVI_HERE);
        }
    }
    // A later re-open must neither create nor truncate.
    creationDisposition_ = OPEN_EXISTING;
}

void LocalStorage::LocalFile::copyContent(HANDLE from, HANDLE to, std::uint64_t& copied) const
{
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN) || !SetFilePointerEx(to, start, nullptr, FILE_BEGIN))
        fail(GetLastError(), KOVI_HERE);
    copied = 0;
    const auto buffer = std::make_unique<char[]>(CopyBufferSize);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(from, buffer.get(), static_cast<DWORD>(CopyBufferSize), &read, nullptr))
            fail(GetLastError(), KOVI_HERE);
        if (read == 0)
            break;
        DWORD written = 0;
        if (!WriteFile(to, buffer.get(), read, &written, nullptr) || written != read)
            fail(GetLastError(), KOVI_HERE);
        copied += read;
    }
    if (!SetEndOfFile(to))
        fail(GetLastError(), KOVI_HERE);
}

void LocalStorage::LocalFile::stageIfPlaceholder()
{
    if (staging_ || expectedModified_ != KoviUtils::Time19700102)
        return;
    // The copy goes in place by an exchange of names, which works within one file system only;
    // a folder on another one is written in place as before.
    const WindowsPath& tempFolder = storage_->tempFolder();
    if (!Platform::IsSameDevice(tempFolder.native(), localPath_.native()))
        return;
    FILETIME created;
    FILETIME lastWrite;
    if (!GetFileTime(handle_, &created, nullptr, &lastWrite))
        fail(GetLastError(), KOVI_HERE);
    checkNotWrittenBehind(lastWrite, KOVI_HERE);
    const std::wstring temp = Platform::MakeTempFile(tempFolder.native(), path_.leaf());
    if (temp.empty())
        fail(GetLastError(), KOVI_HERE);
    auto removeTemp = KoviUtils::MakeGuard([&temp] { DeleteFileW(temp.c_str()); });
    // Shared for deletion: the copy changes places with the placeholder while it is open.
    constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD flags = writeThrough_ ? FILE_FLAG_WRITE_THROUGH : 0;
    HANDLE copy = CreateFileW(temp.c_str(), desiredAccess_, shareAll, nullptr, TRUNCATE_EXISTING, flags, nullptr);
    if (copy == INVALID_HANDLE_VALUE)
        fail(GetLastError(), KOVI_HERE);
    auto closeCopy = KoviUtils::MakeGuard([copy] { CloseHandle(copy); });
    // What an earlier attempt wrote is where a resume goes on from.
    const std::uint64_t position = Offset();
    std::uint64_t size = 0;
    copyContent(handle_, copy, size);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(copy, at, nullptr, FILE_BEGIN) || !SetFileTime(copy, &created, nullptr, &lastWrite))
        fail(GetLastError(), KOVI_HERE);
    // The copy is private (0600) until it takes the placeholder's mode, which the user may have
    // given it; a failure leaves the private mode, which loses nothing.
    Platform::CopyPermissions(localPath_.native(), temp);
    // The placeholder stays open, as the file would while it is written, now shared for the
    // exchange (this file's own open does not count as another program's there). It is the one
    // copied when nothing wrote it in between.
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    HANDLE placeholder = CreateFileW(localPath_.native().c_str(), desiredAccess_, shareMode_ | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, flags, nullptr);
    if (placeholder == INVALID_HANDLE_VALUE)
        fail(GetLastError(), KOVI_HERE);
    auto closePlaceholder = KoviUtils::MakeGuard([placeholder] { CloseHandle(placeholder); });
    LARGE_INTEGER reopenedSize;
    if (!GetFileTime(placeholder, nullptr, nullptr, &lastWrite) || !GetFileSizeEx(placeholder, &reopenedSize))
        fail(GetLastError(), KOVI_HERE);
    checkNotWrittenBehind(lastWrite, KOVI_HERE);
    if (static_cast<std::uint64_t>(reopenedSize.QuadPart) != size)
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: written meanwhile"),
                           KOVI_HERE);
    closePlaceholder.dismiss();
    closeCopy.dismiss();
    removeTemp.dismiss();
    staging_ = Staging{WindowsPath(temp), placeholder, size, false};
    handle_ = copy;
}

void LocalStorage::LocalFile::commitStaging()
{
    // A placeholder the user renamed or deleted meanwhile is left as it is (NotExists): it is the
    // user's to write at its new name from then on, and a copy written into it through the handle
    // would go over a write of theirs that lands after the look at it, and stamp it as unfinished
    // or as the download. The attempt fails; the next one resumes from what the placeholder holds
    // where it now stands.
    putInPlace(staging_->path, staging_->placedSize, staging_->placeholder);
    CloseHandle(staging_->placeholder);
    staging_->placeholder = INVALID_HANDLE_VALUE;
    staging_.reset();
}

void LocalStorage::LocalFile::discardStaging()
{
    if (!staging_)
        return;
    const Staging staging = *staging_;
    staging_.reset();
    if (staging.placeholder != INVALID_HANDLE_VALUE)
        CloseHandle(staging.placeholder);
    if (!DeleteFileW(staging.path.native().c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        KOVI_LOG(KoviUtils::LogWarning, L"The temporary copy %s of '%s' stays: %s", staging.path.native(),
                 path_.string(), LocalStorage::win32ErrorText(GetLastError()));
}

bool LocalStorage::LocalFile::openElsewhere(HANDLE held, const WindowsPath& path) const
{
    HANDLE look = held;
    if (look == INVALID_HANDLE_VALUE) {
        // Without data access: the open meets no share mode of this process's own opens.
        constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        look = CreateFileW(path.native().c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        // What became of a file that cannot be opened shows in the look at its name.
        if (look == INVALID_HANDLE_VALUE)
            return false;
    }
    const Platform::OpenElsewhere answer = Platform::FileOpenElsewhere(look);
    if (look != held)
        CloseHandle(look);
    // Where the platform cannot tell (a file system without leases), the looks at time and size
    // are all there is, as before.
    return answer == Platform::OpenElsewhere::Yes;
}

void LocalStorage::LocalFile::putInPlace(const WindowsPath& replacement, std::uint64_t expectedSize, HANDLE held)
{
    const auto changed = [&](const Storage::FileProps& props) {
        return props.size != expectedSize || (!expectedModified_.isNull() && props.getModified() > expectedModified_);
    };
    // A write that is already there is seen before anything moves: what the user wrote never
    // leaves its place, not even until the look after the exchange sends it back (a program that
    // opened the file in between would write into the copy that goes back, and lose it).
    if (changed(storage_->localProps(localPath_, path_)))
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: written meanwhile"),
                           KOVI_HERE);
    // The file leaves its place held alone, as Windows keeps a file that is being replaced from
    // every other open. A program that holds it open may write through its descriptor at any
    // later moment, into the file that went: nothing takes its place then (the attempt fails as
    // after a write, and is made again later). One that opens it meanwhile waits for the hold, and
    // finds it where it is when the hold ends.
    HANDLE look = held;
    if (look == INVALID_HANDLE_VALUE) {
        // Without data access: the open meets no share mode of this process's own opens.
        constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        look = CreateFileW(localPath_.native().c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    }
    auto closeLook = KoviUtils::MakeGuard([look, held] {
        if (look != held && look != INVALID_HANDLE_VALUE)
            CloseHandle(look);
    });
    // (What became of a file that cannot be opened shows in the exchange.)
    const Platform::FileHeldAlone alone(look);
    if (alone.openElsewhere() == Platform::OpenElsewhere::Yes)
        throw withLocation(
            EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: held open by another program"),
            KOVI_HERE);
    const bool heldAlone = alone.openElsewhere() == Platform::OpenElsewhere::No;
    // A write between the first look and the hold: none can come after it.
    if (heldAlone && changed(storage_->localProps(localPath_, path_)))
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: written meanwhile"),
                           KOVI_HERE);
    if (!ExchangeFilesW(replacement.native().c_str(), localPath_.native().c_str(), writeThrough_)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_NOT_SAME_DEVICE)
            fail(error, KOVI_HERE);
        // Without an exchange: one replacing move after the looks (without a hold, a write or an
        // open in between is not seen).
        if (!MoveFileExW(replacement.native().c_str(), localPath_.native().c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
            fail(GetLastError(), KOVI_HERE);
        return;
    }
    const auto goBack = [&] {
        if (!ExchangeFilesW(localPath_.native().c_str(), replacement.native().c_str(), writeThrough_)
            && !MoveFileExW(replacement.native().c_str(), localPath_.native().c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            KOVI_LOG(KoviUtils::LogError, L"The file '%s', written while it was replaced, could not go back; it is %s",
                     path_.string(), replacement.native());
    };
    bool back = false;
    const wchar_t* why = L"LocalStorage::LocalFile: written meanwhile";
    if (heldAlone) {
        // Nothing can have opened what left the place, but a program that found it by its name
        // just before the exchange waits to open it. A reader may read it where it now stands; a
        // writer means the file at the name, which goes back there for it. The copy stood at the
        // name only for this moment, while it goes back.
        back = alone.writerWaits();
        why = L"LocalStorage::LocalFile: opened by another program while it was replaced";
    } else {
        // Without a hold (a file system without leases), what stood at the place is at
        // `replacement` now, a name no other program opens: once nothing else holds it (a
        // program that opened it before the exchange may still write), every write that reached
        // it shows in its time or size, and it goes back if one did. In this order: a program
        // could write and let go of it between a look at it and the look for it. A program that
        // opened the copy at the name meanwhile loses what it writes there, which only the hold
        // keeps from happening.
        try {
            back = openElsewhere(look, replacement) || changed(storage_->GetFilePropsHelper(replacement));
        } catch (const EStorage::Exception&) {
            back = true;
        }
    }
    if (back) {
        goBack();
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), why), KOVI_HERE);
    }
    if (!DeleteFileW(replacement.native().c_str()))
        KOVI_LOG(KoviUtils::LogWarning, L"The replaced copy %s of '%s' stays: %s", replacement.native(),
                 path_.string(), LocalStorage::win32ErrorText(GetLastError()));
}

void LocalStorage::LocalFile::Close()
{
    if (staging_) {
        // Part of the content: it goes in place for a later attempt to resume from, unless the
        // user wrote the placeholder meanwhile (then the part is of no use to anyone) or renamed
        // or deleted it (the next attempt resumes from what it holds).
        const bool wrote = staging_->wrote;
        auto discard = KoviUtils::MakeGuard([this] { discardStaging(); });
        if (wrote && (!writeThrough_ || FlushFileBuffers(handle_))) {
            try {
                commitStaging();
            } catch (const EStorage::Exception& e) {
                e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), KOVI_HERE));
            }
        }
    }
    if (handle_ == INVALID_HANDLE_VALUE)
        return;
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    // A failed flush is reported too: it is where a full disk or an I/O error shows up last.
    const BOOL flushed = writeThrough_ ? FlushFileBuffers(handle) : TRUE;
    const DWORD flushError = GetLastError();
    const BOOL closed = CloseHandle(handle);
    const DWORD closeError = GetLastError();
    if (!flushed)
        fail(flushError, KOVI_HERE);
    if (!closed)
        fail(closeError, KOVI_HERE);
}

void LocalStorage::LocalFile::Flush()
{
    if (handle_ == INVALID_HANDLE_VALUE)
        KOVI_THROW(EStorage::FileNotOpen(0, path_, L"LocalStorage::LocalFile::Flush"));
    if (!FlushFileBuffers(handle_))
        fail(GetLastError(), KOVI_HERE);
}

void LocalStorage::LocalFile::SetModifiedTime(bool setCreation)
{
    if (!(desiredAccess_ & FILE_WRITE_ATTRIBUTES))
        return;
    Open();
    FILETIME lastWrite{};
    if (!setCreation) {
        if (!GetFileTime(handle_, nullptr, nullptr, &lastWrite))
            fail(GetLastError(), KOVI_HERE);
        checkNotWrittenBehind(lastWrite, KOVI_HERE);
    }
    const Timestamp time = storage_->toStorageTime(newModified_.isNull() ? storage_->GetCurrentTime() : newModified_);
    const FILETIME fileTime = time.fileTime();
    // A file that bears the time already is not stamped again. The user may write it between
    // the look above and the stamp (a resumed download's placeholder, whose rest was empty, is
    // stamped with the placeholder time it has): the stamp put that time back on their content,
    // which then passed for the download's part, and the download's patch went over it.
    const bool bearsIt = !setCreation && Timestamp(lastWrite) == time;
    if (!bearsIt && !SetFileTime(handle_, setCreation ? &fileTime : nullptr, nullptr, &fileTime))
        fail(GetLastError(), KOVI_HERE);
    if (staging_ && !setCreation) {
        // The copy is complete: it takes the placeholder's place, and this file stays open on it.
        try {
            if (writeThrough_ && !FlushFileBuffers(handle_))
                fail(GetLastError(), KOVI_HERE);
            commitStaging();
        } catch (...) {
            discardStaging();
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
            throw;
        }
        // The copy carried its time into the place. Stamped again there, a write the user made
        // right after the exchange would take this time and pass for the download.
    }
    if (!newModified_.isNull())
        expectedModified_ = newModified_;
}

void LocalStorage::LocalFile::checkNotWrittenBehind(const FILETIME& lastWrite, const KoviUtils::CodeLocation& at) const
{
    // A file that this one keeps without times (an unfinished copy: a download's placeholder)
    // only gains a time when someone else writes into it, since writes through this file never
    // move its time (see Write): the user wrote there meanwhile. What it holds now is theirs:
    // writing on, or stamping this copy's time on it, would mix this copy into their content or
    // pass theirs off as this one.
    if (expectedModified_ != KoviUtils::Time19700102)
        return;
    if (storage_->fromStorageTime(Timestamp(lastWrite)) != KoviUtils::Time19700102)
        throw withLocation(EStorage::ModifiedTime(path_, UnixPath(), L"LocalStorage::LocalFile: written meanwhile"), at);
}

void LocalStorage::LocalFile::Reset(std::uint64_t offset)
{
    Open();
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN))
        fail(GetLastError(), KOVI_HERE);
}

std::uint64_t LocalStorage::LocalFile::Offset()
{
    Open();
    LARGE_INTEGER distance;
    distance.QuadPart = 0;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handle_, distance, &position, FILE_CURRENT))
        fail(GetLastError(), KOVI_HERE);
    return static_cast<std::uint64_t>(position.QuadPart);
}

std::uint64_t LocalStorage::LocalFile::Filesize()
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size))
        fail(GetLastError(), KOVI_HERE);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void LocalStorage::LocalFile::SetEof()
{
    Open();
    stageIfPlaceholder();
    if (!SetEndOfFile(handle_))
        fail(GetLastError(), KOVI_HERE);
    SetModifiedTime(false);
}

std::uint64_t LocalStorage::LocalFile::Read(char* buffer, std::uint64_t count)
{
    Open();
    DWORD read = 0;
    if (!ReadFile(handle_, buffer, clampCount(count), &read, nullptr))
        fail(GetLastError(), KOVI_HERE);
    return read;
}

std::uint64_t LocalStorage::LocalFile::Write(const char* buffer, std::uint64_t count)
{
    Open();
    stageIfPlaceholder();
    FILETIME lastWrite;
    if (!GetFileTime(handle_, nullptr, nullptr, &lastWrite))
        fail(GetLastError(), KOVI_HERE);
    checkNotWrittenBehind(lastWrite, KOVI_HERE);
    if (staging_)
        staging_->wrote = true;
    DWORD written = 0;
    const BOOL wrote = WriteFile(handle_, buffer, clampCount(count), &written, nullptr);
    const DWORD writeError = GetLastError();
    // Restored after a failed write too: part of the data may have reached the file.
    const BOOL restored = SetFileTime(handle_, nullptr, nullptr, &lastWrite);
    const DWORD restoreError = GetLastError();
    if (!wrote)
        fail(writeError, KOVI_HERE);
    if (!restored)
        fail(restoreError, KOVI_HERE);
    return written;
}

std::uint64_t LocalStorage::LocalFile::Write(boost::shared_ptr<const InputStream> stream)
{
    Open();
    const std::uint64_t size = stream->Size();
    const auto buffer = std::make_unique<char[]>(CopyBufferSize);
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t n = InputStream::readInterruptible(stream, buffer.get(), CopyBufferSize);
        if (n == 0)
            break;
        total += Write(buffer.get(), n);
    }
    // Only a complete copy carries the new time: a short or unsized stream leaves the file marked
    // as not (knowingly) up to date.
    if (total == size)
        SetModifiedTime(false);
    return total;
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::Read(std::uint64_t length)
{
    Open();
    if (length == InputStream::UnknownSize) {
        const std::uint64_t current = Offset();
        LARGE_INTEGER distance;
        distance.QuadPart = 0;
        LARGE_INTEGER end;
        // A position past the end leaves nothing to read.
        if (SetFilePointerEx(handle_, distance, &end, FILE_END))
            length = std::max<std::uint64_t>(static_cast<std::uint64_t>(end.QuadPart), current) - current;
        Reset(current);
    }
    return LocalFileStream::New(boost::static_pointer_cast<LocalFile>(shared_from_this()), length);
}

boost::shared_ptr<Storage> LocalStorage::LocalFile::GetStorage()
{
    return storage_;
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::RSyncSignature()
{
    Open();
    Reset(0);
    // The size of the content the signature describes, for the patch built from it (see
    // RSyncPatch).
    signedSize_ = Filesize();
    return RsyncSignatureInputStream::New(Read(InputStream::UnknownSize));
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::RSyncDelta(boost::shared_ptr<const InputStream> signature)
{
    Open();
    Reset(0);
    return RsyncDeltaInputStream::New(Read(InputStream::UnknownSize), std::move(signature));
}

void LocalStorage::LocalFile::RSyncPatch(boost::shared_ptr<const InputStream> delta)
{
    // Whatever happens, this file ends closed: after a failure it is unchanged, after success its
    // next use opens the new content.
    auto closeThis = KoviUtils::MakeGuard([this] { Close(); });
    boost::shared_ptr<LocalFile> temp = storage_->CreateTempFileObject(path_, newModified_);
    // A failed patch leaves nothing behind: the temporary file may be as large as this one, and
    // patches are retried.
    auto removeTemp = KoviUtils::MakeGuard([&temp, this] {
        try {
            temp->Close();
        } catch (const KoviException&) {
        }
        if (!DeleteFileW(temp->GetLocalPath().native().c_str()))
            KOVI_LOG(KoviUtils::LogWarning, L"The temporary file %s of the failed patch of '%s' stays: %s",
                     temp->GetLocalPath().native(), path_.string(), LocalStorage::win32ErrorText(GetLastError()));
    });
    Reset(0);
    patchedSize_.reset();
    // A delta made from this file's signature rebuilds the content the signature described: the
    // file must still be that content when the patch replaces it. A write between the signature
    // and the patch (the delta comes from the other side meanwhile) that stays within the whole
    // second of the expected time shows only in the size, so the size is the one signed, not
    // the one found now. A placeholder written aside is replaced as it stood when it was copied.
    std::uint64_t sizeBefore = 0;
    if (staging_) {
        sizeBefore = staging_->placedSize;
    } else if (signedSize_) {
        sizeBefore = *signedSize_;
    } else {
        try {
            sizeBefore = storage_->GetFileProps(path_).size;
        } catch (const EStorage::NotExists&) {
        }
    }
    const std::uint64_t patched = temp->Write(RsyncPatchInputStream::New(std::move(delta), shared_from_this()));
    temp->SetModifiedTime(false);
    temp->Close();
    // The patch takes the place of the placeholder, not of the copy that was written aside.
    discardStaging();
    closeThis.dismiss();
    Close();
    // The temporary file is private (0600); the patched file keeps the original's mode. A failure
    // leaves the private mode, which loses nothing.
    Platform::CopyPermissions(localPath_.native(), temp->GetLocalPath().native());
    // The patch takes a while: a change written to the file meanwhile must not be replaced. A file
    // renamed or deleted meanwhile is no longer there to replace: putting the result at its old
    // name would make a renamed file twice, or bring a deleted one back. One step: a reader sees
    // the old file or the complete new one, never a part.
    putInPlace(temp->GetLocalPath(), sizeBefore, INVALID_HANDLE_VALUE);
    removeTemp.dismiss();
    // The file on disk now carries the new time, as after any stamp: a re-open must not take it
    // for a change made behind the caller's back. Its content is no longer the signed one.
    if (!newModified_.isNull())
        expectedModified_ = newModified_;
    signedSize_.reset();
    patchedSize_ = patched;
}

std::optional<std::uint64_t> LocalStorage::LocalFile::PatchedSize()
{
    return patchedSize_;
}

boost::shared_ptr<Storage::File> LocalStorage::LocalFile::Concurrent()
{
    return Concurrent::New(boost::static_pointer_cast<LocalFile>(shared_from_this()));
}

// --- LocalFileStream ---

LocalStorage::LocalFile::LocalFileStream::LocalFileStream(boost::shared_ptr<LocalFile> file, std::uint64_t size)
    : InputStream(size), file_(std::move(file))
{
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::LocalFileStream::New(boost::shared_ptr<LocalFile> file,
                                                                                  std::uint64_t size)
{
    return boost::shared_ptr<const InputStream>(new LocalFileStream(std::move(file), size));
}

std::uint64_t LocalStorage::LocalFile::LocalFileStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    return file_->Read(buffer, count);
}

} // namespace Sync
