#pragma once
// What KoviCore writes under HKEY_CLASSES_ROOT (the machine hive's SOFTWARE\Classes) to register
// itself: its application identifier, its four classes with their program identifiers, and its
// type library. Clients look the classes up there; the service registration and the installer
// write the type library's key.
//
// Each write is the registrar's: keys are created where missing and their values set; a class's
// key under CLSID is removed and written again whole, so nothing of an older registration stays;
// the AppID, CLSID and TypeLib keys themselves are never removed. Unregistration removes what
// registration wrote and counts a key that is already gone as removed.
//
// The server path in a class's LocalServer32 is a command line, the program's full path in double
// quotes as the registrar writes it for a program.
//
// Results are HRESULTs: S_OK, or HRESULT_FROM_WIN32 of the registry's error.

#include <array>
#include <string>

#include "KoviCore/Service/KoviCoreLib.h"
#include "Platform/Win32/Types.h"

namespace KoviService {

// The service name: service, display name, event source and the AppID's LocalService value.
inline constexpr const wchar_t* ServiceName = L"varqo";
inline constexpr const wchar_t* AppId = L"{CAF08E26-4FC0-464B-8BBA-C7A02973BB7E}";
// The name of the AppID's program key.
inline constexpr const wchar_t* AppIdProgramKey = L"KoviCore.EXE";
inline constexpr const wchar_t* AppIdDefault = L"KoviCore";

inline constexpr const wchar_t* LibraryVersion = L"1.0";
inline constexpr const wchar_t* LibraryHelpString = L"KoviCore 1.0 Type Library";
// The type library is resource 1 of the program, which RegServer and Service register; the
// installer registers the same library as a file of this name beside the program.
inline constexpr int LibraryResource = 1;
inline constexpr const wchar_t* LibraryFileName = L"kovicore.tlb";

// The services the core service depends on, in order: the redirector driver's, then the remote
// procedure call subsystem's.
inline constexpr const wchar_t* ServiceDependencies = L"KOVIMRX\0RPCSS\0";
// The dependency of a newly installed service, before its dependency list is set.
inline constexpr const wchar_t* InitialServiceDependency = L"RPCSS\0";

struct CoClassRegistration {
    const wchar_t* name;
    const CLSID* id;
    const wchar_t* progId;
    const wchar_t* versionIndependentProgId;
};

inline constexpr std::array<CoClassRegistration, 4> CoClasses{{
    {L"KoviSession", &CLSID_KoviSession, L"KoviCore.KoviSession.1", L"KoviCore.KoviSession"},
    {L"KoviFile", &CLSID_KoviFile, L"KoviCore.KoviFile.1", L"KoviCore.KoviFile"},
    {L"KoviConnection", &CLSID_KoviConnection, L"KoviCore.KoviConnection.1",
     L"KoviCore.KoviConnection"},
    {L"KoviSymbolicLink", &CLSID_KoviSymbolicLink, L"KoviCore.KoviSymbolicLink.1",
     L"KoviCore.KoviSymbolicLink"},
}};

// The registry forms of the type library's identifiers.
std::wstring LibraryIdText();
std::wstring ClassIdText(const CoClassRegistration& coClass);

// AppID\{AppId} (default "KoviCore") and AppID\KoviCore.EXE (AppID = {AppId}); unregistering
// removes both keys, the LocalService value with the first.
HRESULT UpdateAppIdRegistration(bool registering);

// One class: its versioned and version-independent program identifiers and CLSID\{clsid} with
// ProgID, VersionIndependentProgID, Programmable, LocalServer32 = the quoted program path, the
// value AppID and TypeLib = the library identifier.
HRESULT UpdateClassRegistration(const CoClassRegistration& coClass, bool registering, const std::wstring& modulePath);

// TypeLib\{LibraryId}\1.0 with the help string, FLAGS "0", HELPDIR the library's folder and
// 0\win32 the library's file: the program itself for its resource, or the installer's file.
HRESULT RegisterTypeLibrary(const std::wstring& libraryFile);
HRESULT UnregisterTypeLibrary();
// The installer's library file for a program path.
std::wstring TypeLibraryFileBeside(const std::wstring& modulePath);

// Every class, then the type library (the program's resource); the first failure stops and is
// returned.
HRESULT RegisterServer(const std::wstring& modulePath);
HRESULT UnregisterServer();

} // namespace KoviService
