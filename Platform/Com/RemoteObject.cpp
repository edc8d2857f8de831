/*
 * Acts in this process for one object of the peer: local users share its count, QueryInterface
 * finds or makes a face, and Call forwards through the connection. Interfaces in known_ are
 * answered without the peer; for others the peer is asked, and a success is recorded before the
 * face is made. The connection is held weakly and locked for each use, so remote steps fail with
 * RPC_E_SERVER_UNAVAILABLE once it is gone.
 */
#include "Platform/Com/RemoteObject.h"

#include "Platform/Com/ComErrors.h"
#include "Platform/Com/Connection.h"

#include <algorithm>

namespace Platform::Com::Detail {

RemoteObject::RemoteObject(std::weak_ptr<Connection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id)
{
}

RemoteObject::~RemoteObject() = default;

ULONG RemoteObject::AddRef()
{
    return count_.fetch_add(1) + 1;
}

// For code that reaches the object without owning a reference: a plain AddRef could raise 0 to 1
// while Release is deleting. A failed exchange reloads count, so the loop sees a 0 set by another
// thread and gives up.
bool RemoteObject::tryAddRef()
{
    ULONG count = count_.load();
    while (count != 0)
        if (count_.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

ULONG RemoteObject::Release()
{
    const ULONG count = count_.fetch_sub(1) - 1;
    // From here only the local count may be read: another thread's Release may already have
    // deleted this.
    if (count != 0)
        return count;
    if (std::shared_ptr<Connection> connection = connection_.lock()) {
        const std::uint32_t references = connection->forgetImport(this);
        if (references)
            connection->releaseRemote(id_, references);
    }
    delete this;
    return 0;
}

void RemoteObject::addKnown(const IID& iid)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (std::find(known_.begin(), known_.end(), iid) == known_.end())
        known_.push_back(iid);
}

HRESULT RemoteObject::faceFor(const IID& iid, void** object)
{
    std::lock_guard<std::mutex> guard(lock_);
    // operator[] inserts an empty slot, which is erased again below if no proxy can be made.
    auto& face = faces_[iid];
    if (!face) {
        // Only described interfaces have proxies; an object known only as IDispatch has none.
        const InterfaceInfo* info = FindInterface(iid);
        if (!info || !info->makeProxy) {
            faces_.erase(iid);
            return E_NOINTERFACE;
        }
        face = info->makeProxy(*this);
    }
    // Counted on this object, which owns the face, so the face lives as long as the reference.
    AddRef();
    *object = face->face();
    return S_OK;
}

HRESULT RemoteObject::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_RemoteObject) {
        AddRef();
        *object = static_cast<ProxyOwner*>(this);
        return S_OK;
    }
    std::vector<IID> known;
    {
        // Copied because faceFor takes lock_ itself, and one thread must not lock a std::mutex
        // twice.
        std::lock_guard<std::mutex> guard(lock_);
        known = known_;
    }
    if (std::find(known.begin(), known.end(), iid) != known.end())
        return faceFor(iid, object);
    if (iid == IID_IDispatch) {
        // A described dual interface of the object is its IDispatch.
        for (const IID& have : known) {
            const InterfaceInfo* info = FindInterface(have);
            if (info && info->dispatch)
                return faceFor(have, object);
        }
    }
    // Not known yet: ask the object.
    std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection)
        return RPC_E_SERVER_UNAVAILABLE;
    const HRESULT hr = connection->queryInterface(id_, iid);
    if (FAILED(hr))
        return hr;
    addKnown(iid);
    return faceFor(iid, object);
}

HRESULT RemoteObject::Call(const InterfaceInfo& info, const MemberInfo& member, std::vector<Variant>& ins,
                           std::vector<Variant>& outs)
{
    std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection)
        return RPC_E_SERVER_UNAVAILABLE;
    return connection->call(id_, info, member, ins, outs);
}

} // namespace Platform::Com::Detail
