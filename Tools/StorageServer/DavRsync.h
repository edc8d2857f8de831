#pragma once
// The three rsync exchanges on files: the signature of a stored file, the delta from a client's
// signature to a stored file, and a client's delta applied to a stored file. Signatures use the
// BLAKE2 magic; loaders accept any magic librsync knows, so block sizes may differ between the
// two sides.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace StorageServer::Dav {

// A signature or delta sent by a client that librsync cannot use; answered with 400.
struct RsyncInputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes the signature of `file` to `signatureOut` (created or truncated).
void writeSignature(const std::filesystem::path& file, const std::filesystem::path& signatureOut);

// Writes to `deltaOut` the delta that turns the basis described by `signature` into the
// content of `file`. Throws RsyncInputError when the signature is unusable.
void writeDelta(const std::filesystem::path& signature, const std::filesystem::path& file,
                   const std::filesystem::path& deltaOut);

// A patch whose result would grow past the limit it was given; answered with 507.
struct PatchTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Applies `delta` to `basis`, writing the result to `result` as it is made. Throws
// RsyncInputError when the delta is malformed or refers to bytes the basis does not have, and
// PatchTooLarge at the first piece of result that would take it past `limit` bytes (a delta of a
// few kilobytes of repeated copies asks for gigabytes). Nothing of `result` is left after a
// failure.
void applyPatch(const std::filesystem::path& basis, const std::filesystem::path& delta,
                   const std::filesystem::path& result,
                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

} // namespace StorageServer::Dav
