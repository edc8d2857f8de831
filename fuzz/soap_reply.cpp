// SOAP replies: the envelope reader, then the storage service client's operations reading what a
// transport hands them. The first byte chooses the operation and the HTTP status.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/shared_ptr.hpp>

#include "KoviCore/Remote/RemoteStorageService.h"
#include "KoviCore/Remote/SoapClient.h"
#include "KoviUtility/KoviException.h"
#include "KoviUtility/Timestamp.h"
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
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    try {
        const Sync::Soap::Reply reply = Sync::Soap::parseReply(body);
        (void)reply.response.string("authToken");
    } catch (const Sync::Soap::BadReply&) {
    }

    auto service = Sync::RemoteStorageService::New(L"http://127.0.0.1:9/Pages/SOAP", L"user@example.test", L"pw",
                                                   L"fuzz-client");
    int calls = 0;
    service->setTransport([&](const Sync::Soap::Exchange&) {
        // A journal asks page after page; the same page again is enough to see the paging.
        if (++calls > 4)
            return Sync::Soap::HttpResult{200, "OK", "<Envelope><Body><none/></Body></Envelope>"};
        return Sync::Soap::HttpResult{(mode & 0x10) ? 500 : 200, "OK", body};
    });
    try {
        switch (mode & 3) {
        case 0:
            service->GetAuthToken();
            break;
        case 1:
            (void)service->GetClientParameters();
            break;
        case 2: {
            bool complete = false;
            (void)service->GetJournal(KoviUtils::Timestamp(), &complete);
            break;
        }
        default:
            service->GetSpaceUsage();
            break;
        }
    } catch (const KoviException&) {
    }
    return 0;
}
