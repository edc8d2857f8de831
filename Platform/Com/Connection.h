#pragma once
// One connection between two processes, the same on both sides: the messages, the table of
// objects this side keeps for the peer (exports), the proxies of the peer's objects (imports)
// and the calls waiting for their replies.
//
// Threads: a reader thread per connection reads and checks every message. Replies go to the
// waiting caller; calls, creations and interface queries are posted to the apartment of the
// object (or class object) they address and run there; releases are handled on the reader.
// References to exported objects are taken by the thread that hands them out (or receives
// them back in a reply) and dropped on their apartment's thread, never on the reader: an
// object of an apartment counts its references on that thread.
//
// Locks: lock_ guards the tables and the waiting calls; writeLock_ serialises writes to the
// socket. No lock is held while a job runs or a caller waits, and lock_ is never taken under
// writeLock_ (the other order is allowed).

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Com/Apartment.h"
#include "Platform/Com/CallContext.h"
#include "Platform/Com/InterfaceInfo.h"
#include "Platform/Com/WireCodec.h"

namespace Platform::Com::Detail {

class RemoteObject;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes the connected socket and starts the reader. The peer's identity comes from the
    // socket.
    static std::shared_ptr<Connection> start(int socket, const CallerIdentity& peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const CallerIdentity& peer() const { return peer_; }
    bool isClosed() const;

    // Ends the connection now: what this side kept for the peer is let go (on their apartments'
    // threads), waiting callers fail with RPC_E_SERVER_UNAVAILABLE, the socket is shut.
    void close();

    // Outgoing messages; each waits for its reply (see CallTimeout).
    HRESULT call(std::uint64_t objectId, const InterfaceInfo& info, const MemberInfo& member,
                 std::vector<Variant>& ins, std::vector<Variant>& outs);
    HRESULT createInstance(REFCLSID clsid, REFIID iid, void** object);
    HRESULT queryInterface(std::uint64_t objectId, REFIID iid);
    // Sent when the last reference to a proxy goes.
    void releaseRemote(std::uint64_t objectId, std::uint32_t count);

    // The proxy's end: forgets the proxy unless a newer one took its id, and returns the
    // references to give back.
    std::uint32_t forgetImport(RemoteObject* proxy);

    // Lets go of what this connection kept of the object (CoDisconnectObject).
    void disconnectObject(IUnknown* identity);
    // Lets go of every object of the apartment, on the calling thread (the apartment's, as it
    // closes).
    void disconnectApartment(const Apartment* apartment);

    // Every open connection of the process.
    static std::vector<std::shared_ptr<Connection>> all();
    // Waits until no reader thread runs, at most the time given; true when none is left.
    static bool waitForReaders(DWORD milliseconds);

private:
    struct Export {
        ComPtr<IUnknown> object;
        std::shared_ptr<Apartment> apartment;
        std::uint64_t references = 0;
    };
    struct PendingCall {
        bool done = false;
        HRESULT result = S_OK;
        std::string reply;
        std::size_t valuesAt = 0;
        std::uint32_t count = 0;
        std::shared_ptr<Apartment> waiter;
    };
    class Objects;
    friend class Objects;

    Connection(int socket, const CallerIdentity& peer);

    void readLoop();
    void handle(std::string message);
    void onClosed();

    bool send(const Wire::Writer& message);
    HRESULT request(Wire::Writer& message, std::uint64_t callId, const std::shared_ptr<PendingCall>& pending);
    std::uint64_t newCallId();

    void runCall(const std::string& message, const Wire::Message& header);
    void runCreate(const Wire::Message& header);
    void runQuery(const Wire::Message& header);
    void reply(std::uint64_t callId, HRESULT result, const std::vector<Variant>& values,
               const std::vector<const ParamInfo*>& params);
    // Gives back references of the peer's (count of them, for an object this side keeps).
    void releaseExport(std::uint64_t id, std::uint32_t count);
    // Drops the objects a message that was not delivered handed over.
    void discard(const std::string& message, const Wire::Message& header);

    bool takeIncoming();
    void finishIncoming();

    static void releaseOnApartment(ComPtr<IUnknown> object, const std::shared_ptr<Apartment>& apartment);

    int socket_;
    const CallerIdentity peer_;

    mutable std::mutex lock_;
    std::condition_variable incomingRoom_;
    std::condition_variable replied_;
    bool closed_ = false;
    std::map<std::uint64_t, Export> exports_;
    std::unordered_map<IUnknown*, std::uint64_t> exportIds_;
    std::uint64_t lastExportId_ = 0;
    std::unordered_map<std::uint64_t, RemoteObject*> imports_;
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> pending_;
    std::uint64_t lastCallId_ = 0;
    std::size_t incoming_ = 0;

    std::mutex writeLock_;
};

} // namespace Platform::Com::Detail
