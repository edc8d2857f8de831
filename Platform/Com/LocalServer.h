#pragma once
// The transport between processes: one Unix-domain stream socket of the service. The service
// starts listening when it registers its first class object for CLSCTX_LOCAL_SERVER and stops
// when the apartment that registered it closes (CoUninitialize). A client process opens one
// connection on its first CoCreateInstance(CLSCTX_LOCAL_SERVER) and shares it between its
// threads.
//
// Every call on a connection runs in the context of the peer's uid, gid and pid as the kernel
// gives them for the socket (SO_PEERCRED), never as the peer claims them. Objects handed to the
// peer (results, arguments, event sinks) are kept for it in the connection, and the peer gets
// proxies; the peer's release, or the end of the connection, lets go of them. Calls through
// proxies of a connection that has ended fail with RPC_E_SERVER_UNAVAILABLE (0x800706BA); calls
// to an object its process disconnected (CoDisconnectObject) with RPC_E_DISCONNECTED.
//
// A message that breaks the byte form, or is larger than 16 MiB, ends its connection only.

#include <string>

#include "Platform/Com/Unknown.h"

namespace Platform::Com {

// The environment variable that names the service socket (tests move it).
constexpr const char* SocketPathVariable = "KOVI_CORE_SOCKET";

// Where the service listens: $KOVI_CORE_SOCKET; else <$KOVI_ROOT>/run/kovi/KoviCore.socket;
// else /run/kovi/KoviCore.socket for a privileged service; else, for an unprivileged one,
// $XDG_RUNTIME_DIR/kovi/KoviCore.socket, or /tmp/kovi-<uid>/KoviCore.socket without it.
std::string ServiceSocketPath();

// Where a client looks for the service: the same, except that an unprivileged client without
// $KOVI_CORE_SOCKET or $KOVI_ROOT takes /run/kovi/KoviCore.socket when it exists (the system's
// service), and its own user's socket otherwise.
std::string ClientSocketPath();

// How long a call to another process waits for its reply before it fails with RPC_E_TIMEOUT
// (a thread of an apartment keeps serving incoming calls meanwhile). 30000 ms unless set.
void SetCallTimeout(DWORD milliseconds);
DWORD CallTimeout();

} // namespace Platform::Com

// Cuts the object off from every other process: every connection lets go of what it kept of
// the object (through the object's Release, on its apartment's thread), and later calls through
// any proxy of it fail with RPC_E_DISCONNECTED. Calls that already run go on. S_OK also when no
// process held it. An object that destroys itself while clients still hold it (as the service's
// objects do at stop) calls this first: the connections' references would otherwise outlive it.
HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved);
