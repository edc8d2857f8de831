#pragma once
// Giving up a long wait on a thread that boost cannot interrupt. A thread that serves a request on
// behalf of a caller who may stop waiting (a deadline, a signal, the caller's mount going away),
// but that is not a boost::thread of ours, installs a check for the request's duration. The waits
// that may last (a read waiting for a download) call interruptionPoint or interruptibleSleep, which
// end the wait with boost::thread_interrupted when the thread's own interruption or any installed
// check asks for it: the same way out as for an interrupted worker of ours.
//
// Checks nest (each scope adds one, and all of them are asked) and belong to the installing thread.

#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>
#include <utility>

namespace KoviUtils {

class CancellationCheck {
public:
    // cancelled: true once the wait is to end; asked on the installing thread only.
    explicit CancellationCheck(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)), outer_(innermost())
    {
        innermost() = this;
    }
    ~CancellationCheck() { innermost() = outer_; }
    CancellationCheck(const CancellationCheck&) = delete;
    CancellationCheck& operator=(const CancellationCheck&) = delete;

    // True when any check installed on the calling thread asks to end.
    static bool requested()
    {
        for (const CancellationCheck* check = innermost(); check; check = check->outer_) {
            if (check->cancelled_ && check->cancelled_())
                return true;
        }
        return false;
    }

private:
    static const CancellationCheck*& innermost()
    {
        thread_local const CancellationCheck* current = nullptr;
        return current;
    }

    std::function<bool()> cancelled_;
    const CancellationCheck* outer_;
};

// boost's interruption point, and the installed checks.
inline void interruptionPoint()
{
    boost::this_thread::interruption_point();
    if (CancellationCheck::requested())
        throw boost::thread_interrupted();
}

// Sleeps as boost's sleep does (an interruption point), then asks the installed checks.
inline void interruptibleSleep(std::chrono::milliseconds duration)
{
    boost::this_thread::sleep(boost::posix_time::milliseconds(duration.count()));
    interruptionPoint();
}

} // namespace KoviUtils
