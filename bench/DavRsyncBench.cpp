// An rsync update of a 256 MiB file with 1% of it changed, through the remote file against the
// reference storage service on loopback: the signature of the service's copy comes down
// (SIGNATURE), the client computes the delta and sends it up (FILEPATCH). Each run turns the
// service's copy into the other of two versions, so every run does the same amount of work.
// Prints the bytes sent as a fraction of the file size (target: under 3%), the signature that came
// down, and the time of a whole update; checks that the service's copy ends byte-identical.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/DavRsyncBench.

#include "KoviCore/Remote/RemoteFile.h"
#include "KoviCore/Remote/RsyncStreams.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/Server.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using StreamPtr = boost::shared_ptr<const InputStream>;

constexpr std::uint64_t FileSize = 256ull * 1024 * 1024;
// 1% of the file, as 64 edited regions spread over it: a few places, as a document or a disk
// image changes, not every block.
constexpr std::size_t Regions = 64;
constexpr std::size_t RegionSize = FileSize / 100 / Regions;
const char* const User = "bench@example.test";
const char* const Password = "bench";

std::string randomBytes(std::size_t size, std::mt19937_64& generator)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = generator();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

std::string readAll(const StreamPtr& stream)
{
    std::string out;
    std::string buffer(1 << 20, '\0');
    while (std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), buffer.size()))
        out.append(buffer.data(), n);
    return out;
}

StreamPtr bytesStream(const std::string& bytes)
{
    return BufferStream::New(bytes.data(), bytes.size());
}

// The service, the storage and the two versions, made once.
struct Setup {
    Setup()
    {
        folder = fs::temp_directory_path() / ("kovi-davrsync-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        StorageServer::ServerConfig config;
        config.dataFolder = folder / "data";
        config.admin = false;
        config.requestTimeout = std::chrono::milliseconds(120000);
        server = std::make_unique<StorageServer::Server>(config);
        server->accounts().addOrUpdate({User, Password, 4ull << 30});
        server->start();
        storage = Sync::RemoteStorage::New(Platform::Utf8ToWide(server->url()), Platform::Utf8ToWide(User),
                                           Platform::Utf8ToWide(Password), L"bench-client");

        std::mt19937_64 random(42);
        versions[0] = randomBytes(FileSize, random);
        versions[1] = versions[0];
        for (std::size_t i = 0; i < Regions; ++i) {
            const std::size_t at = (FileSize / Regions) * i + random() % (FileSize / Regions - RegionSize);
            versions[1].replace(at, RegionSize, randomBytes(RegionSize, random));
        }
        open(CREATE_NEW)->Write(bytesStream(versions[0]));
    }
    ~Setup()
    {
        server->stop();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    boost::shared_ptr<Sync::Storage::File> open(DWORD disposition)
    {
        return storage->OpenFileObject(KoviUtils::UnixPath(L"big.bin"), FILE_ALL_ACCESS, FILE_SHARE_READ, disposition,
                                       Sync::PosixReadOnlyNone, {}, {});
    }

    std::string stored() const
    {
        std::ifstream in(server->accounts().find(User)->tree().root() / "big.bin", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder;
    std::unique_ptr<StorageServer::Server> server;
    boost::shared_ptr<Sync::RemoteStorage> storage;
    std::string versions[2];
    // The version the service holds.
    int current = 0;
    std::uint64_t lastDelta = 0;
    std::uint64_t lastSignature = 0;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

void DavRsyncUpdate(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        const std::string& target = s.versions[1 - s.current];
        auto file = s.open(OPEN_EXISTING);
        const std::string signature = readAll(file->RSyncSignature());
        const std::string delta = readAll(Sync::RsyncDeltaInputStream::New(bytesStream(target), bytesStream(signature)));
        file->RSyncPatch(bytesStream(delta));
        s.current = 1 - s.current;
        s.lastDelta = delta.size();
        s.lastSignature = signature.size();
    }
    state.counters["sent_fraction"] = double(s.lastDelta) / double(FileSize);
    state.counters["signature_fraction"] = double(s.lastSignature) / double(FileSize);
    state.SetBytesProcessed(std::int64_t(state.iterations() * FileSize));
}

BENCHMARK(DavRsyncUpdate)->Iterations(2)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::cout << "Preparing a " << FileSize / (1024 * 1024) << " MiB file on the service and a copy with 1% changed..."
              << std::endl;
    Setup& s = setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const bool identical = s.stored() == s.versions[s.current];
    std::printf("\nrsync update of a %llu MiB file with 1%% changed (%zu regions of %zu bytes):\n",
                static_cast<unsigned long long>(FileSize >> 20), Regions, RegionSize);
    std::printf("  bytes sent (FILEPATCH delta): %llu = %.3f%% of the file (target: under 3%%)\n",
                static_cast<unsigned long long>(s.lastDelta), 100.0 * double(s.lastDelta) / double(FileSize));
    std::printf("  bytes received (SIGNATURE):   %llu = %.3f%% of the file\n",
                static_cast<unsigned long long>(s.lastSignature), 100.0 * double(s.lastSignature) / double(FileSize));
    std::printf("  service's copy byte-identical to the update: %s\n", identical ? "yes" : "NO");
    return identical ? 0 : 1;
}
