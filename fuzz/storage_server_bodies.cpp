// The reference storage service's readers of request bodies on their own: PROPFIND and
// PROPPATCH bodies and SOAP envelopes (reached through a whole request too, but a body whose
// length changes no longer matches its Content-Length there). The first byte chooses the reader.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "Tools/StorageServer/DavProperties.h"
#include "Tools/StorageServer/SoapMessage.h"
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
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0:
            (void)StorageServer::Dav::parsePropfind(body);
            break;
        case 1:
            (void)StorageServer::Dav::parsePropertyUpdate(body);
            break;
        default:
            (void)StorageServer::Soap::parseCall(body);
            break;
        }
    } catch (const StorageServer::Dav::XmlError&) {
    } catch (const StorageServer::Soap::MalformedRequest&) {
    }
    return 0;
}
