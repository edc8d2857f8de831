/*
 * Runs the rsync streams end to end in memory: a basis becomes a signature, the signature and a
 * new file become a delta, and the delta and the basis give the new file back. One helper per
 * stage drains its stream into a string, so the tests can compare, cut or corrupt the intermediate
 * data as plain bytes. A fake source and a fake basis file call a hook when they are read, which
 * is how storage errors and thread interruptions get into a running job. Expected error texts are
 * built from a fixed prefix and librsync's own wording for the result code.
 */
#include "KoviCore/Remote/RsyncStreams.h"

#include "KoviCore/Storage/StorageErrors.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using Sync::RsyncDeltaInputStream;
using Sync::RsyncPatchInputStream;
using Sync::RsyncSignatureInputStream;
using StreamPtr = boost::shared_ptr<const InputStream>;

std::string randomBytes(std::size_t size, unsigned seed)
{
    // The standard fixes the output of mt19937, so a given size and seed give the same bytes on
    // each run. The same seed with a smaller size gives a prefix of the longer string.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

std::string readAll(const StreamPtr& stream, std::size_t chunk = 65536)
{
    std::string out;
    std::string buffer(chunk, '\0');
    // Only a read of zero bytes ends the loop; a short read is appended and reading goes on. A
    // chunk of 1 therefore drives the stream one byte at a time.
    while (std::uint64_t n = InputStream::readInterruptible(stream, buffer.data(), chunk))
        out.append(buffer.data(), n);
    return out;
}

StreamPtr bytesStream(const std::string& bytes)
{
    return BufferStream::New(bytes.data(), bytes.size());
}

// A source of unknown size that runs a hook before its n-th read, as a transfer does when
// something happens to it midway.
class HookedStream : public InputStream {
public:
    // hookAt counts reads from 1, since the counter is raised before it is compared; with 0 the
    // hook would not run.
    HookedStream(std::string bytes, int hookAt, std::function<void()> hook)
        : bytes_(std::move(bytes)), hookAt_(hookAt), hook_(std::move(hook))
    {
    }

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        // The hook runs before any byte is copied, so a hook that throws makes the read deliver
        // nothing. A hook that merely requests an interruption lets this read finish normally.
        if (++reads_ == hookAt_)
            hook_();
        // The position is the base class's Offset(); this class keeps only the read count. Once
        // the bytes are used up the difference is 0, and the returned 0 marks the end.
        const std::uint64_t n = std::min<std::uint64_t>(count, bytes_.size() - Offset());
        bytes_.copy(buffer, n, Offset());
        return n;
    }

private:
    const std::string bytes_;
    int hookAt_;
    std::function<void()> hook_;
    mutable int reads_ = 0;
};

// An in-memory basis file; its reads can run a hook first (to fail or interrupt on cue).
class MemoryFile : public Sync::Storage::File {
public:
    explicit MemoryFile(std::string bytes)
        : File(L"/basis", 0, 0, 0, Sync::PosixReadOnlyNone, {}, {}), bytes_(std::move(bytes))
    {
    }

    // Called at each Read when set, unlike the one-time hook of HookedStream. Left empty, reads go
    // straight to the bytes.
    std::function<void()> beforeRead;

    void Reset(std::uint64_t offset) override { offset_ = offset; }
    void SetEof() override { bytes_.resize(offset_); }
    std::uint64_t Offset() override { return offset_; }
    std::uint64_t Filesize() override { return bytes_.size(); }
    void Open() override {}
    void Close() override {}
    // Patching has to leave the basis alone: a stream that tried to write to it would hit this
    // exception and fail the test.
    std::uint64_t Write(boost::shared_ptr<const InputStream>) override { throw Sync::ENotImplemented(); }
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override
    {
        if (beforeRead)
            beforeRead();
        // Clamping the start keeps the subtraction below from wrapping when the offset lies past
        // the end. With 100000 bytes and offset 131072, start is 100000 and n is 0, so the caller
        // gets an empty stream rather than an error.
        const std::uint64_t start = std::min<std::uint64_t>(offset_, bytes_.size());
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - start);
        offset_ = start + n;
        return BufferStream::New(bytes_.data() + start, n);
    }
    boost::shared_ptr<Sync::Storage> GetStorage() override { return {}; }
    boost::shared_ptr<const InputStream> RSyncSignature() override { throw Sync::ENotImplemented(); }
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream>) override
    {
        throw Sync::ENotImplemented();
    }
    void RSyncPatch(boost::shared_ptr<const InputStream>) override { throw Sync::ENotImplemented(); }

