#pragma once
// The virtual drive in the service's start and stop. At start: the redirector's control object
// (the connection table shared with the network provider, and the driver's start command), the
// request channel on the driver's request device, and the request dispatcher with its listen
// thread, after which a user's requests reach that user's handler once the user's core session
// has registered one. At stop: the dispatcher (listen thread, then pool) and the channel before
// the sessions are torn down, so that no request can reach a handler being torn down; after them
// the connections left in the table, the driver's stop command and the control object's handles.
//
// On Linux the driver is the FUSE stand-in (Drive::FuseRedirector): it is the control device,
// the drive names and the request device at once. The channel and the stand-in stay alive,
// stopped, until the process ends.

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>

#include "KoviCore/Drive/KernelCallback.h"
#include "KoviCore/Drive/KoviMrxManager.h"
#include "KoviCore/Drive/RedirectorDevices.h"
#include "KoviCore/Service/KoviCoreModule.h"

class VirtualDriveSteps {
public:
    struct Devices {
        std::shared_ptr<Drive::ControlDevice> control;
        std::shared_ptr<Drive::DriveMounts> mounts;
        boost::shared_ptr<Drive::RequestDevice> requests;
    };

    // The driver's stand-in of this machine and the manager's machine options.
    VirtualDriveSteps();
    // Devices made at the first start step; options for the control object.
    VirtualDriveSteps(std::function<Devices()> makeDevices, KoviMrxManager::Options options);

    // Fills the module's six drive steps; they use this object, which must outlive the module.
    void install(CKoviCoreModule::Steps& steps);

    // The request channel opened at start; null before.
    const boost::shared_ptr<KernelCallback::Dispatcher>& requestChannel() const { return requestChannel_; }

private:
    void startDriveControl();
    void openRequestChannel();
    void startRequestDispatcher();
    void stopRequestDispatcher();
    void stopRequestChannel();
    void stopDriveControl();

    std::function<Devices()> makeDevices_;
    KoviMrxManager::Options options_;
    Devices devices_;
    boost::shared_ptr<KernelCallback::Dispatcher> requestChannel_;
};
