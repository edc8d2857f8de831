#pragma once
// The debugger output. There is no debugger channel on Linux: the text goes to standard error
// when the environment variable KOVI_DEBUG_OUTPUT is set, and nowhere otherwise.

#include "Platform/Win32/Types.h"

void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
