// Listing a folder of 10,000 entries through the remote storage: one PROPFIND "1,noroot" against
// the reference storage service in-process on loopback, the reply parsed as it streams in.
// Prints the listings per second (each one request), and the time the reply reader alone spends
// per entry on the same reply body.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/DavListBench.

#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteProperties.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int Entries = 10000;
constexpr const char* User = "bench@example.test";
constexpr const char* Password = "bench";

// The service with one account whose folder "Big" holds Entries files (every tenth a folder).
class Service {
public:
    Service()
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() /
                  ("kovi-davlist-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        StorageServer::ServerConfig config;
        config.dataFolder = folder_ / "data";
        config.admin = false;
        server_ = std::make_unique<StorageServer::Server>(config);
        server_->accounts().addOrUpdate({User, Password, 1ull << 30});
        server_->start();

        const fs::path big = server_->accounts().find(User)->tree().root() / "Big";
        fs::create_directories(big);
        for (int i = 0; i < Entries; ++i) {
            const std::string name = "entry " + std::to_string(i) + (i % 10 == 0 ? "" : ".txt");
            if (i % 10 == 0)
                fs::create_directory(big / name);
            else
                std::ofstream(big / name) << i;
        }
    }
    ~Service()
    {
        server_->stop();
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    boost::shared_ptr<Sync::RemoteStorage> storage() const
    {
        auto storage = Sync::RemoteStorage::New(Platform::Utf8ToWide(server_->url()), Platform::Utf8ToWide(User),
                                                Platform::Utf8ToWide(Password), L"C-bench");
        storage->requestTimeout = 60000;
        return storage;
    }

private:
    fs::path folder_;
    std::unique_ptr<StorageServer::Server> server_;
};

Service& service()
{
    static Service instance;
    return instance;
}

void checkListing(const Sync::Storage::Listing& listing)
{
    if (listing.size() != Entries)
        throw std::runtime_error("listing has " + std::to_string(listing.size()) + " entries");
}

void BM_ListFolder(benchmark::State& state)
{
    const auto storage = service().storage();
    {
        // The service gives new entries their ids at their first listing: not part of the figure.
        Sync::Storage::Listing warm;
        storage->GetFileProps(KoviUtils::UnixPath(L"Big"), warm);
        checkListing(warm);
    }
    for (auto _ : state) {
        Sync::Storage::Listing listing;
        storage->GetFileProps(KoviUtils::UnixPath(L"Big"), listing);
        benchmark::DoNotOptimize(listing);
        checkListing(listing);
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["time/entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * Entries,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The reply reader alone, over the body of the same listing, fed in the pieces the network gives.
void BM_ParseReply(benchmark::State& state)
{
    const auto storage = service().storage();
    std::string body;
    {
        const boost::shared_ptr<HttpRequest> request = storage->newRequest();
        request->setHeader("Content-type", "text/xml");
        request->setHeader("depth", "1,noroot");
        request->request("PROPFIND", L"/Big");
        char buffer[65536];
        while (const std::uint32_t got = request->read(buffer, sizeof buffer))
            body.append(buffer, got);
    }
    for (auto _ : state) {
        Sync::PropertyReply reply;
        for (std::size_t at = 0; at < body.size(); at += 65536)
            reply.feed(body.data() + at, std::min<std::size_t>(65536, body.size() - at));
        Sync::Storage::Listing listing;
        reply.finish(listing, KoviUtils::UnixPath(L"Big"), L"/Big");
        checkListing(listing);
    }
    state.counters["body_bytes"] = static_cast<double>(body.size());
    state.counters["time/entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * Entries,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ListFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
