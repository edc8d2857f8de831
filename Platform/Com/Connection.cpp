/*
 * Carries object calls in both directions over one socket to a peer process. A reader thread cuts
 * the stream into length-prefixed messages, completes waiting callers with the replies, and posts
 * calls, queries and creations to the apartment that must run them. Objects cross as ids: exports_
 * holds this side's objects with the references the peer has on them, imports_ finds the proxy for
 * a peer's id. lock_ guards these tables and the pending calls, writeLock_ the writing of frames.
 * When the stream ends, onClosed fails the pending calls and lets go of the exports.
 */
#include "Platform/Com/Connection.h"

#include "Platform/Com/ClassFactory.h"
#include "Platform/Com/ComErrors.h"
#include "Platform/Com/LocalServer.h"
#include "Platform/Com/RemoteObject.h"
#include "Platform/Debug/DebugOutput.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

namespace Platform::Com::Detail {

namespace {

// Calls of one peer queued for apartments at most; the reader waits for room beyond.
constexpr std::size_t MaxQueuedCalls = 1024;

// State shared by the connections of the process, guarded by its own lock. The list holds weak
// pointers so that it keeps no connection alive; the reader thread of each one does that. The
// readers count lets waitForReaders see when the last loop has ended.
struct Connections {
    std::mutex lock;
    std::vector<std::weak_ptr<Connection>> open;
    std::condition_variable readersEnded;
    std::size_t readers = 0;
    // Apartments whose closing disconnects their objects.
    std::set<const Apartment*> watched;
};

Connections& connections()
{
    // Never destroyed: reader threads may outlive main.
    static Connections* instance = new Connections;
    return *instance;
}

void trace(const char* text)
{
    OutputDebugStringA(text);
}

// At the close of an apartment that has handed objects out, every connection lets go of them.
void watchApartment(const std::shared_ptr<Apartment>& apartment)
{
    Connections& all = connections();
    {
        std::lock_guard<std::mutex> guard(all.lock);
        // One close job per apartment is enough, however many objects it hands out; a second
        // insert of the same pointer reports false and ends here.
        if (!all.watched.insert(apartment.get()).second)
            return;
    }
    const Apartment* key = apartment.get();
    // The job captures the bare pointer: a shared one would make the apartment own itself through
    // its job list. The pointer is only compared, not followed.
    apartment->onClose([key] {
        for (const std::shared_ptr<Connection>& connection : Connection::all())
            connection->disconnectApartment(key);
        Connections& all = connections();
        std::lock_guard<std::mutex> guard(all.lock);
        // Forgotten at the close, so that a later apartment allocated at the same address is
        // watched anew.
        all.watched.erase(key);
    });
}

// The described dual interface that is the object's IDispatch, so that the peer gets a typed
// proxy for it; IID_IDispatch when no description matches.
IID dispatchInterfaceOf(IUnknown* object)
{
    ComPtr<IDispatch> dispatch;
    if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.GetAddressOf()))))
        AtlThrow(E_NOINTERFACE);
    // An object with several dual interfaces answers IDispatch with just one of them. If it has A
    // and B and its IDispatch is B's, the pointer for A differs from the dispatch pointer and the
    // one for B equals it, so B's identifier is sent.
    for (const InterfaceInfo* info : RegisteredInterfaces()) {
        if (!info->dispatch)
            continue;
        void* face = nullptr;
        if (FAILED(object->QueryInterface(info->iid, &face)))
            continue;
        // Only the address matters, so the reference is returned at once; dispatch still keeps the
        // object alive during the comparison.
        static_cast<IUnknown*>(face)->Release();
        if (face == static_cast<void*>(dispatch.Get()))
            return info->iid;
    }
    return IID_IDispatch;
}

} // namespace

// Turns the objects of one message into references and back.
class Connection::Objects : public Wire::ObjectMarshaller {
public:
    enum Mode {
        // References are made and resolved.
        Live,
        // The message goes undelivered: the peer's objects in it are given back at once.
        Discard,
    };

    Objects(Connection& connection, Mode mode) : connection_(connection), mode_(mode) {}