private:
    std::string bytes_;
    std::uint64_t offset_ = 0;
};

std::string signatureOf(const std::string& basis)
{
    return readAll(RsyncSignatureInputStream::New(bytesStream(basis)));
}

std::string deltaOf(const std::string& newFile, const std::string& signature)
{
    return readAll(RsyncDeltaInputStream::New(bytesStream(newFile), bytesStream(signature)));
}

// The chunk sets only how the patched output is read; the delta was already drained with the
// default size.
std::string patch(const std::string& basis, const std::string& delta, std::size_t chunk = 65536)
{
    return readAll(RsyncPatchInputStream::New(bytesStream(delta), boost::make_shared<MemoryFile>(basis)), chunk);
}

std::wstring resultText(const wchar_t* prefix, rs_result result)
{
    return prefix + Platform::Utf8ToWide(rs_strerror(result));
}

// The message of the KoviException the call raises; fails when it raises anything else.
template <class F>
std::wstring kovieMessage(F call)
{
    // A storage error is caught first so that it is reported as a leak even if its type is also a
    // KoviException. It then falls through to the failure at the end, so two failures are recorded
    // and the text is empty. Exceptions of other types pass on to the test framework.
    try {
        call();
    } catch (const Sync::EStorage::Exception&) {
        ADD_FAILURE() << "a storage error leaked through";
    } catch (const KoviException& error) {
        EXPECT_EQ(error.code, 0);
        EXPECT_GT(error.line, 0);
        return error.messageText;
    }
    ADD_FAILURE() << "no KoviException";
    return {};
}

struct RoundTrip {
    const char* name;
    std::string basis;
    std::string newFile;
    // Upper bound of the delta's size: proves the blocks matched instead of travelling as literals.
    std::size_t maxDelta;
    std::size_t readChunk;
};

std::vector<RoundTrip> roundTrips()
{
    const std::string big = randomBytes(5 * 1024 * 1024 + 123, 1);
    // Positions refer to the string as already edited. The insertion moves what follows by 1000
    // bytes and the erasure brings the net shift to -4000, so later blocks match only if the delta
    // finds them at offsets that are not multiples of the block length.
    std::string edited = big;
    edited.insert(1024 * 1024 + 17, randomBytes(1000, 2));
    edited.erase(3 * 1024 * 1024, 5000);
    edited.replace(2 * 1024 * 1024 + 99, 300, randomBytes(300, 3));
    edited += randomBytes(70000, 4);
    std::vector<RoundTrip> cases;
    // The sizes sit around the block length of 65536: empty, a single byte, one byte short of a
    // block, exactly one block, and one byte over.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u}) {
        const std::string same = randomBytes(size, 5);
        std::string changed = same;
        if (!changed.empty())
            changed[changed.size() / 2] ^= 0x5A;
        // The tail makes the new file differ even for the empty basis, which has no middle byte to
        // flip.
        changed += "tail";
        // At size 65535 a delta of 64 bytes is possible only if the short last block was matched
        // too. The odd read size of 4093 makes reads straddle block borders.
        cases.push_back({"unchanged", same, same, 64, 4093});
        // This bound lets the whole file travel as literals: the content is size + 4 bytes, which
        // leaves 60 for the commands around it.
        cases.push_back({"changed", same, changed, size + 64, 1});
        cases.push_back({"from empty", "", same, size + 64, 65536});
        cases.push_back({"to empty", same, "", 64, 65536});
    }
    // The basis has 81 blocks, the last one of 123 bytes, so 2048 leaves about 25 bytes for each
    // block's copy command.
    cases.push_back({"MiB unchanged", big, big, 2048, 100000});
    // Four edited places cost at most two blocks each, plus the appended tail.
    cases.push_back({"MiB edited", big, edited, 8 * 65536 + 80000, 131072});
    return cases;
}

