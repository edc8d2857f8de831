// The reader of PROPFIND replies, fed the body in pieces as a reply arrives. The first byte
// chooses the piece size and whether the requested folder itself is left out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "KoviCore/Remote/RemoteProperties.h"
#include "KoviUtility/KoviException.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    const std::size_t piece = 1 + (mode & 0x7f) * 37;

    Sync::PropertyReply reply;
    for (std::size_t at = 0; at < size; at += piece)
        reply.feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
    Sync::Storage::Listing listing;
    try {
        reply.finish(listing, KoviUtils::UnixPath(L"folder"), (mode & 0x80) ? L"/folder" : L"");
    } catch (const KoviException&) {
        FUZZ_CHECK(listing.empty());
    }
    return 0;
}
