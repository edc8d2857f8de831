#include "Platform/Com/LocalServer.h"

#include "Platform/Com/Apartment.h"
#include "Platform/Com/ClassFactory.h"
#include "Platform/Com/ComErrors.h"
#include "Platform/Com/Connection.h"
#include "Platform/Debug/DebugOutput.h"
#include "Platform/Win32/ErrnoMap.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace Platform::Com {

namespace {

std::atomic<DWORD> callTimeout{30000};

HRESULT lastErrno()
{
    return HRESULT_FROM_WIN32(Platform::Win32ErrorFromErrno(errno));
}

bool makeAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// The socket's folder: made if missing. The system's and a moved folder are open to every
// user (0755: every local user may connect, and each call is checked by its caller's
// identity); a user's own fallback folder is private (0700) and must be that user's: a
// folder under /tmp that someone else made could hand the socket to them.
HRESULT prepareFolder(const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    if (folder.empty())
        return S_OK;
    const bool userFallback = ::geteuid() != 0 && !std::getenv(SocketPathVariable) &&
                              !std::getenv("KOVI_ROOT");
    const mode_t mode = userFallback ? 0700 : 0755;
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string step = folder.substr(0, slash);
        const bool last = slash == std::string::npos;
        if (::mkdir(step.c_str(), last ? mode : 0755) == 0) {
            // Whatever the process's umask.
            ::chmod(step.c_str(), last ? mode : 0755);
        } else if (errno != EEXIST) {
            return lastErrno();
        }
        if (last)
            break;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return lastErrno();
    if (!S_ISDIR(info.st_mode))
        return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
    if (userFallback && (info.st_uid != ::geteuid() || (info.st_mode & 022)))
        return E_ACCESSDENIED;
    return S_OK;
}

// Binds the service socket. A socket file left by a service that is gone is replaced; one
// that a running service answers on is left alone and the start fails.
HRESULT bindSocket(const std::string& path, int& listening, ino_t& inode)
{
    sockaddr_un address;
    if (!makeAddress(path, address))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    HRESULT hr = prepareFolder(path);
    if (FAILED(hr))
        return hr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return lastErrno();
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Every local user may connect; what a caller may do is decided per call by its
            // identity.
            ::chmod(path.c_str(), 0666);
            struct stat info {};
            ::stat(path.c_str(), &info);
            inode = info.st_ino;
            if (::listen(fd, 64) != 0) {
                hr = lastErrno();
                ::close(fd);
                return hr;
            }
            listening = fd;
            return S_OK;
        }
        hr = lastErrno();
        const int bindError = errno;
        ::close(fd);
        if (bindError != EADDRINUSE || attempt > 0)
            return hr;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (alive) {
            OutputDebugStringA("object runtime: another service already listens on the socket\n");
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        }
        ::unlink(path.c_str());
    }
    return hr;
}

struct Listener {
    std::string path;
    ino_t inode = 0;
    int socket = -1;
    int wake = -1;
    std::thread thread;
    std::vector<std::weak_ptr<Detail::Connection>> connections;
    std::mutex lock;

    void acceptLoop()
    {
        pollfd watched[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (watched[1].revents)
                return;
            const int client = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Out of descriptors or the like: the waiting peer stays queued; try again soon.
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                ::close(client);
                continue;
            }
            auto connection = Detail::Connection::start(client, CallerIdentity{peer.uid, peer.gid, peer.pid});
            std::lock_guard<std::mutex> guard(lock);
            std::erase_if(connections, [](const std::weak_ptr<Detail::Connection>& c) { return c.expired(); });
            connections.push_back(connection);
        }
    }

    // On the apartment's thread as it closes: no new peer, and every peer's connection ends,
    // letting go here of what they held.
    void stop()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
        if (thread.joinable())
            thread.join();
        ::close(socket);
        ::close(wake);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && info.st_ino == inode)
            ::unlink(path.c_str());
        std::vector<std::weak_ptr<Detail::Connection>> open;
        {
            std::lock_guard<std::mutex> guard(lock);
            open.swap(connections);
        }
        for (const auto& weak : open)
            if (auto connection = weak.lock())
                connection->close();
        Detail::Connection::waitForReaders(2000);
    }
};

std::mutex listenerLock;
Listener* listener = nullptr;

struct ClientSide {
    std::mutex lock;
    std::shared_ptr<Detail::Connection> connection;
};

ClientSide& clientSide()
{
    static ClientSide* instance = new ClientSide;
    return *instance;
}

HRESULT connectToService(std::shared_ptr<Detail::Connection>& connection)
{
    ClientSide& side = clientSide();
    std::lock_guard<std::mutex> guard(side.lock);
    if (side.connection && !side.connection->isClosed()) {
        connection = side.connection;
        return S_OK;
    }
    sockaddr_un address;
    if (!makeAddress(ClientSocketPath(), address))
        return RPC_E_SERVER_UNAVAILABLE;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return lastErrno();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return RPC_E_SERVER_UNAVAILABLE;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    // The service runs as root or as this very user; a socket that another user answers could
    // collect what clients send (passwords), so it is not spoken to.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(fd);
        return E_ACCESSDENIED;
    }
    side.connection = Detail::Connection::start(fd, CallerIdentity{peer.uid, peer.gid, peer.pid});
    connection = side.connection;
    return S_OK;
}

} // namespace

void SetCallTimeout(DWORD milliseconds)
{
    callTimeout = milliseconds;
}

DWORD CallTimeout()
{
    return callTimeout;
}

namespace Detail {

HRESULT StartLocalServer(const std::shared_ptr<Apartment>& apartment)
{
    std::lock_guard<std::mutex> guard(listenerLock);
    if (listener)
        return S_OK;
    auto made = std::make_unique<Listener>();
    made->path = ServiceSocketPath();
    HRESULT hr = bindSocket(made->path, made->socket, made->inode);
    if (FAILED(hr))
        return hr;
    made->wake = ::eventfd(0, EFD_CLOEXEC);
    if (made->wake < 0) {
        hr = lastErrno();
        ::close(made->socket);
        return hr;
    }
    Listener* started = made.release();
    started->thread = std::thread([started] { started->acceptLoop(); });
    listener = started;
    // The service stops listening when the apartment that serves it closes.
    apartment->onClose([started] {
        {
            std::lock_guard<std::mutex> guard(listenerLock);
            if (listener == started)
                listener = nullptr;
        }
        started->stop();
        delete started;
    });
    return S_OK;
}

HRESULT CreateRemoteInstance(REFCLSID clsid, REFIID iid, void** object)
{
    std::shared_ptr<Connection> connection;
    HRESULT hr = connectToService(connection);
    if (FAILED(hr))
        return hr;
    return connection->createInstance(clsid, iid, object);
}

} // namespace Detail

} // namespace Platform::Com

HRESULT CoDisconnectObject(IUnknown* object, DWORD)
{
    Platform::Com::ComPtr<IUnknown> identity = Platform::Com::IdentityOf(object);
    if (!identity)
        return E_INVALIDARG;
    for (const auto& connection : Platform::Com::Detail::Connection::all())
        connection->disconnectObject(identity.Get());
    return S_OK;
}
