#pragma once
// Network connections of drive letters. Linux has no drive letters: here a connection is an
// entry in a table of the acting user (the user the calling thread acts as), letter -> remote
// name, kept for the life of the process, as a connection that is not remembered in the user's
// profile lives for the logon session. The letter stands for the user's mounted virtual drive;
// which folder that is, is the caller's business. Results are the Win32 numbers: ERROR_SUCCESS,
// ERROR_ALREADY_ASSIGNED (85) for a letter the user has connected already, ERROR_NOT_CONNECTED
// (2250) for one that is not, ERROR_MORE_DATA (234) for a short buffer, ERROR_BAD_DEVICE (1200)
// for a local name that is not a letter and a colon, ERROR_BAD_NET_NAME (67) for a remote name
// that is not of the form \\server\share, ERROR_INVALID_PARAMETER (87) for missing arguments.

#include "Platform/Win32/Types.h"

constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD CONNECT_UPDATE_PROFILE = 1;

struct NETRESOURCEW {
    DWORD dwScope = 0;
    DWORD dwType = 0;
    DWORD dwDisplayType = 0;
    DWORD dwUsage = 0;
    LPWSTR lpLocalName = nullptr;
    LPWSTR lpRemoteName = nullptr;
    LPWSTR lpComment = nullptr;
    LPWSTR lpProvider = nullptr;
};

// Connects resource->lpLocalName ("K:") to resource->lpRemoteName for the acting user. The
// window, the password, the user name and the flags are accepted and not used.
DWORD WNetAddConnection3W(void* owner, NETRESOURCEW* resource, LPCWSTR password, LPCWSTR userName, DWORD flags);
// Removes the acting user's connection of the letter; flags and force are accepted and not used
// (nothing is remembered in a profile, and no open file holds a connection here).
DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force);
// The remote name of the acting user's connection of the letter. length is in characters,
// terminator included; a short buffer gets ERROR_MORE_DATA and the length needed.
DWORD WNetGetConnectionW(LPCWSTR localName, LPWSTR remoteName, DWORD* length);
