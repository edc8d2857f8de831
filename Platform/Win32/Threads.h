#pragma once
// GetCurrentThreadId: the calling thread's id, unique among the threads alive in the system (the
// kernel's thread id, which fits in 32 bits). Code bound to a thread compares ids to tell whether
// it runs on its owning thread.

#include "Platform/Win32/Types.h"

DWORD GetCurrentThreadId();
