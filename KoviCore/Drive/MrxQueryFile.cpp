// The information of one entry, and of the drive's volume.

#include "KoviCore/Drive/MrxCallback.h"

#include <algorithm>
#include <string>

#include "KoviCore/Drive/MrxTrace.h"

namespace {

// QueryFile answers this class with success and no record, so it needs no length in the first
// switch.
constexpr std::uint32_t FileNormalizedNameInformation = 49;
// Has to stay the product of the two sector figures that QueryVolume reports, 8 sectors of 512
// bytes, or a caller that multiplies them gets a wrong volume size.
constexpr std::uint32_t BytesPerUnit = 4096;
constexpr std::uint32_t RemoteDevice = 0x00000010;
constexpr std::int32_t MaximumComponentNameLength = 520;

// The text's UTF-16LE bytes with a terminating zero unit, cut to room bytes.
std::string withTerminator(const std::wstring& text, std::size_t room)
{
    // The terminator is the first thing to go when room is short: "AB" makes 4 bytes plus 2 zeros,
    // so a room of 6 keeps all of it and a room of 4 keeps just the letters.
    std::string bytes = Drive::Utf16Bytes(text);
    bytes.append(2, '\0');
    if (bytes.size() > room)
        bytes.resize(room);
    return bytes;
}

// The span points into the string's own buffer, so the string has to outlive it; the callers keep
// theirs in a named local for that reason.
std::span<const std::uint8_t> asBytes(const std::string& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

} // namespace

// Refusals come in a fixed order: a missing entry, then an unknown class, then a short buffer. The
// first switch settles how long the record is, the second fills it, and what is thrown on the way
// becomes the response's status through MrxNtStatusMap.
void MrxCallback::QueryFile(const KOVI_RQP_QUERYFILE& request, KOVI_RSP_QUERYFILE& response)
{
    MrxTrace trace("MrxCallback::QueryFile");
    response.setStatus(MrxNtStatusMap(KOVI_HERE, [&] {
        // A missing entry fails before the class is looked at.
        const Sync::Storage::FileProps props = storage_->GetFileProps(KoviUtils::UnixPath(request.path()));
        std::int32_t needs = 0;
        switch (request.fileInformationClass()) {
        case Drive::FileBasicInformation: needs = Drive::FILE_BASIC_INFORMATION::Length; break;
        case Drive::FileStandardInformation: needs = Drive::FILE_STANDARD_INFORMATION::Length; break;
        case Drive::FileInternalInformation: needs = Drive::FILE_INTERNAL_INFORMATION::Length; break;
        case Drive::FileEaInformation: needs = Drive::FILE_EA_INFORMATION::Length; break;
        case Drive::FileNetworkOpenInformation: needs = Drive::FILE_NETWORK_OPEN_INFORMATION::Length; break;
        case Drive::FileAttributeTagInformation: needs = Drive::FILE_ATTRIBUTE_TAG_INFORMATION::Length; break;
        case FileNormalizedNameInformation: return;
        default: KOVI_THROW(EMrxCallback::Exception(STATUS_INVALID_PARAMETER));
        }
        // Both sides are signed, so a negative buffer size is refused here too; compared as
        // unsigned it would pass for a huge one.
        if (request.bufferSize() < needs)
            KOVI_THROW(EMrxCallback::Exception(STATUS_BUFFER_TOO_SMALL));
        const auto length = static_cast<std::size_t>(needs);
        // Unknown classes have already thrown, so the default below is reached just by the
        // internal and extended-attribute classes.
        switch (request.fileInformationClass()) {
        case Drive::FileBasicInformation:
            fillBasicInfo(props, response.information<Drive::FILE_BASIC_INFORMATION>(length));
            break;
        case Drive::FileStandardInformation:
            fillStandardInfo(props, response.information<Drive::FILE_STANDARD_INFORMATION>(length));
            break;
        case Drive::FileNetworkOpenInformation:
            fillNetworkOpenInfo(props, response.information<Drive::FILE_NETWORK_OPEN_INFORMATION>(length));
            break;
        case Drive::FileAttributeTagInformation:
            response.information<Drive::FILE_ATTRIBUTE_TAG_INFORMATION>(length).setFileAttributes(MrxAttributes(props));
            break;
        default: break; // no file identifier, no extended attributes: zeros
        }
        // Comes last, so a request that failed above never announces a record.
        response.setInformationLength(static_cast<std::uint32_t>(length));
    }));
}

void MrxCallback::QueryVolume(const KOVI_RQP_QUERYVOLUME& request, KOVI_RSP_QUERYVOLUME& response)
{
    MrxTrace trace("MrxCallback::QueryVolume");
    // Stands until a case has written its whole record. A buffer that is too small and an unknown
    // class both leave it in place, so here a short buffer yields STATUS_INVALID_PARAMETER, not
    // the STATUS_BUFFER_TOO_SMALL of QueryFile.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    const NTSTATUS failure = MrxNtStatusMap(KOVI_HERE, [&] {
        const std::uint32_t buffer = request.bufferSize();
        switch (request.fsInformationClass()) {
        case Drive::FileFsVolumeInformation: {
            // Has to precede the subtraction of LabelAt below: that is unsigned, and a buffer
            // smaller than LabelAt would wrap round to an enormous room.
            if (buffer < 24)
                return;
            auto info = response.information<Drive::FILE_FS_VOLUME_INFORMATION>(buffer);
            info.setVolumeSerialNumber(storage_->GetSerialNumber());
            const std::string label =
                withTerminator(storage_->GetLocation(), buffer - Drive::FILE_FS_VOLUME_INFORMATION::LabelAt);
            info.setVolumeLabel(asBytes(label));
            // Counts the label after it was cut, so the sum cannot exceed the caller's buffer.
            response.setInformationLength(static_cast<std::uint32_t>(Drive::FILE_FS_VOLUME_INFORMATION::LabelAt + label.size()));
            status = STATUS_SUCCESS;
            break;
        }
        case Drive::FileFsSizeInformation: {
            if (buffer < Drive::FILE_FS_SIZE_INFORMATION::Length)
                return;
            std::uint64_t total = 0;
            std::uint64_t available = 0;
            storage_->GetFreeSpace(total, available);
            auto info = response.information<Drive::FILE_FS_SIZE_INFORMATION>(Drive::FILE_FS_SIZE_INFORMATION::Length);
            // Whole units only, rounded down: 10000 bytes count as 2 units, and the remaining 1808
            // bytes are not reported.
            info.setTotalAllocationUnits(total / BytesPerUnit);
            info.setAvailableAllocationUnits(available / BytesPerUnit);
            info.setSectorsPerAllocationUnit(8);
            info.setBytesPerSector(512);
            response.setInformationLength(Drive::FILE_FS_SIZE_INFORMATION::Length);
            status = STATUS_SUCCESS;
            break;
        }
        case Drive::FileFsDeviceInformation: {
            if (buffer < Drive::FILE_FS_DEVICE_INFORMATION::Length)
                return; // the response has no room for the record
            auto info = response.information<Drive::FILE_FS_DEVICE_INFORMATION>(Drive::FILE_FS_DEVICE_INFORMATION::Length);
            // Handed back as the request gave it; the storage is not asked.
            info.setDeviceType(request.deviceType());
            info.setCharacteristics(RemoteDevice);
            response.setInformationLength(Drive::FILE_FS_DEVICE_INFORMATION::Length);
            status = STATUS_SUCCESS;
            break;
        }
        case Drive::FileFsAttributeInformation: {
            // As with the volume label, this guards the unsigned subtraction that gives the room
            // for the name.
            if (buffer < 16)
                return;
            auto info = response.information<Drive::FILE_FS_ATTRIBUTE_INFORMATION>(buffer);
            info.setFileSystemAttributes(0);
            info.setMaximumComponentNameLength(MaximumComponentNameLength);
            const std::string name =
                withTerminator(storage_->GetTypeName(), buffer - Drive::FILE_FS_ATTRIBUTE_INFORMATION::NameAt);
            info.setFileSystemName(asBytes(name));
            response.setInformationLength(static_cast<std::uint32_t>(Drive::FILE_FS_ATTRIBUTE_INFORMATION::NameAt + name.size()));
            status = STATUS_SUCCESS;
            break;
        }
        default: break;
        }
    });
    // A failure raised inside the lambda wins. When the map reports success, that says only that
    // the lambda returned, so status then tells whether a record was really written.
    response.setStatus(failure != STATUS_SUCCESS ? failure : status);
}
