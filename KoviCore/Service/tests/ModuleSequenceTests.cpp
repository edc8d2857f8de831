// The start and stop of the core in their fixed order, as a service and as a local server.

#include "ServiceWorld.h"

#include <boost/thread/thread.hpp>

#include <future>
#include <stdexcept>

#include "KoviUtility/KoviException.h"
#include "Platform/Messages/Messages.h"

namespace ServiceTests {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// A service start runs these in this order. The expected timelines of the service tests are built
// from this list, so a new or moved start step must be changed here and in the tests that spell
// the steps out.
const Events StartSteps = {"initializeThread", "startDriveControl", "openRequestChannel", "startRequestDispatcher",
                           "initializeSecurity", "registerClassObjects", "startObjectServer"};
// The thread's uninitialization is left out on purpose: it also follows a failed start or a stop
// cut short, so the tests append it themselves.
const Events StopSteps = {"stopRequestDispatcher", "stopRequestChannel", "clearSessions",
                          "stopDriveControl",      "revokeClassObjects", "stopObjectServer"};

Events joined(std::initializer_list<Events> parts)
{
    Events all;
    for (const Events& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

bool isState(const SERVICE_STATUS& status, DWORD state)
{
    return status.dwCurrentState == state;
}

// Runs a module on a second thread, which leaves the test body free to deliver controls and watch
// the reported states. One run is start(), then finish(), which hands back what Start returned.
class ServiceModule : public ServiceTest {
protected:
    // Information lines, such as those of failures that are no KoviException, reach the log.
    void logEverything() const
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Zero is stored rather than the value deleted, because a missing value reads as level 1,
        // as LogLevelFromTheSettings shows.
        const BYTE zero[4] = {};
        RegSetValueExW(key, L"DebugLogLevel", 0, REG_DWORD, zero, 4);
        RegCloseKey(key);
    }

    // Starts the module as the program's main thread would, on a thread of its own.
    void start(CKoviCoreModule& module)
    {
        // The thread keeps a reference to the module, so the module must outlive it; the tests
        // join before the module leaves its scope.
        main_ = boost::thread([this, &module] { result_.set_value(module.Start(false)); });
    }
    bool waitRunning() const
    {
        // Gives up with false after 20 seconds, so a module that never gets to running fails the
        // test instead of hanging it.
        return recorder->waitFor([](const SERVICE_STATUS& s) { return isState(s, SERVICE_RUNNING); }, 20s);
    }
    HRESULT finish()
    {
        // May be called once per promise, since a second get_future on the same promise throws.
        // Tests that run several modules therefore put a new promise in result_ before each start.
        main_.join();
        return result_.get_future().get();
    }

    boost::thread main_;
    std::promise<HRESULT> result_;
};

// The parameter is the control code that ends the service; both codes must lead to the same
// timeline.
class ServiceStopControls : public ServiceModule, public ::testing::WithParamInterface<DWORD> {};

// The whole life of the service: every start step, then running, then on the control every stop
// step, all on the one service thread; releasing the last object changes nothing.
TEST_P(ServiceStopControls, StartAndStopInTheirOrderOnTheServiceThread)
{
    registerAppId(true);
    // The step below needs the module, but the options must exist before it. The pointer bridges
    // that gap and has to be set before start(), as the step runs on the service thread.
    CKoviCoreModule* self = nullptr;
    auto opts = options(recordingSteps({{"registerClassObjects", [&] {
                                             // Takes one object count during the start, so that
                                             // the Unlock in the test body is the last release and
                                             // returns 0.
                                             self->Lock();
                                             return S_OK;
                                         }}}));
    // Kept far below the 150 ms the test sleeps after the last release, so a quiet time that could
    // end the service would have run out by then.
    opts.timing.shutdownTimeout = 20ms;
    CKoviCoreModule module(std::move(opts));
    self = &module;
    start(module);
    ASSERT_TRUE(waitRunning());
    EXPECT_EQ(module.Unlock(), 0);
    boost::this_thread::sleep(boost::posix_time::milliseconds(150));
    // Pause, continue, interrogate and unknown controls change nothing.
    for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE, DWORD(200)})
        EXPECT_TRUE(Platform::DeliverServiceControl(L"varqo", control));
    EXPECT_EQ(timeline.events().back(), "status:RUNNING") << "a service ends only on a stop control";

