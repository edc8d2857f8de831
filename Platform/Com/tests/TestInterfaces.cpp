/*
 * Defines the identifiers and bodies of the two object classes that the runtime's tests call. The
 * echo object returns values, hands out children and calls through a sink it is given; the sink
 * doubles a number or defers to a callback. Both classes share one live-object counter, which
 * tests read to see whether references were released.
 */
#include "TestInterfaces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "Platform/Win32/Strings.h"

const IID IID_ITestEcho = {0x6F1D2C10, 0x1111, 0x4A2B, {0x9C, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
const IID IID_ITestSink = {0x6F1D2C10, 0x1111, 0x4A2B, {0x9C, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
const CLSID CLSID_TestEcho = {0x6F1D2C10, 0x1111, 0x4A2B, {0x9C, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x03}};

std::atomic<int> liveTestObjects{0};

COM_DEFINE_INTERFACE(ITestEcho, TEST_ITESTECHO_MEMBERS)
COM_DEFINE_INTERFACE(ITestSink, TEST_ITESTSINK_MEMBERS)

using Platform::Com::ComPtr;

HRESULT CTestEcho::Echo(VARIANT value, VARIANT* result)
{
    *result = value;
    return S_OK;
}

HRESULT CTestEcho::get_Name(BSTR* value)
{
    *value = name;
    return S_OK;
}

HRESULT CTestEcho::put_Name(BSTR value)
{
    name = value;
    return S_OK;
}

// Splits by truncation and shift: 0x0000000500000007 gives low 7 and high 5.
HRESULT CTestEcho::Split(ULONGLONG value, ULONG* low, ULONG* high)
{
    *low = static_cast<ULONG>(value);
    *high = static_cast<ULONG>(value >> 32);
    return S_OK;
}

HRESULT CTestEcho::Caller(ULONG* uid, ULONG* pid)
{
    const auto caller = Platform::Com::CurrentCaller();
    *uid = caller ? caller->uid : static_cast<ULONG>(-1);
    *pid = caller ? static_cast<ULONG>(caller->pid) : static_cast<ULONG>(-1);
    return S_OK;
}

HRESULT CTestEcho::MakeChild(BSTR childName, ITestEcho** child)
{
    ComPtr<CTestEcho> made;
    HRESULT hr = Platform::Com::CreateComObject(&made);
    if (FAILED(hr))
        return hr;
    // The new child starts with one reference, held by made; Detach hands that reference to the
    // caller instead of releasing it on return.
    made->name = childName;
    *child = made.Detach();
    return S_OK;
}

HRESULT CTestEcho::CallSink(IUnknown* sink, LONG value, LONG* result)
{
    if (!sink)
        return E_POINTER;
    ComPtr<ITestSink> typed;
    HRESULT hr = ComPtr<IUnknown>(sink).As(&typed);
    if (FAILED(hr))
        return hr;
    return typed->Notify(value, result);
}

HRESULT CTestEcho::Hold(IUnknown* object)
{
    held = object;
    return S_OK;
}

HRESULT CTestEcho::Wait(ULONG milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return S_OK;
}

// The cast keeps the low eight bits, so the pattern starts again after 255: byte 256 is 0 and byte
// 257 is 1.
HRESULT CTestEcho::get_Bytes(ULONG count, SAFEARRAY* value)
{
    std::vector<BYTE> bytes(count);
    for (ULONG i = 0; i < count; ++i)
        bytes[i] = static_cast<BYTE>(i);
    *value = Platform::Com::SafeArray::FromBytes(std::move(bytes));
    return S_OK;
}

HRESULT CTestEcho::Impersonate(BSTR path, ULONG* owner)
{
    HRESULT hr = CoImpersonateClient();
    if (FAILED(hr))
        return hr;
    const std::string file = Platform::WideToUtf8(path);
    // O_EXCL refuses an existing file, so the owner reported is that of a file created under the
    // impersonated identity.
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    struct stat info {};
    const bool made = fd >= 0 && ::fstat(fd, &info) == 0;
    if (fd >= 0)
        ::close(fd);
    // Reverts before the result is checked, so the failed open leaves the impersonation too.
    CoRevertToSelf();
    if (!made)
        return E_ACCESSDENIED;
    *owner = info.st_uid;
    return S_OK;
}

HRESULT CTestSink::Notify(LONG value, LONG* result)
{
    ++calls;
    if (onNotify)
        return onNotify(value, result);
    *result = value * 2;
    return S_OK;
}
