#pragma once
// Named memory shared between processes and a named mutex that processes take in turn: the
// stand-ins for a named file-mapping section and a named mutex object.
//
// A Windows section vanishes with the last handle to it; a POSIX shared memory object lives on
// by its name until it is removed. So the creator removes the name when it closes the object, and
// a creator that finds a leftover of an earlier run (a crash) removes that name before it makes a
// new object. It never attaches to an object it did not make: creation is exclusive, so no other
// user can slip in an object of their own under the name.
//
// Access follows the mode given at creation, owned by the creating process's user: a process that
// may only read opens the object read-only and cannot change a byte of it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Win32/Types.h"

namespace Platform {

class SharedSection {
public:
    // A new zero-filled section of size bytes under name ("/name"), mode exactly as given (the
    // umask does not apply), mapped read-write. Null with GetLastError on failure.
    static std::unique_ptr<SharedSection> Create(const std::string& name, std::size_t size, mode_t mode);
    // The existing section of the name, mapped read-only or read-write; size is what the caller
    // needs of it (a smaller object fails with ERROR_INVALID_DATA). Null with GetLastError.
    static std::unique_ptr<SharedSection> Open(const std::string& name, std::size_t size, bool writable);

    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;
    // Unmaps; the creator also removes the name.
    ~SharedSection();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool writable() const { return writable_; }

private:
    SharedSection(std::string name, std::uint8_t* data, std::size_t size, bool writable, bool owner);

    std::string name_;
    std::uint8_t* data_;
    std::size_t size_;
    bool writable_;
    bool owner_;
};

// A robust, recursive, process-shared mutex in a section of its own. A holder that dies (its
// thread or its process ends) leaves the mutex abandoned: the next waiter owns it and is told so.
// Beside the mutex lies a change counter for readers that may not take the mutex: the holder
// makes it odd before it changes what the mutex guards and even again after, so that a reader who
// sees it odd, or changed across its copy, knows the copy is torn and reads again.
class SharedMutex {
public:
    enum class Wait { Acquired, Abandoned, TimedOut, Failed };

    // A new mutex, not owned, under name; mode as for SharedSection::Create. Null with GetLastError.
    static std::unique_ptr<SharedMutex> Create(const std::string& name, mode_t mode);
    // The existing mutex of the name. Read-only, only the change counter may be read.
    static std::unique_ptr<SharedMutex> Open(const std::string& name, bool writable);

    // Waits at most timeout. Abandoned means owned, after its last holder died without releasing
    // it (the mutex is usable again at once). Failed sets GetLastError and owns nothing.
    Wait lock(std::chrono::milliseconds timeout);
    // FALSE with GetLastError when the calling thread does not own the mutex.
    BOOL unlock();

    std::atomic<std::uint32_t>& changeCounter();

private:
    struct Shared;
    explicit SharedMutex(std::unique_ptr<SharedSection> section);

    Shared& shared() const;

    std::unique_ptr<SharedSection> section_;
};

} // namespace Platform
