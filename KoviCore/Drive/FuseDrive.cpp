/*
 * Turns FUSE calls into request records for the back end, and its responses into data or negative
 * errno values. An operation converts the path, fills a record, passes it through send() and then
 * checks the NT status in the reply. Listings and new files leave their attributes in listed_,
 * guarded by listedLock_, so that a getattr() soon after needs no request; operations that change
 * files empty it before they send the change. A handle from open() or create() is the back end's
 * 32-bit handle and stays valid for calls until release().
 */
#include "KoviCore/Drive/FuseDrive.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "KoviCore/Drive/DirectoryEntries.h"
#include "KoviCore/Drive/FuseRedirector.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Drive/RequestRecords.h"
#include "KoviCore/Drive/ResponseRecords.h"

namespace Drive {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t FileGenericRead = 0x00120089;
constexpr std::uint32_t FileGenericWrite = 0x00120116;
constexpr std::uint32_t ShareAll = 0x00000007;
constexpr std::uint32_t OptionDirectoryFile = 0x00000001;
constexpr std::uint32_t AttributeReadOnly = 0x01;
constexpr std::uint32_t AttributeDirectory = 0x10;
// The hidden and archive bits, which chmod() carries over from the present attributes.
constexpr std::uint32_t KeptAttributes = 0x02 | 0x20;
// The most entries kept from listings at a time.
constexpr std::size_t MaxListed = 200000;
// The largest reply the back end sends: a listing page and a read at a time are this big.
constexpr std::uint32_t PageBytes = static_cast<std::uint32_t>(KoviRequestDispatcher::MaxReplyData);

// A request record of the type in bytes of its own, its header set.
template <class Record>
struct Building {
    // The vector starts zero-filled, so a field that is not set goes out as zero. The bytes exist
    // before the body runs, which record() needs.
    Building(std::uint32_t userId, std::size_t size) : bytes(size)
    {
        record().setType(Record::Type);
        record().setUserId(userId);
    }
    // A fresh view over bytes on each call: once bytes has been moved into send(), record() must
    // not be used again.
    Record record() { return Record(std::span<std::uint8_t>(bytes)); }
    Bytes bytes;
};

// The result only refers to the reply's bytes, so the reply must outlive it and stay unchanged
// meanwhile.
template <class Response>
Response view(Bytes& reply)
{
    return Response(std::span<std::uint8_t>(reply));
}

// "/a/b" as the driver writes it, "\a\b"; false for a name that holds a backslash.
bool recordPath(const std::wstring& path, std::wstring& record)
{
    // Linux allows a backslash inside a name, but the record uses it as the separator: a file
    // called "a\b" would be taken for b in folder a.
    if (path.find(L'\\') != std::wstring::npos)
        return false;
    record = path.empty() ? L"\\" : path;
    std::replace(record.begin(), record.end(), L'/', L'\\');
    return true;
}

std::uint32_t accessOf(int flags)
{
    // The access mode is a value, not a set of bits: O_RDONLY is 0 and cannot be tested with a
    // mask, so it falls to the default.
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FileGenericWrite;
    case O_RDWR: return FileGenericRead | FileGenericWrite;
    default: return FileGenericRead;
    }
}

// Queries, listings and creates all build their entries here, so getattr() reports the same fields
// whether it answers from listed_ or from the back end.
Platform::FuseEntry entryOf(std::uint32_t attributes, std::uint64_t size, std::uint64_t created,
                            std::uint64_t accessed, std::uint64_t written, std::uint64_t changed)
{
    Platform::FuseEntry entry;
    entry.directory = (attributes & AttributeDirectory) != 0;
    entry.readOnly = (attributes & AttributeReadOnly) != 0;
    entry.size = size;
    entry.creationTime = created;
    entry.accessTime = accessed;
    entry.writeTime = written;
    entry.changeTime = changed;
    return entry;
}

} // namespace

FuseDrive::FuseDrive(boost::shared_ptr<FuseRequestQueue> requests, std::uint32_t userId, std::uint32_t tag,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds attributeTimeout, uid_t owner)
    : requests_(std::move(requests))
    , userId_(userId)
    , tag_(tag)
    , timeout_(timeout)
    , attributeTimeout_(attributeTimeout)
    , owner_(owner)
{
}

