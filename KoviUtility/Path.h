#pragma once
// Paths of the online storage (UnixPath) and of the local file system (WindowsPath).
//
// Both types keep one wide text in internal form, '/' the only separator, and read it with the
// Windows path model: a root name (a drive "c:" or a network name "//host"), a root directory,
// names, and a last element "." for a trailing separator. The model is kept on Linux exactly as
// on Windows, drive letters and UNC names included, so that every path reads the same on both;
// a Linux folder is simply a path with a root directory and no root name.
// The model is written by hand: later Boost.Filesystem versions read backslashes and the last
// element differently.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace KoviUtils {

namespace detail {

// The model shared by both path types; it reads the text and never changes it, so the two
// normalisations stay with their types.
class PathModel
{
public:
    const std::wstring& string() const { return m_text; }
    bool empty() const { return m_text.empty(); }

    // From the left: root name, root directory "/", names, and "." for a trailing separator.
    std::vector<std::wstring> elements() const;

    std::wstring root_name() const;
    std::wstring root_directory() const;
    // The text from the first name on.
    std::wstring relative_path() const;
    bool has_root_path() const;
    // True when elements follow the root part: false for a volume root such as "c:/".
    bool has_relative_path() const;

    // The last element; empty for the empty path.
    std::wstring leaf() const;
    // The text before the last element without its trailing separators, except a separator
    // that is the root directory. Not normalised: use the types' parent() for a path.
    std::wstring branch_path() const;

protected:
    PathModel() = default;
    ~PathModel() = default;
    PathModel(const PathModel&) = default;
    PathModel& operator=(const PathModel&) = default;

    // Adds a text by the append rule: a separator first only where the path and the text do
    // not already provide one, and every '\' stored as '/'.
    void append(const std::wstring& text);
    // Removes trailing "." elements and trailing separators, keeping the root part.
    void dropTrailingDots();

    std::wstring m_text;
};

} // namespace detail

class WindowsPath;

// A path inside the online storage, relative to the storage root: never a leading or trailing
// separator, never a trailing "." element; the empty path is the storage root. "." and ".."
// inside the text are ordinary names.
class UnixPath : public detail::PathModel
{
public:
    UnixPath() = default;
    UnixPath(const std::wstring& text);
    // A null pointer gives the storage root.
    UnixPath(const wchar_t* text);
    explicit UnixPath(const WindowsPath& path);

    void assign(const std::wstring& text);
    void normalize();

    // The parent; the parent of a one-name path and of the storage root is the storage root.
    UnixPath parent() const;

    UnixPath& operator/=(const std::wstring& name);
    UnixPath& operator/=(const wchar_t* name);
    UnixPath& operator/=(const UnixPath& path);
    UnixPath operator/(const std::wstring& name) const;
    UnixPath operator/(const wchar_t* name) const;
    UnixPath operator/(const UnixPath& path) const;

    friend bool operator==(const UnixPath& a, const UnixPath& b) { return a.m_text == b.m_text; }
    friend bool operator<(const UnixPath& a, const UnixPath& b) { return a.m_text < b.m_text; }
};

// A path of the local file system with its root part: "c:/dir", "//server/share/x", and on
// Linux "/home/user/dir". Never ends with a separator other than the root directory.
class WindowsPath : public detail::PathModel
{
public:
    WindowsPath() = default;
    WindowsPath(const std::wstring& text);
    // A null pointer gives the empty path.
    WindowsPath(const wchar_t* text);
    explicit WindowsPath(const UnixPath& path);

    void assign(const wchar_t* text);
    void assign(const std::wstring& text);
    void normalize();

    WindowsPath parent() const;

    // The text with '\' separators, separators directly after the root directory dropped.
    std::wstring file_string() const;
    // The Windows form with the long-path prefix ("\\?\" or, for a network path, "\\?\UNC\").
    std::wstring longPath() const;
    // What POSIX file calls take: the internal '/' text, with no long-path prefix.
    const std::wstring& native() const { return m_text; }
    std::string nativeUtf8() const;

    WindowsPath& operator/=(const std::wstring& name);
    WindowsPath& operator/=(const wchar_t* name);
    WindowsPath& operator/=(const WindowsPath& path);
    WindowsPath operator/(const std::wstring& name) const;
    WindowsPath operator/(const wchar_t* name) const;
    WindowsPath operator/(const WindowsPath& path) const;

    friend bool operator==(const WindowsPath& a, const WindowsPath& b)
    {
        return a.m_text == b.m_text;
    }
    friend bool operator<(const WindowsPath& a, const WindowsPath& b)
    {
        return a.m_text < b.m_text;
    }
};

// Writes the internal text (so that a path can be given to the wide formatting helpers).
std::wostream& operator<<(std::wostream& out, const UnixPath& path);
std::wostream& operator<<(std::wostream& out, const WindowsPath& path);

// Element-wise comparison: 0 the paths differ in an element, 1 same elements, 2 the first is
// a proper ancestor of the second, 3 the second is a proper ancestor of the first. Storage
// paths are compared with caseSensitive true; local paths with false, which folds only the
// ASCII letters A to Z, as the Windows runtime comparison did.
std::int32_t ComparePaths(const UnixPath& first, const UnixPath& second, bool caseSensitive);
std::int32_t ComparePaths(const WindowsPath& first, const WindowsPath& second, bool caseSensitive);

// Inline constants: a translation unit that includes this header initialises them before any
// of its own statics, so they are ready for every static that uses them.
inline const std::wstring LongPathPrefix = L"\\\\?\\";
inline const std::wstring UncLongPathPrefix = LongPathPrefix + L"UNC\\";
inline const std::wstring PathSeparator = L"/";

// The local storage's cache, recycle and temporary folders under its root folder.
inline const UnixPath RootFolderPath{L"/root"};
inline const UnixPath RecycleFolderPath{L"/recycle"};
inline const UnixPath TempFolderPath{L"/temp"};

} // namespace KoviUtils
