// URL decoding and encoding of storage paths, the href reader of property replies, and both path
// types read with the Windows path model. Promises: decoding never grows the text and leaves text
// without '%' alone; decoding undoes encoding; a path equals itself element by element.

#include <cstddef>
#include <cstdint>
#include <string>

#include "KoviCore/Remote/RemoteProperties.h"
#include "KoviUtility/Path.h"
#include "KoviUtility/UrlEscape.h"
#include "Platform/Win32/Strings.h"
#include "fuzz/FuzzSupport.h"

namespace {

template <class Path>
void walk(const std::wstring& text)
{
    Path path(text);
    (void)path.elements();
    (void)path.root_name();
    (void)path.root_directory();
    (void)path.relative_path();
    (void)path.has_root_path();
    (void)path.has_relative_path();
    (void)path.leaf();
    (void)path.branch_path();
    Path parent = path.parent();
    (void)parent.elements();
    FUZZ_CHECK(KoviUtils::ComparePaths(path, path, true) == 1);
    FUZZ_CHECK(KoviUtils::ComparePaths(path, path, false) == 1);
    Path copy = path;
    copy.normalize();
    Path joined = parent / path.leaf();
    (void)joined.elements();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = KoviUtils::UrlDecode(text);
    FUZZ_CHECK(decoded.size() <= text.size());
    if (text.find('%') == std::string::npos)
        FUZZ_CHECK(decoded == text);
    FUZZ_CHECK(KoviUtils::UrlDecode(KoviUtils::UrlEncode(text)) == text);
    (void)KoviUtils::UrlDecodeUtf8(text);
    const std::wstring wide = Platform::Utf8ToWide(text);
    (void)KoviUtils::UrlDecodeWide(wide);
    (void)KoviUtils::UrlDecodeWide(Platform::WidenBytes(text));

    (void)Sync::PropertyReply::nameOfHref(text);
    (void)Sync::PropertyReply::pathOfHref(text);

    walk<KoviUtils::UnixPath>(wide);
    walk<KoviUtils::WindowsPath>(wide);
    const KoviUtils::WindowsPath windows(wide);
    (void)windows.file_string();
    (void)windows.longPath();
    (void)windows.nativeUtf8();
    (void)KoviUtils::UnixPath(windows);
    (void)KoviUtils::WindowsPath(KoviUtils::UnixPath(wide));

    // Two paths compared: the input cut at its first NUL.
    const std::size_t cut = wide.find(L'\0');
    if (cut != std::wstring::npos) {
        const KoviUtils::UnixPath a(wide.substr(0, cut));
        const KoviUtils::UnixPath b(wide.substr(cut + 1));
        const std::int32_t forward = KoviUtils::ComparePaths(a, b, true);
        const std::int32_t backward = KoviUtils::ComparePaths(b, a, true);
        // Ancestry reverses with the order; sameness and difference do not.
        FUZZ_CHECK(forward == (backward == 2 ? 3 : backward == 3 ? 2 : backward));
    }
    return 0;
}
