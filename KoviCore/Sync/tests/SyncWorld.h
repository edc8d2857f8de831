#pragma once
// The world of a sync action test: a local storage over a temporary folder, the reference storage
// service in-process (reached through a counting relay), the remote storage of its account, and
// a file list over the two. Files are made on either side through the storages themselves and
// entered in the list as the state updaters would enter them.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Remote/HttpRequest.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviCore/Sync/ProgressData.h"
#include "KoviCore/Sync/tests/CountingRelay.h"
#include "KoviUtility/Logger.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Platform/Win32/TickCount.h"
#include "Tools/StorageServer/tests/TestServer.h"

namespace SyncTesting {

namespace fs = std::filesystem;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Sync::File;
using Sync::FileList;

// Whole seconds after an arbitrary origin: the times the storages keep.
inline Timestamp at(std::int64_t seconds)
{
    return Timestamp::fromUInt64(133'000'000'000'000'000ull + std::uint64_t(seconds) * 10'000'000ull);
}

inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Relative path → content ("/" at the end of a folder's path, content empty).
using Tree = std::map<std::string, std::string>;

// The tree below `root` as it is on disk; empty when there is none. The engine may work on it
// meanwhile: an entry that goes during the walk is left out.
inline Tree treeAt(const fs::path& root)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path().lexically_relative(root).generic_string();
        std::error_code kindError;
        if (it->is_directory(kindError))
            tree[path + "/"] = "";
        else if (it->is_regular_file(kindError))
            tree[path] = readFile(it->path());
    }
    return tree;
}

// Every record a callback received.
struct Recorder {
    std::vector<Sync::Actions::ProgressData> records;
    Sync::Actions::ProgressCallback callback()
    {
        return [this](const Sync::Actions::ProgressData& record) { records.push_back(record); };
    }
    std::vector<Sync::SyncActionStatus> statuses() const
    {
        std::vector<Sync::SyncActionStatus> result;
        for (const auto& r : records)
            result.push_back(r.status);
        return result;
    }
    // The statuses with repeats of one status (progress during a transfer) folded into one.
    std::vector<Sync::SyncActionStatus> steps() const
    {
        std::vector<Sync::SyncActionStatus> result;
        for (const auto& r : records)
            if (result.empty() || result.back() != r.status)
                result.push_back(r.status);
        return result;
    }
    const Sync::Actions::ProgressData& last() const { return records.back(); }
};

class SyncWorld {
public:
    using Server = StorageServer::Testing::TestServer;

    // With folderPairs the local storage is the folder-pair storage of a session.
    explicit SyncWorld(bool folderPairs = false)
        : server([](StorageServer::ServerConfig& config) { config.errorReportArea = false; }),
          relay(server.port())
    {
        // Settings and logs of the test's own, never the real home's.
        if (const char* previous = std::getenv("KOVI_ROOT"))
            previousRoot_ = previous;
        fs::create_directories(folder.path() / "settings");
        ::setenv("KOVI_ROOT", (folder.path() / "settings").c_str(), 1);
        KoviUtils::DebugLogger::instance().setFileName((folder.path() / "settings" / "CoreLog%s.log").wstring());
        // An interrupted transfer notices within a tenth of a second.
        HttpRequest::setTimeoutSlice(100);
        const KoviUtils::WindowsPath store(Platform::Utf8ToWide((folder.path() / "store").string()));
        if (folderPairs)
            local = boost::make_shared<Sync::SymLinkStorage>(store);
        else
            local = boost::make_shared<Sync::LocalStorage>(store);
        // The trash helper runs as the user, in the user's real home: a stand-in moves into a
        // trash of the test's own instead and notes each path it was given. As a real trash, it
        // keeps an earlier entry of the same name: the newcomer takes the next free "name.N".
        const fs::path helper = folder.path() / "trash-helper";
        fs::create_directories(trash());
        std::ofstream(helper) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$1\" >> '" << (folder.path() / "trashed").string() << "'\n"
                              << "name=$(basename -- \"$1\"); target='" << trash().string() << "'/\"$name\"; n=1\n"
                              << "while [ -e \"$target\" ] || [ -L \"$target\" ]; do\n"
                              << "  target='" << trash().string() << "'/\"$name.$n\"; n=$((n + 1))\n"
                              << "done\n"
                              << "exec mv -T -- \"$1\" \"$target\"\n";
        fs::permissions(helper, fs::perms(0755));
        local->setRecycleHelperPath(Platform::Utf8ToWide(helper.string()));
        remote = Sync::RemoteStorage::New(Platform::Utf8ToWide(relay.url()), Platform::Utf8ToWide(Server::alice.name),
                                          Platform::Utf8ToWide(Server::alice.password), ClientId);
        list = FileList::New(local, remote);
        others = Sync::RemoteStorage::New(Platform::Utf8ToWide(relay.url()), Platform::Utf8ToWide(Server::alice.name),
                                          Platform::Utf8ToWide(Server::alice.password), L"another-client");
        soap = Sync::RemoteStorageService::New(Platform::Utf8ToWide(relay.url() + "/Pages/SOAP"),
                                               Platform::Utf8ToWide(Server::alice.name),
                                               Platform::Utf8ToWide(Server::alice.password), ClientId);
        soap->GetAuthToken();
    }

