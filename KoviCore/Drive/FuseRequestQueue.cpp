/*
 * Carries requests from the threads of kernel operations to the back end and the replies back,
 * with its state under one mutex. call files a request under a new id, then either runs the
 * installed service on its own thread or queues the id and sleeps until another thread has fetched
 * it with wait and read and ended it with write or reset. A request goes from Queued to Taken to
 * Answered or Failed. If the caller gives up on a taken one, its record stays for write or reset
 * to erase. Flushes use no records and go to a service of their own.
 */
#include "KoviCore/Drive/FuseRequestQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "KoviCore/Drive/RequestRecords.h"
#include "KoviCore/Drive/ResponseRecords.h"
#include "KoviUtility/Cancellation.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/NtStatus.h"

namespace Drive {

FuseRequestQueue::Outcome FuseRequestQueue::call(Bytes body, std::uint32_t tag, std::chrono::milliseconds timeout,
                                                 const std::function<bool()>& interrupted, ReplyTail* tail)
{
    // When the caller has gone, write reads the type and user id out of the body, so one shorter
    // than the header is refused.
    if (body.size() < KoviRequestRecord::HeaderLength || body.size() > MaxBody)
        return {EINVAL, {}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    boost::condition_variable wake;
    boost::unique_lock<boost::mutex> lock(mutex_);
    // Checked under the lock in which abandon closes the tag: a request is either refused here or
    // already in requests_ for abandon to mark.
    if (closedTags_.count(tag))
        return {EIO, {}};
    const std::uint64_t id = ++lastId_;
    Request request;
    request.body = std::move(body);
    request.tag = tag;
    request.tail = tail;
    if (service_) {
        // Starts as Taken without entering queue_, so read, write and reset accept it at once and
        // wait cannot hand it out as well.
        request.state = State::Taken;
        requests_[id] = std::move(request);
        return serveHere(lock, id, deadline, interrupted);
    }
    request.wake = &wake;
    requests_[id] = std::move(request);
    queue_.push_back(id);
    queued_.notify_one();
    for (;;) {
        Request& request = requests_.at(id);
        if (request.state == State::Answered) {
            Outcome outcome{0, std::move(request.reply)};
            requests_.erase(id);
            return outcome;
        }
        if (request.state == State::Failed) {
            requests_.erase(id);
            return {EIO, {}};
        }
        if (request.mountGone) {
            leave(id);
            return {EIO, {}};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            leave(id);
            return {ETIMEDOUT, {}};
        }
        if (interrupted) {
            // Asked without the lock: it may look at the kernel's state.
            lock.unlock();
            const bool stop = interrupted();
            lock.lock();
            if (stop) {
                Request& again = requests_.at(id);
                // The answer may have come while the lock was free; the next round then returns
                // that outcome instead of EINTR.
                if (again.state != State::Answered && again.state != State::Failed) {
                    leave(id);
                    return {EINTR, {}};
                }
                continue;
            }
        }
        // Sleeps at most pollInterval so that interrupted is asked again. With 0.4 ms left the
        // cast gives 0, which is raised to 1 ms so that the loop does not spin.
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), pollInterval);
        wake.timed_wait(lock, boost::posix_time::milliseconds(std::max<long long>(1, wait.count())));
    }
}

