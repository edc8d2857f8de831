/*
 * Answers the virtual drive's requests, each as the user who made it. A message arrives through
 * the pool or on the caller's own thread; processMessage switches to the user, finds that user's
 * handler, has answer build the response for the request type, and sends it. handlers_ maps users
 * to handlers, and current_ records which thread is using which one; callers_ and withdrawn_ track
 * callers' threads, all under lock_. Replacing or removing a handler takes it out under the lock,
 * then ends the requests still using it with the lock released.
 */
#include "KoviCore/Drive/KoviRequestDispatcher.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "KoviUtility/Cancellation.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/NtStatus.h"

namespace {

using KernelCallback::Buffer;

// Spans size, not the allocation: respond lowers size to trim a response while the memory behind
// it stays as it was.
std::span<std::uint8_t> used(Buffer& buffer)
{
    return std::span<std::uint8_t>(buffer.data.get(), buffer.size);
}

// The record of the type over the buffer's used bytes, once they are at least its minimum.
template <class Record>
Record extract(Buffer& buffer)
{
    // Checked before a record is laid over the bytes, so its fixed fields lie inside them. The
    // exception ends in processMessage, which logs it and sends no reply.
    if (buffer.size < Record::MinimumLength)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"Invalid message length. %d bytes need, %d bytes have",
                                       Record::MinimumLength, buffer.size);
    return Record(used(buffer));
}

// The count after which a variable response is trimmed.
std::uint64_t sentCount(const KOVI_RSP_QUERYDIR& response)
{
    return response.entryBytes();
}
std::uint64_t sentCount(const KoviCountedResponse& response)
{
    return response.count();
}

// One request of the type: the response allocated as its table says (the request's length at
// variableAt plus the head, or the fixed size), filled by the handler's operation, or with the
// status of a user who has none; trimmed to the count written.
template <class Request, class Response>
Buffer respond(Buffer& body, KoviRequestHandler* handler,
               void (KoviRequestHandler::*operation)(const Request&, Response&),
               std::optional<std::uint64_t> (*variableLength)(const Request&))
{
    const Request request = extract<Request>(body);
    const std::optional<std::uint64_t> length = variableLength ? variableLength(request) : std::nullopt;
    // Both tests come before the allocation, so a requested length cannot make the service
    // allocate more than MaxReplyData plus the head. The handler is not called for a refused
    // request.
    if (!request.wellFormed() || (length && *length > KoviRequestDispatcher::MaxReplyData)) {
        Buffer refusal(static_cast<std::uint32_t>(Response::MinimumLength));
        // A response type without a status goes back as its bare head.
        if constexpr (std::is_base_of_v<KoviStatusResponse, Response>)
            extract<Response>(refusal).setStatus(STATUS_INVALID_PARAMETER);
        return refusal;
    }

    // The sum is made in 64 bits, so a 32-bit length near its maximum cannot wrap into a small
    // allocation.
    const std::uint64_t allocation = length ? *length + Response::MinimumLength : Response::MinimumLength;
    // A read's data is filled by the read, and what is sent past the count read is zeroed after
    // it: zero-filling a megabyte first for each read would cost as much as the read itself.
    constexpr bool filledByHandler = std::is_same_v<Request, KOVI_RQP_READFILE>;
    Buffer buffer = filledByHandler
                        ? Buffer(static_cast<std::uint32_t>(allocation), static_cast<std::uint32_t>(Response::MinimumLength))
                        : Buffer(static_cast<std::uint32_t>(allocation));
    Response response = extract<Response>(buffer);
    if (handler) {
        (handler->*operation)(request, response);
    } else if constexpr (std::is_base_of_v<KoviStatusResponse, Response>) {
        response.setStatus(STATUS_NOT_IMPLEMENTED);
    }
    // Only response types with a sentCount overload are trimmed; the others go out at their full
    // allocation.
    if constexpr (requires(const Response& r) { sentCount(r); }) {
        // If 1000 bytes were requested and 300 written, 300 plus the head is sent. The minimum
        // keeps a count above the allocation from pushing size past the memory. A counted response
        // to a request without a variable length keeps its fixed size.
        if (length)
            buffer.size =
                static_cast<std::uint32_t>(std::min(allocation, sentCount(response) + Response::MinimumLength));
        if constexpr (filledByHandler) {
            // The bytes counted are the handler's; the rest of what is sent was never written.
            const std::uint64_t counted = std::min<std::uint64_t>(buffer.size, Response::DataAt + sentCount(response));
            std::memset(buffer.data.get() + counted, 0, buffer.size - counted);
        }
    }
    return buffer;
}