TEST(RsyncStreams, RoundTripsReproduceTheNewFileByteForByte)
{
    for (const RoundTrip& c : roundTrips()) {
        SCOPED_TRACE(std::string(c.name) + " basis " + std::to_string(c.basis.size()) + " new " +
                     std::to_string(c.newFile.size()));
        const std::string signature = signatureOf(c.basis);
        const std::string delta = deltaOf(c.newFile, signature);
        EXPECT_LE(delta.size(), c.maxDelta);
        const std::string patched = patch(c.basis, delta, c.readChunk);
        EXPECT_EQ(patched.size(), c.newFile.size());
        // Compared as a bool because EXPECT_EQ would print both strings, up to megabytes of random
        // bytes, on a mismatch.
        EXPECT_TRUE(patched == c.newFile);
    }
}

TEST(RsyncStreams, SignatureIsBlake2WithLargeBlocksAndShortSums)
{
    for (std::size_t size : {0u, 1u, 65536u, 65537u, 3u * 65536u}) {
        SCOPED_TRACE(size);
        const std::string signature = signatureOf(randomBytes(size, 7));
        // Rounds up, so a partial block counts: 65537 gives 2 blocks and a signature of 36 bytes,
        // while 0 gives no blocks and leaves just the 12-byte header.
        const std::size_t blocks = (size + 65535) / 65536;
        ASSERT_EQ(signature.size(), 12 + blocks * (4 + 8));
        // Magic, block length and strong-sum length, big-endian.
        EXPECT_EQ(signature.substr(0, 12), std::string("\x72\x73\x01\x37\x00\x01\x00\x00\x00\x00\x00\x08", 12));
    }
}

TEST(RsyncStreams, AFinishedStreamReadsZeroAgain)
{
    const std::string data = randomBytes(70000, 8);
    const StreamPtr signature = RsyncSignatureInputStream::New(bytesStream(data));
    const std::string bytes = readAll(signature);
    char buffer[16];
    // The drained job must keep answering zero instead of starting over or failing.
    EXPECT_EQ(InputStream::readInterruptible(signature, buffer, sizeof buffer), 0u);
    EXPECT_EQ(signature->Size(), InputStream::UnknownSize);
    // The offset counts signature bytes handed out, here 36 for two blocks, and not the 70000
    // bytes taken from the source.
    EXPECT_EQ(signature->Offset(), bytes.size());
}

// A signature made by librsync with another magic, to show that loading takes any of them.
std::string librsyncSignature(const std::string& basis, rs_magic_number magic)
{
    rs_job_t* job = rs_sig_begin(65536, 8, magic);
    // The job runs in a single call, so the buffer must hold the whole signature. Each block needs
    // 4 + 8 bytes and gets 40: a basis of 300000 bytes has 5 blocks, uses 72 bytes and has room
    // for 212.
    std::string out(12 + (basis.size() / 65536 + 1) * 40, '\0');
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char*>(basis.data());
    buffers.avail_in = basis.size();
    // Without the end mark librsync would wait for more input instead of finishing the short last
    // block, and the call would not return RS_DONE.
    buffers.eof_in = 1;
    buffers.next_out = out.data();
    buffers.avail_out = out.size();
    EXPECT_EQ(rs_job_iter(job, &buffers), RS_DONE);
    out.resize(out.size() - buffers.avail_out);
    rs_job_free(job);
    return out;
}

TEST(RsyncStreams, DeltaLoadsEverySignatureMagic)
{
    const std::string basis = randomBytes(300000, 9);
    std::string changed = basis;
    changed.insert(100000, "inserted");
    for (rs_magic_number magic : {RS_MD4_SIG_MAGIC, RS_BLAKE2_SIG_MAGIC, RS_RK_MD4_SIG_MAGIC, RS_RK_BLAKE2_SIG_MAGIC}) {
        SCOPED_TRACE(magic);
        const std::string delta = deltaOf(changed, librsyncSignature(basis, magic));
        // The insertion falls in the second block, so roughly that block travels as literals. The
        // bound of 196608 is well below the 300008 bytes of the new file, so it fails if the
        // signature's blocks go unmatched.
        EXPECT_LT(delta.size(), 3 * 65536u);
        EXPECT_TRUE(patch(basis, delta) == changed);
    }
}

