// The mounted drive against bindfs, a FUSE pass-through file system, mounted over the same cache
// folder in the same run: a sequential read of a cached 1 GiB file, random 4 KiB reads of it, an
// `ls -l` of a folder of 10,000 entries, and writing 1,000 files of 64 KiB. Our drive runs the
// whole back end: the FUSE stand-in, the request queue and channel, the dispatcher's pool, the
// request handler and the cached storage over a real local cache folder (with the engine's fakes
// for the server side). Each figure is the best of three rounds; the ratio is ours against
// bindfs's (above 1: ours is faster). Target: every ratio at least 0.8.
//
// Needs root, /dev/fuse and bindfs (scripts/bootstrap installs it). Build with
// -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON (scripts/bench) and run
// build/.../bench/DriveBench. KOVI_DRIVE_BENCH_MIB changes the size of the big file;
// KOVI_DRIVE_BENCH_ONLY=<words> runs only the figures whose name holds them.

#include "KoviCore/Cache/CachedFile.h"
#include "KoviCore/Cache/tests/EngineFakes.h"
#include "KoviCore/Drive/FuseRedirector.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Drive/MrxCallback.h"
#include "Platform/Fuse/FuseMount.h"
#include "Platform/Process/Process.h"
#include "Platform/Win32/Errors.h"

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using EngineFakes::EngineWorld;
using KoviUtils::UnixPath;

const std::uint64_t BigBytes = [] {
    const char* text = std::getenv("KOVI_DRIVE_BENCH_MIB");
    return std::uint64_t(text ? std::max(1, std::atoi(text)) : 1024) << 20;
}();
constexpr int ListedEntries = 10000;
constexpr int RandomReads = 20000;
constexpr int WrittenFiles = 1000;
constexpr std::size_t WrittenBytes = 64 * 1024;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The cache world with the big file and the large folder, both cached, and our drive mounted.
class Drive {
public:
    Drive()
    {
        Sync::CachedStorage::CachedFile::setPollInterval(std::chrono::milliseconds(5));
        addCached(UnixPath(L"big.bin"), BigBytes);
        world.addFolder(UnixPath(L"many"));
        for (int i = 0; i < ListedEntries; ++i)
            world.addFile(UnixPath(L"many/entry number " + std::to_wstring(i) + L".txt"), "some content");
        world.addFolder(UnixPath(L"written"));
        world.addFolder(UnixPath(L"other"));

        mountPoint = (place_.path() / "drive").string();
        ::Drive::FuseRedirector::Options options;
        options.mountPoint = [this](const Platform::UserIdentity&) { return mountPoint; };
        redirector_ = std::make_shared<::Drive::FuseRedirector>(options);
        KoviMrxManager::Options managerOptions;
        managerOptions.memoryName = "/kovi-drive-bench-" + std::to_string(::getpid()) + "-mem";
        managerOptions.mutexName = "/kovi-drive-bench-" + std::to_string(::getpid()) + "-mutex";
        manager_ = boost::make_shared<KoviMrxManager>(redirector_, redirector_, managerOptions);
        requests_ = std::make_unique<KoviRequestDispatcher>(manager_);
        channel_ = KernelCallback::Dispatcher::create(redirector_->requests());
        requests_->start(channel_);
        requests_->addHandler(::geteuid(), MrxCallback::create(world.storage));
        KOVINP_NETRESOURCE record;
        record.localName = L"k:";
        record.remoteName = L"\\\\kovi\\storage";
        check(manager_->AddConnection(record) == ERROR_SUCCESS, "the drive could not be mounted");
    }
    ~Drive()
    {
        requests_->stop();
        redirector_->stop();
    }

    fs::path cacheRoot() const { return world.cachePath(UnixPath(L"")); }

