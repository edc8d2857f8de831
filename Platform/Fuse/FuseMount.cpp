#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse3/fuse.h>

#include "Platform/Fuse/FuseMount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Win32/Strings.h"

namespace Platform {

namespace {

// Windows file time of 1970-01-01 and its units per second.
constexpr std::uint64_t UnixEpochFileTime = 116444736000000000ull;
constexpr std::uint64_t FileTimeUnitsPerSecond = 10000000ull;

timespec toTimespec(std::uint64_t fileTime)
{
    timespec time{};
    if (fileTime <= UnixEpochFileTime)
        return time;
    const std::uint64_t since = fileTime - UnixEpochFileTime;
    time.tv_sec = static_cast<time_t>(since / FileTimeUnitsPerSecond);
    time.tv_nsec = static_cast<long>((since % FileTimeUnitsPerSecond) * 100);
    return time;
}

} // namespace

// What the loop's thread and the operations use: shared by the mount and the thread, so that a
// loop that outlives its mount (a detached mount still in use) still has it.
struct FuseMount::Loop {
    fuse* session = nullptr;
    std::shared_ptr<FuseFileSystem> fileSystem;
    FuseMount::Options options;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool mounted = false;
};

namespace {

FuseMount::Loop* current()
{
    return static_cast<FuseMount::Loop*>(fuse_get_context()->private_data);
}

// The kernel's path as the file system's text; false for bytes that are not UTF-8, which no
// name of the storage can be.
bool widePath(const char* path, std::wstring& wide)
{
    if (!path)
        return false;
    const std::string bytes(path);
    wide = Utf8ToWide(bytes);
    return WideToUtf8(wide) == bytes;
}

// Only the owner and root reach the file system.
bool callerAllowed()
{
    const fuse_context* context = fuse_get_context();
    return context->uid == 0 || context->uid == current()->options.owner;
}

void toStat(const FuseEntry& entry, const FuseMount::Options& options, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_mode = entry.directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (entry.readOnly)
        st->st_mode &= ~static_cast<mode_t>(0222);
    st->st_nlink = entry.directory ? 2 : 1;
    st->st_uid = options.owner;
    st->st_gid = options.ownerGroup;
    st->st_size = static_cast<off_t>(entry.size);
    st->st_blksize = 4096;
    st->st_blocks = static_cast<blkcnt_t>((entry.size + 511) / 512);
    st->st_atim = toTimespec(entry.accessTime);
    st->st_mtim = toTimespec(entry.writeTime);
    st->st_ctim = toTimespec(entry.changeTime);
}

// Runs an operation of a path after the caller and the path are checked.
template <class Operation>
int withPath(const char* path, Operation&& operation)
{
    if (!callerAllowed())
        return -EACCES;
    std::wstring wide;
    if (!widePath(path, wide))
        return -EINVAL;
    return operation(*current()->fileSystem, wide);
}

template <class Operation>
int withFile(Operation&& operation)
{
    if (!callerAllowed())
        return -EACCES;
    return operation(*current()->fileSystem);
}

void* onInit(fuse_conn_info* connection, fuse_config* config)
{
    FuseMount::Loop* loop = current();
    // The kernel takes the smaller of this and its device's read-ahead, set at mounting.
    if (loop->options.readAheadKiB != 0)
        connection->max_readahead = loop->options.readAheadKiB * 1024;
    const double timeout = static_cast<double>(loop->options.attributeTimeout.count()) / 1000.0;
    config->attr_timeout = timeout;
    config->entry_timeout = timeout;
    config->negative_timeout = 0;
    // An open file is read and written by its handle: an entry deleted while open is gone at
    // once (no hidden rename on the drive), and its open handles still work (the library then
    // passes no path with them).
    config->hard_remove = 1;
    config->nullpath_ok = 0;
    config->use_ino = 0;
    config->kernel_cache = 0;
    return loop;
}

int onGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) {
        FuseEntry entry;
        const int result = fs.getattr(wide, entry);
        if (result == 0)
            toStat(entry, current()->options, st);
        return result;
    });
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags flags)
{
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) {
        const FuseMount::Options& options = current()->options;
        const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
        return fs.readdir(wide, [&](const std::wstring& name, const FuseEntry& entry) {
            struct stat st;
            toStat(entry, options, &st);
            return filler(buffer, WideToUtf8(name).c_str(), &st, 0,
                          plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) == 0;
        });
    });
}

