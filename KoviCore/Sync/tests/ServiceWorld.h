#pragma once
// A synchronisation service in a sync world: the session's two state updaters over the world's
// file list, a storage service that counts its journal requests, and the service's signals
// counted.

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "KoviCore/Sync/Journal.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviCore/Sync/tests/SyncWorld.h"

namespace SyncTesting {

using Sync::SynchronizationService;
using Clock = std::chrono::steady_clock;
using Sync::Local;
using Sync::Remote;

// Waits (bounded) until the condition holds.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition done)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A storage service that counts the journal requests.
class CountingService : public Sync::RemoteStorageService {
public:
    explicit CountingService(boost::shared_ptr<Sync::RemoteStorageService> inner) : inner_(std::move(inner)) {}
    boost::shared_ptr<Sync::Journal> GetJournal(const Timestamp& since, bool* complete, bool keepOwn) override
    {
        ++requests;
        lastSince = since;
        return inner_->GetJournal(since, complete, keepOwn);
    }
    std::atomic<int> requests{0};
    Timestamp lastSince;

private:
    boost::shared_ptr<Sync::RemoteStorageService> inner_;
};

struct ServiceWorld : SyncWorld {
    explicit ServiceWorld(bool folderPairs = false) : SyncWorld(folderPairs)
    {
        settings.SynchronizationPeriod = 100;
        makeUpdaters();
    }
    ~ServiceWorld()
    {
        service.reset();
    }

    void makeUpdaters()
    {
        localUpdater = Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
        remoteUpdater = Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    }

    // A new service with the world's settings; the signals are counted.
    void makeService()
    {
        service = SynchronizationService::New(settings, list, remoteUpdater, localUpdater, counting);
        service->ready.connect([this] { ++readies; });
        service->synced.connect([this] { ++synceds; });
        service->syncing.connect([this] { ++syncings; });
        service->stopped.connect([this] { ++stoppeds; });
        service->loaded.connect([this] { ++loadeds; });
        service->noSpace.connect([this] { ++noSpaces; });
        service->paymentRequired.connect([this] { ++paymentsRequired; });
    }
    // A new session after a log-out: a new file list, updaters and service over the same folder.
    void restart()
    {
        service.reset();
        list = FileList::New(local, remote);
        makeUpdaters();
        makeService();
    }
    // Starts and waits until a pass after the initial one completed.
    void startAndSettle()
    {
        const int before = synceds;
        service->start();
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return synceds > before; }));
    }

    template <class Side>
    bool knows(const std::string& path)
    {
        const auto state = list->findState<Side>(SyncWorld::storagePath(path));
        return state && state->exists();
    }

    fs::path stateFile(const wchar_t* name) const { return local->stateFilePath(name).nativeUtf8(); }

    SynchronizationService::Settings settings;
    boost::shared_ptr<CountingService> counting = boost::make_shared<CountingService>(soap);
    boost::shared_ptr<Sync::StateUpdater<Local>> localUpdater;
    boost::shared_ptr<Sync::StateUpdater<Remote>> remoteUpdater;
    boost::shared_ptr<SynchronizationService> service;
    std::atomic<int> readies{0}, synceds{0}, syncings{0}, stoppeds{0}, loadeds{0}, noSpaces{0}, paymentsRequired{0};
};

} // namespace SyncTesting
