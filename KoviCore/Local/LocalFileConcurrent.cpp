/*
 * Lets several views share one LocalFile, each keeping its own position and new modified time
 * while the file holds just one of each. An operation takes the file's lock, loads the view's
 * values into the file, runs, and saves the file's values back before the lock goes. Write locks
 * chunk by chunk, so other views can get in between. Read hands out a stream that holds the view
 * and fetches its bytes later through readChunk.
 */
#include "KoviCore/Local/LocalFile.h"

#include <boost/make_shared.hpp>
#include <boost/thread/thread_time.hpp>

#include <memory>

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/ScopeGuard.h"

namespace Sync {

using KoviUtils::Timestamp;

namespace {

// Large enough for throughput, small enough that a reader of another view never waits for more
// than one chunk of a long write.
constexpr std::uint64_t WriteChunk = 65536;

} // namespace

// The unnamed Lock argument makes the caller hold the file's lock, since the getters read values
// that other views swap. Members initialise in the order the class declares them, so modifiedTime_
// has to come before file_, which moves the pointer away.
LocalStorage::LocalFile::Concurrent::Concurrent(boost::shared_ptr<LocalFile> file,
                                                boost::posix_time::time_duration lockTimeout, const Lock& /*held*/)
    : Storage::File(file->GetPath(), file->GetDesiredAccess(), file->GetShareMode(), file->GetCreationDisposition(),
                    file->GetPosixReadOnly(), file->GetNewModified(), file->GetExpectedModified())
    , modifiedTime_(file->GetNewModified())
    , file_(std::move(file))
    , lockTimeout_(lockTimeout)
{
}

auto LocalStorage::LocalFile::Concurrent::New(boost::shared_ptr<LocalFile> file, boost::posix_time::time_duration lockTimeout)
    -> boost::shared_ptr<Concurrent>
{
    // Another view may be swapping its own time into the file right now.
    const Lock held = lockFile(*file, lockTimeout, file->GetPath());
    return boost::make_shared<Concurrent>(file, lockTimeout, held);
}

auto LocalStorage::LocalFile::Concurrent::shared() -> boost::shared_ptr<Concurrent>
{
    return boost::static_pointer_cast<Concurrent>(shared_from_this());
}

// Takes the file and path as arguments because New needs the lock before there is a view.
// timed_lock wants a point in time, hence the current time plus the timeout; once that passes,
// FileLocked is thrown.
LocalStorage::LocalFile::Concurrent::Lock
LocalStorage::LocalFile::Concurrent::lockFile(LocalFile& file, boost::posix_time::time_duration timeout,
                                              const KoviUtils::UnixPath& path)
{
    Lock held(file.lock_, boost::defer_lock);
    if (!held.timed_lock(boost::get_system_time() + timeout))
        throw withLocation(EStorage::FileLocked(0, path, path, L"LocalStorage::LocalFile::Concurrent::lock"),
                           KOVI_HERE);
    return held;
}

LocalStorage::LocalFile::Concurrent::Lock LocalStorage::LocalFile::Concurrent::lock()
{
    return lockFile(*file_, lockTimeout_, path_);
}

void LocalStorage::LocalFile::Concurrent::loadState()
{
    file_->Reset(position_);
    file_->SetNewModified(modifiedTime_);
}

void LocalStorage::LocalFile::Concurrent::saveState()
{
    position_ = file_->Offset();
    modifiedTime_ = file_->GetNewModified();
}

template <class Operation>
decltype(auto) LocalStorage::LocalFile::Concurrent::locked(Operation&& operation)
{
    Lock held = lock();
    // Runs before the guard exists, so if loading throws, the view keeps its own values instead of
    // taking over those another view left in the file.
    loadState();
    // Declared after the lock, so it saves while the lock is still held; also after a failure.
    auto save = KoviUtils::MakeMemberGuard(*this, &Concurrent::saveState);
    return operation();
}

void LocalStorage::LocalFile::Concurrent::Reset(std::uint64_t offset)
{
    locked([&] { file_->Reset(offset); });
}

void LocalStorage::LocalFile::Concurrent::SetEof()
{
    locked([&] { file_->SetEof(); });
}

std::uint64_t LocalStorage::LocalFile::Concurrent::Offset()
{
    return locked([&] { return file_->Offset(); });
}

std::uint64_t LocalStorage::LocalFile::Concurrent::Filesize()
{
    return locked([&] { return file_->Filesize(); });
}

void LocalStorage::LocalFile::Concurrent::Open()
{
    locked([&] { file_->Open(); });
}

// Leaves the file open, since other views may still be using it.
void LocalStorage::LocalFile::Concurrent::Close()
{
}

std::uint64_t LocalStorage::LocalFile::Concurrent::Write(boost::shared_ptr<const InputStream> stream)
{
    const std::uint64_t size = stream->Size();
    const auto buffer = std::make_unique<char[]>(WriteChunk);
    std::uint64_t total = 0;
    for (;;) {
        // The source is read without the lock: a slow stream never holds the file.
        const std::uint64_t n = InputStream::readInterruptible(stream, buffer.get(), WriteChunk);
        if (n == 0)
            break;
        std::uint64_t written;
        {
            // No saving guard here: position_ is advanced by hand after the write, so a chunk that
            // throws leaves the view at the end of the previous one. With full reads, 150000 bytes
            // go as 65536, 65536 and 18928, and the lock is free after each.
            Lock held = lock();
            loadState();
            written = file_->Write(buffer.get(), n);
        }
        total += written;
        position_ += written;
    }
    locked([&] {
        // A stream that ends before its stated size skips this step; an empty one of size 0 still
        // gets it.
        if (total == size)
            file_->SetModifiedTime(false);
    });
    return total;
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::Concurrent::Read(std::uint64_t length)
{
    return locked([&] {
        // An unknown length means the rest from the view's position: size 100 at position 30 gives
        // 70, and a position past the end gives 0 instead of wrapping round.
        if (length == InputStream::UnknownSize) {
            const std::uint64_t size = file_->Filesize();
            length = size > position_ ? size - position_ : 0;
        }
        return ConcurrentStream::New(shared(), length);
    });
}

boost::shared_ptr<Storage> LocalStorage::LocalFile::Concurrent::GetStorage()
{
    return file_->GetStorage();
}

boost::shared_ptr<const InputStream> LocalStorage::LocalFile::Concurrent::RSyncSignature()
{
    return locked([&] { return file_->RSyncSignature(); });
}

boost::shared_ptr<const InputStream>
LocalStorage::LocalFile::Concurrent::RSyncDelta(boost::shared_ptr<const InputStream> signature)
{
    return locked([&] { return file_->RSyncDelta(std::move(signature)); });
}

void LocalStorage::LocalFile::Concurrent::RSyncPatch(boost::shared_ptr<const InputStream> delta)
{
    locked([&] { file_->RSyncPatch(std::move(delta)); });
}

std::optional<std::uint64_t> LocalStorage::LocalFile::Concurrent::PatchedSize()
{
    return locked([&] { return file_->PatchedSize(); });
}

Timestamp LocalStorage::LocalFile::Concurrent::GetNewModified()
{
    return modifiedTime_;
}

void LocalStorage::LocalFile::Concurrent::SetNewModified(const Timestamp& time)
{
    // Takes no lock: the time reaches the file at the view's next loadState.
    modifiedTime_ = time;
}

bool LocalStorage::LocalFile::Concurrent::isConcurrent()
{
    return true;
}

std::uint64_t LocalStorage::LocalFile::Concurrent::readChunk(char* buffer, std::uint64_t count)
{
    // The file's offset after the read is saved as position_, which is shared by the streams made
    // from this view.
    return locked([&] { return file_->Read(position_, count, buffer); });
}

// --- ConcurrentStream ---

LocalStorage::LocalFile::Concurrent::ConcurrentStream::ConcurrentStream(boost::shared_ptr<Concurrent> view,
                                                                        std::uint64_t size)
    : InputStream(size), view_(std::move(view))
{
}

boost::shared_ptr<const InputStream>
LocalStorage::LocalFile::Concurrent::ConcurrentStream::New(boost::shared_ptr<Concurrent> view, std::uint64_t size)
{
    return boost::shared_ptr<const InputStream>(new ConcurrentStream(std::move(view), size));
}

std::uint64_t LocalStorage::LocalFile::Concurrent::ConcurrentStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    return view_->readChunk(buffer, count);
}

} // namespace Sync
