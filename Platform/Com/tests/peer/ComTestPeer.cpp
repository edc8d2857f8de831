// The other process of the runtime's tests: a client of the test service on the socket that
// KOVI_CORE_SOCKET names. It runs one scenario, writes what the service saw on its standard
// output, and exits 0 when every check held (1 otherwise, with the failed check on stderr).
//
//   basics <file>      the caller's identity, values both ways, late binding, a reply too large
//   objects            objects handed out, handed back, released
//   sink               event sinks called back by the service, also re-entrantly and on an
//                      apartment thread of this process
//   slow-sink          a sink slower than the service waits
//   threads            calls from several threads at once
//   die                holds objects, gives the service a sink, then writes "calling" and stays
//                      inside a call until it is killed
//   disconnect         writes "ready", waits for a line, then expects the object cut off

#include "../TestInterfaces.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

using Platform::Com::ComPtr;
using Platform::Com::SafeArray;
using Platform::Com::Variant;

namespace {

int failures = 0;

void check(bool condition, const std::string& what)
{
    if (!condition) {
        std::cerr << "failed: " << what << std::endl;
        ++failures;
    }
}

void checkHr(HRESULT hr, HRESULT expected, const std::string& what)
{
    if (hr != expected) {
        std::cerr << "failed: " << what << ": 0x" << std::hex << static_cast<unsigned>(hr) << std::dec << std::endl;
        ++failures;
    }
}

ComPtr<ITestEcho> createEcho()
{
    ComPtr<ITestEcho> echo;
    checkHr(CoCreateInstance(CLSID_TestEcho, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestEcho,
                             reinterpret_cast<void**>(echo.GetAddressOf())),
            S_OK, "create the echo object");
    return echo;
}

void basics(ITestEcho* echo, const std::string& file)
{
    ULONG uid = 0, pid = 0;
    checkHr(echo->Caller(&uid, &pid), S_OK, "Caller");
    std::cout << "caller " << uid << " " << pid << std::endl;

    const BSTR name = std::wstring(L"n\u00e4me ") + wchar_t(0x1F600);
    checkHr(echo->put_Name(name), S_OK, "put_Name");
    BSTR back;
    checkHr(echo->get_Name(&back), S_OK, "get_Name");
    check(back == name, "the name comes back");

    const Variant complex = Variant::Array(SafeArray::FromVariants(
        {Variant::Bstr(L"x"), Variant::UI8(1ull << 40), Variant::Date(-1.25), Variant::Bool(true),
         Variant::Array(SafeArray::FromStrings({L"a", L""}))}));
    Variant echoed;
    checkHr(echo->Echo(complex, &echoed), S_OK, "Echo");
    check(echoed == complex, "the echoed value is the value sent");

    SafeArray bytes;
    checkHr(echo->get_Bytes(1 << 20, &bytes), S_OK, "a megabyte");
    check(bytes.size() == (1u << 20) && bytes.bytes()[1000] == static_cast<BYTE>(1000), "the megabyte's content");
    // A reply larger than a message may be is refused by its sender; the connection goes on.
    checkHr(echo->get_Bytes(17 << 20, &bytes), E_OUTOFMEMORY, "a reply past the size limit");

    // Late binding through the proxy's IDispatch: Split by its dispatch identifier.
    ComPtr<IDispatch> dispatch;
    checkHr(ComPtr<ITestEcho>(echo).As(&dispatch), S_OK, "IDispatch of the proxy");
    Platform::Com::DispParams arguments{{Variant(), Variant::UI8(0x500000007ull)}, {}};
    Variant high;
    checkHr(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &arguments, &high, nullptr, nullptr), S_OK, "Invoke");
    check(high.vt() == VT_UI4 && high.ulVal() == 5 && arguments.rgvarg[0].ulVal() == 7, "Invoke's results");

    ULONG owner = 0;
    checkHr(echo->Impersonate(Platform::Utf8ToWide(file), &owner), S_OK, "Impersonate");
    std::cout << "owner " << owner << std::endl;
}

void objects(ITestEcho* echo)
{
    std::vector<ComPtr<ITestEcho>> children(3);
    for (int i = 0; i < 3; ++i)
        checkHr(echo->MakeChild(L"kid" + std::to_wstring(i), children[i].GetAddressOf()), S_OK, "MakeChild");
    BSTR name;
    checkHr(children[1]->get_Name(&name), S_OK, "the child's name");
    check(name == L"kid1", "the child is the one made");

    // Handed back, a proxy is the service's own object again, and coming out once more it is
    // the same proxy here.
    Variant echoed;
    checkHr(echo->Echo(Variant::Dispatch(children[0].Get()), &echoed), S_OK, "Echo of a child");
    check(echoed.vt() == VT_DISPATCH &&
              Platform::Com::IdentityOf(echoed.punkVal()) == Platform::Com::IdentityOf(children[0].Get()),
          "the echoed child is the same object");
    ComPtr<ITestEcho> typed;
    checkHr(ComPtr<IUnknown>(echoed.punkVal()).As(&typed), S_OK, "the echoed child as ITestEcho");
    echoed.Clear();
    typed.Reset();

    children[0].Reset();
    children[2].Reset();
    std::cout << "kept one" << std::endl;
    std::string line;
    std::getline(std::cin, line);
}