int onOpen(const char* path, fuse_file_info* fi)
{
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) {
        std::uint64_t handle = 0;
        const int result = fs.open(wide, fi->flags, handle);
        fi->fh = handle;
        return result;
    });
}

int onCreate(const char* path, mode_t, fuse_file_info* fi)
{
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) {
        std::uint64_t handle = 0;
        const int result = fs.create(wide, fi->flags, handle);
        fi->fh = handle;
        return result;
    });
}

int onRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    return withFile([&](FuseFileSystem& fs) { return fs.read(fi->fh, buffer, size, static_cast<std::uint64_t>(offset)); });
}

int onWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi)
{
    return withFile([&](FuseFileSystem& fs) { return fs.write(fi->fh, data, size, static_cast<std::uint64_t>(offset)); });
}

int onRelease(const char*, fuse_file_info* fi)
{
    // Whoever closes the last descriptor, the handle is let go.
    return current()->fileSystem->release(fi->fh);
}

int onTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (size < 0)
        return -EINVAL;
    const std::uint64_t handle = fi ? fi->fh : 0;
    // An open file deleted meanwhile has no path: its handle is all the drive needs.
    if (!path && fi)
        return withFile([&](FuseFileSystem& fs) { return fs.truncate(L"", static_cast<std::uint64_t>(size), &handle); });
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) {
        return fs.truncate(wide, static_cast<std::uint64_t>(size), fi ? &handle : nullptr);
    });
}

int onUnlink(const char* path)
{
    return withPath(path, [](FuseFileSystem& fs, const std::wstring& wide) { return fs.unlink(wide); });
}

int onRmdir(const char* path)
{
    return withPath(path, [](FuseFileSystem& fs, const std::wstring& wide) { return fs.rmdir(wide); });
}

int onMkdir(const char* path, mode_t)
{
    return withPath(path, [](FuseFileSystem& fs, const std::wstring& wide) { return fs.mkdir(wide); });
}

int onRename(const char* from, const char* to, unsigned int flags)
{
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
        return -EINVAL;
    std::wstring wideTo;
    if (!widePath(to, wideTo))
        return -EINVAL;
    return withPath(from, [&](FuseFileSystem& fs, const std::wstring& wide) {
        return fs.rename(wide, wideTo, (flags & RENAME_NOREPLACE) != 0);
    });
}

int onChmod(const char* path, mode_t mode, fuse_file_info*)
{
    return withPath(path, [&](FuseFileSystem& fs, const std::wstring& wide) { return fs.chmod(wide, (mode & 0200) != 0); });
}

int onUtimens(const char* path, const timespec*, fuse_file_info*)
{
    return withPath(path, [](FuseFileSystem& fs, const std::wstring& wide) { return fs.utimens(wide); });
}

int onStatfs(const char*, struct statvfs* st)
{
    return withFile([&](FuseFileSystem& fs) {
        FuseVolume volume;
        const int result = fs.statfs(volume);
        if (result != 0)
            return result;
        std::memset(st, 0, sizeof *st);
        st->f_bsize = volume.bytesPerUnit;
        st->f_frsize = volume.bytesPerUnit;
        st->f_blocks = volume.totalUnits;
        st->f_bfree = volume.freeUnits;
        st->f_bavail = volume.freeUnits;
        st->f_namemax = 255;
        return 0;
    });
}

// Called at every close(2): a close promises no durability, so nothing is synced here.
int onFlush(const char*, fuse_file_info*)
{
    return 0;
}

int onFsync(const char*, int, fuse_file_info* fi)
{
    if (!fi)
        return -EBADF;
    return withFile([&](FuseFileSystem& fs) { return fs.fsync(fi->fh); });
}

// Nothing to sync by handle: folders are not opened through the drive, and the entries of the
// cache's folders reach the disk with its volume at the engine's next state save.
int onFsyncdir(const char*, int, fuse_file_info*)
{
    return 0;
}

fuse_operations makeOperations()
{
    fuse_operations ops{};
    ops.init = onInit;
    ops.getattr = onGetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.create = onCreate;
    ops.read = onRead;
    ops.write = onWrite;
    ops.release = onRelease;
    ops.truncate = onTruncate;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.mkdir = onMkdir;
    ops.rename = onRename;
    ops.chmod = onChmod;
    ops.utimens = onUtimens;
    ops.statfs = onStatfs;
    ops.flush = onFlush;
    ops.fsync = onFsync;
    ops.fsyncdir = onFsyncdir;
    return ops;
}

std::string mountedDevice(const std::string& folder);

