#pragma once
// The drive's back end as the service runs it, for the handler and redirector tests: a cached
// storage over a temporary cache folder with the engine's fakes (EngineFakes::EngineWorld), the
// connection table, the request dispatcher with its pool, and a user's MrxCallback over the
// storage. Requests come from a request device of the test's choice: the fake device, or the
// FUSE stand-in's queue.
//
// ScriptedStorage stands in for the storage where a test needs a failure of a given family on
// every call, or entries with exactly given properties.

#include <boost/make_shared.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "KoviCore/Cache/CachedFile.h"
#include "KoviCore/Cache/tests/EngineFakes.h"
#include "KoviCore/Drive/KoviRequestDispatcher.h"
#include "KoviCore/Drive/MrxCallback.h"
#include "KoviCore/Drive/tests/DriveFakes.h"

namespace DriveTest {

// Every operation first runs `fail` (when set), then answers from `props` (entries by path) and
// records what OpenFileObject was asked.
class ScriptedStorage : public Sync::Storage {
public:
    std::function<void()> fail;
    std::map<std::wstring, FileProps> props;
    struct Opened {
        DWORD access = 0;
        DWORD share = 0;
        DWORD disposition = 0;
    };
    std::optional<Opened> opened;

    KoviUtils::Timestamp GetCurrentTime() override { return run(), KoviUtils::Timestamp::fromUInt64(1); }
    std::wstring ToStoragePath(const KoviUtils::UnixPath& path) override { return path.string(); }
    FileProps GetFileProps(const KoviUtils::UnixPath& path) override
    {
        run();
        const auto found = props.find(path.string());
        if (found == props.end())
            KOVI_THROW(Sync::EStorage::NotExists(0, path, KoviUtils::UnixPath(), L"scripted"));
        return found->second;
    }
    void GetFileProps(const KoviUtils::UnixPath& path, Listing& listing) override
    {
        GetFileProps(path);
        listing.clear();
        for (const auto& [name, entry] : props) {
            const KoviUtils::UnixPath at(name);
            if (!name.empty() && at.parent() == path)
                listing[at.leaf()] = entry;
        }
    }
    void SetFileTimes(const KoviUtils::UnixPath&, const KoviUtils::Timestamp&, const KoviUtils::Timestamp&) override
    {
        run();
    }
    void SetFileAttributesW(const KoviUtils::UnixPath&, bool, bool, bool) override { run(); }
    void Touch(const KoviUtils::UnixPath&) override { run(); }
    bool FileObjectExists(const KoviUtils::UnixPath& path) override { return run(), props.count(path.string()) != 0; }
    void CreateDirectoryW(const KoviUtils::UnixPath&, const KoviUtils::Timestamp&) override { run(); }
    void DeleteFileObject(const KoviUtils::UnixPath&, const KoviUtils::Timestamp&) override { run(); }
    void MoveFileObject(const KoviUtils::UnixPath&, const KoviUtils::UnixPath&, bool, const KoviUtils::Timestamp&,
                        const KoviUtils::Timestamp&) override
    {
        run();
    }
    // Records the request, then refuses: nothing is opened.
    boost::shared_ptr<File> OpenFileObject(const KoviUtils::UnixPath&, DWORD access, DWORD share, DWORD disposition,
                                           Sync::PosixReadOnly, const KoviUtils::Timestamp&,
                                           const KoviUtils::Timestamp&) override
    {
        run();
        opened = Opened{access, share, disposition};
        KOVI_THROW(Sync::EStorage::AccessDenied(5, KoviUtils::UnixPath(), KoviUtils::UnixPath(), L"scripted"));
    }

private:
    void run()
    {
        if (fail)
            fail();
    }
};

template <class Condition>
bool eventually(Condition condition, int tries = 500)
{
    for (int i = 0; i < tries && !condition(); ++i)
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    return condition();
}

// The back end over a request device; the connection table holds one user, the process's own
// (user id 0), unless the test connects through another control device.
class BackEnd {
public:
    BackEnd(boost::shared_ptr<Drive::RequestDevice> device, std::shared_ptr<Drive::ControlDevice> control,
            std::shared_ptr<Drive::DriveMounts> mounts)
    {
        options.memoryName = uniqueSharedName("mem");
        options.mutexName = uniqueSharedName("mutex");
        manager = boost::make_shared<KoviMrxManager>(std::move(control), std::move(mounts), options);
        requests = std::make_unique<KoviRequestDispatcher>(manager, std::chrono::milliseconds(50));
        channel = KernelCallback::Dispatcher::create(std::move(device), std::chrono::milliseconds(10));
        requests->start(channel);
    }
    ~BackEnd()
    {
        requests->stop();
    }

    // AddConnection for the calling thread's user.
    DWORD connect(const std::wstring& drive = L"k:")
    {
        KOVINP_NETRESOURCE record;
        record.localName = drive;
        record.remoteName = L"\\\\kovi\\storage";
        return manager->AddConnection(record);
    }

    KoviMrxManager::Options options;
    boost::shared_ptr<KoviMrxManager> manager;
    std::unique_ptr<KoviRequestDispatcher> requests;
    boost::shared_ptr<KernelCallback::Dispatcher> channel;
};

// The handler over the engine world's cached storage, reached through the fake request device.
class HandlerWorld {
public:
    HandlerWorld()
    {
        Sync::CachedStorage::CachedFile::setPollInterval(std::chrono::milliseconds(5));
        EXPECT_EQ(backEnd.connect(), ERROR_SUCCESS);
        useStorage(world.storage);
    }
    ~HandlerWorld()
    {
        world.sync->stopAll();
        Sync::CachedStorage::CachedFile::setPollInterval(std::chrono::milliseconds(250));
    }

    void useStorage(boost::shared_ptr<Sync::Storage> storage)
    {
        handler = MrxCallback::create(std::move(storage));
        backEnd.requests->addHandler(::geteuid(), handler);
    }

    // The reply to the request; a request the back end dropped fails the test.
    Bytes answer(const Bytes& request)
    {
        const std::uint64_t id = device->queue(request);
        EXPECT_TRUE(eventually([&] { return device->replyTo(id) || device->resetsOf(id) > 0; })) << "no outcome";
        if (auto reply = device->replyTo(id))
            return *reply;
        ADD_FAILURE() << "the request was dropped";
        return Bytes();
    }

    EngineFakes::EngineWorld world;
    LogCapture log;
    boost::shared_ptr<FakeRequestDevice> device = boost::make_shared<FakeRequestDevice>();
    std::shared_ptr<FakeControlDevice> control = std::make_shared<FakeControlDevice>();
    std::shared_ptr<FakeDriveMounts> mounts = std::make_shared<FakeDriveMounts>();
    BackEnd backEnd{device, control, mounts};
    boost::shared_ptr<MrxCallback> handler;
};

} // namespace DriveTest
