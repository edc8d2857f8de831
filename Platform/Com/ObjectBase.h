#pragma once
// The base of every object class: reference count, QueryInterface over the class's interface
// list, two-step construction and a destruction hook.
//
//   class CFoo : public ObjectBase<CFoo, DispatchImpl<IFoo>, IConnectionPointContainer> { ... };
//   ComPtr<CFoo> foo;
//   HRESULT hr = CreateComObject(&foo);          // constructor, then FinalConstruct
//
// QueryInterface answers IUnknown, each listed interface (for DispatchImpl<I>: I), and
// IDispatch with the first listed interface that derives from it. The count is atomic, so an
// object whose methods all run on one thread costs nothing more and one used from several
// threads stays sound.
//
// Hooks, found by name in the derived class:
//   HRESULT FinalConstruct()  second construction step; a failure destroys the object
//   void FinalRelease()       runs before the destructor, while the object is still whole
//   ULONG Release()           may be overridden to decide what a release does, with
//                             InternalRelease, setRefCount and destroy (the default releases one
//                             reference and destroys the object at 0)

#include <atomic>
#include <tuple>
#include <new>
#include <type_traits>
#include <utility>

#include "Platform/Com/AtlException.h"
#include "Platform/Com/Unknown.h"

namespace Platform::Com {

namespace Detail {

template <class Base, class = void>
struct InterfaceOf {
    using type = Base;
};

template <class Base>
struct InterfaceOf<Base, std::void_t<typename Base::Interface>> {
    using type = typename Base::Interface;
};

} // namespace Detail

template <class Derived, class... Bases>
class ObjectBase : public Bases... {
    static_assert(sizeof...(Bases) > 0, "an object implements at least one interface");

public:
    ObjectBase() = default;
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;
    virtual ~ObjectBase() = default;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        void* found = nullptr;
        if (iid == IID_IUnknown)
            found = identity();
        else
            (void)(find<Bases>(iid, found) || ...);
        if (!found && iid == IID_IDispatch)
            (void)(findDispatch<Bases>(found) || ...);
        if (!found)
            return E_NOINTERFACE;
        InternalAddRef();
        *object = found;
        return S_OK;
    }

    ULONG AddRef() override { return InternalAddRef(); }

    ULONG Release() override
    {
        const ULONG count = InternalRelease();
        if (count == 0)
            destroy();
        return count;
    }

    // Default hooks.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

protected:
    ULONG InternalAddRef() { return refCount_.fetch_add(1) + 1; }
    ULONG InternalRelease() { return refCount_.fetch_sub(1) - 1; }
    ULONG refCount() const { return refCount_.load(); }
    void setRefCount(ULONG count) { refCount_.store(count); }

    // Runs FinalRelease and deletes the object. References taken and dropped inside
    // FinalRelease cannot destroy it a second time: the count is parked far from 0 first.
    void destroy()
    {
        refCount_.store(DestroyingCount);
        static_cast<Derived*>(this)->FinalRelease();
        delete static_cast<Derived*>(this);
    }

private:
    template <class T, class... A>
    friend HRESULT CreateComObject(ComPtr<T>* object, A&&... arguments);

    static constexpr ULONG DestroyingCount = 0x40000000;

    IUnknown* identity()
    {
        using First = typename Detail::InterfaceOf<std::tuple_element_t<0, std::tuple<Bases...>>>::type;
        return static_cast<First*>(this);
    }

    template <class Base>
    bool find(REFIID iid, void*& found)
    {
        using I = typename Detail::InterfaceOf<Base>::type;
        if (!(iid == I::Iid))
            return false;
        found = static_cast<I*>(this);
        return true;
    }

    template <class Base>
    bool findDispatch(void*& found)
    {
        using I = typename Detail::InterfaceOf<Base>::type;
        if constexpr (std::is_base_of_v<IDispatch, I>) {
            found = static_cast<IDispatch*>(static_cast<I*>(this));
            return true;
        }
        return false;
    }

    std::atomic<ULONG> refCount_{0};
};

// Makes an object: constructor, then FinalConstruct with a reference held (so that it may hand
// out and drop references to itself). On success *object holds the one reference; a failed
// FinalConstruct destroys the object (FinalRelease included) and returns its result.
template <class T, class... A>
HRESULT CreateComObject(ComPtr<T>* object, A&&... arguments)
{
    if (!object)
        return E_POINTER;
    object->Reset();
    T* made = nullptr;
    try {
        made = new T(std::forward<A>(arguments)...);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const CAtlException& e) {
        return e.m_hr;
    }
    made->InternalAddRef();
    const HRESULT hr = made->FinalConstruct();
    if (FAILED(hr)) {
        made->destroy();
        return hr;
    }
    object->Attach(made);
    return hr;
}

} // namespace Platform::Com
