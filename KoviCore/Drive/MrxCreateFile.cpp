// Opening and creating files and folders on the drive.

#include "KoviCore/Drive/MrxCallback.h"

#include "KoviCore/Drive/MrxTrace.h"
#include "Platform/Win32/Files.h"

namespace {

constexpr std::uint32_t AccessReadData = 0x00000001;
constexpr std::uint32_t AccessExecute = 0x00000020;
constexpr std::uint32_t AccessSystemSecurity = 0x01000000;
constexpr std::uint32_t ShareDelete = 0x00000004;
constexpr std::uint32_t OptionDirectoryFile = 0x00000001;

// The values are compared with the request's number as it arrives, and CreateFileW tests the range
// with <= OverwriteIf, so both the numbers and their order must stay.
enum Disposition : std::uint32_t { Supersede = 0, Open = 1, Create = 2, OpenIf = 3, Overwrite = 4, OverwriteIf = 5 };
enum CreateAction : std::uint32_t {
    Superseded = 0,
    Opened = 1,
    Created = 2,
    Overwritten = 3,
    Exists = 4,
    DoesNotExist = 5
};

// Execute access becomes read access, and the system-security bit is dropped: 0x01000020 turns
// into 0x01000001, then 0x00000001. Other bits pass unchanged.
std::uint32_t storageAccess(std::uint32_t desired)
{
    if (desired & AccessExecute)
        desired = (desired & ~AccessExecute) | AccessReadData;
    return desired & ~AccessSystemSecurity;
}

// Overwrite maps to TRUNCATE_EXISTING, which needs an existing file, while OverwriteIf and
// Supersede both map to CREATE_ALWAYS, which also makes a missing one.
DWORD storageDisposition(std::uint32_t disposition)
{
    switch (disposition) {
    case Supersede: return CREATE_ALWAYS;
    case Open: return OPEN_EXISTING;
    case Create: return CREATE_NEW;
    case OpenIf: return OPEN_ALWAYS;
    case Overwrite: return TRUNCATE_EXISTING;
    default: return CREATE_ALWAYS;
    }
}

} // namespace

// Looks the path up first unless the disposition is Create, then either opens what is there or
// falls through to making a new entry. A return inside the lambda ends only the body, and
// MrxNtStatusMap then answers STATUS_SUCCESS. Only files get a handle; a folder is answered with
// its information alone.
void MrxCallback::CreateFileW(const KOVI_RQP_CREATEFILE& request, KOVI_RSP_CREATEFILE& response)
{
    MrxTrace trace("MrxCallback::CreateFileW");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        const KoviUtils::UnixPath path(request.path());
        const bool directoryWanted = (request.createOptions() & OptionDirectoryFile) != 0;
        const std::uint32_t disposition = request.createDisposition();
        const DWORD access = storageAccess(request.desiredAccess());
        // Delete sharing is added whatever the caller asked for, since under Win32 sharing rules
        // an open without it blocks deleting or renaming the file meanwhile.
        const DWORD share = request.shareAccess() | ShareDelete;

        const auto fill = [&](const Sync::Storage::FileProps& props) {
            fillBasicInfo(props, response.basicInformation());
            fillStandardInfo(props, response.standardInformation());
        };
        // Callers register the file only after this returns, so a failed Open leaves no entry in
        // the handle table.
        const auto open = [&] {
            const KoviUtils::Timestamp now = storage_->GetCurrentTime();
            auto file = storage_->OpenFileObject(path, access, share, storageDisposition(disposition), Sync::PosixReadOnlyNone,
                                                 now, KoviUtils::Timestamp());
            file->Open();
            return file;
        };

        // Create skips the lookup: whether the name is taken is left to the creating call itself,
        // whose Exists failure is caught at the end.
        if (disposition != Create && disposition <= OverwriteIf) {
            Sync::Storage::FileProps props;
            bool exists = true;
            try {
                props = storage_->GetFileProps(path);
            } catch (const Sync::EStorage::NotExists&) {
                if (disposition == Open || disposition == Overwrite) {
                    // Set before the rethrow because the translation writes only the status, here
                    // STATUS_OBJECT_NAME_NOT_FOUND.
                    response.setCreateAction(DoesNotExist);
                    throw;
                }
                // Supersede, OpenIf and OverwriteIf go on to create the missing entry.
                exists = false;
            }
            if (exists) {
                // A folder was asked for but a file holds the name; this is refused before
                // anything is opened or truncated.
                if (directoryWanted && !props.directory)
                    KOVI_THROW(EMrxCallback::Exception(STATUS_OBJECT_NAME_COLLISION));
                fill(props);
                if (!directoryWanted && !props.directory) {
                    auto file = open();
                    // Supersede and overwrite have just truncated the file: the driver is told the
                    // size it has now, not the one read before the open.
                    if (disposition == Supersede || disposition == Overwrite || disposition == OverwriteIf)
                        fill(storage_->GetFileProps(path));
                    // For an existing file, OpenIf (3) reports Opened (1), while Overwrite (4) and
                    // OverwriteIf (5) report Overwritten (3).
                    response.setCreateAction(disposition == Supersede   ? Superseded
                                             : disposition == Open || disposition == OpenIf ? Opened
                                                                                            : Overwritten);
                    response.setHandle(addFile(std::move(file)));
                }
                return;
            }
        }

        // A new entry.
        const std::uint32_t created = disposition == Supersede ? Superseded : Created;
        // One try covers both the folder and the file branch, so a name already taken is reported
        // alike for either.
        try {
            if (directoryWanted) {
                storage_->CreateDirectoryW(path, storage_->GetCurrentTime());
                fill(storage_->GetFileProps(path));
                response.setCreateAction(created);
                return;
            }
            auto file = open();
            fill(storage_->GetFileProps(path));
            response.setCreateAction(created);
            // Registered last: if reading the properties throws, the local pointer releases the
            // file and no handle is left that the driver never learned of.
            response.setHandle(addFile(std::move(file)));
        } catch (const Sync::EStorage::Exists&) {
            // Create on a taken name ends here: the action becomes Exists (4), and the rethrown
            // failure maps to STATUS_OBJECT_NAME_COLLISION.
            response.setCreateAction(Exists);
            throw;
        }
    }));
}
