#pragma once
// A folder State's children by name, letter case ignored, together with the set of its dirty
// children: one open-addressing table of (name key, weak reference) slots, with the dirty mark in
// the key's top bit. A folder may hold a few children or a hundred thousand; a slot costs 24 bytes
// and a lookup, an insertion and a removal take constant time on average.
//
// The table does not keep the names: a child's name is read from the child itself, which is safe
// because a State's name only changes while it is out of every table (it leaves its parent's table
// first and enters again with the new name). The owning folder's File lock guards the table: a
// read lock for the const operations, the write lock for the others. A slot whose State has gone
// (its File destroyed without leaving the tree) is dead: readers skip it, writers that meet it
// remove it.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Sync {

class FileState;
class CompactString;

class ChildTable {
public:
    using Ptr = boost::shared_ptr<FileState>;

    enum class InsertResult { Added, AlreadyThere, NameTaken };

    // The key of a name: a hash of its case-folded characters, never 0, top bit clear.
    static std::uint64_t keyOf(const std::wstring& name) noexcept { return keyOf(std::wstring_view(name)); }
    static std::uint64_t keyOf(std::wstring_view name) noexcept;
    static std::uint64_t keyOf(const CompactString& name) noexcept;

    // The live child with the name (case ignored), or empty.
    Ptr find(std::wstring_view name) const;
    Ptr find(const std::wstring& name) const { return find(std::wstring_view(name)); }
    // Enters the child under its name key. A live State of the same name (case ignored) is
    // returned in `holder` with NameTaken; dead slots met on the way are removed.
    InsertResult insert(const Ptr& child, std::uint64_t key, Ptr* holder);
    // Removes the child's slot, found under the key (or anywhere, should the key be stale).
    bool erase(const FileState* child, std::uint64_t key);
    // The child's dirty mark; false when it is not in the table.
    bool isDirty(const FileState* child, std::uint64_t key) const;
    // Sets the child's dirty mark; false when the child is not in the table.
    bool setDirty(const FileState* child, std::uint64_t key, bool dirty);

    std::size_t dirtyCount() const noexcept { return dirty_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t slotCount() const noexcept { return size_; }
    // The live children, each with its key.
    std::vector<std::pair<Ptr, std::uint64_t>> live() const;
    bool hasLive() const;
    // Removes every dead slot.
    void purgeDead();

private:
    struct Slot {
        std::uint64_t key = 0;
        boost::weak_ptr<FileState> state;
    };
    static constexpr std::uint64_t DirtyBit = std::uint64_t(1) << 63;

    std::size_t home(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key) & (capacity_ - 1); }
    std::size_t next(std::size_t index) const noexcept { return (index + 1) & (capacity_ - 1); }
    // Index of the child's slot, or capacity_ when absent.
    std::size_t locate(const FileState* child, std::uint64_t key) const;
    void removeAt(std::size_t index);
    void grow();
    void place(Slot slot);

    std::unique_ptr<Slot[]> slots_;
    std::uint32_t capacity_ = 0;
    std::uint32_t size_ = 0;
    std::uint32_t dirty_ = 0;
};

} // namespace Sync
