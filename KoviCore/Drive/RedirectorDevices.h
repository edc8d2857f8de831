#pragma once
// The two devices through which the redirector meets the back end, and the drive mounts of its
// connections. On Windows these are a kernel driver's control and request devices and the DOS
// device names of the drive letters; here each is a small interface, implemented by the
// redirector's stand-in and, in tests, by fakes that misbehave on cue.
//
// Every operation reports a Win32 error code (0 for success), as the device calls it stands for
// leave in GetLastError.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Win32/Types.h"

namespace Drive {

// The control device: the driver's start and stop, and its list of connections, each known by
// its device path.
class ControlDevice {
public:
    virtual ~ControlDevice() = default;

    virtual DWORD start() = 0;
    virtual DWORD stop() = 0;
    virtual DWORD addConnection(const std::wstring& devicePath) = 0;
    virtual DWORD removeConnection(const std::wstring& devicePath) = 0;
};

// The drive names ("X:") of the connections and the device path each one points at.
class DriveMounts {
public:
    virtual ~DriveMounts() = default;

    // The target of a drive name: 0 with target, ERROR_FILE_NOT_FOUND when the name is not
    // defined, another error when it cannot be asked.
    virtual DWORD query(const std::wstring& drive, std::wstring& target) = 0;
    // Points the drive name at the device path.
    virtual DWORD define(const std::wstring& drive, const std::wstring& devicePath) = 0;
    // Removes the drive name only while it points at exactly that device path; ERROR_FILE_NOT_FOUND
    // when it does not.
    virtual DWORD remove(const std::wstring& drive, const std::wstring& devicePath) = 0;
    // Removes the name whatever it points at.
    virtual DWORD removeAny(const std::wstring& drive) = 0;
};

// The 12-byte head of a queued request: its identifier, given back unchanged in every later
// command for it, and the length of its body.
struct ChannelHeader {
    std::uint64_t id = 0;
    std::uint32_t bodyLength = 0;
};

// The request device: the queue of file-system requests that the driver holds until each is
// answered or reset. Called from the listen thread (wait) and the pool workers (the rest), many at
// once.
class RequestDevice {
public:
    virtual ~RequestDevice() = default;

    // Blocks until a request is queued and fills its header. ERROR_OPERATION_ABORTED once
    // cancelWaits was called, until resumeWaits: a cancel that comes before the wait is not lost.
    virtual DWORD wait(ChannelHeader& header) = 0;
    virtual void cancelWaits() = 0;
    virtual void resumeWaits() = 0;

    // Copies the request's body into buffer (length bytes asked) and sets received.
    virtual DWORD read(std::uint64_t id, std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) = 0;
    // Answers the request; the driver completes it with these bytes.
    virtual DWORD write(std::uint64_t id, const std::uint8_t* data, std::uint32_t length) = 0;
    // Drops a request that will get no answer.
    virtual DWORD reset(std::uint64_t id) = 0;

    // Serves a request on its caller's thread: reads its body, answers or resets it, and returns.
    using CallerService = std::function<void(const ChannelHeader& header)>;
    // A device whose callers are threads of the service's own process may let each caller hand
    // its request straight to the back end on its own thread, sparing the hand-overs to the listen
    // thread and to a worker; a device without such callers ignores this. An empty service ends
    // it: the call returns once no request is served so any more, and requests then queue for the
    // listen thread again.
    virtual void serveCallers(CallerService service) { (void)service; }

    // Brings the bytes written through an open file of a user's drive to the disk: the user (uid)
    // and the handle that user's handler issued; answers the handler's status. No record carries
    // it, so a device that queues records cannot pass it on.
    using FlushService = std::function<NTSTATUS(uid_t user, std::uint32_t handle)>;
    // A device whose callers can ask for flushes lets them reach the back end's service; an empty
    // one ends it, returning once no flush runs any more. A device without such callers ignores it.
    virtual void serveFlushes(FlushService service) { (void)service; }
};

} // namespace Drive
