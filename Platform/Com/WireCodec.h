#pragma once
// The byte form of values between processes. Little-endian fixed-width integers; strings as a
// 32-bit count of UTF-16 code units followed by the units (UTF-16LE; a string with an unpaired
// surrogate is refused both ways); a value as its 16-bit VARIANT type followed by its content;
// an array as its type (VT_ARRAY | element), a 32-bit count and the elements; an object as a
// reference that the connection resolves (ObjectMarshaller).
//
// Reading is strict: a count larger than the bytes left, an unknown type, nesting deeper than
// MaxValueDepth or a malformed string throws Malformed before anything is allocated for it, so
// that no input can make the reader take more memory than the message it came in.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/Com/Variant.h"

namespace Platform::Com::Wire {

// The largest message body either side accepts or sends.
constexpr std::size_t MaxMessageSize = 16 * 1024 * 1024;
// Arrays of VARIANTs that hold arrays, at most this deep.
constexpr int MaxValueDepth = 8;

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Writer {
public:
    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f64(double value);
    void guid(const GUID& value);
    // CAtlException(E_INVALIDARG) for a character that UTF-16 cannot carry (a surrogate code
    // point or one past U+10FFFF).
    void string(const std::wstring& value);
    void bytes(const BYTE* data, std::size_t size);

    const std::string& data() const { return buffer_; }
    std::size_t size() const { return buffer_.size(); }

private:
    std::string buffer_;
};

class Reader {
public:
    Reader(const void* data, std::size_t size) : data_(static_cast<const BYTE*>(data)), left_(size) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64();
    GUID guid();
    std::wstring string();
    const BYTE* bytes(std::size_t size);

    std::size_t remaining() const { return left_; }
    // Malformed when bytes are left over.
    void expectEnd() const;

private:
    const BYTE* take(std::size_t size);

    const BYTE* data_;
    std::size_t left_;
};

// A reference to an object in a message: null, an object of the sender (which it keeps for
// the receiver under id), or an object of the receiver (one it handed out earlier, by its id).
struct ObjectRef {
    enum Kind : std::uint8_t { Null = 0, SenderObject = 1, ReceiverObject = 2 };
    Kind kind = Null;
    std::uint64_t id = 0;
    // The interface the reference is for.
    IID iid{};
};

void WriteObjectRef(Writer& writer, const ObjectRef& ref);
ObjectRef ReadObjectRef(Reader& reader);

// Turns objects into references and back; the connection implements it.
class ObjectMarshaller {
public:
    // A reference to a non-null object for the interface (which the object has). May throw
    // CAtlException.
    virtual ObjectRef exportObject(IUnknown* object, const IID& iid) = 0;
    // The object for a reference that is not null, as a pointer to ref.iid (a new reference).
    // May throw CAtlException.
    virtual ComPtr<IUnknown> importObject(const ObjectRef& ref) = 0;

protected:
    ~ObjectMarshaller() = default;
};

// ---- messages ---------------------------------------------------------------------------------
// Every message is a 32-bit little-endian length (1 to MaxMessageSize), then that many bytes:
// the type, then its fields.
//   Call     call id, object id, interface, dispatch id, DISPATCH_* kind, count, in-values
//   Reply    call id, HRESULT, count, out-values (none unless the result succeeded)
//   Release  object id, count of references given back
//   Create   call id, class, interface            (reply: the object)
//   Query    call id, object id, interface        (reply: the result only)

enum MessageType : std::uint8_t {
    CallMessage = 1,
    ReplyMessage = 2,
    ReleaseMessage = 3,
    CreateMessage = 4,
    QueryMessage = 5,
};

struct Message {
    MessageType type = CallMessage;
    std::uint64_t callId = 0;
    std::uint64_t objectId = 0;
    // The interface (Call, Create, Query).
    IID iid{};
    CLSID clsid{};
    DISPID dispid = 0;
    WORD flags = 0;
    HRESULT result = S_OK;
    // Values that follow (Call, Reply), or references given back (Release).
    std::uint32_t count = 0;
    // Where the values start in the message body.
    std::size_t valuesAt = 0;
};

// Reads a whole message body and checks it, values included (their objects are not resolved).
// Malformed for an unknown type, a field or value that does not fit, or bytes left over.
Message ReadMessage(const std::string& body);
// The type and fields of a message; the values, when it has any, follow.
void WriteMessageHeader(Writer& writer, const Message& message);

// objectIid names the interface an object value goes out for (IID_IUnknown or IID_IDispatch by
// the value's type when null).
void WriteValue(Writer& writer, const Variant& value, ObjectMarshaller& objects, const IID* objectIid = nullptr);
// Without a marshaller the value is only checked: objects come back as null references.
Variant ReadValue(Reader& reader, ObjectMarshaller* objects);

} // namespace Platform::Com::Wire
