/*
 * Maps POSIX shared memory objects and keeps a process-shared mutex with a change counter in one
 * of them. A section object owns its mapping until destruction, and the one that created the name
 * also removes it. The mutex object owns its section and reads the mapped bytes as one fixed
 * structure: creation fills that structure before handing the object out, while opening takes it
 * as it stands. Failures leave a Win32 code in the thread's last error.
 */
#include "Platform/SharedMemory/SharedMemory.h"

#include "Platform/Win32/ErrnoMap.h"
#include "Platform/Win32/Errors.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace Platform {

namespace {

// The descriptor of a section being opened, closed at scope exit: the mapping outlives it.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::uint8_t* mapSection(int fd, std::size_t size, bool writable)
{
    void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
}

} // namespace

SharedSection::SharedSection(std::string name, std::uint8_t* data, std::size_t size, bool writable, bool owner)
    : name_(std::move(name)), data_(data), size_(size), writable_(writable), owner_(owner)
{
}

// Other processes that have the section mapped keep their memory after the unlink; only the name
// goes, so later opens fail.
SharedSection::~SharedSection()
{
    ::munmap(data_, size_);
    if (owner_)
        ::shm_unlink(name_.c_str());
}

std::unique_ptr<SharedSection> SharedSection::Create(const std::string& name, std::size_t size, mode_t mode)
{
    // A leftover of a run that ended without closing is removed; a section that another process
    // made in between makes the exclusive creation fail rather than be used.
    ::shm_unlink(name.c_str());
    Descriptor section;
    section.fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (section.fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    std::uint8_t* data = nullptr;
    // fchmod undoes what the umask took from the mode, and ftruncate gives the new object its
    // length, filled with zero bytes. Mapping comes last, since pages beyond the end of the object
    // cannot be touched.
    if (::fchmod(section.fd, mode) != 0 || ::ftruncate(section.fd, static_cast<off_t>(size)) != 0 ||
        !(data = mapSection(section.fd, size, true))) {
        // Saved first, because shm_unlink may overwrite errno.
        const int error = errno;
        ::shm_unlink(name.c_str());
        SetLastErrorFromErrno(error);
        return nullptr;
    }
    return std::unique_ptr<SharedSection>(new SharedSection(name, data, size, true, true));
}

std::unique_ptr<SharedSection> SharedSection::Open(const std::string& name, std::size_t size, bool writable)
{
    Descriptor section;
    section.fd = ::shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (section.fd < 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(section.fd, &status) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // This also happens when the creator has made the name but not yet sized the object: its
    // length is then 0.
    if (static_cast<std::uint64_t>(status.st_size) < size) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::uint8_t* data = mapSection(section.fd, size, writable);
    if (!data) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    return std::unique_ptr<SharedSection>(new SharedSection(name, data, size, writable, false));
}

// The whole content of the section. Creator and openers must agree on this layout, since each
// casts the mapped bytes to it.
struct SharedMutex::Shared {
    pthread_mutex_t mutex;
    std::atomic<std::uint32_t> changes;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the change counter is read by other processes");

SharedMutex::SharedMutex(std::unique_ptr<SharedSection> section) : section_(std::move(section)) {}

SharedMutex::Shared& SharedMutex::shared() const
{
    return *reinterpret_cast<Shared*>(section_->data());
}

std::unique_ptr<SharedMutex> SharedMutex::Create(const std::string& name, mode_t mode)
{
    std::unique_ptr<SharedSection> section = SharedSection::Create(name, sizeof(Shared), mode);
    if (!section)
        return nullptr;
    // The section is new and no one else may write it, so the mutex is made before anyone can
    // wait for it.
    auto* shared = new (section->data()) Shared;
    shared->changes.store(0);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // Recursive, as a Windows mutex is for the thread that owns it.
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int result = ::pthread_mutex_init(&shared->mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    // The pthread calls return their error instead of setting errno. Returning here destroys the
    // section, which also removes the name.
    if (result != 0) {
        SetLastErrorFromErrno(result);
        return nullptr;
    }
    return std::unique_ptr<SharedMutex>(new SharedMutex(std::move(section)));
}

std::unique_ptr<SharedMutex> SharedMutex::Open(const std::string& name, bool writable)
{
    std::unique_ptr<SharedSection> section = SharedSection::Open(name, sizeof(Shared), writable);
    if (!section)
        return nullptr;
    return std::unique_ptr<SharedMutex>(new SharedMutex(std::move(section)));
}

SharedMutex::Wait SharedMutex::lock(std::chrono::milliseconds timeout)
{
    // Locking writes to the mutex itself, which would fault in a read-only mapping.
    if (!section_->writable()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Wait::Failed;
    }
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // A negative timeout counts as 0, which still takes a free mutex. For 2500 ms, 2 s and
    // 500000000 ns are added; with 700000000 ns on the clock that makes 1200000000, carried over
    // as one more second and 200000000 ns. Both parts are below a second, so one carry is enough.
    const auto count = timeout.count() < 0 ? 0 : timeout.count();
    deadline.tv_sec += static_cast<time_t>(count / 1000);
    deadline.tv_nsec += static_cast<long>(count % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The monotonic clock keeps changes to the system time from stretching or cutting the wait.
    const int result = ::pthread_mutex_clocklock(&shared().mutex, CLOCK_MONOTONIC, &deadline);
    switch (result) {
    case 0: return Wait::Acquired;
    case ETIMEDOUT: return Wait::TimedOut;
    case EOWNERDEAD:
        // As with an abandoned Windows mutex, the new owner may use it at once.
        ::pthread_mutex_consistent(&shared().mutex);
        return Wait::Abandoned;
    default: SetLastErrorFromErrno(result); return Wait::Failed;
    }
}

BOOL SharedMutex::unlock()
{
    const int result = section_->writable() ? ::pthread_mutex_unlock(&shared().mutex) : EPERM;
    if (result != 0) {
        // The table would turn EPERM into ERROR_ACCESS_DENIED; here it means that the thread is
        // not the owner, which a read-only opener can never be.
        SetLastError(result == EPERM ? ERROR_NOT_OWNER : Win32ErrorFromErrno(result));
        return FALSE;
    }
    return TRUE;
}

std::atomic<std::uint32_t>& SharedMutex::changeCounter()
{
    return shared().changes;
}

} // namespace Platform
