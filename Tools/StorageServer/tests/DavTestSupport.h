#pragma once
// Small helpers for the WebDAV tests: reading values out of PROPFIND replies and writing files
// through the service.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Tools/StorageServer/tests/TestServer.h"

namespace StorageServer::Testing {

inline constexpr const char* ClientId = "C-dav-test";
inline constexpr const char* Placeholder = "Fri, 02 Jan 1970 00:00:00 GMT";

// A rule for the next request of `method` on `path`.
inline FaultRule faultOn(int kind, const std::string& method, const std::string& path)
{
    FaultRule rule;
    rule.kind = kind;
    rule.method = method;
    rule.path = path;
    return rule;
}

inline std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// The text of the first <D:name> element after `from` in a reply body.
inline std::string elementText(const std::string& body, const std::string& name, std::size_t from = 0)
{
    const std::string open = "<D:" + name + ">";
    const auto start = body.find(open, from);
    if (start == std::string::npos) {
        return {};
    }
    const auto end = body.find("</D:" + name + ">", start);
    return body.substr(start + open.size(), end - start - open.size());
}

inline std::vector<std::string> hrefsOf(const std::string& body)
{
    std::vector<std::string> hrefs;
    for (auto at = body.find("<D:href>"); at != std::string::npos; at = body.find("<D:href>", at + 1)) {
        hrefs.push_back(elementText(body, "href", at));
    }
    return hrefs;
}

// Depth 0 properties of one entry as the client asks for them.
inline HttpReply propfind(TestServer& server, const std::string& target, const std::string& depth = "0")
{
    return server.request("PROPFIND", target, {{"Content-type", "text/xml"}, {"depth", depth}});
}

inline HttpReply putFile(TestServer& server, const std::string& target, const std::string& content,
    std::vector<std::pair<std::string, std::string>> headers = {})
{
    headers.emplace_back("Content-type", "application/octet-stream");
    headers.emplace_back("Content-Length", std::to_string(content.size()));
    headers.emplace_back("X-Varqo-ClientId", ClientId);
    return server.request("PUT", target, headers, content);
}

inline HttpReply mkcol(TestServer& server, const std::string& target)
{
    return server.request("MKCOL", target, {{"If-Exists", "0"}, {"X-Varqo-ClientId", ClientId}});
}

// A librsync delta written by hand: the magic, then `copies` times "copy `length` bytes from
// offset 0 of the basis" (command 0x47: a one-byte offset, a four-byte length), then the end. A
// few bytes of it ask for `copies` times `length` bytes of result.
inline std::string repeatedCopies(std::uint32_t length, std::size_t copies)
{
    std::string delta("rs\x02\x36", 4);
    for (std::size_t i = 0; i < copies; ++i) {
        delta += '\x47';
        delta += '\0';
        for (int shift = 24; shift >= 0; shift -= 8) {
            delta += static_cast<char>((length >> shift) & 0xFF);
        }
    }
    return delta + '\0';
}

// Waits (bounded) until `done` holds; for effects of a connection the test has already closed.
template <typename Condition>
bool eventually(Condition done)
{
    for (int i = 0; i < 100; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

} // namespace StorageServer::Testing