void FuseDrive::forgetListed()
{
    std::lock_guard<std::mutex> lock(listedLock_);
    listed_.clear();
    // Lets create() notice that the cache was emptied while its request was on the way.
    ++forgotten_;
}

// The caller must hold listedLock_. The time is passed in so that a whole page of a listing can
// share one reading of the clock.
void FuseDrive::keepListed(const std::wstring& path, const Platform::FuseEntry& entry,
                           std::chrono::steady_clock::time_point at)
{
    // Kept for a moment only: a folder listed again much later starts afresh.
    if (listed_.size() > MaxListed)
        listed_.clear();
    listed_[path] = {entry, at};
}

// Sends one request and waits for its reply. The result is 0 or a negative errno for a failed
// exchange only; a refusal by the back end still returns 0, and the caller must look at the status
// in the reply. The reply is replaced on success alone.
int FuseDrive::send(Bytes body, Bytes& reply, std::size_t minimum, FuseRequestQueue::ReplyTail* tail)
{
    FuseRequestQueue::Outcome outcome =
        requests_->call(std::move(body), tag_, timeout_, [] { return Platform::FuseInterrupted(); }, tail);
    // The queue reports a positive errno, while FUSE operations return it negated.
    if (outcome.error != 0)
        return -outcome.error;
    // A reply shorter than its record is no answer the back end gives.
    if (outcome.reply.size() + (tail ? tail->received : 0) < minimum)
        return -EIO;
    reply = std::move(outcome.reply);
    return 0;
}

int FuseDrive::getattr(const std::wstring& path, Platform::FuseEntry& entry)
{
    {
        // The lock ends with this block, before any request, so a slow back end does not hold up
        // other calls that need the cache.
        std::lock_guard<std::mutex> lock(listedLock_);
        const auto found = listed_.find(path);
        if (found != listed_.end()) {
            // An entry is used while strictly younger than the timeout: with 1000 ms, one aged 999
            // ms answers and one aged 1000 ms is erased and asked for again. A timeout of zero
            // turns the cache off.
            if (std::chrono::steady_clock::now() - found->second.at < attributeTimeout_) {
                entry = found->second.entry;
                return 0;
            }
            listed_.erase(found);
        }
    }
    std::wstring target;
    if (!recordPath(path, target))
        return -EINVAL;
    Building<KOVI_RQP_QUERYFILE> request(userId_, KOVI_RQP_QUERYFILE::sizeFor(target));
    request.record().setFileInformationClass(FileNetworkOpenInformation);
    request.record().setBufferSize(FILE_NETWORK_OPEN_INFORMATION::Length);
    request.record().setPath(target);
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KoviCountedResponse::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_QUERYFILE>(reply);
    if (response.status() != 0)
        return -ErrnoFromNtStatus(response.status());
    // The first test is on the length the back end states, the second on the bytes that really
    // arrived; both must cover the record before it is read.
    if (response.informationLength() < FILE_NETWORK_OPEN_INFORMATION::Length ||
        !response.holds(KoviCountedResponse::DataAt, FILE_NETWORK_OPEN_INFORMATION::Length))
        return -EIO;
    const auto info = response.information<FILE_NETWORK_OPEN_INFORMATION>(FILE_NETWORK_OPEN_INFORMATION::Length);
    // The answer is not put into listed_, which only readdir() and create() fill.
    entry = entryOf(info.fileAttributes(), info.endOfFile(), info.creationTime(), info.lastAccessTime(),
                    info.lastWriteTime(), info.changeTime());
    return 0;
}