// Sets the read-ahead of the mount's backing device; best effort: a mount keeps the kernel's
// default when it cannot be changed.
void setReadAhead(const std::string& mountPoint, unsigned kib)
{
    if (kib == 0)
        return;
    const std::string device = mountedDevice(mountPoint);
    if (device.empty())
        return;
    std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (setting)
        setting << kib << '\n';
}

} // namespace

FuseMount::FuseMount(std::shared_ptr<FuseFileSystem> fileSystem, const Options& options)
    : loop_(std::make_shared<Loop>())
{
    loop_->fileSystem = std::move(fileSystem);
    loop_->options = options;
}

std::unique_ptr<FuseMount> FuseMount::Mount(std::shared_ptr<FuseFileSystem> fileSystem, const Options& options)
{
    std::unique_ptr<FuseMount> mount(new FuseMount(std::move(fileSystem), options));
    std::string mountOptions = "fsname=kovi,subtype=kovi";
    if (options.allowOther)
        mountOptions += ",allow_other";
    std::vector<std::string> words{"kovi", "-o", mountOptions};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    static const fuse_operations operations = makeOperations();
    const std::shared_ptr<Loop> loop = mount->loop_;
    fuse* session = fuse_new(&args, &operations, sizeof operations, loop.get());
    fuse_opt_free_args(&args);
    if (!session) {
        errno = EINVAL;
        return nullptr;
    }
    if (fuse_mount(session, options.mountPoint.c_str()) != 0) {
        const int error = errno ? errno : EIO;
        fuse_destroy(session);
        errno = error;
        return nullptr;
    }
    loop->session = session;
    loop->mounted = true;
    // Read from the mount table, never from the mount itself, which nothing serves yet.
    setReadAhead(options.mountPoint, options.readAheadKiB);
    loop->thread = std::thread([loop] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_max_threads(config, loop->options.maxThreads);
        fuse_loop_cfg_set_idle_threads(config, 16);
        fuse_loop_mt(loop->session, config);
        fuse_loop_cfg_destroy(config);
        // The loop ends once the connection is gone, so this finds nothing mounted (the library
        // sees the severed connection and leaves the folder alone); it frees what the mount kept.
        fuse_unmount(loop->session);
        fuse_destroy(loop->session);
        loop->session = nullptr;
        std::lock_guard<std::mutex> lock(loop->mutex);
        loop->ended = true;
        loop->changed.notify_all();
    });
    return mount;
}

FuseMount::~FuseMount()
{
    unmount();
}

const FuseMount::Options& FuseMount::options() const
{
    return loop_->options;
}

void FuseMount::unmount()
{
    if (!loop_->mounted)
        return;
    loop_->mounted = false;
    // Detached at once, also while files are open on it: the kernel ends the connection when the
    // last of them is let go, and the loop's read of the device then fails, which ends the loop.
    ::umount2(loop_->options.mountPoint.c_str(), MNT_DETACH);
    std::unique_lock<std::mutex> lock(loop_->mutex);
    const bool ended = loop_->changed.wait_for(lock, UnmountGrace, [this] { return loop_->ended; });
    lock.unlock();
    // A process that still holds a file or folder of the mount keeps the connection; the loop
    // then runs on by itself, with everything it needs, and ends when that process lets go.
    if (ended)
        loop_->thread.join();
    else
        loop_->thread.detach();
}

bool FuseInterrupted()
{
    return fuse_get_context() && fuse_interrupted() != 0;
}

bool FuseAvailable()
{
    return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0;
}

namespace {

// The device field ("0:52") of the last mount on the folder in /proc/self/mountinfo, read without
// asking any file system; empty when nothing is mounted there.
std::string mountedDevice(const std::string& folder)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    char resolved[PATH_MAX];
    const std::string wanted = ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
    std::string device;
    while (std::getline(mounts, line)) {
        // Fields: id, parent id, major:minor, root, mount point (blanks and backslashes written as
        // octal escapes), ...
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (fields.size() < 5 && at <= line.size()) {
            const std::size_t end = line.find(' ', at);
            fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (fields.size() < 5)
            continue;
        std::string point;
        for (std::size_t i = 0; i < fields[4].size(); ++i) {
            if (fields[4][i] == '\\' && i + 3 < fields[4].size()) {
                point += static_cast<char>(std::stoi(fields[4].substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += fields[4][i];
            }
        }
        if (point == wanted)
            device = fields[2];
    }
    return device;
}

} // namespace

bool IsMountPoint(const std::string& folder)
{
    return !mountedDevice(folder).empty();
}

} // namespace Platform
