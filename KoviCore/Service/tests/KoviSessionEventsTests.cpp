// The session object's events: subscriptions and their preferences, which sink gets which event
// with which arguments and in which order, the result of a fire, the pruning of sinks whose
// process has gone, notifications from other threads, and the last event at service stop.

#include "KoviCore/Service/KoviSession.h"
#include "KoviCore/Service/KoviSessionFactory.h"
#include "KoviCore/Session/tests/SessionWorld.h"

#include "KoviCore/Sync/ProgressData.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Com/Apartment.h"
#include "Platform/Com/ClassFactory.h"
#include "Platform/Messages/Messages.h"
#include "Platform/Win32/Threads.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace Platform::Com;
using CoreSessionTests::SessionWorld;

using Journal = std::vector<std::string>;

// A sink that writes each event it gets into a journal shared by the sinks of a test, as
// "<name> <event> <arguments>". An OnSessionStatus called through its slot rather than through
// Invoke is the pruning's probe and is written as "<name> probe <status>".
class FakeSink : public ObjectBase<FakeSink, DispatchImpl<IKoviSessionEvents>> {
public:
    FakeSink(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

    // The answer to the events called through Invoke, and to the probe.
    HRESULT invokeResult = S_OK;
    HRESULT probeResult = S_OK;
    // Runs inside every event called through Invoke.
    std::function<void()> during;
    // The arguments of the last Invoke as they came (the last one first), and its thread.
    std::vector<Variant> arguments;
    DWORD thread = 0;

    HRESULT Invoke(DISPID dispid, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* info, UINT* argumentError) override
    {
        EXPECT_EQ(lcid, LOCALE_USER_DEFAULT);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_TRUE(params && params->rgdispidNamedArgs.empty());
        arguments = params ? params->rgvarg : std::vector<Variant>();
        thread = GetCurrentThreadId();
        invoking_ = true;
        const HRESULT hr = DispatchImpl::Invoke(dispid, iid, lcid, flags, params, result, info, argumentError);
        invoking_ = false;
        return FAILED(hr) ? hr : invokeResult;
    }

    HRESULT OnSessionStatus(SessionStatus status) override
    {
        if (!invoking_) {
            journal_.push_back(name_ + " probe " + std::to_string(status));
            return probeResult;
        }
        return record("status " + std::to_string(status));
    }
    HRESULT OnUpdateStorageProgress(VARIANT file, SyncActionType type, SyncActionStatus status, signed char progress,
                                    ULONG totalLow, ULONG totalHigh, ULONG rateLow, ULONG rateHigh, ULONG doneLow,
                                    ULONG doneHigh, DirtyDirection direction, BSTR local, BSTR remote, BSTR localFull,
                                    BSTR remoteFull) override
    {
        std::ostringstream text;
        text << "progress vt" << file.vt() << ' ' << type << ' ' << status << ' ' << int(progress) << ' ' << totalLow
             << ' ' << totalHigh << ' ' << rateLow << ' ' << rateHigh << ' ' << doneLow << ' ' << doneHigh << ' '
             << direction << ' ' << Platform::WideToUtf8(local) << ' ' << Platform::WideToUtf8(remote) << ' '
             << Platform::WideToUtf8(localFull) << ' ' << Platform::WideToUtf8(remoteFull);
        return record(text.str());
    }
    HRESULT OnServiceShutdown() override { return record("shutdown"); }
    HRESULT OnSymbolicLinkChanged() override { return record("links"); }
    HRESULT OnLocalStateChanged(SyncActionType type, BSTR oldLocal, BSTR oldLocalFull, BSTR newLocal) override
    {
        return record("local " + std::to_string(type) + ' ' + Platform::WideToUtf8(oldLocal) + ' ' +
                      Platform::WideToUtf8(oldLocalFull) + ' ' + Platform::WideToUtf8(newLocal));
    }

private:
    HRESULT record(const std::string& event)
    {
        journal_.push_back(name_ + ' ' + event);
        // A copy: the job may replace itself.
        if (const std::function<void()> job = during)
            job();
        return S_OK;
    }

    std::string name_;
    Journal& journal_;
    bool invoking_ = false;
};

class KoviSessionEvents : public ::testing::Test {
protected:
    KoviSessionEvents()
    {
        CKoviSession::setShutdownPumpTime(20);
        ComPtr<CKoviSessionFactory> factory;
        EXPECT_EQ(CreateComObject(&factory), S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKoviSession,
                                          reinterpret_cast<void**>(session.ReleaseAndGetAddressOf())),
                  S_OK);
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(session.As(&container), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(IID_IKoviSessionEvents, point.ReleaseAndGetAddressOf()), S_OK);
    }
    ~KoviSessionEvents() override
    {
        point.Reset();
        session.Reset();
        CKoviSession::clearSessions();
        CKoviSession::resetShutdownForTesting();
    }

