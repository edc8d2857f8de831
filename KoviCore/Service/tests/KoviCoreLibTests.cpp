// The type library against its published tables: identifiers, every member's slot, dispatch
// identifier, kind and parameters, and late binding through the descriptions.

#include "KoviCore/Service/KoviCoreLib.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Platform::Com;

// One row of a published table: slot, dispatch identifier, "<kind> <name>", parameters as
// "<in|out|ret>:<type>" separated by blanks.
struct Row {
    // Position in the interface's function table. IUnknown's three functions and IDispatch's four
    // fill slots 0 to 6, so an interface's own members begin at 7.
    int slot;
    // The two accessors of a property share this number: LoggedIn has 1 in both slot 7 and slot 8.
    // It therefore does not single out a row; the slot does.
    DISPID dispid;
    std::string member;
    // Empty for a member without parameters. The order is that of the declaration, with a
    // property's index before its returned value.
    std::string params;
};

// A type outside the map becomes "?" and its number, for example "?99", so an unexpected type
// shows up as a readable mismatch in the failed row and does not stop the test.
std::string typeName(VARTYPE type)
{
    // Array types need keys of their own because VT_ARRAY is a flag combined with the element
    // type, and the lookup is by the whole value.
    static const std::map<VARTYPE, std::string> names = {
        {VT_BOOL, "BOOL"},     {VT_BSTR, "BSTR"},    {VT_I4, "I4"},       {VT_UI4, "UI4"},
        {VT_UINT, "UINT"},     {VT_UI8, "UI8"},      {VT_I1, "I1"},       {VT_VARIANT, "VARIANT"},
        {VT_ARRAY | VT_BSTR, "BSTR[]"}, {VT_ARRAY | VT_VARIANT, "VARIANT[]"},
    };
    auto found = names.find(type);
    return found == names.end() ? "?" + std::to_string(type) : found->second;
}

// Converts each wide character to one char by value, which is right only for ASCII names such as
// those in the tables. The text must be non-null and end in a zero, since wcslen looks for it.
std::string narrow(const wchar_t* text)
{
    return std::string(text, text + std::wcslen(text));
}

// Writes a member's description in the notation of the expected tables, so that expectTable can
// compare whole strings and a failure prints both forms side by side.
Row render(const MemberInfo& member)
{
    static const std::map<MemberKind, std::string> kinds = {
        {MemberKind::Get, "get"}, {MemberKind::Put, "put"}, {MemberKind::Method, "method"}};
    std::ostringstream params;
    for (const ParamInfo& param : member.params) {
        // The write position is still 0 before the first parameter, so the blank goes between
        // parameters and never in front: two inputs and a result give "in:BSTR in:BSTR
        // ret:VARIANT".
        if (params.tellp() > 0)
            params << ' ';
        // The order of the tests matters. A return value is also an output by COM convention, so
        // it is asked for first; a parameter marked both in and out would be written as "in".
        params << (param.isRetval() ? "ret" : param.isIn() ? "in" : "out") << ':' << typeName(param.type);
    }
    // at() throws for a kind missing from the map, so a new MemberKind has to be added there
    // before its members can be rendered.
    return Row{member.slot, member.dispid, kinds.at(member.kind) + " " + narrow(member.name), params.str()};
}

// Compares one description with its table, row by row in declaration order. The ASSERT leaves only
// this function, so a test that calls it several times still goes on to its next table.
void expectTable(const InterfaceInfo& info, const std::vector<Row>& table)
{
    // Must come before the loop: it guarantees that both lists can be indexed by the same i.
    ASSERT_EQ(info.members.size(), table.size()) << narrow(info.name);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row row = render(info.members[i]);
        EXPECT_EQ(row.slot, table[i].slot) << table[i].member;
        EXPECT_EQ(row.dispid, table[i].dispid) << table[i].member;
        EXPECT_EQ(row.member, table[i].member);
        EXPECT_EQ(row.params, table[i].params) << table[i].member;
    }
    // Slots run on from 7 without a gap.
    for (std::size_t i = 0; i < info.members.size(); ++i)
        EXPECT_EQ(info.members[i].slot, static_cast<int>(7 + i)) << narrow(info.name);
    EXPECT_TRUE(info.dispatch);
    // Compares addresses, not contents: looking up the interface by its IID must lead to the very
    // object that Description() returned, not to an equal copy.
    EXPECT_EQ(FindInterface(info.iid), &info);
}