    // Each call adds one reference for the peer, which gives it back with a release message. An
    // object already exported keeps its id and its first apartment; only the count grows. An
    // object of the peer's own goes back by its id without any count.
    Wire::ObjectRef exportObject(IUnknown* object, const IID& iid) override
    {
        ComPtr<IUnknown> proxy;
        if (SUCCEEDED(object->QueryInterface(IID_RemoteObject, reinterpret_cast<void**>(proxy.GetAddressOf())))) {
            auto* remote = static_cast<RemoteObject*>(static_cast<ProxyOwner*>(proxy.Get()));
            // A proxy of this very connection goes back as the peer's own object.
            if (remote->connection().lock().get() == &connection_)
                return Wire::ObjectRef{Wire::ObjectRef::ReceiverObject, remote->id(), iid};
        }
        const IID sent = iid == IID_IDispatch ? dispatchInterfaceOf(object) : iid;
        // The identity pointer is the key, so one object sent through two different interfaces
        // gets a single id with two references instead of two ids.
        ComPtr<IUnknown> identity = IdentityOf(object);
        if (!identity)
            AtlThrow(E_NOINTERFACE);
        std::shared_ptr<Apartment> apartment = Apartment::forCallingThread();
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> guard(connection_.lock_);
            // Checked under the same lock that onClosed takes to empty the table; an export added
            // after that would have nobody left to release it.
            if (connection_.closed_)
                AtlThrow(RPC_E_SERVER_UNAVAILABLE);
            auto found = connection_.exportIds_.find(identity.Get());
            if (found != connection_.exportIds_.end()) {
                id = found->second;
            } else {
                id = ++connection_.lastExportId_;
                connection_.exportIds_[identity.Get()] = id;
                connection_.exports_[id] = Export{identity, apartment, 0};
            }
            ++connection_.exports_[id].references;
        }
        watchApartment(apartment);
        // One entry per reference, not per object: an object sent twice in a message appears
        // twice, and rollback takes back both.
        exported_.push_back(id);
        return Wire::ObjectRef{Wire::ObjectRef::SenderObject, id, sent};
    }

    // A ReceiverObject is one of this side's own exports coming home and is looked up by id.
    // Otherwise the id belongs to the peer, and the result is a proxy, shared by all messages that
    // name the id while it lives. Throws CAtlException when the object is gone or lacks the
    // interface.
    ComPtr<IUnknown> importObject(const Wire::ObjectRef& ref) override
    {
        if (ref.kind == Wire::ObjectRef::ReceiverObject) {
            // The peer added no reference when it sent back our own object, so there is nothing to
            // return.
            if (mode_ == Discard)
                return nullptr;
            ComPtr<IUnknown> object;
            {
                std::lock_guard<std::mutex> guard(connection_.lock_);
                auto found = connection_.exports_.find(ref.id);
                if (found == connection_.exports_.end())
                    AtlThrow(RPC_E_DISCONNECTED);
                object = found->second.object;
            }
            ComPtr<IUnknown> result;
            const HRESULT hr = object->QueryInterface(ref.iid, reinterpret_cast<void**>(result.GetAddressOf()));
            if (FAILED(hr))
                AtlThrow(hr);
            return result;
        }
        if (mode_ == Discard) {
            connection_.releaseRemote(ref.id, 1);
            return nullptr;
        }
        RemoteObject* proxy = nullptr;
        {
            std::lock_guard<std::mutex> guard(connection_.lock_);
            auto found = connection_.imports_.find(ref.id);
            // The table holds plain pointers that do not count. tryAddRef fails for a proxy that
            // is already on its way out, which must not be revived.
            if (found != connection_.imports_.end() && found->second->tryAddRef()) {
                proxy = found->second;
            } else {
                // A proxy whose count already reached 0 gives its own references back; this
                // one starts afresh under the same id.
                proxy = new RemoteObject(connection_.weak_from_this(), ref.id);
                connection_.imports_[ref.id] = proxy;
            }
            // Counts what this proxy owes the peer. If three messages carried the object, it
            // stands at 3, and forgetImport later hands out that total to be released together.
            ++proxy->remoteReferences;
        }
        ComPtr<IUnknown> held;
        // Attach takes over the reference from tryAddRef or from the construction, so the proxy is
        // released again if the QueryInterface below fails.
        held.Attach(static_cast<ProxyOwner*>(proxy));
        // The peer sent the object under this interface, so the proxy is told of it before it is
        // asked for it.
        proxy->addKnown(ref.iid);
        ComPtr<IUnknown> face;
        const HRESULT hr = proxy->QueryInterface(ref.iid, reinterpret_cast<void**>(face.GetAddressOf()));
        if (FAILED(hr))
            AtlThrow(hr);
        return face;
    }

    // Takes back the references this message made, when it is not sent after all.
    void rollback()
    {
        for (std::uint64_t id : exported_)
            connection_.releaseExport(id, 1);
        exported_.clear();
    }

private:
    Connection& connection_;
    const Mode mode_;
    std::vector<std::uint64_t> exported_;
};

// ---- life ---------------------------------------------------------------------------------------

