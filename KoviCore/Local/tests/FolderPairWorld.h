#pragma once
// A folder-link storage over a temporary store, the real file list, the local updater and a
// pair collection, with the settings root (so the user's registry hive) and the process log moved
// into the same temporary folder. Local folders for pairs are made under "disk/".
//
// Quiet worlds give every pair a watcher over an empty folder of its own, so that only what a test
// raises on the watcher's signals (watcher(...)->created(...)) reaches the pair, on the test's
// thread. Live worlds watch the pairs' folders.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Cache/tests/EngineFakes.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/UserSettings.h"
#include "KoviUtility/tests/TestFolder.h"
#include "Platform/Win32/Strings.h"

namespace KoviTest {

class FolderPairWorld {
public:
    using Saved = std::vector<std::pair<std::wstring, std::wstring>>;

    enum class Watch { Quiet, Live };

    explicit FolderPairWorld(Watch mode = Watch::Quiet, DWORD holdMs = 50) : mode_(mode)
    {
        const char* previous = std::getenv("KOVI_ROOT");
        hadRoot_ = previous != nullptr;
        if (previous)
            previousRoot_ = previous;
        std::filesystem::create_directories(settings());
        std::filesystem::create_directories(folder_.path() / "disk");
        ::setenv("KOVI_ROOT", settings().c_str(), 1);
        KoviUtils::DebugLogger::instance().setFileName((settings() / "CoreLog%s.log").wstring());
        storage = boost::make_shared<Sync::SymLinkStorage>(KoviUtils::WindowsPath((folder_.path() / "store").wstring()));
        remote = boost::make_shared<EngineFakes::FakeRemoteStorage>();
        fileList = Sync::FileList::New(storage, remote);
        updater = EngineFakes::RecordingLocalUpdater::New(fileList);
        watchOptions_.holdMs = holdMs;
    }

    ~FolderPairWorld()
    {
        collection.reset();
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
        if (hadRoot_)
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
        else
            ::unsetenv("KOVI_ROOT");
    }

    // Makes the collection (which loads the saved pairs) and records what it reports.
    Sync::SymbolicLinks::Ptr open()
    {
        collection = Sync::SymbolicLinks::New(updater, fileList, [this](const KoviUtils::WindowsPath& folder) {
            if (beforeWatching)
                beforeWatching(folder);
            auto watch = DirectoryWatch::New(mode_ == Watch::Live ? folder : quiet(folder), watchOptions_);
            std::lock_guard<std::mutex> guard(mutex_);
            watchers_[folder.native()] = watch;
            return watch;
        });
        collection->setProgress([this](const Sync::Actions::ProgressData& record) {
            std::lock_guard<std::mutex> guard(mutex_);
            records_.push_back({record.type, record.localFilePath});
        });
        collection->changed.connect([this] { ++changes; });
        return collection;
    }

    // A new folder below disk/ (parents included).
    std::filesystem::path makeFolder(const std::string& relative) const
    {
        const auto path = disk(relative);
        std::filesystem::create_directories(path);
        return path;
    }
    std::filesystem::path disk(const std::string& relative) const { return folder_.path() / "disk" / relative; }
    KoviUtils::WindowsPath local(const std::string& relative) const
    {
        return KoviUtils::WindowsPath(disk(relative).wstring());
    }
    std::filesystem::path store() const { return folder_.path() / "store"; }

    // Runs as a pair starts, after it has asked for its first scan and before its watcher is
    // made, with the pair's local folder.
    std::function<void(const KoviUtils::WindowsPath&)> beforeWatching;

    // The watcher last made for the pair on disk/<relative>; empty once released.
    boost::shared_ptr<DirectoryWatch> watcher(const std::string& relative) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = watchers_.find(local(relative).native());
        return found == watchers_.end() ? nullptr : found->second.lock();
    }

    // The saved pairs, read as entries 1, 2, ... up to the first missing RemotePath.
    static Saved saved()
    {
        Saved entries;
        KoviUtils::UserSettings settings;
        for (int n = 1;; ++n) {
            try {
                const std::wstring remote = settings.SymbolicLinks.getValue<std::wstring>(L"RemotePath" + std::to_wstring(n));
                const std::wstring local = settings.SymbolicLinks.getValue<std::wstring>(L"LocalPath" + std::to_wstring(n));
                entries.emplace_back(remote, local);
            } catch (const KoviUtils::Registry::Exception&) {
                return entries;
            }
        }
    }
    static void setSaved(const std::wstring& name, const std::wstring& value)
    {
        KoviUtils::UserSettings settings;
        settings.SymbolicLinks.setValue<std::wstring>(name, value);
    }

    // Refresh records as "<type> <local storage path>".
    std::vector<std::wstring> records() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::wstring> lines;
        for (const auto& record : records_)
            lines.push_back(std::to_wstring(record.first) + L" " + record.second);
        return lines;
    }
    void clearRecords()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.clear();
    }

    // The process log written during this test.
    std::wstring logText() const
    {
        const std::string bytes = readBytes(settings() / "CoreLog.log");
        std::u16string units;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Platform::Utf16ToWide(units);
    }

    boost::shared_ptr<Sync::SymLinkStorage> storage;
    boost::shared_ptr<EngineFakes::FakeRemoteStorage> remote;
    boost::shared_ptr<Sync::FileList> fileList;
    boost::shared_ptr<EngineFakes::RecordingLocalUpdater> updater;
    Sync::SymbolicLinks::Ptr collection;
    std::atomic<int> changes{0};

private:
    std::filesystem::path settings() const { return folder_.path() / "settings"; }
    KoviUtils::WindowsPath quiet(const KoviUtils::WindowsPath& folder) const
    {
        const auto path = folder_.path() / "quiet" / std::to_string(std::hash<std::wstring>()(folder.native()));
        std::filesystem::create_directories(path);
        return KoviUtils::WindowsPath(path.wstring());
    }

    const Watch mode_;
    DirectoryWatch::Options watchOptions_;

    TestFolder folder_;
    bool hadRoot_ = false;
    std::string previousRoot_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::wstring>> records_;
    std::map<std::wstring, boost::weak_ptr<DirectoryWatch>> watchers_;
};

} // namespace KoviTest
