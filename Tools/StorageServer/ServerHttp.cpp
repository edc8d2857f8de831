/*
 * Holds the mechanics behind requests and replies: header lookup, reading a body whole, choosing
 * what a reply sends, and the exception that carries a status out of a handler. Header names are
 * compared through one case-blind helper, and has() and get() both rest on find(). Setting a text
 * body or a file drops the other, so the setter called last decides what is sent.
 */
#include "Tools/StorageServer/ServerHttp.h"

#include <algorithm>
#include <cctype>

#include "Tools/StorageServer/Faults.h"

namespace StorageServer {

namespace {

// The length test comes first because std::equal takes its length from the first range and would
// run past a shorter second one.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    // Both positions are inclusive, hence the + 1: for " a b " they are 1 and 3, which keeps the
    // three characters "a b".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

// The base is built first, so what() reads reason_ before it is moved away. The member stays empty
// when no reason was given.
HttpError::HttpError(int status_, std::string reason_, std::string body_)
    : std::runtime_error("HTTP " + std::to_string(status_) + " " + (reason_.empty() ? reasonPhrase(status_) : reason_))
    , status(status_)
    , reason(std::move(reason_))
    , body(std::move(body_))
{
}

std::string reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
    }
}

void HeaderList::add(std::string name, std::string value)
{
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderList::set(std::string name, std::string value)
{
    // Must come before add(), or the new entry would be erased too. The replacement lands at the
    // end of the list.
    remove(name);
    add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name)
{
    std::erase_if(entries_, [&](const auto& entry) { return sameName(entry.first, name); });
}

bool HeaderList::has(std::string_view name) const
{
    return find(name).has_value();
}

std::string HeaderList::get(std::string_view name) const
{
    return find(name).value_or(std::string());
}

// Only the returned copy is trimmed; an all-blank value is found as an empty string, not as
// absent.
std::optional<std::string> HeaderList::find(std::string_view name) const
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (sameName(it->first, name)) {
            return trim(it->second);
        }
    }
    return std::nullopt;
}

// The pointer is borrowed from the shared rule and is valid as long as faults holds it.
const FaultRule* Request::fault(int kind) const
{
    for (const auto& rule : faults) {
        if (rule->kind == kind) {
            return rule.get();
        }
    }
    return nullptr;
}

std::string Request::readBody(std::size_t limit)
{
    std::string data;
    if (!body) {
        return data;
    }
    // Checked before the resize, so an oversized Content-Length is refused without allocating for
    // it.
    if (body->contentLength() > limit) {
        throw HttpError(413);
    }
    data.resize(std::size_t(body->contentLength()));
    std::size_t done = 0;
    // read() may give less than asked, so each pass continues at the offset reached: for 10 bytes
    // arriving as 6 and 4, done goes to 6, then 10.
    while (done < data.size()) {
        std::size_t n = body->read(data.data() + done, data.size() - done);
        if (n == 0) {
            break;
        }
        done += n;
    }
    if (done < data.size()) {
        throw HttpError(400, "Body cut short");
    }
    return data;
}

void Response::setBody(std::string text, std::string contentType)
{
    body = std::move(text);
    file.reset();
    // An empty type leaves a Content-Type header already set in place.
    if (!contentType.empty()) {
        headers.set("Content-Type", std::move(contentType));
    }
}

void Response::setFile(std::filesystem::path path, std::uint64_t offset, std::uint64_t length)
{
    body.clear();
    file = std::move(path);
    fileOffset = offset;
    fileLength = length;
}

} // namespace StorageServer