Connection::Connection(int socket, const CallerIdentity& peer) : socket_(socket), peer_(peer) {}

Connection::~Connection()
{
    // The reader loop closes the descriptor itself and sets it to -1; this covers a connection
    // whose loop did not get that far.
    if (socket_ >= 0)
        ::close(socket_);
}

// The reader thread owns a shared pointer to the connection, so the connection lives at least as
// long as its loop, even if the caller drops the result.
std::shared_ptr<Connection> Connection::start(int socket, const CallerIdentity& peer)
{
    // A peer that stops reading must not hold a writer (the service thread above all) forever.
    const DWORD timeout = CallTimeout();
    // Splits milliseconds into whole seconds and the rest in microseconds: 2500 gives 2 s and
    // 500000 us.
    timeval sendTimeout{static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>(timeout % 1000 * 1000)};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

    std::shared_ptr<Connection> connection(new Connection(socket, peer));
    Connections& all = connections();
    {
        std::lock_guard<std::mutex> guard(all.lock);
        all.open.push_back(connection);
        // Counted before the thread starts; otherwise waitForReaders could see 0 while a reader is
        // about to run.
        ++all.readers;
    }
    std::thread([connection] {
        connection->readLoop();
        Connections& all = connections();
        std::lock_guard<std::mutex> guard(all.lock);
        --all.readers;
        all.readersEnded.notify_all();
    }).detach();
    return connection;
}

// Returns strong pointers taken under the lock, so that callers can work on the connections after
// it is released. Connections that are already being destroyed are skipped.
std::vector<std::shared_ptr<Connection>> Connection::all()
{
    Connections& all = connections();
    std::lock_guard<std::mutex> guard(all.lock);
    std::vector<std::shared_ptr<Connection>> open;
    for (const std::weak_ptr<Connection>& weak : all.open)
        if (std::shared_ptr<Connection> connection = weak.lock())
            open.push_back(std::move(connection));
    return open;
}

// True once no reader loop is left, at once if there is none; false when the time runs out first.
// It ends no connection by itself.
bool Connection::waitForReaders(DWORD milliseconds)
{
    Connections& all = connections();
    std::unique_lock<std::mutex> guard(all.lock);
    return all.readersEnded.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return all.readers == 0; });
}

bool Connection::isClosed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
}

// Shuts the socket down but leaves the descriptor open, because the reader may be blocked in recv
// on it. The shutdown wakes the reader, which then closes the descriptor itself.
void Connection::close()
{
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        if (socket_ >= 0)
            ::shutdown(socket_, SHUT_RDWR);
    }
    onClosed();
}

// May run twice, from close and again from the reader as its loop ends: the second run finds the
// tables already empty. The tables are swapped out under the lock and worked off after it, since
// releasing an object can run its destructor, which may call back into this connection.
void Connection::onClosed()
{
    std::map<std::uint64_t, Export> exports;
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        exports.swap(exports_);
        exportIds_.clear();
        pending.swap(pending_);
        // The proxies are not owned here; they stay with their holders.
        imports_.clear();
        for (auto& [id, call] : pending) {
            call->done = true;
            call->result = RPC_E_SERVER_UNAVAILABLE;
        }
    }
    replied_.notify_all();
    incomingRoom_.notify_all();
    // Callers without an apartment wait on replied_, notified above; those with one sit in
    // pumpUntil and have to be woken there.
    for (auto& [id, call] : pending)
        if (call->waiter)
            call->waiter->wake();
    for (auto& [id, entry] : exports)
        releaseOnApartment(std::move(entry.object), entry.apartment);

    Connections& all = connections();
    std::lock_guard<std::mutex> guard(all.lock);
    std::erase_if(all.open, [this](const std::weak_ptr<Connection>& weak) {
        std::shared_ptr<Connection> connection = weak.lock();
        return !connection || connection.get() == this;
    });
}

// Gives up a reference on the thread the object lives on. It is released right here when there is
// no apartment, when this already is its thread, or when the apartment is closed and refuses the
// job.
void Connection::releaseOnApartment(ComPtr<IUnknown> object, const std::shared_ptr<Apartment>& apartment)
{
    // Handed over as a raw reference: a copy of a counted pointer made on this thread would
    // count on the wrong thread.
    IUnknown* raw = object.Detach();
    if (!raw)
        return;
    if (!apartment || apartment->isCurrentThread() || !apartment->post([raw] { raw->Release(); }))
        raw->Release();
}

