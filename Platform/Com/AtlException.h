#pragma once
// The exception that carries a result code out of code that cannot return one (constructors,
// value accessors, argument builders). Object methods catch it and return its HRESULT; the
// runtime's stubs do the same when one escapes a method.

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Types.h"

class CAtlException {
public:
    CAtlException(HRESULT result = E_FAIL) noexcept : m_hr(result) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT result)
{
    throw CAtlException(result);
}
