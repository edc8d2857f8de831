/*
 * Hands each list error's message and code up to KoviException.
 */
#include "KoviCore/Storage/FileListErrors.h"

namespace Sync::EFileList {

Exception::Exception(std::wstring message, std::int32_t code)
    : KoviException(std::move(message), code)
{
}

// Leaves the code at its default, 0.
Locked::Locked()
    : Exception(L"The file list has been locked by another thread")
{
}

} // namespace Sync::EFileList
