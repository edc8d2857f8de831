/*
 * Drives librsync jobs as pull streams. A derived constructor begins a signature, delta or patch
 * job and hands it to the base through setJob; ReadImpl then steps it with rs_job_iter. Bytes go
 * from input_ through inputBuffer_ into the job, and its output lands directly in the reader's
 * buffer. buffers_ carries leftover input from one read to the next, while finished_ and failure_
 * make the outcome stick. A delta job needs its signature loaded and indexed first, and a patch
 * job calls back into copyBasis for old data.
 */
#include "KoviCore/Remote/RsyncStreams.h"

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"

#include <mutex>

namespace Sync {

namespace {

// librsync writes its own diagnostics to standard error unless told otherwise; a service has no
// one reading that, so they go to the log.
void traceToLog(rs_loglevel level, const char* message)
{
    // librsync calls this from C code, so an exception from logging must end here and not unwind
    // through its frames.
    try {
        // librsync's levels follow syslog, where a smaller number is more severe, hence the <=: a
        // critical message maps to 2 like an error, a warning to 1, and notice, info and debug to
        // 0.
        const int ours = level <= RS_LOG_ERR ? 2 : level == RS_LOG_WARNING ? 1 : 0;
        KOVI_LOG(ours, L"librsync: %s", message ? message : "");
    } catch (...) {
    }
}

void routeTraceToLog()
{
    // The trace callback is one setting for the whole process, so the first stream constructed
    // installs it and later ones find it done.
    static std::once_flag once;
    std::call_once(once, [] { rs_trace_to(traceToLog); });
}

rs_job_t* checkedJob(rs_job_t* job)
{
    // The begin functions report a failed allocation by returning null, so null becomes an
    // out-of-memory error here and setJob does not receive it from the constructors.
    if (!job)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on stream reading: %S",
                                       rs_strerror(RS_MEM_ERROR));
    return job;
}

} // namespace

RsyncInputStream::RsyncInputStream(boost::shared_ptr<const InputStream> input)
    : InputStream(), input_(std::move(input)), inputBuffer_(new char[InputChunk])
{
    routeTraceToLog();
}

RsyncInputStream::~RsyncInputStream()
{
    freeJob();
}

void RsyncInputStream::setJob(rs_job_t* job)
{
    // Frees a job set earlier, so replacing one does not leak it.
    freeJob();
    job_ = job;
}

void RsyncInputStream::freeJob()
{
    if (job_)
        rs_job_free(job_);
    // The delta stream's destructor calls this and the base destructor calls it again; the null
    // makes the second call do nothing instead of freeing the job twice.
    job_ = nullptr;
}

// Overwrites the start of inputBuffer_, so it may run only once the job has used up everything
// there (avail_in is 0). A short read is not the end of the input; a read of 0 is, and eof_in then
// tells the job to finish.
void RsyncInputStream::fillInput() const
{
    const std::uint64_t n = readInterruptible(*input_, inputBuffer_.get(), InputChunk);
    buffers_.next_in = inputBuffer_.get();
    buffers_.avail_in = static_cast<std::size_t>(n);
    if (n == 0)
        buffers_.eof_in = 1;
}

std::uint64_t RsyncInputStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    // After the end the job must not be stepped again, so further reads return 0 without touching
    // it.
    if (finished_)
        return 0;
    if (failure_ != RS_DONE)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on stream reading: %S",
                                       rs_strerror(failure_));
    // The output window is set anew for each read because the buffer belongs to the caller; the
    // input fields stay, since the job may have left bytes unused when the previous buffer filled
    // up.
    buffers_.next_out = buffer;
    buffers_.avail_out = static_cast<std::size_t>(count);
    for (;;) {
        if (buffers_.avail_out == 0)
            return count;
        if (buffers_.avail_in == 0 && !buffers_.eof_in)
            fillInput();
        // These two counts show, after the step, whether the job consumed or produced anything.
        const std::size_t inBefore = buffers_.avail_in;
        const std::size_t outBefore = buffers_.avail_out;
        rs_result result = rs_job_iter(job_, &buffers_);
        // Checked before the result, because the job reports only the callback's error code while
        // the stored exception has the real cause. It is rethrown once; failure_ makes later reads
        // fail with librsync's input/output error.
        if (callbackError_) {
            failure_ = RS_IO_ERROR;
            std::exception_ptr error = callbackError_;
            callbackError_ = nullptr;
            std::rethrow_exception(error);
        }
        // The last step may leave part of the buffer empty: with count 4096 and avail_out 4000 the
        // read returns 96. If nothing was written it returns 0, which is already the end of the
        // stream.
        if (result == RS_DONE) {
            finished_ = true;
            return count - buffers_.avail_out;
        }
        // At the end of input a blocked job that moved nothing would spin here for ever.
        if (result == RS_BLOCKED && buffers_.eof_in && buffers_.avail_in == inBefore &&
            buffers_.avail_out == outBefore)
            result = RS_INPUT_ENDED;
        if (result != RS_BLOCKED) {
            failure_ = result;
            throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on stream reading: %S",
                                           rs_strerror(result));
        }
    }
}

