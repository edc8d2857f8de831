#pragma once
// Watches one local folder and everything below it and reports each change as a signal, from a
// thread of its own that acts as the user who created the watcher. Paths in the signals are
// relative to the watched folder (empty for the folder itself).
//
// A removal is held back for a moment: a move between folders that the system could not pair
// reaches us as a removal followed by an addition of the same name, which is reported as one
// move by name (`movedByName`, apart from the moves the system reports itself). The hold ends with `deleted` when another change comes first or when the hold time
// passes without any change. The removal of a name the change just before added is reported at
// once: another entry took the name's place in one step (an exchange), which moves nothing.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>

#include "KoviUtility/Path.h"
#include "KoviUtility/UserHelpers.h"
#include "Platform/DirectoryChanges/DirectoryChanges.h"

class DirectoryWatch
{
public:
    struct Options {
        // How long a removal waits for its matching addition; also the pace of the thread's
        // wait, so a held removal is reported within one hold time of the last change.
        DWORD holdMs = 1000;
        Platform::DirectoryChangeLimits limits;
    };

    using PathSignal = boost::signals2::signal<void(const KoviUtils::WindowsPath&)>;
    using MoveSignal = boost::signals2::signal<void(const KoviUtils::WindowsPath&, const KoviUtils::WindowsPath&)>;
    using RescanSignal = boost::signals2::signal<void(const KoviUtils::WindowsPath&, bool)>;

    // Constructs and thereby starts the watcher. Reports raised before handlers are connected
    // reach no handler.
    static boost::shared_ptr<DirectoryWatch> New(const KoviUtils::WindowsPath& folder);
    static boost::shared_ptr<DirectoryWatch> New(const KoviUtils::WindowsPath& folder, const Options& options);

    // Takes the calling thread's token (KoviException when there is none) and starts the thread.
    explicit DirectoryWatch(const KoviUtils::WindowsPath& folder);
    DirectoryWatch(const KoviUtils::WindowsPath& folder, const Options& options);
    // Stops and joins the thread; must not run on the watcher's own thread (a handler must not
    // destroy the watcher that calls it).
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    PathSignal created;
    PathSignal deleted;
    PathSignal modified;
    MoveSignal moved;
    // A removal and, within the hold, an addition of the same last name: a move between folders
    // that the system could not pair, or one entry deleted and another of that name made
    // elsewhere (a download's new file among them). The handler tells the two apart.
    MoveSignal movedByName;
    // Changes below the path may have been lost (queue overflow, no watch left for a folder):
    // the path, recursively when the flag is set, must be read again.
    RescanSignal rescan;
    // The watches are set up: changes from now on are reported. Raised once, on the watcher's
    // thread, after waitUntilWatching would return true (a handler connected after that misses
    // it, and asks waitUntilWatching instead).
    boost::signals2::signal<void()> watching;

    const KoviUtils::WindowsPath& folder() const { return m_folder; }

    // Waits up to timeoutMs until the thread has set up its watches (changes made after that
    // are reported); true when the folder is watched, false when it could not be (the reason is
    // logged) or the set-up has not ended in time.
    bool waitUntilWatching(DWORD timeoutMs);

private:
    enum class SetUp { Running, Watching, Failed };

    void run();
    void setUpEnded(SetUp result);

    KoviUtils::ScopedHandle token;
    KoviUtils::WindowsPath m_folder;
    std::atomic<bool> stop{false};
    const bool watchSubtree = true;
    Options m_options;
    boost::mutex m_setUpMutex;
    boost::condition_variable m_setUpDone;
    SetUp m_setUp = SetUp::Running;
    Platform::DirectoryChangeReader m_reader;
    boost::thread m_thread;
};