    CKoviSession& object() { return *static_cast<CKoviSession*>(session.Get()); }
    CProxyIKoviSessionEvents<CKoviSession>& events() { return object().eventsForTesting(); }

    // A new sink, advised; its cookie in *cookie when asked for.
    ComPtr<FakeSink> sink(const std::string& name, DWORD* cookie = nullptr)
    {
        ComPtr<FakeSink> made;
        EXPECT_EQ(CreateComObject(&made, name, journal), S_OK);
        DWORD given = 0;
        EXPECT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(made.Get()), &given), S_OK);
        if (cookie)
            *cookie = given;
        return made;
    }
    // Every event once, each through its fire.
    void fireAll()
    {
        events().Fire_OnSessionStatus(SS_SYNCING);
        events().Fire_OnUpdateStorageProgress(VARIANT(), ACTION_TYPE_CREATE, ACTION_STATUS_STARTED, 1, 2, 0, 0, 0, 0,
                                              0, REMOTE_TO_LOCAL, L"a", L"b", L"c", L"d");
        events().Fire_OnServiceShutdown();
        events().Fire_OnSymbolicLinkChanged();
        events().Fire_OnLocalStateChanged(ACTION_TYPE_UPDATE, L"a", L"b", L"c");
    }
    // The events of the journal's sink, by their first word.
    std::vector<std::string> eventsOf(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const std::string& line : journal)
            if (line.rfind(name + ' ', 0) == 0) {
                const std::string rest = line.substr(name.size() + 1);
                found.push_back(rest.substr(0, rest.find(' ')));
            }
        return found;
    }

    SessionWorld world;
    Journal journal;
    ComPtr<IKoviSession> session;
    ComPtr<IConnectionPoint> point;
};

using Events = std::vector<std::string>;

// Each sink gets the events its preference has the bits of, all five without a preference; the
// sinks are called in the order of their positions.
TEST_F(KoviSessionEvents, EachSinkGetsTheEventsOfItsPreference)
{
    struct Case {
        const char* name;
        LONG preference;  // -1: none set
        Events events;
    };
    const Case cases[] = {
        {"none", -1, {"status", "progress", "shutdown", "links", "local"}},
        {"all", 7, {"status", "progress", "shutdown", "links", "local"}},
        {"tray", EVENTPREFERENCE_SESSION | EVENTPREFERENCE_STORAGE, {"status", "progress", "shutdown", "links"}},
        {"shell", EVENTPREFERENCE_SESSION | EVENTPREFERENCE_LOCAL, {"status", "shutdown", "links", "local"}},
        {"session", EVENTPREFERENCE_SESSION, {"status", "shutdown", "links"}},
        {"local", EVENTPREFERENCE_LOCAL, {"local"}},
        {"storage", EVENTPREFERENCE_STORAGE, {"progress"}},
        {"nothing", 0, {}},
    };
    std::vector<ComPtr<FakeSink>> sinks;
    for (const Case& c : cases) {
        DWORD cookie = 0;
        sinks.push_back(sink(c.name, &cookie));
        EXPECT_EQ(cookie, sinks.size());
        if (c.preference >= 0) {
            EXPECT_EQ(session->put_EventPreference(cookie, static_cast<EventPreferenceType>(c.preference)), S_OK);
        }
    }
    fireAll();
    for (const Case& c : cases)
        EXPECT_EQ(eventsOf(c.name), c.events) << c.name;
    // Order: every sink that wants the status gets it before the first progress goes out.
    ASSERT_GE(journal.size(), 4u);
    EXPECT_EQ(journal[0], "none status 2");
    EXPECT_EQ(journal[1], "all status 2");
    EXPECT_EQ(journal[2], "tray status 2");
    EXPECT_EQ(journal[3], "shell status 2");
    EXPECT_EQ(journal[4], "session status 2");
    EXPECT_EQ(journal[5], "none progress vt0 1 1 1 2 0 0 0 0 0 1 a b c d");

    // A later preference replaces the earlier one.
    journal.clear();
    EXPECT_EQ(session->put_EventPreference(6, EVENTPREFERENCE_SESSION), S_OK);
    events().Fire_OnLocalStateChanged(ACTION_TYPE_UPDATE, L"a", L"b", L"c");
    EXPECT_EQ(eventsOf("local"), Events{});
}

