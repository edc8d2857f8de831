/*
 * Runs librsync over files on disk: it writes a file's signature, a delta against a signature, and
 * the file rebuilt from a basis and a delta. Failures are split by type: std::system_error for
 * file access, RsyncInputError for a signature or delta that is refused, PatchTooLarge for a
 * result over the limit. Each function ends with finish, so a normal return means the output was
 * flushed without error. applyPatch also deletes its output when it fails.
 */
#include "Tools/StorageServer/DavRsync.h"

#include <librsync.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace StorageServer::Dav {

namespace {

// The result of fclose is dropped, so write errors have to be caught by finish while the file is
// still open.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr openFile(const std::filesystem::path& path, const char* mode)
{
    FilePtr file(std::fopen(path.c_str(), mode));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    return file;
}

// ferror also reports earlier failed writes, including those made inside librsync. The flush hands
// the data to the system but does not force it to disk.
void finish(std::FILE* file, const std::filesystem::path& path)
{
    if (std::fflush(file) != 0 || std::ferror(file)) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
}

// A signature header names its block and strong-sum lengths; a client could name a block of
// gigabytes and make the delta job allocate it, so the header is checked before librsync sees it.
constexpr std::uint32_t maxBlockLength = 16u << 20;
constexpr std::uint32_t maxStrongLength = 32;

// Reads three big-endian 32-bit words: magic, block length, strong-sum length. On success the file
// is back at its start.
void checkSignatureHeader(std::FILE* file)
{
    std::array<unsigned char, 12> header{};
    if (std::fread(header.data(), 1, header.size(), file) != header.size()) {
        throw RsyncInputError("signature too short");
    }
    // The cast comes before the shift because a byte of 0x80 or more, promoted to int, would
    // overflow when shifted by 24. Bytes 00 00 08 00 give 2048.
    auto word = [&](int at) {
        return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16)
            | (std::uint32_t(header[at + 2]) << 8) | header[at + 3];
    };
    std::uint32_t magic = word(0);
    if (magic != RS_MD4_SIG_MAGIC && magic != RS_BLAKE2_SIG_MAGIC && magic != RS_RK_MD4_SIG_MAGIC
        && magic != RS_RK_BLAKE2_SIG_MAGIC) {
        throw RsyncInputError("unknown signature format");
    }
    if (word(4) == 0 || word(4) > maxBlockLength || word(8) == 0 || word(8) > maxStrongLength) {
        throw RsyncInputError("signature block or sum length out of range");
    }
    // rs_loadsig_file reads the header again itself.
    std::rewind(file);
}

// A refused client input is answered with a status; librsync's own report of it on stderr would
// only be noise.
void quietLibrary()
{
    // The trace level is global to librsync, so setting it once serves all callers.
    static std::once_flag once;
    std::call_once(once, [] { rs_trace_set_level(RS_LOG_CRIT); });
}

struct SignatureFree {
    void operator()(rs_signature_t* signature) const { rs_free_sumset(signature); }
};

struct JobFree {
    void operator()(rs_job_t* job) const { rs_job_free(job); }
};

constexpr std::size_t ChunkBytes = 64 * 1024;

} // namespace

void writeSignature(const std::filesystem::path& file, const std::filesystem::path& signatureOut)
{
    quietLibrary();
    FilePtr in = openFile(file, "rb");
    FilePtr out = openFile(signatureOut, "wb");
    rs_magic_number magic = RS_BLAKE2_SIG_MAGIC;
    // Zero lengths ask rs_sig_args to choose values suited to the file size.
    size_t blockLength = 0;
    size_t strongLength = 0;
    rs_sig_args(rs_file_size(in.get()), &magic, &blockLength, &strongLength);
    rs_result result = rs_sig_file(in.get(), out.get(), blockLength, strongLength, magic, nullptr);
    if (result != RS_DONE) {
        throw std::runtime_error(std::string("signature failed: ") + rs_strerror(result));
    }
    finish(out.get(), signatureOut);
}

