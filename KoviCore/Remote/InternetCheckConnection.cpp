/*
 * Tests whether a TCP connection to a host and port can be opened, sending no data over it, and
 * splits URLs into scheme, host and port. The two jobs share no state. The connection test
 * resolves the name once, then makes timed attempts on one endpoint, and reports ordinary failures
 * as false. The URL split works on views into the caller's string, checks each piece with the
 * small text helpers and throws on the first piece that does not fit. Its host comes out without
 * IPv6 brackets, the form the resolver takes.
 */
#include "KoviCore/Remote/InternetCheckConnection.h"

#include "KoviUtility/KoviException.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Strings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The code a URL that cannot be split carries (what the URL parser left as the last error).
constexpr std::int32_t CrackUrlError = static_cast<std::int32_t>(ERROR_INVALID_PARAMETER);

// Plain ranges instead of iswalpha, whose answer depends on the C locale.
bool isAsciiAlpha(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool isAsciiDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Only `a` is folded, so `b` must already be lower case: "HTTPS" matches L"https", but nothing
// containing a capital in `b` ever matches.
bool equalsNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const wchar_t x = a[i] >= L'A' && a[i] <= L'Z' ? a[i] - L'A' + L'a' : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

bool isSchemeText(std::wstring_view scheme)
{
    if (scheme.empty() || !isAsciiAlpha(scheme[0]))
        return false;
    for (wchar_t c : scheme) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != L'+' && c != L'-' && c != L'.')
            return false;
    }
    return true;
}

// A deny list: letters outside ASCII pass, while blanks, control characters and URL delimiters do
// not. An empty host is refused too.
bool isHostNameText(std::wstring_view host)
{
    for (wchar_t c : host) {
        if (c <= L' ' || c == 0x7F || std::wstring_view(L"<>\"{}|\\^`[]@/?#:").find(c) != std::wstring_view::npos)
            return false;
    }
    return !host.empty();
}

// At most five digits, so the sum cannot exceed 99999 and never overflows before the range check.
// "080" gives 80; "0", "65536" and "000080" give nothing.
std::optional<std::uint16_t> parsePort(std::wstring_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::uint32_t value = 0;
    for (wchar_t c : text) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> defaultPort(std::wstring_view scheme)
{
    if (equalsNoCase(scheme, L"http"))
        return 80;
    if (equalsNoCase(scheme, L"https"))
        return 443;
    return std::nullopt;
}

// One attempt: the connect against a timer, whichever completes first.
bool tryConnect(asio::io_context& io, const tcp::endpoint& endpoint, std::uint32_t milliseconds)
{
    // Declared before the operations start because the connect handler writes to `connected` by
    // reference; the function must not return while that handler is pending.
    tcp::socket socket(io);
    asio::steady_timer timer(io);
    std::optional<error_code> connected;
    socket.async_connect(endpoint, [&connected](const error_code& ec) {
        if (ec != boost::system::errc::operation_canceled)
            connected = ec;
    });
    timer.expires_after(std::chrono::milliseconds(milliseconds));
    timer.async_wait([](const error_code&) {});
    // A previous attempt's run() ended with no work left, which leaves the context stopped;
    // without restart, run_one would return at once.
    io.restart();
    io.run_one();
    // Empty means the timer came first, a non-zero code means the connect failed. Taken before the
    // close, so a completion drained below cannot change the result.
    const bool ok = connected && !*connected;
    error_code ignored;
    socket.close(ignored);
    timer.cancel(ignored);
    // The cancelled operation completes here, while the frame it refers to still exists.
    io.restart();
    io.run();
    return ok;
}

} // namespace

