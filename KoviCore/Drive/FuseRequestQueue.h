#pragma once
// The request device of the redirector's stand-in: the queue between the threads that serve the
// kernel's file operations (which put a request record in and wait for its reply) and the back
// end's request channel (which takes the requests out, reads their bodies and answers them).
//
// The stand-in builds every body itself and never queues one longer than MaxBody, so the body
// length it hands over in a header is always the length of the bytes it holds.
//
// A caller waits for the reply at most its deadline (ETIMEDOUT), stops waiting when its own
// caller is interrupted (EINTR), and gets EIO when the back end resets the request or the mount
// goes away: no kernel operation waits on the back end for ever. A request given up before the
// back end took it is withdrawn; one given up later is still answered into the void, and a
// CREATEFILE answered so with a handle is closed again, so that no open file is left behind.
//
// When the back end serves callers (serveCallers), a call hands its request to that service on
// the caller's own thread instead of queueing it: the request goes through the same records, reads
// and replies, but without waking the listen thread, a worker and the caller again in turn. The
// caller then gives up at the service's long waits (a download), for the same reasons and with the
// same errors as a queued call; a service ended meanwhile answers EIO.
//
// A flush (the kernel's fsync) has no record: the caller hands it to the back end's flush service
// on its own thread and takes the handler's status; without a service it answers
// STATUS_UNSUCCESSFUL (nobody can vouch for the bytes then).
//
// One mutex guards the queue and the table of requests in flight; callers and the channel's
// threads hold it only to move requests and replies.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "KoviCore/Drive/RedirectorDevices.h"

namespace Drive {

class FuseRequestQueue : public RequestDevice {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The longest body queued: a write of the largest size the kernel sends, with room to spare.
    static constexpr std::size_t MaxBody = 16 * 1024 * 1024;

    struct Outcome {
        // 0 with the reply; EIO, ETIMEDOUT, EINTR or EINVAL (a body too long) without one.
        int error = 0;
        Bytes reply;
    };

    // Where the bytes of a reply past its first headBytes go, straight from the back end's answer
    // (a read's data into the kernel's buffer, without a copy of its own): at most capacity of
    // them; received is how many the reply carried, also past capacity. The reply of the outcome
    // then holds the head only.
    struct ReplyTail {
        std::size_t headBytes = 0;
        std::uint8_t* data = nullptr;
        std::size_t capacity = 0;
        std::size_t received = 0;
    };

    // Queues the body and waits for its reply, at most timeout; interrupted is asked every
    // pollInterval while the caller waits. tag names the mount the request comes from.
    Outcome call(Bytes body, std::uint32_t tag, std::chrono::milliseconds timeout,
                 const std::function<bool()>& interrupted = {}, ReplyTail* tail = nullptr);

    // The flush of the user's open file through the back end's flush service, on the calling
    // thread: the handler's status; STATUS_UNSUCCESSFUL when no service runs or the tag's mount
    // is going.
    NTSTATUS flush(uid_t user, std::uint32_t handle, std::uint32_t tag);

    // Every caller of the tag waiting for a reply gets EIO at once, and so does every later call
    // of the tag (its mount is going: nothing may wait on the back end then).
    void abandon(std::uint32_t tag);

    // Requests in flight (queued, or taken and not answered), for tests.
    std::size_t pending() const;

    // RequestDevice
    DWORD wait(ChannelHeader& header) override;
    void cancelWaits() override;
    void resumeWaits() override;
    DWORD read(std::uint64_t id, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override;
    DWORD write(std::uint64_t id, const std::uint8_t* data, std::uint32_t length) override;
    DWORD reset(std::uint64_t id) override;
    void serveCallers(CallerService service) override;
    void serveFlushes(FlushService service) override;

    std::chrono::milliseconds pollInterval{100};

private:
    enum class State { Queued, Taken, Answered, Failed };
    struct Request {
        Bytes body;
        std::uint32_t tag = 0;
        State state = State::Queued;
        Bytes reply;
        // The caller stopped waiting: the entry stays until the back end answers or resets it.
        bool callerGone = false;
        // The mount went away: the caller stops waiting with EIO.
        bool mountGone = false;
        // The waiting caller's own wake-up (only it is woken), while it waits.
        boost::condition_variable* wake = nullptr;
        // Where the caller takes the reply's tail, while it waits.
        ReplyTail* tail = nullptr;
    };

    // Tells the waiting caller that its request changed; the caller holds the lock.
    static void wakeCaller(Request& request);

    // The caller stops waiting; the caller holds the lock.
    void leave(std::uint64_t id);

    // Queues a body nobody waits for (a close of a handle whose open was given up).
    void post(Bytes body, std::uint32_t tag);

    // Serves the taken request through the service on the calling thread; the caller holds the
    // lock, which is let go meanwhile.
    Outcome serveHere(boost::unique_lock<boost::mutex>& lock, std::uint64_t id,
                      std::chrono::steady_clock::time_point deadline, const std::function<bool()>& interrupted);

    mutable boost::mutex mutex_;
    boost::condition_variable queued_;
    std::deque<std::uint64_t> queue_;
    std::map<std::uint64_t, Request> requests_;
    std::uint64_t lastId_ = 0;
    bool cancelled_ = false;
    std::set<std::uint32_t> closedTags_;
    // The back end's service to callers, changed by serveCallers; a request served under an
    // older one is given up.
    std::shared_ptr<const CallerService> service_;
    std::uint64_t serviceGeneration_ = 0;
    // Requests being served on their callers' threads.
    int serving_ = 0;
    boost::condition_variable servingEnded_;
    // The back end's flush service, and the flushes running through it.
    std::shared_ptr<const FlushService> flushService_;
    int flushing_ = 0;
};

} // namespace Drive