// Entered and left with the lock held, which is free while the service runs. The record stays
// throughout: write and reset erase just those whose caller has gone, and this one is not marked
// so.
FuseRequestQueue::Outcome FuseRequestQueue::serveHere(boost::unique_lock<boost::mutex>& lock, std::uint64_t id,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const std::function<bool()>& interrupted)
{
    const std::shared_ptr<const CallerService> service = service_;
    const std::uint64_t generation = serviceGeneration_;
    const ChannelHeader header{id, static_cast<std::uint32_t>(requests_.at(id).body.size())};
    ++serving_;
    lock.unlock();
    // Why the caller stopped waiting; asked at the service's long waits.
    int gaveUp = 0;
    const auto cancelled = [&] {
        {
            boost::lock_guard<boost::mutex> held(mutex_);
            const Request& request = requests_.at(id);
            if (request.mountGone || serviceGeneration_ != generation)
                gaveUp = EIO;
            else if (std::chrono::steady_clock::now() >= deadline)
                gaveUp = ETIMEDOUT;
        }
        if (gaveUp == 0 && interrupted && interrupted())
            gaveUp = EINTR;
        return gaveUp != 0;
    };
    try {
        KoviUtils::CancellationCheck check(cancelled);
        (*service)(header);
    } catch (...) {
        // The service gave the request up (an interruption: this caller's reasons, or its handler
        // going), which reset it.
    }
    lock.lock();
    if (--serving_ == 0)
        servingEnded_.notify_all();
    const auto found = requests_.find(id);
    // A reply that was written counts even if the wait was given up meanwhile. Without one the
    // result is the reason for giving up, or EIO when the service did not answer.
    Outcome outcome{gaveUp != 0 ? gaveUp : EIO, {}};
    if (found->second.state == State::Answered)
        outcome = {0, std::move(found->second.reply)};
    requests_.erase(found);
    return outcome;
}

// The new generation makes calls still in the old service give up with EIO at their next check.
// With an empty function this returns once those calls have ended, so it must not be called that
// way from inside the service: it would wait for itself.
void FuseRequestQueue::serveCallers(CallerService service)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    ++serviceGeneration_;
    service_ = service ? std::make_shared<const CallerService>(std::move(service)) : nullptr;
    if (!service_)
        servingEnded_.wait(lock, [this] { return serving_ == 0; });
}

// Has no deadline. abandon refuses later flushes of the tag but does not cut short a running one,
// and serveFlushes with an empty function waits for it.
NTSTATUS FuseRequestQueue::flush(uid_t user, std::uint32_t handle, std::uint32_t tag)
{
    std::shared_ptr<const FlushService> service;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (!flushService_ || closedTags_.count(tag))
            return STATUS_UNSUCCESSFUL;
        service = flushService_;
        ++flushing_;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    try {
        status = (*service)(user, handle);
    } catch (...) {
        // Not flushed, whatever stopped it.
    }
    boost::lock_guard<boost::mutex> lock(mutex_);
    // serveCallers waits on the same condition for the other count, so a single notice could wake
    // the wrong waiter.
    if (--flushing_ == 0)
        servingEnded_.notify_all();
    return status;
}

void FuseRequestQueue::serveFlushes(FlushService service)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    flushService_ = service ? std::make_shared<const FlushService>(std::move(service)) : nullptr;
    if (!flushService_)
        servingEnded_.wait(lock, [this] { return flushing_ == 0; });
}

// A queued request was seen by nobody and goes from both tables. A taken one stays so that write
// or reset still finds its id; wake and tail are cleared because they point at memory of the
// caller, which is about to return.
void FuseRequestQueue::leave(std::uint64_t id)
{
    Request& request = requests_.at(id);
    if (request.state == State::Queued) {
        queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
            requests_.erase(id);
        return;
    }
    request.callerGone = true;
    request.wake = nullptr;
    request.tail = nullptr;
}

// The caller holds mutex_, so the waiting thread cannot return and destroy its condition variable
// during the notice. wake is null for requests served on their own thread.
void FuseRequestQueue::wakeCaller(Request& request)
{
    if (request.wake)
        request.wake->notify_one();
}

// Queues a request nobody waits for; the caller holds mutex_. closedTags_ is not asked, so a close
// still goes out for a mount that has gone.
void FuseRequestQueue::post(Bytes body, std::uint32_t tag)
{
    const std::uint64_t id = ++lastId_;
    Request request;
    request.body = std::move(body);
    request.tag = tag;
    request.callerGone = true;
    requests_[id] = std::move(request);
    queue_.push_back(id);
    queued_.notify_one();
}

// Marks the requests instead of erasing them: a waiting call wakes, cleans up through leave and
// returns EIO, and a served one finds the mark at its next check.
void FuseRequestQueue::abandon(std::uint32_t tag)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    closedTags_.insert(tag);
    for (auto& [id, request] : requests_) {
        if (request.tag == tag) {
            request.mountGone = true;
            wakeCaller(request);
        }
    }
}

