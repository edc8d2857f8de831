#include "KoviCore/Local/DirectoryWatch.h"

#include <boost/make_shared.hpp>

#include <optional>
#include <set>
#include <utility>

#include "KoviCore/Local/LocalPaths.h"
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"
#include "KoviUtility/ScopeGuard.h"
#include "Platform/Security/Token.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

using KoviUtils::WindowsPath;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

namespace {

// A name the storage cannot hold (or bytes that are no valid UTF-8, which would come back as
// another name) is never turned into a path: it would map onto a different remote entry.
bool IsStorableRelative(const std::string& relative)
{
    if (WideToUtf8(Utf8ToWide(relative)) != relative)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        if (!Sync::IsStorableName(Utf8ToWide(relative.substr(start, end - start))))
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// The record pairing of one watcher thread.
class Pairing
{
public:
    explicit Pairing(DirectoryWatch& watch) : m_watch(watch) {}

    void record(const Platform::DirectoryChange& change)
    {
        const std::optional<WindowsPath> justAdded = std::exchange(m_justAdded, std::nullopt);
        switch (change.action) {
        case Platform::FILE_ACTION_RESCAN:
            flush();
            KOVI_LOG(1, L"Changes below '%s' in '%s' may be lost, asking for a rescan", Utf8ToWide(change.name),
                     m_watch.folder());
            m_watch.rescan(path(change.name), true);
            return;
        case Platform::FILE_ACTION_ROOT_GONE:
            flush();
            KOVI_LOG(1, L"The watched folder '%s' is gone; no further changes are reported", m_watch.folder());
            return;
        default:
            break;
        }
        if (!IsStorableRelative(change.name)) {
            if (m_warned.insert(change.name).second)
                KOVI_LOG(1, L"Change of '%s' in '%s' ignored: the name cannot be stored", Utf8ToWide(change.name),
                         m_watch.folder());
            unstorable(change);
            return;
        }
        const WindowsPath name = path(change.name);
        if (change.action == FILE_ACTION_ADDED) {
            m_justAdded = name;
            // Case-sensitive: a name that differs only in case is another file here. Nothing
            // says the entry that arrived is the one that left, so the pair goes out as a guess.
            if (m_held && m_held->leaf() == name.leaf()) {
                const WindowsPath old = *m_held;
                m_held.reset();
                m_watch.movedByName(old, name);
                return;
            }
            flush();
            m_watch.created(name);
            return;
        }
        flush();
        switch (change.action) {
        case FILE_ACTION_REMOVED:
            // The removal of the name just added is the other half of one step that put another
            // entry in its place: an exchange of names with a file outside the folder (as a
            // download's complete copy takes the place of the file it replaces) arrives as the
            // incoming entry first and the leaving one after it. The name is not emptied, so this
            // is no move's first half: held, it would pair with the next file of that name made
            // anywhere, and the known file would be taken there. The read that follows finds
            // whether anything is left at the name.
            if (justAdded && justAdded->string() == name.string())
                m_watch.deleted(name);
            else
                m_held = name;
            break;
        case FILE_ACTION_MODIFIED:
            m_watch.modified(name);
            break;
        case FILE_ACTION_RENAMED_OLD_NAME:
            m_pendingOld = name;
            break;
        case FILE_ACTION_RENAMED_NEW_NAME:
            if (m_pendingOld)
                m_watch.moved(*m_pendingOld, name);
            else
                m_watch.created(name); // came from a name that was never reported
            m_pendingOld.reset();
            break;
        default:
            break;
        }
    }

    // Reports a held removal as a deletion.
    void flush()
    {
        if (!m_held)
            return;
        const WindowsPath held = *m_held;
        m_held.reset();
        m_watch.deleted(held);
    }

private:
    static WindowsPath path(const std::string& relative)
    {
        WindowsPath result(Utf8ToWide(relative));
        result.normalize();
        return result;
    }

    // A move between a storable and an unstorable name is, for the storage, a removal or an
    // addition; other changes of such names are dropped.
    void unstorable(const Platform::DirectoryChange& change)
    {
        if (change.action == FILE_ACTION_RENAMED_OLD_NAME) {
            flush();
            m_pendingOld.reset();
        } else if (change.action == FILE_ACTION_RENAMED_NEW_NAME && m_pendingOld) {
            flush();
            m_held = *m_pendingOld;
            m_pendingOld.reset();
        }
    }

    DirectoryWatch& m_watch;
    std::optional<WindowsPath> m_held;
    // The name the change before this one added, if it added one.
    std::optional<WindowsPath> m_justAdded;
    std::optional<WindowsPath> m_pendingOld;
    std::set<std::string> m_warned;
};

} // namespace

boost::shared_ptr<DirectoryWatch> DirectoryWatch::New(const WindowsPath& folder)
{
    return boost::make_shared<DirectoryWatch>(folder);
}

boost::shared_ptr<DirectoryWatch> DirectoryWatch::New(const WindowsPath& folder, const Options& options)
{
    return boost::make_shared<DirectoryWatch>(folder, options);
}

DirectoryWatch::DirectoryWatch(const WindowsPath& folder) : DirectoryWatch(folder, Options())
{
}

DirectoryWatch::DirectoryWatch(const WindowsPath& folder, const Options& options)
    : m_folder(folder), m_options(options), m_reader(options.limits)
{
    KoviUtils::OpenCurrentToken(token);
    m_thread = boost::thread([this] { run(); });
}

DirectoryWatch::~DirectoryWatch()
{
    stop = true;
    m_reader.wake();
    try {
        if (m_thread.joinable())
            KoviUtils::InterruptAndJoin(m_thread, __FILE__, __LINE__);
    } catch (...) {
    }
}

bool DirectoryWatch::waitUntilWatching(DWORD timeoutMs)
{
    boost::unique_lock<boost::mutex> lock(m_setUpMutex);
    m_setUpDone.timed_wait(lock, boost::posix_time::milliseconds(timeoutMs), [this] { return m_setUp != SetUp::Running; });
    return m_setUp == SetUp::Watching;
}

void DirectoryWatch::setUpEnded(SetUp result)
{
    boost::lock_guard<boost::mutex> lock(m_setUpMutex);
    if (m_setUp == SetUp::Running) {
        m_setUp = result;
        m_setUpDone.notify_all();
    }
}

void DirectoryWatch::run()
{
    // Whatever ends the thread early, no one waits for the set-up in vain.
    auto failed = KoviUtils::MakeGuard([this] { setUpEnded(SetUp::Failed); });
    KoviUtils::runGuarded(KOVI_HERE, [this] {
        KoviUtils::ScopedHandle own;
        KoviUtils::OpenCurrentToken(own);
        auto restore = KoviUtils::MakeGuard([](HANDLE self) { ::ImpersonateLoggedOnUser(self); }, own.get());
        // The watches are set up with the creator's rights, so a folder the creator may not
        // read stays unwatched.
        if (!::ImpersonateLoggedOnUser(token.get()))
            KOVI_LOG(1, L"The watcher of '%s' cannot act as its creator (error %u)", m_folder, GetLastError());

        if (m_reader.watch(m_folder.nativeUtf8())) {
            setUpEnded(SetUp::Watching);
            watching();
        } else {
            KOVI_LOG(2, L"The folder '%s' cannot be watched (error %u); its changes are not reported", m_folder,
                     GetLastError());
            setUpEnded(SetUp::Failed);
        }

        Pairing pairing(*this);
        std::vector<Platform::DirectoryChange> changes;
        while (!stop) {
            boost::this_thread::interruption_point();
            changes.clear();
            switch (m_reader.read(changes, m_options.holdMs)) {
            case Platform::DirectoryChangeReader::ReadResult::Changes:
                for (const auto& change : changes)
                    pairing.record(change);
                break;
            case Platform::DirectoryChangeReader::ReadResult::Woken:
                break;
            default:
                pairing.flush();
                break;
            }
        }
    });
}
