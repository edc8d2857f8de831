/*
 * Turns the constant class and library tables into registry keys under HKEY_CLASSES_ROOT, and
 * takes them out again. Each public function builds its key paths, then hands a list of small
 * write or remove steps to one runner, which turns the first registry error into an HRESULT.
 * Nothing is rolled back on failure, but the calls can be repeated, since writes reuse existing
 * keys and removals accept missing ones. Server registration covers the classes and the type
 * library; the AppID keys that the class keys refer to are written by a separate call.
 */
#include "KoviCore/Service/KoviCoreRegistration.h"

#include "Platform/Registry/Registry.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <functional>
#include <initializer_list>

namespace KoviService {

std::wstring LibraryIdText()
{
    return Platform::Com::GuidToString(LIBID_KoviCoreLib);
}

std::wstring ClassIdText(const CoClassRegistration& coClass)
{
    return Platform::Com::GuidToString(*coClass.id);
}
namespace {

HRESULT fromStatus(LSTATUS status)
{
    // Failures become negative HRESULTs that FAILED recognises: access denied, 5, comes back as
    // 0x80070005.
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Creates HKEY_CLASSES_ROOT\path and sets its values: pairs of name ("" for the default) and text.
LSTATUS writeKey(const std::wstring& path, std::initializer_list<std::pair<const wchar_t*, std::wstring>> values)
{
    HKEY key = nullptr;
    // An existing key is opened rather than emptied, so values not listed by the caller stay.
    // Missing parent keys are created on the way.
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    for (const auto& [name, text] : values) {
        // REG_SZ data is UTF-16 with its terminator counted in the size, whatever the width of
        // wchar_t here. The text "1.0" gives 6 bytes plus 2, so 8 are written.
        const std::string bytes = Platform::WideToUtf16LE(text) + std::string(2, '\0');
        status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size()));
        if (status != ERROR_SUCCESS)
            break;
    }
    // Reached after a failed value too, so the handle is released and the failing status is still
    // returned. Values set before the failure remain.
    RegCloseKey(key);
    return status;
}

// Removes the key with everything below it; a key that is not there is removed already.
LSTATUS removeKey(const std::wstring& path)
{
    const LSTATUS status = SHDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Runs the steps in order and stops at the first failure.
HRESULT inOrder(std::initializer_list<std::function<LSTATUS()>> steps)
{
    // The steps capture the caller's locals by reference, which holds because they all run before
    // this function returns.
    for (const auto& step : steps) {
        if (const LSTATUS status = step(); status != ERROR_SUCCESS)
            return fromStatus(status);
    }
    return S_OK;
}

std::wstring typeLibraryVersionKey()
{
    return std::wstring(L"TypeLib\\") + LibraryIdText() + L"\\" + LibraryVersion;
}

} // namespace

HRESULT UpdateAppIdRegistration(bool registering)
{
    const std::wstring appIdKey = std::wstring(L"AppID\\") + AppId;
    const std::wstring programKey = std::wstring(L"AppID\\") + AppIdProgramKey;
    if (!registering)
        return inOrder({[&] { return removeKey(appIdKey); }, [&] { return removeKey(programKey); }});
    return inOrder({[&] { return writeKey(appIdKey, {{L"", AppIdDefault}}); },
                    [&] { return writeKey(programKey, {{L"AppID", AppId}}); }});
}

HRESULT UpdateClassRegistration(const CoClassRegistration& coClass, bool registering, const std::wstring& modulePath)
{
    const std::wstring classKey = std::wstring(L"CLSID\\") + ClassIdText(coClass);
    const std::wstring progId = coClass.progId;
    const std::wstring independent = coClass.versionIndependentProgId;
    if (!registering) {
        // The class key goes last, so a failure on either program identifier leaves it in place.
        // The module path is not read on this branch, which lets callers pass an empty one.
        return inOrder({[&] { return removeKey(progId); }, [&] { return removeKey(independent); },
                        [&] { return removeKey(classKey); }});
    }
    const std::wstring description = std::wstring(coClass.name) + L" Class";
    // The class key is removed before any of its subkeys are written; moving that step later would
    // delete fresh entries. The program identifier keys are only written over. Programmable has no
    // values because its presence alone is the mark.
    return inOrder({
        [&] { return writeKey(progId, {{L"", description}}); },
        [&] { return writeKey(progId + L"\\CLSID", {{L"", ClassIdText(coClass)}}); },
        [&] { return writeKey(independent, {{L"", description}}); },
        [&] { return writeKey(independent + L"\\CLSID", {{L"", ClassIdText(coClass)}}); },
        [&] { return writeKey(independent + L"\\CurVer", {{L"", progId}}); },
        [&] { return removeKey(classKey); },
        [&] { return writeKey(classKey, {{L"", description}, {L"AppID", AppId}}); },
        [&] { return writeKey(classKey + L"\\ProgID", {{L"", progId}}); },
        [&] { return writeKey(classKey + L"\\VersionIndependentProgID", {{L"", independent}}); },
        [&] { return writeKey(classKey + L"\\Programmable", {}); },
        [&] { return writeKey(classKey + L"\\LocalServer32", {{L"", L"\"" + modulePath + L"\""}}); },
        [&] { return writeKey(classKey + L"\\TypeLib", {{L"", LibraryIdText()}}); },
    });
}

HRESULT RegisterTypeLibrary(const std::wstring& libraryFile)
{
    const std::wstring versionKey = typeLibraryVersionKey();
    // Keeps the trailing slash: "/opt/kovi/core" gives "/opt/kovi/". With no slash, rfind returns
    // npos, adding 1 wraps to 0, and the folder is empty.
    const std::wstring folder = libraryFile.substr(0, libraryFile.rfind(L'/') + 1);
    return inOrder({
        [&] { return writeKey(versionKey, {{L"", LibraryHelpString}}); },
        [&] { return writeKey(versionKey + L"\\FLAGS", {{L"", L"0"}}); },
        [&] { return writeKey(versionKey + L"\\HELPDIR", {{L"", folder}}); },
        [&] { return writeKey(versionKey + L"\\0\\win32", {{L"", libraryFile}}); },
    });
}

HRESULT UnregisterTypeLibrary()
{
    const LSTATUS status = removeKey(typeLibraryVersionKey());
    if (status != ERROR_SUCCESS)
        return fromStatus(status);
    // The library's key goes with its last version.
    const std::wstring libraryKey = std::wstring(L"TypeLib\\") + LibraryIdText();
    HKEY key = nullptr;
    // The version key is already gone here, so a library key that cannot be opened still counts as
    // success.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libraryKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return S_OK;
    wchar_t name[256];
    DWORD size = 256;
    // Asking for index 0 is enough: one remaining subkey keeps the library key. The size is in
    // characters and includes the terminator.
    const bool hasVersions = RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return hasVersions ? S_OK : fromStatus(removeKey(libraryKey));
}

std::wstring TypeLibraryFileBeside(const std::wstring& modulePath)
{
    return modulePath.substr(0, modulePath.rfind(L'/') + 1) + LibraryFileName;
}

HRESULT RegisterServer(const std::wstring& modulePath)
{
    // A failure leaves the classes before it registered and the type library untouched.
    for (const CoClassRegistration& coClass : CoClasses) {
        if (const HRESULT hr = UpdateClassRegistration(coClass, true, modulePath); FAILED(hr))
            return hr;
    }
    // The resource of a program is registered under the program's own path.
    return RegisterTypeLibrary(modulePath);
}

HRESULT UnregisterServer()
{
    // After a failure the call can simply be run again: classes already removed pass as successes
    // and the loop gets back to the one that failed.
    for (const CoClassRegistration& coClass : CoClasses) {
        if (const HRESULT hr = UpdateClassRegistration(coClass, false, {}); FAILED(hr))
            return hr;
    }
    return UnregisterTypeLibrary();
}

} // namespace KoviService
