// Uploads into a large account: 8 clients in parallel PUT 20,000 files of 16 KiB each through
// HttpRequest into an account of the reference storage service (in-process, plain http on
// loopback) that already holds 100,000 files. Prints the files per second of the first and of
// the last thousand uploads and their ratio: a service whose cost per upload does not grow with
// the files it stores keeps the ratio near 1 (aim: at least 0.8, and at least 1,000 files/s).
//
// The 100,000 files are put in place the way they would be after as many uploads (the files, a
// metadata record and a journal entry each) before the service opens the account, which walks
// its tree once.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/UploadScaleBench.
// KOVI_UPLOAD_BENCH_STORED and KOVI_UPLOAD_BENCH_UPLOADS change the two counts (at least 2,000
// uploads).

#include "KoviCore/Remote/HttpRequest.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Accounts.h"
#include "Tools/StorageServer/Server.h"
#include "Tools/StorageServer/StoreOps.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* User = "bench@example.test";
constexpr const char* Password = "bench";
constexpr int Clients = 8;
constexpr int Window = 1000;
constexpr int FilesPerFolder = 1000;
constexpr std::size_t StoredBytes = 4096;
constexpr std::size_t UploadBytes = 16 * 1024;

int count(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    return text ? std::max(0, std::atoi(text)) : fallback;
}

const int StoredFiles = count("KOVI_UPLOAD_BENCH_STORED", 100000);
const int Uploads = std::max(2 * Window, count("KOVI_UPLOAD_BENCH_UPLOADS", 20000));

std::string folderOf(const char* top, int index)
{
    return std::string(top) + "/d" + std::to_string(index / FilesPerFolder);
}

std::string fileOf(const char* top, int index)
{
    return folderOf(top, index) + "/f" + std::to_string(index);
}

void writeFile(const fs::path& file, const std::string& bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + file.string());
    ::close(fd);
}

class Service {
public:
    Service()
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("kovi-uploadscale-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        config_.dataFolder = folder_ / "data";
        config_.admin = false;
        config_.requestTimeout = std::chrono::milliseconds(60000);

        // The stored files, their records and their journal entries, made while the service
        // does not run; then the service opens the account as it would after a restart.
        {
            StorageServer::Server server(config_);
            auto account = server.accounts().addOrUpdate({User, Password, 1ull << 40});
            const std::string content(StoredBytes, 's');
            const auto time = KoviUtils::Timestamp::now();
            for (int i = 0; i < StoredFiles; ++i) {
                if (i % FilesPerFolder == 0) {
                    const std::string folder = folderOf("old", i);
                    fs::create_directories(account->tree().nativePath(folder));
                    account->metadata().ensure("old", true, time, time);
                    account->metadata().ensure(folder, true, time, time);
                }
                const std::string path = fileOf("old", i);
                writeFile(account->tree().nativePath(path), content);
                const StorageServer::Metadata record = account->metadata().ensure(path, false, time, time);
                account->journal().append({0, StorageServer::JournalType::Modified, path, "", {}, time, record.id, "",
                                           "C-bench", false});
            }
        }
        server_ = std::make_unique<StorageServer::Server>(config_);
        server_->start();
        auto& account = *server_->accounts().find(User);
        for (int i = 0; i < Uploads; i += FilesPerFolder)
            StorageServer::StoreOps::makeCollection(account, folderOf("new", i), {}, "C-bench", true);
    }

    // Uploads before the clock runs: the first ones pay for the rewrite of the metadata log the
    // made files left long, which the next uploads would not see again for as many lines as the
    // account has records; neither thousand measured should carry it.
    void warmUp();
    ~Service()
    {
        server_->stop();
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string url() const { return server_->url(); }
    std::uint64_t usedSpace() const { return server_->accounts().find(User)->usedSpace(); }

private:
    fs::path folder_;
    StorageServer::ServerConfig config_;
    std::unique_ptr<StorageServer::Server> server_;
};

Service& service()
{
    static Service instance;
    return instance;
}

void upload(const std::string& url, const std::string& path, const std::string& content)
{
    auto request = HttpRequest::create(url, "", 60000);
    request->setCredentials(Platform::Utf8ToWide(User), Platform::Utf8ToWide(Password));
    request->setHeader("Content-Length", std::to_string(content.size()));
    request->setHeader("Connection", "close");
    request->sendHead("PUT", Platform::Utf8ToWide("/" + path));
    request->write(content.data(), content.size());
    request->readHead();
    if (request->status() != 201)
        throw std::runtime_error("PUT " + path + " answered " + std::to_string(request->status()));
}

void Service::warmUp()
{
    StorageServer::StoreOps::makeCollection(*server_->accounts().find(User), "warm", {}, "C-bench");
    const std::string content(UploadBytes, 'w');
    for (int i = 0; i < 200; ++i)
        upload(url(), "warm/f" + std::to_string(i), content);
}

struct Figures {
    double first = 0;
    double last = 0;
    double overall = 0;
};

Figures& figures()
{
    static Figures values;
    return values;
}

void BM_UploadIntoLargeAccount(benchmark::State& state)
{
    const std::string url = service().url();
    const std::uint64_t usedBefore = service().usedSpace();
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::atomic<int> done{0};
        std::atomic<bool> failed{false};
        // When the n-th upload to finish (in any client) finished.
        std::vector<Clock::time_point> finished(Uploads);
        const auto started = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c) {
            clients.emplace_back([&, c] {
                std::string content(UploadBytes, static_cast<char>('a' + c));
                try {
                    for (int i = next++; i < Uploads && !failed; i = next++) {
                        content[0] = static_cast<char>(i);
                        upload(url, fileOf("new", i), content);
                        finished[done++] = Clock::now();
                    }
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                    failed = true;
                }
            });
        }
        for (auto& client : clients)
            client.join();
        if (failed) {
            state.SkipWithError("an upload failed");
            return;
        }
        std::sort(finished.begin(), finished.end());
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        Figures& result = figures();
        result.first = Window / seconds(finished[Window - 1] - started);
        result.last = Window / seconds(finished[Uploads - 1] - finished[Uploads - Window - 1]);
        result.overall = Uploads / seconds(finished[Uploads - 1] - started);
        state.SetIterationTime(seconds(finished[Uploads - 1] - started));
        state.counters["first 1000 files/s"] = result.first;
        state.counters["last 1000 files/s"] = result.last;
        state.counters["files/s"] = result.overall;
    }
    if (service().usedSpace() != usedBefore + std::uint64_t(Uploads) * UploadBytes)
        state.SkipWithError("the used space does not count the uploads");
}

BENCHMARK(BM_UploadIntoLargeAccount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The account of 100,000 files is made before any clock runs.
    service().warmUp();
    benchmark::RunSpecifiedBenchmarks();
    const Figures& result = figures();
    if (result.first > 0)
        std::printf("\nuploads into an account of %d files, %d clients: first %d %.0f files/s, last %d %.0f files/s, "
                    "ratio %.2f (aim >= 0.80), overall %.0f files/s (aim >= 1000)\n",
                    StoredFiles, Clients, Window, result.first, Window, result.last, result.last / result.first,
                    result.overall);
    benchmark::Shutdown();
    return 0;
}