int FuseDrive::readdir(const std::wstring& path, const Platform::FuseDirFiller& fill)
{
    std::wstring target;
    if (!recordPath(path, target))
        return -EINVAL;
    // The root already ends in a slash. The keys become "/a" or "/docs/a", the form in which
    // getattr() looks a path up.
    const std::wstring prefix = path == L"/" ? path : path + L"/";
    std::uint32_t start = 0;
    for (;;) {
        Building<KOVI_RQP_QUERYDIR> request(userId_, KOVI_RQP_QUERYDIR::sizeFor(target, L"*"));
        request.record().setBufferSize(PageBytes);
        request.record().setStartIndex(start);
        request.record().setFileInformationClass(FileDirectoryInformation);
        request.record().setPath(target);
        request.record().setPattern(L"*");
        Bytes reply;
        if (const int error = send(std::move(request.bytes), reply, KOVI_RSP_QUERYDIR::MinimumLength))
            return error;
        const auto response = view<KOVI_RSP_QUERYDIR>(reply);
        if (response.entryCount() == 0) {
            if (start != 0)
                return 0;
            // A listing has "." at least: an empty first page is a failure, which the head does
            // not name. The entry's own query does.
            Platform::FuseEntry entry;
            const int error = getattr(path, entry);
            // An error from getattr() goes to the caller as it is. If the entry can be queried
            // after all, a folder gives -EIO and a file -ENOTDIR.
            return error != 0 ? error : entry.directory ? -EIO : -ENOTDIR;
        }
        // The stated size must lie within the reply, because first() below has undefined behaviour
        // for a count beyond the span.
        if (!response.holds(KOVI_RSP_QUERYDIR::EntriesAt, response.entryBytes()))
            return -EIO;
        std::vector<DirectoryEntry> entries;
        try {
            entries = ReadDirectoryEntries(response.entries().first(response.entryBytes()), FileDirectoryInformation);
        } catch (const KoviException&) {
            // A broken chain becomes an errno here, since the caller expects a return value and
            // not an exception.
            return -EIO;
        }
        {
            // The page is cached before fill() sees it, and the lock is released in between, so
            // the callback never runs under listedLock_.
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> lock(listedLock_);
            for (const DirectoryEntry& found : entries) {
                // The dot entries would be stored under paths such as "/docs/..", not under the
                // path of the folder they stand for.
                if (found.fileName != L"." && found.fileName != L"..")
                    keepListed(prefix + found.fileName,
                               entryOf(found.fileAttributes, found.endOfFile, found.creationTime, found.lastAccessTime,
                                       found.lastWriteTime, found.changeTime),
                               now);
            }
        }
        for (const DirectoryEntry& found : entries) {
            const auto entry = entryOf(found.fileAttributes, found.endOfFile, found.creationTime, found.lastAccessTime,
                                       found.lastWriteTime, found.changeTime);
            // A filler that returns false wants no more entries; this ends the listing as a
            // success.
            if (!fill(found.fileName, entry))
                return 0;
        }
        // Another page is asked for only when this one was cut off by its size. The index must
        // also have grown, or the same page would come back forever.
        if (!response.bufferFull() || response.nextIndex() <= start)
            return 0;
        start = response.nextIndex();
    }
}

// Shared by open(), create(), mkdir() and truncate(). The handle is set on success only and may be
// 0: the callers that need a file take that for a folder and return -EISDIR.
int FuseDrive::createFile(const std::wstring& path, std::uint32_t access, std::uint32_t disposition,
                          std::uint32_t options, std::uint32_t& handle, Platform::FuseEntry* entry)
{
    std::wstring target;
    if (!recordPath(path, target))
        return -EINVAL;
    Building<KOVI_RQP_CREATEFILE> request(userId_, KOVI_RQP_CREATEFILE::sizeFor(target));
    request.record().setDesiredAccess(access);
    // Linux puts no sharing limits on an open file, so each open lets others read, write and
    // delete it.
    request.record().setShareAccess(ShareAll);
    request.record().setCreateDisposition(disposition);
    request.record().setCreateOptions(options);
    request.record().setPath(target);
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KOVI_RSP_CREATEFILE::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_CREATEFILE>(reply);
    if (response.status() != 0)
        return -ErrnoFromNtStatus(response.status());
    handle = response.handle();
    if (entry) {
        const auto basic = response.basicInformation();
        const auto standard = response.standardInformation();
        *entry = entryOf(basic.fileAttributes(), standard.endOfFile(), basic.creationTime(), basic.lastAccessTime(),
                         basic.lastWriteTime(), basic.changeTime());
    }
    return 0;
}

