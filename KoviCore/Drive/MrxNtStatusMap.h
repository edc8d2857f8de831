#pragma once
// The one translation of the drive handlers' failures into NTSTATUS codes: the first family that
// matches gives the status. Failures of the system's own families are logged (as errors, through
// a site naming the operation); anything else answers STATUS_UNSUCCESSFUL without a word. A thread
// interruption is never translated: it ends the request.

#include <boost/thread/exceptions.hpp>

#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Logger.h"
#include "Platform/Win32/NtStatus.h"

namespace EMrxCallback {

// "MrxCallback exception raised"; the code is the status the catching operation reports.
struct Exception : KoviException {
    explicit Exception(NTSTATUS status);
};

} // namespace EMrxCallback

namespace MrxDetail {

inline NTSTATUS logged(const KoviException& e, const KoviUtils::CodeLocation& at, NTSTATUS status)
{
    e.log(KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), at));
    return status;
}

} // namespace MrxDetail

// Runs body and answers STATUS_SUCCESS, or the status its failure maps to.
template <class Body>
NTSTATUS MrxNtStatusMap(const KoviUtils::CodeLocation& at, Body&& body)
{
    using MrxDetail::logged;
    try {
        body();
        return STATUS_SUCCESS;
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const Sync::EFile::Locked& e) {
        return logged(e, at, STATUS_FILE_LOCK_CONFLICT);
    } catch (const Sync::EFile::NoParent& e) {
        return logged(e, at, STATUS_OBJECT_NAME_NOT_FOUND);
    } catch (const Sync::EStorage::AccessDenied& e) {
        return logged(e, at, STATUS_ACCESS_DENIED);
    } catch (const Sync::EStorage::Exists& e) {
        return logged(e, at, STATUS_OBJECT_NAME_COLLISION);
    } catch (const Sync::EStorage::NotExists& e) {
        return logged(e, at, STATUS_OBJECT_NAME_NOT_FOUND);
    } catch (const Sync::EStorage::NotEmpty& e) {
        return logged(e, at, STATUS_DIRECTORY_NOT_EMPTY);
    } catch (const Sync::EStorage::FileLocked& e) {
        return logged(e, at, STATUS_FILE_LOCK_CONFLICT);
    } catch (const Sync::EStorage::NoSpace& e) {
        return logged(e, at, STATUS_DISK_FULL);
    } catch (const Sync::EStorage::FileNotOpen& e) {
        return logged(e, at, STATUS_INVALID_HANDLE);
    } catch (const Sync::EStorage::TimedOut& e) {
        return logged(e, at, STATUS_TRANSACTION_TIMED_OUT);
    } catch (const Sync::EStorage::DifferentDrive& e) {
        return logged(e, at, STATUS_NOT_SAME_DEVICE);
    } catch (const EMrxCallback::Exception& e) {
        return logged(e, at, static_cast<NTSTATUS>(e.code));
    } catch (const KoviException& e) {
        return logged(e, at, STATUS_UNSUCCESSFUL);
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
}