// Clients find the library, its classes and its interfaces by these values, so a changed digit
// cuts off programs built with the old one.
TEST(KoviCoreLib, Identifiers)
{
    const std::vector<std::pair<const GUID*, std::wstring>> identifiers = {
        {&LIBID_KoviCoreLib, L"{4B055700-8D5B-4F38-AE7E-E591DA0EE302}"},
        {&CLSID_KoviSession, L"{0D7F0A0F-4093-4397-A63E-1343A1646136}"},
        {&CLSID_KoviFile, L"{209C6F89-C025-4CD6-8EA9-1C2504120451}"},
        {&CLSID_KoviConnection, L"{D5A90670-EFD3-41D9-A9B2-D5B3162A140B}"},
        {&CLSID_KoviSymbolicLink, L"{B9620556-5897-498C-8DBA-DBFA07270229}"},
        {&IID_IKoviSession, L"{4DB8D5E8-4D1C-4F21-8CF7-C029922494C7}"},
        {&IID_IKoviSessionEvents, L"{78D33B76-5677-48C1-8446-FB4141D4EE17}"},
        {&IID_IKoviFile, L"{28B67F8E-3429-4421-8C40-320C70E5AD53}"},
        {&IID_IKoviConnection, L"{511E177D-5507-4994-92F3-2214543E60D0}"},
        {&IID_IKoviSymbolicLink, L"{006B746C-3ACA-4054-B171-D764BDFD8D0C}"},
    };
    // The comparison is by exact text, so it also fixes the output form of GuidToString: braces,
    // hyphens and upper-case digits.
    for (const auto& [guid, text] : identifiers)
        EXPECT_EQ(GuidToString(*guid), text);
    // Guards the indexing below, which reaches entry 3.
    ASSERT_EQ(KoviCoreLibClasses().size(), 4u);
    // defaultSource is a pointer, and it has to point at the IID constant itself; an equal GUID
    // stored elsewhere would not pass.
    EXPECT_EQ(KoviCoreLibClasses()[0].defaultSource, &IID_IKoviSessionEvents);
    EXPECT_EQ(std::wstring(KoviCoreLibClasses()[3].helpString), L"KoviSymbolicLink Class");
}

TEST(KoviCoreLib, ResultCodes)
{
    // KOVI_E_LOGIN_INVALID to KOVI_E_FILE_NOTEXISTS: failures of the interface facility,
    // codes 0x8001 to 0x8012 without a gap, each with its own text.
    const std::vector<HRESULT> codes = {
        KOVI_E_LOGIN_INVALID, KOVI_E_ACCOUNT_LOCKED, KOVI_E_SERVICE_UNAVAILABLE, KOVI_E_UPDATE_SOFTWARE,
        KOVI_E_PERMISSION_DENIED, KOVI_E_NO_CONNECTION, KOVI_E_TIMEOUT, KOVI_E_NO_USERNAME, KOVI_E_NO_PASSWORD,
        KOVI_E_DRIVE_ERROR, KOVI_E_PAYMENT_REQUIRED, KOVI_E_NO_SESSION, KOVI_E_SYMLINK_LOCALEXIST,
        KOVI_E_SYMLINK_REMOTEEXIST, KOVI_E_SYMLINK_NOTEXIST, KOVI_E_SYMLINK_BADPATH, KOVI_E_SYMLINK_FAILED,
        KOVI_E_FILE_NOTEXISTS};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The order of the list carries the check, since entry i must equal the first code plus i:
        // KOVI_E_NO_SESSION is entry 11, hence 0x8004800C, and the last, entry 17, is 0x80048012.
        // The cast is needed because HRESULT is signed and failures are negative.
        EXPECT_EQ(static_cast<std::uint32_t>(codes[i]), 0x80048001u + i);
        EXPECT_EQ(KoviCoreLibErrorMessage(codes[i]).find(L"Unknown error"), std::wstring::npos);
    }
    EXPECT_EQ(KoviCoreLibErrorMessage(KOVI_E_NO_SESSION), L"the calling user has no core session (not logged in)");
    // A standard COM code from outside the library's own range must get a text as well.
    EXPECT_EQ(KoviCoreLibErrorMessage(CONNECT_E_CANNOTCONNECT), L"Connection attempt failed");
}

