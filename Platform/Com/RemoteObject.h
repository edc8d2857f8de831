#pragma once
// The proxy manager of one object of the peer: the object's identity and reference count in
// this process. It hands out one face per interface (made from the interface's description)
// and sends their calls over its connection. It holds the references the peer handed over
// for it and gives them back in one release message when its own count reaches 0.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Com/Proxy.h"

namespace Platform::Com::Detail {

class Connection;

// Asked of an object to learn whether it is a proxy, and of which connection.
inline constexpr IID IID_RemoteObject = {0x3C0C2F51, 0x0B6A, 0x4E0E, {0x9D, 0x3E, 0x52, 0x6B, 0x1F, 0x0A, 0x77, 0x10}};

class RemoteObject final : public ProxyOwner {
public:
    RemoteObject(std::weak_ptr<Connection> connection, std::uint64_t id);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Call(const InterfaceInfo& info, const MemberInfo& member, std::vector<Variant>& ins,
                 std::vector<Variant>& outs) override;

    // A reference unless the count has already reached 0 (the proxy is on its way out).
    bool tryAddRef();
    // An interface the object is known to have (it was handed over for it).
    void addKnown(const IID& iid);

    std::uint64_t id() const { return id_; }
    const std::weak_ptr<Connection>& connection() const { return connection_; }

    // The peer's references this proxy holds; guarded by the connection's lock.
    std::uint32_t remoteReferences = 0;

private:
    ~RemoteObject();
    HRESULT faceFor(const IID& iid, void** object);

    const std::weak_ptr<Connection> connection_;
    const std::uint64_t id_;
    std::atomic<ULONG> count_{1};
    std::mutex lock_;
    std::vector<IID> known_;
    std::map<IID, std::unique_ptr<ProxyFaceBase>> faces_;
};

} // namespace Platform::Com::Detail
