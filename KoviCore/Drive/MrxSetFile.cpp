// Renaming, deleting, truncating and changing the attributes of entries on the drive.

#include "KoviCore/Drive/MrxCallback.h"

#include "KoviCore/Drive/MrxTrace.h"

// Picks the handler by information class and gives it a typed view over the request's own bytes,
// not a copy. The length is checked before a view is built, and each path through the switch
// leaves a status in the response.
void MrxCallback::SetFileInfo(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response)
{
    // Each step translates its own failures; the record lies inside the request (the dispatcher
    // refuses one whose length or offset runs past the bytes received).
    const std::int32_t length = request.informationLength();
    // Sets the refusal status itself, so a case that gets false has nothing left to do but break.
    // The comparison is signed, which makes a negative length too short for every record.
    const auto needs = [&](std::int32_t bytes) {
        if (length >= bytes)
            return true;
        response.setStatus(STATUS_BUFFER_TOO_SMALL);
        return false;
    };
    switch (request.fileInformationClass()) {
    case Drive::FileBasicInformation:
        if (needs(Drive::FILE_BASIC_INFORMATION::Length))
            SetFileBasicInfo(request, response, Drive::FILE_BASIC_INFORMATION(request.information()));
        break;
    case Drive::FileRenameInformation:
        if (needs(Drive::FILE_RENAME_INFORMATION::Length))
            RenameFile(request, response, Drive::FILE_RENAME_INFORMATION(request.information()));
        break;
    case Drive::FileDispositionInformation:
        if (needs(Drive::FILE_DISPOSITION_INFORMATION::Length)) {
            // Success is set before the flag is read: a request with the flag clear deletes
            // nothing and still succeeds. With the flag set, DeleteFileW overwrites this status
            // with its own.
            response.setStatus(STATUS_SUCCESS);
            const Drive::FILE_DISPOSITION_INFORMATION info(request.information());
            if (info.deleteFile())
                DeleteFileW(request, response, info);
        }
        break;
    // Accepted without reading the record or changing the file, hence no length check.
    case Drive::FileAllocationInformation: response.setStatus(STATUS_SUCCESS); break;
    case Drive::FileEndOfFileInformation:
        if (needs(Drive::FILE_END_OF_FILE_INFORMATION::Length))
            SetEof(request, response, Drive::FILE_END_OF_FILE_INFORMATION(request.information()));
        break;
    default:
        KOVI_LOG(KoviUtils::LogWarning, L"SetFile: Unknown FileInformation class %d", request.fileInformationClass());
        response.setStatus(STATUS_INVALID_PARAMETER);
        break;
    }
}

void MrxCallback::RenameFile(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                             const Drive::FILE_RENAME_INFORMATION& info)
{
    // The check of the name sits inside the mapped lambda so that its exception turns into a
    // status like a failure of the storage does.
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        // The new name's length is the sender's word too: a name past the record is refused.
        if (!info.wellFormed())
            KOVI_THROW(EMrxCallback::Exception(STATUS_INVALID_PARAMETER));
        storage_->MoveFileObject(KoviUtils::UnixPath(request.path()), KoviUtils::UnixPath(info.fileName()),
                                 info.replaceIfExists(), KoviUtils::Timestamp(), KoviUtils::Timestamp());
    }));
}

void MrxCallback::SetEof(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                         const Drive::FILE_END_OF_FILE_INFORMATION& info)
{
    MrxTrace trace("MrxCallback::SetEof");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        // Works on the open file behind the handle, not on the path. SetEof takes no size, so the
        // new end has to be passed to Reset first.
        const auto file = findFile(request.handle());
        file->Reset(info.endOfFile());
        file->SetEof();
    }));
}

// Deletes by path as soon as it is called. The record is left unnamed because SetFileInfo has
// already tested its flag.
void MrxCallback::DeleteFileW(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                              const Drive::FILE_DISPOSITION_INFORMATION&)
{
    MrxTrace trace("MrxCallback::DeleteFileW");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        storage_->DeleteFileObject(KoviUtils::UnixPath(request.path()), KoviUtils::Timestamp());
    }));
}

void MrxCallback::SetFileBasicInfo(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                                   const Drive::FILE_BASIC_INFORMATION& info)
{
    MrxTrace trace("MrxCallback::SetFileBasicInfo");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        // Handle 0 skips the lookup. The change itself goes by path, not through the file found
        // here.
        if (request.handle() != 0)
            findFile(request.handle());
        // Three Win32 attribute bits are passed on: read-only (0x01), hidden (0x02) and archive
        // (0x20). For example 0x21 gives true, false, true; other bits, and the times in the
        // record, are not used.
        const std::uint32_t attributes = info.fileAttributes();
        storage_->SetFileAttributesW(KoviUtils::UnixPath(request.path()), (attributes & 0x01) != 0,
                                     (attributes & 0x02) != 0, (attributes & 0x20) != 0);
    }));
}
