#pragma once
// The two root interfaces of every object, IUnknown and IDispatch, and ComPtr, the counted
// reference that code holds them by.
//
// An interface is a struct of pure virtual methods that derives from IUnknown and names its
// identifier in a static member `Iid`. Every method returns an HRESULT. Objects are never
// deleted by their users: the last Release destroys them.

#include <cstddef>
#include <utility>

#include "Platform/Com/Guid.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Types.h"

namespace Platform::Com {
class Variant;
struct DispParams;
struct ExcepInfo;
} // namespace Platform::Com

using VARIANT = Platform::Com::Variant;
using DISPPARAMS = Platform::Com::DispParams;
using EXCEPINFO = Platform::Com::ExcepInfo;

using LCID = DWORD;
using DISPID = LONG;

constexpr LCID LOCALE_USER_DEFAULT = 0x400;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

struct IUnknown {
    static constexpr const IID& Iid = IID_IUnknown;

    // S_OK with one new reference in *object, or E_NOINTERFACE with *object null.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    // Return the new count (informative only).
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IDispatch : IUnknown {
    static constexpr const IID& Iid = IID_IDispatch;

    // The dispatch identifiers of a member name and, after it, of its parameter names, matched
    // without regard to case. DISP_E_UNKNOWNNAME when a name is unknown (its id is then
    // DISPID_UNKNOWN).
    virtual HRESULT GetIDsOfNames(REFIID iid, const LPCWSTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
    // Calls a member by dispatch identifier, as automation does: the arguments in params are in
    // reverse order (the last one first), a property put names its value DISPID_PROPERTYPUT, the
    // member's return value comes back in result. An [out] parameter that is not the return
    // value is written back into its argument, which stands for VT_BYREF here.
    virtual HRESULT Invoke(DISPID dispid, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exceptionInfo, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

namespace Platform::Com {

// A counted reference to an interface: AddRef when it takes a pointer, Release when it lets go.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    ComPtr(T* pointer) noexcept : pointer_(pointer) { addRef(); }
    ComPtr(const ComPtr& other) noexcept : pointer_(other.pointer_) { addRef(); }
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& other) noexcept : pointer_(other.Get())
    {
        addRef();
    }
    ~ComPtr() { release(); }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(pointer_, other.pointer_);
        return *this;
    }

    T* Get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

    // For out parameters: releases what is held and gives the slot to fill.
    T** ReleaseAndGetAddressOf() noexcept
    {
        release();
        return &pointer_;
    }
    T** GetAddressOf() noexcept { return &pointer_; }

    // Takes over a reference that the caller owns, without AddRef.
    void Attach(T* pointer) noexcept
    {
        release();
        pointer_ = pointer;
    }
    // Hands the reference to the caller, who releases it.
    T* Detach() noexcept { return std::exchange(pointer_, nullptr); }
    void Reset() noexcept { release(); }

    // A new reference for an out parameter.
    HRESULT CopyTo(T** out) const noexcept
    {
        if (!out)
            return E_POINTER;
        *out = pointer_;
        if (pointer_)
            pointer_->AddRef();
        return S_OK;
    }

    // QueryInterface for another interface.
    template <class U>
    HRESULT As(ComPtr<U>* out) const noexcept
    {
        if (!out)
            return E_POINTER;
        if (!pointer_) {
            out->Reset();
            return E_POINTER;
        }
        return pointer_->QueryInterface(U::Iid, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.pointer_ == b.pointer_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.pointer_ == nullptr; }

private:
    void addRef() noexcept
    {
        if (pointer_)
            pointer_->AddRef();
    }
    void release() noexcept
    {
        if (T* old = std::exchange(pointer_, nullptr))
            old->Release();
    }

    T* pointer_ = nullptr;
};

// The object's identity: its IUnknown pointer, which QueryInterface gives the same for every
// interface of one object. Null for a null pointer or an object that refuses IUnknown.
ComPtr<IUnknown> IdentityOf(IUnknown* object);

} // namespace Platform::Com