std::optional<std::uint64_t> queryDirLength(const KOVI_RQP_QUERYDIR& request)
{
    return request.bufferSize();
}
std::optional<std::uint64_t> queryVolumeLength(const KOVI_RQP_QUERYVOLUME& request)
{
    return request.bufferSize();
}
std::optional<std::uint64_t> queryFileLength(const KOVI_RQP_QUERYFILE& request)
{
    // The signed buffer size, as the allocation takes it: unsigned.
    return static_cast<std::uint32_t>(request.bufferSize());
}
std::optional<std::uint64_t> readLength(const KOVI_RQP_READFILE& request)
{
    return request.length();
}

} // namespace

// Built on the first call, which needs KoviMrxManager::Create to have run. If that call throws,
// the static stays unset and the next one tries again.
boost::shared_ptr<KoviRequestDispatcher> KoviRequestDispatcher::Instance()
{
    static const boost::shared_ptr<KoviRequestDispatcher> instance =
        boost::make_shared<KoviRequestDispatcher>(KoviMrxManager::Instance());
    return instance;
}

KoviRequestDispatcher::KoviRequestDispatcher(boost::shared_ptr<KoviMrxManager> connections,
                                             std::chrono::milliseconds idleSlice)
    : connections_(std::move(connections)), pool_(idleSlice)
{
}

// The callbacks and pool jobs hold a plain this, so they have to be stopped before the members go.
// Exceptions are swallowed because one leaving a destructor would end the process.
KoviRequestDispatcher::~KoviRequestDispatcher()
{
    try {
        stop();
    } catch (...) {
    }
}

// Stops the former dispatcher first, so calling it again switches over, and a null dispatcher
// amounts to a stop.
void KoviRequestDispatcher::start(const boost::shared_ptr<KernelCallback::Dispatcher>& dispatcher)
{
    stop();
    if (!dispatcher)
        return;
    dispatcher->start([this](boost::shared_ptr<KernelCallback::Message> message) { onMessage(std::move(message)); });
    dispatcher->serveCallers([this](boost::shared_ptr<KernelCallback::Message> message) { serveCaller(message); });
    dispatcher->serveFlushes([this](uid_t user, std::uint32_t handle) { return flushFile(user, handle); });
    dispatcher_ = dispatcher;
}

void KoviRequestDispatcher::stop()
{
    // The source of messages is stopped before the pool, so that none is posted to a pool already
    // stopping. dispatcher_ does not own its target, hence the lock; one already destroyed is
    // skipped.
    if (auto dispatcher = dispatcher_.lock(); dispatcher && dispatcher->running())
        dispatcher->stop();
    pool_.stop();
}

void KoviRequestDispatcher::onMessage(boost::shared_ptr<KernelCallback::Message> message)
{
    // The job holds its own reference, which keeps the message alive until a pool thread gets to
    // it.
    pool_.post([this, message] { processMessage(message); });
}

// Serves the message on the calling thread, which is entered in callers_ so that takeOut can tell
// it from a pool thread.
void KoviRequestDispatcher::serveCaller(const boost::shared_ptr<KernelCallback::Message>& message)
{
    const boost::thread::id self = boost::this_thread::get_id();
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        callers_.insert(self);
    }
    auto served = KoviUtils::MakeGuard([this, self] {
        boost::recursive_mutex::scoped_lock lock(lock_);
        callers_.erase(self);
        // Clearing the mark does two things: it lets interruptWorkers stop waiting, and it keeps
        // the next request on this thread from being cancelled at once.
        withdrawn_.erase(self);
        callersChanged_.notify_all();
    });
    // The pool cannot interrupt a caller's thread: a handler going asks it to give up instead.
    KoviUtils::CancellationCheck check([this, self] {
        boost::recursive_mutex::scoped_lock lock(lock_);
        return withdrawn_.count(self) != 0;
    });
    processMessage(message, true);
}