// The 62 rows fill slots 7 to 68. Clients bound to the function table call by slot, so a member
// inserted in the middle would shift every later one under them; a new member belongs at the end.
TEST(KoviCoreLib, SessionTable)
{
    // Dispatch identifiers 24 and 25 are not assigned; the slots stay consecutive.
    expectTable(IKoviSession::Description(), {
        {7, 1, "get LoggedIn", "ret:BOOL"},            {8, 1, "put LoggedIn", "in:BOOL"},
        {9, 2, "get Online", "ret:BOOL"},              {10, 2, "put Online", "in:BOOL"},
        {11, 3, "get WebServiceUrl", "ret:BSTR"},      {12, 3, "put WebServiceUrl", "in:BSTR"},
        {13, 4, "get LocalRoot", "ret:BSTR"},          {14, 4, "put LocalRoot", "in:BSTR"},
        {15, 5, "get Username", "ret:BSTR"},           {16, 5, "put Username", "in:BSTR"},
        {17, 6, "put Password", "in:BSTR"},            {18, 7, "get UserId", "ret:BSTR"},
        {19, 8, "get AuthToken", "ret:BSTR"},          {20, 9, "get ClientParam", "in:I4 ret:BSTR"},
        {21, 10, "get AvailableDrives", "ret:BSTR[]"}, {22, 11, "get ShareDrive", "ret:BSTR"},
        {23, 11, "put ShareDrive", "in:BSTR"},         {24, 12, "get ShareLabel", "ret:BSTR"},
        {25, 12, "put ShareLabel", "in:BSTR"},         {26, 13, "get ShareIcon", "ret:BSTR"},
        {27, 13, "put ShareIcon", "in:BSTR"},          {28, 14, "get Status", "ret:I4"},
        {29, 15, "get FileById", "in:BSTR ret:VARIANT"}, {30, 16, "get FileByPath", "in:BSTR ret:VARIANT"},
        {31, 17, "get Conflicts", "in:BSTR in:BOOL ret:VARIANT[]"},
        {32, 18, "get Dirty", "ret:VARIANT[]"},        {33, 19, "get RootFile", "ret:VARIANT"},
        {34, 20, "method LoadJournal", ""},            {35, 21, "get Syncing", "ret:BOOL"},
        {36, 21, "put Syncing", "in:BOOL"},            {37, 22, "get UploadTxfrRate", "ret:I4"},
        {38, 23, "get DownloadTxfrRate", "ret:I4"},    {39, 26, "get NetworkAvailable", "ret:BOOL"},
        {40, 27, "get ProxySetting", "ret:I4"},        {41, 27, "put ProxySetting", "in:I4"},
        {42, 28, "get ProxyHost", "ret:BSTR"},         {43, 28, "put ProxyHost", "in:BSTR"},
        {44, 29, "get ProxyPort", "ret:UINT"},         {45, 29, "put ProxyPort", "in:UINT"},
        {46, 30, "method SymbolicLinkCreate", "in:BSTR in:BSTR ret:VARIANT"},
        {47, 31, "get SymbolicLinks", "ret:VARIANT[]"}, {48, 32, "get SymbolicLinkByHandle", "in:I4 ret:VARIANT"},
        {49, 33, "get SymbolicLinkByLocalPath", "in:BSTR ret:VARIANT"},
        {50, 34, "get SymbolicLinkByRemotePath", "in:BSTR ret:VARIANT"},
        {51, 35, "get CompileTime", "ret:VARIANT"},    {52, 36, "get CompileVersion", "ret:BSTR"},
        {53, 37, "get UploadLogs", "ret:BOOL"},        {54, 37, "put UploadLogs", "in:BOOL"},
        {55, 38, "get CacheDefault", "ret:I4"},        {56, 38, "put CacheDefault", "in:I4"},
        {57, 39, "get CacheDefaultLimit", "ret:UI8"},  {58, 39, "put CacheDefaultLimit", "in:UI8"},
        {59, 40, "get UploadTxfrRateLimit", "ret:UI8"}, {60, 40, "put UploadTxfrRateLimit", "in:UI8"},
        {61, 41, "get DownloadTxfrRateLimit", "ret:UI8"}, {62, 41, "put DownloadTxfrRateLimit", "in:UI8"},
        {63, 42, "get WantOnline", "ret:BOOL"},        {64, 43, "get Progress", "ret:VARIANT[]"},
        {65, 44, "get StorageUpdatePending", "in:UINT ret:VARIANT[]"},
        {66, 45, "get UpdatePending", "in:UINT ret:VARIANT[]"},
        {67, 46, "put EventPreference", "in:UI4 in:I4"}, {68, 47, "get File", "in:UI8 ret:VARIANT"},
    });
}