RsyncSignatureInputStream::RsyncSignatureInputStream(boost::shared_ptr<const InputStream> basis)
    : RsyncInputStream(std::move(basis))
{
    setJob(checkedJob(rs_sig_begin(BlockLength, StrongSumLength, RS_BLAKE2_SIG_MAGIC)));
}

RsyncSignatureInputStream::RsyncSignatureInputStream(boost::shared_ptr<const InputStream> basis,
                                                     const SignatureForm& form)
    : RsyncInputStream(std::move(basis))
{
    // The lengths and magic are passed on as given; a form obtained from SignatureForm::of has had
    // them checked.
    setJob(checkedJob(rs_sig_begin(form.blockLength, form.strongLength, form.magic)));
}

boost::shared_ptr<const InputStream> RsyncSignatureInputStream::New(boost::shared_ptr<const InputStream> basis)
{
    return boost::shared_ptr<const InputStream>(new RsyncSignatureInputStream(std::move(basis)));
}

boost::shared_ptr<const InputStream> RsyncSignatureInputStream::New(boost::shared_ptr<const InputStream> basis,
                                                                    const SignatureForm& form)
{
    return boost::shared_ptr<const InputStream>(new RsyncSignatureInputStream(std::move(basis), form));
}

std::optional<SignatureForm> SignatureForm::of(std::string_view header)
{
    // Three big-endian 32-bit numbers.
    if (header.size() < 12)
        return std::nullopt;
    // Reads the four bytes at the offset, high byte first: 00 01 00 00 gives 65536. The cast to
    // unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits.
    const auto number = [&header](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = value << 8 | static_cast<unsigned char>(header[at + i]);
        return value;
    };
    // The job holds a block in memory: a length no sane signature uses is refused, not allocated.
    constexpr std::uint32_t MaxBlockLength = 1 << 24;
    // The upper limit is 16,777,216 bytes. Zero lengths are refused too, since librsync takes a
    // zero as a request to choose a length itself, and the result would no longer be the form the
    // header names.
    SignatureForm form{static_cast<rs_magic_number>(number(0)), number(4), number(8)};
    if (form.blockLength == 0 || form.blockLength > MaxBlockLength || form.strongLength == 0)
        return std::nullopt;
    // librsync's own check of a magic and a strong sum length.
    rs_magic_number magic = form.magic;
    // rs_sig_args takes pointers and may write through them, so it works on copies and the
    // returned form keeps the header's numbers. The -1 says that the size of the old file is
    // unknown.
    std::size_t blockLength = form.blockLength;
    std::size_t strongLength = form.strongLength;
    if (rs_sig_args(-1, &magic, &blockLength, &strongLength) != RS_DONE)
        return std::nullopt;
    return form;
}

void RsyncDeltaInputStream::SignatureFree::operator()(rs_signature_t* signature) const
{
    rs_free_sumset(signature);
}

