// The session object's events: the core session's notifications passed on to the clients' sinks.

#include "KoviCore/Service/KoviSession.h"

#include "KoviCore/Sync/ProgressData.h"

void CKoviSession::onSessionStatus(std::int32_t) {}

void CKoviSession::onUpdateStorageProgress(const Sync::Actions::ProgressData&) {}

void CKoviSession::onLocalStateChanged(const Sync::Actions::StateUpdateData&) {}

void CKoviSession::onSymbolicLinkChanged() {}

void CKoviSession::pruneSinks() {}
