// Signature and delta of a 256 MiB file with scattered edits, through our rsync stream adapters,
// against librsync's own command-line tool on the same files in the same run. The target is our
// throughput within 10% of the tool's; the program prints the ratios at the end, and checks that
// both produce the same bytes and that the tool can apply our delta.
//
// Build with -DCMAKE_BUILD_TYPE=Release -DKOVI_BUILD_BENCH=ON and run build/.../bench/RsyncBench.
// Needs the `rdiff` program on the PATH.

#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/InputStream.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; run() passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The edit loop in Files needs this to stay a whole multiple of its 4 MiB stride.
constexpr std::uint64_t FileSize = 256ull * 1024 * 1024;
// Each side runs once per repetition, the repetitions of all four shuffled together, and the
// fastest repetition counts: other work on the machine only ever slows a run down.
constexpr int Repetitions = 7;

// A file read with read(2) in whatever pieces the consumer asks for, as a local file stream does.
class FileStream : public InputStream {
public:
    // The constructor is private, so this is how a stream comes about: the descriptor passes to
    // the new object, whose destructor closes it. The size is taken here because the base class
    // wants it at construction.
    static boost::shared_ptr<const InputStream> Open(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + path);
        struct stat st {};
        ::fstat(fd, &st);
        return boost::shared_ptr<const InputStream>(new FileStream(fd, static_cast<std::uint64_t>(st.st_size)));
    }

    ~FileStream() override { ::close(fd_); }

protected:
    // read(2) may return less than was asked, so the loop goes on until the buffer is full or the
    // file ends. A result below count therefore means end of file, and 0 means nothing was left.
    // The position lives in the descriptor, which is why the method can be const and why a stream
    // is good for one pass only.
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        std::uint64_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(fd_, buffer + done, count - done);
            if (n < 0)
                throw std::runtime_error("read failed");
            if (n == 0)
                break;
            done += static_cast<std::uint64_t>(n);
        }
        return done;
    }

private:
    FileStream(int fd, std::uint64_t size) : InputStream(size), fd_(fd) {}
    int fd_;
};

// The state only steps by a constant and the mixing is done on a copy, so the sequence depends on
// the seed alone and each run of the program works on the same bytes.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string randomBytes(std::uint64_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    // Whole 8-byte words first, then one draw for each byte left over. A size of 100 takes 12
    // words for bytes 0 to 95 and four single draws for 96 to 99.
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = splitmix(state);
        std::memcpy(&bytes[i], &v, 8);
    }
    for (std::uint64_t i = size - size % 8; i < size; ++i)
        bytes[i] = static_cast<char>(splitmix(state));
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an error, so callers first check that
// the file exists or that the program writing it succeeded.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads until the stream returns 0 and keeps the whole output in memory. Our two benchmarks spend
// their timed part in this call, while rdiff writes its output to a file.
std::string readAll(const boost::shared_ptr<const InputStream>& stream)
{
    std::string out;
    std::vector<char> buffer(1 << 20);
    while (std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), buffer.size()))
        out.append(buffer.data(), n);
    return out;
}

// Runs the program and waits for it; its exit code, or -1 when it could not run.
int run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    // The pointers borrow from the arguments, which outlive the call. The cast only satisfies the
    // signature: the spawn call does not change the strings.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A child ended by a signal also gives -1, since WEXITSTATUS means something only after a
    // normal exit.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The basis, a copy with edits every few MiB (overwrites, insertions and deletions), and the
// outputs of both sides, in a folder of their own that goes at exit.
struct Files {
    std::string folder;
    std::string basis;
    std::string edited;
    std::string rdiffSignature;
    std::string rdiffDelta;
    std::string rdiffPatched;
    std::uint64_t editedSize = 0;
    // Our outputs stay in memory, where OurDelta takes up the signature and main compares both
    // with rdiff's files.
    std::string ourSignature;
    std::string ourDelta;

