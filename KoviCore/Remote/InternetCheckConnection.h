#pragma once
// Reachability test and URL splitter of the remote storage client.

#include <cstdint>
#include <string>

// True when a TCP connection to host:port opens within `milliseconds`, trying `attempts` times
// (0: until one succeeds or the thread is interrupted). Nothing is sent; network failures give
// false, only boost::thread_interrupted passes.
bool checkConnection(
    const std::wstring& host, std::uint16_t port, std::uint32_t attempts, std::uint32_t milliseconds);

// Scheme, host and port (the written one, else the scheme's default: http 80, https 443). Throws
// KoviException "Could not crack url '<url>'".
void crackUrl(const std::wstring& url, std::wstring& scheme, std::wstring& host, std::uint16_t& port);
void crackUrl(const std::string& url, std::string& scheme, std::string& host, std::uint16_t& port);
