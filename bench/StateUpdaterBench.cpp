// The cold scan: the local state updater reads a tree of 100,000 files in 5,000 folders (names of
// 5 to 40 characters) into an empty file list, against the floor of a plain readdir + stat walk
// of the same tree in the same run (page cache warm for both); and the remote state updater reads
// the same tree from the reference storage service in-process on loopback.
// Prints the files per second of each and the ratio of the local scan to the plain walk.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/StateUpdaterBench.

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int FileCount = 100000;
constexpr int FolderCount = 5000;
constexpr int Repetitions = 3;
constexpr const char* User = "bench@example.test";
constexpr const char* Password = "bench";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the tree below root: folders up to five levels deep, files spread over them at random,
// names of 5 to 40 characters, each unique by its number.
void makeTree(const fs::path& root)
{
    std::mt19937 random(2024);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_";
    int number = 0;
    const auto name = [&] {
        std::string text = std::to_string(number++) + "n";
        const std::size_t length = 5 + random() % 36;
        while (text.size() < length)
            text += letters[random() % letters.size()];
        // No trailing blank: such names are never synchronised.
        text.back() = 'z';
        return text;
    };
    std::vector<std::pair<std::string, int>> folders = {{std::string(), 0}};
    for (int i = 0; i < FolderCount; ++i) {
        std::pair<std::string, int> parent;
        do
            parent = folders[random() % folders.size()];
        while (parent.second >= 5);
        const std::string path = parent.first.empty() ? name() : parent.first + "/" + name();
        fs::create_directory(root / path);
        folders.emplace_back(path, parent.second + 1);
    }
    for (int i = 0; i < FileCount; ++i) {
        const std::string& folder = folders[1 + random() % FolderCount].first;
        std::ofstream(root / (folder + "/" + name()), std::ios::binary) << std::string(random() % 64, 'x');
    }
}

// readdir and one stat per entry, folder after folder, on one thread.
std::size_t plainWalk(const fs::path& root)
{
    std::size_t entries = 0;
    std::deque<std::string> queue = {root.string()};
    while (!queue.empty()) {
        const std::string folder = std::move(queue.front());
        queue.pop_front();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            throw std::runtime_error("cannot open " + folder);
        const int fd = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            struct stat info;
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            ++entries;
            if (S_ISDIR(info.st_mode))
                queue.push_back(folder + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
    return entries;
}

struct Bench {
    Bench()
    {
        std::random_device random;
        folder = fs::temp_directory_path() /
                 ("kovi-scan-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        local = boost::make_shared<Sync::LocalStorage>(
            KoviUtils::WindowsPath(Platform::Utf8ToWide((folder / "store").string())));
        localRoot = local->cacheFolder().nativeUtf8();
        makeTree(localRoot);

        StorageServer::ServerConfig config;
        config.dataFolder = folder / "data";
        config.admin = false;
        // Only the tree: no folder of the service's own beside it.
        config.errorReportArea = false;
        server = std::make_unique<StorageServer::Server>(config);
        server->accounts().addOrUpdate({User, Password, 1ull << 40});
        server->start();
        const fs::path remoteRoot = server->accounts().find(User)->tree().root();
        for (const auto& entry : fs::directory_iterator(localRoot))
            fs::copy(entry.path(), remoteRoot / entry.path().filename(), fs::copy_options::recursive);
        remote = Sync::RemoteStorage::New(Platform::Utf8ToWide(server->url()), Platform::Utf8ToWide(User),
                                          Platform::Utf8ToWide(Password), L"C-bench");
        remote->requestTimeout = 120000;
        entries = plainWalk(localRoot);
    }
    ~Bench()
    {
        server->stop();
        server.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // One full scan of the side into an empty list; the seconds it took.
    template <class Side>
    double scan()
    {
        auto list = Sync::FileList::New(local, remote);
        auto updater = Sync::StateUpdater<Side>::New(list, &Sync::ignoreEntryGone);
        const auto start = std::chrono::steady_clock::now();
        updater->updatePath(KoviUtils::UnixPath(), Sync::UpdateRecursive);
        const double seconds = secondsSince(start);
        if (list->size() != entries) {
            for (const auto& [path, file] : list->membersInPathOrder<Side>())
                if (!file->template state<Side>()->exists() || path.string().find(L'/') == std::wstring::npos)
                    std::cerr << Platform::WideToUtf8(path.string()) << "\n";
            throw std::runtime_error("the " + std::string(std::is_same_v<Side, Sync::Local> ? "local" : "remote") +
                                     " scan found " + std::to_string(list->size()) + " of " + std::to_string(entries) +
                                     " entries");
        }
        return seconds;
    }

    fs::path folder;
    boost::shared_ptr<Sync::LocalStorage> local;
    fs::path localRoot;
    std::unique_ptr<StorageServer::Server> server;
    boost::shared_ptr<Sync::RemoteStorage> remote;
    std::size_t entries = 0;
    std::vector<double> localSeconds;
    std::vector<double> walkSeconds;
    std::vector<double> remoteSeconds;
};

Bench* bench = nullptr;

void BM_LocalScan(benchmark::State& state)
{
    for (auto _ : state)
        bench->localSeconds.push_back(bench->scan<Sync::Local>());
}

void BM_PlainWalk(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plainWalk(bench->localRoot));
        bench->walkSeconds.push_back(secondsSince(start));
    }
}

void BM_RemoteScan(benchmark::State& state)
{
    for (auto _ : state)
        bench->remoteSeconds.push_back(bench->scan<Sync::Remote>());
}

double fastest(const std::vector<double>& seconds)
{
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (auto* b : {benchmark::RegisterBenchmark("LocalScan", BM_LocalScan),
                    benchmark::RegisterBenchmark("PlainWalk", BM_PlainWalk),
                    benchmark::RegisterBenchmark("RemoteScan", BM_RemoteScan)})
        b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

    std::cout << "Writing a tree of " << FileCount << " files in " << FolderCount << " folders..." << std::endl;
    const auto start = std::chrono::steady_clock::now();
    Bench data;
    bench = &data;
    // Warm: the page cache for both local readers, the service's ids for the remote one (it
    // gives an entry its id at its first listing).
    plainWalk(data.localRoot);
    data.scan<Sync::Local>();
    data.scan<Sync::Remote>();
    std::printf("Ready in %.1f s: %zu entries\n", secondsSince(start), data.entries);

    benchmark::RunSpecifiedBenchmarks();

    const double scan = fastest(data.localSeconds);
    const double walk = fastest(data.walkSeconds);
    const double remote = fastest(data.remoteSeconds);
    const double files = static_cast<double>(data.entries);
    if (scan > 0 && walk > 0)
        std::printf("\nLocal scan %.2f s (%.0f files/s, target >= 50000); plain walk %.2f s (%.0f files/s); "
                    "ratio %.2f (target <= 4.00)\n",
                    scan, files / scan, walk, files / walk, scan / walk);
    if (remote > 0)
        std::printf("Remote scan on loopback %.2f s (%.0f files/s)\n", remote, files / remote);
    bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
