// Uploading the core's logs for a support case. The engine itself does the upload: the log
// folder becomes a temporary folder pair with a folder of the service's error-report area, every
// other File is excluded, and the next passes send the folder. Copies of the state files and
// exports of the product's settings go into the folder for the time of the upload.

#include "KoviCore/Session/Session.h"

#include <boost/logic/tribool.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <string>

#include "KoviCore/Local/SymLinkStorage.h"
#include "KoviCore/Local/SymbolicLinks.h"
#include "KoviCore/Remote/RemoteStorage.h"
#include "KoviCore/Storage/File.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/SideUpdater.h"
#include "KoviCore/Sync/StateUpdater.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FileCopy.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Handle.h"

namespace {

std::atomic<int> failingStep{0};

// Where a test asked the setup to fail.
void stepDone(int step)
{
    if (failingStep.load() == step)
        KOVI_THROW(KoviException(L"Log upload set-up failed for a test after step " + std::to_wstring(step), 0));
}

const wchar_t* const CopiedFiles[] = {L"state.local", L"state.remote"};
const wchar_t* const ExportFiles[] = {L"hklm.reg", L"hkcu.reg"};
// The product's settings under either root.
const wchar_t* const ExportedKey = L"SOFTWARE\\Varqo";

// Writes the text as the file's whole content, as the calling thread's user.
void writeFile(const KoviUtils::WindowsPath& path, const std::string& text)
{
    HANDLE file = ::CreateFileW(path.native().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        KOVI_THROW(KoviException(L"Cannot create " + path.native(), static_cast<std::int32_t>(GetLastError())));
    DWORD written = 0;
    const BOOL done = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const DWORD error = GetLastError();
    ::CloseHandle(file);
    if (!done || written != text.size())
        KOVI_THROW(KoviException(L"Cannot write " + path.native(), static_cast<std::int32_t>(error)));
}

// The settings key of the root with every secret left out, into the file.
void exportSettings(HKEY root, const KoviUtils::WindowsPath& file)
{
    std::string text;
    const LSTATUS status = Platform::ExportRegistryKey(root, ExportedKey, true, text);
    if (status != ERROR_SUCCESS)
        KOVI_THROW(KoviException(L"Cannot export the settings into " + file.native(), static_cast<std::int32_t>(status)));
    writeFile(file, text);
}

} // namespace

// One upload of the logs. Every step of the set-up is recorded in `undo` as it is done; the undo
// is the last member, so it reverses the steps when the upload ends and also when the set-up
// fails half-way (a constructor that throws still destroys the members it made).
struct Session::LogUploadLink {
    LogUploadLink(const boost::shared_ptr<Session>& owner, const std::wstring& rootName,
                  const KoviUtils::WindowsPath& localPath, const std::wstring& remotePath);
    LogUploadLink(const LogUploadLink&) = delete;
    LogUploadLink& operator=(const LogUploadLink&) = delete;

    // Stops the engine, saves the state files, and puts copies of them and the settings exports
    // into the log folder. A failed copy or export is logged and its file left out.
    void addFiles();
    // Deletes those four files from the log folder; missing ones are no failure.
    void removeFiles();

    std::wstring rootName;
    std::wstring remotePath;
    KoviUtils::WindowsPath localPath;
    boost::weak_ptr<Session> session;
    boost::shared_ptr<Sync::SymbolicLink> link;

private:
    // Reverses the recorded steps when destroyed, each on its own, a failure logged; synchronisation
    // runs again at the end. Nothing is done when the session has gone.
    struct Undo {
        explicit Undo(LogUploadLink& upload) : upload(upload) {}
        ~Undo();
        Undo(const Undo&) = delete;
        Undo& operator=(const Undo&) = delete;

