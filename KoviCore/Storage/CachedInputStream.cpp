/*
 * Gives a stream of unknown size a known one by copying it whole before anyone reads it. New()
 * hands back a source that knows its size and wraps the others; the constructor then drains the
 * source through fill(), which keeps the bytes in memory_ and moves them to a temporary file once
 * they pass MemoryLimit. Afterwards at most one of memory_ and file_ is set, and ReadImpl serves
 * from that one.
 */
#include "KoviCore/Storage/CachedInputStream.h"

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A short copy would otherwise be uploaded as the whole content.
[[noreturn]] void raiseSpillError(DWORD code, const std::wstring& name, const wchar_t* what)
{
    const std::wstring description = std::wstring(what) + L" the temporary copy of a stream: " + name;
    // Codes for a full disk or an exhausted quota become NoSpace, so callers can tell them from
    // other failures, which are Critical.
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_NOT_ENOUGH_QUOTA)
        KOVI_THROW(Sync::EStorage::NoSpace(static_cast<std::int32_t>(code), {}, {}, description));
    KOVI_THROW(Sync::EStorage::Critical(static_cast<std::int32_t>(code), {}, {}, description));
}

} // namespace

// The spill file, open for reading and writing; closing it deletes it, whichever way the stream
// ends (also when the copy is abandoned half-way).
class CachedInputStream::SpillFile {
public:
    SpillFile(HANDLE handle, std::wstring name) : handle_(handle), name_(std::move(name)) {}
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    ~SpillFile()
    {
        // The file was opened without sharing, so it has to be closed before it can be deleted.
        CloseHandle(handle_);
        DeleteFileW(name_.c_str());
    }

    void write(const char* data, std::uint64_t count)
    {
        while (count > 0) {
            // WriteFile takes a 32-bit count, so large blocks go in pieces of at most 1 GiB; the
            // loop also continues after a partial write.
            const DWORD piece = static_cast<DWORD>(std::min<std::uint64_t>(count, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(handle_, data, piece, &written, nullptr))
                raiseSpillError(GetLastError(), name_, L"Writing");
            data += written;
            count -= written;
        }
    }

    void rewind()
    {
        if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            raiseSpillError(GetLastError(), name_, L"Rewinding");
    }

    std::uint64_t read(char* buffer, std::uint64_t count)
    {
        DWORD got = 0;
        if (!ReadFile(handle_, buffer, static_cast<DWORD>(std::min<std::uint64_t>(count, 1u << 30)), &got, nullptr))
            raiseSpillError(GetLastError(), name_, L"Reading");
        return got;
    }

private:
    HANDLE handle_;
    std::wstring name_;
};

CachedInputStream::CachedInputStream(boost::shared_ptr<const InputStream> source) : InputStream(), source_(std::move(source))
{
    // If this throws, the members already built are destroyed, and a spill file is deleted with
    // them.
    fill();
}

// Defined here because SpillFile is a complete type only in this file.
CachedInputStream::~CachedInputStream() = default;

boost::shared_ptr<const InputStream> CachedInputStream::New(boost::shared_ptr<const InputStream> source)
{
    if (source->Size() != UnknownSize)
        return source;
    return boost::shared_ptr<const InputStream>(new CachedInputStream(std::move(source)));
}

void CachedInputStream::fill()
{
    std::uint64_t stored = 0;
    bool spillTried = false;
    std::vector<char> work(ChunkSize);
    std::uint64_t n = readInterruptible(*source_, work.data(), ChunkSize);
    while (n != 0) {
        if (!memory_ && !file_) {
            // Created with the first bytes, so an empty source leaves both stores unset and size_
            // at 0.
            memory_ = std::make_unique<std::string>();
        } else if (!spillTried && stored > MemoryLimit) {
            // Tried once: if no temporary file can be had, the rest stays in memory. The test
            // precedes hold(), so memory can exceed the limit by the last chunk.
            spillTried = true;
            spill();
        }
        hold(work.data(), n);
        stored += n;
        n = readInterruptible(*source_, work.data(), ChunkSize);
    }
    if (file_)
        file_->rewind();
    size_ = stored;
}

bool CachedInputStream::spill()
{
    const std::wstring name = Platform::MakeTempFile(Platform::TempFolder(), SpillPrefix);
    if (name.empty())
        return false;
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // MakeTempFile has already created the file, so it is removed when it cannot be opened.
        DeleteFileW(name.c_str());
        return false;
    }
    auto file = std::make_unique<SpillFile>(handle, name);
    file->write(memory_->data(), memory_->size());
    // Taken over after the copy succeeded; until then memory_ still holds everything.
    file_ = std::move(file);
    memory_.reset();
    return true;
}

void CachedInputStream::hold(const char* data, std::uint64_t count)
{
    if (file_)
        file_->write(data, count);
    else
        memory_->append(data, count);
}

std::uint64_t CachedInputStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    // The file keeps its own position, which fill() rewound, so Offset() is not used and reads
    // must be sequential.
    if (file_)
        return file_->read(buffer, count);
    if (!memory_)
        return 0;
    const std::uint64_t offset = Offset();
    // With 10 bytes held, offset 8 and count 5, this gives 2; at the end it gives 0.
    const std::uint64_t n = std::min<std::uint64_t>(count, memory_->size() - std::min<std::uint64_t>(offset, memory_->size()));
    std::memcpy(buffer, memory_->data() + offset, n);
    return n;
}