// The notifications of the core session reach the sinks with the arguments in the library's
// order (given to Invoke last one first): 64-bit figures split into halves, the percentage as a
// signed byte.
TEST_F(KoviSessionEvents, TheCoreSessionsNotificationsCarryTheirArguments)
{
    ComPtr<FakeSink> tray = sink("tray");

    Sync::Actions::ProgressData progress(nullptr, Sync::ACTION_TYPE_UPDATE, Sync::ACTION_STATUS_STARTED, 200,
                                         0x100000002ull, Sync::LOCAL_TO_REMOTE);
    progress.done = 0xFFFFFFFFull;
    progress.rate = 0x300000000ull;
    progress.localFilePath = L"/docs/a.txt";
    progress.remoteFilePath = L"/Docs/a.txt";
    progress.localFullFilePath = L"/home/u/Kovi/docs/a.txt";
    progress.remoteFullFilePath = L"";
    object().onUpdateStorageProgress(progress);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0], "tray progress vt0 2 1 -56 2 1 0 3 4294967295 0 2 /docs/a.txt /Docs/a.txt "
                          "/home/u/Kovi/docs/a.txt ");
    ASSERT_EQ(tray->arguments.size(), 15u);
    const VARTYPE types[] = {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_I4,  VT_UI4, VT_UI4, VT_UI4,
                             VT_UI4,  VT_UI4, VT_UI4, VT_I1,   VT_I4,  VT_I4,  VT_EMPTY};
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_EQ(tray->arguments[i].vt(), types[i]) << i;
    EXPECT_EQ(tray->arguments[0].bstrVal(), L"");
    EXPECT_EQ(tray->arguments[3].bstrVal(), L"/docs/a.txt");

    Sync::Actions::StateUpdateData change;
    change.type = Sync::ACTION_TYPE_MOVE;
    change.oldLocalPath = L"/a";
    change.oldLocalFullPath = KoviUtils::UnixPath(L"u/Kovi/a");
    change.newLocalPath = L"/b";
    object().onLocalStateChanged(change);
    object().onSymbolicLinkChanged();
    object().onSessionStatus(Session::SS_SYNCED);
    EXPECT_EQ(journal, (Journal{journal[0], "tray local 4 /a u/Kovi/a /b", "tray links", "tray status 3"}));
    ASSERT_EQ(tray->arguments.size(), 1u);
    EXPECT_EQ(tray->arguments[0].vt(), VT_I4);
}