NTSTATUS KoviRequestDispatcher::flushFile(uid_t user, std::uint32_t handle)
{
    // Held by this call: a handler replaced meanwhile still finishes the flush of its own file.
    const boost::shared_ptr<KoviRequestHandler> handler = findHandler(user);
    return handler ? handler->FlushFile(handle) : STATUS_UNSUCCESSFUL;
}

// Call with lock_ held. Returns the threads still serving the user's handler and marks those that
// are callers' threads as withdrawn; an unknown user gives an empty list.
std::vector<boost::thread::id> KoviRequestDispatcher::takeOut(uid_t user)
{
    std::vector<boost::thread::id> workers;
    const auto found = handlers_.find(user);
    if (found == handlers_.end())
        return workers;
    // The copy is needed because the erase below invalidates found, while the loop still compares
    // against the handler.
    const boost::shared_ptr<KoviRequestHandler> old = found->second;
    handlers_.erase(found);
    for (const auto& [worker, served] : current_) {
        if (served == old) {
            workers.push_back(worker);
            if (callers_.count(worker))
                withdrawn_.insert(worker);
        }
    }
    return workers;
}

void KoviRequestDispatcher::interruptWorkers(const std::vector<boost::thread::id>& workers)
{
    for (const auto& worker : workers)
        pool_.interruptThread(worker);
    // Callers' threads end their request at their next long wait.
    boost::recursive_mutex::scoped_lock lock(lock_);
    // Waits until the callers' threads among the workers have finished. Do not hold lock_ on
    // entry: it is recursive and the wait gives up only one level, so those threads could never
    // get in to clear their marks. For the same reason a caller's thread must not replace the
    // handler it is being served by, or it would wait for itself.
    callersChanged_.wait(lock, [&] {
        return std::none_of(workers.begin(), workers.end(), [this](const boost::thread::id& worker) {
            return withdrawn_.count(worker) != 0;
        });
    });
}

void KoviRequestDispatcher::addHandler(uid_t user, boost::shared_ptr<KoviRequestHandler> handler)
{
    if (!handler)
        throw KoviUtils::MakeException(KOVI_HERE, 0, L"KoviRequestDispatcher::addHandler handler is NULL");
    std::vector<boost::thread::id> workers;
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        workers = takeOut(user);
        // Done under the same lock as takeOut, so no request finds the user without a handler in
        // between. Adding the handler already in place still ends the requests it is serving.
        handlers_[user] = std::move(handler);
    }
    // Outside the lock: the interrupted workers take it to end their requests.
    interruptWorkers(workers);
}

// For a user without a handler the list is empty and the call returns without waiting.
void KoviRequestDispatcher::removeHandler(uid_t user)
{
    std::vector<boost::thread::id> workers;
    {
        boost::recursive_mutex::scoped_lock lock(lock_);
        workers = takeOut(user);
    }
    interruptWorkers(workers);
}

boost::shared_ptr<KoviRequestHandler> KoviRequestDispatcher::findHandler(uid_t user)
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    const auto found = handlers_.find(user);
    return found == handlers_.end() ? nullptr : found->second;
}

// Goes by the thread's identity, so it must follow ImpersonateUser. Unlike findHandler it also
// records the use.
boost::shared_ptr<KoviRequestHandler> KoviRequestDispatcher::currentHandler()
{
    const Platform::Identity user = Platform::CurrentThreadIdentity();
    if (!user)
        return nullptr;
    boost::recursive_mutex::scoped_lock lock(lock_);
    const auto found = handlers_.find(user->uid);
    if (found == handlers_.end())
        return nullptr;
    // Recorded under the same lock as the lookup. Otherwise takeOut could run between the two and
    // miss this thread, leaving a request running on a withdrawn handler.
    current_[boost::this_thread::get_id()] = found->second;
    return found->second;
}

