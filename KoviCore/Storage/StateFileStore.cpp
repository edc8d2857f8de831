/*
 * Swaps a newly saved pair of state files in for the current pair, and reads state files back as
 * raw bytes. A save fills one OutputFile per temp path, calls finish() on both and only then
 * putInPlace, which takes the remote file away first and brings it back last, so that a half-done
 * swap shows as a missing file. pairToLoad looks for exactly that sign when the list is loaded. On
 * the saving side a failed call ends in an exception or in a false result with lastError(), while
 * readWhole just returns fewer bytes. The failure hook is process-wide, and the threads writing
 * the two files may both consult it.
 */
#include "KoviCore/Storage/StateFileStore.h"

#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FileLinks.h"
#include "Platform/Win32/Files.h"

namespace Sync::StateFileStore {

namespace {

// Large enough that a million records cost a few hundred system calls, small enough not to
// matter beside the list itself.
constexpr std::size_t BufferSize = 1 << 20;

boost::mutex hookMutex;
FailureHook failureHook;

// True when a test wants this call to fail; the last error is then set as a real failure would.
bool injectedFailure(std::wstring_view call, const std::wstring& path)
{
    // The hook is copied under the mutex and called after its release, so a hook may itself call
    // setFailureHook without deadlocking, and a slow one does not hold up the other writing
    // thread.
    FailureHook hook;
    {
        std::lock_guard<boost::mutex> guard(hookMutex);
        hook = failureHook;
    }
    if (hook && hook(call, path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return true;
    }
    return false;
}

[[noreturn]] void throwFailure(std::wstring_view call, const std::wstring& path, DWORD code, const KoviUtils::CodeLocation& at)
{
    throw KoviUtils::MakeException(at, static_cast<std::int32_t>(code), L"State files: %s failed on '%s' (error %d)",
                                   std::wstring(call), path, static_cast<int>(code));
}

bool exists(const std::wstring& path)
{
    // A directory of that name, or a path whose attributes cannot be read, counts as no file.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring folderOf(const KoviUtils::WindowsPath& file)
{
    return file.parent().native();
}

// Removes a file; a missing one is fine.
void removeFile(const std::wstring& path)
{
    if (injectedFailure(L"DeleteFileW", path))
        throwFailure(L"DeleteFileW", path, GetLastError(), KOVI_HERE);
    if (!DeleteFileW(path.c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            throwFailure(L"DeleteFileW", path, code, KOVI_HERE);
    }
}

void copyFile(const std::wstring& from, const std::wstring& to)
{
    if (injectedFailure(L"CopyFile", to))
        throwFailure(L"CopyFile", to, GetLastError(), KOVI_HERE);
    HANDLE source = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE)
        throwFailure(L"CopyFile", from, GetLastError(), KOVI_HERE);
    std::unique_ptr<void, BOOL (*)(HANDLE)> sourceGuard(source, CloseHandle);
    OutputFile copy(to);
    for (;;) {
        // Each block is read straight into the tail of the output buffer, which is grown by 1 MiB
        // and then cut back to what arrived. With a 1.5 MiB file the first read fills 1 MiB and
        // write() flushes it, the next 0.5 MiB stays buffered, the read of 0 bytes ends the loop,
        // and finish() writes the rest.
        std::string& buffer = copy.buffer();
        const std::size_t used = buffer.size();
        buffer.resize(used + BufferSize);
        DWORD read = 0;
        if (!ReadFile(source, buffer.data() + used, static_cast<DWORD>(BufferSize), &read, nullptr))
            throwFailure(L"CopyFile", from, GetLastError(), KOVI_HERE);
        buffer.resize(used + read);
        if (read == 0)
            break;
        if (!copy.write())
            throwFailure(L"CopyFile", to, copy.lastError(), KOVI_HERE);
    }
    if (!copy.finish())
        throwFailure(L"CopyFile", to, copy.lastError(), KOVI_HERE);
}

// Makes "<file>.last" hold the current content of the file.
void keepAsLast(const KoviUtils::WindowsPath& file)
{
    const std::wstring last = lastPath(file);
    // CreateHardLinkW fails when the new name exists, so the old ".last" has to go first. The link
    // shares its data with the current file, which must therefore be replaced by a rename and
    // never rewritten in place, or ".last" would change with it.
    removeFile(last);
    if (injectedFailure(L"CreateHardLinkW", last) || !CreateHardLinkW(last.c_str(), file.native().c_str(), nullptr)) {
        // File systems without hard links (FAT) get a copy.
        copyFile(file.native(), last);
    }
}

void replaceWith(const std::wstring& from, const KoviUtils::WindowsPath& to)
{
    if (injectedFailure(L"MoveFileExW", to.native())
        || !MoveFileExW(from.c_str(), to.native().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throwFailure(L"MoveFileExW", to.native(), GetLastError(), KOVI_HERE);
}

void syncFolder(const std::wstring& folder)
{
    if (!Platform::SyncFolder(folder))
        throwFailure(L"SyncFolder", folder, GetLastError(), KOVI_HERE);
}

} // namespace

std::wstring tempPath(const KoviUtils::WindowsPath& file)
{
    return file.native() + L".temp";
}

std::wstring lastPath(const KoviUtils::WindowsPath& file)
{
    return file.native() + L".last";
}

Pair pairToLoad(const KoviUtils::WindowsPath& local, const KoviUtils::WindowsPath& remote)
{
    const bool localExists = exists(local.native());
    const bool remoteExists = exists(remote.native());
    // After a stop between the two renames, the new local file stands without a remote one and the
    // ".last" pair is chosen. One ".last" file is enough for that choice; without any, the current
    // names are returned even if nothing is there.
    if (!(localExists && remoteExists)) {
        Pair last{lastPath(local), lastPath(remote)};
        if (exists(last.local) || exists(last.remote))
            return last;
    }
    return Pair{local.native(), remote.native()};
}

void putInPlace(const KoviUtils::WindowsPath& local, const KoviUtils::WindowsPath& remote)
{
    // An incomplete current pair means an earlier swap was cut short, and ".last" may then be the
    // only complete state. It is left alone in that case, since renewing it from half a pair would
    // destroy it.
    if (exists(local.native()) && exists(remote.native())) {
        keepAsLast(local);
        keepAsLast(remote);
        // The ".last" names must be on disk before the remote file is removed, because from then
        // on the loader depends on them.
        syncFolder(folderOf(local));
        if (folderOf(remote) != folderOf(local))
            syncFolder(folderOf(remote));
    }
    removeFile(remote.native());
    syncFolder(folderOf(remote));
    // Local goes first: the return of the remote file completes the pair. In the opposite order a
    // new remote file could stand beside the old local one and pass for a whole pair.
    replaceWith(tempPath(local), local);
    replaceWith(tempPath(remote), remote);
}

void setFailureHook(FailureHook hook)
{
    std::lock_guard<boost::mutex> guard(hookMutex);
    failureHook = std::move(hook);
}

// ---- OutputFile --------------------------------------------------------------------------------

OutputFile::OutputFile(std::wstring path) : path_(std::move(path))
{
    // CREATE_ALWAYS empties a temp file left by an interrupted save, so none of its old records
    // survive.
    handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        throwFailure(L"CreateFileW", path_, GetLastError(), KOVI_HERE);
    // The spare quarter lets the append that crosses the 1 MiB mark usually fit without a
    // reallocation.
    buffer_.reserve(BufferSize + BufferSize / 4);
}

OutputFile::~OutputFile()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}

bool OutputFile::flush()
{
    // The first error sticks: later calls write nothing more, so no block can follow a gap in the
    // file.
    if (error_ != 0)
        return false;
    if (injectedFailure(L"WriteFile", path_)) {
        error_ = GetLastError();
        return false;
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so a larger buffer goes out in chunks of at most 1 GiB,
        // and the loop also carries on after a partial write.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
        if (!WriteFile(handle_, buffer_.data() + done, chunk, &written, nullptr) || written == 0) {
            // A write that reports success but takes no bytes may leave no error code. One is
            // supplied, because error_ == 0 means that nothing has failed.
            error_ = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_PROTECT;
            return false;
        }
        done += written;
    }
    buffer_.clear();
    return true;
}

bool OutputFile::write()
{
    // Below 1 MiB nothing is written and only an earlier error is reported, so true does not mean
    // the bytes have reached the file.
    return buffer_.size() < BufferSize ? error_ == 0 : flush();
}

bool OutputFile::finish()
{
    // Writes the remainder whatever its size, since write() leaves a tail below 1 MiB in the
    // buffer.
    if (!flush())
        return false;
    if (!FlushFileBuffers(handle_) || !CloseHandle(handle_)) {
        error_ = GetLastError();
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    }
    handle_ = INVALID_HANDLE_VALUE;
    return true;
}

// ---- Reading ---------------------------------------------------------------------------------

namespace {

// Reads `size` bytes from `offset` into `into` with positioned reads, which leave the handle to
// other threads; the count read, less on a failure or an early end.
std::size_t readPart(HANDLE handle, std::uint64_t offset, char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at;
        // The 64-bit position is split into two halves: 5 GiB gives Offset 1073741824 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD read = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, BufferSize * 64));
        if (!ReadFile(handle, into + done, ask, &read, &at) || read == 0)
            break;
        done += read;
    }
    return done;
}

} // namespace

FileBytes readWhole(const std::wstring& path, unsigned threads)
{
    FileBytes bytes;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return bytes;
    const std::unique_ptr<void, decltype(&CloseHandle)> closer(handle, &CloseHandle);
    LARGE_INTEGER size{};
    // An empty file, or one whose size cannot be read, gives null data and size 0.
    if (!GetFileSizeEx(handle, &size) || size.QuadPart <= 0)
        return bytes;
    const std::size_t total = static_cast<std::size_t>(size.QuadPart);
    // Left uninitialised: the reads fill it, and the threads touch its pages for the first time
    // each in its own part.
    bytes.data.reset(new char[total]);
    // Parts of at least 8 MiB: below that a thread costs more than it saves.
    constexpr std::size_t LeastPart = BufferSize * 8;
    // A 20 MiB file with 4 threads allowed gives 20 / 8 = 2 parts of 10 MiB. Zero threads count as
    // one, which keeps the upper bound of the clamp from falling below the lower.
    const std::size_t parts = std::clamp<std::size_t>(total / LeastPart, 1, std::max(threads, 1u));
    const std::size_t partSize = (total + parts - 1) / parts;
    std::vector<std::size_t> read(parts, 0);
    const auto readOne = [&](std::size_t part) {
        const std::size_t begin = part * partSize;
        read[part] = readPart(handle, begin, bytes.data.get() + begin, std::min(partSize, total - begin));
    };
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
        // If no further thread can be started, the calling thread reads that part itself.
        try {
            helpers.emplace_back(readOne, part);
        } catch (const std::system_error&) {
            readOne(part);
        }
    }
    readOne(0);
    for (auto& helper : helpers)
        helper.join();
    // Counting stops at the first short part, because bytes after a gap are not contiguous: if
    // part 0 of two 10 MiB parts yields 4 MiB, size is 4 MiB even when part 1 was read in full.
    for (std::size_t part = 0; part < parts; ++part) {
        bytes.size += read[part];
        if (read[part] != std::min(partSize, total - part * partSize))
            break;
    }
    return bytes;
}

} // namespace Sync::StateFileStore