    Files()
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-rsync-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so the buffer must be writable and the
        // folder's name is known only after the call.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        folder = pattern;
        basis = folder + "/basis";
        edited = folder + "/edited";
        rdiffSignature = folder + "/rdiff.sig";
        rdiffDelta = folder + "/rdiff.delta";
        rdiffPatched = folder + "/rdiff.patched";

        std::string bytes = randomBytes(FileSize, 1);
        writeFile(basis, bytes);
        std::uint64_t state = 2;
        // The position counts down to exactly 0 because the file size is a multiple of the stride;
        // otherwise the unsigned subtraction would wrap round and the loop would run on far
        // outside the file.
        const std::uint64_t stride = 4ull * 1024 * 1024;
        // From the end backwards, so earlier positions stay where they were chosen.
        for (std::uint64_t at = FileSize - stride; at > 0; at -= stride) {
            // The offset stays in the lower half of the stride, so edits lie about 2 MiB or more
            // apart and never overlap. At 12 MiB the position falls between 12 and 14 MiB, and 12
            // / 4 % 3 = 0 picks an overwrite; at 8 MiB the 2 picks a deletion.
            const std::uint64_t position = at + splitmix(state) % (stride / 2);
            switch ((at / stride) % 3) {
            case 0: bytes.replace(position, 64, randomBytes(64, splitmix(state))); break;
            case 1: bytes.insert(position, randomBytes(100, splitmix(state))); break;
            default: bytes.erase(position, 200); break;
            }
        }
        // A new tail that the basis lacks. With 21 edits of each kind the size becomes 268435456 +
        // 21 * 100 - 21 * 200 + 100000 = 268533356 bytes.
        bytes += randomBytes(100000, 3);
        editedSize = bytes.size();
        writeFile(edited, bytes);
    }

    ~Files()
    {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Files& files()
{
    // Built at the first call, which main makes before any benchmark runs, and destroyed at normal
    // exit, which removes the folder.
    static Files instance;
    return instance;
}

void OurSignature(benchmark::State& state)
{
    Files& f = files();
    for (auto _ : state)
        f.ourSignature = readAll(Sync::RsyncSignatureInputStream::New(FileStream::Open(f.basis)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

// The time includes starting the process and writing the signature file. Any exit code but 0, or
// -1 from run, marks the benchmark as failed.
void RdiffSignature(benchmark::State& state)
{
    Files& f = files();
    for (auto _ : state) {
        // The same format as ours: the classic rolling sum (not Rabin-Karp) with BLAKE2.
        if (run({"rdiff", "-f", "-b", "65536", "-S", "8", "-H", "blake2", "-R", "rollsum", "signature", f.basis,
                 f.rdiffSignature}) != 0) {
            state.SkipWithError("rdiff signature failed (is rdiff installed?)");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

void OurDelta(benchmark::State& state)
{
    Files& f = files();
    // The shuffled order can bring a delta before any signature, and a filter can leave the
    // signature benchmark out. Making it here, ahead of the loop, keeps it out of the measured
    // time.
    if (f.ourSignature.empty())
        f.ourSignature = readAll(Sync::RsyncSignatureInputStream::New(FileStream::Open(f.basis)));
    for (auto _ : state) {
        // A new stream for each pass, because the one before has been read.
        const auto signature = BufferStream::New(f.ourSignature.data(), f.ourSignature.size());
        f.ourDelta = readAll(Sync::RsyncDeltaInputStream::New(FileStream::Open(f.edited), signature));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.editedSize));
}

void RdiffDelta(benchmark::State& state)
{
    Files& f = files();
    // Made outside the timed loop for the same reason as in OurDelta.
    if (!fs::exists(f.rdiffSignature))
        run({"rdiff", "-f", "-b", "65536", "-S", "8", "-H", "blake2", "-R", "rollsum", "signature", f.basis,
             f.rdiffSignature});
    for (auto _ : state) {
        if (run({"rdiff", "-f", "delta", f.rdiffSignature, f.edited, f.rdiffDelta}) != 0) {
            state.SkipWithError("rdiff delta failed (is rdiff installed?)");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.editedSize));
}

// The 0.0 for no values is not taken for a time: the summary prints n/a for anything not above
// zero.
double minimum(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Keeps the fastest wall time of every benchmark for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Picks out the "min" aggregate registered in main. The key is the bare function name, without
    // the suffixes for iterations and repetitions, so it matches the names looked up later. The
    // value is in seconds per pass, whatever unit the console shows.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    // One iteration per repetition makes each measurement one full pass over the file. Wall time
    // is needed because rdiff works in a child process, whose processor time is not counted in
    // ours.
    for (auto [name, function] : {std::pair{"OurSignature", &OurSignature}, std::pair{"RdiffSignature", &RdiffSignature},
                                  std::pair{"OurDelta", &OurDelta}, std::pair{"RdiffDelta", &RdiffDelta}})
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(1)
            ->Repetitions(Repetitions)
            ->ComputeStatistics("min", minimum)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, so flags from the command line are parsed later and can
    // override it. The library keeps working on these pointers, so the string must outlive
    // Initialize.
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    std::cout << "Preparing a " << FileSize / (1024 * 1024) << " MiB basis and an edited copy..." << std::endl;
    Files& f = files();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.seconds;
    auto line = [&](const char* label, const char* ours, const char* rdiff, std::uint64_t bytes) {
        // The count checks come first because operator[] would add a missing name with a time of
        // 0.
        if (!s.count(ours) || !s.count(rdiff) || s[ours] <= 0 || s[rdiff] <= 0) {
            std::printf("  %-18s n/a\n", label);
            return;
        }
        const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
        // The ratio divides rdiff's time by ours, which equals our throughput over rdiff's. For
        // 256 MiB in 0.5 s against 0.4 s it prints 512 and 640 MiB/s and a ratio of 0.800.
        std::printf("  %-18s ours %7.1f MiB/s, rdiff %7.1f MiB/s, ratio %.3f\n", label, mib / s[ours], mib / s[rdiff],
                    s[rdiff] / s[ours]);
    };
    std::cout << "\nThroughput ours/rdiff, fastest of " << Repetitions << " runs each (target: ratio >= 0.90)\n";
    line("signature:", "OurSignature", "RdiffSignature", FileSize);
    line("delta:", "OurDelta", "RdiffDelta", f.editedSize);
    // Sums the times before dividing, so the slower step weighs more than in a mean of the two
    // ratios.
    if (s.count("OurSignature") && s.count("OurDelta") && s.count("RdiffSignature") && s.count("RdiffDelta"))
        std::printf("  signature + delta: ratio %.3f\n",
                    (s["RdiffSignature"] + s["RdiffDelta"]) / (s["OurSignature"] + s["OurDelta"]));
    if (fs::exists(f.rdiffSignature) && !f.ourSignature.empty())
        std::cout << "Signatures identical: " << (readFile(f.rdiffSignature) == f.ourSignature ? "yes" : "NO") << "\n";
    if (fs::exists(f.rdiffDelta) && !f.ourDelta.empty()) {
        std::cout << "Deltas identical: " << (readFile(f.rdiffDelta) == f.ourDelta ? "yes" : "NO") << " (ours "
                  << f.ourDelta.size() << " bytes)\n";
        const std::string ourDelta = f.folder + "/our.delta";
        writeFile(ourDelta, f.ourDelta);
        // The files are compared only if the patch succeeded. This check stands apart from the one
        // above: a delta that differs from rdiff's can still rebuild the edited file.
        const bool patched = run({"rdiff", "-f", "patch", f.basis, ourDelta, f.rdiffPatched}) == 0 &&
                             readFile(f.rdiffPatched) == readFile(f.edited);
        std::cout << "rdiff patch of our delta reproduces the edited file: " << (patched ? "yes" : "NO") << "\n";
    }
    return 0;
}
