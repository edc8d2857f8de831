/*
 * Turns typed values and message headers into bytes and back. The wide integers are built from the
 * narrower ones on both sides, so the byte order is settled in u16 alone. Every read goes through
 * Reader::take, which checks the bytes left before it moves the position. Variants recurse through
 * writeValue and readValue with a depth count, and object values pass through an ObjectMarshaller
 * as short references. ReadMessage parses the header fields, then walks the values without a
 * marshaller to check them, and records where they start so that they can be read again with one.
 */
#include "Platform/Com/WireCodec.h"

#include "Platform/Com/ComErrors.h"

#include <cstring>

namespace Platform::Com::Wire {

namespace {

// Covers high halves (D800 to DBFF) and low halves (DC00 to DFFF) alike. Writer::string needs no
// finer test, because neither half is a character of its own; Reader::string tells them apart
// itself.
bool isSurrogate(std::uint32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

} // namespace

void Writer::u8(std::uint8_t value)
{
    buffer_.push_back(static_cast<char>(value));
}

void Writer::u16(std::uint16_t value)
{
    // Low byte first: 0x1234 becomes 34 12. u32 and u64 keep the same order by sending their low
    // half first.
    u8(static_cast<std::uint8_t>(value));
    u8(static_cast<std::uint8_t>(value >> 8));
}

void Writer::u32(std::uint32_t value)
{
    u16(static_cast<std::uint16_t>(value));
    u16(static_cast<std::uint16_t>(value >> 16));
}

void Writer::u64(std::uint64_t value)
{
    u32(static_cast<std::uint32_t>(value));
    u32(static_cast<std::uint32_t>(value >> 32));
}

void Writer::f64(double value)
{
    std::uint64_t bits;
    // Copies the bit pattern, so NaN payloads and negative zero are kept; a cast would convert the
    // number instead.
    std::memcpy(&bits, &value, sizeof bits);
    u64(bits);
}

void Writer::guid(const GUID& value)
{
    // Goes field by field because the three integers must leave in wire order whatever the
    // machine's own layout is. Data4 is already a byte sequence. The result is 16 bytes.
    u32(value.Data1);
    u16(value.Data2);
    u16(value.Data3);
    bytes(value.Data4, 8);
}

void Writer::string(const std::wstring& value)
{
    std::u16string units;
    units.reserve(value.size());
    for (wchar_t w : value) {
        const auto c = static_cast<std::uint32_t>(w);
        // A wchar_t holds a whole code point here, so a surrogate in the input is an error even
        // when its partner follows. A negative wchar_t becomes a huge unsigned number and is
        // refused by the upper bound.
        if (isSurrogate(c) || c > 0x10FFFF)
            AtlThrow(E_INVALIDARG);
        if (c >= 0x10000) {
            // For U+1F600 the offset is 0xF600: its upper ten bits, 0x3D, give the unit D83D and
            // its lower ten, 0x200, give DE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    // The limit is on units, two bytes each, after pairs are split: 8388608 units at most. It also
    // keeps the count well inside the 32 bits written next.
    if (units.size() > MaxMessageSize / 2)
        AtlThrow(E_OUTOFMEMORY);
    u32(static_cast<std::uint32_t>(units.size()));
    for (char16_t unit : units)
        u16(static_cast<std::uint16_t>(unit));
}

void Writer::bytes(const BYTE* data, std::size_t size)
{
    buffer_.append(reinterpret_cast<const char*>(data), size);
}

const BYTE* Reader::take(std::size_t size)
{
    // Compares sizes before touching the pointer, so an oversized request cannot carry data_ past
    // the end, and a failed read leaves the position as it was.
    if (size > left_)
        throw Malformed("message ends inside a value");
    const BYTE* at = data_;
    data_ += size;
    left_ -= size;
    return at;
}

std::uint8_t Reader::u8()
{
    return *take(1);
}

std::uint16_t Reader::u16()
{
    const BYTE* p = take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Reader::u32()
{
    // The low half is read in a statement of its own because C++ does not fix the order in which
    // the operands of | are evaluated; two reads in one expression could swap the halves. u64 does
    // the same.
    const std::uint32_t low = u16();
    return low | (static_cast<std::uint32_t>(u16()) << 16);
}

std::uint64_t Reader::u64()
{
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
}

double Reader::f64()
{
    const std::uint64_t bits = u64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

GUID Reader::guid()
{
    GUID value;
    value.Data1 = u32();
    value.Data2 = u16();
    value.Data3 = u16();
    std::memcpy(value.Data4, take(8), 8);
    return value;
}

std::wstring Reader::string()
{
    const std::uint32_t count = u32();
    // Divides the bytes left rather than doubling the count, which could overflow 32 bits. With 5
    // bytes left, a count of 2 passes and 3 is refused, before reserve asks for memory.
    if (count > left_ / 2)
        throw Malformed("string longer than its message");
    std::wstring value;
    value.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t unit = u16();
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            throw Malformed("string holds an unpaired low surrogate");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Without this test the second half would be read from whatever field follows the
            // string.
            if (i + 1 == count)
                throw Malformed("string ends with an unpaired high surrogate");
            const std::uint32_t low = u16();
            // The count is in units, so a pair uses up two of them although it adds one character
            // to the result.
            ++i;
            if (low < 0xDC00 || low > 0xDFFF)
                throw Malformed("string holds an unpaired high surrogate");
            // Reverses the split in Writer::string: D83D DE00 gives 0x10000 + 0xF400 + 0x200,
            // which is U+1F600.
            value.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        } else {
            value.push_back(static_cast<wchar_t>(unit));
        }
    }
    return value;
}

// The pointer leads into the caller's message buffer and holds good only as long as that buffer
// does; copy the bytes to keep them.
const BYTE* Reader::bytes(std::size_t size)
{
    return take(size);
}

void Reader::expectEnd() const
{
    if (left_ != 0)
        throw Malformed("bytes after the end of a message");
}

// A null reference is one byte; the others take 25, with the id and interface after the kind.
// ReadObjectRef must stop at the same point for null, or the next value would be read from the
// wrong place.
void WriteObjectRef(Writer& writer, const ObjectRef& ref)
{
    writer.u8(ref.kind);
    if (ref.kind == ObjectRef::Null)
        return;
    writer.u64(ref.id);
    writer.guid(ref.iid);
}

ObjectRef ReadObjectRef(Reader& reader)
{
    ObjectRef ref;
    const std::uint8_t kind = reader.u8();
    // Relies on ReceiverObject being the highest kind, so a new kind has to move this bound as
    // well.
    if (kind > ObjectRef::ReceiverObject)
        throw Malformed("unknown kind of object reference");
    ref.kind = static_cast<ObjectRef::Kind>(kind);
    if (ref.kind == ObjectRef::Null)
        return ref;
    ref.id = reader.u64();
    ref.iid = reader.guid();
    return ref;
}

namespace {

// Writes the type, then the content in the layout that readValue expects for that type; the two
// switches must change together. The scalar and object cases return from the first switch, and
// what falls out of it is written as an array.
void writeValue(Writer& writer, const Variant& value, ObjectMarshaller& objects, const IID* objectIid, int depth)
{
    // The outermost value has depth 0, so depth 8 is still written and depth 9 is refused, the
    // same limit as in readValue.
    if (depth > MaxValueDepth)
        AtlThrow(E_INVALIDARG);
    const VARTYPE type = value.vt();
    writer.u16(type);
    switch (type) {
    case VT_EMPTY:
        return;
    case VT_BOOL:
        writer.u16(static_cast<std::uint16_t>(value.boolVal()));
        return;
    case VT_I1:
        writer.u8(static_cast<std::uint8_t>(value.cVal()));
        return;
    case VT_UI1:
        writer.u8(value.bVal());
        return;
    case VT_I4:
        writer.i32(value.lVal());
        return;
    case VT_INT:
        writer.i32(value.intVal());
        return;
    case VT_UI4:
        writer.u32(value.ulVal());
        return;
    case VT_UINT:
        writer.u32(value.uintVal());
        return;
    case VT_I8:
        writer.i64(value.llVal());
        return;
    case VT_UI8:
        writer.u64(value.ullVal());
        return;
    case VT_DATE:
        writer.f64(value.date());
        return;
    case VT_BSTR:
        writer.string(value.bstrVal());
        return;
    case VT_CLSID:
        writer.guid(value.clsid());
        return;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        IUnknown* object = value.punkVal();
        // A given objectIid wins over the value's own type.
        const IID& iid = objectIid ? *objectIid : type == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
        WriteObjectRef(writer, object ? objects.exportObject(object, iid) : ObjectRef());
        return;
    }
    default:
        break;
    }
    const SafeArray& array = value.parray();
    writer.u32(array.size());
    switch (array.elementType()) {
    case VT_UI1:
        writer.bytes(array.bytes().data(), array.bytes().size());
        return;
    case VT_BSTR:
        for (const BSTR& element : array.strings())
            writer.string(element);
        return;
    default:
        // The elements do not inherit objectIid: an object inside an array goes out for the
        // interface its own type implies.
        for (const Variant& element : array.variants())
            writeValue(writer, element, objects, nullptr, depth + 1);
        return;
    }
}

Variant readValue(Reader& reader, ObjectMarshaller* objects, int depth)
{
    if (depth > MaxValueDepth)
        throw Malformed("values nested too deep");
    const VARTYPE type = reader.u16();
    switch (type) {
    case VT_EMPTY:
        return Variant();
    case VT_BOOL:
        return Variant::FromVariantBool(static_cast<VARIANT_BOOL>(reader.u16()));
    case VT_I1:
        return Variant::I1(static_cast<signed char>(reader.u8()));
    case VT_UI1:
        return Variant::UI1(reader.u8());
    case VT_I4:
        return Variant::I4(reader.i32());
    case VT_INT:
        return Variant::Int(reader.i32());
    case VT_UI4:
        return Variant::UI4(reader.u32());
    case VT_UINT:
        return Variant::UInt(reader.u32());
    case VT_I8:
        return Variant::I8(reader.i64());
    case VT_UI8:
        return Variant::UI8(reader.u64());
    case VT_DATE:
        return Variant::Date(reader.f64());
    case VT_BSTR:
        return Variant::Bstr(reader.string());
    case VT_CLSID:
        return Variant::Clsid(reader.guid());
    case VT_DISPATCH:
    case VT_UNKNOWN: {
        const ObjectRef ref = ReadObjectRef(reader);
        ComPtr<IUnknown> object;
        // The reference has been read by now whether or not it is resolved, so a pass without a
        // marshaller stays in step with the bytes.
        if (objects && ref.kind != ObjectRef::Null)
            object = objects->importObject(ref);
        if (type == VT_UNKNOWN)
            return Variant::Unknown(object.Get());
        ComPtr<IDispatch> dispatch;
        // importObject answers for the interface in the reference, which need not be IDispatch, so
        // it is asked for here. An object that lacks it is reported as a COM error, not as
        // malformed bytes.
        if (object && FAILED(object.As(&dispatch)))
            AtlThrow(E_NOINTERFACE);
        return Variant::Dispatch(dispatch.Get());
    }
    case VT_ARRAY | VT_UI1: {
        const std::uint32_t count = reader.u32();
        if (count > reader.remaining())
            throw Malformed("array longer than its message");
        const BYTE* data = reader.bytes(count);
        return Variant::Array(SafeArray::FromBytes(std::vector<BYTE>(data, data + count)));
    }
    case VT_ARRAY | VT_BSTR: {
        const std::uint32_t count = reader.u32();
        // Each string takes at least the four bytes of its own count, so 10 bytes left can hold
        // two elements at most.
        if (count > reader.remaining() / 4)
            throw Malformed("array longer than its message");
        std::vector<BSTR> elements;
        elements.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            elements.push_back(reader.string());
        return Variant::Array(SafeArray::FromStrings(std::move(elements)));
    }
    case VT_ARRAY | VT_VARIANT: {
        const std::uint32_t count = reader.u32();
        // The smallest element is a bare type of two bytes, VT_EMPTY.
        if (count > reader.remaining() / 2)
            throw Malformed("array longer than its message");
        std::vector<Variant> elements;
        elements.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
            elements.push_back(readValue(reader, objects, depth + 1));
        return Variant::Array(SafeArray::FromVariants(std::move(elements)));
    }
    default:
        throw Malformed("unknown value type");
    }
}

} // namespace

Message ReadMessage(const std::string& body)
{
    Reader reader(body.data(), body.size());
    Message message;
    const std::uint8_t type = reader.u8();
    bool values = false;
    switch (type) {
    case CallMessage:
        message.callId = reader.u64();
        message.objectId = reader.u64();
        message.iid = reader.guid();
        message.dispid = reader.i32();
        message.flags = reader.u16();
        message.count = reader.u32();
        values = true;
        break;
    case ReplyMessage:
        message.callId = reader.u64();
        message.result = reader.i32();
        message.count = reader.u32();
        values = true;
        break;
    case ReleaseMessage:
        message.objectId = reader.u64();
        message.count = reader.u32();
        break;
    case CreateMessage:
        message.callId = reader.u64();
        message.clsid = reader.guid();
        message.iid = reader.guid();
        break;
    case QueryMessage:
        message.callId = reader.u64();
        message.objectId = reader.u64();
        message.iid = reader.guid();
        break;
    default:
        throw Malformed("unknown message type");
    }
    message.type = static_cast<MessageType>(type);
    // A Reply header is 1 + 8 + 4 + 4 bytes, so its values start at 17.
    message.valuesAt = body.size() - reader.remaining();
    // The flag is needed because Release uses count for references, with no values behind it. A
    // false, huge count ends in Malformed once the bytes run out, since each value takes at least
    // two.
    if (values)
        for (std::uint32_t i = 0; i < message.count; ++i)
            ReadValue(reader, nullptr);
    reader.expectEnd();
    return message;
}

// The field order must match ReadMessage case by case. The length prefix is not written here, and
// for Call and Reply the caller must follow with exactly count values.
void WriteMessageHeader(Writer& writer, const Message& message)
{
    writer.u8(message.type);
    switch (message.type) {
    case CallMessage:
        writer.u64(message.callId);
        writer.u64(message.objectId);
        writer.guid(message.iid);
        writer.i32(message.dispid);
        writer.u16(message.flags);
        writer.u32(message.count);
        break;
    case ReplyMessage:
        writer.u64(message.callId);
        writer.i32(message.result);
        writer.u32(message.count);
        break;
    case ReleaseMessage:
        writer.u64(message.objectId);
        writer.u32(message.count);
        break;
    case CreateMessage:
        writer.u64(message.callId);
        writer.guid(message.clsid);
        writer.guid(message.iid);
        break;
    case QueryMessage:
        writer.u64(message.callId);
        writer.u64(message.objectId);
        writer.guid(message.iid);
        break;
    }
}

void WriteValue(Writer& writer, const Variant& value, ObjectMarshaller& objects, const IID* objectIid)
{
    writeValue(writer, value, objects, objectIid, 0);
}

Variant ReadValue(Reader& reader, ObjectMarshaller* objects)
{
    return readValue(reader, objects, 0);
}

} // namespace Platform::Com::Wire
