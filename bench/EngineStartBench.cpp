// The engine's warm start: a session whose saved state holds 100,000 Files on each side (5,000
// folders) and whose account has 1,000 changes since the save, from the service's creation to
// "ready" (the local tree scanned, the journal fetched and applied), against the load of the two
// state files alone, in the same run.
//
// The account's files are put in place the way they would be after as many uploads, before the
// reference storage service (in-process, plain http on loopback) opens the account; the local
// folder holds the same tree. A cold start makes the saved state; another client then makes the
// 1,000 changes. Each measured start begins from a copy of that saved state.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON (scripts/bench) and run
// build/.../bench/EngineStartBench. KOVI_START_BENCH_FILES and KOVI_START_BENCH_CHANGES change
// the two counts.

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

constexpr const char* User = "bench@example.test";
constexpr const char* Password = "bench";
constexpr int FilesPerFolder = 20;

// An unset variable gives the fallback. A set one is read with atoi and raised to at least 1, so
// "500" gives 500 while "0" or text that is no number gives 1, not the fallback.
int count(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

const int FileCount = count("KOVI_START_BENCH_FILES", 100000);
const int Changes = count("KOVI_START_BENCH_CHANGES", 1000);

// Integer division puts 20 consecutive indexes in one folder: file 45 belongs to "f2", and 100,000
// files fill "f0" to "f4999".
std::string folderOf(int index)
{
    return "f" + std::to_string(index / FilesPerFolder);
}

std::string fileOf(int index)
{
    return folderOf(index) + "/file number " + std::to_string(index) + ".txt";
}

// Both sides are seeded through this function with the same bytes and time, which is what puts
// them in step. The times are set by path after the descriptor is closed, because writing would
// move the modification time to now.
void writeFile(const fs::path& file, const std::string& bytes, const Timestamp& time)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + file.string());
    ::close(fd);
    const FILETIME t = time.fileTime();
    Platform::SetFileTimesByPath(file.wstring(), &t, nullptr, &t);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Owns everything the measurements share: the temporary folder, the running server with its
// account, and the local storage. Sessions from open() talk to that server, so each must be
// stopped and dropped before the World goes.
class World {
public:
    World()
    {
        // The process id and a random number keep the folder apart from that of another run, even
        // one that left its folder behind.
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("kovi-startbench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        config_.dataFolder = folder_ / "data";
        config_.admin = false;
        config_.errorReportArea = false;
        config_.requestTimeout = std::chrono::milliseconds(60000);
        local_ = boost::make_shared<Sync::LocalStorage>(WindowsPath((folder_ / "store").wstring()));

        // One time for every file, folder and metadata entry, so that no local entry differs from
        // its remote twin by its times.
        const Timestamp time(Timestamp::now().fileTime());
        const std::string content = "content of a file in step on both sides";
        {
            // This server is never started. It only gives access to the account's tree and
            // metadata, and the block ends it before the serving one is made on the same data
            // folder.
            StorageServer::Server server(config_);
            auto account = server.accounts().addOrUpdate({User, Password, 1ull << 40});
            for (int i = 0; i < FileCount; ++i) {
                const std::string path = fileOf(i);
                const fs::path localFile = fs::path(local_->cacheFolder().nativeUtf8()) / path;
                // The first file of each folder (0, 20, 40, ...) makes the folder on both sides
                // and records it in the metadata. This relies on the indexes rising from 0, since
                // the other 19 files expect the folder to exist.
                if (i % FilesPerFolder == 0) {
                    fs::create_directories(account->tree().nativePath(folderOf(i)));
                    account->metadata().ensure(folderOf(i), true, time, time);
                    fs::create_directories(localFile.parent_path());
                }
                writeFile(account->tree().nativePath(path), content, time);
                account->metadata().ensure(path, false, time, time);
                writeFile(localFile, content, time);
            }
        }
        server_ = std::make_unique<StorageServer::Server>(config_);
        server_->start();
        url_ = Platform::Utf8ToWide(server_->url());
        HttpRequest::setTimeoutSlice(200);
    }

    ~World()
    {
        // The server stops before its data folder is deleted under it. The error code overload
        // keeps a failed removal from throwing out of the destructor.
        server_->stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // One session's engine: file list, updaters, storage service, service.
    struct Session {
        boost::shared_ptr<Sync::RemoteStorage> remote;
        boost::shared_ptr<Sync::RemoteStorageService> soap;
        boost::shared_ptr<Sync::FileList> list;
        boost::shared_ptr<Sync::StateUpdater<Sync::Local>> localUpdater;
        boost::shared_ptr<Sync::StateUpdater<Sync::Remote>> remoteUpdater;
        boost::shared_ptr<Sync::SynchronizationService> service;
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;

        // The flag is tested under the mutex, so a "ready" that came before this call is not lost
        // and the wait returns at once. There is no time limit.
        void waitReady()
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return ready; });
        }
    };

    std::unique_ptr<Session> open()
    {
        auto session = std::make_unique<Session>();
        session->remote = Sync::RemoteStorage::New(url_, Platform::Utf8ToWide(User), Platform::Utf8ToWide(Password),
                                                   L"bench-client");
        session->soap = Sync::RemoteStorageService::New(url_ + L"/Pages/SOAP", Platform::Utf8ToWide(User),
                                                        Platform::Utf8ToWide(Password), L"bench-client");
        session->soap->GetAuthToken();
        session->list = Sync::FileList::New(local_, session->remote);
        session->localUpdater = Sync::StateUpdater<Sync::Local>::New(session->list, &Sync::onLocalEntryGone);
        session->remoteUpdater = Sync::StateUpdater<Sync::Remote>::New(session->list, &Sync::onRemoteEntryGone);
        Sync::SynchronizationService::Settings settings;
        // One above the number of changes, 1,001 for 1,000, so that the journal entries made by
        // change() stay below the threshold.
        settings.FullUpdateThreshold = static_cast<std::uint32_t>(Changes) + 1;
        session->service = Sync::SynchronizationService::New(settings, session->list, session->remoteUpdater,
                                                             session->localUpdater, session->soap);
        // The handler keeps a plain pointer, which stays valid when the unique_ptr is returned
        // because the Session itself does not move. The service must be stopped before the Session
        // is destroyed.
        Session* raw = session.get();
        // Connected before start(), or a quick start could signal "ready" with nobody listening
        // and waitReady() would hang.
        session->service->ready.connect([raw] {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->ready = true;
            raw->changed.notify_all();
        });
        session->service->start();
        return session;
    }

    // Another client's changes: new files in existing folders.
    void change()
    {
        const auto others = Sync::RemoteStorage::New(url_, Platform::Utf8ToWide(User), Platform::Utf8ToWide(Password),
                                                     L"another-client");
        const std::string content = "new";
        for (int i = 0; i < Changes; ++i) {
            // The step spreads the new files over the tree: with 100,000 files and 1,000 changes
            // it is 100, so change 7 takes index 700 and becomes "f35/new 7". The number in the
            // name keeps names unique, as CREATE_NEW refuses an existing file.
            const UnixPath path(Platform::Utf8ToWide(folderOf(i * (FileCount / Changes)) + "/new " + std::to_string(i)));
            const auto file = others->OpenFileObject(path, FILE_ALL_ACCESS, FILE_SHARE_READ, CREATE_NEW,
                                                     Sync::PosixReadOnlyNone, Timestamp::now(), Timestamp());
            file->Write(0, content.size(), content.data());
        }
    }

    WindowsPath stateFile(const wchar_t* name) const { return local_->stateFilePath(name); }

    // Keeps the saved pair, with its times, and puts it back.
    void keepState()
    {
        for (const wchar_t* name : {L"state.local", L"state.remote"})
            fs::copy_file(stateFile(name).nativeUtf8(), stateFile(name).nativeUtf8() + ".kept",
                          fs::copy_options::overwrite_existing);
        FILETIME created{};
        FILETIME written{};
        Platform::GetFileTimesByPath(stateFile(L"state.local").native(), &created, nullptr, &written);
        keptTime_ = written;
    }
    void restoreState()
    {
        for (const wchar_t* name : {L"state.local", L"state.remote"}) {
            fs::copy_file(stateFile(name).nativeUtf8() + ".kept", stateFile(name).nativeUtf8(),
                          fs::copy_options::overwrite_existing);
            // The copy carries the time of copying, so both files get back the time kept from
            // state.local.
            Platform::SetFileTimesByPath(stateFile(name).native(), &keptTime_, nullptr, &keptTime_);
            // Removes what an earlier round may have left beside the state files, so that each
            // round begins with the same pair. A sibling that does not exist is no error.
            for (const char* sibling : {".last", ".temp"})
                fs::remove(stateFile(name).nativeUtf8() + sibling);
        }
    }

    boost::shared_ptr<Sync::LocalStorage> local() const { return local_; }

