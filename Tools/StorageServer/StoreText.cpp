/*
 * Turns records into single lines of text and back, and reads, replaces and appends to the files
 * that hold them. join escapes the fields before putting tabs between them, and split cuts at the
 * tabs before unescaping, so a tab inside a field never divides a record. Nothing here takes a
 * lock, so callers must keep writers of the same file apart.
 */
#include "Tools/StorageServer/StoreText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace StorageServer::StoreText {

namespace {

// A timestamp counts ticks of 100 ns from an origin this many seconds before 1970, so Unix second
// 0 is tick 116444736000000000.
constexpr std::int64_t EpochDifference = 11644473600LL;
constexpr std::int64_t TicksPerSecond = 10000000LL;

// write may take only part of the text, so the loop goes on from done until all of it is out. A
// return of 0 counts as a failure, since retrying it could loop for ever. The caller still owns fd
// and closes it, also after a throw.
void writeAllOrThrow(int fd, const std::string& text, const std::filesystem::path& file)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
        }
        done += std::size_t(n);
    }
}

} // namespace

std::string escape(std::string_view field)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(field.size());
    for (unsigned char c : field) {
        // '%' has to be escaped as well, or unescape could not tell it from an escape: "50%"
        // becomes "50%25", and a tab becomes "%09".
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == 0) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string unescape(std::string_view field)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A '%' not followed by two hex digits is kept as it stands, so "100%" reads back
        // unchanged.
        if (field[i] == '%' && i + 2 < field.size() && digit(field[i + 1]) >= 0 && digit(field[i + 2]) >= 0) {
            out += char(digit(field[i + 1]) * 16 + digit(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // n tabs give n + 1 fields, empty ones included; an empty line yields one empty field, not
    // none.
    while (true) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(unescape(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    return fields;
}

std::string join(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) {
            line += '\t';
        }
        line += escape(fields[i]);
    }
    return line;
}

std::string timeText(KoviUtils::Timestamp time)
{
    return std::to_string(time.toUInt64());
}

std::uint64_t parseNumber(const std::string& text)
{
    std::uint64_t value = 0;
    for (char c : text) {
        // The bound is tested before the multiplication, so value * 10 + 9 cannot wrap. The
        // largest number read is 18446744073709551609; anything above it gives 0, as does empty
        // text.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            return 0;
        }
        value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
}

KoviUtils::Timestamp parseTime(const std::string& text)
{
    return KoviUtils::Timestamp::fromUInt64(parseNumber(text));
}

std::int64_t toUnixSeconds(KoviUtils::Timestamp time)
{
    return std::int64_t(time.toUInt64() / TicksPerSecond) - EpochDifference;
}

KoviUtils::Timestamp fromUnixSeconds(std::int64_t seconds)
{
    std::int64_t ticks = (seconds + EpochDifference) * TicksPerSecond;
    // Times before the timestamp's origin become 0 instead of wrapping to huge unsigned values.
    return KoviUtils::Timestamp::fromUInt64(ticks < 0 ? 0 : std::uint64_t(ticks));
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replaceFile(const std::filesystem::path& file, const std::string& text)
{
    // The suffix is added to the file name itself, which keeps the temporary in the same folder:
    // rename is atomic only within one file system. If writing fails, `file` still has its old
    // content; a leftover temporary is truncated by the next call.
    std::filesystem::path temporary = file;
    temporary += ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    try {
        writeAllOrThrow(fd, text, temporary);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        throw std::runtime_error("cannot replace " + file.string() + ": " + std::strerror(errno));
    }
}

void appendLine(const std::filesystem::path& file, const std::string& line)
{
    // O_APPEND puts each write at the current end of the file. The line must already be escaped,
    // as a raw newline in it would start another record.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot append to " + file.string() + ": " + std::strerror(errno));
    }
    try {
        writeAllOrThrow(fd, line + "\n", file);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

} // namespace StorageServer::StoreText
