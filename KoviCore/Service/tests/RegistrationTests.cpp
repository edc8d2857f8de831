// The command line, and what each registration token leaves in the settings hive and the unit
// folder.

#include "ServiceWorld.h"

#include "KoviCore/Service/CommandLine.h"

namespace ServiceTests {
namespace {

using KoviService::CommandAction;

// Feeds each line to the parser alone and compares the two results separately. The rows fix the
// precedence: of RegServer and UnregServer the one standing first on the line wins, and Service
// yields to either of them wherever it stands, so "-Service -UnregServer" unregisters.
TEST(ServiceCommandLine, TokensActionsAndPrecedence)
{
    const struct {
        const wchar_t* line;
        CommandAction action;
        // Independent of the action: "/Foreground -Service" yields Service with the flag set,
        // while "--foregrounds" leaves it clear because the word does not end there.
        bool foreground;
    } cases[] = {
        {L"", CommandAction::Run, false},
        {L"-RegServer", CommandAction::RegServer, false},
        {L"/regserver", CommandAction::RegServer, false},
        {L"-UNREGSERVER", CommandAction::UnregServer, false},
        {L"-Service", CommandAction::Service, false},
        // "RegServer" is looked for first, and the first of the two unregistration tokens wins.
        {L"-Service -RegServer", CommandAction::RegServer, false},
        {L"-UnregServer -RegServer", CommandAction::UnregServer, false},
        {L"/RegServer /UnregServer", CommandAction::RegServer, false},
        {L"-Service -UnregServer", CommandAction::UnregServer, false},
        // Whole words after a '-' or '/' only.
        {L"-RegServerX", CommandAction::Run, false},
        {L"RegServer Service", CommandAction::Run, false},
        {L"-Reg Server", CommandAction::Run, false},
        {L"-x-Service", CommandAction::Service, false},
        {L"\t/Service\t", CommandAction::Service, false},
        {L"-Service/", CommandAction::Run, false},
        {L"-Embedding", CommandAction::Run, false},
        {L"--foreground", CommandAction::Run, true},
        {L"/Foreground -Service", CommandAction::Service, true},
        {L"--foregrounds", CommandAction::Run, false},
    };
    // Both checks print the line, since the rows have no other name to tell a failing one by.
    for (const auto& item : cases) {
        const KoviService::CommandLine parsed = KoviService::ParseCommandLine(std::wstring(item.line));
        EXPECT_EQ(parsed.action, item.action) << Platform::WideToUtf8(item.line);
        EXPECT_EQ(parsed.foreground, item.foreground) << Platform::WideToUtf8(item.line);
    }
}

// Runs the module inside the test process and then reads back what it left in the registry, the
// service record and the unit folder. The helpers only read; the tests make their own changes to
// the stored state between runs.
class Registration : public ServiceTest {
protected:
    // Every call builds a new module, so two runs in one test share only what the first one
    // stored, as two separate invocations of the program would. The result is the whole HRESULT,
    // not the low 8 bits a parent process sees. A different modulePath plays a program installed
    // elsewhere.
    HRESULT run(const std::wstring& commandLine, const std::wstring& modulePath = ModulePath)
    {
        CKoviCoreModule::Options opts;
        opts.modulePath = modulePath;
        CKoviCoreModule module(std::move(opts));
        return module.WinMain(commandLine);
    }
    // A value under HKEY_CLASSES_ROOT as text (a list's strings joined by '|'); none when the key
    // or the value is missing.
    static std::optional<std::wstring> value(const std::wstring& key, const wchar_t* name = L"",
                                             HKEY root = HKEY_CLASSES_ROOT)
    {
        // An empty name reads the key's default value, which is how the tests check descriptions,
        // class ids and paths.
        HKEY opened = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
            return std::nullopt;
        DWORD size = 0;
        DWORD type = 0;
        std::string bytes(4096, '\0');
        // Goes in as the buffer's capacity and comes back as the number of bytes stored. A value
        // longer than 4096 bytes makes the query fail and so reads as none.
        size = static_cast<DWORD>(bytes.size());
        const LSTATUS status =
            RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
        RegCloseKey(opened);
        if (status != ERROR_SUCCESS)
            return std::nullopt;
        // Takes only the lowest byte, so the text is right for numbers from 0 to 255; the values
        // compared here, such as 3 and 16, fit.
        if (type == REG_DWORD)
            return std::to_wstring(static_cast<unsigned char>(bytes[0]));
        std::u16string units;
        // Joins two bytes, low one first, into each UTF-16 unit: 0x4B 0x00 becomes 'K'. The casts
        // to unsigned char keep bytes from 0x80 up from being sign-extended into the high half,
        // and the bound skips an odd last byte.
        for (DWORD i = 0; i + 1 < size; i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8);
        // The terminators must go before the separators are replaced, or they would turn into '|'
        // as well. A stored list KOVIMRX\0RPCSS\0\0 is first cut to KOVIMRX\0RPCSS and then
        // becomes KOVIMRX|RPCSS.
        while (!units.empty() && units.back() == u'\0')
            units.pop_back();
        for (char16_t& unit : units) {
            if (unit == u'\0')
                unit = u'|';
        }
        return Platform::Utf16ToWide(units);
    }
    // Tells a key without a default value from a missing key, which value() cannot, as it gives
    // none for both. The Programmable key is checked this way.
    static bool exists(const std::wstring& key)
    {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
            return false;
        RegCloseKey(opened);
        return true;
    }
    static std::wstring appIdKey() { return std::wstring(L"AppID\\") + KoviService::AppId; }
    // Reads the service's own record under HKEY_LOCAL_MACHINE; none for ImagePath is how the tests
    // see that the service has been removed.
    static std::optional<std::wstring> record(const wchar_t* name)
    {
        return value(L"SYSTEM\\CurrentControlSet\\Services\\varqo", name, HKEY_LOCAL_MACHINE);
    }
    std::string unitText() const { return readFile(root / "units" / "kovicore.service"); }
    bool unitExists() const { return fs::exists(root / "units" / "kovicore.service"); }
    // Every key and value of a plain local server's registration, with the server path given.
    void expectClassesRegistered(const std::wstring& modulePath) const
    {
        const std::wstring libraryId = KoviService::LibraryIdText();
        for (const auto& coClass : KoviService::CoClasses) {
            SCOPED_TRACE(Platform::WideToUtf8(coClass.name));
            const std::wstring description = std::wstring(coClass.name) + L" Class";
            const std::wstring classKey = std::wstring(L"CLSID\\") + KoviService::ClassIdText(coClass);
            const std::wstring progId = coClass.progId;
            const std::wstring independent = coClass.versionIndependentProgId;
            EXPECT_EQ(value(progId), description);
            EXPECT_EQ(value(progId + L"\\CLSID"), KoviService::ClassIdText(coClass));
            EXPECT_EQ(value(independent), description);
            EXPECT_EQ(value(independent + L"\\CLSID"), KoviService::ClassIdText(coClass));
            EXPECT_EQ(value(independent + L"\\CurVer"), progId);
            EXPECT_EQ(value(classKey), description);
            EXPECT_EQ(value(classKey, L"AppID"), KoviService::AppId);
            EXPECT_EQ(value(classKey + L"\\ProgID"), progId);
            EXPECT_EQ(value(classKey + L"\\VersionIndependentProgID"), independent);
            EXPECT_TRUE(exists(classKey + L"\\Programmable"));
            // The server's path is stored in quotes here, while the type library's win32 value
            // below holds the bare path.
            EXPECT_EQ(value(classKey + L"\\LocalServer32"), L"\"" + modulePath + L"\"");
            EXPECT_EQ(value(classKey + L"\\TypeLib"), libraryId);
        }
        EXPECT_EQ(value(appIdKey()), L"KoviCore");
        EXPECT_EQ(value(L"AppID\\KoviCore.EXE", L"AppID"), KoviService::AppId);
        const std::wstring library = L"TypeLib\\" + libraryId + L"\\1.0";
        EXPECT_EQ(value(library), L"KoviCore 1.0 Type Library");
        EXPECT_EQ(value(library + L"\\FLAGS"), L"0");
        // The folder keeps its trailing slash: /opt/kovi/bin/KoviCore gives /opt/kovi/bin/.
        EXPECT_EQ(value(library + L"\\HELPDIR"), modulePath.substr(0, modulePath.rfind(L'/') + 1));
        EXPECT_EQ(value(library + L"\\0\\win32"), modulePath);
    }
};

TEST_F(Registration, RegServerWritesALocalServerAndUnregServerTakesItAway)
{
    // What another program keeps beside ours, and a stale part of an older registration of ours.
    const std::wstring sessionKey = std::wstring(L"CLSID\\") + KoviService::ClassIdText(KoviService::CoClasses[0]);
    HKEY key = nullptr;
    for (const std::wstring& path : {sessionKey + L"\\Stale", std::wstring(L"CLSID\\{00000000-0000-0000-0000-000000000001}"),
                                     std::wstring(L"AppID\\{00000000-0000-0000-0000-000000000001}")}) {
        // Creating the Stale key also creates the class key above it, so the registration that
        // follows meets a class key that already exists.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    ASSERT_EQ(run(L"-RegServer"), S_OK);
    expectClassesRegistered(ModulePath);
    EXPECT_FALSE(exists(sessionKey + L"\\Stale")) << "a class's key is written whole";
    // A plain local server has no LocalService value; only the registration as a service writes
    // one.
    EXPECT_FALSE(value(appIdKey(), L"LocalService"));
    EXPECT_FALSE(unitExists());

    // The installer's registration of the same library names its file beside the program.
    ASSERT_EQ(KoviService::RegisterTypeLibrary(KoviService::TypeLibraryFileBeside(ModulePath)), S_OK);
    EXPECT_EQ(value(std::wstring(L"TypeLib\\") + KoviService::LibraryIdText() + L"\\1.0\\0\\win32"),
              L"/opt/kovi/bin/kovicore.tlb");

    // The second pass finds nothing left to remove and must still succeed, so unregistering can be
    // repeated.
    for (int time = 0; time < 2; ++time) {
        ASSERT_EQ(run(L"/UnregServer"), S_OK) << "unregistration " << time;
        for (const auto& coClass : KoviService::CoClasses) {
            EXPECT_FALSE(exists(std::wstring(L"CLSID\\") + KoviService::ClassIdText(coClass)));
            EXPECT_FALSE(exists(coClass.progId));
            EXPECT_FALSE(exists(coClass.versionIndependentProgId));
        }
        EXPECT_FALSE(exists(appIdKey()));
        EXPECT_FALSE(exists(L"AppID\\KoviCore.EXE"));
        EXPECT_FALSE(exists(std::wstring(L"TypeLib\\") + KoviService::LibraryIdText()));
        // Only our own subkeys may go: the neighbours under CLSID and AppID have to survive both
        // passes.
        EXPECT_TRUE(exists(L"CLSID\\{00000000-0000-0000-0000-000000000001}"));
        EXPECT_TRUE(exists(L"AppID\\{00000000-0000-0000-0000-000000000001}"));
    }
}

TEST_F(Registration, ServiceInstallsTheUnitAndRegistersTheClasses)
{
    ASSERT_EQ(run(L"-Service"), S_OK);
    expectClassesRegistered(ModulePath);
    EXPECT_EQ(value(appIdKey(), L"LocalService"), L"varqo");
    // Compared whole, so any change to the unit's wording or order shows up here. KOVI_ROOT
    // carries the settings root of the registering process into the service.
    EXPECT_EQ(unitText(), "# The varqo service, as its registration wrote it; the next registration\n"
                          "# writes it again.\n"
                          "[Unit]\n"
                          "Description=varqo\n"
                          "Requires=kovimrx.service\n"
                          "After=kovimrx.service\n"
                          "\n"
                          "[Service]\n"
                          "Type=notify\n"
                          "NotifyAccess=main\n"
                          "ExecStart=\"/opt/kovi/bin/KoviCore\"\n"
                          "Environment=\"KOVI_ROOT=" +
                              root.string() + "\"\n");
    EXPECT_EQ(record(L"ImagePath"), L"\"/opt/kovi/bin/KoviCore\"");
    // Both dependencies are in the record, but only KOVIMRX appears in the unit, as
    // kovimrx.service; RPCSS gets no line there.
    EXPECT_EQ(record(L"DependOnService"), L"KOVIMRX|RPCSS");
    EXPECT_EQ(record(L"Start"), L"3");
    EXPECT_EQ(record(L"Type"), L"16");
}

// "Service" on a machine where the service exists keeps it and only brings its dependencies and
// the LocalService value up to date.
TEST_F(Registration, ServiceAgainKeepsTheInstalledService)
{
    ASSERT_EQ(run(L"-Service"), S_OK);
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, L"varqo", SERVICE_CHANGE_CONFIG);
        // Replaces only the dependency list; SERVICE_NO_CHANGE and the null arguments leave the
        // rest alone. The list needs two closing nulls: one is written out and the literal adds
        // the other.
        ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, L"RPCSS\0", nullptr, nullptr, nullptr));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, appIdKey().c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"LocalService");
    RegCloseKey(key);
    // Makes sure the changed dependencies have reached the unit file; otherwise the later check
    // for Requires could pass on text left from the first registration.
    ASSERT_EQ(unitText().find("kovimrx"), std::string::npos);

    // The other path shows which parts follow the new program: the image path and ExecStart stay
    // with the first one, while the class keys move to the second.
    ASSERT_EQ(run(L"-Service", L"/usr/lib/kovi/KoviCore"), S_OK);
    EXPECT_EQ(record(L"ImagePath"), L"\"/opt/kovi/bin/KoviCore\"") << "the installation stays as it was";
    EXPECT_NE(unitText().find("ExecStart=\"/opt/kovi/bin/KoviCore\"\n"), std::string::npos);
    EXPECT_EQ(record(L"DependOnService"), L"KOVIMRX|RPCSS");
    EXPECT_NE(unitText().find("Requires=kovimrx.service\n"), std::string::npos);
    EXPECT_EQ(value(appIdKey(), L"LocalService"), L"varqo");
    // The classes follow the program that registered last.
    expectClassesRegistered(L"/usr/lib/kovi/KoviCore");
}

