#pragma once
// An open file of the online storage. Nothing is held open on the server: every Read, Write and
// rsync operation is one request of its own (ranged GET, PUT with a content range, SIGNATURE,
// DELTA, FILEPATCH), at the file object's offset and under its conditions (the expected remote
// time, the time to write, the creation disposition).

#include <boost/shared_ptr.hpp>

#include <cstdint>

#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/InputStream.h"
#include "KoviCore/Storage/Storage.h"

namespace Sync {

struct RemoteStorage::RemoteFile : Storage::File {
    RemoteFile(boost::shared_ptr<RemoteStorage> owner, const KoviUtils::UnixPath& path, DWORD desiredAccess,
               DWORD shareMode, DWORD creationDisposition, PosixReadOnly posixReadOnly,
               const KoviUtils::Timestamp& newModified, const KoviUtils::Timestamp& expectedModified);

    using Storage::File::Read;
    using Storage::File::Write;

    void Reset(std::uint64_t position) override;
    // The server file has no open state: these do nothing.
    void SetEof() override;
    void Open() override;
    void Close() override;
    std::uint64_t Offset() override;
    // The size the server reports now (PROPFIND Depth 0).
    std::uint64_t Filesize() override;

    // PUT of the whole stream at the offset; the stream is copied aside first so that its length
    // goes out before the body. The first write makes later ones require the file to exist. A 201
    // (the server created the file) makes the time to write the expected remote time. The
    // server's resource id, when the reply gives one, goes to props.id.
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream, Storage::FileProps& props) override;
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override;

    // GET of `length` bytes from the offset, all bits set for everything to the end; the offset
    // moves by the length the server announces before the stream is read. A range that starts at
    // or beyond the end reads as an empty stream.
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override;

    boost::shared_ptr<Storage> GetStorage() override;

    // The librsync signature of the server's copy.
    boost::shared_ptr<const InputStream> RSyncSignature() override;
    // The delta that turns the file of `signature` (the local copy) into the server's copy.
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream> signature) override;
    // Applies a delta, made against the server copy's signature, to the server's copy.
    void RSyncPatch(boost::shared_ptr<const InputStream> delta) override;

    // After the server stamped the time to write on the file, later conditional requests expect
    // that time.
    void adoptModifiedTime();

protected:
    // Position of the next Read or Write.
    std::uint64_t offset = 0;
    // An open file keeps its storage alive.
    boost::shared_ptr<RemoteStorage> owner;

private:
    // AccessDenied (code 0, the path, `operation` as description) unless the access mode has
    // one of `rights`; checked before anything is sent.
    void requireAccess(DWORD rights, const wchar_t* operation) const;
    // A request with the common headers and, when the expected remote time is set,
    // "If-Unmodified-Since".
    boost::shared_ptr<HttpRequest> newConditionalRequest();
    std::wstring serverPath();
};

} // namespace Sync