private:
    fs::path folder_;
    StorageServer::ServerConfig config_;
    std::unique_ptr<StorageServer::Server> server_;
    std::wstring url_;
    boost::shared_ptr<Sync::LocalStorage> local_;
    FILETIME keptTime_{};
};

void run()
{
    std::printf("Making %d files on each side...\n", FileCount);
    World world;
    {
        auto cold = world.open();
        const auto start = Clock::now();
        cold->waitReady();
        std::printf("cold start (both sides scanned): %.2f s\n", seconds(Clock::now() - start));
        cold->service->stop();
    } // saved
    // The cold session has already stopped, so its saved state knows nothing of these changes and
    // every warm start has to fetch them.
    world.change();
    world.keepState();

    std::vector<double> loads;
    std::vector<double> starts;
    for (int round = 0; round < 3; ++round) {
        world.restoreState();
        {
            // Loading needs no server, so the local storage stands on both sides of this list.
            const auto list = Sync::FileList::New(world.local(), world.local());
            const auto start = Clock::now();
            list->load(world.stateFile(L"state.local"), world.stateFile(L"state.remote"));
            loads.push_back(seconds(Clock::now() - start));
        }
        // Restored again so that the warm start begins from the kept pair whatever the load did.
        // The stop at the end of a round saves newer state, which the next round's restore
        // replaces.
        world.restoreState();
        // The clock starts before open(), so building the session and getting the token count
        // towards the warm start.
        const auto start = Clock::now();
        auto warm = world.open();
        warm->waitReady();
        starts.push_back(seconds(Clock::now() - start));
        // Without the saved state the figure would be that of a cold start, so the warning marks
        // it as not comparable.
        if (!warm->service->stateLoaded())
            std::printf("warning: the saved state was not loaded\n");
        warm->service->stop();
    }
    std::sort(loads.begin(), loads.end());
    std::sort(starts.begin(), starts.end());
    std::printf("state-file load alone (best of 3): %.2f s\n", loads.front());
    std::printf("warm start to ready with %d journal entries (best of 3): %.2f s (%.1fx the load alone)\n", Changes,
                starts.front(), starts.front() / loads.front());
}

void BM_EngineWarmStart(benchmark::State& state)
{
    for (auto _ : state)
        run();
}
// One iteration, because run() makes its own three rounds and prints the figures. The time the
// library reports also covers making the files and the cold start.
BENCHMARK(BM_EngineWarmStart)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