int FuseDrive::open(const std::wstring& path, int flags, std::uint64_t& handle)
{
    // Truncation changes the size, so cached attributes would be wrong; a plain open leaves the
    // cache alone.
    if (flags & O_TRUNC)
        forgetListed();
    std::uint32_t opened = 0;
    // Of the NT create dispositions, 1 opens an existing file and 4 overwrites one. Neither
    // creates a missing file, which is left to create().
    if (const int error = createFile(path, accessOf(flags), (flags & O_TRUNC) ? 4 : 1, 0, opened))
        return error;
    if (opened == 0)
        return -EISDIR;
    handle = opened;
    return 0;
}

int FuseDrive::create(const std::wstring& path, int flags, std::uint64_t& handle)
{
    forgetListed();
    std::uint64_t sent = 0;
    {
        std::lock_guard<std::mutex> lock(listedLock_);
        // Read after this call's own forgetListed(), so that only a later one makes the count
        // differ.
        sent = forgotten_;
    }
    // O_EXCL is tested first and wins over O_TRUNC: 2 fails if the name exists, 5 overwrites or
    // creates, 3 opens or creates.
    const std::uint32_t disposition = (flags & O_EXCL) ? 2 : (flags & O_TRUNC) ? 5 : 3;
    std::uint32_t opened = 0;
    Platform::FuseEntry entry;
    if (const int error = createFile(path, accessOf(flags), disposition, 0, opened, &entry))
        return error;
    if (opened == 0)
        return -EISDIR;
    handle = opened;
    // The kernel asks for the new file's attributes next: the answer has them.
    std::lock_guard<std::mutex> lock(listedLock_);
    // If sent was 7 and a write on another thread has made the count 8, the attributes in the
    // answer may be out of date; they are dropped and the next getattr() asks the back end.
    if (forgotten_ == sent)
        keepListed(path, entry, std::chrono::steady_clock::now());
    return 0;
}

int FuseDrive::read(std::uint64_t handle, char* buffer, std::size_t size, std::uint64_t offset)
{
    // The kernel takes a short read for the end of the file: pages are read until the count or
    // the end.
    std::size_t done = 0;
    while (done < size) {
        // A read of two and a half pages takes three requests, the last one for half a page.
        const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, PageBytes));
        Building<KOVI_RQP_READFILE> request(userId_, KOVI_RQP_READFILE::sizeFor());
        request.record().setHandle(static_cast<std::uint32_t>(handle));
        request.record().setOffset(offset + done);
        request.record().setLength(wanted);
        Bytes reply;
        // The data goes straight into the kernel's buffer; the reply keeps the head.
        FuseRequestQueue::ReplyTail tail{KoviCountedResponse::DataAt, reinterpret_cast<std::uint8_t*>(buffer + done),
                                         wanted, 0};
        // An error on a later page is returned even when earlier pages have arrived, because a
        // short count would look like the end of the file.
        if (const int error = send(std::move(request.bytes), reply, KoviCountedResponse::MinimumLength, &tail))
            return error;
        // The minimum in send() counts the tail's bytes too, so the head alone has to be measured
        // before it is read.
        if (reply.size() < KoviCountedResponse::DataAt)
            return -EIO;
        const auto response = view<KOVI_RSP_READFILE>(reply);
        if (response.status() != 0)
            return -ErrnoFromNtStatus(response.status());
        const std::uint32_t got = response.bytesRead();
        // A count above what was asked for or received would pass off unfilled buffer bytes as
        // file data.
        if (got > wanted || got > tail.received)
            return -EIO;
        done += got;
        // A page shorter than asked for marks the end of the file; a page of 0 bytes ends the loop
        // the same way.
        if (got < wanted)
            break;
    }
    return static_cast<int>(done);
}

int FuseDrive::write(std::uint64_t handle, const char* data, std::size_t size, std::uint64_t offset)
{
    forgetListed();
    // The data travels in a single request, so it must fit the queue's body limit together with
    // the record's head. It is not split up here.
    if (size > FuseRequestQueue::MaxBody - KOVI_RQP_WRITEFILE::DataAt)
        return -EFBIG;
    Building<KOVI_RQP_WRITEFILE> request(userId_, KOVI_RQP_WRITEFILE::sizeFor(size));
    request.record().setHandle(static_cast<std::uint32_t>(handle));
    request.record().setOffset(offset);
    request.record().setData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size));
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KOVI_RSP_WRITEFILE::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_WRITEFILE>(reply);
    if (response.status() != 0)
        return -ErrnoFromNtStatus(response.status());
    // Capped so that the kernel is never told of more bytes than it gave; a smaller count is
    // passed on as a short write.
    return static_cast<int>(std::min<std::size_t>(response.bytesWritten(), size));
}

