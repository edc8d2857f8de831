/*
 * Moves method arguments between their C++ types and Variants, choosing each conversion at compile
 * time from the method's signature. Describe compares a description with that signature and stores
 * in it a thunk instantiated for the method. When called, the thunk loads in-values from ins into
 * holders, runs the method on them and, on success, appends the out-values to outs. Proxies use
 * the same Param traits from the other end: toVariant and reset before sending, take after the
 * reply. Both ends rely on ins and outs each keeping the parameters' declaration order, with the
 * other direction's parameters left out.
 */
#pragma once
// The C++ side of interface descriptions: how each C++ parameter type of a method becomes a
// Variant and back, the thunk that calls a method with Variants (for stubs and IDispatch), and
// Describe, which builds a member's description from its method and checks the two agree.
//
// Parameter types, by the form of the C++ parameter:
//   T or const T&   in-value: VARIANT_BOOL, signed char, BYTE, LONG/INT, ULONG/UINT, LONGLONG,
//                   ULONGLONG, DATE, an enumeration (VT_I4), BSTR, VARIANT, SAFEARRAY, GUID
//   I*              in-object, where I is an interface (borrowed for the call, as in COM)
//   T*              out-value of one of the value types
//   I**             out-object: the method stores a new reference, the caller owns it

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Platform/Com/ComErrors.h"
#include "Platform/Com/InterfaceInfo.h"

