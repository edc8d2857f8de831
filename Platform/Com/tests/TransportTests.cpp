// The transport between processes: this test program is the service (a thread that is an
// apartment, serving one echo object to every client) and the peer program is the client.

#include "Platform/Com/Com.h"
#include "Platform/Com/WireCodec.h"
#include "Platform/Security/Token.h"

#include "TestInterfaces.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace Platform::Com;
namespace fs = std::filesystem;

// Hands the same object to every client, as the service does with a user's session object.
class SingletonFactory : public ClassFactoryImpl<SingletonFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        // The object is created on the first request and later requests query the same one. The
        // factory's own reference keeps it alive between clients, which is why the tests count one
        // live object when no client holds anything.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        if (!echo) {
            const HRESULT hr = CreateComObject(&echo);
            if (FAILED(hr))
                return hr;
        }
        return echo->QueryInterface(iid, object);
    }
    ComPtr<CTestEcho> echo;
};

// The service thread: an apartment with the echo class registered for other processes.
class TestService {
public:
    TestService()
    {
        // The constructor waits for this promise, so started, apartment_ and factory_ are set by
        // the time a test can use the service. When registration fails the thread skips the
        // message loop and runs straight to its end.
        std::promise<void> ready;
        thread_ = boost::thread([this, &ready] {
            CoInitialize(nullptr);
            apartment_ = Apartment::current();
            CreateComObject(&factory_);
            DWORD cookie = 0;
            started = CoRegisterClassObject(CLSID_TestEcho, static_cast<IClassFactory*>(factory_.Get()),
                                            CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            ready.set_value();
            if (SUCCEEDED(started)) {
                Platform::RunMessageLoop();
                CoRevokeClassObject(cookie);
            }
            // Drops the factory, and with it the shared echo object, on the thread that created
            // them and while COM is still initialized there.
            factory_.Reset();
            CoUninitialize();
        });
        ready.get_future().wait();
    }

    ~TestService()
    {
        // PostQuitMessage ends the loop of the thread that calls it, so it is posted to the
        // service thread. A service that failed to start has no loop to end and only needs the
        // join.
        if (SUCCEEDED(started))
            apartment_->post([] { PostQuitMessage(0); });
        thread_.join();
    }

    // Runs the work on the service thread and returns its result.
    template <class Work>
    auto run(Work work) -> decltype(work())
    {
        // The packaged task carries the result, or an exception thrown by the work, back to the
        // thread blocked in get().
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        apartment_->post([&task] { task(); });
        return result.get();
    }

    // The object the clients share; on the service thread only.
    CTestEcho* echo() const { return factory_->echo.Get(); }

    HRESULT started = E_FAIL;

private:
    boost::thread thread_;
    std::shared_ptr<Apartment> apartment_;
    ComPtr<SingletonFactory> factory_;
};

// The peer program, with its standard input and output on pipes.
class Peer {
public:
    Peer(const std::vector<std::string>& arguments, const Platform::UserIdentity* user = nullptr)
    {
        // argv points into the strings of this vector, so the vector must be complete before the
        // pointers are taken and must not change until execv. Building it before fork also keeps
        // allocation out of the child, where a lock held by another thread at the fork would stay
        // locked.
        std::vector<std::string> all{KOVI_COM_TEST_PEER};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int toChild[2], fromChild[2];
        // Close-on-exec keeps the pipe ends out of the peer, except for the copies dup2 makes as
        // descriptors 0 and 1, which do not inherit the flag. The peer therefore sees end of input
        // once the parent closes its writing end.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            // Groups go first, because after setuid to an ordinary user the process may no longer
            // change them. Exit status 126 marks a failed identity change and 127 a failed execv;
            // _exit keeps the child from running the test program's exit handlers.
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~Peer()
    {
        // A positive pid means finish() has not reaped the peer, for example because an assertion
        // ended the test early. Killing and reaping it here leaves no process behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
    }

    pid_t pid() const { return pid_; }

    // The next line the peer writes; empty after 20 s or at its end.
    std::string line()
    {
        std::string text;
        for (;;) {
            pollfd ready{out_, POLLIN, 0};
            // The 20 s apply to each byte, not to the whole line. On a timeout or at end of stream
            // the characters read so far are returned, so a partial line is possible.
            if (::poll(&ready, 1, 20000) <= 0)
                return text;
            char c;
            // Reading one byte at a time leaves whatever follows the newline in the pipe for the
            // next call.
            if (::read(out_, &c, 1) != 1 || c == '\n')
                return text;
            text.push_back(c);
        }
    }

    void send(const std::string& text)
    {
        const std::string withEnd = text + "\n";
        ASSERT_EQ(::write(in_, withEnd.data(), withEnd.size()), static_cast<ssize_t>(withEnd.size()));
    }

    // The exit status, or -signal.
    int finish()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it.
        pid_ = -1;
        // A peer ended by SIGKILL, signal 9, gives -9; a normal exit with status 0 gives 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    void kill() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// True when the condition holds within the time.
template <class Condition>
bool eventually(Condition condition, int milliseconds = 5000)
{
    // The steady clock is not moved by changes to the system time. The condition is tested before
    // the deadline, so it runs at least once even with a time of 0.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each test gets its own folder, socket and service. The socket path travels in the environment,
// which the peer inherits through execv, so the variable must be set before either side starts.
class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        // It creates the folder with mode 0700, which would shut out other users.
        char made[] = "/tmp/kovi-com-XXXXXX";
        ASSERT_TRUE(::mkdtemp(made));
        folder = made;
        // Open to a peer that runs as another user.
        ::chmod(made, 0755);
        socket = folder + "/run/KoviCore.socket";
        ::setenv(SocketPathVariable, socket.c_str(), 1);
        // Set anew for each test, because the slow-sink test lowers it to 300 ms.
        SetCallTimeout(3000);
        service = std::make_unique<TestService>();
        ASSERT_EQ(service->started, S_OK);
    }

    void TearDown() override
    {
        // Destroying the service joins its thread, so the count is read after the factory has let
        // go of the shared object. Anything above 0 is a leaked reference.
        service.reset();
        EXPECT_EQ(liveTestObjects.load(), 0);
        ::unsetenv(SocketPathVariable);
        fs::remove_all(folder);
    }

    std::string folder;
    std::string socket;
    std::unique_ptr<TestService> service;
};

TEST_F(Transport, TheSocketIsOpenToEveryUserInAFolderEveryoneCanReach)
{
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask strips the file type bits and leaves the permissions. On Linux, connecting needs
    // write permission on the socket and search permission on the folders above it. The fixture
    // does not create the run folder; starting the service does.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat((folder + "/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(Transport, CallsCarryTheCallersIdentity)
{
    // The peer runs as the same user here, so both the reported caller and the owner of the file
    // made under impersonation must match this process's effective uid. The lines are read in the
    // order the peer writes them.
    Peer peer({"basics", folder + "/made-by-peer"});
    EXPECT_EQ(peer.line(), "caller " + std::to_string(::geteuid()) + " " + std::to_string(peer.pid()));
    EXPECT_EQ(peer.line(), "owner " + std::to_string(::geteuid()));
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(Transport, AnotherUsersCallsRunAsThatUser)
{
    const Platform::Identity nobody = Platform::LookupUserByName(L"nobody");
    // Only root can switch the peer to another uid, so the test is skipped elsewhere.
    if (!Platform::IsPrivileged() || !nobody)
        GTEST_SKIP() << "needs root and a user 'nobody'";
    const std::string shared = folder + "/shared";
    // The chmod follows the creation because the umask would remove write bits from the mode. The
    // impersonated user must be able to create a file here, and the test folder itself is 0755.
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0777);
    Peer peer({"basics", shared + "/made-by-nobody"}, nobody.get());
    EXPECT_EQ(peer.line(), "caller " + std::to_string(nobody->uid) + " " + std::to_string(peer.pid()));
    // If the service created the file under its own identity, the owner would be 0 instead of
    // nobody's uid.
    EXPECT_EQ(peer.line(), "owner " + std::to_string(nobody->uid));
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(Transport, ObjectsHandedOutLiveAsLongAsTheClientHoldsThem)
{
    Peer peer({"objects"});
    ASSERT_EQ(peer.line(), "kept one");
    // The shared object and the one child the client still holds.
    EXPECT_TRUE(eventually([] { return liveTestObjects == 2; })) << liveTestObjects;
    peer.send("go");
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
    // With the client gone only the shared object remains, held by the factory.
    EXPECT_TRUE(eventually([] { return liveTestObjects == 1; })) << liveTestObjects;
}

TEST_F(Transport, SinksOfTheClientAreCalledBackAlsoWhileTheServiceWaits)
{
    Peer peer({"sink"});
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(Transport, ASinkThatDoesNotAnswerInTimeFailsTheCallOnly)
{
    // The limit is set in this process, because it is the service that makes the outgoing call to
    // the sink and has to give up on it.
    SetCallTimeout(300);
    Peer peer({"slow-sink"});
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(Transport, CallsFromSeveralThreadsAtOnce)
{
    Peer peer({"threads"});
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
    // The count must fall back to the shared object, so no child may be left over from the
    // concurrent calls.
    EXPECT_TRUE(eventually([] { return liveTestObjects == 1; })) << liveTestObjects;
}

TEST_F(Transport, AKilledClientsObjectsAreReleasedAndItsSinksAreGone)
{
    Peer peer({"die"});
    ASSERT_EQ(peer.line(), "calling");
    // Three is the shared object plus two children.
    EXPECT_EQ(liveTestObjects.load(), 3);
    peer.kill();
    EXPECT_EQ(peer.finish(), -SIGKILL);
    // The two children it held are let go; the shared object stays for other clients.
    EXPECT_TRUE(eventually([] { return liveTestObjects == 1; })) << liveTestObjects;
    // The echo object still holds the dead client's sink. The call through it is made on the
    // service thread, where the object lives, and must return an error instead of blocking.
    const HRESULT hr = service->run([this] {
        LONG result = 0;
        return service->echo()->CallSink(service->echo()->held.Get(), 1, &result);
    });
    EXPECT_EQ(hr, RPC_E_SERVER_UNAVAILABLE);
    // Pins the numeric value as well: 0x6BA is Win32 error 1722 in the Win32 facility.
    EXPECT_EQ(hr, static_cast<HRESULT>(0x800706BAu));
    // The held reference is also dropped on the service thread, while its apartment still runs.
    service->run([this] { return service->echo()->held.Reset(), 0; });
}

TEST_F(Transport, ADisconnectedObjectAnswersEveryProxyWithRpcEDisconnected)
{
    Peer peer({"disconnect"});
    ASSERT_EQ(peer.line(), "ready");
    // The peer reports ready before the disconnect and continues only after go, so the object is
    // disconnected between the two steps. CoDisconnectObject runs on the thread that owns the
    // object.
    EXPECT_EQ(service->run([this] { return CoDisconnectObject(static_cast<ITestEcho*>(service->echo()), 0); }), S_OK);
    peer.send("go");
    EXPECT_EQ(peer.line(), "passed");
    EXPECT_EQ(peer.finish(), 0);
}

// ---- messages that break the byte form --------------------------------------------------------

int connectRaw(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size - 1 characters into the zeroed structure keeps a terminating zero.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendRaw(int fd, const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The length prefix counts the body only: a 5-byte body becomes 9 bytes on the wire, and an empty
// body becomes four zero bytes.
std::string frame(const std::string& body)
{
    Wire::Writer header;
    header.u32(static_cast<std::uint32_t>(body.size()));
    return header.data() + body;
}

// True when the service ends the connection (end of stream) within 5 s.
bool endedByService(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    char c;
    // Only a recv result of 0 counts as the end. A timeout, a reply byte or a receive error gives
    // false.
    return ::poll(&ready, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 0;
}

// A stream socket may deliver a reply in pieces, so bytes are collected until the prefix and the
// body it announces are there. With a prefix of 20 the loop stops at 24 bytes. A timeout or closed
// connection returns what has arrived.
std::string readReply(int fd)
{
    std::string bytes;
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, 5000) == 1) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() >= 4) {
            Wire::Reader header(bytes.data(), 4);
            if (bytes.size() >= 4 + header.u32())
                break;
        }
    }
    return bytes;
}

TEST_F(Transport, AMalformedOrOversizedMessageEndsItsConnectionOnly)
{
    // Opened before the bad connections, so that it can show at the end that they did not disturb
    // it.
    const int good = connectRaw(socket);
    ASSERT_GE(good, 0);

    Wire::Writer unknownType;
    unknownType.u8(99);
    // The first three fields make 1 + 8 + 4 = 13 bytes; the last byte is the surplus, and the
    // frame length of 14 includes it.
    Wire::Writer trailing;
    trailing.u8(3);
    trailing.u64(1);
    trailing.u32(1);
    trailing.u8(0);
    // A call that puts member 2, Name, with a string of one UTF-16 unit. 0xD800 is a high
    // surrogate, which is invalid without a low one after it.
    Wire::Writer loneSurrogate;
    loneSurrogate.u8(1);
    loneSurrogate.u64(1);
    loneSurrogate.u64(1);
    loneSurrogate.guid(IID_ITestEcho);
    loneSurrogate.i32(2);
    loneSurrogate.u16(DISPATCH_PROPERTYPUT);
    loneSurrogate.u32(1);
    loneSurrogate.u16(VT_BSTR);
    loneSurrogate.u32(1);
    loneSurrogate.u16(0xD800);
    // The same type byte as the valid create message below, but with 4 bytes where that one has
    // two GUIDs of 16 bytes each.
    Wire::Writer shortCreate;
    shortCreate.u8(4);
    shortCreate.u64(1);
    shortCreate.u32(0);
    // Only a prefix is sent, one above the limit and with no body, so the service has to refuse on
    // the length alone. It is not passed through frame() because it is itself the prefix.
    Wire::Writer tooLarge;
    tooLarge.u32(Wire::MaxMessageSize + 1);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown type", frame(unknownType.data())},
        {"bytes after a message", frame(trailing.data())},
        {"a lone surrogate", frame(loneSurrogate.data())},
        {"a short message", frame(shortCreate.data())},
        {"an empty message", frame("")},
        {"a message past the size limit", tooLarge.data()},
    };
    for (const auto& [name, bytes] : cases) {
        // Each case has a connection of its own, because the service is expected to end it.
        const int bad = connectRaw(socket);
        ASSERT_GE(bad, 0);
        sendRaw(bad, bytes);
        EXPECT_TRUE(endedByService(bad)) << name;
        ::close(bad);
    }

    // The connection opened before them is still served.
    Wire::Writer create;
    create.u8(4);
    create.u64(7);
    create.guid(CLSID_TestEcho);
    create.guid(IID_ITestEcho);
    sendRaw(good, frame(create.data()));
    const std::string reply = readReply(good);
    // Checked before the subtraction below, which would wrap around for a reply shorter than its
    // prefix.
    ASSERT_GT(reply.size(), 4u);
    Wire::Reader reader(reply.data() + 4, reply.size() - 4);
    EXPECT_EQ(reader.u8(), 2);
    // The reply repeats the number 7 sent in the request, which ties it to that request.
    EXPECT_EQ(reader.u64(), 7u);
    EXPECT_EQ(reader.i32(), S_OK);
    ASSERT_EQ(reader.u32(), 1u);
    EXPECT_EQ(reader.u16(), VT_UNKNOWN);
    // The single result is a reference to an object that lives on the sender's side, here the
    // service, with the interface that was asked for.
    const Wire::ObjectRef ref = Wire::ReadObjectRef(reader);
    EXPECT_EQ(ref.kind, Wire::ObjectRef::SenderObject);
    EXPECT_EQ(ref.iid, IID_ITestEcho);
    ::close(good);
}

// ---- the socket file --------------------------------------------------------------------------

TEST(ServiceSocket, AStaleSocketIsReplacedALiveOneOrAFileIsNot)
{
    char made[] = "/tmp/kovi-com-XXXXXX";
    ASSERT_TRUE(::mkdtemp(made));
    const std::string folder = made;
    // Binding creates the socket file and closing the descriptor does not remove it. With keep
    // false the file is left with nobody listening, which is a stale socket; with keep true the
    // caller owns the open descriptor.
    const auto listenAt = [](const std::string& path, bool keep) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        if (!keep) {
            ::close(fd);
            return -1;
        }
        return fd;
    };

    const std::string stale = folder + "/stale.socket";
    listenAt(stale, false);
    ::setenv(SocketPathVariable, stale.c_str(), 1);
    {
        TestService service;
        EXPECT_EQ(service.started, S_OK);
    }
    EXPECT_FALSE(fs::exists(stale)) << "the service's socket file goes with it";

    const std::string live = folder + "/live.socket";
    const int other = listenAt(live, true);
    ::setenv(SocketPathVariable, live.c_str(), 1);
    {
        TestService service;
        // Registration fails, so the service thread ends by itself. The file must survive both the
        // failed start and the destructor, because it belongs to the other listener.
        EXPECT_EQ(service.started, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    }
    EXPECT_TRUE(fs::exists(live));
    ::close(other);

    const std::string file = folder + "/file.socket";
    { std::ofstream(file) << "not a socket"; }
    ::setenv(SocketPathVariable, file.c_str(), 1);
    {
        TestService service;
        EXPECT_EQ(service.started, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    }
    // The text written above is 12 bytes long, so an unchanged size shows that the file was
    // neither replaced nor truncated.
    EXPECT_EQ(fs::file_size(file), 12u);

    ::unsetenv(SocketPathVariable);
    fs::remove_all(folder);
}

// Walks down the order of precedence by removing one variable at a time: the explicit socket path,
// then KOVI_ROOT, then the default for the kind of user. No service is started; only the path
// functions are called.
TEST(ServiceSocket, WhereTheServiceListens)
{
    struct Saved {
        std::optional<std::string> socket, root, runtime;
    } saved;
    const auto keep = [](const char* name) -> std::optional<std::string> {
        // The value is copied because later setenv calls may invalidate the pointer from getenv.
        // The optional keeps an unset variable apart from an empty one, so that it can be unset
        // again afterwards.
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    saved = {keep(SocketPathVariable), keep("KOVI_ROOT"), keep("XDG_RUNTIME_DIR")};

    ::setenv(SocketPathVariable, "/somewhere/x.socket", 1);
    ::setenv("KOVI_ROOT", "/root-of-settings", 1);
    EXPECT_EQ(ServiceSocketPath(), "/somewhere/x.socket");
    EXPECT_EQ(ClientSocketPath(), "/somewhere/x.socket");
    ::unsetenv(SocketPathVariable);
    EXPECT_EQ(ServiceSocketPath(), "/root-of-settings/run/kovi/KoviCore.socket");
    EXPECT_EQ(ClientSocketPath(), "/root-of-settings/run/kovi/KoviCore.socket");
    ::unsetenv("KOVI_ROOT");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // A privileged process gets the system folder even though XDG_RUNTIME_DIR is set. Other users
    // get that directory, or a folder under /tmp with their uid in its name when the variable is
    // missing.
    if (Platform::IsPrivileged()) {
        EXPECT_EQ(ServiceSocketPath(), "/run/kovi/KoviCore.socket");
    } else {
        EXPECT_EQ(ServiceSocketPath(), "/run/user/1000/kovi/KoviCore.socket");
        ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(ServiceSocketPath(), "/tmp/kovi-" + std::to_string(::geteuid()) + "/KoviCore.socket");
    }

    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    // The checks above are EXPECTs, which do not leave the function, so a failed one still lets
    // the environment be restored for later tests.
    restore(SocketPathVariable, saved.socket);
    restore("KOVI_ROOT", saved.root);
    restore("XDG_RUNTIME_DIR", saved.runtime);
}

} // namespace
