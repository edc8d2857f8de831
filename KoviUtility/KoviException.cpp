/*
 * Builds exceptions and throw sites from narrow text, widening it and taking a null pointer as
 * empty. The constructor records the calling thread, so a conversion has to run on the thread that
 * failed.
 */
#include "KoviUtility/KoviException.h"

namespace KoviUtils {

CodeLocation::CodeLocation(const char* function, const char* file, int line)
    : function(Platform::Utf8ToWide(function ? function : ""))
    , file(Platform::Utf8ToWide(file ? file : ""))
    , line(line)
{
}

} // namespace KoviUtils

KoviException::KoviException(std::wstring message, std::int32_t code)
    : messageText(std::move(message))
    , code(code)
    , thread(boost::this_thread::get_id())
{
}

std::wstring KoviException::message() const
{
    return messageText;
}

KoviException KoviException::fromStdException(const std::exception& error)
{
    const char* what = error.what();
    return KoviException(L"std::exception :" + Platform::WidenBytes(what ? what : ""), 0);
}

KoviException KoviException::fromSystemError(const boost::system::system_error& error)
{
    const char* what = error.what();
    // The number survives but its error category does not, so equal values from different
    // categories look alike.
    return KoviException(L"boost::system_error :" + Platform::WidenBytes(what ? what : ""), error.code().value());
}