RsyncDeltaInputStream::RsyncDeltaInputStream(boost::shared_ptr<const InputStream> newFile,
                                             boost::shared_ptr<const InputStream> signature)
    : RsyncInputStream(std::move(newFile))
{
    // loaded is written by the job, not by this constructor, which is why the guard below holds a
    // reference to it and reads it only when it runs.
    rs_signature_t* loaded = nullptr;
    rs_job_t* load = rs_loadsig_begin(&loaded);
    if (!load)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on load signature from stream: %S",
                                       rs_strerror(RS_MEM_ERROR));
    // The job fills the set as it goes: take it over whatever happens, so a failure frees it too.
    struct LoadGuard {
        rs_job_t* job;
        rs_signature_t*& loaded;
        std::unique_ptr<rs_signature_t, SignatureFree>& owner;
        // Runs when the constructor's body is left, by a throw or normally. After a throw,
        // signature_ then frees the set as the members are destroyed; after success it keeps the
        // set for the delta job.
        ~LoadGuard()
        {
            rs_job_free(job);
            owner.reset(loaded);
        }
    } guard{load, loaded, signature_};

    char chunk[InputChunk];
    rs_buffers_t buffers{};
    rs_result result = RS_BLOCKED;
    while (result == RS_BLOCKED) {
        // Reads only when the job has used the previous chunk. A read of 0 sets eof_in and still
        // steps the job once more, so it can finish; if it is blocked after that, the next pass
        // ends the loop with an error.
        if (buffers.avail_in == 0) {
            if (buffers.eof_in) {
                // Blocked with nothing more to come: the signature was cut short.
                result = RS_INPUT_ENDED;
                break;
            }
            const std::uint64_t n = readInterruptible(*signature, chunk, sizeof chunk);
            buffers.next_in = chunk;
            buffers.avail_in = static_cast<std::size_t>(n);
            buffers.eof_in = n == 0;
        }
        result = rs_job_iter(load, &buffers);
    }
    if (result != RS_DONE)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on load signature from stream: %S",
                                       rs_strerror(result));
    rs_signature_t* built = loaded;
    // The delta job looks up blocks by their weak sums in this table, so it has to be built after
    // loading and before rs_delta_begin.
    result = rs_build_hash_table(built);
    if (result != RS_DONE)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid rsync result on build hash table: %S",
                                       rs_strerror(result));
    // signature_ takes over the set only when the guard runs at the end, but the set does not
    // move, so the pointer given to the job stays valid.
    setJob(checkedJob(rs_delta_begin(built)));
}

RsyncDeltaInputStream::~RsyncDeltaInputStream()
{
    // The delta job points into the signature set.
    freeJob();
}

boost::shared_ptr<const InputStream> RsyncDeltaInputStream::New(boost::shared_ptr<const InputStream> newFile,
                                                                boost::shared_ptr<const InputStream> signature)
{
    return boost::shared_ptr<const InputStream>(new RsyncDeltaInputStream(std::move(newFile), std::move(signature)));
}

RsyncPatchInputStream::RsyncPatchInputStream(boost::shared_ptr<const InputStream> delta,
                                             boost::shared_ptr<Storage::File> basis)
    : RsyncInputStream(std::move(delta)), basis_(std::move(basis))
{
    // The job keeps this pointer and passes it back as the first argument of copyBasis, so the
    // object must stay at its address while the job exists.
    setJob(checkedJob(rs_patch_begin(&RsyncPatchInputStream::copyBasis, this)));
}

boost::shared_ptr<const InputStream> RsyncPatchInputStream::New(boost::shared_ptr<const InputStream> delta,
                                                                boost::shared_ptr<Storage::File> basis)
{
    return boost::shared_ptr<const InputStream>(new RsyncPatchInputStream(std::move(delta), std::move(basis)));
}

// Called by librsync inside rs_job_iter, thus during ReadImpl. On entry *length is the number of
// bytes wanted and *buffer the room for them; on success *length becomes the number delivered.
rs_result RsyncPatchInputStream::copyBasis(void* self, rs_long_t position, std::size_t* length, void** buffer)
{
    auto* stream = static_cast<RsyncPatchInputStream*>(self);
    try {
        stream->basis_->Reset(static_cast<std::uint64_t>(position));
        const boost::shared_ptr<const InputStream> part = stream->basis_->Read(*length);
        char* out = static_cast<char*>(*buffer);
        std::size_t got = 0;
        // One read of the part may return less than asked, so reading goes on until the request is
        // met or the basis ends. For 1000 bytes wanted and 600 left in the basis, got ends at 600.
        while (got < *length) {
            const std::uint64_t n = readInterruptible(*part, out + got, *length - got);
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // librsync asks again for the rest of a short answer, so an empty one would loop for ever:
        // the basis is shorter than the delta expects.
        if (got == 0)
            return RS_INPUT_ENDED;
        *length = got;
        return RS_DONE;
    } catch (const EStorage::Exception& error) {
        // The job's error code has no room for the storage error's text, so it is logged here
        // before being reduced to RS_IO_ERROR.
        KOVI_LOG(1, L"Reading the rsync basis failed: %s", error.message());
        return RS_IO_ERROR;
    } catch (...) {
        // Anything else, a thread interruption included, is kept for ReadImpl to rethrow with its
        // own type once librsync's frames have returned.
        stream->callbackError_ = std::current_exception();
        return RS_IO_ERROR;
    }
}

} // namespace Sync
