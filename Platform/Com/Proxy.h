#pragma once
// Proxies: objects in one process that stand for an object of another. The owner (the
// transport's proxy manager) is the remote object's identity and reference count; it hands out
// one face per interface, made from the interface's description. A face's methods turn their
// arguments into Variants, let the owner send the call and turn the reply's out-values back.
//
// A face is thread-agnostic: any thread may call it; its owner decides how the call waits.

#include <utility>

#include "Platform/Com/Marshal.h"

namespace Platform::Com {

class ProxyOwner : public IUnknown {
public:
    // Sends the call and waits for its reply: the member's in-values go out, its out-values
    // (when the result succeeds) come back in outs, already checked against the member's
    // out-parameters.
    virtual HRESULT Call(const InterfaceInfo& info, const MemberInfo& member, std::vector<Variant>& ins,
                         std::vector<Variant>& outs) = 0;

protected:
    ~ProxyOwner() = default;
};

namespace Detail {

// IUnknown of a face: everything goes to the owner.
template <class I>
class FaceUnknown : public I, public ProxyFaceBase {
public:
    explicit FaceUnknown(ProxyOwner& owner) : owner_(owner) {}

    HRESULT QueryInterface(REFIID iid, void** object) override { return owner_.QueryInterface(iid, object); }
    ULONG AddRef() override { return owner_.AddRef(); }
    ULONG Release() override { return owner_.Release(); }
    IUnknown* face() override { return static_cast<I*>(this); }

protected:
    ProxyOwner& owner_;
};

// IDispatch of a face, answered from the description: the call itself goes to the owner.
template <class I>
class FaceDispatch : public FaceUnknown<I> {
public:
    using FaceUnknown<I>::FaceUnknown;

    HRESULT GetIDsOfNames(REFIID, const LPCWSTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(I::Description(), names, count, ids);
    }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT* argumentError) override
    {
        return DispatchInvoke(I::Description(), dispid, flags, params, result, argumentError, &FaceDispatch::send,
                              &this->owner_);
    }

private:
    static HRESULT send(void* owner, const MemberInfo& member, std::vector<Variant>& ins, std::vector<Variant>& outs)
    {
        return static_cast<ProxyOwner*>(owner)->Call(I::Description(), member, ins, outs);
    }
};

} // namespace Detail

// The base of a generated proxy class for interface I: the generated class overrides each
// member with one line that calls member<&I::method>(slot)(arguments).
template <class I>
class ProxyFace
    : public std::conditional_t<std::is_base_of_v<IDispatch, I>, Detail::FaceDispatch<I>, Detail::FaceUnknown<I>> {
    using Base = std::conditional_t<std::is_base_of_v<IDispatch, I>, Detail::FaceDispatch<I>, Detail::FaceUnknown<I>>;

public:
    using Base::Base;

protected:
    // The sender of one member: called with the method's own arguments.
    template <auto Method>
    auto member(int slot)
    {
        return [this, slot](auto... arguments) { return this->template send<Method>(slot, arguments...); };
    }

private:
    // The arguments arrive as the method's parameters decayed (a const BSTR& as a BSTR copy),
    // which classify the same way.
    template <auto Method, class... A>
    HRESULT send(int slot, A... arguments)
    {
        static_assert(sizeof...(A) == Detail::MethodOf<Method>::arity);
        const InterfaceInfo& info = I::Description();
        const MemberInfo* member = info.bySlot(slot);
        if (!member || member->params.size() != sizeof...(A))
            return E_UNEXPECTED;
        std::vector<Variant> ins;
        std::vector<Variant> outs;
        try {
            bool nullOut = false;
            [[maybe_unused]] std::size_t i = 0;
            (prepare<A>(arguments, member->params[i++], ins, nullOut), ...);
            if (nullOut)
                return E_POINTER;
        } catch (const CAtlException& e) {
            return e.m_hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = this->owner_.Call(info, *member, ins, outs);
        if (FAILED(hr))
            return hr;
        try {
            [[maybe_unused]] std::size_t i = 0;
            [[maybe_unused]] std::size_t next = 0;
            (take<A>(arguments, member->params[i++], outs, next), ...);
        } catch (const CAtlException&) {
            return RPC_E_INVALID_DATA;
        } catch (const std::out_of_range&) {
            return RPC_E_INVALID_DATA;
        }
        return hr;
    }

    template <class P>
    static void prepare(P argument, const ParamInfo& param, std::vector<Variant>& ins, bool& nullOut)
    {
        if constexpr (Detail::Param<P>::out) {
            if (!argument)
                nullOut = true;
            else
                Detail::Param<P>::reset(argument);
        } else {
            ins.push_back(Detail::Param<P>::toVariant(argument, param));
        }
    }

    template <class P>
    static void take(P argument, const ParamInfo& param, std::vector<Variant>& outs, std::size_t& next)
    {
        if constexpr (Detail::Param<P>::out)
            Detail::Param<P>::take(argument, outs.at(next++), param);
    }
};

} // namespace Platform::Com
