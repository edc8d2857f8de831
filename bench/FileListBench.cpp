// A file list of 1,000,000 Files in a realistic tree (20,000 folders, names of 5 to 40
// characters, both sides in place): the memory it takes per File, and the save and load of its two
// state files against the floor of writing and reading the same bytes with plain buffered I/O and
// splitting them into lines and fields, in the same run.
//
// Targets: at most 1 KiB per File; save + load within 3x the floor. The program prints both
// figures at the end.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON (scripts/bench) and run
// build/.../bench/FileListBench. Needs about 4 GB of memory and 1 GB of temporary disk space.

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Storage/FileList.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

// KOVI_BENCH_FILES makes a smaller list (folders in the same proportion) for profiling runs;
// the targets are for the full size.
std::size_t envCount(const char* name, std::size_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

const std::size_t FileCount = std::max<std::size_t>(envCount("KOVI_BENCH_FILES", 1000000), 10000);
const std::size_t FolderCount = FileCount / 50;
constexpr std::size_t TopFolders = 200;
const int Repetitions = static_cast<int>(std::max<std::size_t>(envCount("KOVI_BENCH_REPETITIONS", 3), 1));

std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A name of 5 to 40 characters, unique among its siblings: the sibling number in base 36 first,
// then letters, digits, blanks and a few other characters a user's files carry.
std::wstring nameOf(std::size_t sibling, std::mt19937_64& random, bool folder)
{
    static const std::wstring alphabet = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-()\u00e9\u00fc";
    static const std::wstring extensions[] = {L".txt", L".jpg", L".docx", L".pdf", L".mp3", L".png"};
    std::uniform_int_distribution<std::size_t> length(5, 40);
    std::wstring name;
    do {
        name.insert(name.begin(), L"0123456789abcdefghijklmnopqrstuvwxyz"[sibling % 36]);
        sibling /= 36;
    } while (sibling != 0);
    name += L'~';
    const std::wstring extension = folder ? L"" : extensions[random() % 6];
    const std::size_t total = std::max(length(random), name.size() + extension.size() + 1);
    while (name.size() + extension.size() < total)
        name += alphabet[random() % alphabet.size()];
    return name + extension;
}

struct Bench {
    fs::path folder;
    boost::shared_ptr<Sync::LocalStorage> storage;
    WindowsPath localFile;
    WindowsPath remoteFile;
    boost::shared_ptr<Sync::FileList> list;
    double bytesPerFile = 0;
    double residentPerFile = 0;
    std::string localBytes;
    std::string remoteBytes;
    std::vector<double> saveSeconds;
    std::vector<double> loadSeconds;
    std::vector<double> floorSeconds;

    Bench()
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-filelist-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("no temporary folder");
        folder = pattern;
        storage = boost::make_shared<Sync::LocalStorage>(WindowsPath(folder.wstring()));
        localFile = storage->stateFilePath(L"state.local");
        remoteFile = storage->stateFilePath(L"state.remote");

        ::malloc_trim(0);
        const std::size_t heapBefore = heapInUse();
        const std::size_t residentBefore = residentBytes();
        list = Sync::FileList::New(storage, storage);
        build(*list);
        bytesPerFile = double(heapInUse() - heapBefore) / double(list->size());
        residentPerFile = double(residentBytes() - residentBefore) / double(list->size());

        list->save(localFile, remoteFile);
        localBytes = read(localFile.native());
        remoteBytes = read(remoteFile.native());
    }

    ~Bench()
    {
        list.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static std::string read(const std::wstring& path)
    {
        std::ifstream in(fs::path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Folders two levels deep (200 at the top, the rest below them), then the files spread over
    // every folder; each File has its local and its remote State in place, with its id.
    static void build(Sync::FileList& list)
    {
        std::mt19937_64 random(20240501);
        std::vector<UnixPath> folders;
        std::vector<std::size_t> children(FolderCount, 0);
        const Timestamp created = Timestamp::fromUInt64(132000000000000000ull);
        std::size_t id = 0;
        const auto add = [&](const UnixPath& path, bool directory) {
            const Timestamp modified = Timestamp::fromUInt64(created.toUInt64() + random() % 100000000000ull);
            const std::uint64_t size = directory ? 0 : random() % 10000000;
            const std::wstring fileId = L"0000000000" + std::to_wstring(1000000000 + id++);
            const auto file = list.add<Sync::Local>(fileId, directory, path, Sync::FileList::Modified(modified),
                                                    Sync::FileList::Created(created), size);
            file->remote()->init(modified, path, created, size);
        };
        for (std::size_t top = 0; top < TopFolders; ++top) {
            folders.emplace_back(nameOf(top, random, true));
            add(folders.back(), true);
        }
        for (std::size_t i = TopFolders; i < FolderCount; ++i) {
            const std::size_t parent = i % TopFolders;
            folders.push_back(folders[parent] / nameOf(children[parent]++, random, true));
            add(folders.back(), true);
        }
        for (std::size_t i = FolderCount; i < FileCount; ++i) {
            const std::size_t parent = random() % FolderCount;
            add(folders[parent] / nameOf(children[parent]++, random, false), false);
        }
    }
};

Bench* bench = nullptr;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SaveStateFiles(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bench->list->save(bench->localFile, bench->remoteFile);
        bench->saveSeconds.push_back(secondsSince(start));
    }
}

void BM_LoadStateFiles(benchmark::State& state)
{
    for (auto _ : state) {
        auto loaded = Sync::FileList::New(bench->storage, bench->storage);
        const auto start = std::chrono::steady_clock::now();
        loaded->load(bench->localFile, bench->remoteFile);
        bench->loadSeconds.push_back(secondsSince(start));
        state.PauseTiming();
        if (loaded->size() != bench->list->size())
            state.SkipWithError("the loaded list differs in size");
        loaded->clear();
        loaded.reset();
        state.ResumeTiming();
    }
}

// The same bytes through std::ofstream and std::ifstream, every line split into its fields.
void BM_PlainBufferedFloor(benchmark::State& state)
{
    const fs::path target = bench->folder / "floor";
    std::size_t fields = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string* bytes : {&bench->localBytes, &bench->remoteBytes}) {
            {
                std::ofstream out(target, std::ios::binary | std::ios::trunc);
                out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            }
            std::ifstream in(target, std::ios::binary);
            std::string line;
            while (std::getline(in, line)) {
                std::string_view rest(line);
                while (!rest.empty()) {
                    const std::size_t tab = std::min(rest.find('\t'), rest.size());
                    benchmark::DoNotOptimize(rest.substr(0, tab));
                    ++fields;
                    rest.remove_prefix(std::min(tab + 1, rest.size()));
                }
            }
        }
        bench->floorSeconds.push_back(secondsSince(start));
    }
    benchmark::DoNotOptimize(fields);
}