TEST(KoviCoreLib, EventsFileConnectionAndLinkTables)
{
    // The six UI4 of OnUpdateStorageProgress are three 64-bit figures, each passed as a low and a
    // high half, and the I1 is the signed progress value.
    expectTable(IKoviSessionEvents::Description(), {
        {7, 1, "method OnSessionStatus", "in:I4"},
        {8, 2, "method OnUpdateStorageProgress",
         "in:VARIANT in:I4 in:I4 in:I1 in:UI4 in:UI4 in:UI4 in:UI4 in:UI4 in:UI4 in:I4 in:BSTR in:BSTR in:BSTR in:BSTR"},
        {9, 3, "method OnServiceShutdown", ""},
        {10, 4, "method OnSymbolicLinkChanged", ""},
        {11, 5, "method OnLocalStateChanged", "in:I4 in:BSTR in:BSTR in:BSTR"},
    });
    // There are 38 slots but 36 dispatch identifiers, because WantCached and InheritWantCached
    // each have a get and a put under one number.
    expectTable(IKoviFile::Description(), {
        {7, 1, "get Cached", "ret:BOOL"},              {8, 2, "get WantCached", "ret:BOOL"},
        {9, 2, "put WantCached", "in:BOOL"},           {10, 3, "get LocalPath", "ret:BSTR"},
        {11, 4, "get FullLocalPath", "ret:BSTR"},      {12, 5, "get RemotePath", "ret:BSTR"},
        {13, 6, "get LocalCreatedTime", "ret:VARIANT"}, {14, 7, "get RemoteCreatedTime", "ret:VARIANT"},
        {15, 8, "get LocalModifiedTime", "ret:VARIANT"}, {16, 9, "get RemoteModifiedTime", "ret:VARIANT"},
        {17, 10, "get LocalDeletedTime", "ret:VARIANT"}, {18, 11, "get RemoteDeletedTime", "ret:VARIANT"},
        {19, 12, "get LocalMovedTime", "ret:VARIANT"}, {20, 13, "get RemoteMovedTime", "ret:VARIANT"},
        {21, 14, "get Children", "in:BOOL ret:VARIANT[]"}, {22, 15, "get Parent", "ret:VARIANT"},
        {23, 16, "get Directory", "ret:BOOL"},         {24, 17, "get FileId", "ret:BSTR"},
        {25, 18, "get Handle", "ret:I4"},              {26, 19, "get PathSyncState", "ret:I4"},
        {27, 20, "get ModifySyncState", "ret:I4"},     {28, 21, "get DeleteSyncState", "ret:I4"},
        {29, 22, "method ResolveModifiedConflict", "in:I4"}, {30, 23, "method ResolvePathConflict", "in:I4"},
        {31, 24, "get LocalFileSizeLow", "ret:UI4"},   {32, 25, "get LocalFileSizeHigh", "ret:UI4"},
        {33, 26, "get RemoteFileSizeLow", "ret:UI4"},  {34, 27, "get RemoteFileSizeHigh", "ret:UI4"},
        {35, 28, "method CancelSync", ""},             {36, 29, "get Alive", "ret:BOOL"},
        {37, 30, "get Dirty", "ret:BOOL"},             {38, 31, "method UpdateLocal", "in:BOOL"},
        {39, 32, "method UpdateRemote", "in:BOOL"},    {40, 33, "get SymbolicLinkRoot", "ret:VARIANT"},
        {41, 34, "get SyncState", "ret:I4"},           {42, 35, "get InheritWantCached", "ret:BOOL"},
        {43, 35, "put InheritWantCached", "in:BOOL"},  {44, 36, "get FileRef", "ret:UI8"},
    });
    // GetConnection holds the only "out" in the tables: it hands back a string through a parameter
    // besides its BOOL result.
    expectTable(IKoviConnection::Description(), {
        {7, 1, "method AddConnection", "in:VARIANT in:UI4 ret:UI4"},
        {8, 2, "method CancelConnection", "in:BSTR in:BOOL ret:UI4"},
        {9, 3, "method GetConnection", "in:BSTR out:BSTR ret:BOOL"},
    });
    expectTable(IKoviSymbolicLink::Description(), {
        {7, 1, "get LocalPath", "ret:BSTR"},
        {8, 2, "get RemotePath", "ret:BSTR"},
        {9, 3, "get Handle", "ret:I4"},
        {10, 4, "method Unlink", ""},
    });
}

// Dispatch identifiers belong to one interface: LocalPath is 3 on a file but 1 on a symbolic link,
// so each name is looked up in its own description.
TEST(KoviCoreLib, LateBoundNamesIgnoreCase)
{
    const std::vector<std::tuple<const InterfaceInfo*, const wchar_t*, DISPID>> names = {
        {&IKoviSession::Description(), L"File", 47},        {&IKoviSession::Description(), L"file", 47},
        {&IKoviFile::Description(), L"LocalPath", 3},       {&IKoviFile::Description(), L"localPath", 3},
        {&IKoviSymbolicLink::Description(), L"LOCALPATH", 1}, {&IKoviSession::Description(), L"networkavailable", 26},
    };
    for (const auto& [info, name, dispid] : names) {
        // None of the expected identifiers is 0, so a lookup that reports success without storing
        // anything fails the comparison.
        DISPID id = 0;
        EXPECT_EQ(DispatchGetIDsOfNames(*info, &name, 1, &id), S_OK) << narrow(name);
        EXPECT_EQ(id, dispid) << narrow(name);
    }
    LPCWSTR missing = L"TransferRate";
    DISPID id = 0;
    EXPECT_EQ(DispatchGetIDsOfNames(IKoviSession::Description(), &missing, 1, &id), DISP_E_UNKNOWNNAME);
}

