#pragma once
// Connects the request channel to the users' request handlers. The listen thread hands each
// request to onMessage, which posts it to the pool; a worker reads the body, acts as the user the
// request names (its user id in the connection table), finds that user's handler, lets it fill the
// response and writes the response back, then ends the request and acts as itself again. A device
// whose callers serve their own requests hands them to serveCaller on the caller's thread instead,
// which does the same there, except that the thread goes on acting as the user: a caller's thread
// belongs to one mount, which serves one user, so its next request needs no switch of
// credentials (two switches cost as much as the rest of a small read). Between requests such a
// thread only waits for the kernel's next operation.
//
// Handlers are registered per user by uid: two accounts that share a name are two users.
//
// Sizes the driver sends are taken in 64 bits; a reply larger than MaxReplyData plus its head,
// and a request whose counted parts (paths, pattern, information record, write data) run past the
// bytes received, are answered STATUS_INVALID_PARAMETER (a directory query: an empty head) without
// reaching the handler.
//
// The registry lock guards the handler registry and the table of the handler each worker serves;
// it is held for lookups and updates only, never while a handler runs and never while workers are
// waited for. A handler that is removed or replaced has its running requests interrupted (those on
// callers' threads are asked to give up at their next long wait), and removeHandler returns once
// they have ended.

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "KoviCore/Drive/KernelCallback.h"
#include "KoviCore/Drive/KoviMrxManager.h"
#include "KoviCore/Drive/KoviRequestHandler.h"
#include "KoviCore/Drive/ThreadPool.h"

class KoviRequestDispatcher {
public:
    // The most data a variable reply may carry (a read, a listing, an information record): the
    // largest read the kernel's file-system stand-in ever asks for.
    static constexpr std::uint64_t MaxReplyData = 1024 * 1024;

    // The process's dispatcher, over the process's redirector manager; made on first call.
    static boost::shared_ptr<KoviRequestDispatcher> Instance();

    explicit KoviRequestDispatcher(boost::shared_ptr<KoviMrxManager> connections,
                                   std::chrono::milliseconds idleSlice = std::chrono::milliseconds(5000));
    KoviRequestDispatcher(const KoviRequestDispatcher&) = delete;
    KoviRequestDispatcher& operator=(const KoviRequestDispatcher&) = delete;
    // Stops: the listen thread must not hand a request to a dispatcher that is gone.
    ~KoviRequestDispatcher();

    // Stops first; then, for a dispatcher, starts its listen thread with onMessage.
    void start(const boost::shared_ptr<KernelCallback::Dispatcher>& dispatcher);
    // Stops the listen thread of the kept dispatcher, then the pool.
    void stop();
    void onMessage(boost::shared_ptr<KernelCallback::Message> message);
    // One request on its caller's thread.
    void serveCaller(const boost::shared_ptr<KernelCallback::Message>& message);
    // The flush of an open file of the user's drive, on its caller's thread: the user's handler's
    // status; STATUS_UNSUCCESSFUL when the user has no handler (nothing vouches for the bytes).
    NTSTATUS flushFile(uid_t user, std::uint32_t handle);

    // KoviException "KoviRequestDispatcher::addHandler handler is NULL" for an empty handler.
    // Replaces the user's handler; the requests of the old one are interrupted.
    void addHandler(uid_t user, boost::shared_ptr<KoviRequestHandler> handler);
    void removeHandler(uid_t user);
    boost::shared_ptr<KoviRequestHandler> findHandler(uid_t user);
    // The handler of the user the calling thread acts as, recorded as the one it serves.
    boost::shared_ptr<KoviRequestHandler> currentHandler();
    void endRequest();

    // One request, on a pool worker. staysAsUser: the thread goes on acting as the request's
    // user afterwards (a caller's thread, which serves only its own mount's user).
    void processMessage(const boost::shared_ptr<KernelCallback::Message>& message, bool staysAsUser = false);

    ThreadPool& pool() { return pool_; }

private:
    // Takes the old handler of a user out and names the workers serving it; caller holds the lock.
    std::vector<boost::thread::id> takeOut(uid_t user);
    void interruptWorkers(const std::vector<boost::thread::id>& workers);

    KernelCallback::Buffer answer(KernelCallback::Buffer& body, KoviRequestHandler* handler);

    boost::shared_ptr<KoviMrxManager> connections_;
    boost::weak_ptr<KernelCallback::Dispatcher> dispatcher_;
    boost::recursive_mutex lock_;
    std::map<uid_t, boost::shared_ptr<KoviRequestHandler>> handlers_;
    std::map<boost::thread::id, boost::shared_ptr<KoviRequestHandler>> current_;
    // Callers' threads serving a request, and those whose handler went meanwhile.
    std::set<boost::thread::id> callers_;
    std::set<boost::thread::id> withdrawn_;
    boost::condition_variable_any callersChanged_;
    // Last: its workers, which use the members above, end before those go.
    ThreadPool pool_;
};
