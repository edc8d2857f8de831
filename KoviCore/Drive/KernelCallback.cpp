/*
 * Moves requests from the device to a callback and their replies back. A request arrives either
 * through listenThread, which waits for it, or through serveCaller, which gets its header from the
 * device's caller; both wrap a channel in a Message. The channel's pending flag carries the state
 * from there: wait or accept sets it, a successful write or a reset clears it, and dropping the
 * message resets whatever is still pending. start must come before serveCallers and serveFlushes,
 * because it runs stop first, which can remove both services.
 */
#include "KoviCore/Drive/KernelCallback.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>

#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "Platform/Win32/Errors.h"

namespace KernelCallback {

Exception::Exception(const std::wstring& message) : KoviException(message, static_cast<std::int32_t>(GetLastError()))
{
}

Buffer::Buffer(std::uint32_t length) : data(new std::uint8_t[length]()), capacity(length), size(length) {}

Buffer::Buffer(std::uint32_t length, std::uint32_t zeroed) : data(new std::uint8_t[length]), capacity(length), size(length)
{
    // The smaller of the two bounds the fill: a length of 16 with zeroed at 64 clears 16 bytes and
    // does not run past the array.
    std::memset(data.get(), 0, std::min(zeroed, length));
}

// --- Channel ---------------------------------------------------------------------------------

Channel::Channel(boost::shared_ptr<Drive::RequestDevice> device) : device_(std::move(device)) {}

Channel::~Channel()
{
    // Goes to the device directly because reset throws when the device refuses, and an exception
    // leaving a destructor would end the process.
    if (pending_)
        device_->reset(header_.id);
}

void Channel::fail(const wchar_t* message, DWORD error)
{
    broken_ = true;
    // Must come directly before the exception is made, since its constructor reads the code back
    // from the thread's last error.
    SetLastError(error);
    KOVI_THROW(Exception(message));
}

DWORD Channel::wait()
{
    // Another device wait would overwrite header_ and lose the id of the request still owed an
    // answer.
    if (pending_)
        return ERROR_SUCCESS;
    const DWORD result = device_->wait(header_);
    if (result == ERROR_SUCCESS)
        pending_ = true;
    return result;
}

void Channel::accept(const Drive::ChannelHeader& header)
{
    // The old request is reset while header_ still holds its id.
    if (pending_)
        reset();
    header_ = header;
    pending_ = true;
}

void Channel::reset()
{
    if (!pending_)
        return;
    // Cleared before the device is asked, so a refused reset is not tried again when the channel
    // is released or destroyed.
    pending_ = false;
    const DWORD result = device_->reset(header_.id);
    if (result != ERROR_SUCCESS)
        fail(L"ImcResetChannel failed", result);
}

void Channel::read(Buffer& buffer)
{
    if (!pending_) {
        const DWORD result = wait();
        if (result != ERROR_SUCCESS)
            fail(L"ImcChannelRead failed ", result);
    }
    if (buffer.capacity == 0)
        return;
    std::uint32_t received = 0;
    DWORD result = device_->read(header_.id, buffer.data.get(), buffer.capacity, received);
    // A short body counts as a failure: 60 bytes for a capacity of 100 gives ERROR_INVALID_DATA.
    // The request stays pending and is reset when its message goes.
    if (result == ERROR_SUCCESS && received != buffer.capacity)
        result = ERROR_INVALID_DATA;
    if (result != ERROR_SUCCESS)
        fail(L"ImcChannelRead failed ", result);
}

void Channel::write(const Buffer& buffer)
{
    // A second reply to the same request ends here too, and fail then marks the channel broken.
    if (!pending_)
        fail(L"ImcChannelWrite failed ", ERROR_INVALID_STATE);
    const DWORD result = device_->write(header_.id, buffer.data.get(), buffer.size);
    if (result != ERROR_SUCCESS)
        fail(L"ImcChannelWrite failed ", result);
    // Reached only when the device took the reply; after a failed write the request stays pending,
    // to be reset later.
    pending_ = false;
}

// --- Message ---------------------------------------------------------------------------------

Message::Message(boost::shared_ptr<Channel> channel, boost::weak_ptr<Dispatcher> dispatcher)
    : channel_(std::move(channel)), dispatcher_(std::move(dispatcher))
{
}

Message::~Message()
{
    try {
        // If the dispatcher is already gone, the channel's own destructor resets the request once
        // its last reference goes.
        if (auto dispatcher = dispatcher_.lock())
            dispatcher->releaseChannel(channel_);
    } catch (...) {
    }
}

Buffer Message::readBody()
{
    Buffer body(channel_->header().bodyLength);
    channel_->read(body);
    return body;
}

void Message::reply(const Buffer& buffer)
{
    channel_->write(buffer);
}

// --- Dispatcher ------------------------------------------------------------------------------

Dispatcher::Dispatcher(boost::shared_ptr<Drive::RequestDevice> device, std::chrono::milliseconds retryPause)
    : device_(std::move(device)), retryPause_(retryPause)
{
}

boost::shared_ptr<Dispatcher> Dispatcher::create(boost::shared_ptr<Drive::RequestDevice> device,
                                                 std::chrono::milliseconds retryPause)
{
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        KOVI_THROW(Exception(L"ImcCreatePort failed"));
    }
    // The constructor is private, so make_shared cannot reach it; shared ownership is needed for
    // shared_from_this.
    return boost::shared_ptr<Dispatcher>(new Dispatcher(std::move(device), retryPause));
}

