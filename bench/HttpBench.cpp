// Bulk transfer through HttpRequest against curl: a 1 GiB file uploaded (PUT) to and downloaded
// (GET) from the reference storage service, in-process on loopback over plain http, by both
// clients on the same URL in the same run. Prints our throughput as a share of curl's for each
// direction (the aim is at least 0.8), then a download held to a limit by the bandwidth limiter
// (acquire before each read, the unused part of the grant given back), whose rate should stay
// within 5% of the limit.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/HttpBench.
// KOVI_HTTP_BENCH_MIB changes the file size (MiB).

#include "KoviCore/Remote/BandMan.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* User = "bench@example.test";
constexpr const char* Password = "bench";
constexpr std::size_t Chunk = 1 << 20;

std::uint64_t fileBytes()
{
    const char* mib = std::getenv("KOVI_HTTP_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd)
    {
        if (fd_ < 0)
            throw std::runtime_error("open failed");
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The service with one account, and the local source file of the uploads.
class Service {
public:
    Service()
    {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("kovi-httpbench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        fs::create_directories(folder_);
        StorageServer::ServerConfig config;
        config.dataFolder = folder_ / "data";
        config.admin = false;
        config.requestTimeout = std::chrono::milliseconds(60000);
        server_ = std::make_unique<StorageServer::Server>(config);
        server_->accounts().addOrUpdate({User, Password, 8 * fileBytes() + (1ull << 30)});
        server_->start();

        source_ = folder_ / "source.bin";
        Fd out(::open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::vector<char> block(Chunk);
        std::mt19937_64 generator(7);
        for (auto& c : block)
            c = static_cast<char>(generator());
        for (std::uint64_t written = 0; written < fileBytes(); written += Chunk) {
            block[0] = static_cast<char>(written >> 20);
            if (::write(out.get(), block.data(), Chunk) != static_cast<ssize_t>(Chunk))
                throw std::runtime_error("cannot write the source file");
        }
        // Written back now, not while the first upload is being timed.
        ::fsync(out.get());
    }
    ~Service()
    {
        server_->stop();
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string url() const { return server_->url(); }
    const fs::path& source() const { return source_; }
    // The server's copy, for a download that finds it missing.
    bool uploaded = false;

private:
    fs::path folder_;
    fs::path source_;
    std::unique_ptr<StorageServer::Server> server_;
};

Service& service()
{
    static Service instance;
    return instance;
}

// Each upload makes a new file of its own, so that neither client replaces what the other made.
// Throughput in bytes per second by name, for the ratios printed at the end.
std::map<std::string, double>& results()
{
    static std::map<std::string, double> values;
    return values;
}

void record(benchmark::State& state, const std::string& name, std::uint64_t bytes, double seconds)
{
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MiB/s"] = static_cast<double>(bytes) / seconds / (1 << 20);
    results()[name] = static_cast<double>(bytes) / seconds;
}

int runCurl(const std::string& arguments)
{
    const std::string command = "curl -sS -o /dev/null -w '%{http_code}' -u " + std::string(User) + ":" + Password + " "
        + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    char code[8] = {};
    const std::size_t n = std::fread(code, 1, sizeof code - 1, pipe);
    ::pclose(pipe);
    return n > 0 ? std::atoi(code) : 0;
}

const std::wstring RemotePath = L"/bench.bin";
const std::string RemoteName = "/bench.bin";

void uploadWithHttpRequest(const std::wstring& path = RemotePath)
{
    Fd in(::open(service().source().c_str(), O_RDONLY | O_CLOEXEC));
    auto request = HttpRequest::create(service().url(), "", 60000);
    request->setCredentials(L"bench@example.test", L"bench");
    request->setHeader("Content-Length", std::to_string(fileBytes()));
    request->setHeader("Connection", "close");
    request->sendHead("PUT", path);
    std::vector<char> buffer(Chunk);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n <= 0)
            break;
        request->write(buffer.data(), static_cast<std::size_t>(n));
    }
    request->readHead();
    if (request->status() / 100 != 2)
        throw std::runtime_error("PUT answered " + std::to_string(request->status()));
    service().uploaded = service().uploaded || path == RemotePath;
}

void ensureUploaded()
{
    if (!service().uploaded)
        uploadWithHttpRequest();
}

void BM_UploadHttpRequest(benchmark::State& state)
{
    for (auto _ : state) {
        const auto started = Clock::now();
        uploadWithHttpRequest(L"/upload-ours.bin");
        record(state, "upload ours", fileBytes(), std::chrono::duration<double>(Clock::now() - started).count());
    }
}

void BM_UploadCurl(benchmark::State& state)
{
    for (auto _ : state) {
        const auto started = Clock::now();
        // No "Expect: 100-continue": the service answers a PUT only once, at its end.
        const int status = runCurl("-H 'Expect:' -T " + service().source().string() + " " + service().url() + "/upload-curl.bin");
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (status / 100 != 2) {
            state.SkipWithError(("curl PUT answered " + std::to_string(status)).c_str());
            return;
        }
        record(state, "upload curl", fileBytes(), seconds);
    }
}

void BM_DownloadHttpRequest(benchmark::State& state)
{
    ensureUploaded();
    std::vector<char> buffer(Chunk);
    Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    for (auto _ : state) {
        const auto started = Clock::now();
        auto request = HttpRequest::create(service().url(), "", 60000);
        request->setCredentials(L"bench@example.test", L"bench");
        request->setHeader("Connection", "close");
        request->request("GET", RemotePath);
        std::uint64_t total = 0;
        while (const std::uint32_t n = request->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()))) {
            if (::write(sink.get(), buffer.data(), n) != static_cast<ssize_t>(n))
                throw std::runtime_error("write to /dev/null failed");
            total += n;
        }
        if (request->status() != 200 || total != fileBytes()) {
            state.SkipWithError("download incomplete");
            return;
        }
        record(state, "download ours", total, std::chrono::duration<double>(Clock::now() - started).count());
    }
}

void BM_DownloadCurl(benchmark::State& state)
{
    ensureUploaded();
    for (auto _ : state) {
        const auto started = Clock::now();
        const int status = runCurl(service().url() + RemoteName);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (status != 200) {
            state.SkipWithError(("curl GET answered " + std::to_string(status)).c_str());
            return;
        }
        record(state, "download curl", fileBytes(), seconds);
    }
}

// A download held to state.range(0) MiB/s for about four seconds.
void BM_DownloadLimited(benchmark::State& state)
{
    ensureUploaded();
    const std::uint64_t limit = static_cast<std::uint64_t>(state.range(0)) << 20;
    const std::uint64_t wanted = std::min<std::uint64_t>(4 * limit, fileBytes());
    auto bandMan = Sync::BandMan::create();
    bandMan->setLimit(Sync::BandMan::Download, limit);
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        auto request = HttpRequest::create(service().url(), "", 60000);
        request->setCredentials(L"bench@example.test", L"bench");
        request->request("GET", RemotePath);
        // A new limit comes with a full bucket (a few seconds of burst); the steady rate is what
        // is measured, so the burst is taken off first.
        bandMan->acquire(Sync::BandMan::Download, 10 * limit);
        const auto started = Clock::now();
        std::uint64_t total = 0;
        while (total < wanted) {
            const std::uint64_t granted = bandMan->acquire(
                Sync::BandMan::Download, std::min<std::uint64_t>(buffer.size(), wanted - total));
            const std::uint32_t n = request->read(buffer.data(), static_cast<std::uint32_t>(granted));
            if (n < granted)
                bandMan->giveBack(Sync::BandMan::Download, granted - n);
            if (n == 0)
                break;
            total += n;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        record(state, "limited", total, seconds);
        state.counters["of limit"] = static_cast<double>(total) / seconds / static_cast<double>(bandMan->limit(Sync::BandMan::Download));
    }
}

BENCHMARK(BM_UploadHttpRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadHttpRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadLimited)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printRatio(const char* what, const std::string& ours, const std::string& theirs)
{
    const auto& values = results();
    if (values.count(ours) && values.count(theirs))
        std::printf("%s: HttpRequest %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (aim >= 0.80)\n", what,
            values.at(ours) / (1 << 20), values.at(theirs) / (1 << 20), values.at(ours) / values.at(theirs));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The service and its source file are made before any clock runs.
    service();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    printRatio("upload", "upload ours", "upload curl");
    printRatio("download", "download ours", "download curl");
    if (results().count("limited"))
        std::printf("limited download: %.1f MiB/s against a limit of 64 MiB/s (%.1f%% off; aim within 5%%)\n",
            results().at("limited") / (1 << 20), (results().at("limited") / (64.0 * (1 << 20)) - 1) * 100);
    benchmark::Shutdown();
    return 0;
}
