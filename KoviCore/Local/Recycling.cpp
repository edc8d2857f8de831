// Deleting a local entry the user may still want: into the desktop's trash through the helper
// program, else into the store's own flat recycle folder, and only what neither took is deleted.

#include <boost/system/system_error.hpp>
#include <boost/thread/exceptions.hpp>

#include <exception>
#include <functional>
#include <string>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/FileShare.h"
#include "Platform/Win32/Files.h"

namespace Sync {
namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

// Gives up on the recycle folder only after this many moves in a row lost their name to another
// deletion: far beyond any real race, it only keeps a broken volume from looping forever.
constexpr int MaxNameClashes = 1000;

// Runs one recycle step and tells whether it ran to its end. Its failure must not stop the
// deletion, so everything but thread interruption is logged here and the caller goes on to the
// next step. A modified-time conflict keeps the site that found it; the final delete raises its
// own.
bool runRecycleStep(const std::function<void()>& step, const KoviUtils::LogSite& site,
                    const KoviUtils::CodeLocation& at)
{
    try {
        step();
        return true;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const EStorage::ModifiedTime& error) {
        error.log(site);
    } catch (const EStorage::Exception& error) {
        // Caught as the storage family so that the copy keeps its paths and description.
        withLocation(error, at).log(site);
    } catch (const KoviException& error) {
        withLocation(error, at).log(site);
    } catch (const boost::system::system_error& error) {
        withLocation(KoviException::fromSystemError(error), at).log(site);
    } catch (const std::exception& error) {
        withLocation(KoviException::fromStdException(error), at).log(site);
    } catch (...) {
        withLocation(KoviException(L"Unexpected and unknown error, it is possible a logical error"), at).log(site);
    }
    return false;
}

std::wstring recycleName(const std::wstring& name, int copy)
{
    return copy == 0 ? name : L"Copy " + std::to_wstring(copy) + L" of " + name;
}

} // namespace

void LocalStorage::SafeDeleteFileObject(const UnixPath& path, const Timestamp& time)
{
    if (path.empty())
        return;
    const KoviUtils::LogSite site = KOVI_LOG_SITE;
    const KoviUtils::CodeLocation at = KOVI_HERE;
    // The entry a recycle step took is gone from its place; what stands there after the step is
    // another entry, made since (a file the user saves under the name at that moment: within the
    // second of the old one's time, no time check tells them apart). That entry is not the
    // deletion's, and neither the next step nor the final delete may take it.
    const std::wstring native = ToCachePath(path).native();
    Platform::FileIdentity identity;
    const auto stillThere = [&] {
        Platform::FileIdentity now;
        return Platform::GetFileIdentity(native, now) && now == identity;
    };
    if (Platform::GetFileIdentity(native, identity)) {
        runRecycleStep([&] { windowsRecycleFile(path, time); }, site, at);
        // So too where the step failed: the entry left its place meanwhile (the user moved it
        // away, and the helper found nothing to take), and another saved since under the name is
        // not the deletion's. Taken by the next step, the user's new file went to the own recycle
        // folder, out of the user's sight, or was deleted.
        if (!stillThere())
            return;
    }
    // The own step moves a folder's files and leaves its folders: those are what the final
    // delete then removes, and a file saved in them since keeps its folder (and fails the
    // deletion, to be tried again once the file is known).
    bool emptied = false;
    if (Platform::GetFileIdentity(native, identity))
        emptied = runRecycleStep([&] { varqoRecycleFile(path, time); }, site, at);
    try {
        if (!emptied) {
            LocalStorage::DeleteFileObject(path, time);
        } else if (stillThere()) {
            const auto removeFolder = [this](const UnixPath& entry, const UnixPath& second) {
                return DeleteFileHelper(entry, second, false, true);
            };
            traverse(path, path, removeFolder, true);
        }
    } catch (const EStorage::NotExists&) {
        // A recycle step took the entry: nothing was left to delete.
    }
}

void LocalStorage::windowsRecycleFile(const UnixPath& path, const Timestamp& time)
{
    if (!time.isNull() && modifiedForCheck(path) > time)
        throw withLocation(EStorage::ModifiedTime(path, UnixPath(), std::wstring()), KOVI_HERE);

    // One argument handed over as it is: a name with blanks, quotes or ';' stays one path.
    const WindowsPath helper(recycleHelperPath);
    const DWORD exitCode = KoviUtils::CreateProcessAsUserW(helper, {ToCachePath(path).native()}, WindowsPath());
    if (exitCode != ERROR_SUCCESS)
        checkWin32Error(UnixPath(helper.leaf() + L" failed"), UnixPath(), KOVI_HERE, exitCode);
}

void LocalStorage::varqoRecycleFile(const UnixPath& path, const Timestamp& time)
{
    const FileProps props = GetFileProps(path);
    if (!time.isNull() && props.getModified() > time)
        throw withLocation(EStorage::ModifiedTime(path, UnixPath(), std::wstring()), KOVI_HERE);

    if (props.directory) {
        // The folders stay: the final delete removes the emptied tree.
        Listing listing;
        GetFileProps(path, listing);
        for (const auto& entry : listing) {
            UnixPath child = path / entry.first;
            child.normalize();
            varqoRecycleFile(child, time);
        }
        return;
    }

    const std::wstring name = path.leaf();
    const WindowsPath source = ToCachePath(path);
    int copy = 0;
    for (int clashes = 0;;) {
        while (localEntryExists(ToRecyclePath(UnixPath(recycleName(name, copy)))))
            ++copy;
        const std::wstring target = recycleName(name, copy);
        if (::MoveFileExW(source.native().c_str(), ToRecyclePath(UnixPath(target)).native().c_str(),
                          MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD code = ::GetLastError();
        // Another deletion took the name between the look and the move. The move never replaces,
        // so the next name is tried rather than leaving the file to be deleted for good.
        if ((code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) && ++clashes < MaxNameClashes) {
            ++copy;
            continue;
        }
        checkWin32Error(path, KoviUtils::RecycleFolderPath / target, KOVI_HERE, code ? code : ERROR_INVALID_FUNCTION);
        return;
    }
}

} // namespace Sync
