// The object runtime's messages as a peer process sends them: any local user can connect to
// the service socket, so every byte is outside input. Promises: a message is either refused as
// malformed or read whole; a message read and written again reads back, and writing what it
// reads gives the same bytes again (objects aside, which go out as null references here, every
// value has one byte form).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Com/WireCodec.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace Platform::Com;

// Values read without resolving objects hold null objects, which go out without asking.
class NoObjects : public Wire::ObjectMarshaller {
public:
    Wire::ObjectRef exportObject(IUnknown*, const IID&) override { std::abort(); }
    ComPtr<IUnknown> importObject(const Wire::ObjectRef&) override { std::abort(); }
};

std::vector<Variant> readValues(const std::string& body, const Wire::Message& message)
{
    std::vector<Variant> values;
    if (message.type != Wire::CallMessage && message.type != Wire::ReplyMessage)
        return values;
    Wire::Reader reader(body.data() + message.valuesAt, body.size() - message.valuesAt);
    for (std::uint32_t i = 0; i < message.count; ++i)
        values.push_back(Wire::ReadValue(reader, nullptr));
    return values;
}

std::string write(const Wire::Message& message, const std::vector<Variant>& values)
{
    Wire::Writer writer;
    NoObjects objects;
    Wire::WriteMessageHeader(writer, message);
    for (const Variant& value : values)
        Wire::WriteValue(writer, value, objects);
    return writer.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Wire::MaxMessageSize)
        return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    Wire::Message message;
    try {
        message = Wire::ReadMessage(body);
    } catch (const Wire::Malformed&) {
        return 0;
    }
    const std::vector<Variant> values = readValues(body, message);

    const std::string again = write(message, values);
    Wire::Message back;
    try {
        back = Wire::ReadMessage(again);
    } catch (const Wire::Malformed&) {
        FUZZ_CHECK(!"a message written again reads back");
    }
    FUZZ_CHECK(back.type == message.type && back.callId == message.callId && back.count == message.count);
    FUZZ_CHECK(write(back, readValues(again, back)) == again);
    return 0;
}