        LogUploadLink& upload;
        bool stopped = false;
        bool filesMade = false;
        bool rootAdded = false;
        bool excluded = false;
    };
    Undo undo{*this};
};

Session::LogUploadLink::LogUploadLink(const boost::shared_ptr<Session>& owner, const std::wstring& rootName,
                                      const KoviUtils::WindowsPath& localPath, const std::wstring& remotePath)
    : rootName(rootName), remotePath(remotePath), localPath(localPath), session(owner)
{
    const boost::shared_ptr<Session> self = session.lock();
    if (!self)
        return;
    if (this->rootName.empty())
        KOVI_THROW(KoviException(L"Invalid root name", 0));
    if (this->remotePath.empty())
        KOVI_THROW(KoviException(L"Invalid remote path", 0));
    if (this->localPath.empty())
        KOVI_THROW(KoviException(L"Invalid local path", 0));

    // Quiet: online, the engine stopped and its state saved.
    undo.stopped = true;
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (!self->online())
            self->online(true);
    });
    KoviUtils::runGuarded(KOVI_HERE, [&] {
        if (self->syncService_->running())
            self->setSyncing(false);
        self->syncService_->stop();
        self->syncService_->saveStateFiles();
    });
    undo.filesMade = true;
    KoviUtils::runGuarded(KOVI_HERE, [&] { removeFiles(); });
    KoviUtils::runGuarded(KOVI_HERE, [&] { addFiles(); });

    const KoviUtils::UnixPath root(this->rootName);
    undo.rootAdded = true;
    self->remoteStorage_->AddRootPath(this->remotePath, root);
    stepDone(1);
    self->remoteStorage_->CreateDirectoryW(root, KoviUtils::Timestamp());
    stepDone(2);
    self->remoteStorage_->ResetChildTimes(root);
    stepDone(3);
    self->remoteUpdater_->updatePath(root, Sync::UpdateEntry | Sync::UpdateRecursive);
    stepDone(4);
    link = self->symbolicLinks_->add(root, this->localPath, false);
    stepDone(5);

    // Only the log folder is synchronised: its Files are exempt by their own setting, every other
    // File follows the list's. The pair leaves its first scan to the engine's next pass, where a
    // File found would no longer be exempt, so the folder is read now.
    self->localUpdater_->updatePath(root, Sync::UpdateEntry | Sync::UpdateRecursive);
    const Sync::File::Ptr top = self->fileList_->root()->findFile<Sync::Local>(root);
    Sync::File::Set files;
    top->collect<Sync::Local>([](const Sync::File::StatePtr&) { return true; },
                              Sync::FileState::CollectSelf | Sync::FileState::CollectChildren, true, files);
    for (const Sync::File::Ptr& file : files)
        file->setExcludeOverride(false);
    undo.excluded = true;
    self->fileList_->setExcludeOverride(true);
    stepDone(6);

    self->setSyncing(true);
    stepDone(7);
}

Session::LogUploadLink::Undo::~Undo()
{
    const boost::shared_ptr<Session> self = upload.session.lock();
    if (!self)
        return;
    const KoviUtils::UnixPath root(upload.rootName);
    try {
        if (stopped)
            KoviUtils::runGuarded(KOVI_HERE, [&] { self->setSyncing(false); });
        if (excluded)
            KoviUtils::runGuarded(KOVI_HERE, [&] { self->fileList_->setExcludeOverride(boost::logic::indeterminate); });
        if (rootAdded) {
            KoviUtils::runGuarded(KOVI_HERE, [&] { self->remoteStorage_->RemoveRootPath(root); });
            KoviUtils::runGuarded(KOVI_HERE, [&] {
                self->remoteUpdater_->updatePath(root, Sync::UpdateEntry | Sync::UpdateRecursive);
            });
        }
        if (upload.link)
            KoviUtils::runGuarded(KOVI_HERE, [&] { self->symbolicLinks_->remove(upload.link); });
        if (filesMade)
            KoviUtils::runGuarded(KOVI_HERE, [&] { upload.removeFiles(); });
        if (stopped)
            KoviUtils::runGuarded(KOVI_HERE, [&] { self->setSyncing(true); });
    } catch (...) {
        // A thread interruption ends the undo where it is; a destructor lets nothing out.
    }
}

void Session::LogUploadLink::addFiles()
{
    const boost::shared_ptr<Session> self = session.lock();
    if (!self)
        return;
    self->syncService_->stop();
    self->syncService_->saveStateFiles();

    for (const wchar_t* name : CopiedFiles) {
        const KoviUtils::WindowsPath from = self->localStorage_->stateFilePath(name);
        if (!::CopyFileW(from.native().c_str(), (localPath / name).native().c_str(), FALSE))
            KOVI_LOG(KoviUtils::LogWarning, L"Cannot copy %ls for the log upload (error %u)", from.native().c_str(),
                     GetLastError());
    }
    // As the calling thread's user: the user part is that user's own settings.
    KoviUtils::runGuarded(KOVI_HERE, [&] { exportSettings(HKEY_LOCAL_MACHINE, localPath / ExportFiles[0]); });
    KoviUtils::runGuarded(KOVI_HERE, [&] { exportSettings(HKEY_CURRENT_USER, localPath / ExportFiles[1]); });
}

void Session::LogUploadLink::removeFiles()
{
    for (const wchar_t* name : CopiedFiles)
        ::DeleteFileW((localPath / name).native().c_str());
    for (const wchar_t* name : ExportFiles)
        ::DeleteFileW((localPath / name).native().c_str());
}

void Session::uploadLogs(bool value)
{
    if (!value) {
        logUploadLink.reset();
        return;
    }
    if (logUploadLink)
        return;
    std::wstring remote = L"//ClientErrorReports/" + clientId_;
    // Without the service's report path the upload goes to the client's own folder.
    KoviUtils::runGuarded(KOVI_HERE, [&] { remote += clientParam(Sync::RemoteStorageService::ERROR_REPORT_PATH); });
    const KoviUtils::WindowsPath local = KoviUtils::WindowsPath(KoviUtils::DebugLogger::instance().getFileName()).parent();
    logUploadLink = boost::make_shared<LogUploadLink>(shared_from_this(), LogUploadRootName, local, remote);
}

void Session::failLogUploadStepForTesting(int step)
{
    failingStep = step;
}
