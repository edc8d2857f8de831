// The first synchronisation of a folder of 10,000 files (200 folders, 1 KiB to 256 KiB spread
// evenly on a log scale, about 460 MiB), against `rclone copy` of the same folder through its
// WebDAV back end, in the same run and against the same reference storage service (in-process,
// plain http on loopback):
//   up:   a local folder to an empty account;
//   down: an account to an empty local folder (every file wanted in the cache).
// Prints files and MiB per second of both and the ratio Kovi / rclone (aim: at least 1.0 in both
// directions), and the time of a pass with nothing to do after the upload (aim: under a second).
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON (scripts/bench) and run
// build/.../bench/FirstSyncBench. Needs rclone (scripts/bootstrap installs it).
// KOVI_FIRST_SYNC_FILES changes the file count (folders in the same proportion).

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using KoviUtils::WindowsPath;

// Kovi's account and rclone's, so that each direction moves the same files.
constexpr const char* User = "bench@example.test";
constexpr const char* RcloneUser = "rclone@example.test";
constexpr const char* Password = "bench";

int count(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    return text ? std::max(100, std::atoi(text)) : fallback;
}

const int FileCount = count("KOVI_FIRST_SYNC_FILES", 10000);
const int FolderCount = std::max(1, FileCount / 50);

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The tree on disk: relative path → size.
struct Tree {
    std::vector<std::pair<std::string, std::size_t>> files;
    std::uint64_t bytes = 0;
};

Tree makeTree(const fs::path& root)
{
    Tree tree;
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> logSize(std::log(1024.0), std::log(256.0 * 1024.0));
    std::string buffer(256 * 1024, '\0');
    for (char& c : buffer)
        c = static_cast<char>(random());
    for (int i = 0; i < FileCount; ++i) {
        const std::string folder = "folder " + std::to_string(i % FolderCount);
        const std::string path = folder + "/file " + std::to_string(i) + ".bin";
        const std::size_t size = static_cast<std::size_t>(std::exp(logSize(random)));
        fs::create_directories(root / folder);
        // Each file its own bytes, so that nothing can be shared between files.
        std::ofstream out(root / path, std::ios::binary);
        const std::size_t start = static_cast<std::size_t>(random() % 4096);
        out.write(buffer.data() + start, static_cast<std::streamsize>(std::min(size, buffer.size() - start)));
        if (size > buffer.size() - start)
            out.write(buffer.data(), static_cast<std::streamsize>(size - (buffer.size() - start)));
        tree.files.emplace_back(path, size);
        tree.bytes += size;
    }
    return tree;
}