void sinks(ITestEcho* echo)
{
    ComPtr<CTestSink> sink;
    checkHr(Platform::Com::CreateComObject(&sink), S_OK, "a sink");
    LONG result = 0;
    checkHr(echo->CallSink(static_cast<ITestSink*>(sink.Get()), 21, &result), S_OK, "CallSink");
    check(result == 42 && sink->calls == 1, "the service called the sink");

    // Re-entrant: the sink calls the service while the service waits for the sink.
    sink->onNotify = [echo](LONG value, LONG* out) {
        BSTR name;
        const HRESULT hr = echo->get_Name(&name);
        *out = value + static_cast<LONG>(name.size());
        return hr;
    };
    checkHr(echo->put_Name(L"four"), S_OK, "put_Name");
    checkHr(echo->CallSink(static_cast<ITestSink*>(sink.Get()), 10, &result), S_OK, "re-entrant CallSink");
    check(result == 14, "the sink's nested call was served");

    // A sink of an apartment thread runs on that thread, inside its wait for the service.
    checkHr(CoInitialize(nullptr), S_OK, "CoInitialize");
    ComPtr<CTestSink> local;
    checkHr(Platform::Com::CreateComObject(&local), S_OK, "a sink of the apartment");
    const std::thread::id self = std::this_thread::get_id();
    bool onThisThread = false;
    local->onNotify = [&](LONG value, LONG* out) {
        onThisThread = std::this_thread::get_id() == self;
        BSTR name;
        const HRESULT hr = echo->get_Name(&name);
        *out = value;
        return hr;
    };
    checkHr(echo->CallSink(static_cast<ITestSink*>(local.Get()), 5, &result), S_OK, "CallSink on the apartment");
    check(result == 5 && onThisThread, "the apartment's sink ran on its thread");
    local.Reset();
    CoUninitialize();
}

void slowSink(ITestEcho* echo)
{
    ComPtr<CTestSink> sink;
    checkHr(Platform::Com::CreateComObject(&sink), S_OK, "a sink");
    sink->onNotify = [](LONG value, LONG* out) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        *out = value;
        return S_OK;
    };
    LONG result = 0;
    checkHr(echo->CallSink(static_cast<ITestSink*>(sink.Get()), 1, &result), RPC_E_TIMEOUT, "a sink past the time");
    BSTR name;
    checkHr(echo->get_Name(&name), S_OK, "the connection goes on");
}

void threads(ITestEcho* echo)
{
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (ULONG t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (ULONG i = 0; i < 50; ++i) {
                ULONG low = 0, high = 0;
                if (FAILED(echo->Split((ULONGLONG(t) << 32) | i, &low, &high)) || low != i || high != t)
                    ++wrong;
                ComPtr<ITestEcho> child;
                if (FAILED(echo->MakeChild(L"t", child.GetAddressOf())))
                    ++wrong;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    check(wrong == 0, "every call from every thread got its own answer");
}

void die(ITestEcho* echo)
{
    ComPtr<ITestEcho> first, second;
    checkHr(echo->MakeChild(L"a", first.GetAddressOf()), S_OK, "MakeChild");
    checkHr(echo->MakeChild(L"b", second.GetAddressOf()), S_OK, "MakeChild");
    ComPtr<CTestSink> sink;
    checkHr(Platform::Com::CreateComObject(&sink), S_OK, "a sink");
    checkHr(echo->Hold(static_cast<ITestSink*>(sink.Get())), S_OK, "Hold the sink");
    std::cout << "calling" << std::endl;
    // Inside a call of the service whenever the kill comes, which it does within a second.
    for (int i = 0; i < 50; ++i)
        echo->Wait(100);
    std::cerr << "failed: still alive" << std::endl;
    ++failures;
}

void disconnect(ITestEcho* echo)
{
    ULONG low, high;
    checkHr(echo->Split(1, &low, &high), S_OK, "a call before");
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    checkHr(echo->Split(1, &low, &high), RPC_E_DISCONNECTED, "a call after the object was cut off");
    // Created again, the object is handed out afresh.
    ComPtr<ITestEcho> again = createEcho();
    if (again)
        checkHr(again->Split(1, &low, &high), S_OK, "a call to the object handed out again");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: ComTestPeer <scenario> [arguments]" << std::endl;
        return 2;
    }
    Platform::Com::SetCallTimeout(10000);
    const std::string scenario = argv[1];
    {
        ComPtr<ITestEcho> echo = createEcho();
        if (!echo)
            return 1;
        if (scenario == "basics" && argc > 2)
            basics(echo.Get(), argv[2]);
        else if (scenario == "objects")
            objects(echo.Get());
        else if (scenario == "sink")
            sinks(echo.Get());
        else if (scenario == "slow-sink")
            slowSink(echo.Get());
        else if (scenario == "threads")
            threads(echo.Get());
        else if (scenario == "die")
            die(echo.Get());
        else if (scenario == "disconnect")
            disconnect(echo.Get());
        else
            check(false, "known scenario " + scenario);
    }
    std::cout << (failures ? "failed" : "passed") << std::endl;
    return failures ? 1 : 0;
}
