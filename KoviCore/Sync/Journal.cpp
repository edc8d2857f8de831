#include "KoviCore/Sync/Journal.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace Sync {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Lock = boost::lock_guard<boost::recursive_mutex>;

namespace {

struct TypeName {
    Journal::Entry::Type type;
    const wchar_t* text;
};

constexpr TypeName typeNames[] = {
    {Journal::Entry::Modified, L"Modified"}, {Journal::Entry::Delete, L"Delete"}, {Journal::Entry::Move, L"Move"},
    {Journal::Entry::Copy, L"Copy"},         {Journal::Entry::Flush, L"Flush"},
};

// The service's texts are ASCII; folding only ASCII keeps the comparison independent of the
// process locale.
wchar_t asciiLower(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool equalsIgnoringCase(const std::wstring& text, const wchar_t* name)
{
    std::size_t i = 0;
    for (; i < text.size() && name[i]; ++i) {
        if (asciiLower(text[i]) != asciiLower(name[i]))
            return false;
    }
    return i == text.size() && !name[i];
}

} // namespace

Journal::Entry::Entry(Type type, bool isDir, UnixPath uri, UnixPath detail, std::wstring uriId,
                      std::wstring detailId, Timestamp timestamp, Timestamp modifyTime, bool own)
    : type(type), isDir(isDir), uri(std::move(uri)), detail(std::move(detail)), uriId(std::move(uriId)),
      detailId(std::move(detailId)), timestamp(timestamp), modifyTime(modifyTime), own(own)
{
}

std::optional<Journal::Entry::Type> Journal::Entry::typeFromText(const std::wstring& text)
{
    for (const TypeName& name : typeNames) {
        if (equalsIgnoringCase(text, name.text))
            return name.type;
    }
    return std::nullopt;
}

const wchar_t* Journal::Entry::typeText(Type type)
{
    for (const TypeName& name : typeNames) {
        if (name.type == type)
            return name.text;
    }
    return L"";
}

boost::shared_ptr<Journal> Journal::New()
{
    return boost::shared_ptr<Journal>(new Journal());
}

void Journal::addEntry(const Timestamp& timestamp, const Timestamp& modifyTime, Entry::Type type,
                       const UnixPath& uri, const UnixPath& detail, const std::wstring& uriId,
                       const std::wstring& detailId, bool isDir, bool own)
{
    insert(boost::make_shared<const Entry>(type, isDir, uri, detail, uriId, detailId, timestamp, modifyTime, own));
}

void Journal::insert(const EntryPtr& entry)
{
    if (!entry)
        return;
    Lock lock(mutex_);
    // A multimap inserts after the entries with an equal key, which keeps their arrival order.
    entries_.emplace(entry->timestamp, entry);
    if (entry->timestamp > newest_)
        newest_ = entry->timestamp;
}

Journal::EntryPtr Journal::pop()
{
    Lock lock(mutex_);
    if (entries_.empty())
        return EntryPtr();
    EntryPtr entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    return entry;
}

void Journal::merge(const Journal& other)
{
    if (&other == this)
        return;
    // Copied under the other journal's lock alone, then inserted under ours alone: holding both
    // would deadlock two threads merging two journals into each other.
    // Entries and newest are taken in one step: a newest read apart could already count an entry
    // inserted after the copy, and raising ours past it would skip that entry for good.
    std::vector<EntryPtr> incoming;
    Timestamp otherNewest;
    {
        Lock otherLock(other.mutex_);
        incoming = other.entries();
        otherNewest = other.newest_;
    }

    Lock lock(mutex_);
    for (const EntryPtr& entry : incoming)
        entries_.emplace(entry->timestamp, entry);
    if (otherNewest > newest_)
        newest_ = otherNewest;
}

std::size_t Journal::size() const
{
    Lock lock(mutex_);
    return entries_.size();
}

Timestamp Journal::oldest() const
{
    Lock lock(mutex_);
    return entries_.empty() ? Timestamp() : entries_.begin()->first;
}

Timestamp Journal::newest() const
{
    Lock lock(mutex_);
    return newest_;
}

std::vector<Journal::EntryPtr> Journal::entries() const
{
    Lock lock(mutex_);
    std::vector<EntryPtr> result;
    result.reserve(entries_.size());
    for (const auto& [time, entry] : entries_)
        result.push_back(entry);
    return result;
}

} // namespace Sync
