/*
 * Finds, adds, marks and removes a folder's children by probing linearly from the slot that the
 * low bits of the name key pick, up to the first empty slot. A match on the key only nominates a
 * slot; the folded name or the State's address then confirms it. insert grows the table before it
 * can fill, and removeAt closes the gap it makes, so a probe run has an end and no holes. size_
 * and dirty_ count dead slots too, until they are removed.
 */
#include "KoviCore/Storage/ChildTable.h"

#include "KoviCore/Storage/CompactString.h"
#include "KoviCore/Storage/FileState.h"
#include "Platform/Win32/Strings.h"

#include <stdexcept>

namespace Sync {

namespace {

constexpr std::uint64_t KeyMask = ~(std::uint64_t(1) << 63);

// Most names are ASCII: folded here without the call.
inline wchar_t fold(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    return Platform::FoldCase(c);
}

// Text is a wide view's or a CompactString's narrow units; each unit is widened before folding, so
// a name gets the same key from either.
template <class Text>
std::uint64_t foldedKey(const Text& text, std::size_t length) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<std::uint32_t>(fold(static_cast<wchar_t>(text[i])));
        hash *= 0x100000001b3ull;
    }
    // Spread the bits so that the low ones (the table index) depend on every character.
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9ull;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111ebull;
    hash ^= hash >> 31;
    hash &= KeyMask;
    // Key 0 marks an empty slot, so a hash of 0 becomes 1; names sharing a key are told apart by
    // sameFolded.
    return hash ? hash : 1;
}

template <class A, class B>
bool sameFolded(const A& a, const B& b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

} // namespace

std::uint64_t ChildTable::keyOf(std::wstring_view name) noexcept
{
    return foldedKey(name, name.size());
}

std::uint64_t ChildTable::keyOf(const CompactString& name) noexcept
{
    return name.visit([](const auto* chars, std::size_t size) { return foldedKey(chars, size); });
}

ChildTable::Ptr ChildTable::find(std::wstring_view name) const
{
    // Before the first insertion capacity_ is 0: home would mask with all ones and index a null
    // array.
    if (size_ == 0)
        return {};
    const std::uint64_t key = keyOf(name);
    for (std::size_t i = home(key); slots_[i].key != 0; i = next(i)) {
        if ((slots_[i].key & KeyMask) != key)
            continue;
        Ptr state = slots_[i].state.lock();
        if (state && sameFolded(state->name_, name))
            return state;
    }
    return {};
}

ChildTable::InsertResult ChildTable::insert(const Ptr& child, std::uint64_t key, Ptr* holder)
{
    // Grows when the new entry would pass three quarters: with 4 slots the third child gives 12 >
    // 12 and fits, the fourth gives 16 > 12 and doubles the table. The slots left empty are what
    // end the probe loops.
    if ((std::uint64_t(size_) + 1) * 4 > std::uint64_t(capacity_) * 3)
        grow();
    std::size_t i = home(key);
    while (slots_[i].key != 0) {
        if ((slots_[i].key & KeyMask) == key) {
            Ptr state = slots_[i].state.lock();
            if (!state) {
                // A dead entry under the name would otherwise hide the new State for ever.
                removeAt(i);
                // removeAt may have shifted a later slot into i, so i is examined again without
                // advancing.
                continue;
            }
            if (state == child)
                return InsertResult::AlreadyThere;
            if (sameFolded(state->name_, child->name_)) {
                if (holder)
                    *holder = state;
                return InsertResult::NameTaken;
            }
        }
        i = next(i);
    }
    slots_[i].key = key;
    slots_[i].state = child;
    ++size_;
    return InsertResult::Added;
}

std::size_t ChildTable::locate(const FileState* child, std::uint64_t key) const
{
    if (size_ == 0)
        return capacity_;
    for (std::size_t i = home(key); slots_[i].key != 0; i = next(i)) {
        if ((slots_[i].key & KeyMask) == key && slots_[i].state.lock().get() == child)
            return i;
    }
    return capacity_;
}

