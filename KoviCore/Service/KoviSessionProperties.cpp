// The session object's account, share and status properties: the values a client sets before it
// signs in (service address, local root, user name, password, drive letter, label, icon), what it
// reads back from the core session (user id, token, client parameters, status, rates), the free
// drive letters and whether the service answers. Every member runs in the object's frame
// (KoviSessionFrame.h); the stored values need no lock, since every call arrives on the service
// thread.

#include "KoviCore/Service/KoviSessionFrame.h"

#include <algorithm>
#include <limits>

#include "KoviCore/Remote/InternetCheckConnection.h"
#include "KoviCore/Session/DriveMapping.h"
#include "KoviCore/Session/Session.h"

namespace {

// One attempt at the service's port, bounded so that the service thread is not held long.
constexpr std::uint32_t NetworkCheckTimeout = 5000;

template <class Value>
HRESULT give(Value* out, Value value)
{
    if (!out)
        return E_POINTER;
    *out = std::move(value);
    return S_OK;
}

// A rate in bytes per second as the interface's signed 32-bit value.
LONG clampRate(std::uint64_t rate)
{
    return static_cast<LONG>(std::min<std::uint64_t>(rate, std::numeric_limits<LONG>::max()));
}

} // namespace

// ---- account ------------------------------------------------------------------------------------

HRESULT CKoviSession::get_WebServiceUrl(BSTR* url)
{
    return frame(KOVI_HERE, [&] { return give(url, webServiceUrl_); });
}

// Stored only: the address reaches the core when signing in makes the next core session. It is
// not checked here, because it is not trusted anywhere either: the machine's client parameters
// come only from the machine's own address (get_ClientParam).
HRESULT CKoviSession::put_WebServiceUrl(BSTR url)
{
    return frame(KOVI_HERE, [&]() -> HRESULT {
        if (url.empty())
            return S_FALSE;
        webServiceUrl_ = url;
        return S_OK;
    });
}

HRESULT CKoviSession::get_LocalRoot(BSTR* path)
{
    return frame(KOVI_HERE, [&] { return give(path, localRoot_.file_string()); });
}

HRESULT CKoviSession::put_LocalRoot(BSTR path)
{
    return frame(KOVI_HERE, [&] {
        localRoot_.assign(path);
        return S_OK;
    });
}

HRESULT CKoviSession::get_Username(BSTR* name)
{
    return frame(KOVI_HERE, [&] { return give(name, username_); });
}

HRESULT CKoviSession::put_Username(BSTR name)
{
    return frame(KOVI_HERE, [&] {
        username_ = name;
        return S_OK;
    });
}

// The password is kept for the next sign-in only: no member gives it back and nothing logs it.
HRESULT CKoviSession::put_Password(BSTR password)
{
    return frame(KOVI_HERE, [&] {
        password_ = password;
        return S_OK;
    });
}

HRESULT CKoviSession::get_UserId(BSTR* id)
{
    return sessionFrame(KOVI_HERE, [&] { return give(id, session_->userId()); });
}

// The owner check of the frame (admit) keeps the token to its owner and root.
HRESULT CKoviSession::get_AuthToken(BSTR* token)
{
    return sessionFrame(KOVI_HERE, [&] { return give(token, session_->authToken()); });
}

// The machine's parameters (one table for the whole process, cached in the machine's registry,
// from which every user's clients take update, home and help addresses) are filled only from the
// machine's own service address (Session::isMachineParamsSource). An address this client set
// itself is asked anonymously too, but its answer stays in this object, before the machine's
// values. With a core session, the session's own table comes first: it holds what the service
// answered the signed-in user.
HRESULT CKoviSession::get_ClientParam(ClientParamType key, BSTR* value)
{
    return frame(KOVI_HERE, [&]() -> HRESULT {
        if (!value)
            return E_POINTER;
        const auto type = static_cast<Session::ClientParamType>(key);
        if (session_)
            return give(value, session_->clientParam(type));

        Session::loadMachineClientParams(webServiceUrl_);
        if (!webServiceUrl_.empty() && !Session::isMachineParamsSource(webServiceUrl_)) {
            if (callerParamsUrl_ != webServiceUrl_ || callerParams_.empty()) {
                callerParams_.clear();
                for (auto& [name, text] : Session::fetchClientParams(webServiceUrl_))
                    callerParams_[name] = std::move(text);
                callerParamsUrl_ = webServiceUrl_;
            }
            if (auto found = callerParams_.find(key); found != callerParams_.end())
                return give(value, found->second);
        }
        return give(value, Session::clientParamGlobal(type));
    });
}