// `attempts` 0 means no limit: the loop then ends only on success, an exception or an
// interruption. `milliseconds` bounds each connect, not the name resolution.
bool checkConnection(
    const std::wstring& host, std::uint16_t port, std::uint32_t attempts, std::uint32_t milliseconds)
{
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        error_code ec;
        const auto results = resolver.resolve(Platform::WideToUtf8(host), std::to_string(port), ec);
        if (ec || results.empty())
            return false;
        // Only the first resolved address is tried, in every attempt.
        const tcp::endpoint endpoint = results.begin()->endpoint();
        for (std::uint32_t attempt = 0; attempts == 0 || attempt < attempts; ++attempt) {
            // The connect wait itself does not notice an interruption, so a request made during an
            // attempt takes effect here or in the sleep below.
            boost::this_thread::interruption_point();
            const auto attemptEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            if (tryConnect(io, endpoint, milliseconds))
                return true;
            // Without an attempt limit a refused connection would be retried in a tight loop:
            // each attempt takes its full time before the next one. (posix_time: Boost.Chrono's
            // library is not linked.)
            const auto left = attemptEnd - std::chrono::steady_clock::now();
            // With 1000 ms per attempt and a refusal after 200 ms, this sleeps the remaining 800.
            // Limited attempts follow each other without a pause.
            if (attempts == 0 && left > std::chrono::milliseconds(0))
                boost::this_thread::sleep(boost::posix_time::milliseconds(
                    std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        return false;
    } catch (const boost::thread_interrupted&) {
        // The catch-all below would otherwise turn an interruption into a plain false and the
        // thread would carry on.
        throw;
    } catch (...) {
        return false;
    }
}

// The outputs are assigned only at the end, so a URL that fails leaves them unchanged.
void crackUrl(const std::wstring& url, std::wstring& scheme, std::wstring& host, std::uint16_t& port)
{
    // Always throws, so the code after each call may rely on the check having passed.
    const auto fail = [&url] {
        throw KoviUtils::MakeException(KOVI_HERE, CrackUrlError, L"Could not crack url '%s'", url);
    };
    const std::size_t separator = url.find(L"://");
    if (separator == std::wstring::npos)
        fail();
    const std::wstring_view urlScheme = std::wstring_view(url).substr(0, separator);
    if (!isSchemeText(urlScheme))
        fail();

    const std::size_t authorityStart = separator + 3;
    std::size_t authorityEnd = url.find_first_of(L"/?#", authorityStart);
    if (authorityEnd == std::wstring::npos)
        authorityEnd = url.size();
    std::wstring_view authority = std::wstring_view(url).substr(authorityStart, authorityEnd - authorityStart);
    // User information is dropped up to the last '@', so "u:p@q@host:81" leaves "host:81". An '@'
    // in the path is already cut off.
    const std::size_t at = authority.rfind(L'@');
    if (at != std::wstring_view::npos)
        authority.remove_prefix(at + 1);

    std::wstring_view hostText;
    std::optional<std::wstring_view> portText;
    if (!authority.empty() && authority.front() == L'[') {
        const std::size_t close = authority.find(L']');
        if (close == std::wstring_view::npos)
            fail();
        // For "[::1]:80" the bracket closes at 4, giving "::1" and leaving ":80" as the rest.
        hostText = authority.substr(1, close - 1);
        error_code ec;
        const auto address = asio::ip::make_address_v6(Platform::WideToUtf8(std::wstring(hostText)), ec);
        if (ec || address.scope_id() != 0)
            fail();
        const std::wstring_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != L':')
                fail();
            portText = rest.substr(1);
        }
    } else {
        // Splitting at the first colon makes an IPv6 address without brackets fail: "::1" yields
        // an empty host.
        const std::size_t colon = authority.find(L':');
        hostText = authority.substr(0, colon);
        if (colon != std::wstring_view::npos)
            portText = authority.substr(colon + 1);
        if (!isHostNameText(hostText))
            fail();
    }

    std::optional<std::uint16_t> urlPort;
    // "host:" names no port: the scheme's default applies.
    if (portText && !portText->empty()) {
        urlPort = parsePort(*portText);
        if (!urlPort)
            fail();
    } else {
        urlPort = defaultPort(urlScheme);
        if (!urlPort)
            fail();
    }
    scheme = std::wstring(urlScheme);
    host = std::wstring(hostText);
    port = *urlPort;
}

void crackUrl(const std::string& url, std::string& scheme, std::string& host, std::uint16_t& port)
{
    // Locals keep the caller's scheme and host unchanged when the wide overload throws.
    std::wstring wideScheme;
    std::wstring wideHost;
    crackUrl(Platform::Utf8ToWide(url), wideScheme, wideHost, port);
    scheme = Platform::WideToUtf8(wideScheme);
    host = Platform::WideToUtf8(wideHost);
}
