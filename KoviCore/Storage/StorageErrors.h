/*
 * Declares a tree of exception types for storage failures, with Exception at the root, nine kinds
 * directly below it and five finer kinds below InvalidState. A handler can therefore catch one
 * kind, every unexpected state at once, or all storage failures together. The types below
 * Exception add no data of their own: they differ in their type and in what their constructors
 * pass up.
 */
#pragma once
// The failures of every storage operation. Callers decide by the member's type, whichever storage
// raised it: the engine retries, skips or stops, the virtual drive answers a status per type.

#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"

namespace Sync::EStorage {

// The paths and the description are kept apart from the message so that a handler can use them
// without taking the text to pieces.
struct Exception : KoviException {
    Exception(std::wstring message, std::int32_t code, KoviUtils::UnixPath sourcePath, KoviUtils::UnixPath destPath,
              std::wstring description);

    // The fixed message, then the source path, destination path and description where given.
    std::wstring message() const override;

    // For the kinds below InvalidState this holds their fixed prefix followed by the caller's
    // words, not the caller's words alone.
    std::wstring description;
    KoviUtils::UnixPath sourcePath;
    KoviUtils::UnixPath destPath;
};

// A handler for this type also takes NotExists, Exists, NotEmpty, NotDirectory and ModifiedTime. A
// handler for one of those must stand before it in the same try block, or it is not reached.
struct InvalidState : Exception {
    InvalidState(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
                 const std::wstring& description);
};

struct NotExists : InvalidState {
    NotExists(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
              const std::wstring& description);
};

struct Exists : InvalidState {
    Exists(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
           const std::wstring& description);
};

// Takes no code, as ModifiedTime does not either: code is 0 in both, so a handler that looks at
// the code learns nothing from them.
struct NotEmpty : InvalidState {
    NotEmpty(const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
             const std::wstring& description);
};

struct NotDirectory : InvalidState {
    NotDirectory(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
                 const std::wstring& description);
};

struct ModifiedTime : InvalidState {
    ModifiedTime(const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
                 const std::wstring& description);
};

// Sits beside InvalidState, not below it, so a handler for unexpected states lets a refusal of
// access pass.
struct AccessDenied : Exception {
    AccessDenied(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
                 const std::wstring& description);
};

struct Critical : Exception {
    Critical(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
             const std::wstring& description);
};

// There is only one path to name here, and destPath stays empty.
struct FileNotOpen : Exception {
    FileNotOpen(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const std::wstring& description);
};

struct DifferentDrive : Exception {
    DifferentDrive();
};

struct NoSpace : Exception {
    NoSpace(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
            const std::wstring& description);
};

struct FileLocked : Exception {
    FileLocked(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
               const std::wstring& description);
};

// Carries only the code. The constructor is explicit so that a plain integer does not turn into
// this exception by itself.
struct TimedOut : Exception {
    explicit TimedOut(std::int32_t code);
};

struct PaymentRequired : Exception {
    PaymentRequired(std::int32_t code, const KoviUtils::UnixPath& sourcePath, const KoviUtils::UnixPath& destPath,
                    const std::wstring& description);
};

} // namespace Sync::EStorage