namespace Platform::Com::Detail {

// T must be a complete type here: std::is_base_of cannot judge an interface that is only
// forward-declared.
template <class T>
inline constexpr bool IsInterface = std::is_base_of_v<IUnknown, T>;

// ---- values ---------------------------------------------------------------------------------

template <class T>
constexpr bool ValueTypeMatches(VARTYPE type)
{
    if constexpr (std::is_enum_v<T>) {
        // ValueToVariant and ValueFromVariant pass the enumeration through a 32-bit LONG, so a
        // wider one would lose bits.
        static_assert(sizeof(T) == 4, "enumerations travel as 32-bit integers");
        return type == VT_I4;
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
        return type == VT_BOOL;
    } else if constexpr (std::is_same_v<T, signed char>) {
        return type == VT_I1;
    } else if constexpr (std::is_same_v<T, BYTE>) {
        return type == VT_UI1;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // One C++ type serves two tags here, so the conversions below need the described type to
        // tell VT_I4 from VT_INT; the unsigned pair works the same way.
        return type == VT_I4 || type == VT_INT;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return type == VT_UI4 || type == VT_UINT;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return type == VT_I8;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return type == VT_UI8;
    } else if constexpr (std::is_same_v<T, double>) {
        // A double can only be described as VT_DATE; describing it as VT_R8 fails the check.
        return type == VT_DATE;
    } else if constexpr (std::is_same_v<T, BSTR>) {
        return type == VT_BSTR;
    } else if constexpr (std::is_same_v<T, Variant>) {
        return type == VT_VARIANT;
    } else if constexpr (std::is_same_v<T, SafeArray>) {
        return type == (VT_ARRAY | VT_UI1) || type == (VT_ARRAY | VT_BSTR) || type == (VT_ARRAY | VT_VARIANT);
    } else if constexpr (std::is_same_v<T, GUID>) {
        return type == VT_CLSID;
    } else {
        // The condition depends on T so that it is evaluated only when this branch is
        // instantiated; sizeof is never 0, so an unsupported type then stops the build.
        static_assert(!sizeof(T), "no automation type for this parameter type");
        return false;
    }
}

// The C++ type picks the Variant's tag, and the described type matters only for the 32-bit
// integers and for arrays. Elsewhere a wrong type would go unnoticed here, which is why Describe
// checks the pair beforehand.
template <class T>
Variant ValueToVariant(const T& value, VARTYPE type)
{
    if constexpr (std::is_enum_v<T>) {
        return Variant::I4(static_cast<LONG>(value));
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
        return Variant::FromVariantBool(value);
    } else if constexpr (std::is_same_v<T, signed char>) {
        return Variant::I1(value);
    } else if constexpr (std::is_same_v<T, BYTE>) {
        return Variant::UI1(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return type == VT_INT ? Variant::Int(value) : Variant::I4(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return type == VT_UINT ? Variant::UInt(value) : Variant::UI4(value);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return Variant::I8(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return Variant::UI8(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return Variant::Date(value);
    } else if constexpr (std::is_same_v<T, BSTR>) {
        return Variant::Bstr(value);
    } else if constexpr (std::is_same_v<T, Variant>) {
        return value;
    } else if constexpr (std::is_same_v<T, SafeArray>) {
        // The null array travels as VT_EMPTY; a real one must have the described element type.
        if (value.isNull())
            return Variant();
        // Removing the array flag leaves the element type: VT_ARRAY | VT_UI1 is 0x2011, which
        // becomes 0x11, VT_UI1. The C++ type SafeArray doesn't fix its elements, so this can only
        // be checked at run time.
        if (value.elementType() != (type & ~VT_ARRAY))
            AtlThrow(DISP_E_TYPEMISMATCH);
        return Variant::Array(value);
    } else {
        static_assert(std::is_same_v<T, GUID>);
        return Variant::Clsid(value);
    }
}

template <class T>
T ValueFromVariant(const Variant& value, VARTYPE type)
{
    // The check comes before any accessor reads the value. The temporary description is marked as
    // an in-parameter even when an out-value is being read back through take, because only the
    // type matters here.
    if (!ValueFitsParam(value, ParamInfo{type, PARAMFLAG_FIN, L"", nullptr}))
        AtlThrow(DISP_E_TYPEMISMATCH);
    if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(value.lVal());
    } else if constexpr (std::is_same_v<T, VARIANT_BOOL>) {
        return value.boolVal();
    } else if constexpr (std::is_same_v<T, signed char>) {
        return value.cVal();
    } else if constexpr (std::is_same_v<T, BYTE>) {
        return value.bVal();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return type == VT_INT ? value.intVal() : value.lVal();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return type == VT_UINT ? value.uintVal() : value.ulVal();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return value.llVal();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return value.ullVal();
    } else if constexpr (std::is_same_v<T, double>) {
        return value.date();
    } else if constexpr (std::is_same_v<T, BSTR>) {
        return value.bstrVal();
    } else if constexpr (std::is_same_v<T, Variant>) {
        return value;
    } else if constexpr (std::is_same_v<T, SafeArray>) {
        // Mirrors ValueToVariant: VT_EMPTY turns back into the null array.
        return value.isEmpty() ? SafeArray() : value.parray();
    } else {
        static_assert(std::is_same_v<T, GUID>);
        return value.clsid();
    }
}

// ---- objects --------------------------------------------------------------------------------

template <class I>
Variant ObjectToVariant(I* object, VARTYPE type)
{
    // The inner test must be made at compile time, since an interface that doesn't derive from
    // IDispatch has no conversion for Variant::Dispatch to use. Any type other than VT_DISPATCH
    // travels as a plain IUnknown.
    if (type == VT_DISPATCH) {
        if constexpr (std::is_base_of_v<IDispatch, I>)
            return Variant::Dispatch(object);
        else
            AtlThrow(DISP_E_TYPEMISMATCH);
    }
    return Variant::Unknown(object);
}

// A new reference to the object for interface I, or null for a null object; E_NOINTERFACE
// (thrown) when the object lacks it.
template <class I>
ComPtr<I> ObjectFromVariant(const Variant& value, VARTYPE type)
{
    if (!ValueFitsParam(value, ParamInfo{type, PARAMFLAG_FIN, L"", nullptr}))
        AtlThrow(DISP_E_TYPEMISMATCH);
    IUnknown* object = value.punkVal();
    ComPtr<I> result;
    // A null object is a valid argument and yields a null pointer, not an error.
    if (!object)
        return result;
    const HRESULT hr = object->QueryInterface(I::Iid, reinterpret_cast<void**>(result.GetAddressOf()));
    if (FAILED(hr))
        AtlThrow(hr);
    return result;
}

// ---- parameters -----------------------------------------------------------------------------

// What a C++ parameter type is; Holder is the storage a stub keeps for it during the call.
template <class A, class = void>
struct Param {
    // In-value, by value or by const reference.
    using T = std::remove_cvref_t<A>;
    // Decides which vector the parameter uses: false reads from ins, true appends to outs.
    static constexpr bool out = false;
    static constexpr bool object = false;
    static constexpr const IID* iid = nullptr;
    static constexpr bool matches(VARTYPE type) { return ValueTypeMatches<T>(type); }

    struct Holder {
        T value{};
        void load(const Variant& v, const ParamInfo& p) { value = ValueFromVariant<T>(v, p.type); }
        // For a const reference parameter this refers to the held value itself, so the holder must
        // outlive the call; for a by-value parameter it is a copy.
        A pass() { return value; }
    };
    static Variant toVariant(A value, const ParamInfo& p) { return ValueToVariant<T>(value, p.type); }
};

template <class I>
struct Param<I*, std::enable_if_t<IsInterface<I>>> {
    // In-object.
    static constexpr bool out = false;
    static constexpr bool object = true;
    static constexpr const IID* iid = &I::Iid;
    static constexpr bool matches(VARTYPE type)
    {
        // Any interface may be described as VT_UNKNOWN, but VT_DISPATCH needs one that derives
        // from IDispatch.
        return type == VT_UNKNOWN || (type == VT_DISPATCH && std::is_base_of_v<IDispatch, I>);
    }

    struct Holder {
        // Keeps a reference while the method runs, so the method can borrow the pointer without
        // releasing it.
        ComPtr<I> value;
        void load(const Variant& v, const ParamInfo& p) { value = ObjectFromVariant<I>(v, p.type); }
        I* pass() { return value.Get(); }
    };
    static Variant toVariant(I* value, const ParamInfo& p) { return ObjectToVariant<I>(value, p.type); }
};

// Pointer types are excluded so that I** doesn't match here with T = I*; it belongs to the
// out-object form below.
template <class T>
struct Param<T*, std::enable_if_t<!IsInterface<T> && !std::is_pointer_v<T>>> {
    // Out-value.
    static constexpr bool out = true;
    static constexpr bool object = false;
    static constexpr const IID* iid = nullptr;
    static constexpr bool matches(VARTYPE type) { return ValueTypeMatches<T>(type); }

    struct Holder {
        // Value-initialized, so a method that succeeds without writing its result sends back a
        // zero or empty value.
        T value{};
        T* pass() { return &value; }
        Variant store(const ParamInfo& p) { return ValueToVariant<T>(value, p.type); }
    };
    // A proxy calls this before sending, so the caller finds a defined value even when the call
    // fails.
    static void reset(T* out) { *out = T{}; }
    static void take(T* out, const Variant& v, const ParamInfo& p) { *out = ValueFromVariant<T>(v, p.type); }
};

template <class I>
struct Param<I**, std::enable_if_t<IsInterface<I>>> {
    // Out-object.
    static constexpr bool out = true;
    static constexpr bool object = true;
    static constexpr const IID* iid = &I::Iid;
    static constexpr bool matches(VARTYPE type)
    {
        return type == VT_UNKNOWN || (type == VT_DISPATCH && std::is_base_of_v<IDispatch, I>);
    }

    struct Holder {
        ComPtr<I> value;
        // The method writes into the emptied pointer, so the holder owns the stored reference and
        // releases it when the call ends, even if the method fails.
        I** pass() { return value.ReleaseAndGetAddressOf(); }
        Variant store(const ParamInfo& p) { return ObjectToVariant<I>(value.Get(), p.type); }
    };
    // Overwrites without releasing: whatever the caller's pointer held before is treated as
    // uninitialized.
    static void reset(I** out) { *out = nullptr; }
    // Detach hands the reference to the caller; otherwise the temporary pointer would release it
    // at the end of the statement.
    static void take(I** out, const Variant& v, const ParamInfo& p) { *out = ObjectFromVariant<I>(v, p.type).Detach(); }
};

// ---- methods --------------------------------------------------------------------------------

template <class F, F Method>
struct MethodImpl;

// Takes the interface and parameter list apart from the method's type. Only non-const methods
// returning HRESULT match; others find no definition and don't compile.
template <class I, class... A, HRESULT (I::*Method)(A...)>
struct MethodImpl<HRESULT (I::*)(A...), Method> {
    using Interface = I;
    static constexpr std::size_t arity = sizeof...(A);

    // The signature is the same for every method, so a description can store its address. The
    // object pointer must have been an I* before it became void*, because the cast back can't
    // adjust between bases.
    static HRESULT call(void* object, const MemberInfo& member, std::vector<Variant>& ins, std::vector<Variant>& outs)
    {
        return callWith(object, member, ins, outs, std::index_sequence_for<A...>());
    }

    template <std::size_t... N>
    static HRESULT callWith(void* object, const MemberInfo& member, std::vector<Variant>& ins,
                            std::vector<Variant>& outs, std::index_sequence<N...>)
    {
        // Must come before the loads, which index both vectors without checking bounds.
        if (member.params.size() != sizeof...(A) || ins.size() != member.inCount())
            return DISP_E_BADPARAMCOUNT;
        std::tuple<typename Param<A>::Holder...> holders;
        // Counts in-values only, and the fold runs left to right. For (LONG, LONG*, BSTR) the
        // first parameter takes ins[0], the second nothing and the third ins[1]. A load that
        // throws leaves before the method has run.
        [[maybe_unused]] std::size_t next = 0;
        (load<A>(std::get<N>(holders), member.params[N], ins, next), ...);
        const HRESULT hr = (static_cast<I*>(object)->*Method)(std::get<N>(holders).pass()...);
        // Success codes other than S_OK store their out-values too; a failure leaves outs
        // untouched.
        if (SUCCEEDED(hr))
            (store<A>(std::get<N>(holders), member.params[N], outs), ...);
        return hr;
    }

    template <class P, class H>
    static void load(H& holder, const ParamInfo& param, std::vector<Variant>& ins, std::size_t& next)
    {
        if constexpr (!Param<P>::out)
            holder.load(ins[next++], param);
    }

    template <class P, class H>
    static void store(H& holder, const ParamInfo& param, std::vector<Variant>& outs)
    {
        if constexpr (Param<P>::out)
            outs.push_back(holder.store(param));
    }

    // Checks the described parameters against the C++ ones and fills in the object interfaces.
    static void check(const wchar_t* name, std::vector<ParamInfo>& params)
    {
        if (params.size() != sizeof...(A))
            throw BadDescription(narrow(name) + ": parameter count differs from the method's");
        [[maybe_unused]] std::size_t i = 0;
        (checkOne<A>(name, i++, params), ...);
    }

    template <class P>
    static void checkOne(const wchar_t* name, std::size_t index, std::vector<ParamInfo>& params)
    {
        ParamInfo& param = params[index];
        // Equality is the mismatch here: out and isIn must be opposites. An out-pointer described
        // as in gives true == true and throws.
        if (Param<P>::out == param.isIn() || !Param<P>::matches(param.type))
            throw BadDescription(narrow(name) + ": parameter " + std::to_string(index + 1) +
                                 " differs from the method's");
        // Taken from the C++ type, replacing whatever the description held; it is null for plain
        // values.
        param.iid = Param<P>::iid;
    }

    static std::string narrow(const wchar_t* name)
    {
        // Used for error text only: characters beyond ASCII become '?', and a null name gives an
        // empty string.
        std::string text;
        for (; name && *name; ++name)
            text.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
        return text;
    }
};

template <auto Method>
using MethodOf = MethodImpl<decltype(Method), Method>;

} // namespace Platform::Com::Detail

namespace Platform::Com {

// The description of one member, checked against its method (BadDescription when they differ).
template <auto Method>
MemberInfo Describe(int slot, DISPID dispid, MemberKind kind, const wchar_t* name, std::vector<ParamInfo> params)
{
    using M = Detail::MethodOf<Method>;
    // Must run before params is moved into the member, since it also fills in their interface ids.
    M::check(name, params);
    MemberInfo member;
    member.slot = slot;
    member.dispid = dispid;
    member.kind = kind;
    member.name = name;
    member.params = std::move(params);
    // Naming the thunk here instantiates it for this method, so callers need only the description.
    member.call = &M::call;
    return member;
}

} // namespace Platform::Com
