/*
 * Keeps the process-wide table of interface descriptions and carries out late-bound calls from a
 * description. RegisterInterface stores a pointer under the table's mutex, and look-ups hand that
 * pointer out after making sure the built-in interfaces are present. DispatchGetIDsOfNames turns
 * names into identifiers; DispatchInvoke takes such an identifier, finds the member, puts the
 * reversed arguments into parameter order, runs the supplied call and distributes its out-values.
 * Neither dispatch function touches the table or its lock.
 */
#include "Platform/Com/InterfaceInfo.h"

#include "Platform/Com/ComErrors.h"
#include "Platform/Com/ConnectionPoint.h"
#include "Platform/Win32/Strings.h"

#include <mutex>
#include <unordered_map>

namespace Platform::Com {

namespace {

bool sameName(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Platform::FoldCase(a[i]) != Platform::FoldCase(b[i]))
            return false;
    return true;
}

struct Registry {
    std::mutex lock;
    std::unordered_map<IID, const InterfaceInfo*> interfaces;
};

Registry& registry()
{
    // Never destroyed: descriptions are looked up until the last thread ends.
    static Registry* instance = new Registry;
    return *instance;
}

// The runtime's own descriptions. Registered on first look-up rather than when their object
// file is loaded: a static library leaves out object files that no code names, and a client
// that only calls these interfaces through proxies names nothing of theirs.
void registerBuiltIns()
{
    static std::once_flag once;
    std::call_once(once, [] {
        IConnectionPoint::Description();
        IConnectionPointContainer::Description();
    });
}

} // namespace

bool ValueFitsParam(const Variant& value, const ParamInfo& param)
{
    if (param.type == VT_VARIANT || value.vt() == param.type)
        return true;
    if ((param.type & VT_ARRAY) && value.isEmpty())
        return true;
    // One way only: a VT_UNKNOWN value does not fit a VT_DISPATCH parameter, since an object need
    // not support IDispatch.
    return param.type == VT_UNKNOWN && value.vt() == VT_DISPATCH;
}

std::size_t MemberInfo::inCount() const
{
    std::size_t count = 0;
    for (const ParamInfo& param : params)
        count += param.isIn() ? 1 : 0;
    return count;
}

std::size_t MemberInfo::outCount() const
{
    // Includes the return value, because Retval sets PARAMFLAG_FOUT as well.
    return params.size() - inCount();
}

HRESULT MemberInfo::checkIns(const std::vector<Variant>& ins) const
{
    if (ins.size() != inCount())
        return DISP_E_BADPARAMCOUNT;
    std::size_t next = 0;
    // The && advances next only at in-parameters: for in, out, in, the values checked are ins[0]
    // and ins[1]. The size check above keeps the index in range.
    for (const ParamInfo& param : params)
        if (param.isIn() && !ValueFitsParam(ins[next++], param))
            return DISP_E_TYPEMISMATCH;
    return S_OK;
}

HRESULT MemberInfo::checkOuts(const std::vector<Variant>& outs) const
{
    if (outs.size() != outCount())
        return DISP_E_BADPARAMCOUNT;
    std::size_t next = 0;
    for (const ParamInfo& param : params)
        if (!param.isIn() && !ValueFitsParam(outs[next++], param))
            return DISP_E_TYPEMISMATCH;
    return S_OK;
}

const MemberInfo* InterfaceInfo::bySlot(int slot) const
{
    for (const MemberInfo& member : members)
        if (member.slot == slot)
            return &member;
    return nullptr;
}

const MemberInfo* InterfaceInfo::byDispid(DISPID dispid, WORD flags) const
{
    // A property's get and put can share an identifier, so the kind's bit in flags separates them.
    // If flags holds several bits, the first listed member that matches wins.
    for (const MemberInfo& member : members)
        if (member.dispid == dispid && (flags & static_cast<WORD>(member.kind)))
            return &member;
    return nullptr;
}

const MemberInfo* InterfaceInfo::byName(std::wstring_view name) const
{
    for (const MemberInfo& member : members)
        if (sameName(member.name, name))
            return &member;
    return nullptr;
}

void RegisterInterface(const InterfaceInfo& info)
{
    Registry& interfaces = registry();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    // Only the pointer is kept, and a later description with the same identifier replaces the
    // earlier one.
    interfaces.interfaces[info.iid] = &info;
}

const InterfaceInfo* FindInterface(const IID& iid)
{
    // Must come before the lock is taken: the built-in descriptions register through
    // RegisterInterface, which locks the same non-recursive mutex.
    registerBuiltIns();
    Registry& interfaces = registry();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    auto found = interfaces.interfaces.find(iid);
    return found == interfaces.interfaces.end() ? nullptr : found->second;
}