// The result of a fire is that of the last sink called; only a failed last call makes the
// object probe every sink, and only the sinks that answer the probe with 1722 go, with their
// preferences. A failed folder-link event prunes nothing.
TEST_F(KoviSessionEvents, AFailedLastSinkMakesTheObjectProbeAndDropTheDeadOnes)
{
    DWORD deadCookie = 0;
    ComPtr<FakeSink> first = sink("first");
    ComPtr<FakeSink> dead = sink("dead", &deadCookie);
    ComPtr<FakeSink> storage = sink("storage");
    ComPtr<FakeSink> last = sink("last");
    EXPECT_EQ(session->put_EventPreference(3, EVENTPREFERENCE_STORAGE), S_OK);
    EXPECT_EQ(session->put_EventPreference(deadCookie, EventPreferenceType(EVENTPREFERENCE_SESSION | EVENTPREFERENCE_LOCAL)), S_OK);
    dead->invokeResult = RPC_E_SERVER_UNAVAILABLE;
    dead->probeResult = RPC_E_SERVER_UNAVAILABLE;
    // Another failure with the same low word also means the process has gone.
    storage->probeResult = static_cast<HRESULT>(0x800706BAu);
    storage->invokeResult = E_FAIL;
    first->probeResult = E_FAIL;

    // A failure followed by a success: no probe.
    EXPECT_EQ(events().Fire_OnSessionStatus(SS_SYNCING), S_OK);
    object().onSessionStatus(Session::SS_SYNCING);
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& line) { return line.find("probe") != std::string::npos; }),
              0);

    // Every sink fails the folder-link event: nobody is probed or dropped.
    last->invokeResult = E_ACCESSDENIED;
    first->invokeResult = E_ACCESSDENIED;
    EXPECT_EQ(events().Fire_OnSymbolicLinkChanged(), E_ACCESSDENIED);
    journal.clear();
    object().onSymbolicLinkChanged();
    EXPECT_EQ(journal, (Journal{"first links", "dead links", "last links"}));

    // The last sink fails the status: every sink is probed with the current status (none: 0),
    // the storage-only sink included, and the two that answer 1722 go.
    journal.clear();
    object().onSessionStatus(Session::SS_OFFLINE);
    EXPECT_EQ(journal, (Journal{"first status 5", "dead status 5", "last status 5", "first probe 0", "dead probe 0",
                                "storage probe 0", "last probe 0"}));
    EXPECT_EQ(events().positions(), 4u);
    EXPECT_EQ(events().preferences().count(deadCookie), 0u);
    EXPECT_EQ(events().preferences().count(3), 0u);
    EXPECT_EQ(point->Unadvise(deadCookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(3), CONNECT_E_NOCONNECTION);

    // With a core session the probe carries its status; a failed progress and local-state fire
    // prune too.
    boost::shared_ptr<Session> core = world.makeSession();
    core->status = Session::SS_PAUSED;
    object().attachSessionForTesting(core);
    journal.clear();
    object().onUpdateStorageProgress(Sync::Actions::ProgressData(nullptr, Sync::ACTION_TYPE_CREATE,
                                                                 Sync::ACTION_STATUS_PENDING, 0, 0,
                                                                 Sync::UP_TO_DATE));
    object().onLocalStateChanged(Sync::Actions::StateUpdateData());
    EXPECT_EQ(eventsOf("first"), (Events{"progress", "probe", "local", "probe"}));
    EXPECT_EQ(journal.back(), "last probe 4");
}

// A sink's cookie is its position + 1; an unadvised position is taken by the next advise, and
// the new subscription starts with all events, not with the filter of the one before.
TEST_F(KoviSessionEvents, AReusedCookieDoesNotInheritTheOldPreference)
{
    DWORD a = 0, b = 0, c = 0;
    ComPtr<FakeSink> first = sink("first", &a);
    ComPtr<FakeSink> shell = sink("shell", &b);
    EXPECT_EQ(session->put_EventPreference(b, EVENTPREFERENCE_LOCAL), S_OK);
    EXPECT_EQ(point->Unadvise(b), S_OK);
    ComPtr<FakeSink> tray = sink("tray", &c);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(c, b);
    fireAll();
    EXPECT_EQ(eventsOf("tray"), (Events{"status", "progress", "shutdown", "links", "local"}));
    EXPECT_EQ(eventsOf("shell"), Events{});

    // A preference for a cookie that no sink holds is kept, as asked.
    EXPECT_EQ(session->put_EventPreference(9, EVENTPREFERENCE_SESSION), S_OK);
    EXPECT_EQ(events().preferences().at(9), EVENTPREFERENCE_SESSION);
}

