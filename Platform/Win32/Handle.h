#pragma once
// Kernel-object handles. A HANDLE names a heap object of the platform layer; CloseHandle
// destroys it, releasing whatever it holds (a descriptor, a lock).

#include <cstdint>

#include "Platform/Win32/Types.h"

using HANDLE = void*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

namespace Platform {

struct HandleObject {
    virtual ~HandleObject() = default;
};

// Null, INVALID_HANDLE_VALUE and the pseudo-handles (small negative values such as the current
// process and thread) name no object.
inline bool IsPseudoHandle(HANDLE handle)
{
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return value < 0 && value >= -16;
}

inline bool IsValidHandle(HANDLE handle)
{
    return handle != nullptr && !IsPseudoHandle(handle);
}

// The object behind a handle, or null for an invalid handle or an object of another kind.
template <class T>
T* HandleAs(HANDLE handle)
{
    return IsValidHandle(handle) ? dynamic_cast<T*>(static_cast<HandleObject*>(handle)) : nullptr;
}

} // namespace Platform

BOOL CloseHandle(HANDLE handle);
