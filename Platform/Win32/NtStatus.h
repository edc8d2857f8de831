#pragma once
// NTSTATUS values with their documented numbers: the results that the virtual drive's back end
// writes into its response records for the redirector.

#include "Platform/Win32/Types.h"

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