    EngineWorld world;
    std::string mountPoint;

private:
    // A File in step on both sides whose content is in the cache, written without holding it.
    void addCached(const UnixPath& path, std::uint64_t size)
    {
        const auto modified = EngineFakes::T(100);
        const std::wstring id = world.remote->add(path, false, std::string(), modified);
        auto file = world.fileList->add<Sync::Remote>(id, false, path, Sync::FileList::Modified(modified),
                                                      Sync::FileList::Created(modified), size);
        {
            auto lock = file->writeLock();
            file->local()->init(modified, path, modified, size);
            for (const auto& state : {file->local(), file->remote()}) {
                state->setNameChanged(false);
                state->setParentChanged(false);
                state->setModifiedChanged(false);
                state->setDeletedChanged(false);
            }
            file->reconcile();
        }
        const fs::path cache = world.cachePath(path);
        const int fd = ::open(cache.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        check(fd >= 0, "cannot write the big file");
        std::vector<char> chunk(1 << 20);
        std::mt19937_64 random(7);
        for (auto& b : chunk)
            b = static_cast<char>(random());
        for (std::uint64_t done = 0; done < size; done += chunk.size())
            check(::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), size - done)) > 0, "short write");
        ::close(fd);
        world.local->SetFileTimes(path, modified, modified);
        file->local()->invalidateCached();
    }

    KoviTest::TestFolder place_;
    std::shared_ptr<::Drive::FuseRedirector> redirector_;
    boost::shared_ptr<KoviMrxManager> manager_;
    std::unique_ptr<KoviRequestDispatcher> requests_;
    boost::shared_ptr<KernelCallback::Dispatcher> channel_;
};

// bindfs over the cache folder.
class Bindfs {
public:
    explicit Bindfs(const fs::path& source) : mountPoint((place_.path() / "bindfs").string())
    {
        fs::create_directory(mountPoint);
        DWORD exitCode = 0;
        check(Platform::StartProcessAsUser(*Platform::ProcessIdentity(), "/usr/bin/bindfs",
                                           {source.string(), mountPoint}, "/", exitCode) &&
                  exitCode == 0,
              "bindfs could not be mounted");
        check(Platform::IsMountPoint(mountPoint), "bindfs is not mounted");
    }
    ~Bindfs() { ::umount2(mountPoint.c_str(), MNT_DETACH); }

private:
    KoviTest::TestFolder place_;

public:
    std::string mountPoint;
};

// MiB per second of one read of the whole file in 1 MiB reads.
double sequentialRead(const std::string& file)
{
    std::vector<char> buffer(1 << 20);
    const int fd = ::open(file.c_str(), O_RDONLY);
    check(fd >= 0, "cannot open " + file);
    const auto start = Clock::now();
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::uint64_t>(n);
    const double elapsed = seconds(Clock::now() - start);
    ::close(fd);
    check(total == BigBytes, "short read of " + file);
    return static_cast<double>(total) / (1 << 20) / elapsed;
}

// Reads per second of 4 KiB at random aligned offsets, without read-ahead.
double randomReads(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    check(fd >= 0, "cannot open " + file);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::mt19937_64 random(11);
    char buffer[4096];
    const auto start = Clock::now();
    for (int i = 0; i < RandomReads; ++i) {
        const off_t offset = static_cast<off_t>(random() % (BigBytes / 4096) * 4096);
        check(::pread(fd, buffer, sizeof buffer, offset) == static_cast<ssize_t>(sizeof buffer), "short pread");
    }
    const double elapsed = seconds(Clock::now() - start);
    ::close(fd);
    return RandomReads / elapsed;
}

// Seconds of `ls -l` of the folder, after the kernel's attribute and name caches expired.
double listing(const std::string& folder)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    DWORD exitCode = 0;
    const auto start = Clock::now();
    check(Platform::StartProcessAsUser(*Platform::ProcessIdentity(), "/bin/sh",
                                       {"-c", "ls -l \"$0\" > /dev/null", folder}, "/", exitCode) &&
              exitCode == 0,
          "ls -l failed on " + folder);
    return seconds(Clock::now() - start);
}