TEST_F(KoviSessionEvents, AdviseAndUnadviseRefuseWhatTheyCannotServe)
{
    ComPtr<FakeSink> made;
    ASSERT_EQ(CreateComObject(&made, "x", journal), S_OK);
    DWORD cookie = 77;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(made.Get()), nullptr), E_POINTER);
    // An object that is no events sink: the session object itself.
    cookie = 77;
    EXPECT_EQ(point->Advise(session.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(events().positions(), 0u);

    ASSERT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(made.Get()), &cookie), S_OK);
    for (const DWORD wrong : {0u, 2u, 0xFFFFFFFFu})
        EXPECT_EQ(point->Unadvise(wrong), CONNECT_E_NOCONNECTION) << wrong;
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);

    // The container has no other point; the point names its interface and its container.
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(session.As(&container), S_OK);
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IKoviSession, &other), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(other, nullptr);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IKoviSessionEvents);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(point->GetConnectionPointContainer(back.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(IdentityOf(back.Get()), IdentityOf(session.Get()));
}

// Another user may neither subscribe to this user's events nor end a subscription.
TEST_F(KoviSessionEvents, AnotherUserCannotSubscribeOrUnsubscribe)
{
    DWORD cookie = 0;
    ComPtr<FakeSink> own = sink("own", &cookie);
    ComPtr<FakeSink> spy;
    ASSERT_EQ(CreateComObject(&spy, "spy", journal), S_OK);
    {
        CallerScope stranger(CallerIdentity{0x7FFFFFF0, 0x7FFFFFF0, 1});
        DWORD taken = 77;
        EXPECT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(spy.Get()), &taken), E_ACCESSDENIED);
        EXPECT_EQ(taken, 0u);
        EXPECT_EQ(point->Unadvise(cookie), E_ACCESSDENIED);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(session.As(&container), S_OK);
        ComPtr<IConnectionPoint> found;
        EXPECT_EQ(container->FindConnectionPoint(IID_IKoviSessionEvents, found.ReleaseAndGetAddressOf()),
                  E_ACCESSDENIED);
    }
    events().Fire_OnServiceShutdown();
    EXPECT_EQ(journal, (Journal{"own shutdown"}));
}

// A sink that ends another subscription while it is called: the fire goes on with the rest. It
// calls what it finds at each position it had at its start, a sink advised meanwhile into the
// emptied position included, but no position added after its start.
TEST_F(KoviSessionEvents, ASinkMayEndAnotherSubscriptionDuringAFire)
{
    DWORD second = 0;
    ComPtr<FakeSink> first = sink("first");
    ComPtr<FakeSink> gone = sink("gone", &second);
    ComPtr<FakeSink> third = sink("third");
    ComPtr<FakeSink> late;
    ASSERT_EQ(CreateComObject(&late, "late", journal), S_OK);
    ComPtr<FakeSink> later;
    ASSERT_EQ(CreateComObject(&later, "later", journal), S_OK);
    first->during = [&] {
        first->during = nullptr;
        EXPECT_EQ(point->Unadvise(second), S_OK);
        gone.Reset();
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(late.Get()), &cookie), S_OK);
        EXPECT_EQ(cookie, 2u);
        EXPECT_EQ(point->Advise(static_cast<IKoviSessionEvents*>(later.Get()), &cookie), S_OK);
        EXPECT_EQ(cookie, 5u);
        third->invokeResult = E_FAIL;
    };
    ComPtr<FakeSink> fourth = sink("fourth");
    fourth->invokeResult = E_UNEXPECTED;
    EXPECT_EQ(events().Fire_OnSymbolicLinkChanged(), E_UNEXPECTED);
    EXPECT_EQ(journal, (Journal{"first links", "late links", "third links", "fourth links"}));
    journal.clear();
    EXPECT_EQ(events().Fire_OnSymbolicLinkChanged(), S_OK);
    EXPECT_EQ(journal, (Journal{"first links", "late links", "third links", "fourth links", "later links"}));
}