// Lowers the peer's count and drops the object when it reaches 0. With 2 references and a count of
// 5, 2 are taken and the export goes. An unknown id is ignored, as the object may have been
// disconnected before the release arrived.
void Connection::releaseExport(std::uint64_t id, std::uint32_t count)
{
    Export released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = exports_.find(id);
        if (found == exports_.end())
            return;
        // A peer that gives back more than it had is treated as giving back all.
        found->second.references -= std::min<std::uint64_t>(count, found->second.references);
        if (found->second.references != 0)
            return;
        released = std::move(found->second);
        exportIds_.erase(released.object.Get());
        exports_.erase(found);
    }
    releaseOnApartment(std::move(released.object), released.apartment);
}

// Returns the number of references the caller has to give back to the peer and sets it to 0, so
// that they are given back once.
std::uint32_t Connection::forgetImport(RemoteObject* proxy)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = imports_.find(proxy->id());
    // The id may already belong to a newer proxy, made after this one's count reached 0; that
    // entry has to stay.
    if (found != imports_.end() && found->second == proxy)
        imports_.erase(found);
    return std::exchange(proxy->remoteReferences, 0);
}

// Withdraws one object from the peer whatever its count. Later calls to its id are answered with
// RPC_E_DISCONNECTED. An object that was not exported here is ignored.
void Connection::disconnectObject(IUnknown* identity)
{
    Export released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = exportIds_.find(identity);
        if (found == exportIds_.end())
            return;
        released = std::move(exports_[found->second]);
        exports_.erase(found->second);
        exportIds_.erase(found);
    }
    releaseOnApartment(std::move(released.object), released.apartment);
}

void Connection::disconnectApartment(const Apartment* apartment)
{
    std::vector<Export> released;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = exports_.begin(); it != exports_.end();) {
            if (it->second.apartment.get() == apartment) {
                // Erased before the move below, which would leave no pointer to look up.
                exportIds_.erase(it->second.object.Get());
                released.push_back(std::move(it->second));
                it = exports_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // On the apartment's own thread, as it closes.
    released.clear();
}

// ---- writing ------------------------------------------------------------------------------------

bool Connection::send(const Wire::Writer& message)
{
    // Writes one frame, the body's length in four bytes with the lowest first and then the body. A
    // body of 300 bytes starts with 2C 01 00 00. False means that the peer did not get the whole
    // message.
    const std::string& body = message.data();
    if (body.size() > Wire::MaxMessageSize)
        return false;
    const auto size = static_cast<std::uint32_t>(body.size());
    const unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    // Held for the whole frame, as several threads send on this socket and a partly written frame
    // must not be interrupted by another.
    std::lock_guard<std::mutex> guard(writeLock_);
    if (socket_ < 0)
        return false;
    std::size_t sent = 0;
    const std::size_t total = sizeof header + body.size();
    while (sent < total) {
        iovec parts[2];
        int count = 0;
        // sendmsg may take only part of the frame. With a 10-byte body and 6 bytes sent, the 4
        // header bytes are through and the next round starts at body offset 2 with 8 left.
        if (sent < sizeof header) {
            parts[count++] = iovec{const_cast<unsigned char*>(header) + sent, sizeof header - sent};
            parts[count++] = iovec{const_cast<char*>(body.data()), body.size()};
        } else {
            parts[count++] = iovec{const_cast<char*>(body.data()) + (sent - sizeof header), total - sent};
        }
        msghdr frame{};
        frame.msg_iov = parts;
        frame.msg_iovlen = static_cast<std::size_t>(count);
        // With MSG_NOSIGNAL a vanished peer shows as an error here instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::sendmsg(socket_, &frame, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A peer gone or stuck past the send time-out: the connection ends; the reader
            // sees it and lets go of everything.
            ::shutdown(socket_, SHUT_RDWR);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t Connection::newCallId()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ++lastCallId_;
}

// Sends a message and blocks until its reply, the end of the connection or the time-out. On
// success pending holds the reply's bytes for the caller to read on its own thread.
HRESULT Connection::request(Wire::Writer& message, std::uint64_t callId, const std::shared_ptr<PendingCall>& pending)
{
    if (message.size() > Wire::MaxMessageSize)
        return E_OUTOFMEMORY;
    // Set before the call is listed, because the reader thread uses it to wake this thread.
    pending->waiter = Apartment::current();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_)
            return RPC_E_SERVER_UNAVAILABLE;
        // Listed before sending, since the reply can arrive before send returns. From here on
        // onClosed also finishes the call.
        pending_[callId] = pending;
    }
    if (!send(message)) {
        std::lock_guard<std::mutex> guard(lock_);
        pending_.erase(callId);
        return RPC_E_SERVER_UNAVAILABLE;
    }
    const DWORD timeout = CallTimeout();
    bool finished;
    if (pending->waiter) {
        // A thread of an apartment serves incoming calls while it waits (they may be the
        // peer's calls made while it handles this one).
        finished = pending->waiter->pumpUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock_);
                return pending->done;
            },
            timeout);
    } else {
        std::unique_lock<std::mutex> guard(lock_);
        finished = replied_.wait_for(guard, std::chrono::milliseconds(timeout), [&] { return pending->done; });
    }
    std::lock_guard<std::mutex> guard(lock_);
    // done is looked at once more under the lock: a reply that came in just after the wait gave up
    // is still taken.
    if (!finished && !pending->done) {
        // A reply that comes later finds no caller and is dropped.
        pending_.erase(callId);
        return RPC_E_TIMEOUT;
    }
    return pending->result;
}

