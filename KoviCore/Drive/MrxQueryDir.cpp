// Folder listings, one page of the caller's buffer at a time.

#include "KoviCore/Drive/MrxCallback.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "KoviCore/Drive/DirectoryEntries.h"
#include "KoviCore/Drive/MrxQueryDir.h"
#include "KoviCore/Drive/MrxTrace.h"
#include "Platform/Win32/Strings.h"

namespace {

char16_t upper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool matchesOne(char16_t pattern, char16_t name)
{
    if (pattern == u'?' || pattern == u'>')
        return true;
    if (pattern == u'"')
        return name == u'.';
    return upper(pattern) == upper(name);
}

} // namespace

bool MrxPatternMatches(const std::u16string& pattern, const std::u16string& name)
{
    // Wildcards by backtracking to the last star only: a later star can take over whatever an
    // earlier one would have had to take, so the walk is linear per star and the answer is that
    // of trying every run shortest first.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starAt = std::u16string::npos;
    std::size_t resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<')) {
            starAt = p++;
            resumeAt = n;
        } else if (p < pattern.size() && matchesOne(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (starAt != std::u16string::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<'))
        ++p;
    return p == pattern.size() && !pattern.empty();
}

void MrxCallback::QueryDir(const KOVI_RQP_QUERYDIR& request, KOVI_RSP_QUERYDIR& response)
{
    MrxTrace trace("MrxCallback::QueryDir");
    // The response has no status: a failure leaves the zero head, which reads as no entries.
    MrxNtStatusMap(KOVI_HERE, [&] {
        const KoviUtils::UnixPath path(request.path());
        const std::u16string pattern = Platform::WideToUtf16(request.pattern());
        const std::uint32_t informationClass = request.fileInformationClass();
        if (Drive::DirectoryEntryNameOffset(informationClass) == 0) {
            KOVI_LOG(KoviUtils::LogWarning, L"QueryDir: Invalid FS information class %d", informationClass);
            return;
        }

        const Sync::Storage::FileProps own = storage_->GetFileProps(path);
        Sync::Storage::Listing listing;
        storage_->GetFileProps(path, listing);
        // "." and ".." both describe the folder itself. The order is that of the UTF-16 code
        // units, as the driver expects, not the storage's case-insensitive one.
        std::vector<std::pair<std::u16string, const Sync::Storage::FileProps*>> entries;
        entries.reserve(listing.size() + 2);
        entries.emplace_back(u".", &own);
        entries.emplace_back(u"..", &own);
        for (const auto& [name, props] : listing)
            entries.emplace_back(Platform::WideToUtf16(name), &props);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });

        const std::uint32_t start = request.startIndex();
        if (start >= entries.size())
            return;
        std::uint32_t next = start;
        std::uint32_t count = 0;
        const auto area = response.entries();
        Drive::DirectoryEntryWriter writer(area.first(std::min<std::size_t>(area.size(), request.bufferSize())),
                                           informationClass);
        for (std::size_t position = start; position < entries.size(); ++position) {
            const auto& [name, props] = entries[position];
            if (!MrxPatternMatches(pattern, name)) {
                ++next;
                continue;
            }
            Drive::DirectoryEntry entry;
            entry.fileIndex = static_cast<std::uint32_t>(position);
            entry.creationTime = props->getCreated().toUInt64();
            entry.lastAccessTime = props->getAccessed().toUInt64();
            entry.lastWriteTime = props->getModified().toUInt64();
            entry.changeTime = entry.lastWriteTime;
            entry.endOfFile = props->size;
            entry.fileAttributes = MrxAttributes(*props);
            entry.fileName = Platform::Utf16ToWide(name);
            entry.shortName = props->shortName;
            if (!writer.append(entry)) {
                response.setBufferFull(true);
                break;
            }
            ++next;
            ++count;
            response.setEntryCount(count);
            response.setEntryBytes(static_cast<std::uint32_t>(writer.bytesWritten()));
            if (request.singleEntry())
                break;
        }
        response.setNextIndex(next);
    });
}