// A notification raised on another thread reaches the sinks on the object's thread, when that
// thread next serves its messages.
TEST_F(KoviSessionEvents, NotificationsFromOtherThreadsAreFiredOnTheObjectsThread)
{
    ComPtr<FakeSink> shell = sink("shell");
    std::thread([this] {
        Sync::Actions::StateUpdateData change;
        change.type = Sync::ACTION_TYPE_CREATE;
        change.oldLocalPath = L"/o";
        change.oldLocalFullPath = KoviUtils::UnixPath(L"f/o");
        change.newLocalPath = L"/n";
        object().onLocalStateChanged(change);
        object().onSymbolicLinkChanged();
    }).join();
    EXPECT_TRUE(journal.empty());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (journal.size() < 2 && std::chrono::steady_clock::now() < deadline)
        Platform::PumpMessagesFor(20);
    EXPECT_EQ(journal, (Journal{"shell local 1 /o f/o /n", "shell links"}));
    EXPECT_EQ(shell->thread, GetCurrentThreadId());
}

// At service stop a logged-in object first reports the end of its core session, then the stop,
// to the sinks that want session events.
TEST_F(KoviSessionEvents, AtServiceStopTheSinksHearTheEndOfTheSessionThenTheShutdown)
{
    ComPtr<FakeSink> tray = sink("tray");
    DWORD cookie = 0;
    ComPtr<FakeSink> storage = sink("storage", &cookie);
    EXPECT_EQ(session->put_EventPreference(cookie, EVENTPREFERENCE_STORAGE), S_OK);
    boost::shared_ptr<Session> core = world.makeSession();
    CKoviSession* target = &object();
    core->connectSessionStatus([target](Session::SessionStatus status) { target->onSessionStatus(status); });
    object().attachSessionForTesting(std::move(core));

    CKoviSession::clearSessions();
    EXPECT_EQ(journal, (Journal{"tray status 17", "tray shutdown"}));
}

// ---- over the socket ----------------------------------------------------------------------------

// The service thread of the test: the session's class object registered in an apartment that
// serves other processes over the test's socket; work for that thread is posted to it.
class EventsOverTheSocket : public ::testing::Test {
protected:
    EventsOverTheSocket()
    {
        CKoviSession::setShutdownPumpTime(20);
        SetCallTimeout(5000);
        socket_ = (world.folder.path() / "KoviCore.socket").string();
        ::setenv(SocketPathVariable, socket_.c_str(), 1);
        std::promise<std::shared_ptr<Apartment>> started;
        service_ = boost::thread([this, &started] {
            CoInitialize(nullptr);
            DWORD cookie = 0;
            const HRESULT hr = CKoviSessionFactory::Register(&cookie);
            threadId_ = GetCurrentThreadId();
            started.set_value(SUCCEEDED(hr) ? Apartment::current() : nullptr);
            if (SUCCEEDED(hr)) {
                Platform::RunMessageLoop();
                CoRevokeClassObject(cookie);
            }
            CKoviSession::clearSessions();
            CKoviSession::resetShutdownForTesting();
            CoUninitialize();
        });
        apartment_ = started.get_future().get();
    }
    ~EventsOverTheSocket() override
    {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        service_.join();
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ::unsetenv(SocketPathVariable);
        SetCallTimeout(callTimeout_);
    }

    // Runs the job on the service thread and waits for it.
    template <class Job>
    void onService(Job job)
    {
        std::promise<void> done;
        ASSERT_TRUE(apartment_->post([&] {
            job();
            done.set_value();
        }));
        done.get_future().get();
    }
    // This user's session object (on the service thread).
    static CKoviSession& userObject(ComPtr<IKoviSession>& held)
    {
        held = CKoviSession::Instance();
        return *static_cast<CKoviSession*>(held.Get());
    }

