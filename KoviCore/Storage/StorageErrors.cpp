/*
 * Builds the exceptions that storage operations raise: each constructor fixes the message text and
 * hands code, paths and description up to Exception. The five kinds that pass through InvalidState
 * share one message, so in the text only the prefix they put before the description tells them
 * apart. The full text is put together when message() is called, which leaves the parts separately
 * readable on the caught object. Where a constructor takes no code or path, it passes 0, a Win32
 * code or an empty path instead.
 */
#include "KoviCore/Storage/StorageErrors.h"

#include "Platform/Win32/Errors.h"

namespace Sync::EStorage {

using KoviUtils::UnixPath;

namespace {
// A pointer to a literal needs no run-time initialisation, so the text is ready even while other
// static objects are still being constructed.
const wchar_t* const InvalidStateMessage = L"The state of the file on the storage is not as expected";
}

// The arguments are taken by value and moved into the members, so a derived constructor holding
// const references pays for one copy of each. In the initialiser list the name before the brackets
// is the member and the one inside is the parameter. The parameters are moved from by then: code
// added to the body would have to read the members through this->.
Exception::Exception(std::wstring message, std::int32_t code, UnixPath sourcePath, UnixPath destPath,
                     std::wstring description)
    : KoviException(std::move(message), code)
    , description(std::move(description))
    , sourcePath(std::move(sourcePath))
    , destPath(std::move(destPath))
{
}

std::wstring Exception::message() const
{
    // With a source path reading a, no destination and the description x, a NotExists adds ",
    // sourcePath='a', description='The resource does not exist: x'" to the base text.
    std::wstring text = KoviException::message();
    if (!sourcePath.empty())
        text += L", sourcePath='" + sourcePath.string() + L"'";
    if (!destPath.empty())
        text += L", destPath='" + destPath.string() + L"'";
    if (!description.empty())
        text += L", description='" + description + L"'";
    return text;
}

InvalidState::InvalidState(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                           const std::wstring& description)
    : Exception(InvalidStateMessage, code, sourcePath, destPath, description)
{
}

// The prefix is joined on before the base sees the description, so the stored description is not
// empty even when the caller passes an empty one, and message() then still prints it.
NotExists::NotExists(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                     const std::wstring& description)
    : InvalidState(code, sourcePath, destPath, L"The resource does not exist: " + description)
{
}

Exists::Exists(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
               const std::wstring& description)
    : InvalidState(code, sourcePath, destPath, L"The resource already exists: " + description)
{
}

// The condition comes without an error code, so 0 is stored and the type alone tells the caller
// what happened.
NotEmpty::NotEmpty(const UnixPath& sourcePath, const UnixPath& destPath, const std::wstring& description)
    : InvalidState(0, sourcePath, destPath, L"The folder is not empty: " + description)
{
}

NotDirectory::NotDirectory(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                           const std::wstring& description)
    : InvalidState(code, sourcePath, destPath, L"Path is not a directory: " + description)
{
}

ModifiedTime::ModifiedTime(const UnixPath& sourcePath, const UnixPath& destPath, const std::wstring& description)
    : InvalidState(0, sourcePath, destPath, L"Modified times differ: " + description)
{
}

AccessDenied::AccessDenied(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                           const std::wstring& description)
    : Exception(L"Access denied to the resource on the storage", code, sourcePath, destPath, description)
{
}

Critical::Critical(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                   const std::wstring& description)
    : Exception(L"The storage device has reported a critical error", code, sourcePath, destPath, description)
{
}

FileNotOpen::FileNotOpen(std::int32_t code, const UnixPath& sourcePath, const std::wstring& description)
    : Exception(L"The file has not been opened", code, sourcePath, UnixPath(), description)
{
}

// With both paths and the description empty, message() returns the base text unchanged.
DifferentDrive::DifferentDrive()
    : Exception(L"The move request failed because the files are on different volumes",
                static_cast<std::int32_t>(ERROR_NOT_SAME_DEVICE), UnixPath(), UnixPath(), std::wstring())
{
}

NoSpace::NoSpace(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                 const std::wstring& description)
    : Exception(L"There is no storage space on the server", code, sourcePath, destPath, description)
{
}

FileLocked::FileLocked(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                       const std::wstring& description)
    : Exception(L"The resource is currently locked on the storage", code, sourcePath, destPath, description)
{
}

TimedOut::TimedOut(std::int32_t code)
    : Exception(L"The storage device timed out waiting for the action to complete", code, UnixPath(), UnixPath(),
                std::wstring())
{
}

PaymentRequired::PaymentRequired(std::int32_t code, const UnixPath& sourcePath, const UnixPath& destPath,
                                 const std::wstring& description)
    : Exception(L"Access is denied as payment is required", code, sourcePath, destPath, description)
{
}

} // namespace Sync::EStorage
