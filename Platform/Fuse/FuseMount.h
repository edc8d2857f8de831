#pragma once
// The kernel side of the virtual drive on Linux: a FUSE file system (libfuse3, path-based API,
// multi-threaded loop) mounted on a folder, which hands every kernel file operation to a
// FuseFileSystem and answers the kernel with what it returns. This is all the redirector's
// stand-in needs of the kernel; what the operations mean is the stand-in's business.
//
// Only the mount's owner and root may use it: every operation of another caller is refused with
// EACCES before it reaches the file system (the service mounts with allow_other, and the kernel
// checks no permissions: the storage decides what is read-only).
//
// Threads: the loop runs on a thread of the mount's own and serves operations on libfuse's worker
// threads, many at once; an operation may block (a read waiting for a download) without stopping
// the others. Unmounting detaches the mount and waits for the loop to end.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform {

// What the kernel is told of an entry. Times are Windows file times (0: not known).
struct FuseEntry {
    bool directory = false;
    bool readOnly = false;
    std::uint64_t size = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t accessTime = 0;
    std::uint64_t writeTime = 0;
    std::uint64_t changeTime = 0;
};

struct FuseVolume {
    std::uint64_t totalUnits = 0;
    std::uint64_t freeUnits = 0;
    std::uint32_t bytesPerUnit = 4096;
};

// Takes one entry of a listing; false when the kernel's buffer is full.
using FuseDirFiller = std::function<bool(const std::wstring& name, const FuseEntry& entry)>;

// The operations of a mounted file system. Paths are the mount's own, "/" first, as wide text
// (the kernel's bytes are UTF-8; a path that is not valid UTF-8 never reaches here). Each returns
// 0 (read and write: the byte count) or a negative errno. A handle is what open or create gave.
class FuseFileSystem {
public:
    virtual ~FuseFileSystem() = default;

    virtual int getattr(const std::wstring& path, FuseEntry& entry) = 0;
    // The whole listing, "." and ".." included.
    virtual int readdir(const std::wstring& path, const FuseDirFiller& fill) = 0;
    // flags: the open(2) flags.
    virtual int open(const std::wstring& path, int flags, std::uint64_t& handle) = 0;
    virtual int create(const std::wstring& path, int flags, std::uint64_t& handle) = 0;
    virtual int read(std::uint64_t handle, char* buffer, std::size_t size, std::uint64_t offset) = 0;
    virtual int write(std::uint64_t handle, const char* data, std::size_t size, std::uint64_t offset) = 0;
    virtual int release(std::uint64_t handle) = 0;
    // handle: the open file when the caller has one.
    virtual int truncate(const std::wstring& path, std::uint64_t size, const std::uint64_t* handle) = 0;
    virtual int unlink(const std::wstring& path) = 0;
    virtual int rmdir(const std::wstring& path) = 0;
    virtual int mkdir(const std::wstring& path) = 0;
    virtual int rename(const std::wstring& from, const std::wstring& to, bool noReplace) = 0;
    virtual int chmod(const std::wstring& path, bool writable) = 0;
    // Times are not kept: the answer only says whether the entry exists.
    virtual int utimens(const std::wstring& path) = 0;
    virtual int statfs(FuseVolume& volume) = 0;
    // Returns once the bytes written through the open file are on the disk (fsync and fdatasync
    // alike). Never -ENOSYS: the kernel reads that as success, for good.
    virtual int fsync(std::uint64_t handle) = 0;
};

class FuseMount {
public:
    struct Options {
        std::string mountPoint;
        // The owner: the only caller besides root, and the owner of every entry shown.
        uid_t owner = 0;
        gid_t ownerGroup = 0;
        // Lets other users' processes reach the mount at all (they are then refused by uid);
        // needs a privileged process.
        bool allowOther = false;
        // The most operations served at once: blocked reads must not starve the others.
        unsigned maxThreads = 256;
        // How long the kernel keeps attributes and names.
        std::chrono::milliseconds attributeTimeout{1000};
        // How far ahead of a sequential reader the kernel reads, at most this much in one request
        // (the kernel's own default is 128 KiB): each request costs a round through the back end,
        // so fewer, larger ones read faster. 0 keeps the default; needs a privileged process.
        unsigned readAheadKiB = 1024;
    };

    // Mounts the file system and starts serving; null with errno set when it cannot be mounted.
    static std::unique_ptr<FuseMount> Mount(std::shared_ptr<FuseFileSystem> fileSystem, const Options& options);
    // Unmounts.
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Detaches the mount (at once, also while it is in use) and waits until the loop has ended,
    // at most UnmountGrace: a loop kept alive by a process that still uses the detached mount
    // ends by itself. Safe to call more than once.
    void unmount();

    const Options& options() const;

    // How long unmount waits for the loop before it leaves it to end by itself.
    static constexpr std::chrono::milliseconds UnmountGrace{2000};

    struct Loop;

private:
    FuseMount(std::shared_ptr<FuseFileSystem> fileSystem, const Options& options);

    std::shared_ptr<Loop> loop_;
};

// For the operation the calling thread serves: true once the kernel has asked to interrupt it
// (its caller got a signal).
bool FuseInterrupted();

// True when /dev/fuse can be opened and the process may mount (root).
bool FuseAvailable();

// True when something is mounted on the folder.
bool IsMountPoint(const std::string& folder);

} // namespace Platform