// Registering as a plain local server, even with "Service" on the line, takes an installed service
// away; so does unregistering.
TEST_F(Registration, RegServerAndUnregServerRemoveTheService)
{
    // Each round installs the service afresh, because the round before has removed it.
    for (const wchar_t* line : {L"-Service -RegServer", L"-UnregServer"}) {
        SCOPED_TRACE(Platform::WideToUtf8(line));
        ASSERT_EQ(run(L"-Service"), S_OK);
        ASSERT_TRUE(unitExists());
        ASSERT_EQ(run(line), S_OK);
        EXPECT_FALSE(unitExists());
        EXPECT_FALSE(record(L"ImagePath"));
        // None for either reason: after RegServer the AppID key stays without the value, and after
        // UnregServer the key itself is gone.
        EXPECT_FALSE(value(appIdKey(), L"LocalService"));
        EXPECT_TRUE(exists(L"AppID"));
    }
}

TEST_F(Registration, AServiceThatCannotBeInstalledFailsTheRegistration)
{
    // A plain file stands where the unit folder's parent should be, so the folder below it cannot
    // be created.
    std::ofstream(root / "file") << "";
    ::setenv(Platform::ServiceUnitFolderVariable, (root / "file" / "units").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(L"-Service"), E_FAIL);
    // Ends the capture before the checks, so that their own failure messages reach the real error
    // stream.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("varqo: Could not open Service Manager\n"), std::string::npos) << errors;
    EXPECT_NE(coreLog().find(L"Could not open Service Manager"), std::wstring::npos);
    // The failed registration leaves no class key behind, so clients are not pointed at a service
    // that was not installed.
    EXPECT_FALSE(exists(std::wstring(L"CLSID\\") + KoviService::ClassIdText(KoviService::CoClasses[0])));
}

} // namespace
} // namespace ServiceTests
