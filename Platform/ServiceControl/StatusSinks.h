#pragma once
// Where the status a service reports goes: to systemd through its notification socket, as lines
// to a file or to standard output for someone watching a run without systemd, and into memory for
// tests. SetServiceStatus passes each report to every sink of the process's current set.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ServiceControl/ServiceControl.h"

namespace Platform {

class ServiceStatusSink {
public:
    virtual ~ServiceStatusSink() = default;
    // Called from any thread; never throws.
    virtual void report(const SERVICE_STATUS& status) = 0;
};

// systemd's readiness protocol, written directly: one datagram per report to the address in
// NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
//   start pending  "STATUS=Starting"
//   running        "READY=1", "STATUS=Running"
//   stop pending   "STOPPING=1", "STATUS=Stopping", and "EXTEND_TIMEOUT_USEC=<wait hint in us>" when the
//                  wait hint is not 0, so that each checkpoint gives the stop that much more time
//   stopped        "STATUS=Stopped", or "STATUS=Stopped with exit code 0x<code>" for a failure (the
//                  code is a result code, which systemd's ERRNO= would misread)
// one field a line.
class NotifySocketSink : public ServiceStatusSink {
public:
    // An address that cannot be used (empty, relative, too long) makes a sink that sends nothing.
    explicit NotifySocketSink(std::string address);
    ~NotifySocketSink() override;
    NotifySocketSink(const NotifySocketSink&) = delete;
    NotifySocketSink& operator=(const NotifySocketSink&) = delete;

    void report(const SERVICE_STATUS& status) override;
    // The datagram for a status.
    static std::string message(const SERVICE_STATUS& status);

private:
    int socket_ = -1;
    std::vector<char> address_;
};

// One line a report: "<state name> checkpoint=<n> wait-hint=<ms> exit-code=<code>", appended to a
// file (opened for each line, so a reader may follow it) or written to a descriptor.
class StatusLineSink : public ServiceStatusSink {
public:
    explicit StatusLineSink(std::string file);
    explicit StatusLineSink(int descriptor);

    void report(const SERVICE_STATUS& status) override;
    static std::string line(const SERVICE_STATUS& status);

private:
    std::string file_;
    int descriptor_ = -1;
};

// Keeps every report, for tests.
class ServiceStatusRecorder : public ServiceStatusSink {
public:
    void report(const SERVICE_STATUS& status) override;
    std::vector<SERVICE_STATUS> reports() const;
    // Waits until a report satisfies the test, at most the time given; true when one did.
    bool waitFor(const std::function<bool(const SERVICE_STATUS&)>& test, std::chrono::milliseconds time) const;
    // Called with each report, on the reporting thread, before it is kept.
    std::function<void(const SERVICE_STATUS&)> onReport;

private:
    mutable boost::mutex lock_;
    mutable boost::condition_variable changed_;
    std::vector<SERVICE_STATUS> reports_;
};

// The environment variable that names a file receiving the status lines of every report.
constexpr const char* ServiceStatusFileVariable = "KOVI_SERVICE_STATUS_FILE";

// The sinks the environment asks for: the notification socket when NOTIFY_SOCKET is set, the
// status file when KOVI_SERVICE_STATUS_FILE is set, and standard output when `foreground`.
std::vector<std::shared_ptr<ServiceStatusSink>> EnvironmentStatusSinks(bool foreground);

// The process's current set, replaced as a whole; until set, EnvironmentStatusSinks(false).
void SetServiceStatusSinks(std::vector<std::shared_ptr<ServiceStatusSink>> sinks);
std::vector<std::shared_ptr<ServiceStatusSink>> ServiceStatusSinks();

// Installs a set for its lifetime and puts the previous one back (tests, the foreground run).
class ScopedServiceStatusSinks {
public:
    explicit ScopedServiceStatusSinks(std::vector<std::shared_ptr<ServiceStatusSink>> sinks);
    ~ScopedServiceStatusSinks();
    ScopedServiceStatusSinks(const ScopedServiceStatusSinks&) = delete;
    ScopedServiceStatusSinks& operator=(const ScopedServiceStatusSinks&) = delete;

private:
    std::vector<std::shared_ptr<ServiceStatusSink>> previous_;
};

} // namespace Platform
