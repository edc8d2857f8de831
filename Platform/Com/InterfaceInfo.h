#pragma once
// Interface descriptions: what a type library holds for each interface. One description per
// interface (identifier, name, and each member's slot, dispatch identifier, kind, name and
// parameters) drives everything that handles the interface generically:
//   - IDispatch on an object (DispatchImpl): late-bound calls by dispatch identifier or name;
//   - the stub of the transport: a call from another process is checked against the member's
//     parameters and made through the member's C++ method;
//   - the proxy of the transport: a class implementing the C++ interface whose methods send the
//     call and decode the reply.
// An interface is described once, with the X-macro list of InterfaceMacros.h; nothing is
// marshalled by hand.
//
// Descriptions are built once (function-local statics) and never change; any thread may read
// them. The registry that finds a description by interface identifier is locked inside.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Com/Variant.h"

constexpr unsigned PARAMFLAG_FIN = 0x1;
constexpr unsigned PARAMFLAG_FOUT = 0x2;
constexpr unsigned PARAMFLAG_FRETVAL = 0x8;

namespace Platform::Com {

enum class MemberKind : WORD {
    Method = DISPATCH_METHOD,
    Get = DISPATCH_PROPERTYGET,
    Put = DISPATCH_PROPERTYPUT,
};

// One parameter. type is the VARIANT type it travels as: VT_VARIANT for a VARIANT (any type),
// VT_ARRAY | element for a SAFEARRAY, VT_UNKNOWN or VT_DISPATCH for an object, VT_I4 for an
// enumeration, VT_CLSID for a GUID.
struct ParamInfo {
    VARTYPE type = VT_EMPTY;
    unsigned flags = PARAMFLAG_FIN;
    const wchar_t* name = L"";
    // For an object parameter: the interface its C++ type names (filled in by Describe).
    const IID* iid = nullptr;

    bool isIn() const { return !(flags & PARAMFLAG_FOUT); }
    bool isRetval() const { return (flags & PARAMFLAG_FRETVAL) != 0; }
};

constexpr ParamInfo In(VARTYPE type, const wchar_t* name = L"")
{
    return ParamInfo{type, PARAMFLAG_FIN, name, nullptr};
}

constexpr ParamInfo Out(VARTYPE type, const wchar_t* name = L"")
{
    return ParamInfo{type, PARAMFLAG_FOUT, name, nullptr};
}

constexpr ParamInfo Retval(VARTYPE type, const wchar_t* name = L"")
{
    return ParamInfo{type, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, name, nullptr};
}

// True when the value may travel as the parameter: the same type; any type for VT_VARIANT;
// VT_EMPTY for an array (the null array); VT_DISPATCH for VT_UNKNOWN (an IDispatch is an
// IUnknown).
bool ValueFitsParam(const Variant& value, const ParamInfo& param);

struct MemberInfo;

// Calls the member's C++ method on the object (the pointer of the described interface): the
// in-arguments in parameter order, the out-values appended to outs in parameter order when the
// method succeeds. A value that does not fit its parameter throws CAtlException(DISP_E_TYPEMISMATCH).
using MemberThunk = HRESULT (*)(void* object, const MemberInfo& member, std::vector<Variant>& ins,
                                std::vector<Variant>& outs);

struct MemberInfo {
    int slot = 0;
    DISPID dispid = DISPID_UNKNOWN;
    MemberKind kind = MemberKind::Method;
    const wchar_t* name = L"";
    std::vector<ParamInfo> params;
    MemberThunk call = nullptr;

    std::size_t inCount() const;
    std::size_t outCount() const;

    // DISP_E_BADPARAMCOUNT or DISP_E_TYPEMISMATCH when the values do not fit the in- or the
    // out-parameters; S_OK otherwise.
    HRESULT checkIns(const std::vector<Variant>& ins) const;
    HRESULT checkOuts(const std::vector<Variant>& outs) const;
};

class ProxyOwner;

// A proxy face: the object a proxy hands out for one interface. Its owner keeps it.
struct ProxyFaceBase {
    virtual ~ProxyFaceBase() = default;
    // The face as a pointer to its interface (what QueryInterface hands out).
    virtual IUnknown* face() = 0;
};

using ProxyMaker = std::unique_ptr<ProxyFaceBase> (*)(ProxyOwner& owner);

struct InterfaceInfo {
    IID iid{};
    const wchar_t* name = L"";
    // Derives from IDispatch, so that it can be called by dispatch identifier.
    bool dispatch = false;
    std::vector<MemberInfo> members;
    ProxyMaker makeProxy = nullptr;

    const MemberInfo* bySlot(int slot) const;
    // The member with the identifier whose kind is one of the DISPATCH_* flags.
    const MemberInfo* byDispid(DISPID dispid, WORD flags) const;
    // The first member of that name, without regard to case.
    const MemberInfo* byName(std::wstring_view name) const;
};

// Makes a description known by its identifier, for the stubs and proxies of the transport.
// The description must live as long as the process (descriptions are statics). Registering the
// same description again does nothing. COM_DEFINE_INTERFACE registers when the program starts,
// if the linker keeps its object file: a library's file is kept when the program names
// something in it (the interface identifiers, defined beside the descriptions, are such names).
void RegisterInterface(const InterfaceInfo& info);
const InterfaceInfo* FindInterface(const IID& iid);
// Every registered description.
std::vector<const InterfaceInfo*> RegisteredInterfaces();

// IDispatch::GetIDsOfNames over a description.
HRESULT DispatchGetIDsOfNames(const InterfaceInfo& info, const LPCWSTR* names, UINT count, DISPID* ids);

// IDispatch::Invoke over a description: finds the member, takes the in-arguments from the
// reversed rgvarg (numeric ones coerced to the parameter's type, as automation does), lets call
// run it, then hands the return value to result and writes other out-values back into their
// arguments. call is the member's thunk on a real object, or the transport for a proxy.
using MemberCaller = HRESULT (*)(void* context, const MemberInfo& member, std::vector<Variant>& ins,
                                 std::vector<Variant>& outs);
HRESULT DispatchInvoke(const InterfaceInfo& info, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argumentError, MemberCaller call, void* context);

// A description that contradicts its C++ method (parameter count, direction or type).
struct BadDescription : std::logic_error {
    using std::logic_error::logic_error;
};

} // namespace Platform::Com
