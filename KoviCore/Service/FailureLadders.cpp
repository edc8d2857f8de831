/*
 * Translates exceptions into the result codes that COM callers see. Each ladder tests the
 * exception's dynamic type row by row and returns at the first match, with E_FAIL at the end. The
 * folder-link rows sit in one helper that both ladders call. CurrentFailureAsKoviException goes
 * the other way and makes a KoviException of whatever is being handled.
 */
#include "KoviCore/Service/FailureLadders.h"

#include "KoviCore/Local/SymbolicLink.h"
#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Service/KoviCoreLib.h"
#include "KoviCore/Session/DriveMapping.h"
#include "KoviCore/Session/SessionErrors.h"
#include "KoviCore/Storage/FileErrors.h"
#include "KoviCore/Storage/StorageErrors.h"

namespace KoviCom {

namespace {

// Matches E and the types derived from it. That is why order matters: a NoPassword tested against
// LoginInvalid first would come out as KOVI_E_LOGIN_INVALID.
template <class E>
bool is(const KoviException& failure)
{
    return dynamic_cast<const E*>(&failure) != nullptr;
}

// Rows shared by the session's and the folder-link object's ladders, in their order.
HRESULT symbolicLinkRow(const KoviException& failure)
{
    namespace L = Sync::ESymbolicLink;
    if (is<L::CreateFailed>(failure))
        return KOVI_E_SYMLINK_FAILED;
    if (is<L::LocalExist>(failure))
        return KOVI_E_SYMLINK_LOCALEXIST;
    if (is<L::RemoteExist>(failure))
        return KOVI_E_SYMLINK_REMOTEEXIST;
    if (is<L::NotExist>(failure))
        return KOVI_E_SYMLINK_NOTEXIST;
    if (is<L::BadPath>(failure))
        return KOVI_E_SYMLINK_BADPATH;
    // S_OK means that no row matched, not success; callers test with FAILED and go on to their
    // next row.
    return S_OK;
}

} // namespace

HRESULT SessionFailure(const KoviException& failure)
{
    namespace W = Sync::ERemoteStorageService;
    // NoUsername and NoPassword derive from LoginInvalid: they come first.
    if (is<W::NoUsername>(failure))
        return KOVI_E_NO_USERNAME;
    if (is<W::NoPassword>(failure))
        return KOVI_E_NO_PASSWORD;
    if (is<W::LoginInvalid>(failure))
        return KOVI_E_LOGIN_INVALID;
    if (is<W::AccountLocked>(failure))
        return KOVI_E_ACCOUNT_LOCKED;
    if (is<W::ServiceUnavailable>(failure))
        return KOVI_E_SERVICE_UNAVAILABLE;
    if (is<W::UpdateSoftware>(failure))
        return KOVI_E_UPDATE_SOFTWARE;
    if (is<W::PermissionDenied>(failure))
        return KOVI_E_PERMISSION_DENIED;
    // The session's and the web service's NoConnection are separate types that share one code.
    if (is<ESession::NoConnection>(failure))
        return KOVI_E_NO_CONNECTION;
    if (is<Sync::EStorage::PaymentRequired>(failure))
        return KOVI_E_PAYMENT_REQUIRED;
    if (is<W::NoConnection>(failure))
        return KOVI_E_NO_CONNECTION;
    if (is<W::Timeout>(failure))
        return KOVI_E_TIMEOUT;
    if (is<EDriveMapping::Exception>(failure))
        return KOVI_E_DRIVE_ERROR;
    if (const HRESULT link = symbolicLinkRow(failure); FAILED(link))
        return link;
    if (is<Sync::EFile::NotExists>(failure))
        return KOVI_E_FILE_NOTEXISTS;
    return E_FAIL;
}

HRESULT SymbolicLinkFailure(const KoviException& failure)
{
    if (const HRESULT link = symbolicLinkRow(failure); FAILED(link))
        return link;
    return E_FAIL;
}

KoviException CurrentFailureAsKoviException()
{
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type; with
        // none active, this would end the program through std::terminate.
        throw;
    } catch (const KoviException& e) {
        // Returned by value as the base type, so a derived type is lost and a ladder could no
        // longer recognize it.
        return e;
    } catch (const boost::system::system_error& e) {
        // Must stand before std::exception, from which system_error derives, or its own conversion
        // would never be used.
        return KoviException::fromSystemError(e);
    } catch (const std::exception& e) {
        return KoviException::fromStdException(e);
    } catch (const _com_error& e) {
        return KoviException(e.ErrorMessage(), 0);
    } catch (const CAtlException& e) {
        return KoviException(Platform::Com::ComErrorMessage(e.m_hr), e.m_hr);
    } catch (...) {
        return KoviException(L"Unexpected and unknown error, it is possible a logical error", 0);
    }
}

} // namespace KoviCom
