// Full paths without touching the file system: the working folder in front of a relative path,
// "." and ".." resolved by the text alone, as GetFullPathNameW does.

#include "Platform/Win32/Files.h"

#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <unistd.h>
#include <vector>

namespace Platform {

// Symbolic links are not consulted, so ".." after a link yields the textual parent. With /home/u
// as the working folder, "../x/" gives "/home/x", without the trailing slash. Only an empty path
// gives an empty result.
std::wstring CanonicalPath(const std::wstring& path)
{
    if (path.empty())
        return std::wstring();
    std::wstring full = path;
    if (full[0] != L'/') {
        // With a null buffer getcwd allocates the result with malloc, hence free as the deleter;
        // if it fails, the root stands in.
        std::unique_ptr<char, decltype(&std::free)> working(::getcwd(nullptr, 0), &std::free);
        full = (working ? Utf8ToWide(working.get()) : std::wstring(L"/")) + L"/" + full;
    }
    std::vector<std::wstring> elements;
    std::size_t start = 0;
    while (start <= full.size()) {
        std::size_t end = full.find(L'/', start);
        if (end == std::wstring::npos)
            end = full.size();
        const std::wstring element = full.substr(start, end - start);
        if (element == L"..") {
            // At the root ".." has nothing to remove: "/../a" gives "/a".
            if (!elements.empty())
                elements.pop_back();
        } else if (!element.empty() && element != L".") {
            elements.push_back(element);
        }
        start = end + 1;
    }
    std::wstring result;
    for (const auto& element : elements)
        result += L"/" + element;
    return result.empty() ? L"/" : result;
}

} // namespace Platform

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart)
{
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    const std::wstring full = Platform::CanonicalPath(fileName);
    // "/home/x" has 7 characters and needs room for 8: too small a buffer stays untouched and 8 is
    // returned, while success returns 7, without the terminator.
    if (!buffer || bufferLength <= full.size()) {
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(full.size() + 1);
    }
    std::wmemcpy(buffer, full.data(), full.size());
    buffer[full.size()] = L'\0';
    if (filePart) {
        // The full path starts with a slash, so rfind finds one; for the root alone nothing
        // follows it and filePart becomes null.
        const auto slash = full.rfind(L'/');
        *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(full.size());
}