    // A sink process with the preference; its output goes to <name>.out.
    pid_t spawnSink(const std::string& name, LONG preference)
    {
        const std::string program = KOVI_SESSION_SINK;
        const std::string out = output(name).string();
        const std::string stop = (world.folder.path() / (name + ".stop")).string();
        const std::string bits = std::to_string(preference);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(bits.c_str()),
                                const_cast<char*>(stop.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        children_.push_back(pid);
        return pid;
    }
    std::filesystem::path output(const std::string& name) const { return world.folder.path() / (name + ".out"); }
    std::string read(const std::string& name) const
    {
        std::ifstream in(output(name));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool waitFor(const std::string& name, const std::string& text) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (read(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void stop(const std::string& name) { std::ofstream(world.folder.path() / (name + ".stop")) << ""; }
    int finish(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    SessionWorld world;
    std::shared_ptr<Apartment> apartment_;

private:
    const DWORD callTimeout_ = CallTimeout();
    std::string socket_;
    boost::thread service_;
    DWORD threadId_ = 0;
    std::vector<pid_t> children_;
};

// A client killed while subscribed stays in the array until a fire fails on it; the probe that
// follows finds its process gone and drops it, while the live client keeps getting events.
TEST_F(EventsOverTheSocket, AKilledClientIsDroppedAfterTheNextFailedFire)
{
    ASSERT_NE(apartment_, nullptr);
    const pid_t live = spawnSink("live", EVENTPREFERENCE_SESSION);
    ASSERT_TRUE(waitFor("live", "advised 1 0x00000000")) << read("live");
    const pid_t victim = spawnSink("victim", EVENTPREFERENCE_SESSION | EVENTPREFERENCE_STORAGE);
    ASSERT_TRUE(waitFor("victim", "advised 2 0x00000000")) << read("victim");
    ::kill(victim, SIGKILL);
    EXPECT_EQ(finish(victim), -SIGKILL);

    HRESULT fired = S_OK;
    std::size_t preferences = 0;
    onService([&] {
        ComPtr<IKoviSession> held;
        CKoviSession& object = userObject(held);
        // The dead sink is last: the fire fails, and the probe finds it gone.
        object.onSessionStatus(Session::SS_SYNCING);
        fired = object.eventsForTesting().Fire_OnSessionStatus(SS_SYNCED);
        preferences = object.eventsForTesting().preferences().size();
    });
    EXPECT_EQ(fired, S_OK);
    EXPECT_EQ(preferences, 1u);
    // The status, the probe's (no core session: 0), the next status.
    ASSERT_TRUE(waitFor("live", "OnSessionStatus 3")) << read("live");
    EXPECT_NE(read("live").find("OnSessionStatus 2\nOnSessionStatus 0\nOnSessionStatus 3\n"), std::string::npos)
        << read("live");
    stop("live");
    EXPECT_EQ(finish(live), 0);
    EXPECT_NE(read("live").find("unadvised 0x00000000"), std::string::npos) << read("live");
}

// At service stop a client's sink hears SS_NO_SESSION from the end of the core session, then
// OnServiceShutdown; afterwards the object answers it as disconnected.
TEST_F(EventsOverTheSocket, ASubscribedClientHearsTheServiceShutdown)
{
    ASSERT_NE(apartment_, nullptr);
    const pid_t tray = spawnSink("tray", EVENTPREFERENCE_SESSION | EVENTPREFERENCE_STORAGE);
    ASSERT_TRUE(waitFor("tray", "advised 1 0x00000000")) << read("tray");
    onService([&] {
        ComPtr<IKoviSession> held;
        CKoviSession& object = userObject(held);
        boost::shared_ptr<Session> core = world.makeSession();
        CKoviSession* target = &object;
        core->connectSessionStatus([target](Session::SessionStatus status) { target->onSessionStatus(status); });
        object.attachSessionForTesting(std::move(core));
    });
    onService([] {
        CKoviSession::clearSessions();
        CKoviSession::resetShutdownForTesting();
    });
    ASSERT_TRUE(waitFor("tray", "OnServiceShutdown")) << read("tray");
    EXPECT_NE(read("tray").find("OnSessionStatus 17\nOnServiceShutdown\n"), std::string::npos) << read("tray");
    stop("tray");
    EXPECT_EQ(finish(tray), 0);
    EXPECT_NE(read("tray").find("unadvised 0x80010108"), std::string::npos) << read("tray");
}

} // namespace