Dispatcher::~Dispatcher()
{
    try {
        stop();
    } catch (...) {
    }
    boost::recursive_mutex::scoped_lock lock(mutex_);
    freeChannels_.clear();
}

void Dispatcher::start(Callback callback)
{
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        KOVI_THROW(Exception(L"CallbackHandler cannot be NULL"));
    }
    stop();
    {
        boost::lock_guard<boost::mutex> lock(stopMutex_);
        // The old signal and the device's cancelled waits are both undone before the thread
        // exists; otherwise it would end at once.
        stopSignalled_ = false;
    }
    device_->resumeWaits();
    thread_ = boost::make_shared<boost::thread>([this, callback] { listenThread(callback); });
}

void Dispatcher::stop()
{
    if (!thread_)
        return;
    {
        boost::lock_guard<boost::mutex> lock(stopMutex_);
        // Set under the mutex so that restAfterFailure cannot miss the notification between its
        // check and its wait.
        stopSignalled_ = true;
    }
    stopChanged_.notify_all();
    // Callers stop handing requests over first: none is then served while the thread goes.
    device_->serveCallers({});
    device_->serveFlushes({});
    // Each call ends a different pause: this one a wait in the device, the notification above a
    // rest after a failure, and the interrupt whatever reaches an interruption point. join then
    // waits for the thread, which uses this object through a plain pointer.
    device_->cancelWaits();
    thread_->interrupt();
    thread_->join();
    thread_.reset();
}

void Dispatcher::serveCallers(Callback callback)
{
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        KOVI_THROW(Exception(L"CallbackHandler cannot be NULL"));
    }
    // Weak, because the dispatcher owns the device: a strong pointer held in the device's service
    // would keep both alive in a cycle.
    const boost::weak_ptr<Dispatcher> self = shared_from_this();
    device_->serveCallers([self, callback](const Drive::ChannelHeader& header) {
        if (const auto dispatcher = self.lock())
            dispatcher->serveCaller(header, callback);
    });
}

void Dispatcher::serveFlushes(Drive::RequestDevice::FlushService service)
{
    if (!service) {
        SetLastError(ERROR_INVALID_PARAMETER);
        KOVI_THROW(Exception(L"CallbackHandler cannot be NULL"));
    }
    device_->serveFlushes(std::move(service));
}