    ASSERT_TRUE(Platform::DeliverServiceControl(L"varqo", GetParam()));
    EXPECT_EQ(finish(), S_OK);

    // The whole timeline is compared, so a status reported for one of the ignored controls would
    // show up as an extra event.
    EXPECT_EQ(timeline.events(), joined({{"dispatcher", "status:START_PENDING"},
                                         StartSteps,
                                         {"status:RUNNING", "status:STOP_PENDING"},
                                         StopSteps,
                                         {"uninitializeThread", "status:STOPPED"}}));
    const DWORD serviceThread = timeline.threadOf("initializeThread");
    for (const std::string& step : joined({StartSteps, StopSteps}))
        EXPECT_EQ(timeline.threadOf(step), serviceThread) << step;
    // The dispatcher event comes from the thread that called Start, while the steps run on the
    // separate thread of the service.
    EXPECT_NE(serviceThread, timeline.threadOf("dispatcher"));
    EXPECT_TRUE(module.IsService());

    const std::wstring log = coreLog();
    EXPECT_NE(log.find(L"Client Version : 2.2.0.3\r\nOperating System : "), std::wstring::npos) << Platform::WideToUtf8(log);
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, ServiceStopControls,
                         ::testing::Values(SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN));

// A failed start runs no stop step and ends the service with the failure as its exit code.
TEST_F(ServiceModule, AFailedStartSkipsTheLaterStepsAndEveryStopStep)
{
    // Three ways to fail: a KoviException, another exception and a returned failure code. Both
    // exceptions end as E_FAIL, whatever number the KoviException carries, while a returned code
    // comes through unchanged.
    const struct {
        std::string step;
        std::function<HRESULT()> failure;
        HRESULT result;
        std::wstring logged;
    } cases[] = {
        {"openRequestChannel", [] () -> HRESULT { throw KoviException(L"no request device", 2); }, E_FAIL,
         L"no request device"},
        {"registerClassObjects", [] () -> HRESULT { throw std::runtime_error("boom"); }, E_FAIL,
         L"CKoviCoreModule::PreMessageLoop failed"},
        {"registerClassObjects", [] { return static_cast<HRESULT>(0x80040154); }, static_cast<HRESULT>(0x80040154),
         L""},
    };
    registerAppId(true);
    logEverything();
    for (const auto& item : cases) {
        SCOPED_TRACE(item.step);
        // The timeline is compared as a whole below, so events of the previous row must not remain
        // in it.
        freshRecording();
        CKoviCoreModule module(options(recordingSteps({{item.step, item.failure}})));
        // A promise takes a value once, so the row before has used up the old one. It must be
        // replaced before the thread starts.
        result_ = std::promise<HRESULT>();
        start(module);
        EXPECT_EQ(finish(), item.result);
        EXPECT_EQ(module.ServiceExitCode(), static_cast<DWORD>(item.result));

        // For openRequestChannel this gives the two opening events, initializeThread,
        // startDriveControl, openRequestChannel, then uninitializeThread and the stopped status,
        // with neither running nor stop pending in between.
        Events expected = {"dispatcher", "status:START_PENDING"};
        for (const std::string& step : StartSteps) {
            expected.push_back(step);
            // The check comes after the push because the failing step is itself recorded.
            if (step == item.step)
                break;
        }
        expected.insert(expected.end(), {"uninitializeThread", "status:STOPPED"});
        EXPECT_EQ(timeline.events(), expected);
        // An empty text is found at position 0 of any log, so the row with the returned code
        // checks nothing here.
        EXPECT_NE(coreLog().find(item.logged), std::wstring::npos);
    }
}