// Reads the values of a reply on the caller's thread; the ones after a failure are given back.
static HRESULT readValues(Wire::Reader& reader, std::uint32_t count, Wire::ObjectMarshaller& live,
                          Wire::ObjectMarshaller& discard, std::vector<Variant>& values)
{
    HRESULT hr = S_OK;
    for (std::uint32_t i = 0; i < count; ++i) {
        // After a failure the reading goes on with the discarding marshaller, for the remaining
        // values may hand over references that the peer counts until they are given back. The
        // first failure is the one returned.
        if (FAILED(hr)) {
            Wire::ReadValue(reader, &discard);
            continue;
        }
        try {
            values.push_back(Wire::ReadValue(reader, &live));
        } catch (const CAtlException& e) {
            hr = e.m_hr;
        }
    }
    return hr;
}

// Marshals the in-values, waits for the reply and reads its values into outs. ins holds only the
// values of in-parameters, in their order: for parameters in, out, in it has two entries, written
// against the first and third parameter.
HRESULT Connection::call(std::uint64_t objectId, const InterfaceInfo& info, const MemberInfo& member,
                         std::vector<Variant>& ins, std::vector<Variant>& outs)
{
    const std::uint64_t callId = newCallId();
    Wire::Writer message;
    Objects sent(*this, Objects::Live);
    try {
        Wire::Message header;
        header.type = Wire::CallMessage;
        header.callId = callId;
        header.objectId = objectId;
        header.iid = info.iid;
        header.dispid = member.dispid;
        header.flags = static_cast<WORD>(member.kind);
        header.count = static_cast<std::uint32_t>(ins.size());
        Wire::WriteMessageHeader(message, header);
        std::size_t next = 0;
        for (const ParamInfo& param : member.params)
            if (param.isIn() && next < ins.size())
                Wire::WriteValue(message, ins[next++], sent, param.iid);
    } catch (const CAtlException& e) {
        // Nothing was sent yet, so the references already counted for the peer are taken back.
        sent.rollback();
        return e.m_hr;
    }
    auto pending = std::make_shared<PendingCall>();
    HRESULT hr = request(message, callId, pending);
    if (hr == E_OUTOFMEMORY)
        sent.rollback();
    if (FAILED(hr))
        return hr;

    Wire::Reader reader(pending->reply.data() + pending->valuesAt, pending->reply.size() - pending->valuesAt);
    Objects live(*this, Objects::Live);
    Objects discard(*this, Objects::Discard);
    outs.clear();
    hr = readValues(reader, pending->count, live, discard, outs);
    if (FAILED(hr))
        return hr;
    // The peer's success code is passed on as it came, so S_FALSE stays S_FALSE; out-values that
    // do not fit the member's description turn it into RPC_E_INVALID_DATA.
    return SUCCEEDED(member.checkOuts(outs)) ? pending->result : RPC_E_INVALID_DATA;
}

HRESULT Connection::createInstance(REFCLSID clsid, REFIID iid, void** object)
{
    const std::uint64_t callId = newCallId();
    Wire::Message header;
    header.type = Wire::CreateMessage;
    header.callId = callId;
    header.clsid = clsid;
    header.iid = iid;
    Wire::Writer message;
    Wire::WriteMessageHeader(message, header);
    auto pending = std::make_shared<PendingCall>();
    HRESULT hr = request(message, callId, pending);
    if (FAILED(hr))
        return hr;
    Wire::Reader reader(pending->reply.data() + pending->valuesAt, pending->reply.size() - pending->valuesAt);
    Objects live(*this, Objects::Live);
    Objects discard(*this, Objects::Discard);
    std::vector<Variant> values;
    hr = readValues(reader, pending->count, live, discard, values);
    if (FAILED(hr))
        return hr;
    // The reply must be exactly one non-null object; its proxy arrives as IUnknown and is asked
    // for the interface below, which gives the caller a reference of its own.
    if (values.size() != 1 || values[0].vt() != VT_UNKNOWN || !values[0].punkVal())
        return RPC_E_INVALID_DATA;
    return values[0].punkVal()->QueryInterface(iid, object);
}