// Leaves the cache alone: both callers, release() and truncate(), have emptied it by this point.
int FuseDrive::closeFile(std::uint32_t handle)
{
    Building<KOVI_RQP_CLOSEFILE> request(userId_, KOVI_RQP_CLOSEFILE::sizeFor());
    request.record().setHandle(handle);
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KOVI_RSP_CLOSEFILE::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_CLOSEFILE>(reply);
    return response.status() != 0 ? -ErrnoFromNtStatus(response.status()) : 0;
}

int FuseDrive::release(std::uint64_t handle)
{
    forgetListed();
    // Nothing is lost in the narrowing, as open() and create() widened the handle from 32 bits.
    return closeFile(static_cast<std::uint32_t>(handle));
}

int FuseDrive::setFileInfo(const std::wstring& path, std::uint32_t informationClass, const Bytes& information,
                           std::uint32_t handle)
{
    // The whole cache goes rather than one path, since renaming a folder also changes the path of
    // everything below it.
    forgetListed();
    std::wstring target;
    if (!recordPath(path, target))
        return -EINVAL;
    Building<KOVI_RQP_SETFILEINFO> request(userId_, KOVI_RQP_SETFILEINFO::sizeFor(target, information.size()));
    request.record().setFileInformationClass(informationClass);
    request.record().setHandle(handle);
    request.record().setPath(target);
    request.record().setInformation(information);
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KOVI_RSP_SETFILEINFO::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_SETFILEINFO>(reply);
    return response.status() != 0 ? -ErrnoFromNtStatus(response.status()) : 0;
}

int FuseDrive::truncate(const std::wstring& path, std::uint64_t size, const std::uint64_t* handle)
{
    Bytes information(FILE_END_OF_FILE_INFORMATION::Length);
    FILE_END_OF_FILE_INFORMATION(std::span<std::uint8_t>(information)).setEndOfFile(size);
    if (handle)
        return setFileInfo(path, FileEndOfFileInformation, information, static_cast<std::uint32_t>(*handle));
    // The end of a file is set through an open file: one of its own for a caller without one.
    std::uint32_t opened = 0;
    // Disposition 1 opens an existing file only, so truncating a missing path fails instead of
    // creating it.
    if (const int error = createFile(path, FileGenericWrite, 1, 0, opened))
        return error;
    if (opened == 0)
        return -EISDIR;
    const int result = setFileInfo(path, FileEndOfFileInformation, information, opened);
    // The file opened here is closed whether or not the size was set. The result of the close is
    // dropped, so the caller learns how the truncation itself went.
    closeFile(opened);
    return result;
}

// Deletes by setting the delete flag on the path. Files and folders use the same request, and a
// refusal comes back through the status of the reply.
int FuseDrive::deleteEntry(const std::wstring& path)
{
    Bytes information(FILE_DISPOSITION_INFORMATION::Length);
    FILE_DISPOSITION_INFORMATION(std::span<std::uint8_t>(information)).setDeleteFile(true);
    return setFileInfo(path, FileDispositionInformation, information);
}

int FuseDrive::unlink(const std::wstring& path)
{
    return deleteEntry(path);
}

int FuseDrive::rmdir(const std::wstring& path)
{
    return deleteEntry(path);
}

int FuseDrive::mkdir(const std::wstring& path)
{
    forgetListed();
    std::uint32_t handle = 0;
    // Disposition 2 fails when the name exists, as mkdir must, and the option asks for a folder
    // instead of a file.
    return createFile(path, FileGenericRead, 2, OptionDirectoryFile, handle);
}

int FuseDrive::rename(const std::wstring& from, const std::wstring& to, bool noReplace)
{
    std::wstring target;
    // Only the new name is converted here; setFileInfo() converts the old one.
    if (!recordPath(to, target))
        return -EINVAL;
    // The name is stored without a terminator, two bytes a unit: "\a\b" has 4 units and adds 8
    // bytes to the fixed part.
    Bytes information(FILE_RENAME_INFORMATION::NameAt + 2 * Utf16Length(target));
    FILE_RENAME_INFORMATION info{std::span<std::uint8_t>(information)};
    // A POSIX rename replaces an existing target unless the caller asks otherwise, hence the
    // inverted flag.
    info.setReplaceIfExists(!noReplace);
    info.setFileName(target);
    return setFileInfo(from, FileRenameInformation, information);
}

