// The session object's sign-in and connection properties: LoggedIn makes or drops the user's core
// session (no network work), Online and Syncing take it online and synchronising, and the getters
// report its state. Every member runs in the object's frame (KoviSessionFrame.h).

#include "KoviCore/Service/KoviSessionFrame.h"

#include <boost/thread/exceptions.hpp>

#include "KoviCore/Session/Session.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Logger.h"

namespace {

VARIANT_BOOL automation(bool value)
{
    return value ? VARIANT_TRUE : VARIANT_FALSE;
}

KoviUtils::LogSite here(const KoviUtils::CodeLocation& at)
{
    return KoviUtils::LogSite(&KoviUtils::DebugLogger::instance(), at);
}

} // namespace

HRESULT CKoviSession::get_LoggedIn(VARIANT_BOOL* value)
{
    return frame(KOVI_HERE, [&] {
        if (!value)
            return E_POINTER;
        *value = automation(static_cast<bool>(session_));
        return S_OK;
    });
}

HRESULT CKoviSession::put_LoggedIn(VARIANT_BOOL value)
{
    return frame(KOVI_HERE, [&] {
        // The old core session goes first (it reports SS_NO_SESSION and frees the drive letter),
        // so that the new one can take the letter.
        session_.reset();
        if (!value)
            return S_OK;

        try {
            session_ = Session::New(windowsUser_, localRoot_.file_string(), username_, password_, webServiceUrl_,
                                    clientId_);
            // The session is owned by this object and destroyed before it (FinalRelease, the
            // teardown), so the handlers never outlive what they call.
            session_->connectSessionStatus([this](Session::SessionStatus status) { onSessionStatus(status); });
            session_->connectUpdateStorageProgress(
                [this](const Sync::Actions::ProgressData& data) { onUpdateStorageProgress(data); });
            session_->connectLocalStateChanged(
                [this](const Sync::Actions::StateUpdateData& data) { onLocalStateChanged(data); });
            session_->connectSymbolicLinkChanged([this] { onSymbolicLinkChanged(); });
        } catch (const KoviException& e) {
            // Half made is not logged in.
            e.log(here(KOVI_HERE));
            session_.reset();
            throw;
        }

        // The drive letter is a convenience: signing in works without it.
        try {
            session_->mapDrive(shareDrive_, shareLabel_, shareIcon_);
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
            KoviCom::CurrentFailureAsKoviException().log(here(KOVI_HERE));
        }
        return S_OK;
    });
}

HRESULT CKoviSession::get_Online(VARIANT_BOOL* value)
{
    return frame(KOVI_HERE, [&] {
        if (!value)
            return E_POINTER;
        *value = VARIANT_FALSE;
        if (session_)
            *value = automation(session_->online());
        return S_OK;
    });
}

HRESULT CKoviSession::put_Online(VARIANT_BOOL value)
{
    return sessionFrame(KOVI_HERE, [&] {
        // Written first and kept after a failure: the session's check thread then keeps trying.
        session_->wantOnline = value != 0;
        session_->online(value != 0);
        return S_OK;
    });
}

HRESULT CKoviSession::get_Syncing(VARIANT_BOOL* value)
{
    return frame(KOVI_HERE, [&] {
        if (!value)
            return E_POINTER;
        *value = VARIANT_FALSE;
        if (session_) {
            const boost::shared_ptr<Sync::SynchronizationService> sync = session_->syncService();
            *value = automation(sync && sync->started());
        }
        return S_OK;
    });
}

HRESULT CKoviSession::put_Syncing(VARIANT_BOOL value)
{
    return sessionFrame(KOVI_HERE, [&] {
        session_->setSyncing(value != 0);
        return S_OK;
    });
}

HRESULT CKoviSession::get_WantOnline(VARIANT_BOOL* value)
{
    return frame(KOVI_HERE, [&] {
        if (!value)
            return E_POINTER;
        *value = VARIANT_FALSE;
        if (session_)
            *value = automation(session_->wantOnline.load());
        return S_OK;
    });
}