// A signature someone else made, of whatever form, is remade from the same bytes byte for byte,
// and from others not; a header that names no form librsync makes gives none.
TEST(RsyncStreams, ASignaturesFormRemakesItFromTheSameBytes)
{
    const std::string basis = randomBytes(300000, 11);
    std::string other = basis;
    // One flipped bit in the third block is enough to change that block's sums, while the size and
    // header stay equal.
    other[150000] ^= 1;
    for (rs_magic_number magic : {RS_MD4_SIG_MAGIC, RS_BLAKE2_SIG_MAGIC, RS_RK_MD4_SIG_MAGIC, RS_RK_BLAKE2_SIG_MAGIC}) {
        SCOPED_TRACE(magic);
        const std::string theirs = librsyncSignature(basis, magic);
        const std::optional<Sync::SignatureForm> form = Sync::SignatureForm::of(theirs);
        // Must be an ASSERT, as the optional is dereferenced below.
        ASSERT_TRUE(form);
        EXPECT_EQ(form->magic, magic);
        EXPECT_EQ(form->blockLength, 65536u);
        EXPECT_EQ(form->strongLength, 8u);
        EXPECT_TRUE(readAll(RsyncSignatureInputStream::New(bytesStream(basis), *form)) == theirs);
        EXPECT_FALSE(readAll(RsyncSignatureInputStream::New(bytesStream(other), *form)) == theirs);
    }
    // Writes the three numbers big-endian, highest byte first: 2048 becomes 00 00 08 00.
    const auto header = [](std::uint32_t magic, std::uint32_t block, std::uint32_t strong) {
        std::string bytes;
        for (std::uint32_t n : {magic, block, strong})
            for (int shift = 24; shift >= 0; shift -= 8)
                bytes += static_cast<char>(n >> shift);
        return bytes;
    };
    // A bare header is enough to name a form. 32 bytes is the full length of the BLAKE2 sum, and
    // the list below tries 33, as it tries 17 for MD4, whose sum has 16.
    EXPECT_TRUE(Sync::SignatureForm::of(header(RS_BLAKE2_SIG_MAGIC, 2048, 32)));
    for (const std::string& bad : {std::string(), header(RS_BLAKE2_SIG_MAGIC, 2048, 32).substr(0, 11),
                                   header(RS_DELTA_MAGIC, 2048, 8), header(RS_MD4_SIG_MAGIC, 2048, 17),
                                   header(RS_BLAKE2_SIG_MAGIC, 2048, 33), header(RS_BLAKE2_SIG_MAGIC, 0, 8),
                                   header(RS_BLAKE2_SIG_MAGIC, 1u << 30, 8)}) {
        SCOPED_TRACE(bad.size());
        EXPECT_FALSE(Sync::SignatureForm::of(bad));
    }
}

TEST(RsyncStreams, BadSignatureFailsTheDeltaConstructor)
{
    const std::string signature = signatureOf(randomBytes(200000, 10));
    struct Case {
        std::string signature;
        rs_result result;
    } cases[] = {
        {"", RS_INPUT_ENDED},
        {signature.substr(0, 7), RS_INPUT_ENDED},
        // Cut inside the strong sum of the second block.
        {signature.substr(0, 12 + 12 + 6), RS_INPUT_ENDED},
        {"XXXX" + signature.substr(4), RS_BAD_MAGIC},
    };
    const std::string newFile = randomBytes(1000, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature.size());
        // Nothing is read from the delta: the signature is loaded during construction, so the
        // error has to come from New itself.
        EXPECT_EQ(kovieMessage([&] { RsyncDeltaInputStream::New(bytesStream(newFile), bytesStream(c.signature)); }),
                  resultText(L"Invalid rsync result on load signature from stream: ", c.result));
    }
}

TEST(RsyncStreams, CorruptDeltaFailsTheRead)
{
    const std::string basis = randomBytes(200000, 12);
    std::string newFile = basis;
    newFile.insert(1000, "x");
    const std::string delta = deltaOf(newFile, signatureOf(basis));
    struct Case {
        std::string delta;
        rs_result result;
    } cases[] = {
        {"XXXX" + delta.substr(4), RS_BAD_MAGIC},
        {delta.substr(0, delta.size() / 2), RS_INPUT_ENDED},
        // A reserved command byte right after the magic.
        {delta.substr(0, 4) + "\xFF", RS_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta.size());
        // Created outside kovieMessage, so New must accept even a corrupt delta; the error may
        // appear only once the stream is read.
        const StreamPtr patched = RsyncPatchInputStream::New(bytesStream(c.delta), boost::make_shared<MemoryFile>(basis));
        const std::wstring expected = resultText(L"Invalid rsync result on stream reading: ", c.result);
        EXPECT_EQ(kovieMessage([&] { readAll(patched); }), expected);
        // A failed job stays failed.
        EXPECT_EQ(kovieMessage([&] { readAll(patched); }), expected);
    }
}

