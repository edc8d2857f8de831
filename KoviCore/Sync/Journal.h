#pragma once
// The storage service's change journal as far as it has been fetched and not yet applied: entries
// in server time order, shared between the SOAP client that reads them, the synchronisation
// service that collects them and the remote state updater that applies them.

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KoviUtility/Path.h"
#include "KoviUtility/Timestamp.h"

namespace Sync {

class Journal {
public:
    // One change as the service reported it. Built once and shared; never changed.
    struct Entry {
        enum Type : std::int32_t {
            Delete = 0,
            Modified = 1,
            Copy = 2,
            Move = 3,
            Flush = 4,
        };

        Entry(Type type, bool isDir, KoviUtils::UnixPath uri, KoviUtils::UnixPath detail, std::wstring uriId,
              std::wstring detailId, KoviUtils::Timestamp timestamp, KoviUtils::Timestamp modifyTime,
              bool own = false);

        // The kind a service text names ("Modified", "delete", "MOVE"...), letter case ignored;
        // nothing for any other text.
        static std::optional<Type> typeFromText(const std::wstring& text);
        // The service's text of a kind.
        static const wchar_t* typeText(Type type);

        const Type type;
        const bool isDir;
        const KoviUtils::UnixPath uri;
        // The second path of moves and copies (their destination).
        const KoviUtils::UnixPath detail;
        const std::wstring uriId;
        const std::wstring detailId;
        // Server time of the change; the journal's order.
        const KoviUtils::Timestamp timestamp;
        // Not set when the service sent none.
        const KoviUtils::Timestamp modifyTime;
        // This client's own change, known already and never applied. Its moves are kept (the
        // entries of other clients before one name places as they were before it), and its
        // changes and deletions: a change tells the id of an entry whose create lost its reply.
        const bool own;
    };
    using EntryPtr = boost::shared_ptr<const Entry>;

    static boost::shared_ptr<Journal> New();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void addEntry(const KoviUtils::Timestamp& timestamp, const KoviUtils::Timestamp& modifyTime, Entry::Type type,
                  const KoviUtils::UnixPath& uri, const KoviUtils::UnixPath& detail, const std::wstring& uriId,
                  const std::wstring& detailId, bool isDir, bool own = false);
    // After every entry with the same time stamp; raises newest() when the entry is later.
    void insert(const EntryPtr& entry);
    // Takes out the earliest entry (the first inserted among equal times); empty when none.
    EntryPtr pop();
    // Inserts the other journal's entries in its order and raises newest() to the other's newest.
    // The target changes in one step for its readers.
    void merge(const Journal& other);

    std::size_t size() const;
    // The first entry's time stamp; not set when empty.
    KoviUtils::Timestamp oldest() const;
    // The latest time stamp ever inserted or merged; entries taken out do not lower it.
    KoviUtils::Timestamp newest() const;
    // The entries in order, for inspection; the journal keeps them.
    std::vector<EntryPtr> entries() const;

private:
    Journal() = default;

    // Held by every operation for its whole run.
    mutable boost::recursive_mutex mutex_;
    std::multimap<KoviUtils::Timestamp, EntryPtr> entries_;
    KoviUtils::Timestamp newest_;
};

} // namespace Sync