// Asks only whether the remote object supports the interface. The reply carries no values and
// moves no references, so the result code is the whole answer.
HRESULT Connection::queryInterface(std::uint64_t objectId, REFIID iid)
{
    const std::uint64_t callId = newCallId();
    Wire::Message header;
    header.type = Wire::QueryMessage;
    header.callId = callId;
    header.objectId = objectId;
    header.iid = iid;
    Wire::Writer message;
    Wire::WriteMessageHeader(message, header);
    auto pending = std::make_shared<PendingCall>();
    return request(message, callId, pending);
}

// A one-way message: it has no call id and nobody waits for it. On a closed connection it is left
// out, since the peer drops its exports when the stream ends.
void Connection::releaseRemote(std::uint64_t objectId, std::uint32_t count)
{
    if (isClosed())
        return;
    Wire::Message header;
    header.type = Wire::ReleaseMessage;
    header.objectId = objectId;
    header.count = count;
    Wire::Writer message;
    Wire::WriteMessageHeader(message, header);
    send(message);
}

// params runs parallel to values and names the interface each object is sent as; a missing entry
// leaves it unnamed. A failing result is sent without values.
void Connection::reply(std::uint64_t callId, HRESULT result, const std::vector<Variant>& values,
                       const std::vector<const ParamInfo*>& params)
{
    Wire::Message header;
    header.type = Wire::ReplyMessage;
    header.callId = callId;
    header.result = result;
    header.count = SUCCEEDED(result) ? static_cast<std::uint32_t>(values.size()) : 0;
    Wire::Writer message;
    Objects sent(*this, Objects::Live);
    try {
        Wire::WriteMessageHeader(message, header);
        for (std::size_t i = 0; i < header.count; ++i)
            Wire::WriteValue(message, values[i], sent, i < params.size() && params[i] ? params[i]->iid : nullptr);
        if (message.size() > Wire::MaxMessageSize)
            AtlThrow(E_OUTOFMEMORY);
    } catch (const CAtlException& e) {
        // Values that cannot be marshalled or do not fit turn the reply into a bare failure,
        // written into a fresh message. The peer gets an answer this way instead of waiting for
        // its time-out.
        sent.rollback();
        header.result = e.m_hr;
        header.count = 0;
        message = Wire::Writer();
        Wire::WriteMessageHeader(message, header);
    }
    // A peer that is gone gets nothing; its connection lets go of what the reply handed over.
    send(message);
}

// ---- reading ------------------------------------------------------------------------------------