// Harmless when currentHandler found nothing, since erasing a missing key does nothing.
void KoviRequestDispatcher::endRequest()
{
    boost::recursive_mutex::scoped_lock lock(lock_);
    current_.erase(boost::this_thread::get_id());
}

void KoviRequestDispatcher::processMessage(const boost::shared_ptr<KernelCallback::Message>& message,
                                           bool staysAsUser)
{
    try {
        Buffer body = message->readBody();
        if (body.size < KoviRequestRecord::HeaderLength)
            return; // dropped: the channel resets the request
        const KoviRequestRecord header(used(body));
        connections_->ImpersonateUser(header.userId());
        // Set only once the switch has succeeded, so a failed one reverts nothing. Being declared
        // first, it runs last: the request is ended and the handler released while the thread is
        // still the user.
        auto revert = KoviUtils::MakeGuard([this] { connections_->RevertToSelf(); });
        // A caller's thread keeps the user's identity after the request. A pool thread has to
        // revert, or its next job would start as the previous user.
        if (staysAsUser)
            revert.dismiss();
        boost::shared_ptr<KoviRequestHandler> handler = currentHandler();
        auto end = KoviUtils::MakeGuard([this] { endRequest(); });

        const Buffer response = answer(body, handler.get());
        message->reply(response);
    } catch (const boost::thread_interrupted&) {
        // Passed on so that the interruption reaches the pool's thread; the catch-all below would
        // otherwise swallow it.
        throw;
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
    } catch (...) {
        // Abandoned without a word; the channel resets the request.
    }
}

// The type alone picks the request and response records, the handler's operation and the length
// function. A null handler is passed through, as respond has an answer for that case.
Buffer KoviRequestDispatcher::answer(Buffer& body, KoviRequestHandler* handler)
{
    const std::uint32_t type = KoviRequestRecord(used(body)).type();
    switch (type) {
    case KOVI_REQUEST_QUERYDIR: return respond(body, handler, &KoviRequestHandler::QueryDir, &queryDirLength);
    case KOVI_REQUEST_QUERYVOLUME:
        return respond(body, handler, &KoviRequestHandler::QueryVolume, &queryVolumeLength);
    case KOVI_REQUEST_QUERYFILE: return respond(body, handler, &KoviRequestHandler::QueryFile, &queryFileLength);
    case KOVI_REQUEST_SETFILEINFO:
        // The types are spelled out because a null length function gives the compiler nothing to
        // deduce them from; the cases that pass a real function leave them out.
        return respond<KOVI_RQP_SETFILEINFO, KOVI_RSP_SETFILEINFO>(body, handler, &KoviRequestHandler::SetFileInfo,
                                                                   nullptr);
    case KOVI_REQUEST_CREATEFILE:
        return respond<KOVI_RQP_CREATEFILE, KOVI_RSP_CREATEFILE>(body, handler, &KoviRequestHandler::CreateFileW,
                                                                 nullptr);
    case KOVI_REQUEST_CLOSEFILE:
        return respond<KOVI_RQP_CLOSEFILE, KOVI_RSP_CLOSEFILE>(body, handler, &KoviRequestHandler::CloseFile, nullptr);
    case KOVI_REQUEST_READFILE: return respond(body, handler, &KoviRequestHandler::ReadFile, &readLength);
    case KOVI_REQUEST_WRITEFILE:
        return respond<KOVI_RQP_WRITEFILE, KOVI_RSP_WRITEFILE>(body, handler, &KoviRequestHandler::WriteFile, nullptr);
    default:
        // An unknown type gets no response: processMessage logs the exception and the message goes
        // unanswered.
        throw KoviUtils::MakeException(KOVI_HERE, static_cast<std::int32_t>(GetLastError()),
                                       L"Failed to create handler for request type %d", type);
    }
}
