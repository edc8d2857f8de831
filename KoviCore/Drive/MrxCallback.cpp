/*
 * Keeps the table of open files behind numeric handles and serves the close, flush, read and write
 * requests that name them. CreateFileW registers an opened file through addFile; later requests
 * fetch it with findFile, and CloseFile takes it out with removeFile. The four operations do their
 * work inside MrxNtStatusMap, so a failed lookup or storage call becomes a status rather than
 * leaving the handler. The fill functions turn a storage entry's properties into the driver's
 * information records.
 */
#include "KoviCore/Drive/MrxCallback.h"

#include <utility>
#include <vector>

#include "KoviCore/Drive/MrxTrace.h"

namespace EMrxCallback {

// The status travels as the KoviException code, and MrxNtStatusMap casts that code back when it
// catches this type.
Exception::Exception(NTSTATUS status) : KoviException(L"MrxCallback exception raised", status) {}

} // namespace EMrxCallback

// Flags add up: an archived, read-only file gives 0x20 | 0x01 = 0x21, and an entry with none of
// the four gives 0.
std::uint32_t MrxAttributes(const Sync::Storage::FileProps& props)
{
    std::uint32_t attributes = 0;
    if (props.archive)
        attributes |= 0x20;
    if (props.directory)
        attributes |= 0x10;
    if (props.hidden)
        attributes |= 0x02;
    if (props.readOnly)
        attributes |= 0x01;
    return attributes;
}

boost::shared_ptr<MrxCallback> MrxCallback::create(boost::shared_ptr<Sync::Storage> storage)
{
    // The constructor is private, so boost::make_shared could not reach it; the object is built
    // with new here instead.
    return boost::shared_ptr<MrxCallback>(new MrxCallback(std::move(storage)));
}

MrxCallback::MrxCallback(boost::shared_ptr<Sync::Storage> storage) : storage_(std::move(storage)) {}

MrxCallback::~MrxCallback()
{
    std::map<std::uint32_t, boost::shared_ptr<Sync::Storage::File>> files;
    {
        // Swapping leaves the member empty at once and moves the entries to a local that outlives
        // the lock.
        boost::recursive_mutex::scoped_lock lock(lock_);
        files.swap(files_);
    }
    // A file's close never throws; its last holder lets it go here, outside the lock.
    files.clear();
}

// The returned pointer is a holder of its own: if CloseFile removes the entry while a read is
// running, the file object lives until that read lets go.
boost::shared_ptr<Sync::Storage::File> MrxCallback::findFile(std::uint32_t handle)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    const auto found = handle == 0 ? files_.end() : files_.find(handle);
    if (found == files_.end())
        KOVI_THROW(EMrxCallback::Exception(STATUS_INVALID_HANDLE));
    return found->second;
}

std::uint32_t MrxCallback::addFile(boost::shared_ptr<Sync::Storage::File> file)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    // The next number that is neither 0 nor open: unique while alive, also after the counter
    // wraps. The table never holds 2^32 - 1 files, so the walk ends.
    do {
        // With lastHandle_ at 0xFFFFFFFF the increment gives 0, which is refused, then 1; if 1 is
        // still open, 2 is tried.
        ++lastHandle_;
    } while (lastHandle_ == 0 || files_.count(lastHandle_) != 0);
    files_[lastHandle_] = std::move(file);
    return lastHandle_;
}

void MrxCallback::removeFile(std::uint32_t handle)
{
    // Declared before the locked block so that it survives it; the pointer is moved out first, so
    // erase destroys only an empty one.
    boost::shared_ptr<Sync::Storage::File> file;
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        const auto found = files_.find(handle);
        if (found == files_.end())
            return;
        file = std::move(found->second);
        files_.erase(found);
    }
    // Released here, outside the lock: closing may wait for the file's running operations.
    file.reset();
}

std::size_t MrxCallback::openFileCount()
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    return files_.size();
}

void MrxCallback::setNextHandle(std::uint32_t value)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    // addFile increments before use, hence the minus one: 5 stores 4 and the next handle is 5, if
    // free. 0 stores 0xFFFFFFFF, and addFile then skips 0 and starts at 1.
    lastHandle_ = value - 1;
}

void MrxCallback::fillBasicInfo(const Sync::Storage::FileProps& props, Drive::FILE_BASIC_INFORMATION info)
{
    info.setCreationTime(props.getCreated().toUInt64());
    info.setLastAccessTime(props.getAccessed().toUInt64());
    info.setLastWriteTime(props.getModified().toUInt64());
    // The change time has no source of its own here and repeats the modified time.
    info.setChangeTime(props.getModified().toUInt64());
    info.setFileAttributes(MrxAttributes(props));
}

void MrxCallback::fillStandardInfo(const Sync::Storage::FileProps& props, Drive::FILE_STANDARD_INFORMATION info)
{
    // Allocation is reported as the exact byte size, not rounded up to a block: a 10-byte file
    // gives 10 for both sizes.
    info.setAllocationSize(props.size);
    info.setEndOfFile(props.size);
    info.setDirectory(props.directory);
}

void MrxCallback::fillNetworkOpenInfo(const Sync::Storage::FileProps& props,
                                      Drive::FILE_NETWORK_OPEN_INFORMATION info)
{
    info.setCreationTime(props.getCreated().toUInt64());
    info.setLastAccessTime(props.getAccessed().toUInt64());
    info.setLastWriteTime(props.getModified().toUInt64());
    info.setChangeTime(props.getModified().toUInt64());
    info.setAllocationSize(props.size);
    info.setEndOfFile(props.size);
    info.setFileAttributes(MrxAttributes(props));
}

void MrxCallback::CloseFile(const KOVI_RQP_CLOSEFILE& request, KOVI_RSP_CLOSEFILE& response)
{
    MrxTrace trace("MrxCallback::CloseFile");
    // removeFile ignores handles it does not know, so closing the same handle twice answers
    // STATUS_SUCCESS both times.
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] { removeFile(request.handle()); }));
}

NTSTATUS MrxCallback::FlushFile(std::uint32_t handle)
{
    MrxTrace trace("MrxCallback::FlushFile");
    return MrxNtStatusMap(KOVI_HERE, [&] { findFile(handle)->Flush(); });
}

void MrxCallback::ReadFile(const KOVI_RQP_READFILE& request, KOVI_RSP_READFILE& response)
{
    MrxTrace trace("MrxCallback::ReadFile");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        const auto file = findFile(request.handle());
        // The response holds the wanted count (and one byte more): the read never runs past it.
        const auto data = response.data();
        // A request for 4096 bytes with 4097 bytes of room reads at most 4096; with less room than
        // asked for, the room decides.
        const std::uint64_t wanted = std::min<std::uint64_t>(request.length(), data.size());
        const std::uint64_t read = file->Read(request.offset(), wanted, reinterpret_cast<char*>(data.data()));
        // Reached only when Read returns; after a failure the count keeps the zero the response
        // started with.
        response.setBytesRead(static_cast<std::uint32_t>(read));
    }));
}

void MrxCallback::WriteFile(const KOVI_RQP_WRITEFILE& request, KOVI_RSP_WRITEFILE& response)
{
    MrxTrace trace("MrxCallback::WriteFile");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        const auto file = findFile(request.handle());
        // The bytes the record carries, never more than it received (the view checks the count).
        const auto data = request.data();
        // The length comes from the data view, not from a separate count in the request, so size
        // and pointer cannot disagree.
        const std::uint64_t written =
            file->Write(request.offset(), data.size(), reinterpret_cast<const char*>(data.data()));
        response.setBytesWritten(static_cast<std::uint32_t>(written));
    }));
}
