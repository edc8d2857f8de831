/*
 * Blocks the chosen signals, reads them from a signalfd on the watcher's thread and hands each
 * number to a callback. The thread sleeps in poll on two descriptors, the signalfd and an eventfd
 * that the destructor writes to end it. The constructor therefore opens both before it starts the
 * thread, and the destructor joins the thread before closing them.
 */
#include "Platform/ServiceControl/StopSignals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Platform {

void BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::vector<int> signals, std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal))
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
        sigaddset(&set, signal);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    signalDescriptor_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalDescriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    wakeDescriptor_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor_ < 0) {
        const int error = errno;
        ::close(signalDescriptor_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // A constructor that throws gets no destructor call, so both descriptors are closed by hand.
    try {
        thread_ = boost::thread([this] { run(); });
    } catch (...) {
        ::close(signalDescriptor_);
        ::close(wakeDescriptor_);
        throw;
    }
}

StopSignalWatcher::~StopSignalWatcher()
{
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow of its counter.
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor_, &one, sizeof one);
    // The destructor must not run inside onSignal, as the watcher's thread would then wait for
    // itself.
    thread_.join();
    ::close(signalDescriptor_);
    ::close(wakeDescriptor_);
}

void StopSignalWatcher::run()
{
    pollfd waits[2] = {{signalDescriptor_, POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first: once the destructor has written, signals still pending are left unread.
        if (waits[1].revents)
            return;
        signalfd_siginfo info {};
        // Drains what is pending; the descriptor does not block, so an empty one ends this loop
        // and poll waits again.
        while (::read(signalDescriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            try {
                onSignal_(static_cast<int>(info.ssi_signo));
            } catch (...) {
                // A failed stop request leaves the process running; the next signal tries again.
            }
        }
    }
}

} // namespace Platform