// Seconds to create and write the files in a folder, each closed before the next.
double writeFiles(const std::string& folder)
{
    std::vector<char> content(WrittenBytes, 'w');
    const auto start = Clock::now();
    for (int i = 0; i < WrittenFiles; ++i) {
        const std::string file = folder + "/file " + std::to_string(i);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        check(fd >= 0, "cannot create " + file);
        check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write");
        check(::close(fd) == 0, "close failed for " + file);
    }
    return seconds(Clock::now() - start);
}

struct Figure {
    const char* name;
    const char* unit;
    bool higherIsBetter;
    std::function<double(const std::string& root, int round, const char* who)> measure;
    double ours = 0;
    double theirs = 0;
};

void run()
{
    std::printf("Preparing a cache of a %llu MiB file and a folder of %d entries...\n",
                static_cast<unsigned long long>(BigBytes >> 20), ListedEntries);
    Drive drive;
    Bindfs bindfs(drive.cacheRoot());
    std::vector<Figure> figures{
        {"sequential read of the cached big file", "MiB/s", true,
         [](const std::string& root, int, const char*) { return sequentialRead(root + "/big.bin"); }},
        {"random 4 KiB reads", "reads/s", true,
         [](const std::string& root, int, const char*) { return randomReads(root + "/big.bin"); }},
        {"ls -l of 10,000 entries", "s", false, [](const std::string& root, int, const char*) { return listing(root + "/many"); }},
        {"writing 1,000 files of 64 KiB", "s", false,
         [](const std::string& root, int round, const char* who) {
             // A fresh folder each round; bindfs writes beside ours, in a folder the drive does not list.
             const std::string folder = root + "/written/" + who + " " + std::to_string(round);
             check(::mkdir(folder.c_str(), 0755) == 0, "cannot make " + folder);
             return writeFiles(folder);
         }},
    };
    // Warm the host's page cache for the big file, so that both read it from memory.
    sequentialRead(bindfs.mountPoint + "/big.bin");
    const char* only = std::getenv("KOVI_DRIVE_BENCH_ONLY");
    for (Figure& figure : figures) {
        if (only && std::string(figure.name).find(only) == std::string::npos)
            continue;
        for (int round = 0; round < 3; ++round) {
            const double ours = figure.measure(drive.mountPoint, round, "drive");
            const double theirs = figure.measure(bindfs.mountPoint, round, "bindfs");
            const auto better = [&](double a, double b) { return figure.higherIsBetter ? std::max(a, b) : std::min(a, b); };
            figure.ours = round == 0 ? ours : better(figure.ours, ours);
            figure.theirs = round == 0 ? theirs : better(figure.theirs, theirs);
        }
    }
    std::printf("\n%-42s %14s %14s %8s\n", "best of 3", "drive", "bindfs", "ratio");
    bool met = true;
    for (const Figure& figure : figures) {
        if (figure.ours == 0)
            continue;
        const double ratio = figure.higherIsBetter ? figure.ours / figure.theirs : figure.theirs / figure.ours;
        met = met && ratio >= 0.8;
        std::printf("%-42s %10.3f %-4s %10.3f %-4s %7.2fx\n", figure.name, figure.ours, figure.unit, figure.theirs,
                    figure.unit, ratio);
    }
    std::printf("\ntarget (every ratio at least 0.8x): %s\n", met ? "met" : "NOT met");
}

} // namespace

int main()
{
    if (!Platform::FuseAvailable()) {
        std::printf("DriveBench needs /dev/fuse and mount rights (root); skipped\n");
        return 0;
    }
    if (::access("/usr/bin/bindfs", X_OK) != 0) {
        std::printf("DriveBench needs bindfs (scripts/bootstrap installs it); skipped\n");
        return 0;
    }
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DriveBench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
