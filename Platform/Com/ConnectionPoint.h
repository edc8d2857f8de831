#pragma once
// Connection points: how a client subscribes an event sink of its own to an object's events.
// The object (a container) finds the point for an events interface; Advise gives the point the
// sink and returns a cookie that Unadvise takes back. The runtime declares and describes the
// interfaces (so that they cross processes); objects implement them.

#include "Platform/Com/InterfaceMacros.h"

struct IConnectionPointContainer;

#define COM_ICONNECTIONPOINT_MEMBERS(X)                                                            \
    X(3, 3, Method, GetConnectionInterface, (IID * iid), (iid), (Out(VT_CLSID, L"iid")))             \
    X(4, 4, Method, GetConnectionPointContainer, (IConnectionPointContainer * *container), (container), \
      (Out(VT_UNKNOWN, L"container")))                                                             \
    X(5, 5, Method, Advise, (IUnknown * sink, DWORD * cookie), (sink, cookie),                      \
      (In(VT_UNKNOWN, L"sink"), Out(VT_UI4, L"cookie")))                                           \
    X(6, 6, Method, Unadvise, (DWORD cookie), (cookie), (In(VT_UI4, L"cookie")))

#define COM_ICONNECTIONPOINTCONTAINER_MEMBERS(X)                                                   \
    X(4, 4, Method, FindConnectionPoint, (REFIID iid, IConnectionPoint * *point), (iid, point),      \
      (In(VT_CLSID, L"iid"), Out(VT_UNKNOWN, L"point")))

// Members are numbered by their slot in place of dispatch identifiers: these interfaces are
// not dispatch interfaces.
struct IConnectionPoint : IUnknown {
    COM_INTERFACE(IConnectionPoint, IID_IConnectionPoint)
    // Advise: E_POINTER for a null sink or cookie; CONNECT_E_CANNOTCONNECT when the sink lacks
    // the events interface; CONNECT_E_ADVISELIMIT when no more sinks fit. Unadvise:
    // CONNECT_E_NOCONNECTION for a cookie that names no sink.
    COM_ICONNECTIONPOINT_MEMBERS(COM_DECLARE_MEMBER)

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    COM_INTERFACE(IConnectionPointContainer, IID_IConnectionPointContainer)
    // CONNECT_E_NOCONNECTION when the object has no point for the interface.
    COM_ICONNECTIONPOINTCONTAINER_MEMBERS(COM_DECLARE_MEMBER)

protected:
    ~IConnectionPointContainer() = default;
};