void writeDelta(const std::filesystem::path& signature, const std::filesystem::path& file,
                   const std::filesystem::path& deltaOut)
{
    quietLibrary();
    FilePtr signatureFile = openFile(signature, "rb");
    checkSignatureHeader(signatureFile.get());
    rs_signature_t* loaded = nullptr;
    rs_result result = rs_loadsig_file(signatureFile.get(), &loaded, nullptr);
    // Takes ownership before the result is tested, so anything allocated by a failed load is freed
    // too.
    std::unique_ptr<rs_signature_t, SignatureFree> sums(loaded);
    if (result != RS_DONE) {
        throw RsyncInputError(std::string("bad signature: ") + rs_strerror(result));
    }
    // rs_delta_file finds matching blocks through this table, so it must be built first.
    result = rs_build_hash_table(sums.get());
    if (result != RS_DONE) {
        throw RsyncInputError(std::string("bad signature: ") + rs_strerror(result));
    }
    // Opened only after the signature is accepted, so a refused one neither creates nor truncates
    // deltaOut.
    FilePtr in = openFile(file, "rb");
    FilePtr out = openFile(deltaOut, "wb");
    result = rs_delta_file(sums.get(), in.get(), out.get(), nullptr);
    if (result != RS_DONE) {
        throw std::runtime_error(std::string("delta failed: ") + rs_strerror(result));
    }
    finish(out.get(), deltaOut);
}

// result must not be the basis or the delta, as opening it for writing empties it before they are
// read.
void applyPatch(const std::filesystem::path& basis, const std::filesystem::path& delta,
                   const std::filesystem::path& result, std::uint64_t limit)
{
    quietLibrary();
    FilePtr basisFile = openFile(basis, "rb");
    FilePtr deltaFile = openFile(delta, "rb");
    FilePtr out = openFile(result, "wb");
    // Closes the file before removing it. The error code keeps a failed removal from replacing the
    // exception being handled.
    auto removeResult = [&] {
        out.reset();
        std::error_code ignored;
        std::filesystem::remove(result, ignored);
    };
    try {
        // The job is driven here rather than by rs_patch_file so that every piece of result is
        // counted before it is written.
        std::unique_ptr<rs_job_t, JobFree> job(rs_patch_begin(rs_file_copy_cb, basisFile.get()));
        std::vector<char> input(ChunkBytes);
        std::vector<char> output(ChunkBytes);
        // Zeroed, so the first round finds no input and reads some.
        rs_buffers_t buffers{};
        std::uint64_t written = 0;
        rs_result outcome = RS_BLOCKED;
        while (outcome == RS_BLOCKED) {
            // Refills only once the previous chunk is used up, since a new read overwrites it.
            if (buffers.avail_in == 0 && !buffers.eof_in) {
                const std::size_t got = std::fread(input.data(), 1, input.size(), deltaFile.get());
                if (got < input.size() && std::ferror(deltaFile.get())) {
                    throw std::system_error(errno, std::generic_category(), "cannot read " + delta.string());
                }
                buffers.next_in = input.data();
                buffers.avail_in = got;
                // A short read marks the end. A delta of exactly 65536 bytes needs a second read,
                // which returns 0.
                buffers.eof_in = got < input.size();
            }
            buffers.next_out = output.data();
            buffers.avail_out = output.size();
            outcome = rs_job_iter(job.get(), &buffers);
            const std::size_t produced = output.size() - buffers.avail_out;
            // written never exceeds limit, so the subtraction cannot wrap, whereas adding produced
            // to written could. With a limit of 100000, a first chunk of 65536 leaves 34464 for
            // the rest; a result of exactly the limit passes.
            if (produced > limit - written) {
                throw PatchTooLarge("patch result beyond " + std::to_string(limit) + " bytes");
            }
            if (produced > 0 && std::fwrite(output.data(), 1, produced, out.get()) != produced) {
                throw std::system_error(errno, std::generic_category(), "cannot write " + result.string());
            }
            written += produced;
        }
        if (outcome != RS_DONE) {
            throw RsyncInputError(std::string("delta does not apply: ") + rs_strerror(outcome));
        }
        // Inside the try, so a failed flush removes the result as well.
        finish(out.get(), result);
    } catch (...) {
        removeResult();
        throw;
    }
}

} // namespace StorageServer::Dav
