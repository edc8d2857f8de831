#pragma once
// printf-style formatting of wide messages, type-safe: the directives of a format ("%s", "%d",
// "%02hu", "%c", "%x"...) are read as Boost.Format reads them, so a wide string given for "%s"
// is printed as a wide string (glibc's wide printf would read it as a narrow one). Narrow
// strings are taken as UTF-8. A format with too few or too many arguments, or a stray '%',
// never throws: missing arguments print as nothing, extra ones are dropped.

#include <boost/format.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/Win32/Strings.h"

namespace KoviUtils {

namespace detail {

template <class T>
const T& formatArgument(const T& value)
{
    return value;
}
inline std::wstring formatArgument(const std::string& value)
{
    return Platform::Utf8ToWide(value);
}
inline std::wstring formatArgument(const char* value)
{
    return Platform::Utf8ToWide(value ? value : "");
}
inline std::wstring formatArgument(char* value)
{
    return formatArgument(static_cast<const char*>(value));
}
inline const wchar_t* formatArgument(const wchar_t* value)
{
    return value ? value : L"";
}
inline const wchar_t* formatArgument(wchar_t* value)
{
    return formatArgument(static_cast<const wchar_t*>(value));
}

} // namespace detail

// The formatted text, cut to at most maxLength characters.
template <class... Args>
std::wstring formatText(std::size_t maxLength, std::wstring_view format, const Args&... args)
{
    std::wstring text;
    if constexpr (sizeof...(Args) == 0) {
        // Without arguments the format still has its "%%" turned into '%', as printf does.
        boost::wformat f;
        f.exceptions(boost::io::no_error_bits);
        f.parse(std::wstring(format));
        text = f.str();
    } else {
        boost::wformat f;
        f.exceptions(boost::io::no_error_bits);
        f.parse(std::wstring(format));
        (f % ... % detail::formatArgument(args));
        text = f.str();
    }
    if (text.size() > maxLength)
        text.resize(maxLength);
    return text;
}

} // namespace KoviUtils