// A sink that keeps what it was told.
class RecordingSink : public ObjectBase<RecordingSink, DispatchImpl<IKoviSessionEvents>> {
public:
    HRESULT OnSessionStatus(SessionStatus value) override
    {
        status = value;
        return S_OK;
    }
    HRESULT OnUpdateStorageProgress(VARIANT, SyncActionType type, SyncActionStatus, signed char progressValue,
                                    ULONG totalLow, ULONG totalHigh, ULONG, ULONG, ULONG, ULONG, DirtyDirection dir,
                                    BSTR localFilePath, BSTR, BSTR, BSTR remoteFullFilePath) override
    {
        actionType = type;
        progress = progressValue;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. With high 1 and low 0 the result is 4294967296.
        total = (ULONGLONG(totalHigh) << 32) | totalLow;
        direction = dir;
        // Takes the first and last of the four path arguments, so a shift in their order changes
        // the text.
        paths = localFilePath + L"|" + remoteFullFilePath;
        return S_OK;
    }
    HRESULT OnServiceShutdown() override { return S_OK; }
    HRESULT OnSymbolicLinkChanged() override { return S_OK; }
    HRESULT OnLocalStateChanged(SyncActionType, BSTR, BSTR, BSTR) override { return S_OK; }

    // The starting values here and below differ from those the test sends, so a matching field
    // proves that the call arrived.
    SessionStatus status = SS_NOTLOGGEDIN;
    SyncActionType actionType = ACTION_TYPE_UNKNOWN;
    signed char progress = 0;
    ULONGLONG total = 0;
    DirtyDirection direction = UP_TO_DATE;
    std::wstring paths;
};

// Covers both ways into a sink: Invoke, which has to unpack the variants into typed parameters,
// and a direct call through the function table.
TEST(KoviCoreLib, EventsReachASinkThroughInvokeAndThroughItsSlots)
{
    ComPtr<RecordingSink> sink;
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    ComPtr<IKoviSessionEvents> events;
    ASSERT_EQ(ComPtr<IKoviSessionEvents>(sink.Get()).As(&events), S_OK);

    // As the service fires them: VT_I4, VT_I1 and VT_UI4 values, the last argument first.
    std::vector<Variant> arguments = {
        Variant(), Variant::I4(ACTION_TYPE_UPDATE), Variant::I4(ACTION_STATUS_STARTED), Variant::I1(-5),
        Variant::UI4(0), Variant::UI4(1), Variant::UI4(0), Variant::UI4(0), Variant::UI4(0), Variant::UI4(0),
        Variant::I4(LOCAL_TO_REMOTE), Variant::Bstr(L"a/b"), Variant::Bstr(L"r"), Variant::Bstr(L"f"),
        Variant::Bstr(L"/full/r")};
    DISPPARAMS params;
    // Invoke expects its arguments reversed, so the list is written in declaration order and
    // copied backwards: rgvarg[0] is "/full/r" and rgvarg[14] the empty variant for the file.
    params.rgvarg.assign(arguments.rbegin(), arguments.rend());
    // 2 is the identifier of OnUpdateStorageProgress in the events table. The caller wants no
    // result, exception details or argument index, hence the three null pointers.
    ASSERT_EQ(events->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(sink->actionType, ACTION_TYPE_UPDATE);
    // A negative value shows that the byte keeps its sign on the way; read as unsigned it would
    // arrive as 251.
    EXPECT_EQ(sink->progress, -5);
    // The halves were sent as low 0 and high 1; exchanged, they would give 1.
    EXPECT_EQ(sink->total, 4294967296ull);
    EXPECT_EQ(sink->direction, LOCAL_TO_REMOTE);
    EXPECT_EQ(sink->paths, L"a/b|/full/r");

    // No variants are involved here: the typed value goes straight to the override.
    ASSERT_EQ(events->OnSessionStatus(SS_NO_SESSION), S_OK);
    EXPECT_EQ(sink->status, SS_NO_SESSION);
}

} // namespace