int FuseDrive::chmod(const std::wstring& path, bool writable)
{
    std::wstring target;
    if (!recordPath(path, target))
        return -EINVAL;
    // Hidden and archive stay as they are: only the read-only bit follows the owner's write bit.
    Building<KOVI_RQP_QUERYFILE> query(userId_, KOVI_RQP_QUERYFILE::sizeFor(target));
    query.record().setFileInformationClass(FileBasicInformation);
    query.record().setBufferSize(FILE_BASIC_INFORMATION::Length);
    query.record().setPath(target);
    Bytes reply;
    if (const int error = send(std::move(query.bytes), reply, KoviCountedResponse::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_QUERYFILE>(reply);
    if (response.status() != 0)
        return -ErrnoFromNtStatus(response.status());
    if (!response.holds(KoviCountedResponse::DataAt, FILE_BASIC_INFORMATION::Length))
        return -EIO;
    const std::uint32_t attributes =
        response.information<FILE_BASIC_INFORMATION>(FILE_BASIC_INFORMATION::Length).fileAttributes();
    Bytes information(FILE_BASIC_INFORMATION::Length);
    // With attributes 0x21, archive and read-only, a writable mode sends 0x20 and a read-only one
    // 0x21. Bits outside the mask, such as the directory bit, are not sent back. The times stay
    // zero, which in this Windows record means no change.
    FILE_BASIC_INFORMATION(std::span<std::uint8_t>(information))
        .setFileAttributes((attributes & KeptAttributes) | (writable ? 0 : AttributeReadOnly));
    return setFileInfo(path, FileBasicInformation, information);
}

// Changes no time: it succeeds for an entry that can be queried and otherwise returns the error
// from getattr().
int FuseDrive::utimens(const std::wstring& path)
{
    Platform::FuseEntry entry;
    return getattr(path, entry);
}

int FuseDrive::statfs(Platform::FuseVolume& volume)
{
    Building<KOVI_RQP_QUERYVOLUME> request(userId_, KOVI_RQP_QUERYVOLUME::sizeFor());
    request.record().setFsInformationClass(FileFsSizeInformation);
    request.record().setBufferSize(FILE_FS_SIZE_INFORMATION::Length);
    Bytes reply;
    if (const int error = send(std::move(request.bytes), reply, KoviCountedResponse::MinimumLength))
        return error;
    const auto response = view<KOVI_RSP_QUERYVOLUME>(reply);
    if (response.status() != 0)
        return -ErrnoFromNtStatus(response.status());
    if (!response.holds(KoviCountedResponse::DataAt, FILE_FS_SIZE_INFORMATION::Length))
        return -EIO;
    const auto info = response.information<FILE_FS_SIZE_INFORMATION>(FILE_FS_SIZE_INFORMATION::Length);
    volume.totalUnits = info.totalAllocationUnits();
    volume.freeUnits = info.availableAllocationUnits();
    // For example, 8 sectors of 512 bytes make units of 4096 bytes, in which both counts above are
    // measured.
    volume.bytesPerUnit = info.sectorsPerAllocationUnit() * info.bytesPerSector();
    // A unit size of zero would make the volume's size meaningless and could lead a caller to
    // divide by zero.
    if (volume.bytesPerUnit == 0)
        volume.bytesPerUnit = 4096;
    return 0;
}

int FuseDrive::fsync(std::uint64_t handle)
{
    // Goes to the queue's flush() instead of send(): the result is an NT status, with no reply
    // record to check. The owner is passed along with the handle and the tag.
    const NTSTATUS status = requests_->flush(owner_, static_cast<std::uint32_t>(handle), tag_);
    if (status == 0)
        return 0;
    // The kernel takes ENOSYS from an fsync as "not supported", answers the caller 0 and never
    // asks this mount again: a sync that did not happen must not read so.
    const int error = ErrnoFromNtStatus(status);
    return error == ENOSYS ? -EIO : -error;
}

} // namespace Drive
