/*
 * Builds and parses chains of directory entries for six information classes. The class decides
 * where the name starts and which fixed fields exist, and both directions take that from the same
 * helpers. The writer keeps the start of its latest entry, because the link to the next can be
 * filled in only once that one is placed; the reader follows these links until it meets a zero.
 */
#include "KoviCore/Drive/DirectoryEntries.h"

#include "KoviCore/Drive/RecordView.h"
#include "Platform/Win32/Strings.h"

namespace Drive {

namespace {

constexpr std::size_t ShortNameUnits = 12;

bool hasTimes(std::uint32_t informationClass)
{
    // An entry of the names class has only the link, the index and the name length before its
    // name, so the length sits at 8 instead of 60.
    return informationClass != FileNamesInformation;
}

bool hasShortName(std::uint32_t informationClass)
{
    return informationClass == FileBothDirectoryInformation || informationClass == FileIdBothDirectoryInformation;
}

// One entry of any class, over its own bytes.
struct EntryView : RecordView {
    using RecordView::RecordView;
    using RecordView::setU32;
    using RecordView::setU64;
    using RecordView::setU8;
    using RecordView::setText;
    using RecordView::text;
    using RecordView::u32;
    using RecordView::u64;
    using RecordView::u8;
};

} // namespace

std::size_t DirectoryEntryNameOffset(std::uint32_t informationClass)
{
    switch (informationClass) {
    case FileDirectoryInformation: return 64;
    case FileFullDirectoryInformation: return 68;
    case FileBothDirectoryInformation: return 94;
    case FileNamesInformation: return 12;
    case FileIdBothDirectoryInformation: return 104;
    case FileIdFullDirectoryInformation: return 80;
    default: return 0;
    }
}

std::size_t DirectoryEntryLength(std::uint32_t informationClass, std::size_t nameUnits)
{
    // The 9 is the two-byte terminator plus 7 to round up. For class 1, a name of 3 units gives
    // 79, cut to 72, an exact fit; 5 units give 83, cut to 80.
    return (DirectoryEntryNameOffset(informationClass) + 2 * nameUnits + 9) & ~std::size_t{7};
}

DirectoryEntryWriter::DirectoryEntryWriter(std::span<std::uint8_t> area, std::uint32_t informationClass)
    : area_(area), class_(informationClass), nameOffset_(DirectoryEntryNameOffset(informationClass))
{
}

bool DirectoryEntryWriter::append(const DirectoryEntry& entry)
{
    if (nameOffset_ == 0)
        return false;
    const std::string name = Utf16Bytes(entry.fileName);
    const std::size_t length = DirectoryEntryLength(class_, name.size() / 2);
    // Compared with the space left; used_ never exceeds the area, so the subtraction cannot wrap.
    if (length > area_.size() - used_)
        return false;

    EntryView view(area_.subspan(used_, length));
    view.setU32(4, entry.fileIndex);
    if (hasTimes(class_)) {
        view.setU64(8, entry.creationTime);
        view.setU64(16, entry.lastAccessTime);
        view.setU64(24, entry.lastWriteTime);
        view.setU64(32, entry.changeTime);
        view.setU64(40, entry.endOfFile);
        // Bytes 48 to 55, the allocation size in the platform's layout, are not written and stay
        // zero.
        view.setU32(56, entry.fileAttributes);
        view.setU32(60, static_cast<std::uint32_t>(name.size()));
    } else {
        view.setU32(8, static_cast<std::uint32_t>(name.size()));
    }
    if (hasShortName(class_)) {
        std::u16string units = Platform::WideToUtf16(entry.shortName);
        if (units.size() > ShortNameUnits)
            units.resize(ShortNameUnits);
        // The length is in bytes: 12 units give 24, which fill 70 to 93.
        view.setU8(68, static_cast<std::uint8_t>(2 * units.size()));
        view.setText(70, Platform::Utf16ToWide(units));
    }
    view.setText(nameOffset_, entry.fileName);

    // The link is the distance from the previous entry's start: after a first entry of 80 bytes it
    // is 80. The newest entry keeps its zero and so ends the chain.
    if (any_)
        EntryView(area_.subspan(previous_, 4)).setU32(0, static_cast<std::uint32_t>(used_ - previous_));
    previous_ = used_;
    any_ = true;
    used_ += length;
    return true;
}

std::vector<DirectoryEntry> ReadDirectoryEntries(std::span<std::uint8_t> bytes, std::uint32_t informationClass)
{
    std::vector<DirectoryEntry> entries;
    const std::size_t nameOffset = DirectoryEntryNameOffset(informationClass);
    if (nameOffset == 0 || bytes.empty())
        return entries;
    const EntryView all(bytes);
    std::size_t at = 0;
    for (;;) {
        const std::uint32_t next = all.u32(at);
        const std::uint32_t nameLengthAt = hasTimes(informationClass) ? 60 : 8;
        // The view reaches to the end of all the bytes, not of this entry, so its reads are
        // bounded by the buffer.
        const EntryView view(bytes.subspan(at));
        DirectoryEntry entry;
        entry.fileIndex = view.u32(4);
        if (hasTimes(informationClass)) {
            entry.creationTime = view.u64(8);
            entry.lastAccessTime = view.u64(16);
            entry.lastWriteTime = view.u64(24);
            entry.changeTime = view.u64(32);
            entry.endOfFile = view.u64(40);
            entry.fileAttributes = view.u32(56);
        }
        if (hasShortName(informationClass))
            entry.shortName = view.text(70, view.u8(68));
        entry.fileName = view.text(nameOffset, view.u32(nameLengthAt));
        entries.push_back(std::move(entry));
        if (next == 0)
            return entries;
        // The next fixed part must fit before the walk moves there. A link that is not zero moves
        // forward, so the loop ends.
        if (!all.holds(at + next, nameOffset))
            KOVI_THROW(ERecordRange(at + next, nameOffset, bytes.size()));
        at += next;
    }
}

} // namespace Drive
