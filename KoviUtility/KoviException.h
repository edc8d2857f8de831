#pragma once
// The root of every exception of the system, the record of a throw or catch site, and the
// operations that stamp an exception with the site that raised it.

#include <boost/current_function.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "KoviUtility/Format.h"

namespace KoviUtils {

class LogSite;

// A throw or catch site: the enclosing function's signature, the source file and the line.
struct CodeLocation {
    CodeLocation(const char* function, const char* file, int line);

    std::wstring function;
    std::wstring file;
    std::int32_t line;
};

} // namespace KoviUtils

// The site of the expression that uses it.
#define KOVI_HERE ::KoviUtils::CodeLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

struct KoviException {
    KoviException(std::wstring message, std::int32_t code = 0);
    KoviException(const KoviException&) = default;
    KoviException& operator=(const KoviException&) = default;
    virtual ~KoviException() = default;

    // The full message; a family may append its own fields.
    virtual std::wstring message() const;

    static KoviException fromStdException(const std::exception& error);
    static KoviException fromSystemError(const boost::system::system_error& error);

    // Writes the exception to the log through the site (never throws, except thread interruption).
    void log(const KoviUtils::LogSite& site) const;

    // The text given at construction. (Named apart from message(), which may add a family's
    // fields.)
    std::wstring messageText;
    std::int32_t code = 0;
    // The site that stamped the exception; empty (line 0) until stamped.
    std::wstring function;
    std::wstring file;
    std::int32_t line = 0;
    // The thread that constructed the exception; a copy keeps it.
    boost::thread::id thread;
};

// A copy of the exception, of the same type, stamped with the given site; everything else stays.
template <class E>
E withLocation(E exception, const char* function, const char* file, int line)
{
    exception.function = Platform::Utf8ToWide(function ? function : "");
    exception.file = Platform::Utf8ToWide(file ? file : "");
    exception.line = line;
    return exception;
}

template <class E>
E withLocation(E exception, const KoviUtils::CodeLocation& at)
{
    exception.function = at.function;
    exception.file = at.file;
    exception.line = at.line;
    return exception;
}

// Throws the exception stamped with the site of the throw.
#define KOVI_THROW(exception) throw ::withLocation((exception), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

namespace KoviUtils {

// Longest message MakeException gives: its buffer holds 1024 characters, 1023 with the
// terminator passed to the formatter.
constexpr std::size_t MaxExceptionMessageLength = 1022;

// A KoviException with the formatted message (cut to MaxExceptionMessageLength), stamped with
// the location.
template <class... Args>
KoviException MakeException(const CodeLocation& at, std::int32_t code, std::wstring_view format,
                            const Args&... args)
{
    return withLocation(KoviException(formatText(MaxExceptionMessageLength, format, args...), code), at);
}

} // namespace KoviUtils
