#pragma once
// Interfaces and objects of the runtime's tests, shared by the test program and its peer
// program. They use the same description macros as the product's type library.

#include <atomic>
#include <functional>
#include <string>

#include "Platform/Com/Com.h"
#include "Platform/Win32/Strings.h"

extern const IID IID_ITestEcho;
extern const IID IID_ITestSink;
extern const CLSID CLSID_TestEcho;

struct ITestSink;

#define TEST_ITESTECHO_MEMBERS(X)                                                                  \
    X(7, 1, Method, Echo, (VARIANT value, VARIANT* result), (value, result),                       \
      (In(VT_VARIANT, L"value"), Retval(VT_VARIANT, L"result")))                                    \
    X(8, 2, Get, Name, (BSTR* value), (value), (Retval(VT_BSTR, L"Name")))                           \
    X(9, 2, Put, Name, (BSTR value), (value), (In(VT_BSTR)))                                         \
    X(10, 3, Method, Split, (ULONGLONG value, ULONG* low, ULONG* high), (value, low, high),         \
      (In(VT_UI8, L"value"), Out(VT_UI4, L"low"), Retval(VT_UI4, L"high")))                          \
    X(11, 4, Method, Caller, (ULONG* uid, ULONG* pid), (uid, pid), (Out(VT_UI4, L"uid"), Out(VT_UI4, L"pid"))) \
    X(12, 5, Method, MakeChild, (BSTR name, ITestEcho** child), (name, child),                     \
      (In(VT_BSTR, L"name"), Retval(VT_DISPATCH, L"child")))                                        \
    X(13, 6, Method, CallSink, (IUnknown* sink, LONG value, LONG* result), (sink, value, result),   \
      (In(VT_UNKNOWN, L"sink"), In(VT_I4, L"value"), Retval(VT_I4, L"result")))                      \
    X(14, 7, Method, Hold, (IUnknown* object), (object), (In(VT_UNKNOWN, L"object")))                \
    X(15, 8, Method, Wait, (ULONG milliseconds), (milliseconds), (In(VT_UI4, L"milliseconds")))      \
    X(16, 9, Get, Bytes, (ULONG count, SAFEARRAY* value), (count, value),                          \
      (In(VT_UI4, L"count"), Retval(VT_ARRAY | VT_UI1, L"bytes")))                                   \
    X(17, 10, Method, Impersonate, (BSTR path, ULONG* owner), (path, owner),                       \
      (In(VT_BSTR, L"path"), Retval(VT_UI4, L"owner")))

#define TEST_ITESTSINK_MEMBERS(X)                                                                  \
    X(7, 1, Method, Notify, (LONG value, LONG* result), (value, result),                           \
      (In(VT_I4, L"value"), Retval(VT_I4, L"result")))

struct ITestEcho : IDispatch {
    COM_INTERFACE(ITestEcho, IID_ITestEcho)
    TEST_ITESTECHO_MEMBERS(COM_DECLARE_MEMBER)
};

struct ITestSink : IDispatch {
    COM_INTERFACE(ITestSink, IID_ITestSink)
    TEST_ITESTSINK_MEMBERS(COM_DECLARE_MEMBER)
};

// Objects of the test classes alive in this process.
extern std::atomic<int> liveTestObjects;

// The echo object: answers every member of ITestEcho.
//   Echo            the value back
//   Name            a stored string
//   Split           low and high halves
//   Caller          the caller's uid and pid (-1 outside a call from another process)
//   MakeChild       a new echo object named `name`
//   CallSink        QueryInterface the object for ITestSink, Notify(value) through it
//   Hold            keeps the object (releasing the one held before)
//   Wait            sleeps, pumping nothing
//   Bytes           count bytes 0, 1, 2, ...
//   Impersonate     creates the file as the caller (CoImpersonateClient) and returns its owner
class CTestEcho : public Platform::Com::ObjectBase<CTestEcho, Platform::Com::DispatchImpl<ITestEcho>> {
public:
    CTestEcho() { ++liveTestObjects; }
    ~CTestEcho() override { --liveTestObjects; }

    TEST_ITESTECHO_MEMBERS(COM_OVERRIDE_MEMBER)

    std::wstring name;
    Platform::Com::ComPtr<IUnknown> held;
};

// A sink that answers value * 2, or runs the callback given.
class CTestSink : public Platform::Com::ObjectBase<CTestSink, Platform::Com::DispatchImpl<ITestSink>> {
public:
    CTestSink() { ++liveTestObjects; }
    ~CTestSink() override { --liveTestObjects; }

    HRESULT Notify(LONG value, LONG* result) override;

    std::function<HRESULT(LONG, LONG*)> onNotify;
    std::atomic<int> calls{0};
};
