#pragma once
// The object runtime: a small COM of our own. Objects implement interfaces described once
// (InterfaceMacros.h); servers register class objects and serve calls from other processes
// over the service socket; clients create objects there and call them through proxies.
//
//   Guid.h, ComErrors.h     identifiers and result codes
//   Unknown.h               IUnknown, IDispatch, ComPtr
//   Variant.h               VARIANT, SAFEARRAY, BSTR, dates
//   ObjectBase.h            reference counting and QueryInterface for object classes
//   InterfaceInfo.h, InterfaceMacros.h, DispatchImpl.h
//                           interface descriptions, IDispatch from them
//   ClassFactory.h          class objects and CoCreateInstance
//   ConnectionPoint.h       the connection-point interfaces
//   Apartment.h             CoInitialize: the threads that objects live on
//   CallContext.h           the caller of the current call and impersonation
//   LocalServer.h           the service socket, disconnection, call time-outs

#include "Platform/Com/Apartment.h"
#include "Platform/Com/AtlException.h"
#include "Platform/Com/CallContext.h"
#include "Platform/Com/ClassFactory.h"
#include "Platform/Com/ComErrors.h"
#include "Platform/Com/ConnectionPoint.h"
#include "Platform/Com/DispatchImpl.h"
#include "Platform/Com/Guid.h"
#include "Platform/Com/InterfaceMacros.h"
#include "Platform/Com/LocalServer.h"
#include "Platform/Com/ObjectBase.h"
#include "Platform/Com/Unknown.h"
#include "Platform/Com/Variant.h"
