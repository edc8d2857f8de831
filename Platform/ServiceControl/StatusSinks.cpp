/*
 * Turns each reported service status into text and delivers it as a datagram for systemd, as a
 * line for a file or descriptor, or as an entry in a list in memory. The process has one current
 * set of sinks behind a mutex, taken from the environment at the first read unless one was
 * installed earlier. Readers get a copy of the set, so reporting through it needs no hold on that
 * mutex. A failed send, open or write is dropped without an error to the caller.
 */
#include "Platform/ServiceControl/StatusSinks.h"

#include "Platform/Win32/Strings.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform {
namespace {

std::string hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

void writeAll(int descriptor, const std::string& text)
{
    // A short write goes on from where it stopped: if 50 of 80 bytes went out, the next call
    // offers the last 30.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

struct CurrentSinks {
    std::mutex lock;
    // Unset means that no set was chosen yet; a set without sinks is a choice too, and reports
    // then go nowhere.
    boost::optional<std::vector<std::shared_ptr<ServiceStatusSink>>> sinks;
};

CurrentSinks& currentSinks()
{
    // Never deleted, so a thread that still reports while static objects are destroyed at exit
    // finds a live mutex.
    static CurrentSinks* instance = new CurrentSinks;
    return *instance;
}

} // namespace

NotifySocketSink::NotifySocketSink(std::string address)
{
    sockaddr_un target {};
    // The name, without a terminator for an abstract one, must fit sun_path.
    if (address.size() < 2 || address.size() >= sizeof target.sun_path || (address[0] != '/' && address[0] != '@'))
        return;
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, address.data(), address.size());
    if (address[0] == '@')
        target.sun_path[0] = '\0';
    // The length is part of an abstract name, so no null is counted for it; a path counts one,
    // already there from the zeroed struct. With sun_path at offset 2, "@ab" gives 2 + 3 = 5 and
    // "/a/b" gives 2 + 4 + 1 = 7.
    const std::size_t length = offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1);
    address_.assign(reinterpret_cast<const char*>(&target), reinterpret_cast<const char*>(&target) + length);
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

NotifySocketSink::~NotifySocketSink()
{
    if (socket_ >= 0)
        ::close(socket_);
}

std::string NotifySocketSink::message(const SERVICE_STATUS& status)
{
    switch (status.dwCurrentState) {
    case SERVICE_START_PENDING:
        return "STATUS=Starting\n";
    case SERVICE_RUNNING:
        return "READY=1\nSTATUS=Running\n";
    case SERVICE_STOP_PENDING: {
        std::string text = "STOPPING=1\nSTATUS=Stopping\n";
        // Widened before the multiplication, since a hint above 4294967 ms would overflow 32 bits;
        // 5000 ms becomes 5000000.
        if (status.dwWaitHint != 0)
            text += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(status.dwWaitHint) * 1000) + "\n";
        return text;
    }
    case SERVICE_STOPPED:
        if (status.dwWin32ExitCode != 0)
            return "STATUS=Stopped with exit code " + hex(status.dwWin32ExitCode) + "\n";
        return "STATUS=Stopped\n";
    default:
        return "STATUS=" + WideToUtf8(ServiceStateName(status.dwCurrentState)) + "\n";
    }
}

void NotifySocketSink::report(const SERVICE_STATUS& status)
{
    if (socket_ < 0)
        return;
    const std::string text = message(status);
    ::sendto(socket_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(address_.data()),
             static_cast<socklen_t>(address_.size()));
}

StatusLineSink::StatusLineSink(std::string file) : file_(std::move(file)) {}

StatusLineSink::StatusLineSink(int descriptor) : descriptor_(descriptor) {}

std::string StatusLineSink::line(const SERVICE_STATUS& status)
{
    return WideToUtf8(ServiceStateName(status.dwCurrentState)) + " checkpoint=" + std::to_string(status.dwCheckPoint) +
           " wait-hint=" + std::to_string(status.dwWaitHint) + " exit-code=" + hex(status.dwWin32ExitCode) + "\n";
}

void StatusLineSink::report(const SERVICE_STATUS& status)
{
    const std::string text = line(status);
    if (descriptor_ >= 0) {
        writeAll(descriptor_, text);
        return;
    }
    const int file = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    writeAll(file, text);
    ::close(file);
}

void ServiceStatusRecorder::report(const SERVICE_STATUS& status)
{
    // The hook runs outside the lock, so it may call reports(), which does not hold this status
    // yet. What it throws is swallowed, and the status is still recorded.
    try {
        if (onReport)
            onReport(status);
    } catch (...) {
    }
    {
        boost::lock_guard<boost::mutex> guard(lock_);
        reports_.push_back(status);
    }
    changed_.notify_all();
}

std::vector<SERVICE_STATUS> ServiceStatusRecorder::reports() const
{
    boost::lock_guard<boost::mutex> guard(lock_);
    return reports_;
}

bool ServiceStatusRecorder::waitFor(const std::function<bool(const SERVICE_STATUS&)>& test,
                                    std::chrono::milliseconds time) const
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    // The test runs with this lock held, so it must not call back into the recorder: the mutex is
    // not recursive.
    boost::unique_lock<boost::mutex> guard(lock_);
    for (;;) {
        // Each pass scans from the first report, so one kept before the call counts too, and a
        // time of 0 still gets one look.
        for (const SERVICE_STATUS& status : reports_) {
            if (test(status))
                return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of 0, which would spin until the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        changed_.timed_wait(guard, boost::posix_time::milliseconds(left.count()));
    }
}

std::vector<std::shared_ptr<ServiceStatusSink>> EnvironmentStatusSinks(bool foreground)
{
    std::vector<std::shared_ptr<ServiceStatusSink>> sinks;
    if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket && *socket)
        sinks.push_back(std::make_shared<NotifySocketSink>(socket));
    if (const char* file = std::getenv(ServiceStatusFileVariable); file && *file)
        sinks.push_back(std::make_shared<StatusLineSink>(std::string(file)));
    if (foreground)
        sinks.push_back(std::make_shared<StatusLineSink>(STDOUT_FILENO));
    return sinks;
}

void SetServiceStatusSinks(std::vector<std::shared_ptr<ServiceStatusSink>> sinks)
{
    CurrentSinks& current = currentSinks();
    std::lock_guard<std::mutex> guard(current.lock);
    current.sinks = std::move(sinks);
}

std::vector<std::shared_ptr<ServiceStatusSink>> ServiceStatusSinks()
{
    CurrentSinks& current = currentSinks();
    std::lock_guard<std::mutex> guard(current.lock);
    if (!current.sinks)
        current.sinks = EnvironmentStatusSinks(false);
    return *current.sinks;
}

// Reading the previous set also fixes the environment's set if none was chosen yet. Nested scopes
// must end in reverse order, or the wrong set is left installed.
ScopedServiceStatusSinks::ScopedServiceStatusSinks(std::vector<std::shared_ptr<ServiceStatusSink>> sinks)
    : previous_(ServiceStatusSinks())
{
    SetServiceStatusSinks(std::move(sinks));
}

ScopedServiceStatusSinks::~ScopedServiceStatusSinks()
{
    SetServiceStatusSinks(std::move(previous_));
}

} // namespace Platform
