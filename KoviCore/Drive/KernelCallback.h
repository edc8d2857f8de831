#pragma once
// The service's end of the request device: the listen thread that waits for the driver's
// requests and hands each one, as a Message, to a callback; the channels that each carry one
// request from its header to its reply or reset; the byte buffers of bodies and replies.
//
// Threads: the Dispatcher's listen thread waits and hands over, nothing more; the callback's
// receiver (the request dispatcher's pool workers) reads the body and writes the reply, each
// message on one thread. The Dispatcher's mutex guards only its list of free channels; a channel
// is owned by one message at a time, so its state needs no lock.
//
// A request that is dropped without a reply is reset exactly once, when its message is dropped,
// so that the driver is never left holding it. A channel on which any command failed is broken
// and never reused.

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "KoviCore/Drive/RedirectorDevices.h"
#include "KoviUtility/KoviException.h"

namespace KernelCallback {

// Code: the calling thread's last Win32 error when the exception is made.
struct Exception : KoviException {
    explicit Exception(const std::wstring& message);
};

// A zero-filled byte buffer: requests are read into one of exactly the body length, replies are
// sent as its first `size` bytes, so a responder may trim `size` below `capacity`.
struct Buffer {
    explicit Buffer(std::uint32_t length = 0);
    // Only the first `zeroed` bytes are zero-filled: for a reply whose rest the responder fills
    // (read data) and trims to what it filled, so that no byte left as it was is ever sent.
    Buffer(std::uint32_t length, std::uint32_t zeroed);

    boost::shared_array<std::uint8_t> data;
    std::uint32_t capacity = 0;
    std::uint32_t size = 0;
};

// One request slot on the device.
class Channel {
public:
    explicit Channel(boost::shared_ptr<Drive::RequestDevice> device);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    // Resets a request still pending (outcome ignored).
    ~Channel();

    // Waits for the next request's header; at once when one is pending. The device's error, or 0.
    DWORD wait();
    // Takes the request its caller hands over (the device's wait served by the caller): it is
    // pending as after a wait.
    void accept(const Drive::ChannelHeader& header);
    // Resets the pending request, if any; the pending flag clears whatever the outcome.
    // Exception "ImcResetChannel failed" (and the channel is broken) when the device refuses.
    void reset();
    // Fills the buffer's whole capacity with the body (waiting for a request first when none is
    // pending; a 0-byte body needs no device command). Exception "ImcChannelRead failed " unless
    // exactly capacity bytes arrive.
    void read(Buffer& buffer);
    // Sends the buffer's first size bytes as the reply. Exception "ImcChannelWrite failed ":
    // with ERROR_INVALID_STATE (5023), untouched device, when no request is pending.
    void write(const Buffer& buffer);

    bool pending() const { return pending_; }
    bool broken() const { return broken_; }
    void markBroken() { broken_ = true; }
    const Drive::ChannelHeader& header() const { return header_; }

private:
    [[noreturn]] void fail(const wchar_t* message, DWORD error);

    boost::shared_ptr<Drive::RequestDevice> device_;
    Drive::ChannelHeader header_;
    bool pending_ = false;
    bool broken_ = false;
};

class Dispatcher;

// One received request, handed to the callback. Dropping the last reference gives the channel
// back to the dispatcher, which resets the request if it got no reply.
class Message {
public:
    Message(boost::shared_ptr<Channel> channel, boost::weak_ptr<Dispatcher> dispatcher);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    // A new buffer of the header's body length, filled from the device.
    Buffer readBody();
    void reply(const Buffer& buffer);

    const boost::shared_ptr<Channel>& channel() const { return channel_; }

private:
    boost::shared_ptr<Channel> channel_;
    boost::weak_ptr<Dispatcher> dispatcher_;
};

class Dispatcher : public boost::enable_shared_from_this<Dispatcher> {
public:
    using Callback = boost::function<void(boost::shared_ptr<Message>)>;

    // A dispatcher on the device; Exception "ImcCreatePort failed" without one. retryPause is how
    // long the listen thread rests after the device failed a wait, so that a device that keeps
    // failing does not keep a processor busy.
    static boost::shared_ptr<Dispatcher> create(boost::shared_ptr<Drive::RequestDevice> device,
                                                std::chrono::milliseconds retryPause = std::chrono::milliseconds(100));
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher();

    // Exception "CallbackHandler cannot be NULL" for an empty callback. Stops a running listen
    // thread first, then starts a new one with its own copy of the callback.
    void start(Callback callback);
    // Cancels the listen thread's wait, interrupts it and waits for it to end. Does nothing when
    // none runs; safe to call more than once.
    void stop();
    bool running() const;

    // While the listen thread runs: lets the device's callers hand their requests to the callback
    // on their own threads, each as a message like the listen thread's, answered or reset before
    // the caller goes on. stop ends it. A callback that must give up a request lets an
    // interruption out; the message is then dropped, which resets the request.
    void serveCallers(Callback callback);
    // While the listen thread runs: lets the device's callers ask the service to flush an open
    // file (no record carries that); stop ends it.
    void serveFlushes(Drive::RequestDevice::FlushService service);

    // A free channel, or a new one when none is free.
    boost::shared_ptr<Channel> acquireChannel();
    // Resets the channel's request if it got no reply and keeps the channel for reuse unless it
    // is broken.
    void releaseChannel(const boost::shared_ptr<Channel>& channel);
    std::size_t freeChannelCount() const;

private:
    Dispatcher(boost::shared_ptr<Drive::RequestDevice> device, std::chrono::milliseconds retryPause);

    void listenThread(Callback callback);
    // One request its caller hands over, on the caller's thread.
    void serveCaller(const Drive::ChannelHeader& header, const Callback& callback);
    bool stopSignalled();
    // Waits for the stop signal at most the retry pause.
    void restAfterFailure();

    boost::shared_ptr<Drive::RequestDevice> device_;
    std::chrono::milliseconds retryPause_;
    boost::shared_ptr<boost::thread> thread_;
    // The stop signal (a manually reset event): set by stop, cleared by start.
    boost::mutex stopMutex_;
    boost::condition_variable stopChanged_;
    bool stopSignalled_ = false;
    mutable boost::recursive_mutex mutex_;
    std::deque<boost::shared_ptr<Channel>> freeChannels_;
};

} // namespace KernelCallback
