#include "KoviCore/Session/Session.h"

#include "KoviCore/Cache/CachedStorage.h"
#include "KoviCore/Sync/SynchronizationService.h"
#include "KoviUtility/Messager.h"

void Session::setStatus(SessionStatus value)
{
    status = value;
    const boost::weak_ptr<Session> self = weak_from_this();
    KoviUtils::postToMessager(messager, [self, value] {
        if (const boost::shared_ptr<Session> session = self.lock())
            session->notifyStatus(value);
    });
}

void Session::notifyStatus(SessionStatus value)
{
    boost::recursive_mutex::scoped_lock lock(callbackLock);
    status = value;
    if (sessionStatusHandler)
        sessionStatusHandler(value);
}

bool Session::haltedStatus() const
{
    // The engine's reports reach the session through its message queue: those posted before a
    // halt stopped the engine arrive after the halt's status, and while the engine stays stopped
    // they must not replace it.
    const SessionStatus current = status;
    return (current == SS_PAYMENT_REQUIRED || current == SS_NO_SPACE) && !syncService_->running();
}

void Session::onLoading()
{
    if (haltedStatus())
        return;
    notifyStatus(SS_LOADING);
}

void Session::onLoaded()
{
    if (!online_)
        notifyStatus(SS_OFFLINE);
}

void Session::onSyncing()
{
    if (haltedStatus())
        return;
    notifyStatus(SS_SYNCING);
}

void Session::onSynced()
{
    if (haltedStatus())
        return;
    uploadLogs(false);
    notifyStatus(SS_SYNCED);
    resetProgress();
}

void Session::onStopped()
{
    const SessionStatus current = status;
    if (online_ && current != SS_PAYMENT_REQUIRED && current != SS_NO_SPACE)
        notifyStatus(SS_PAUSED);
}

void Session::onPaymentRequired()
{
    halt();
    notifyStatus(SS_PAYMENT_REQUIRED);
}

void Session::onNoSpace()
{
    halt();
    notifyStatus(SS_NO_SPACE);
}

void Session::halt()
{
    // The session stays online and keeps its check thread; synchronisation waits until it is
    // asked for again.
    syncService_->tasks().interruptAll();
    remoteStorageService_->clearSpaceFigures();
    cachedStorage_->setOnline(false);
    syncService_->stop();
}
