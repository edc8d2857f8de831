#pragma once
// What the service module's tests share: a settings root and a unit folder of their own, a
// recording status sink, a timeline of the steps and reports in the order they happened, and a
// fake clock for the checkpoint thread.

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KoviCore/Service/KoviCoreModule.h"
#include "KoviCore/Service/KoviCoreRegistration.h"
#include "Platform/Registry/Registry.h"
#include "Platform/ServiceControl/ServiceManager.h"
#include "Platform/ServiceControl/StatusSinks.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/Threads.h"

#include <unistd.h>

namespace ServiceTests {

namespace fs = std::filesystem;

inline const std::wstring ModulePath = L"/opt/kovi/bin/KoviCore";

// Steps and status reports in the order they happened, with the thread each ran on.
class Timeline {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
        threads_.push_back(GetCurrentThreadId());
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
        threads_.clear();
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // The thread of the first event of that name; 0 when there is none.
    DWORD threadOf(const std::string& event) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i] == event)
                return threads_[i];
        }
        return 0;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<DWORD> threads_;
};

// The checkpoint thread's clock: time moves only when the test moves it.
class FakeClock {
public:
    using Clock = CKoviCoreModule::Clock;

    Clock::time_point now() const
    {
        boost::lock_guard<boost::mutex> guard(lock_);
        return now_;
    }
    void sleepUntil(Clock::time_point until)
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        ++sleepers_;
        changed_.notify_all();
        struct Leave {
            int& sleepers;
            ~Leave() { --sleepers; }
        } leave{sleepers_};
        while (now_ < until)
            changed_.wait(guard);
    }
    void advance(std::chrono::milliseconds time)
    {
        {
            boost::lock_guard<boost::mutex> guard(lock_);
            now_ += time;
        }
        changed_.notify_all();
    }
    // Waits until a thread sleeps on the clock, at most a few seconds.
    bool waitForSleeper() const
    {
        boost::unique_lock<boost::mutex> guard(lock_);
        const auto deadline = boost::get_system_time() + boost::posix_time::seconds(10);
        while (sleepers_ == 0) {
            if (!changed_.timed_wait(guard, deadline))
                return sleepers_ != 0;
        }
        return true;
    }

private:
    mutable boost::mutex lock_;
    mutable boost::condition_variable changed_;
    Clock::time_point now_{};
    int sleepers_ = 0;
};

// A settings root and a unit folder of the test's own; every status report goes to `recorder`
// and onto the timeline.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-service-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        keep("KOVI_ROOT", root.string());
        keep(Platform::ServiceUnitFolderVariable, (root / "units").string());
        freshRecording();
    }
    // An empty timeline and a new recorder, for the next case of a table.
    void freshRecording()
    {
        sinks.reset();
        timeline.clear();
        recorder = std::make_shared<Platform::ServiceStatusRecorder>();
        recorder->onReport = [this](const SERVICE_STATUS& status) {
            timeline.add("status:" + Platform::WideToUtf8(Platform::ServiceStateName(status.dwCurrentState)).substr(8));
        };
        sinks.emplace(std::vector<std::shared_ptr<Platform::ServiceStatusSink>>{recorder});
    }
    void TearDown() override
    {
        sinks.reset();
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void keep(const std::string& name, const std::string& value)
    {
        const char* previous = std::getenv(name.c_str());
        saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Every step of the module recorded on the timeline; `overrides` replace single steps, and
    // run after the step is recorded.
    CKoviCoreModule::Steps recordingSteps(std::map<std::string, std::function<HRESULT()>> overrides = {})
    {
        CKoviCoreModule::Steps steps;
        const auto plain = [this, overrides](const std::string& name) {
            return [this, name, overrides] {
                timeline.add(name);
                if (auto found = overrides.find(name); found != overrides.end())
                    found->second();
            };
        };
        const auto resulting = [this, overrides](const std::string& name) {
            return [this, name, overrides] {
                timeline.add(name);
                auto found = overrides.find(name);
                return found != overrides.end() ? found->second() : S_OK;
            };
        };
        steps.initializeThread = resulting("initializeThread");
        steps.uninitializeThread = plain("uninitializeThread");
        steps.startDriveControl = plain("startDriveControl");
        steps.openRequestChannel = plain("openRequestChannel");
        steps.startRequestDispatcher = plain("startRequestDispatcher");
        steps.initializeSecurity = resulting("initializeSecurity");
        steps.registerClassObjects = resulting("registerClassObjects");
        steps.startObjectServer = plain("startObjectServer");
        steps.stopRequestDispatcher = plain("stopRequestDispatcher");
        steps.stopRequestChannel = plain("stopRequestChannel");
        steps.clearSessions = plain("clearSessions");
        steps.stopDriveControl = plain("stopDriveControl");
        steps.revokeClassObjects = resulting("revokeClassObjects");
        steps.stopObjectServer = plain("stopObjectServer");
        return steps;
    }

    // Options with short times and a dispatcher that runs the service main on a thread of its own,
    // as the control dispatcher does, and returns when it has returned.
    CKoviCoreModule::Options options(CKoviCoreModule::Steps steps)
    {
        CKoviCoreModule::Options result;
        result.modulePath = ModulePath;
        result.steps = std::move(steps);
        result.timing.revokePause = std::chrono::milliseconds(0);
        result.dispatcher = [this](const SERVICE_TABLE_ENTRYW* table, bool) {
            timeline.add("dispatcher");
            const LPSERVICE_MAIN_FUNCTIONW serviceMain = table->lpServiceProc;
            boost::thread service([serviceMain] { serviceMain(0, nullptr); });
            service.join();
            return TRUE;
        };
        return result;
    }

    // The AppID key, with or without the service name that makes KoviCore a service.
    void registerAppId(bool service) const
    {
        ASSERT_EQ(KoviService::UpdateAppIdRegistration(true), S_OK);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"AppID\\") + KoviService::AppId).c_str(), 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        if (service) {
            const std::string name = Platform::WideToUtf16LE(L"varqo") + std::string(2, '\0');
            RegSetValueExW(key, L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.data()),
                           static_cast<DWORD>(name.size()));
        }
        RegCloseKey(key);
    }

    std::string readFile(const fs::path& file) const
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The core's log, as text.
    std::wstring coreLog() const
    {
        const std::string bytes = readFile(root / "log" / "varqo" / "varqo" / "logs" / "CoreLog.log");
        std::u16string units(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
        return Platform::Utf16ToWide(units);
    }

    fs::path root;
    Timeline timeline;
    std::shared_ptr<Platform::ServiceStatusRecorder> recorder;
    std::optional<Platform::ScopedServiceStatusSinks> sinks;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace ServiceTests
