/*
 * Turns request paths into files inside one account's folder, and measures what is stored there. A
 * decoded request path first passes through storagePath, which yields the normalised text the
 * other methods expect; canonical can then replace its spelling with the one on disk. The methods
 * that look an entry up by path get its location from nativePath, which checks the elements again,
 * so a new lookup should do the same. Nothing is cached: each answer comes from the file system at
 * the moment of the call, and the root folder is the only state.
 */
#include "Tools/StorageServer/Store.h"

#include <sys/stat.h>

#include <cctype>

#include "Tools/StorageServer/ServerHttp.h"

namespace StorageServer {

namespace {

constexpr std::size_t MaxPathBytes = 4096;
constexpr std::size_t MaxElements = 256;
// Bounds the time a size count can take; a tree with more entries than this is counted only in
// part.
constexpr std::size_t MaxWalkEntries = 1000000;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t code;
        // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char d = text[i + k];
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            code = code << 6 | (d & 0x3F);
        }
        // Lead bytes alone cannot rule out these cases: E0 80 AF decodes to 0x2F, an overlong '/',
        // ED A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)))
            || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

Tree::Tree(std::filesystem::path root)
    : root_(std::move(root))
{
}

std::string Tree::storagePath(std::string_view decodedPath)
{
    if (decodedPath.size() > MaxPathBytes) {
        throw HttpError(400, "Path too long");
    }
    if (!validUtf8(decodedPath)) {
        throw HttpError(400, "Path is not UTF-8");
    }
    std::string result;
    std::size_t elements = 0;
    std::size_t start = 0;
    while (start <= decodedPath.size()) {
        std::size_t slash = decodedPath.find('/', start);
        std::string_view element = decodedPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Setting the start one past the end finishes the loop. After a trailing '/' the start
        // equals the size, which gives one last empty element that is skipped.
        start = slash == std::string_view::npos ? decodedPath.size() + 1 : slash + 1;
        if (element.empty()) {
            continue;
        }
        if (element == "." || element == "..") {
            throw HttpError(400, "Relative path element");
        }
        // The bytes must be unsigned: as negative chars, those of non-ASCII letters would compare
        // below 0x20 and be refused.
        for (unsigned char c : element) {
            if (c < 0x20 || c == 0x7F) {
                throw HttpError(400, "Control character in path");
            }
        }
        if (++elements > MaxElements) {
            throw HttpError(400, "Path too deep");
        }
        if (!result.empty()) {
            result += '/';
        }
        result += element;
    }
    return result;
}

std::string Tree::parentOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Tree::nameOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Tree::isWithin(const std::string& path, const std::string& ancestor)
{
    if (ancestor.empty()) {
        return true;
    }
    // The '/' right after the ancestor's text keeps siblings apart: "ab" starts with "a" but is
    // not within it, while "a/b" is.
    return path == ancestor
        || (path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0
            && path[ancestor.size()] == '/');
}

std::filesystem::path Tree::nativePath(const std::string& path) const
{
    std::filesystem::path native = root_;
    std::size_t start = 0;
    bool checking = true;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string::npos) {
            // Only checked paths get here; this is the last line of defence.
            throw HttpError(400, "Bad path");
        }
        native /= element;
        if (checking) {
            struct stat info;
            // Each prefix is examined on its own because system calls follow links in all but the
            // last element; one check of the full path would miss a link in the middle.
            if (::lstat(native.c_str(), &info) != 0) {
                // Nothing below a missing element can exist.
                checking = false;
            } else if (S_ISLNK(info.st_mode)) {
                // The last element is checked too, so methods that go through here, such as kind
                // and fileSize, throw for a link.
                throw HttpError(403, "Link refused");
            } else if (slash != std::string::npos && !S_ISDIR(info.st_mode)) {
                // A file stands where a folder is needed. The path is still completed, and the
                // caller's system call on it then fails, so kind reports the entry as missing.
                checking = false;
            }
        }
    }
    return native;
}

namespace {

bool sameWithoutCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = a[i];
        const unsigned char y = b[i];
        // Only two ASCII bytes may differ in case; bytes of multi-byte characters must be equal,
        // so "É" and "é" remain different names.
        if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string Tree::canonical(const std::string& path) const
{
    std::string result;
    std::filesystem::path native = root_;
    std::size_t start = 0;
    bool resolving = true;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        if (resolving) {
            struct stat info;
            // The exact spelling wins, and the folder is read only when it is absent. With
            // "Docs/a.txt" on disk, "docs/A.TXT" becomes "Docs/a.txt" and "docs/new/x" becomes
            // "Docs/new/x".
            if (::lstat((native / element).c_str(), &info) != 0) {
                resolving = false;
                std::error_code error;
                // A folder that cannot be opened gives an empty loop, so the element counts as
                // missing. If several names differ only in case, the first one listed is taken.
                for (const auto& entry : std::filesystem::directory_iterator(native, error)) {
                    const std::string name = entry.path().filename().string();
                    if (sameWithoutCase(name, element)) {
                        element = name;
                        resolving = true;
                        break;
                    }
                }
            }
            native /= element;
        }
        result += result.empty() ? element : "/" + element;
    }
    return result;
}

EntryKind Tree::kind(const std::string& path) const
{
    struct stat info;
    if (::lstat(nativePath(path).c_str(), &info) != 0) {
        return EntryKind::Missing;
    }
    if (S_ISREG(info.st_mode)) {
        return EntryKind::File;
    }
    if (S_ISDIR(info.st_mode)) {
        return EntryKind::Directory;
    }
    return EntryKind::Other;
}

std::uint64_t Tree::fileSize(const std::string& path) const
{
    struct stat info;
    // A missing entry and a folder give 0 as well, so the result does not tell them from an empty
    // file.
    if (::lstat(nativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return std::uint64_t(info.st_size);
}

std::uint64_t Tree::usedBytes() const
{
    return bytesUnder("");
}

std::uint64_t Tree::bytesUnder(const std::string& path) const
{
    const std::filesystem::path top = nativePath(path);
    struct stat info;
    if (::lstat(top.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        return 0;
    }
    if (S_ISREG(info.st_mode)) {
        return std::uint64_t(info.st_size);
    }
    std::uint64_t total = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(top, std::filesystem::directory_options::skip_permission_denied, error);
    std::size_t seen = 0;
    // An error ends the walk and the sum so far is returned. Entries of every kind count towards
    // the limit, but only regular files add bytes.
    for (; !error && it != std::filesystem::recursive_directory_iterator() && seen < MaxWalkEntries; it.increment(error), ++seen) {
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            total += std::uint64_t(info.st_size);
        }
    }
    return total;
}

std::optional<std::uint64_t> Tree::sizeInTree(int fd)
{
    struct stat info;
    // An open file whose last name is gone has a link count of 0. One that was merely renamed
    // keeps its link and still counts.
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0) {
        return std::nullopt;
    }
    return std::uint64_t(info.st_size);
}

} // namespace StorageServer