// A stop step that fails skips the steps after it; the stop still ends, with E_FAIL.
TEST_F(ServiceModule, AFailedStopStepSkipsTheLaterOnes)
{
    // The thrown 42 is no std::exception, so that row needs a handler that catches everything. The
    // result column also decides below whether the later steps are expected.
    const struct {
        std::string step;
        std::function<HRESULT()> failure;
        HRESULT result;
        std::wstring logged;
    } cases[] = {
        {"stopRequestDispatcher", [] () -> HRESULT { throw KoviException(L"listen thread stuck", 5); }, E_FAIL,
         L"listen thread stuck"},
        {"clearSessions", [] () -> HRESULT { throw 42; }, E_FAIL, L"CKoviCoreModule::PostMessageLoop failed"},
        // Not a failure of the stop: the revocation's result is the stop's result.
        {"revokeClassObjects", [] { return E_UNEXPECTED; }, E_UNEXPECTED, L""},
    };
    registerAppId(true);
    logEverything();
    for (const auto& item : cases) {
        SCOPED_TRACE(item.step);
        freshRecording();
        CKoviCoreModule module(options(recordingSteps({{item.step, item.failure}})));
        result_ = std::promise<HRESULT>();
        start(module);
        // The stop must be asked for after the running status; an earlier one would put stop
        // pending among the start steps and break the expected order.
        ASSERT_TRUE(waitRunning());
        ASSERT_TRUE(Platform::DeliverServiceControl(L"varqo", SERVICE_CONTROL_STOP));
        EXPECT_EQ(finish(), item.result);

        Events expected = joined({{"dispatcher", "status:START_PENDING"},
                                  StartSteps,
                                  {"status:RUNNING", "status:STOP_PENDING"}});
        for (const std::string& step : StopSteps) {
            expected.push_back(step);
            // Only an E_FAIL row cuts the list. With clearSessions, stopDriveControl and the two
            // steps after it are missing; with revokeClassObjects the loop goes on and
            // stopObjectServer is still expected.
            if (step == item.step && item.result == E_FAIL)
                break;
        }
        expected.insert(expected.end(), {"uninitializeThread", "status:STOPPED"});
        EXPECT_EQ(timeline.events(), expected);
        EXPECT_NE(coreLog().find(item.logged), std::wstring::npos);
    }
}

// A stop asked for while the service starts is not lost: the service never reports running and
// stops as soon as its start is done.
TEST_F(ServiceModule, AStopDuringTheStartEndsTheServiceOnceStarted)
{
    registerAppId(true);
    CKoviCoreModule module(options(recordingSteps({{"startDriveControl", [] {
                                                        // Delivered from inside a start step, so the request
                                                        // falls at a known point: stop pending is expected
                                                        // right after startDriveControl and before
                                                        // openRequestChannel.
                                                        Platform::DeliverServiceControl(L"varqo", SERVICE_CONTROL_STOP);
                                                        return S_OK;
                                                    }}})));
    // There is no wait for running here, as that status is never reported and the wait would time
    // out.
    start(module);
    EXPECT_EQ(finish(), S_OK);
    // The five start steps left after the request still run, so the stop steps find everything
    // started.
    EXPECT_EQ(timeline.events(),
              joined({{"dispatcher", "status:START_PENDING", "initializeThread", "startDriveControl",
                       "status:STOP_PENDING", "openRequestChannel", "startRequestDispatcher", "initializeSecurity",
                       "registerClassObjects", "startObjectServer"},
                      StopSteps,
                      {"uninitializeThread", "status:STOPPED"}}));
}

// The parameter pairs the length of the stop with the number of checkpoints it must produce.
class CheckpointTimes : public ServiceModule,
                        public ::testing::WithParamInterface<std::pair<std::chrono::milliseconds, DWORD>> {};