// Runs a program with its arguments (no shell) and waits; false when it failed.
bool run(const std::vector<std::string>& arguments)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class Bench {
public:
    Bench()
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("kovi-firstsync-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        fs::create_directories(folder_);
        config_.dataFolder = folder_ / "data";
        config_.admin = false;
        config_.errorReportArea = false;
        config_.requestTimeout = std::chrono::milliseconds(120000);
        server_ = std::make_unique<StorageServer::Server>(config_);
        server_->accounts().addOrUpdate({User, Password, 1ull << 40});
        server_->accounts().addOrUpdate({RcloneUser, Password, 1ull << 40});
        server_->start();
        url_ = server_->url();
        HttpRequest::setTimeoutSlice(200);
        obscured_ = capture("rclone obscure '" + std::string(Password) + "'");
    }
    ~Bench()
    {
        server_->stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // One session's engine over a local store folder; returns when a pass found nothing to do.
    struct Engine {
        boost::shared_ptr<Sync::LocalStorage> local;
        boost::shared_ptr<Sync::RemoteStorage> remote;
        boost::shared_ptr<Sync::RemoteStorageService> soap;
        boost::shared_ptr<Sync::FileList> list;
        boost::shared_ptr<Sync::StateUpdater<Sync::Local>> localUpdater;
        boost::shared_ptr<Sync::StateUpdater<Sync::Remote>> remoteUpdater;
        boost::shared_ptr<Sync::SynchronizationService> service;
        std::mutex mutex;
        std::condition_variable changed;
        int synceds = 0;

        void waitSynced(int after)
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return synceds > after; });
        }
        int syncedCount()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return synceds;
        }
    };

    std::unique_ptr<Engine> engine(const fs::path& store, bool cacheAll)
    {
        auto e = std::make_unique<Engine>();
        const std::wstring url = Platform::Utf8ToWide(url_);
        e->local = boost::make_shared<Sync::LocalStorage>(WindowsPath(store.wstring()));
        e->remote = Sync::RemoteStorage::New(url, Platform::Utf8ToWide(User), Platform::Utf8ToWide(Password), L"bench");
        e->soap = Sync::RemoteStorageService::New(url + L"/Pages/SOAP", Platform::Utf8ToWide(User),
                                                  Platform::Utf8ToWide(Password), L"bench");
        e->soap->GetAuthToken();
        e->list = Sync::FileList::New(e->local, e->remote);
        if (cacheAll)
            e->list->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
        e->localUpdater = Sync::StateUpdater<Sync::Local>::New(e->list, &Sync::onLocalEntryGone);
        e->remoteUpdater = Sync::StateUpdater<Sync::Remote>::New(e->list, &Sync::onRemoteEntryGone);
        Sync::SynchronizationService::Settings settings;
        settings.SynchronizationPeriod = 50;
        e->service = Sync::SynchronizationService::New(settings, e->list, e->remoteUpdater, e->localUpdater, e->soap);
        Engine* raw = e.get();
        e->service->synced.connect([raw] {
            std::lock_guard<std::mutex> lock(raw->mutex);
            ++raw->synceds;
            raw->changed.notify_all();
        });
        return e;
    }

    std::vector<std::string> rcloneRemote(const std::string& path) const
    {
        return {"--webdav-url", url_, "--webdav-vendor", "other", "--webdav-user", RcloneUser, "--webdav-pass", obscured_,
                ":webdav:" + path};
    }

    double rclone(const std::vector<std::string>& from, const std::vector<std::string>& to)
    {
        std::vector<std::string> arguments = {"rclone", "copy", "--config", "/dev/null", "--quiet"};
        std::vector<std::string> source = from;
        std::vector<std::string> destination = to;
        // The flags go before the two paths; each side's own flags apply to both (one remote).
        for (std::size_t i = 0; i + 1 < source.size(); ++i)
            arguments.push_back(source[i]);
        for (std::size_t i = 0; i + 1 < destination.size(); ++i)
            arguments.push_back(destination[i]);
        arguments.push_back(source.back());
        arguments.push_back(destination.back());
        const auto start = Clock::now();
        if (!run(arguments))
            throw std::runtime_error("rclone failed");
        return seconds(Clock::now() - start);
    }

    void report(const char* direction, const Tree& tree, double kovi, double other)
    {
        const double mib = double(tree.bytes) / (1024.0 * 1024.0);
        std::printf("%s: Kovi %.2f s (%.0f files/s, %.1f MiB/s); rclone %.2f s (%.0f files/s, %.1f MiB/s); "
                    "ratio Kovi/rclone %.2f\n",
                    direction, kovi, tree.files.size() / kovi, mib / kovi, other, tree.files.size() / other,
                    mib / other, other / kovi);
    }

    void runAll()
    {
        const fs::path source = folder_ / "source";
        std::printf("Making %d files in %d folders...\n", FileCount, FolderCount);
        const Tree tree = makeTree(source);
        std::printf("%.1f MiB\n", double(tree.bytes) / (1024.0 * 1024.0));

        // Up, rclone: the plain folder to the account's "rclone" folder.
        const double rcloneUp = rclone({source.string()}, rcloneRemote("rclone"));

        // Up, Kovi: the same tree as the local side of a fresh store, into its own empty account.
        const fs::path store = folder_ / "store-up";
        {
            auto probe = boost::make_shared<Sync::LocalStorage>(WindowsPath(store.wstring()));
            fs::copy(source, fs::path(probe->cacheFolder().nativeUtf8()) / "kovi", fs::copy_options::recursive);
        }
        double koviUp = 0;
        double idlePass = 0;
        {
            auto e = engine(store, false);
            const auto start = Clock::now();
            e->service->start();
            e->waitSynced(0);
            koviUp = seconds(Clock::now() - start);
            const int before = e->syncedCount();
            const auto idleStart = Clock::now();
            e->waitSynced(before);
            idlePass = seconds(Clock::now() - idleStart) - 0.05;
            e->service->stop();
        }
        report("up", tree, koviUp, rcloneUp);
        std::printf("a pass with nothing to do: %.3f s\n", idlePass);

        // Down, rclone: the account's "rclone" folder to an empty local folder.
        const double rcloneDown = rclone(rcloneRemote("rclone"), {(folder_ / "rclone-down").string()});
        // Down, Kovi: a fresh store, every file wanted in the cache.
        double koviDown = 0;
        {
            auto e = engine(folder_ / "store-down", true);
            const auto start = Clock::now();
            e->service->start();
            e->waitSynced(0);
            koviDown = seconds(Clock::now() - start);
            e->service->stop();
        }
        report("down", tree, koviDown, rcloneDown);
    }

private:
    fs::path folder_;
    StorageServer::ServerConfig config_;
    std::unique_ptr<StorageServer::Server> server_;
    std::string url_;
    std::string obscured_;
};

void BM_FirstSync(benchmark::State& state)
{
    for (auto _ : state) {
        Bench bench;
        bench.runAll();
    }
}
BENCHMARK(BM_FirstSync)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