bool ChildTable::erase(const FileState* child, std::uint64_t key)
{
    std::size_t at = locate(child, key);
    if (at == capacity_) {
        // A stale key probes the wrong run, so every slot is searched by address, at a cost that
        // grows with the capacity.
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (slots_[i].key != 0 && slots_[i].state.lock().get() == child) {
                at = i;
                break;
            }
        }
        if (at == capacity_)
            return false;
    }
    removeAt(at);
    return true;
}

bool ChildTable::isDirty(const FileState* child, std::uint64_t key) const
{
    const std::size_t at = locate(child, key);
    return at != capacity_ && (slots_[at].key & DirtyBit) != 0;
}

bool ChildTable::setDirty(const FileState* child, std::uint64_t key, bool dirty)
{
    const std::size_t at = locate(child, key);
    if (at == capacity_)
        return false;
    const bool was = (slots_[at].key & DirtyBit) != 0;
    if (was != dirty) {
        // Flipped only on a real change, so that a repeated call does not count the child twice in
        // dirty_.
        slots_[at].key ^= DirtyBit;
        dirty ? ++dirty_ : --dirty_;
    }
    return true;
}

std::vector<std::pair<ChildTable::Ptr, std::uint64_t>> ChildTable::live() const
{
    std::vector<std::pair<Ptr, std::uint64_t>> result;
    result.reserve(size_);
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].key == 0)
            continue;
        if (Ptr state = slots_[i].state.lock())
            result.emplace_back(std::move(state), slots_[i].key & KeyMask);
    }
    return result;
}

bool ChildTable::hasLive() const
{
    for (std::size_t i = 0; i < capacity_; ++i)
        if (slots_[i].key != 0 && !slots_[i].state.expired())
            return true;
    return false;
}

void ChildTable::purgeDead()
{
    for (std::size_t i = 0; i < capacity_;) {
        // A removal shifts a later slot into this one, which is then looked at again.
        if (slots_[i].key != 0 && slots_[i].state.expired())
            removeAt(i);
        else
            ++i;
    }
}

void ChildTable::removeAt(std::size_t index)
{
    if (slots_[index].key & DirtyBit)
        --dirty_;
    slots_[index] = Slot{};
    --size_;
    // Backward shift: pull later slots of the probe run into the gap, so that no lookup stops
    // early at it and no tombstones accumulate.
    std::size_t gap = index;
    for (std::size_t j = next(gap); slots_[j].key != 0; j = next(j)) {
        const std::size_t h = home(slots_[j].key & KeyMask);
        // A slot stays if its home lies after the gap and up to j, going round the end. With 8
        // slots, gap 7 and j 0, an entry of home 0 stays, while one of home 7 must move back or
        // lookups would stop at the gap before reaching it.
        const bool stays = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
        if (stays)
            continue;
        slots_[gap] = std::move(slots_[j]);
        // Moving a slot only copies its key, so the old place must be cleared to count as empty.
        slots_[j] = Slot{};
        gap = j;
    }
}

// Needs a free slot and an entry not yet in the table: it neither compares nor counts, which grow
// does itself.
void ChildTable::place(Slot slot)
{
    std::size_t i = home(slot.key & KeyMask);
    while (slots_[i].key != 0)
        i = next(i);
    slots_[i] = std::move(slot);
}

void ChildTable::grow()
{
    const std::uint32_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    // Doubling 2^31 wraps to 0, caught here before the table is touched. Capacities stay powers of
    // two, as the masks in home and next require.
    if (capacity < capacity_)
        throw std::length_error("ChildTable: too many children");
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::uint32_t oldCapacity = capacity_;
    slots_.reset(new Slot[capacity]);
    capacity_ = capacity;
    size_ = 0;
    dirty_ = 0;
    for (std::uint32_t i = 0; i < oldCapacity; ++i) {
        // Dead entries are left behind, hence the recount from 0. The others are placed anew
        // because the wider mask changes homes: key 5 goes from slot 1 of 4 to slot 5 of 8.
        if (old[i].key == 0 || old[i].state.expired())
            continue;
        if (old[i].key & DirtyBit)
            ++dirty_;
        ++size_;
        place(std::move(old[i]));
    }
}

} // namespace Sync