TEST(RsyncStreams, BasisFailuresEndThePatch)
{
    const std::string basis = randomBytes(300000, 13);
    std::string newFile = basis;
    newFile.insert(150000, "inserted");
    const std::string delta = deltaOf(newFile, signatureOf(basis));

    auto storageError = boost::make_shared<MemoryFile>(basis);
    storageError->beforeRead = [] {
        throw Sync::EStorage::NotExists(2, L"/basis", {}, L"gone");
    };
    // The storage exception must not reach the reader as such: it ends the job as an I/O error,
    // and its own text "gone" does not appear in the message.
    EXPECT_EQ(kovieMessage([&] { readAll(RsyncPatchInputStream::New(bytesStream(delta), storageError)); }),
              resultText(L"Invalid rsync result on stream reading: ", RS_IO_ERROR));

    // A basis that shrank since the signature: the job must fail, not ask for ever.
    EXPECT_EQ(kovieMessage([&] { patch(basis.substr(0, 100000), delta); }),
              resultText(L"Invalid rsync result on stream reading: ", RS_INPUT_ENDED));

    auto otherError = boost::make_shared<MemoryFile>(basis);
    otherError->beforeRead = [] { throw std::runtime_error("not a storage error"); };
    // An exception that is not a storage error must come through with its own type, not turned
    // into an rsync result.
    EXPECT_THROW(readAll(RsyncPatchInputStream::New(bytesStream(delta), otherError)), std::runtime_error);
}

// Runs the body on a thread that interrupts itself through the hook it hands out; true when the
// body left with the thread-interruption exception.
bool endsByInterruption(const std::function<void(std::function<void()>)>& body)
{
    std::atomic<boost::thread*> self{nullptr};
    std::atomic<bool> interrupted{false};
    boost::thread worker([&] {
        // The worker can start before the boost::thread constructor has returned, so it waits
        // until the pointer to its own thread object is published below.
        while (!self.load())
            boost::this_thread::yield();
        try {
            // interrupt() only leaves a request; the exception is thrown at the next interruption
            // point the body reaches. A stream without such a point would run to its end and give
            // false.
            body([&] { self.load()->interrupt(); });
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
        }
    });
    self = &worker;
    // The worker uses this frame's variables by reference, so it must have ended before the
    // function returns.
    worker.join();
    return interrupted;
}

TEST(RsyncStreams, InterruptionEndsTheJobAtTheNextPiece)
{
    const std::string basis = randomBytes(1024 * 1024, 14);
    std::string newFile = basis;
    newFile.insert(500000, "inserted");
    const std::string signature = signatureOf(basis);
    const std::string delta = deltaOf(newFile, signature);

    EXPECT_TRUE(endsByInterruption([&](std::function<void()> interrupt) {
        // The hook fires only if consuming the source takes at least ten reads; a source used up
        // sooner would finish uninterrupted and fail the check.
        readAll(RsyncSignatureInputStream::New(StreamPtr(new HookedStream(basis, 10, interrupt))));
    }));
    EXPECT_TRUE(endsByInterruption([&](std::function<void()> interrupt) {
        readAll(RsyncDeltaInputStream::New(StreamPtr(new HookedStream(newFile, 10, interrupt)), bytesStream(signature)));
    }));
    EXPECT_TRUE(endsByInterruption([&](std::function<void()> interrupt) {
        // Construction alone must be interruptible, as it loads the signature. That is only 204
        // bytes for 16 blocks, so the hook sits on the first read.
        RsyncDeltaInputStream::New(bytesStream(newFile), StreamPtr(new HookedStream(signature, 1, interrupt)));
    }));
    // Inside the basis callback the interruption crosses librsync and reaches the reader.
    EXPECT_TRUE(endsByInterruption([&](std::function<void()> interrupt) {
        auto file = boost::make_shared<MemoryFile>(basis);
        file->beforeRead = interrupt;
        readAll(RsyncPatchInputStream::New(bytesStream(delta), file));
    }));
}

} // namespace