namespace {

// Reads exactly size bytes; false at the end of the stream or on an error.
bool readFully(int socket, char* into, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(socket, into + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Runs on the connection's own thread until the stream ends, fails or turns out malformed. It
// starts no object method itself, so a slow object does not hold up replies while there is room in
// the queue.
void Connection::readLoop()
{
    try {
        for (;;) {
            unsigned char header[4];
            if (!readFully(socket_, reinterpret_cast<char*>(header), sizeof header))
                break;
            const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) |
                                       (static_cast<std::uint32_t>(header[3]) << 24);
            // Checked before the string is allocated, so that a bad length cannot demand up to 4
            // GB.
            if (size == 0 || size > Wire::MaxMessageSize)
                throw Wire::Malformed("message size out of range");
            std::string message(size, '\0');
            if (!readFully(socket_, message.data(), size))
                break;
            handle(std::move(message));
        }
    } catch (const Wire::Malformed& e) {
        // Only this peer's connection ends.
        trace("object runtime: a malformed message ends its connection\n");
    } catch (...) {
        trace("object runtime: a connection ends on an unexpected failure\n");
    }
    {
        // Shut down first, so that a writer stuck in sendmsg fails and the table clean-up below
        // does not have to wait for it.
        std::lock_guard<std::mutex> guard(writeLock_);
        ::shutdown(socket_, SHUT_RDWR);
    }
    onClosed();
    // Closed last and under writeLock_: a sender sees either a valid descriptor or -1, not a
    // number the system has meanwhile given to another file.
    std::lock_guard<std::mutex> guard(writeLock_);
    ::close(socket_);
    socket_ = -1;
}

// Sorts one message by its type on the reader thread. Replies and releases are dealt with here;
// the other three become jobs of an apartment, or are refused at once when there is none to take
// them.
void Connection::handle(std::string message)
{
    const Wire::Message m = Wire::ReadMessage(message);
    switch (m.type) {
    case Wire::ReplyMessage: {
        // Found and filled in one step, so that a caller whose time runs out meanwhile either
        // takes the reply or leaves it to be dropped here.
        bool delivered = false;
        std::shared_ptr<Apartment> waiter;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto found = pending_.find(m.callId);
            if (found != pending_.end()) {
                std::shared_ptr<PendingCall> call = found->second;
                pending_.erase(found);
                call->result = m.result;
                // Values are taken only from a successful reply. For a failure the message is not
                // moved away and the code below still has it to discard.
                call->count = FAILED(m.result) ? 0 : m.count;
                call->valuesAt = m.valuesAt;
                if (SUCCEEDED(m.result))
                    call->reply = std::move(message);
                call->done = true;
                waiter = call->waiter;
                delivered = true;
            }
        }
        if (delivered) {
            replied_.notify_all();
            if (waiter)
                waiter->wake();
        }
        // A late reply, or values a failure should not carry: what they hand over goes back.
        if (!delivered || FAILED(m.result))
            discard(message, m);
        return;
    }
    case Wire::CallMessage:
    case Wire::QueryMessage:
    case Wire::CreateMessage: {
        // Calls run on the apartment of their object, creations on that of the class object.
        std::shared_ptr<Apartment> apartment;
        HRESULT refused = RPC_E_DISCONNECTED;
        if (m.type == Wire::CreateMessage) {
            refused = REGDB_E_CLASSNOTREG;
            if (const auto registration = FindClassObject(m.clsid, CLSCTX_LOCAL_SERVER))
                apartment = registration->apartment;
        } else {
            std::lock_guard<std::mutex> guard(lock_);
            auto found = exports_.find(m.objectId);
            if (found != exports_.end())
                apartment = found->second.apartment;
        }
        // A place in the queue is taken before posting and freed by the job when it is done, or
        // below if the apartment refuses the job.
        if (apartment && takeIncoming()) {
            auto self = shared_from_this();
            auto body = std::make_shared<std::string>(std::move(message));
            // The job owns the connection and the message bytes, because both have to outlast this
            // function. The header is copied by value.
            const bool posted = apartment->post([self, body, m] {
                if (m.type == Wire::CallMessage)
                    self->runCall(*body, m);
                else if (m.type == Wire::QueryMessage)
                    self->runQuery(m);
                else
                    self->runCreate(m);
                self->finishIncoming();
            });
            if (posted)
                return;
            finishIncoming();
            // The bytes were moved into the refused job's buffer; they are fetched back so that
            // the objects in them can be given back.
            message = std::move(*body);
        }
        discard(message, m);
        reply(m.callId, refused, {}, {});
        return;
    }
    case Wire::ReleaseMessage:
        // The count is adjusted at once on the reader thread; the object's own Release is then
        // passed to its apartment.
        releaseExport(m.objectId, m.count);
        return;
    }
}

// Reads a message's values only to give back the references they hand over. Queries, creations and
// releases carry no values.
void Connection::discard(const std::string& message, const Wire::Message& header)
{
    if (header.type != Wire::CallMessage && header.type != Wire::ReplyMessage)
        return;
    Wire::Reader reader(message.data() + header.valuesAt, message.size() - header.valuesAt);
    Objects discard(*this, Objects::Discard);
    for (std::uint32_t i = 0; i < header.count; ++i)
        Wire::ReadValue(reader, &discard);
}

// Blocks the reader while 1024 calls are outstanding, which leaves the peer's further messages in
// the socket. False when the connection closed meanwhile; no place is taken then and
// finishIncoming must not be called.
bool Connection::takeIncoming()
{
    std::unique_lock<std::mutex> guard(lock_);
    incomingRoom_.wait(guard, [&] { return incoming_ < MaxQueuedCalls || closed_; });
    if (closed_)
        return false;
    ++incoming_;
    return true;
}

void Connection::finishIncoming()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        --incoming_;
    }
    incomingRoom_.notify_all();
}

// ---- running incoming calls (on the apartment's thread) -----------------------------------------

namespace {

// Runs an object's method: every failure that leaves it becomes a result.
template <class Work>
HRESULT guarded(Work&& work)
{
    try {
        return work();
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return RPC_E_SERVERFAULT;
    }
}

} // namespace