// A long stop keeps telling the service manager it is alive: a checkpoint every 5 s after the stop
// began, each with a wait hint of 120 s.
TEST_P(CheckpointTimes, ALongStopReportsCheckpoints)
{
    const auto [stopTime, checkpoints] = GetParam();
    registerAppId(true);
    // Declared before the options and the module, which call it through references, so it is
    // destroyed after them.
    FakeClock clock;
    // The two values are copied by name because a C++17 lambda cannot capture structured bindings
    // directly.
    auto opts = options(recordingSteps({{"stopRequestDispatcher", [&, stopTime = stopTime, checkpoints = checkpoints] {
                                             // The stop takes its time once the checkpoint thread waits.
                                             EXPECT_TRUE(clock.waitForSleeper());
                                             // The clock jumps in one go. 12000 ms passes the
                                             // marks at 5 s and 10 s, which makes two checkpoints;
                                             // 4000 ms passes none.
                                             clock.advance(stopTime);
                                             if (checkpoints > 0) {
                                                 // The reports come from another thread, so the step
                                                 // must hold the stop open until the last expected
                                                 // one has arrived; otherwise the stop could end
                                                 // first.
                                                 EXPECT_TRUE(recorder->waitFor(
                                                     [checkpoints = checkpoints](const SERVICE_STATUS& s) {
                                                         return s.dwCheckPoint == checkpoints;
                                                     },
                                                     10s));
                                                 // Waits until the checkpoint thread sleeps again, so
                                                 // it is done with the marks already passed before
                                                 // the stop goes on.
                                                 EXPECT_TRUE(clock.waitForSleeper());
                                             }
                                             return S_OK;
                                         }}}));
    // Time and sleep must both come from the fake clock; with one of them real, advancing it would
    // not wake the thread at the right marks.
    opts.timing.now = [&clock] { return clock.now(); };
    opts.timing.sleepUntil = [&clock](CKoviCoreModule::Clock::time_point until) { clock.sleepUntil(until); };
    CKoviCoreModule module(std::move(opts));
    start(module);
    ASSERT_TRUE(waitRunning());
    ASSERT_TRUE(Platform::DeliverServiceControl(L"varqo", SERVICE_CONTROL_STOP));
    EXPECT_EQ(finish(), S_OK);

    std::vector<std::pair<DWORD, DWORD>> stopping;
    for (const SERVICE_STATUS& status : recorder->reports()) {
        if (isState(status, SERVICE_STOP_PENDING))
            stopping.emplace_back(status.dwCheckPoint, status.dwWaitHint);
    }
    // The first stop pending status answers the control itself, with no checkpoint and no hint.
    // The 12 s case then expects {1, 120000} and {2, 120000}, in milliseconds.
    std::vector<std::pair<DWORD, DWORD>> expected = {{0, 0}};
    for (DWORD checkpoint = 1; checkpoint <= checkpoints; ++checkpoint)
        expected.emplace_back(checkpoint, 120000);
    EXPECT_EQ(stopping, expected);
}

INSTANTIATE_TEST_SUITE_P(FourAndTwelveSeconds, CheckpointTimes,
                         ::testing::Values(std::make_pair(std::chrono::milliseconds(4000), DWORD(0)),
                                           std::make_pair(std::chrono::milliseconds(12000), DWORD(2))));

TEST_F(ServiceModule, ModeComesFromTheAppId)
{
    // No AppID: the registry's error is the exit code, and nothing starts.
    {
        CKoviCoreModule module(options(recordingSteps()));
        // Called directly on the test's thread, since nothing starts and it returns at once. The
        // error is the plain Win32 code, not one wrapped into a failure HRESULT.
        EXPECT_EQ(module.Start(false), static_cast<HRESULT>(ERROR_FILE_NOT_FOUND));
        EXPECT_TRUE(timeline.events().empty());
    }
    // An AppID without LocalService: a local server on the calling thread, without status, without
    // the service's process-wide security, stopped by a quit of its thread.
    registerAppId(false);
    CKoviCoreModule module(options(recordingSteps({{"startObjectServer", [] {
                                                        // PostQuitMessage posts to the queue of the calling
                                                        // thread. The step runs on the server's own thread,
                                                        // so the quit is already waiting when that thread
                                                        // gets to its messages.
                                                        PostQuitMessage(0);
                                                        return S_OK;
                                                    }}})));
    start(module);
    EXPECT_EQ(finish(), S_OK);
    EXPECT_FALSE(module.IsService());
    // Compared with a service, the dispatcher event, initializeThread, initializeSecurity,
    // uninitializeThread and the status events are all absent.
    EXPECT_EQ(timeline.events(),
              joined({{"startDriveControl", "openRequestChannel", "startRequestDispatcher", "registerClassObjects",
                       "startObjectServer"},
                      StopSteps}));
    EXPECT_TRUE(recorder->reports().empty());
}

