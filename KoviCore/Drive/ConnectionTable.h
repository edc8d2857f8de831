#pragma once
// The connection table that the service shares with the network provider: the drive connections
// and the users that own them, 57960 bytes, little-endian, read and written field by field.
//
//   0      lastConnection   signed 32-bit, highest slot in use so far, -1 for none
//   4      connections      26 records of 1584 bytes (KOVINP_NETRESOURCE)
//   41188  userCount        unsigned 32-bit
//   41192  users            32 records of 524 bytes: userName (UTF-16, 260 units), then the
//                           user's uid where Windows keeps a token handle
//
// Only the service writes the table. It holds no credential: the identity a request runs as
// comes from the service's own memory, by the user id; the uid here is for readers to see.
// The two counters are checked on every read, so a damaged table cannot send a walk past its
// arrays.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "KoviCore/Drive/RecordView.h"

namespace Drive {

// A name field of 260 UTF-16 units, the last one the terminator.
constexpr std::size_t NameFieldUnits = 260;

// True when the text fits a name field with its terminator.
bool FitsNameField(const std::wstring& text);

} // namespace Drive

// One connection, as the network provider passes it and as a slot of the table holds it.
struct KOVINP_NETRESOURCE {
    static constexpr std::size_t Size = 1584;

    std::uint32_t inUse = 0;
    // The network provider's own words, carried unchanged.
    std::array<std::uint32_t, 4> providerWords{};
    std::wstring localName;
    std::wstring remoteName;
    std::wstring devicePath;
    std::uint32_t userId = 0;

    // The names must fit their fields (Drive::FitsNameField); Drive::ERecordRange otherwise.
    void write(std::span<std::uint8_t> bytes) const;
    static KOVINP_NETRESOURCE read(std::span<std::uint8_t> bytes);

    bool operator==(const KOVINP_NETRESOURCE&) const = default;
};

// A view over the table's bytes.
class KOVINP_SHARED_MEMORY : public Drive::RecordView {
public:
    static constexpr std::size_t Size = 57960;
    static constexpr int ConnectionSlots = 26;
    static constexpr std::uint32_t MaxUsers = 32;
    static constexpr std::size_t ConnectionsAt = 4;
    static constexpr std::size_t UserCountAt = 41188;
    static constexpr std::size_t UsersAt = 41192;
    static constexpr std::size_t UserRecordSize = 524;

    using RecordView::RecordView;

    // Zero-filled, no connection.
    void initialise();

    // Both raise a KoviException "The connection table is damaged" (ERROR_INVALID_DATA) for a
    // value outside -1..25 or 0..32.
    int lastConnection() const;
    std::uint32_t userCount() const;
    void setLastConnection(int value);
    void setUserCount(std::uint32_t value);

    KOVINP_NETRESOURCE connection(int slot) const;
    void setConnection(int slot, const KOVINP_NETRESOURCE& record);
    void setInUse(int slot, bool value);

    std::wstring userName(std::uint32_t index) const;
    uid_t userUid(std::uint32_t index) const;
    void setUser(std::uint32_t index, const std::wstring& name, uid_t uid);

private:
    std::span<std::uint8_t> slot(int index) const;
    std::size_t userAt(std::uint32_t index) const;
};
