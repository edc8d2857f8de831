#pragma once
// Where the system keeps its files on Linux. Every folder derives from one settings root that
// the environment variable KOVI_ROOT moves (tests and the demo set it, so they never touch the
// real home or /etc); without it the defaults work for root and for an unprivileged user alike.

#include <string>

#include "Platform/Win32/Types.h"

namespace Platform {

// The environment variable that moves every folder of the system.
constexpr const char* SettingsRootVariable = "KOVI_ROOT";

// The folder under which the programs keep their logs (the stand-in for the machine-wide
// application-data folder that the logs went under): $KOVI_ROOT/log when set; /var/log for a
// privileged process; else $XDG_STATE_HOME, or ~/.local/state. Empty when none can be found.
std::wstring LogRootFolder();

} // namespace Platform

// Creates the folder and every missing folder above it. Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS
// when the folder was there, or the Win32 code of the failure.
int SHCreateDirectoryExW(void* window, LPCWSTR path, void* securityAttributes);