// A local server lives while objects do: the last release starts a quiet time, an object made in
// it holds the server again, and only a quiet time without objects ends it.
TEST_F(ServiceModule, ALocalServerEndsAfterAQuietTimeWithoutObjects)
{
    registerAppId(false);
    constexpr auto Quiet = 300ms;
    // Tells the test body that the first Lock has happened; an Unlock before it would upset the
    // count.
    std::promise<void> running;
    CKoviCoreModule* self = nullptr;
    auto opts = options(recordingSteps({{"startObjectServer", [&] {
                                             self->Lock();
                                             running.set_value();
                                             return S_OK;
                                         }}}));
    opts.timing.shutdownTimeout = Quiet;
    CKoviCoreModule module(std::move(opts));
    self = &module;
    start(module);
    running.get_future().wait();
    // The future is taken here because the test waits on it with time limits. finish() would ask
    // for it a second time, so the thread is joined directly at the end.
    std::future<HRESULT> result = result_.get_future();

    EXPECT_EQ(module.Unlock(), 0);
    // 50 ms lies well inside the 300 ms quiet time, so the Lock that follows meets a server that
    // is still up.
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
    EXPECT_EQ(module.Lock(), 1);
    // Three quiet times, 900 ms, pass with the object held, so a countdown left over from the
    // first release would have ended the server.
    EXPECT_EQ(result.wait_for(Quiet * 3), std::future_status::timeout) << "an object holds the server";

    // Read before the release, so the measured span cannot come out shorter than the quiet time
    // the module waits.
    const auto released = std::chrono::steady_clock::now();
    EXPECT_EQ(module.Unlock(), 0);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - released, Quiet);
    EXPECT_EQ(result.get(), S_OK);
    main_.join();
    EXPECT_EQ(timeline.events().back(), "stopObjectServer");
}

TEST_F(ServiceTest, LogLevelFromTheSettings)
{
    // Values above 2 are capped at 2, and the DWORD is read as signed, so 0xFFFFFFFE becomes -2.
    // The row without a level expects the default of 1.
    const struct {
        std::optional<DWORD> level;
        int expected;
    } cases[] = {{std::nullopt, 1}, {5, 2}, {2, 2}, {1, 1}, {0, 0}, {0xFFFFFFFF, -1}, {0xFFFFFFFE, -2}};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Varqo\\TIVQ", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& item : cases) {
        if (item.level) {
            // REG_DWORD data is stored with the low byte first: 0xFFFFFFFE is written as FE FF FF
            // FF.
            const BYTE value[4] = {BYTE(*item.level), BYTE(*item.level >> 8), BYTE(*item.level >> 16),
                                   BYTE(*item.level >> 24)};
            RegSetValueExW(key, L"DebugLogLevel", 0, REG_DWORD, value, 4);
        } else {
            RegDeleteValueW(key, L"DebugLogLevel");
        }
        // 1234567 marks the row without a value in a failure message, where no real level could be
        // printed.
        EXPECT_EQ(CKoviCoreModule::ReadLogLevel(), item.expected) << (item.level ? *item.level : 1234567u);
    }
    RegCloseKey(key);
    // Settings that cannot be read leave the level at 1.
    std::ofstream(root / "etc" / "registry.hive", std::ios::trunc) << "not a hive\n[\x01";
    // The last row left the level at -2, so a 1 here must be the default and not a value kept from
    // before.
    EXPECT_EQ(CKoviCoreModule::ReadLogLevel(), 1);
}

TEST(ServiceModuleExit, ExitStatusKeepsFailuresFailures)
{
    // The rows follow the low byte of the result: 0x80004005 gives 5 and -1 gives 255. 0x80070100
    // has a low byte of zero, which would read as success, so it becomes 1.
    const struct {
        HRESULT result;
        int status;
    } cases[] = {{S_OK, 0}, {S_FALSE, 1}, {E_FAIL, 5}, {2, 2}, {-1, 255}, {static_cast<HRESULT>(0x80070100), 1}};
    for (const auto& item : cases)
        EXPECT_EQ(CKoviCoreModule::ExitStatus(item.result), item.status) << std::hex << item.result;
}

} // namespace
} // namespace ServiceTests