void Dispatcher::serveCaller(const Drive::ChannelHeader& header, const Callback& callback)
{
    auto message = boost::make_shared<Message>(acquireChannel(), shared_from_this());
    message->channel()->accept(header);
    try {
        callback(message);
    } catch (const boost::thread_interrupted&) {
        // Passed on so that the device's caller learns the request was given up; other exceptions
        // are only logged, and the dropped message resets the request.
        throw;
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
    } catch (...) {
        KOVI_LOG(KoviUtils::LogError, L"Dispatcher::serveCaller unknown exception");
    }
}

bool Dispatcher::running() const
{
    return static_cast<bool>(thread_);
}

boost::shared_ptr<Channel> Dispatcher::acquireChannel()
{
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // The list grows to the number of messages that were alive at once, since a channel is made
    // only when none is free.
    if (freeChannels_.empty())
        return boost::make_shared<Channel>(device_);
    boost::shared_ptr<Channel> channel = freeChannels_.front();
    freeChannels_.pop_front();
    return channel;
}

void Dispatcher::releaseChannel(const boost::shared_ptr<Channel>& channel)
{
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // May throw, which skips the reuse below; the message's destructor swallows the exception.
    channel->reset();
    if (!channel->broken())
        freeChannels_.push_back(channel);
}

std::size_t Dispatcher::freeChannelCount() const
{
    boost::recursive_mutex::scoped_lock lock(mutex_);
    return freeChannels_.size();
}

bool Dispatcher::stopSignalled()
{
    boost::lock_guard<boost::mutex> lock(stopMutex_);
    return stopSignalled_;
}

void Dispatcher::restAfterFailure()
{
    boost::unique_lock<boost::mutex> lock(stopMutex_);
    // The predicate keeps a spurious wake-up from cutting the rest short, while stop ends it
    // early.
    stopChanged_.timed_wait(lock, boost::posix_time::milliseconds(retryPause_.count()), [this] { return stopSignalled_; });
}

void Dispatcher::listenThread(Callback callback)
{
    try {
        for (;;) {
            boost::this_thread::interruption_point();
            if (stopSignalled())
                throw boost::thread_interrupted();
            auto message = boost::make_shared<Message>(acquireChannel(), shared_from_this());
            try {
                const DWORD result = message->channel()->wait();
                // The answer to cancelWaits, treated as an interruption to leave the loop.
                if (result == ERROR_OPERATION_ABORTED)
                    throw boost::thread_interrupted();
                if (result != ERROR_SUCCESS) {
                    if (stopSignalled())
                        throw boost::thread_interrupted();
                    // A wait the device failed hands nothing on: there is no request to answer.
                    // The channel is not trusted again, and the thread rests before it waits anew.
                    message->channel()->markBroken();
                    message.reset();
                    // Set after the message is dropped, as that cleanup could change the last
                    // error the exception is about to read.
                    SetLastError(result);
                    Exception(L"ImcChannelWait failed").log(KOVI_LOG_SITE);
                    restAfterFailure();
                    continue;
                }
                callback(message);
                message.reset();
            } catch (const boost::thread_interrupted&) {
                // Only an interruption leaves the loop from here; a callback's other exceptions
                // are logged and the next request is awaited.
                throw;
            } catch (const KoviException& e) {
                e.log(KOVI_LOG_SITE);
            } catch (...) {
                KOVI_LOG(KoviUtils::LogError, L"Dispatcher::listenThread unknown exception");
            }
        }
    } catch (const boost::thread_interrupted&) {
    } catch (const KoviException& e) {
        e.log(KOVI_LOG_SITE);
    } catch (...) {
        KOVI_LOG(KoviUtils::LogError, L"Dispatcher::listenThread unknown exception");
        KOVI_LOG(KoviUtils::LogError, L"Dispatcher::listenThread terminating");
    }
}

} // namespace KernelCallback
