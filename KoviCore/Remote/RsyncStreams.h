#pragma once
// Pull streams over librsync jobs, so that a signature, a delta or a patched file can be copied
// anywhere an InputStream goes. Nothing is computed before the consumer reads: each read feeds the
// job from its input stream in small pieces until the reader's buffer is full or the job ends.
// Signatures use block length 65,536, strong sums of 8 bytes and the BLAKE2 magic, which the
// storage service accepts; loading a signature accepts every magic librsync knows.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <librsync.h>

#include "KoviCore/Storage/InputStream.h"
#include "KoviCore/Storage/Storage.h"

namespace Sync {

// The base of the three job streams: size unknown, read until a read returns 0.
struct RsyncInputStream : InputStream {
    static constexpr std::size_t InputChunk = 4096;

    ~RsyncInputStream() override;

protected:
    explicit RsyncInputStream(boost::shared_ptr<const InputStream> input);

    // Takes ownership of the job.
    void setJob(rs_job_t* job);
    void freeJob();

    // The wanted count, or fewer only when the job has finished; 0 at the end. A job result other
    // than done or blocked raises "Invalid rsync result on stream reading: ...".
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

    // An exception caught inside a librsync callback: C frames must not be unwound, so the
    // callback fails the job and the reader rethrows this instead of the job's result.
    mutable std::exception_ptr callbackError_;

private:
    void fillInput() const;

    rs_job_t* job_ = nullptr;
    boost::shared_ptr<const InputStream> input_;
    mutable rs_buffers_t buffers_{};
    std::unique_ptr<char[]> inputBuffer_;
    mutable bool finished_ = false;
    // A failed job keeps failing rather than restarting from a broken state.
    mutable rs_result failure_ = RS_DONE;
};

// The form of a signature, which its header gives: magic, block length and strong sum length.
struct SignatureForm {
    rs_magic_number magic;
    std::size_t blockLength;
    std::size_t strongLength;

    // The form the signature beginning with `header` has; nothing where the header is cut short
    // or names a form librsync cannot make (an unknown magic, a strong sum longer than its hash).
    static std::optional<SignatureForm> of(std::string_view header);
};

// The librsync signature of the basis stream.
struct RsyncSignatureInputStream : RsyncInputStream {
    static constexpr std::size_t BlockLength = 65536;
    static constexpr std::size_t StrongSumLength = 8;

    explicit RsyncSignatureInputStream(boost::shared_ptr<const InputStream> basis);
    // Of another form, so that it can be compared with a signature someone else made.
    RsyncSignatureInputStream(boost::shared_ptr<const InputStream> basis, const SignatureForm& form);

    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<const InputStream> basis);
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<const InputStream> basis,
                                                    const SignatureForm& form);
};

// The delta that turns the file of the signature into the new file. The constructor reads the
// whole signature and indexes it.
struct RsyncDeltaInputStream : RsyncInputStream {
    RsyncDeltaInputStream(boost::shared_ptr<const InputStream> newFile, boost::shared_ptr<const InputStream> signature);
    ~RsyncDeltaInputStream() override;

    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<const InputStream> newFile,
                                                    boost::shared_ptr<const InputStream> signature);

private:
    struct SignatureFree {
        void operator()(rs_signature_t* signature) const;
    };
    std::unique_ptr<rs_signature_t, SignatureFree> signature_;
};

// The basis file patched by the delta. The basis is read at the positions the delta names,
// through the file's Reset and Read; a storage error there fails the read with librsync's
// input/output error.
struct RsyncPatchInputStream : RsyncInputStream {
    RsyncPatchInputStream(boost::shared_ptr<const InputStream> delta, boost::shared_ptr<Storage::File> basis);

    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<const InputStream> delta,
                                                    boost::shared_ptr<Storage::File> basis);

private:
    static rs_result copyBasis(void* self, rs_long_t position, std::size_t* length, void** buffer);

    boost::shared_ptr<Storage::File> basis_;
};

} // namespace Sync