// ---- drive --------------------------------------------------------------------------------------

HRESULT CKoviSession::get_AvailableDrives(SAFEARRAY* drives)
{
    return frame(KOVI_HERE, [&]() -> HRESULT {
        if (!drives)
            return E_POINTER;
        *drives = SAFEARRAY::FromStrings(DriveMapping::availableDrives());
        return S_OK;
    });
}

HRESULT CKoviSession::get_ShareDrive(BSTR* drive)
{
    return frame(KOVI_HERE, [&] { return give(drive, shareDrive_ ? std::wstring{shareDrive_, L':'} : std::wstring()); });
}

HRESULT CKoviSession::put_ShareDrive(BSTR value)
{
    return frame(KOVI_HERE, [&] { return storeShareDrive(value); });
}

HRESULT CKoviSession::storeShareDrive(const std::wstring& value)
{
    if (value.empty())
        return E_FAIL;
    wchar_t letter = value.front();
    if (letter >= L'a' && letter <= L'z')
        letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z')
        return E_INVALIDARG;
    shareDrive_ = letter;
    remapDrive();
    return S_OK;
}

// A core session serves a new letter, label or icon at once, also an unchanged one; a failed
// mapping leaves the value stored and the drive unmapped (the old mapping is gone), and reaches
// the ladder.
void CKoviSession::remapDrive()
{
    if (session_)
        session_->mapDrive(shareDrive_, shareLabel_, shareIcon_);
}

HRESULT CKoviSession::get_ShareLabel(BSTR* label)
{
    return frame(KOVI_HERE, [&] { return give(label, shareLabel_); });
}

HRESULT CKoviSession::put_ShareLabel(BSTR label)
{
    return frame(KOVI_HERE, [&] {
        shareLabel_ = label;
        remapDrive();
        return S_OK;
    });
}

HRESULT CKoviSession::get_ShareIcon(BSTR* icon)
{
    return frame(KOVI_HERE, [&] { return give(icon, shareIcon_); });
}

HRESULT CKoviSession::put_ShareIcon(BSTR icon)
{
    return frame(KOVI_HERE, [&] {
        shareIcon_ = icon;
        remapDrive();
        return S_OK;
    });
}

// ---- status -------------------------------------------------------------------------------------

// Without a core session the user is not logged in: the tray reads this at its start, and a
// value left unwritten would be whatever its variable held.
HRESULT CKoviSession::get_Status(SessionStatus* status)
{
    return frame(KOVI_HERE, [&] {
        return give(status, session_ ? static_cast<SessionStatus>(session_->status.load()) : SS_NOTLOGGEDIN);
    });
}

// The meters are the calling user's, not this object's: they count every transfer of that user.
HRESULT CKoviSession::get_UploadTxfrRate(LONG* bytesPerSecond)
{
    return sessionFrame(KOVI_HERE, [&] { return give(bytesPerSecond, clampRate(session_->uploadTxfrRate())); });
}

HRESULT CKoviSession::get_DownloadTxfrRate(LONG* bytesPerSecond)
{
    return sessionFrame(KOVI_HERE, [&] { return give(bytesPerSecond, clampRate(session_->downloadTxfrRate())); });
}

// One connection attempt to the service's host and port, without the proxy; works offline and
// without a core session. An address that cannot be split fails through the ladder.
HRESULT CKoviSession::get_NetworkAvailable(VARIANT_BOOL* available)
{
    return frame(KOVI_HERE, [&]() -> HRESULT {
        if (!available)
            return E_POINTER;
        std::wstring scheme;
        std::wstring host;
        std::uint16_t port = 0;
        crackUrl(webServiceUrl_, scheme, host, port);
        *available = checkConnection(host, port, 1, NetworkCheckTimeout) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}