double fastest(const std::vector<double>& seconds)
{
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (auto* b : {benchmark::RegisterBenchmark("SaveStateFiles", BM_SaveStateFiles),
                    benchmark::RegisterBenchmark("LoadStateFiles", BM_LoadStateFiles),
                    benchmark::RegisterBenchmark("PlainBufferedFloor", BM_PlainBufferedFloor)})
        b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

    std::cout << "Building a file list of " << FileCount << " Files (" << FolderCount << " folders)..." << std::endl;
    const auto start = std::chrono::steady_clock::now();
    Bench data;
    bench = &data;
    std::printf("Built in %.1f s; state files %.1f MiB + %.1f MiB\n", secondsSince(start),
                double(data.localBytes.size()) / (1 << 20), double(data.remoteBytes.size()) / (1 << 20));

    benchmark::RunSpecifiedBenchmarks();

    const double save = fastest(data.saveSeconds);
    const double load = fastest(data.loadSeconds);
    const double floor = fastest(data.floorSeconds);
    std::printf("\nMemory per File: %.0f bytes of heap (%.0f bytes resident) (target <= 1024)\n", data.bytesPerFile,
                data.residentPerFile);
    std::printf("Save %.2f s + load %.2f s = %.2f s; plain buffered floor %.2f s; ratio %.2f (target <= 3.00)\n",
                save, load, save + load, floor, floor > 0 ? (save + load) / floor : 0.0);
    bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
