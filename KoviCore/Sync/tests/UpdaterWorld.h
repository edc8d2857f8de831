#pragma once
// The world of a state updater test: the sync tests' world (a local storage over a temporary
// folder, the reference storage service in-process, a remote storage, a file list) with both
// storages seen through spies, so that a test sees what the updaters read and can hold or refuse
// a read on cue. The process log goes to a file of the test's own.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/tests/SpyStorage.h"
#include "KoviCore/Sync/tests/SyncWorld.h"
#include "KoviUtility/Logger.h"

namespace SyncTesting {

using Sync::Local;
using Sync::Remote;

class UpdaterWorld : public SyncWorld {
public:
    UpdaterWorld()
    {
        spyLocal = boost::make_shared<SpyStorage>(local);
        spyRemote = boost::make_shared<SpyStorage>(remote);
        list = FileList::New(spyLocal, spyRemote);
        // Every local State is wanted in the cache, so that the local side reports its children
        // gone as the remote side does.
        list->setCacheDefault(Sync::CACHEDEFAULT_CACHEALL);
        KoviUtils::DebugLogger::instance().setFileName((folder.path() / "core%s.log").wstring());
    }
    ~UpdaterWorld() { KoviUtils::DebugLogger::instance().setFileName(L"default%s.log"); }

    // A new file through the service's WebDAV side, its missing folders made first.
    void writeRemote(const std::string& path, const std::string& content, const Timestamp& modified)
    {
        const UnixPath full = storagePath(path);
        UnixPath folder;
        for (const std::wstring& name : full.parent().elements()) {
            folder /= name;
            try {
                remote->CreateDirectoryW(folder, modified);
            } catch (const Sync::EStorage::Exists&) {
            }
        }
        SyncWorld::writeRemote(path, content, modified);
    }

    template <class Side>
    boost::shared_ptr<SpyStorage> spy() const
    {
        if constexpr (std::is_same_v<Side, Local>)
            return spyLocal;
        else
            return spyRemote;
    }

    // An updater with its side's own handler.
    template <class Side>
    typename Sync::StateUpdater<Side>::Ptr updater()
    {
        if constexpr (std::is_same_v<Side, Local>)
            return Sync::StateUpdater<Local>::New(list, &Sync::onLocalEntryGone);
        else
            return Sync::StateUpdater<Remote>::New(list, &Sync::onRemoteEntryGone);
    }

    // The Files whose State of the side exists, as "<path>/" for a folder and "<path> <size>"
    // for a file.
    template <class Side>
    std::set<std::string> known() const
    {
        std::set<std::string> out;
        for (const auto& [path, file] : list->membersInPathOrder<Side>()) {
            const auto state = file->template state<Side>();
            if (!state->exists())
                continue;
            const std::string text = Platform::WideToUtf8(path.string());
            out.insert(file->isDirectory() ? text + "/" : text + " " + std::to_string(state->size()));
        }
        return out;
    }

    template <class Side>
    File::StatePtr state(const std::string& path) const
    {
        return list->findState<Side>(storagePath(path));
    }

    // The process log so far, as UTF-8.
    std::string logText() const
    {
        std::ifstream file(folder.path() / "core.log", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::u16string units(bytes.size() / 2, u'\0');
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
        return Platform::WideToUtf8(Platform::Utf16ToWide(units));
    }

    boost::shared_ptr<SpyStorage> spyLocal;
    boost::shared_ptr<SpyStorage> spyRemote;
};

// Makes the reads it picks wait, as a slow storage would, until their thread is interrupted;
// `waiting` counts the reads held at the moment.
class HeldRead {
public:
    using Pick = std::function<bool(const std::string& kind, const KoviUtils::UnixPath& path)>;

    HeldRead(SpyStorage& spy, Pick pick) : spy_(spy)
    {
        spy.beforeRead = [this, pick](const std::string& kind, const KoviUtils::UnixPath& path) {
            if (!pick(kind, path))
                return;
            ++waiting;
            ++reached;
            struct Leave {
                std::atomic<int>& count;
                ~Leave() { --count; }
            } leave{waiting};
            for (;;)
                boost::this_thread::sleep(boost::posix_time::milliseconds(5));
        };
    }
    // The read of that kind of that path.
    HeldRead(SpyStorage& spy, const std::string& kind, const KoviUtils::UnixPath& path)
        : HeldRead(spy, [kind, path](const std::string& k, const KoviUtils::UnixPath& p) {
              return k == kind && p == path;
          })
    {
    }
    ~HeldRead() { spy_.beforeRead = nullptr; }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // Waits (bounded) until at least that many reads have been held.
    bool waitReached(int count = 1) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reached.load() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return reached.load() >= count;
    }

    std::atomic<int> waiting{0};
    std::atomic<int> reached{0};

private:
    SpyStorage& spy_;
};

// Runs the work on a thread of its own, interrupts it once a held read is reached and waits for
// it to end. The time it took to end after the interruption.
template <class Work>
std::chrono::milliseconds interruptWhenHeld(const HeldRead& held, Work&& work, int reads = 1)
{
    boost::thread thread([&] {
        try {
            work();
        } catch (const boost::thread_interrupted&) {
        }
    });
    EXPECT_TRUE(held.waitReached(reads));
    const auto start = std::chrono::steady_clock::now();
    thread.interrupt();
    thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace SyncTesting
