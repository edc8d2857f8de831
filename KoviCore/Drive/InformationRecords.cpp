/*
 * Writes the variable-length text of the volume and attribute records: the given bytes go behind
 * the fixed part, and their count, in bytes rather than characters, into the length field.
 */
#include "KoviCore/Drive/InformationRecords.h"

#include <algorithm>

namespace Drive {

void FILE_FS_VOLUME_INFORMATION::setVolumeLabel(std::span<const std::uint8_t> utf16le)
{
    std::copy(utf16le.begin(), utf16le.end(), writablePart(LabelAt, utf16le.size()).begin());
    setU32(12, static_cast<std::uint32_t>(utf16le.size()));
}

void FILE_FS_ATTRIBUTE_INFORMATION::setFileSystemName(std::span<const std::uint8_t> utf16le)
{
    std::copy(utf16le.begin(), utf16le.end(), writablePart(NameAt, utf16le.size()).begin());
    setU32(8, static_cast<std::uint32_t>(utf16le.size()));
}

} // namespace Drive
