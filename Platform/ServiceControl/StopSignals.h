#pragma once
// Stop requests by signal (SIGTERM from systemd or kill, SIGINT from a terminal) turned into calls
// on an ordinary thread. The signals are blocked and read from a signalfd, so no work ever runs in
// a signal handler. A blocked signal reaches a signalfd only if every thread of the process blocks
// it: the watcher blocks them in the thread that makes it, which must therefore come before any
// other thread of the process is started (threads inherit the mask of the thread that starts
// them). The mask stays blocked after the watcher ends: a later signal then waits unseen instead
// of killing a process that is shutting down cleanly.

#include <boost/thread/thread.hpp>

#include <functional>
#include <vector>

namespace Platform {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later. A
// program that may watch them calls this first, before anything of it can start a thread; until a
// watcher reads them they stay pending, instead of ending the process in the middle of a write.
void BlockStopSignals();

class StopSignalWatcher {
public:
    // Calls onSignal(signal number) on the watcher's own thread for each signal received.
    // Raises std::system_error when the signals cannot be blocked or the signalfd made.
    StopSignalWatcher(std::vector<int> signals, std::function<void(int)> onSignal);
    // Ends the watcher's thread; a call of onSignal under way finishes first.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
    void run();

    std::function<void(int)> onSignal_;
    int signalDescriptor_ = -1;
    int wakeDescriptor_ = -1;
    boost::thread thread_;
};

} // namespace Platform