std::vector<const InterfaceInfo*> RegisteredInterfaces()
{
    registerBuiltIns();
    Registry& interfaces = registry();
    std::lock_guard<std::mutex> guard(interfaces.lock);
    // The pointers are copied out under the lock, so the caller can walk them without holding it.
    // Their order is that of the hash map, hence unspecified.
    std::vector<const InterfaceInfo*> all;
    for (const auto& [iid, info] : interfaces.interfaces)
        all.push_back(info);
    return all;
}

HRESULT DispatchGetIDsOfNames(const InterfaceInfo& info, const LPCWSTR* names, UINT count, DISPID* ids)
{
    if (!names || !ids)
        return E_POINTER;
    if (count == 0)
        return E_INVALIDARG;
    // An unknown name does not end the work: each entry of ids is still filled, with
    // DISPID_UNKNOWN where nothing matched. For a member Rename(from, to) with identifier 2, the
    // names "Rename" and "TO" give 2 and 1.
    HRESULT result = S_OK;
    const MemberInfo* member = names[0] ? info.byName(names[0]) : nullptr;
    ids[0] = member ? member->dispid : DISPID_UNKNOWN;
    if (!member)
        result = DISP_E_UNKNOWNNAME;
    // Further names are the member's parameters, numbered by position.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        for (std::size_t k = 0; member && names[i] && k < member->params.size(); ++k)
            if (sameName(member->params[k].name, names[i]))
                ids[i] = static_cast<DISPID>(k);
        if (ids[i] == DISPID_UNKNOWN)
            result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

HRESULT DispatchInvoke(const InterfaceInfo& info, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argumentError, MemberCaller call, void* context)
{
    const MemberInfo* member = info.byDispid(dispid, flags);
    if (!member)
        return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none;
    DISPPARAMS& given = params ? *params : none;
    // The only named argument accepted is the new value of a property put. It sits in rgvarg[0],
    // which the reversed order below already assigns to the last parameter, so it needs no special
    // handling.
    for (DISPID named : given.rgdispidNamedArgs)
        if (named != DISPID_PROPERTYPUT || member->kind != MemberKind::Put)
            return DISP_E_PARAMNOTFOUND;

    // Every parameter but the return value takes a position in rgvarg, the last one first.
    std::size_t positional = 0;
    for (const ParamInfo& param : member->params)
        positional += param.isRetval() ? 0 : 1;
    const std::size_t count = given.rgvarg.size();
    if (count != positional)
        return DISP_E_BADPARAMCOUNT;

    try {
        std::vector<Variant> ins;
        std::size_t position = 0;
        for (const ParamInfo& param : member->params) {
            if (param.isRetval())
                continue;
            // With three arguments, positions 0, 1 and 2 read rgvarg[2], [1] and [0]. position
            // also advances for out-parameters, which occupy an argument although nothing is read
            // from it here.
            const std::size_t index = count - 1 - position++;
            if (!param.isIn())
                continue;
            // A local value, so that coercion does not alter the caller's argument.
            Variant value = given.rgvarg[index];
            if (!ValueFitsParam(value, param)) {
                HRESULT hr = DISP_E_TYPEMISMATCH;
                // An empty argument for a string parameter becomes a default BSTR without going
                // through ChangeType. Arrays are not coerced at all, so their mismatch stands.
                if (param.type == VT_BSTR && value.isEmpty()) {
                    value = Variant::Bstr(BSTR());
                    hr = S_OK;
                } else if (!(param.type & VT_ARRAY)) {
                    hr = value.ChangeType(param.type);
                }
                if (FAILED(hr)) {
                    // The reported index counts within rgvarg, not by parameter: for the first of
                    // three parameters it is 2.
                    if (argumentError)
                        *argumentError = static_cast<UINT>(index);
                    return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
                }
            }
            ins.push_back(std::move(value));
        }

        std::vector<Variant> outs;
        const HRESULT hr = call(context, *member, ins, outs);
        // Cleared before the failure check, so a failed call leaves no old value in result. The
        // earlier error returns leave result as it was.
        if (result)
            result->Clear();
        if (FAILED(hr))
            return hr;
        std::size_t next = 0;
        position = 0;
        for (const ParamInfo& param : member->params) {
            if (param.isRetval()) {
                if (result && next < outs.size())
                    *result = outs[next];
                // outs holds the return value among the other out-values in parameter order, so
                // next must pass it even when the caller wants no result; otherwise later values
                // would land in the wrong arguments. position stays put, as the return value has
                // no argument.
                ++next;
                continue;
            }
            const std::size_t index = count - 1 - position++;
            if (!param.isIn() && next < outs.size())
                given.rgvarg[index] = outs[next++];
        }
        return hr;
    } catch (const CAtlException& e) {
        // Exceptions from coercion or from the call, such as a thunk's type mismatch, become the
        // HRESULT they carry.
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace Platform::Com
