/*
 * Writes debug text to standard error, wide text as UTF-8, adding no line end; each function reads
 * the switch once, at its first call, so later changes go unseen.
 */
#include "Platform/Debug/DebugOutput.h"

#include "Platform/Win32/Strings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void OutputDebugStringW(LPCWSTR text)
{
    static const bool enabled = std::getenv("KOVI_DEBUG_OUTPUT") != nullptr;
    if (!enabled || !text)
        return;
    const std::string bytes = Platform::WideToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

void OutputDebugStringA(LPCSTR text)
{
    static const bool enabled = std::getenv("KOVI_DEBUG_OUTPUT") != nullptr;
    if (!enabled || !text)
        return;
    std::fputs(text, stderr);
}
