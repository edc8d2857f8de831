/*
 * Connects the service module's start and stop steps to the drive's control object, request
 * channel and dispatcher. Starting has to go in that order: the channel is built on the devices
 * the control step made, and the dispatcher is started on that channel. The devices and the
 * channel are kept as members after a stop.
 */
#include "KoviCore/Service/VirtualDriveSteps.h"

#include "KoviCore/Drive/FuseRedirector.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"

#include <utility>

namespace {

VirtualDriveSteps::Devices fuseDevices()
{
    // One redirector fills all three roles, so the control commands, the mounts and the request
    // queue share the same state.
    auto redirector = std::make_shared<Drive::FuseRedirector>();
    VirtualDriveSteps::Devices devices;
    devices.control = redirector;
    devices.mounts = redirector;
    devices.requests = redirector->requests();
    return devices;
}

} // namespace

VirtualDriveSteps::VirtualDriveSteps() : VirtualDriveSteps(&fuseDevices, KoviMrxManager::MachineOptions())
{
}

VirtualDriveSteps::VirtualDriveSteps(std::function<Devices()> makeDevices, KoviMrxManager::Options options)
    : makeDevices_(std::move(makeDevices)), options_(std::move(options))
{
}

void VirtualDriveSteps::install(CKoviCoreModule::Steps& steps)
{
    steps.startDriveControl = [this] { startDriveControl(); };
    steps.openRequestChannel = [this] { openRequestChannel(); };
    steps.startRequestDispatcher = [this] { startRequestDispatcher(); };
    steps.stopRequestDispatcher = [this] { stopRequestDispatcher(); };
    steps.stopRequestChannel = [this] { stopRequestChannel(); };
    steps.stopDriveControl = [this] { stopDriveControl(); };
}

void VirtualDriveSteps::startDriveControl()
{
    // Devices are made only while there is no control device, so a repeated start reuses the same
    // ones.
    if (!devices_.control)
        devices_ = makeDevices_();
    // The manager lives on as the process's instance; the driver has had its start command.
    KoviMrxManager::Create(devices_.control, devices_.mounts, options_);
}

void VirtualDriveSteps::openRequestChannel()
{
    // The request device "\\.\KoviMRxImcDN" of the driver: here the stand-in's request queue.
    requestChannel_ = KernelCallback::Dispatcher::create(devices_.requests);
}

void VirtualDriveSteps::startRequestDispatcher()
{
    KoviRequestDispatcher::Instance()->start(requestChannel_);
}

void VirtualDriveSteps::stopRequestDispatcher()
{
    KoviRequestDispatcher::Instance()->stop();
}

void VirtualDriveSteps::stopRequestChannel()
{
    // Null when the start did not get as far as opening the channel; there is then nothing to
    // stop.
    if (requestChannel_)
        requestChannel_->stop();
}

void VirtualDriveSteps::stopDriveControl()
{
    const auto manager = KoviMrxManager::Instance();
    // Connections are cleared before the stop command, and the handles are closed last, even if
    // the driver answers the stop with a failure.
    manager->CleanupConnectionDatabase();
    // What the driver answers changes nothing: the service stops either way.
    (void)manager->StopRedirector();
    manager->CloseHandles();
}
