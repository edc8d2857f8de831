#pragma once
// IDispatch for a real object of a dual interface: DispatchImpl<I> implements GetIDsOfNames and
// Invoke of I from I's description, calling the object's own methods of I. An object class
// lists DispatchImpl<I> where it would list I among its interfaces (see ObjectBase).

#include "Platform/Com/Marshal.h"

namespace Platform::Com {

template <class I>
class DispatchImpl : public I {
public:
    // The interface that ObjectBase answers QueryInterface for.
    using Interface = I;

    HRESULT GetIDsOfNames(REFIID, const LPCWSTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(I::Description(), names, count, ids);
    }

    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argumentError) override
    {
        return DispatchInvoke(I::Description(), dispid, flags, params, result, argumentError, &DispatchImpl::call,
                              static_cast<I*>(this));
    }

private:
    static HRESULT call(void* object, const MemberInfo& member, std::vector<Variant>& ins, std::vector<Variant>& outs)
    {
        return member.call(object, member, ins, outs);
    }
};

} // namespace Platform::Com
