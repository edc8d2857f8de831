#pragma once
// Describing an interface once. An interface is an X-macro list with one line per member:
//
//   #define IFOO_MEMBERS(X)  (each line but the last ending in a backslash)
//       X(7, 1, Get, Name, (BSTR* value), (value), (Retval(VT_BSTR, L"value")))
//       X(8, 1, Put, Name, (BSTR value), (value), (In(VT_BSTR)))
//       X(9, 2, Method, Rename, (BSTR from, BSTR to), (from, to), (In(VT_BSTR, L"from"), In(VT_BSTR, L"to")))
//
// columns: slot, dispatch identifier, kind (Get, Put or Method), name, the C++ parameter list,
// the same parameters' names as arguments, and the parameter descriptions (InterfaceInfo.h).
// The method is get_<name>, put_<name> or <name> by its kind. From the list:
//
//   struct IFoo : IDispatch {
//       COM_INTERFACE(IFoo, IID_IFoo)
//       IFOO_MEMBERS(COM_DECLARE_MEMBER)
//   };
//   COM_DEFINE_INTERFACE(IFoo, IFOO_MEMBERS)   // in one source file: description, proxy and
//                                              // registration of the description
//
// COM_INTERFACE names the identifier and declares Description(), the interface's description.

#include "Platform/Com/DispatchImpl.h"
#include "Platform/Com/Proxy.h"

#define COM_METHOD_NAME(kind, name) COM_METHOD_NAME_##kind(name)
#define COM_METHOD_NAME_Get(name) get_##name
#define COM_METHOD_NAME_Put(name) put_##name
#define COM_METHOD_NAME_Method(name) name

#define COM_UNPAREN(...) __VA_ARGS__

#define COM_INTERFACE(Interface, iidConstant)                                                      \
    static constexpr const IID& Iid = iidConstant;                                               \
    static const ::Platform::Com::InterfaceInfo& Description();

#define COM_DECLARE_MEMBER(slot, dispid, kind, name, params, args, types)                          \
    virtual HRESULT COM_METHOD_NAME(kind, name) params = 0;

#define COM_DESCRIBE_MEMBER(slot, dispid, kind, name, params, args, types)                         \
    ::Platform::Com::Describe<&ThisInterface::COM_METHOD_NAME(kind, name)>(                        \
        slot, dispid, ::Platform::Com::MemberKind::kind, L## #name, {COM_UNPAREN types}),

#define COM_PROXY_MEMBER(slot, dispid, kind, name, params, args, types)                            \
    HRESULT COM_METHOD_NAME(kind, name) params override                                            \
    {                                                                                              \
        return this->template member<&ThisInterface::COM_METHOD_NAME(kind, name)>(slot) args;     \
    }

// The description, the proxy class and the registration of an interface declared with
// COM_INTERFACE; in the global namespace of one source file.
#define COM_DEFINE_INTERFACE(Interface, MEMBERS)                                                   \
    namespace Interface##Generated {                                                               \
    using ThisInterface = Interface;                                                               \
    using ::Platform::Com::In;                                                                     \
    using ::Platform::Com::Out;                                                                    \
    using ::Platform::Com::Retval;                                                                 \
    class Proxy final : public ::Platform::Com::ProxyFace<ThisInterface> {                         \
    public:                                                                                        \
        using ProxyFace::ProxyFace;                                                                \
        MEMBERS(COM_PROXY_MEMBER)                                                                  \
    };                                                                                             \
    std::unique_ptr<::Platform::Com::ProxyFaceBase> makeProxy(::Platform::Com::ProxyOwner& owner)  \
    {                                                                                              \
        return std::make_unique<Proxy>(owner);                                                     \
    }                                                                                              \
    ::Platform::Com::InterfaceInfo describe()                                                      \
    {                                                                                              \
        ::Platform::Com::InterfaceInfo info;                                                       \
        info.iid = ThisInterface::Iid;                                                             \
        info.name = L## #Interface;                                                                \
        info.dispatch = std::is_base_of_v<IDispatch, ThisInterface>;                               \
        info.members = {MEMBERS(COM_DESCRIBE_MEMBER)};                                             \
        info.makeProxy = &makeProxy;                                                               \
        return info;                                                                               \
    }                                                                                              \
    }                                                                                              \
    const ::Platform::Com::InterfaceInfo& Interface::Description()                                 \
    {                                                                                              \
        static const ::Platform::Com::InterfaceInfo info = [] {                                    \
            ::Platform::Com::InterfaceInfo made = Interface##Generated::describe();                \
            return made;                                                                           \
        }();                                                                                       \
        static const bool registered = (::Platform::Com::RegisterInterface(info), true);           \
        (void)registered;                                                                          \
        return info;                                                                               \
    }                                                                                              \
    namespace Interface##Generated {                                                               \
    /* Registered when the program starts, so that stubs find it by identifier. */                 \
    [[maybe_unused]] const bool registeredAtStart = (Interface::Description(), true);              \
    }

// Declares a member in an object class that implements the interface.
#define COM_OVERRIDE_MEMBER(slot, dispid, kind, name, params, args, types)                         \
    HRESULT COM_METHOD_NAME(kind, name) params override;
