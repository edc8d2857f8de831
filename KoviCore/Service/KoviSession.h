#pragma once
// CKoviSession: the session object, one per user of the machine. Every client process of a user
// (tray, file-manager extension, ...) that creates KoviSession gets the same object; it is the door
// to that user's core Session, which it holds while the user is logged in.
//
// Instances are kept in a process-wide map keyed by the uid of the caller (the peer credentials of
// the socket; for a caller in this process, the user its thread acts as). The user's name is kept
// for display and for building the core session only: two accounts that share a name on
// different systems of a directory are still two users here.
//
// Only the owner may use an object: a call from any other uid than the owner's or root's is
// refused with E_ACCESSDENIED before anything else runs. The object claims no safety for
// untrusted callers.
//
// Threads. Calls arrive on the service thread (the apartment that registered the class object);
// the map and its lock are the only state that other threads may touch (creation and the last
// release lock it). The lock is recursive: releasing a map entry while holding it runs Release
// again, which locks it again.
//
// Lifetime. The last client release leaves only the map's reference; the object then removes its
// entry and is destroyed, and the next creation builds a fresh one. At service stop
// clearSessions empties the map and tears every object down once: its core session is destroyed
// as its user, its clients are told, it is cut off from other processes and every later call
// fails with RPC_E_DISCONNECTED. It is destroyed when the last reference still held in this
// process goes, never under a holder's feet.
//
// Members run in the frame of ComCallFrame.h with the session's ladder (FailureLadders.h); the
// members that need the core session answer KOVI_E_NO_SESSION first while there is none.

#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>

#include "KoviCore/Service/KoviCoreLib.h"
#include "KoviCore/Service/KoviSessionEvents.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/UserHelpers.h"

class Session;
class CKoviSessionFactory;
namespace Sync::Actions {
struct ProgressData;
struct StateUpdateData;
} // namespace Sync::Actions

class CKoviSession : public Platform::Com::ObjectBase<CKoviSession, Platform::Com::DispatchImpl<IKoviSession>,
                                                      IConnectionPointContainer> {
public:
    using Factory = CKoviSessionFactory;

    // Runs inside a creation call, acting as the caller: keeps the caller's token (the teardown
    // paths act as the owner with it, having no caller). owner is the caller's uid.
    explicit CKoviSession(uid_t owner);
    ~CKoviSession() override;

    // The calling client's object, made on first use. Throws CAtlException with the creation's
    // result when the object cannot be made (FinalConstruct's failure included) and
    // KoviException when the caller cannot be impersonated.
    static Platform::Com::ComPtr<IKoviSession> Instance();
    // Service stop: tears every object down once; throws nothing.
    static void clearSessions();

    HRESULT FinalConstruct();
    ULONG Release() override;
    void FinalRelease();

    KOVI_IKOVISESSION_MEMBERS(COM_OVERRIDE_MEMBER)
    // The one connection point, for IKoviSessionEvents (KoviSessionEvents.h).
    COM_ICONNECTIONPOINTCONTAINER_MEMBERS(COM_OVERRIDE_MEMBER)

    // The uid whose object this is, the name of that user, the machine's client identifier and
    // the stored drive letter (0: none).
    uid_t ownerUid() const { return ownerUid_; }
    const std::wstring& windowsUser() const { return windowsUser_; }
    const std::wstring& clientId() const { return clientId_; }
    wchar_t shareDrive() const { return shareDrive_; }
    bool hasSession() const { return static_cast<bool>(session_); }

    // How long the service-stop teardown serves messages after telling the clients (ms); 2000
    // unless tests shorten it.
    static void setShutdownPumpTime(DWORD milliseconds);
    // The core session's notifications, connected to it when signing in makes it; each fires its
    // event to the sinks that want it. The status and the progress arrive on the service thread,
    // the other two on the thread that made the change; a notification that arrives on another
    // thread than the object's is posted to the object's thread and fired there.
    void onSessionStatus(std::int32_t status);
    void onUpdateStorageProgress(const Sync::Actions::ProgressData& data);
    void onLocalStateChanged(const Sync::Actions::StateUpdateData& data);
    void onSymbolicLinkChanged();
    // Drops the sinks whose process has gone (after a fire that failed).
    void pruneSinks();
    // The connection point, for tests that fire directly.
    CProxyIKoviSessionEvents<CKoviSession>& eventsForTesting() { return events_; }

    // For tests: the number of objects in the map.
    static std::size_t instanceCountForTesting();
    // For tests: gives the object a core session as signing in would (without its events).
    void attachSessionForTesting(boost::shared_ptr<Session> session);
    // For tests: clears the process-wide shutdown flag after clearSessions.
    static void resetShutdownForTesting();

private:
    friend class CProxyIKoviSessionEvents<CKoviSession>;

    // The members' frame (KoviSessionFrame.h): refusal of other users and of calls after the
    // teardown, then KoviCom::CallFrame with the session's ladder. sessionFrame: KOVI_E_NO_SESSION
    // while there is no core session; clearOut runs first in that case (for the members that
    // clear their out value before answering).
    template <class Body>
    HRESULT frame(const KoviUtils::CodeLocation& member, Body&& body);
    template <class Body, class ClearOut>
    HRESULT sessionFrame(const KoviUtils::CodeLocation& member, ClearOut&& clearOut, Body&& body);
    template <class Body>
    HRESULT sessionFrame(const KoviUtils::CodeLocation& member, Body&& body);
    // E_ACCESSDENIED for a caller other than the owner or root, RPC_E_DISCONNECTED after the
    // teardown; S_OK otherwise.
    HRESULT admit() const;

    // The drive letter rule of put_ShareDrive, without the frame (construction runs it inside its
    // own frame).
    HRESULT storeShareDrive(const std::wstring& value);
    // Maps the stored letter, label and icon again when there is a core session.
    void remapDrive();
    // The service-stop teardown (once).
    void serviceStopTeardown();
    // Tells the clients that want session events that the service stops; prunes when that fails.
    void fireServiceShutdown();
    // Runs a notification's fire on the object's thread.
    template <class Fire>
    void fireOnObjectThread(Fire fire);

    const uid_t ownerUid_;
    std::wstring windowsUser_;
    boost::shared_ptr<Session> session_;
    KoviUtils::WindowsPath localRoot_;
    std::wstring username_;
    std::wstring password_;
    std::wstring webServiceUrl_;
    wchar_t shareDrive_ = 0;
    std::wstring shareLabel_;
    std::wstring shareIcon_;
    std::wstring clientId_;
    // Client parameters that the service at a client-chosen address gave this object, and that
    // address; kept here only, never in the machine's parameters (see get_ClientParam).
    std::map<LONG, std::wstring> callerParams_;
    std::wstring callerParamsUrl_;
    bool shutdownDone_ = false;
    // Set at the end of the service-stop teardown: every later call is refused.
    std::atomic<bool> disconnected_{false};
    KoviUtils::ScopedHandle userToken_;
    // Last: its sinks go before the rest of the object.
    CProxyIKoviSessionEvents<CKoviSession> events_{*this};
};
