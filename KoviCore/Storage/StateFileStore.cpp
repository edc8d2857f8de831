#include "KoviCore/Storage/StateFileStore.h"

#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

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
    if (!(localExists && remoteExists)) {
        Pair last{lastPath(local), lastPath(remote)};
        if (exists(last.local) || exists(last.remote))
            return last;
    }
    return Pair{local.native(), remote.native()};
}

void putInPlace(const KoviUtils::WindowsPath& local, const KoviUtils::WindowsPath& remote)
{
    if (exists(local.native()) && exists(remote.native())) {
        keepAsLast(local);
        keepAsLast(remote);
        syncFolder(folderOf(local));
        if (folderOf(remote) != folderOf(local))
            syncFolder(folderOf(remote));
    }
    removeFile(remote.native());
    syncFolder(folderOf(remote));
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
    handle_ = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE)
        throwFailure(L"CreateFileW", path_, GetLastError(), KOVI_HERE);
    buffer_.reserve(BufferSize + BufferSize / 4);
}

OutputFile::~OutputFile()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}

bool OutputFile::flush()
{
    if (error_ != 0)
        return false;
    if (injectedFailure(L"WriteFile", path_)) {
        error_ = GetLastError();
        return false;
    }
    std::size_t done = 0;
    while (done < buffer_.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
        if (!WriteFile(handle_, buffer_.data() + done, chunk, &written, nullptr) || written == 0) {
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
    return buffer_.size() < BufferSize ? error_ == 0 : flush();
}

bool OutputFile::finish()
{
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

// ---- LineInput ---------------------------------------------------------------------------------

LineInput::LineInput(const std::wstring& path)
{
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    atEnd_ = handle_ == INVALID_HANDLE_VALUE;
}

LineInput::~LineInput()
{
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}

std::uint64_t LineInput::size() const
{
    LARGE_INTEGER size{};
    if (handle_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle_, &size) || size.QuadPart < 0)
        return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool LineInput::isOpen() const
{
    return handle_ != INVALID_HANDLE_VALUE;
}

bool LineInput::fill()
{
    if (atEnd_)
        return false;
    // Keep the unfinished line, then read behind it.
    buffer_.erase(0, begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::size_t want = std::max(BufferSize, buffer_.size());
    buffer_.resize(end_ + want);
    DWORD read = 0;
    if (!ReadFile(handle_, buffer_.data() + end_, static_cast<DWORD>(want), &read, nullptr) || read == 0)
        atEnd_ = true;
    end_ += read;
    buffer_.resize(end_);
    return read != 0;
}

bool LineInput::next(std::string_view& line)
{
    std::size_t searched = begin_;
    for (;;) {
        const std::string_view pending(buffer_.data() + searched, end_ - searched);
        const std::size_t lf = pending.find('\n');
        if (lf != std::string_view::npos) {
            line = std::string_view(buffer_.data() + begin_, searched + lf - begin_);
            begin_ = searched + lf + 1;
            return true;
        }
        searched = end_ - begin_;
        if (!fill()) {
            if (begin_ == end_)
                return false;
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);
            begin_ = end_;
            return true;
        }
        // fill() moved the pending bytes to the front.
    }
}

} // namespace Sync::StateFileStore
