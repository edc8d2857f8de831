/*
 * Maps the shared table's bytes to C++ values and back at fixed offsets. The table's accessors
 * turn an index into a checked byte range, and a FieldView over that range reads or writes the
 * numbers and the fixed-width names. The code here takes no lock, so a caller that changes several
 * fields has to keep other writers out itself.
 */
#include "KoviCore/Drive/ConnectionTable.h"

#include <algorithm>
#include <cstring>

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

namespace Drive {

// Strictly less, to leave a unit for the terminator: 259 units fit, 260 do not.
bool FitsNameField(const std::wstring& text)
{
    return Utf16Length(text) < NameFieldUnits;
}

namespace {

constexpr std::size_t NameFieldBytes = 2 * NameFieldUnits;

// A record inside the table or a connection record, with its name fields.
struct FieldView : RecordView {
    using RecordView::RecordView;
    using RecordView::setU32;
    using RecordView::u32;

    std::wstring name(std::size_t at) const
    {
        // Both bytes of a unit are tested together, so the zero high byte of an ASCII letter does
        // not end the name. A field without a terminator ends at its 260 units.
        const auto field = part(at, NameFieldBytes);
        std::size_t units = 0;
        while (units < NameFieldUnits && (field[2 * units] | field[2 * units + 1]) != 0)
            ++units;
        return text(at, 2 * units);
    }

    void setName(std::size_t at, const std::wstring& value)
    {
        if (!FitsNameField(value))
            KOVI_THROW(ERecordRange(at, 2 * Utf16Length(value) + 2, NameFieldBytes));
        auto field = writablePart(at, NameFieldBytes);
        // Clearing the whole field supplies the terminator and removes the tail of a longer name
        // written earlier.
        std::fill(field.begin(), field.end(), std::uint8_t{0});
        setText(at, value);
    }
};

[[noreturn]] void damaged()
{
    KOVI_THROW(KoviException(L"The connection table is damaged", ERROR_INVALID_DATA));
}

} // namespace

} // namespace Drive

using Drive::FieldView;

void KOVINP_NETRESOURCE::write(std::span<std::uint8_t> bytes) const
{
    FieldView view(bytes.subspan(0, Size));
    // Checked before any byte changes, so that a name that does not fit leaves the slot as it was.
    for (const auto* name : {&localName, &remoteName, &devicePath}) {
        if (!Drive::FitsNameField(*name))
            KOVI_THROW(Drive::ERecordRange(0, 2 * Drive::Utf16Length(*name) + 2, Drive::NameFieldBytes));
    }
    view.setU32(0, inUse);
    for (std::size_t i = 0; i < providerWords.size(); ++i)
        view.setU32(4 + 4 * i, providerWords[i]);
    // Each name takes 520 bytes: 20 to 539, 540 to 1059, 1060 to 1579. The user id then fills the
    // last four of the 1584.
    view.setName(20, localName);
    view.setName(540, remoteName);
    view.setName(1060, devicePath);
    view.setU32(1580, userId);
}

KOVINP_NETRESOURCE KOVINP_NETRESOURCE::read(std::span<std::uint8_t> bytes)
{
    const FieldView view(bytes.subspan(0, Size));
    KOVINP_NETRESOURCE record;
    record.inUse = view.u32(0);
    for (std::size_t i = 0; i < record.providerWords.size(); ++i)
        record.providerWords[i] = view.u32(4 + 4 * i);
    record.localName = view.name(20);
    record.remoteName = view.name(540);
    record.devicePath = view.name(1060);
    record.userId = view.u32(1580);
    return record;
}

void KOVINP_SHARED_MEMORY::initialise()
{
    auto all = writablePart(0, Size);
    std::fill(all.begin(), all.end(), std::uint8_t{0});
    // The zero fill alone would name slot 0 as the highest in use.
    setLastConnection(-1);
}

int KOVINP_SHARED_MEMORY::lastConnection() const
{
    const std::int32_t value = i32(0);
    if (value < -1 || value >= ConnectionSlots)
        Drive::damaged();
    return value;
}

std::uint32_t KOVINP_SHARED_MEMORY::userCount() const
{
    const std::uint32_t value = u32(UserCountAt);
    if (value > MaxUsers)
        Drive::damaged();
    return value;
}

void KOVINP_SHARED_MEMORY::setLastConnection(int value)
{
    setI32(0, value);
}

void KOVINP_SHARED_MEMORY::setUserCount(std::uint32_t value)
{
    setU32(UserCountAt, value);
}

std::span<std::uint8_t> KOVINP_SHARED_MEMORY::slot(int index) const
{
    if (index < 0 || index >= ConnectionSlots)
        Drive::damaged();
    // Slot 25 starts at 4 + 1584 * 25 = 39604 and ends at 41188, just where the user count begins.
    return slice(ConnectionsAt + KOVINP_NETRESOURCE::Size * static_cast<std::size_t>(index), KOVINP_NETRESOURCE::Size);
}

KOVINP_NETRESOURCE KOVINP_SHARED_MEMORY::connection(int index) const
{
    return KOVINP_NETRESOURCE::read(slot(index));
}

void KOVINP_SHARED_MEMORY::setConnection(int index, const KOVINP_NETRESOURCE& record)
{
    record.write(slot(index));
}

void KOVINP_SHARED_MEMORY::setInUse(int index, bool value)
{
    // Only the first word changes; the names and the user id stay in the slot.
    FieldView(slot(index)).setU32(0, value ? 1 : 0);
}

std::size_t KOVINP_SHARED_MEMORY::userAt(std::uint32_t index) const
{
    // Checked against the capacity, not userCount(), so an entry can be filled before the count is
    // raised to include it.
    if (index >= MaxUsers)
        Drive::damaged();
    return UsersAt + UserRecordSize * index;
}

std::wstring KOVINP_SHARED_MEMORY::userName(std::uint32_t index) const
{
    return FieldView(slice(userAt(index), UserRecordSize)).name(0);
}

uid_t KOVINP_SHARED_MEMORY::userUid(std::uint32_t index) const
{
    return static_cast<uid_t>(u32(userAt(index) + 520));
}

void KOVINP_SHARED_MEMORY::setUser(std::uint32_t index, const std::wstring& name, uid_t uid)
{
    FieldView record(slice(userAt(index), UserRecordSize));
    // The name goes first: one that is too long raises before the uid is touched.
    record.setName(0, name);
    record.setU32(520, static_cast<std::uint32_t>(uid));
}
