#pragma once
// One account's file tree on disk. Storage paths are UTF-8 texts without a leading '/', the root
// being the empty text; they are checked once where they enter (storagePath), and every file
// access goes through nativePath, which never leaves the tree's folder and never follows a
// symbolic link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace StorageServer {

enum class EntryKind { Missing, File, Directory, Other };

class Tree {
public:
    explicit Tree(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The storage path of a decoded request path ("/a//b/" → "a/b", "/" → ""). Throws
    // HttpError 400 for NUL or other control bytes, invalid UTF-8, "." or ".." elements, or
    // more than 4096 bytes / 256 elements.
    static std::string storagePath(std::string_view decodedPath);
    // The parent's storage path ("" for a top-level entry and for the root).
    static std::string parentOf(const std::string& path);
    // The last element ("" for the root).
    static std::string nameOf(const std::string& path);
    // "a/b" under "a" or equal to it.
    static bool isWithin(const std::string& path, const std::string& ancestor);

    // The file inside the tree's folder for a checked storage path. Throws HttpError 403 when an
    // existing element of the path is a symbolic link or not a folder where one is needed.
    std::filesystem::path nativePath(const std::string& path) const;
    // The path as the tree spells it: names compare without letter case (as the online storage's
    // do) and keep the case they were made with, so each existing element takes the name it has
    // on disk; from the first missing element on, the path stays as given. An element whose name
    // is missing as given costs a read of its folder. Letters beyond ASCII compare exactly.
    std::string canonical(const std::string& path) const;
    // lstat-based: a symbolic link, FIFO, socket or device is Other, never followed.
    EntryKind kind(const std::string& path) const;
    std::uint64_t fileSize(const std::string& path) const;
    // Sum of the sizes of the regular files of the tree (bounded walk, links not followed).
    std::uint64_t usedBytes() const;
    // The same for the entry at the path and everything below it; 0 when it does not exist.
    std::uint64_t bytesUnder(const std::string& path) const;
    // The size of an open file of the tree; nothing once it has left the tree (removed, or
    // replaced by a rename, while it was open), when its bytes no longer count.
    static std::optional<std::uint64_t> sizeInTree(int fd);

private:
    std::filesystem::path root_;
};

} // namespace StorageServer