    ~SyncWorld()
    {
        KoviUtils::DebugLogger::instance().setFileName(L"default%s.log");
        if (previousRoot_.empty())
            ::unsetenv("KOVI_ROOT");
        else
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
    }

    // The client id of this world's storages: the journal leaves out their own changes.
    static constexpr const wchar_t* ClientId = L"client-sync-test";

    // --- The two storages' contents ---

    fs::path localFile(const std::string& path) const { return fs::path(local->cacheFolder().nativeUtf8()) / path; }
    fs::path remoteFile(const std::string& path) { return server.treeOf(Server::alice) / path; }
    fs::path trash() const { return folder.path() / "trash"; }
    // The paths the trash helper was given, one a line.
    std::string trashed() const { return readFile(folder.path() / "trashed"); }

    void writeLocal(const std::string& path, const std::string& content, const Timestamp& modified)
    {
        const fs::path file = localFile(path);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        local->SetFileTimes(storagePath(path), modified, modified);
    }
    void makeLocalFolder(const std::string& path) { fs::create_directories(localFile(path)); }

    // A new file through the service's WebDAV side, as another client makes it (the journal
    // reports it).
    void writeRemote(const std::string& path, const std::string& content, const Timestamp& modified)
    {
        const auto file = others->OpenFileObject(storagePath(path), FILE_ALL_ACCESS,
                                                 FILE_SHARE_READ, CREATE_NEW, Sync::PosixReadOnlyNone, modified, {});
        file->Write(0, content.size(), content.data());
    }
    // A new content for an existing remote file, as another client would write it.
    void rewriteRemote(const std::string& path, const std::string& content, const Timestamp& modified)
    {
        const auto file = others->OpenFileObject(storagePath(path), FILE_ALL_ACCESS, FILE_SHARE_READ, OPEN_EXISTING,
                                                 Sync::PosixReadOnlyNone, modified, {});
        file->Write(0, content.size(), content.data());
    }
    void makeRemoteFolder(const std::string& path, const Timestamp& modified)
    {
        others->CreateDirectoryW(storagePath(path), modified);
    }

    // Waits up to 10 s for the server to hold the whole file at the path (no longer a copy still
    // arriving), as another client sees it; whether it does.
    bool awaitStoredRemote(const std::string& path)
    {
        const auto stored = [&] {
            try {
                return !others->GetFileProps(storagePath(path)).isPlaceholder();
            } catch (const Sync::EStorage::NotExists&) {
                return false;
            }
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stored() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return stored();
    }

    // Waits (up to a minute, for a loaded machine) until the service has finished every request
    // that came through the relay, one cut short included; whether it has.
    bool awaitServiceDone()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (relay.openConnections() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return relay.openConnections() == 0;
    }
    // The journal read since an upload the relay cut. Where the whole body had gone into the
    // connection before the cut and the look after it came before the service had stored what
    // arrived (a loaded machine stretches that), the attempt found no copy and the File waits for
    // the journal to tell what the create made: the next attempt is refused until then.
    static void journalReadSinceTheCut(const File::Ptr& file) { file->createOutcomeRead(GetTickCount() + 1); }

    // --- Files as the state updaters would enter them ---

    // A File of an entry found on the side; its parents must be known on that side.
    template <class Side>
    File::Ptr found(const std::string& path)
    {
        const auto storage = list->storage<Side>();
        const Sync::Storage::FileProps props = storage->GetFileProps(storagePath(path));
        return list->add<Side>(props.id, props.directory, storagePath(path), FileList::Modified(props.getModified()),
                               FileList::Created(props.getCreated()), props.directory ? 0 : props.size);
    }
    // The entry known on both sides, in step (both States with the same times and size).
    File::Ptr inStep(const std::string& path)
    {
        const File::Ptr file = found<Sync::Remote>(path);
        const auto localProps = local->GetFileProps(storagePath(path));
        auto lock = file->writeLock();
        file->local()->init(localProps.getModified(), storagePath(path), localProps.getCreated(),
                            localProps.directory ? 0 : localProps.size);
        file->reconcile();
        return file;
    }

    // A new file of the server known on both sides, in step, whose content the local cache does
    // not hold: what the drive shows and downloads on demand.
    File::Ptr onServer(const std::string& path, const std::string& content)
    {
        writeRemote(path, content, at(10));
        const File::Ptr file = found<Sync::Remote>(path);
        auto lock = file->writeLock();
        const auto remoteState = file->remote();
        file->local()->init(remoteState->modified(), storagePath(path), remoteState->created(), content.size());
        for (const auto& state : {file->local(), remoteState}) {
            state->setNameChanged(false);
            state->setParentChanged(false);
            state->setModifiedChanged(false);
            state->setDeletedChanged(false);
        }
        file->reconcile();
        return file;
    }

    static UnixPath storagePath(const std::string& path) { return UnixPath(Platform::Utf8ToWide(path)); }

    StorageServer::Testing::TempFolder folder;
    Server server;
    CountingRelay relay;
    boost::shared_ptr<Sync::LocalStorage> local;
    boost::shared_ptr<Sync::RemoteStorage> remote;
    // Another client of the same account.
    boost::shared_ptr<Sync::RemoteStorage> others;
    boost::shared_ptr<FileList> list;
    boost::shared_ptr<Sync::RemoteStorageService> soap;

private:
    std::string previousRoot_;
};

} // namespace SyncTesting
