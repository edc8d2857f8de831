/*
 * Chooses the path of the socket for the service and for its clients. Both try the override and
 * then the settings root through movedPath, and otherwise choose between the system socket and one
 * per user.
 */
#include "Platform/Com/LocalServer.h"

#include "Platform/Shell/KnownFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Platform::Com {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

constexpr const char* SocketName = "KoviCore.socket";
constexpr const char* SystemSocket = "/run/kovi/KoviCore.socket";

// The override or the settings root, when either is set.
std::string movedPath()
{
    std::string path = environment(SocketPathVariable);
    if (!path.empty())
        return path;
    const std::string root = environment(Platform::SettingsRootVariable);
    if (!root.empty())
        return root + "/run/kovi/" + SocketName;
    return {};
}

std::string userPath()
{
    // A relative value is ignored, since it would depend on the working directory; user 1000 then
    // gets /tmp/kovi-1000/KoviCore.socket.
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/')
        return runtime + "/kovi/" + SocketName;
    return "/tmp/kovi-" + std::to_string(::geteuid()) + "/" + SocketName;
}

} // namespace

std::string ServiceSocketPath()
{
    std::string path = movedPath();
    if (!path.empty())
        return path;
    return ::geteuid() == 0 ? SystemSocket : userPath();
}

std::string ClientSocketPath()
{
    std::string path = movedPath();
    if (!path.empty())
        return path;
    // Unlike the service, an ordinary user prefers the system socket when one exists; root gets it
    // without the check.
    struct stat info {};
    if (::geteuid() == 0 || (::stat(SystemSocket, &info) == 0 && S_ISSOCK(info.st_mode)))
        return SystemSocket;
    return userPath();
}

} // namespace Platform::Com