std::size_t FuseRequestQueue::pending() const
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return requests_.size();
}

DWORD FuseRequestQueue::wait(ChannelHeader& header)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    // An interruption point: the listen thread stops through it.
    queued_.wait(lock, [this] { return cancelled_ || !queue_.empty(); });
    // Tested before the queue: after cancelWaits, requests still queued stay there until
    // resumeWaits lets them be taken.
    if (cancelled_)
        return ERROR_OPERATION_ABORTED;
    const std::uint64_t id = queue_.front();
    queue_.pop_front();
    Request& request = requests_.at(id);
    request.state = State::Taken;
    header.id = id;
    // Every body was checked against MaxBody when it was queued.
    header.bodyLength = static_cast<std::uint32_t>(request.body.size());
    return ERROR_SUCCESS;
}

void FuseRequestQueue::cancelWaits()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    cancelled_ = true;
    queued_.notify_all();
}

void FuseRequestQueue::resumeWaits()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    cancelled_ = false;
}

DWORD FuseRequestQueue::read(std::uint64_t id, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = requests_.find(id);
    if (found == requests_.end() || found->second.state != State::Taken)
        return ERROR_NOT_FOUND;
    const Bytes& body = found->second.body;
    received = static_cast<std::uint32_t>(std::min<std::size_t>(length, body.size()));
    std::memcpy(buffer, body.data(), received);
    return ERROR_SUCCESS;
}

DWORD FuseRequestQueue::write(std::uint64_t id, const std::uint8_t* data, std::uint32_t length)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = requests_.find(id);
    if (found == requests_.end() || found->second.state != State::Taken)
        return ERROR_NOT_FOUND;
    Request& request = found->second;
    if (!request.callerGone) {
        // With a head of 16 bytes, a capacity of 4000 and a reply of 4112, reply gets 16 bytes,
        // the caller's buffer 4000, and received becomes 4096: the size sent, not the size copied.
        // A reply no longer than the head goes whole into reply and leaves received untouched.
        if (ReplyTail* tail = request.tail; tail && length > tail->headBytes) {
            request.reply.assign(data, data + tail->headBytes);
            tail->received = length - tail->headBytes;
            std::memcpy(tail->data, data + tail->headBytes, std::min(tail->received, tail->capacity));
        } else {
            request.reply.assign(data, data + length);
        }
        request.state = State::Answered;
        wakeCaller(request);
        return ERROR_SUCCESS;
    }
    // Nobody waits for this answer. An open that succeeded after its caller gave up would leave
    // its file open in the handler for good: it is closed again.
    Bytes body = std::move(request.body);
    const std::uint32_t tag = request.tag;
    requests_.erase(found);
    std::vector<std::uint8_t> reply(data, data + length);
    const KoviRequestRecord head(std::span<std::uint8_t>(body.data(), body.size()));
    if (head.type() == KOVI_REQUEST_CREATEFILE && reply.size() >= KOVI_RSP_CREATEFILE::MinimumLength) {
        const KOVI_RSP_CREATEFILE created(std::span<std::uint8_t>(reply.data(), reply.size()));
        // A folder's open answers handle 0, which leaves nothing to close.
        if (created.status() == 0 && created.handle() != 0) {
            Bytes close(KOVI_RQP_CLOSEFILE::sizeFor());
            KOVI_RQP_CLOSEFILE record(std::span<std::uint8_t>(close.data(), close.size()));
            record.setType(KOVI_REQUEST_CLOSEFILE);
            record.setUserId(head.userId());
            record.setHandle(created.handle());
            post(std::move(close), tag);
        }
    }
    return ERROR_SUCCESS;
}

DWORD FuseRequestQueue::reset(std::uint64_t id)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    const auto found = requests_.find(id);
    if (found == requests_.end() || found->second.state != State::Taken)
        return ERROR_NOT_FOUND;
    if (found->second.callerGone) {
        requests_.erase(found);
        return ERROR_SUCCESS;
    }
    // call turns this state into EIO, and a later write for the id gets ERROR_NOT_FOUND.
    found->second.state = State::Failed;
    wakeCaller(found->second);
    return ERROR_SUCCESS;
}

} // namespace Drive
