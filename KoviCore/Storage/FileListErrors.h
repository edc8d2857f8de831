#pragma once
// The errors of the file list itself. Lookups of unknown references and ids raise the File
// family's NotExists instead, since their callers handle a missing File the same way wherever it
// was looked for.

#include "KoviUtility/KoviException.h"

namespace Sync::EFileList {

struct Exception : KoviException {
    explicit Exception(std::wstring message, std::int32_t code = 0);
};

// The list's lock was not had within its wait. The operation changed nothing.
struct Locked : Exception {
    Locked();
};

} // namespace Sync::EFileList
