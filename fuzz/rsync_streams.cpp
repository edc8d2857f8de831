// The rsync streams over librsync: a signature from outside loaded to compute a delta, a delta
// from outside applied to a basis file, and the round trip of the two. The input is a mode byte,
// a two-byte big-endian length and that many bytes of the first part (the signature, the delta,
// or the basis of the round trip); the rest is the second part (the new file or the basis).
// Promise: the round trip gives back the new file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/make_shared.hpp>

#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "fuzz/FuzzSupport.h"

namespace {

using StreamPtr = boost::shared_ptr<const InputStream>;

// A delta may ask for any amount of output; what a test run reads is bounded.
constexpr std::uint64_t MaxOutput = 4u << 20;

std::string readSome(const StreamPtr& stream, std::uint64_t limit)
{
    std::string out;
    char buffer[16384];
    while (out.size() < limit) {
        const std::uint64_t got = InputStream::readInterruptible(stream, buffer, sizeof buffer);
        if (got == 0)
            break;
        out.append(buffer, got);
    }
    return out;
}

class MemoryFile : public Sync::Storage::File {
public:
    explicit MemoryFile(std::string bytes)
        : File(L"/basis", 0, 0, 0, Sync::PosixReadOnlyNone, {}, {}), bytes_(std::move(bytes))
    {
    }

    void Reset(std::uint64_t offset) override { offset_ = offset; }
    void SetEof() override { bytes_.resize(offset_); }
    std::uint64_t Offset() override { return offset_; }
    std::uint64_t Filesize() override { return bytes_.size(); }
    void Open() override {}
    void Close() override {}
    std::uint64_t Write(StreamPtr) override { throw Sync::ENotImplemented(); }
    StreamPtr Read(std::uint64_t length) override
    {
        const std::uint64_t start = std::min<std::uint64_t>(offset_, bytes_.size());
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - start);
        offset_ = start + n;
        return BufferStream::New(bytes_.data() + start, n);
    }
    boost::shared_ptr<Sync::Storage> GetStorage() override { return {}; }
    StreamPtr RSyncSignature() override { throw Sync::ENotImplemented(); }
    StreamPtr RSyncDelta(StreamPtr) override { throw Sync::ENotImplemented(); }
    void RSyncPatch(StreamPtr) override { throw Sync::ENotImplemented(); }

private:
    std::string bytes_;
    std::uint64_t offset_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t mode = data[0];
    const std::size_t firstSize = std::min<std::size_t>(size - 3, std::size_t(data[1]) << 8 | data[2]);
    const std::string first(reinterpret_cast<const char*>(data) + 3, firstSize);
    const std::string second(reinterpret_cast<const char*>(data) + 3 + firstSize, size - 3 - firstSize);

    try {
        switch (mode % 3) {
        case 0: {
            const auto delta = Sync::RsyncDeltaInputStream::New(BufferStream::New(second.data(), second.size()),
                                                                BufferStream::New(first.data(), first.size()));
            (void)readSome(delta, MaxOutput);
            break;
        }
        case 1: {
            const auto patched = Sync::RsyncPatchInputStream::New(BufferStream::New(first.data(), first.size()),
                                                                  boost::make_shared<MemoryFile>(second));
            (void)readSome(patched, MaxOutput);
            break;
        }
        default: {
            const std::string signature =
                readSome(Sync::RsyncSignatureInputStream::New(BufferStream::New(first.data(), first.size())), MaxOutput);
            const std::string delta = readSome(
                Sync::RsyncDeltaInputStream::New(BufferStream::New(second.data(), second.size()),
                                                 BufferStream::New(signature.data(), signature.size())),
                MaxOutput);
            const std::string patched = readSome(
                Sync::RsyncPatchInputStream::New(BufferStream::New(delta.data(), delta.size()),
                                                 boost::make_shared<MemoryFile>(first)),
                MaxOutput);
            FUZZ_CHECK(patched == second);
            break;
        }
        }
    } catch (const KoviException&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
