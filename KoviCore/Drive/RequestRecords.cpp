/*
 * Handles the trailing parts of requests, some of which sit at offsets stored in the record. The
 * setters copy the bytes before writing the length, so a part that does not fit throws with its
 * length field untouched.
 */
#include "KoviCore/Drive/RequestRecords.h"

#include <algorithm>

void KOVI_RQP_WRITEFILE::setData(std::span<const std::uint8_t> value)
{
    std::copy(value.begin(), value.end(), writablePart(DataAt, value.size()).begin());
    setU32(24, static_cast<std::uint32_t>(value.size()));
}

std::span<std::uint8_t> KOVI_RQP_SETFILEINFO::information() const
{
    const std::int32_t length = informationLength();
    // A negative length becomes 0; cast directly, -1 would ask for 4294967295 bytes. wellFormed
    // applies the same rule.
    return slice(informationOffset(), length > 0 ? static_cast<std::uint32_t>(length) : 0);
}

bool KOVI_RQP_SETFILEINFO::wellFormed() const
{
    const std::int32_t length = informationLength();
    return holds(PathAt, pathLength()) &&
           holds(informationOffset(), length > 0 ? static_cast<std::uint32_t>(length) : 0);
}

void KOVI_RQP_SETFILEINFO::setInformation(std::span<const std::uint8_t> value)
{
    const std::size_t at = PathAt + pathLength();
    std::copy(value.begin(), value.end(), writablePart(at, value.size()).begin());
    setU32(20, static_cast<std::uint32_t>(at));
    setI32(16, static_cast<std::int32_t>(value.size()));
}

void KOVI_RQP_QUERYDIR::setPattern(const std::wstring& value)
{
    // A path of 3 units takes 6 bytes, so the pattern starts at 56 + 6 = 62.
    const std::size_t at = PathAt + pathLength();
    setU32(44, static_cast<std::uint32_t>(at));
    setU32(48, setText(at, value));
}