// Runs one call from the peer on its object's apartment and answers it. The values are read before
// the object is looked up, so that references in them are taken over and later released even if
// the object is gone.
void Connection::runCall(const std::string& message, const Wire::Message& m)
{
    Wire::Reader reader(message.data() + m.valuesAt, message.size() - m.valuesAt);
    const std::uint64_t callId = m.callId;
    const std::uint64_t objectId = m.objectId;
    const IID iid = m.iid;
    const DISPID dispid = m.dispid;
    const WORD flags = m.flags;
    const std::uint32_t count = m.count;

    std::vector<Variant> ins;
    Objects live(*this, Objects::Live);
    Objects discard(*this, Objects::Discard);
    HRESULT hr = readValues(reader, count, live, discard, ins);

    ComPtr<IUnknown> target;
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = exports_.find(objectId);
        // The object can have been disconnected while the job was queued, so the reader's earlier
        // lookup does not count.
        if (found == exports_.end())
            hr = RPC_E_DISCONNECTED;
        else
            target = found->second.object;
    }

    std::vector<Variant> outs;
    std::vector<const ParamInfo*> params;
    if (SUCCEEDED(hr)) {
        const InterfaceInfo* info = FindInterface(iid);
        const MemberInfo* member = info ? info->byDispid(dispid, flags) : nullptr;
        // Interface, member and argument checks come before the object is touched. The member's
        // kind has to equal the flags exactly, so a property getter cannot be reached with the
        // flags of a method.
        if (!info)
            hr = E_NOINTERFACE;
        else if (!member || static_cast<WORD>(member->kind) != flags)
            hr = DISP_E_MEMBERNOTFOUND;
        else
            hr = member->checkIns(ins);
        void* object = nullptr;
        if (SUCCEEDED(hr))
            hr = target->QueryInterface(iid, &object);
        if (SUCCEEDED(hr)) {
            ComPtr<IUnknown> held;
            // The typed pointer came with a reference; held releases it once the method has
            // returned.
            held.Attach(static_cast<IUnknown*>(object));
            {
                // The scope ends before the reply is built, so the out-values are marshalled with
                // the thread acting as the process again.
                CallerScope caller(peer_);
                hr = guarded([&] { return member->call(object, *member, ins, outs); });
            }
            // Collected in declaration order to match outs: for in, out, retval it has two
            // entries, the second and third parameter.
            for (const ParamInfo& param : member->params)
                if (!param.isIn())
                    params.push_back(&param);
        }
    }
    reply(callId, hr, outs, params);
}

void Connection::runCreate(const Wire::Message& m)
{
    const std::uint64_t callId = m.callId;
    const CLSID clsid = m.clsid;
    const IID iid = m.iid;

    HRESULT hr = REGDB_E_CLASSNOTREG;
    ComPtr<IUnknown> made;
    // Looked up again here, because the class can have been revoked or registered anew while the
    // job waited. A revoked one is answered with REGDB_E_CLASSNOTREG.
    if (const std::optional<ClassRegistration> registration = FindClassObject(clsid, CLSCTX_LOCAL_SERVER)) {
        ComPtr<IClassFactory> factory;
        hr = registration->classObject.As(&factory);
        if (SUCCEEDED(hr)) {
            void* object = nullptr;
            CallerScope caller(peer_);
            hr = guarded([&] { return factory->CreateInstance(nullptr, iid, &object); });
            // A factory that reports success without an object is turned into a failure, as the
            // peer counts on a non-null value.
            if (SUCCEEDED(hr) && !object)
                hr = E_POINTER;
            if (SUCCEEDED(hr))
                made.Attach(static_cast<IUnknown*>(object));
        }
    }
    // Describes the single value, so that the object is sent under the requested interface. It
    // points at the local iid, which has to live until reply returns.
    const ParamInfo result{VT_UNKNOWN, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, L"", &iid};
    std::vector<Variant> values;
    if (SUCCEEDED(hr))
        values.push_back(Variant::Unknown(made.Get()));
    reply(callId, hr, values, {&result});
}

// Answers whether an exported object supports an interface. Unlike a call or a creation it runs
// without a caller scope, so the object sees no call context.
void Connection::runQuery(const Wire::Message& m)
{
    const std::uint64_t callId = m.callId;
    const std::uint64_t objectId = m.objectId;
    const IID iid = m.iid;

    HRESULT hr = RPC_E_DISCONNECTED;
    ComPtr<IUnknown> target;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = exports_.find(objectId);
        if (found != exports_.end())
            target = found->second.object;
    }
    if (target) {
        void* object = nullptr;
        hr = target->QueryInterface(iid, &object);
        // Only the answer counts; the export keeps the object alive for the peer.
        if (SUCCEEDED(hr))
            static_cast<IUnknown*>(object)->Release();
    }
    reply(callId, hr, {}, {});
}

} // namespace Platform::Com::Detail
