/*
 * Parses, joins, normalises and compares path text held in a single string whose separator is '/'.
 * New text enters through append, which turns '\' into '/', and the type's own normalize runs
 * after it: both types drop trailing "." elements, and UnixPath then cuts off the root part as
 * well. No parsed form is stored. Queries call findRootPart on the current text, and
 * findLastElement and branchLength work from its offsets, so a change to the root rules affects
 * splitting, parents, normalising and file_string together. ComparePaths works on the split
 * elements instead of the raw text.
 */
#include "KoviUtility/Path.h"

#include "Platform/Win32/Strings.h"

#include <algorithm>
#include <cstddef>

namespace KoviUtils {

namespace {

constexpr wchar_t Separator = L'/';
constexpr std::size_t None = std::wstring::npos;

// For text that append has not converted yet; stored text is tested against Separator alone.
bool isInputSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// Where the root part of a text ends and its relative part begins.
struct RootPart {
    std::size_t nameLength = 0;
    // None when the text has no root directory, so offset 0 stays a valid position, as in "/home".
    std::size_t directory = None;
    // The first character of the first name, or the text's length when there is no name.
    std::size_t relativeStart = 0;
};

// Expects '/' separators. "c:/dir" gives nameLength 2, directory 2 and relativeStart 3; "//host/x"
// gives 6, 6 and 7; "a/b" gives 0, None and 0.
RootPart findRootPart(const std::wstring& text)
{
    RootPart root;
    const std::size_t length = text.size();
    std::size_t i = 0;
    // The length test must come first, since text[2] is read. "///x" fails the last test, so it
    // has no network name, just a root directory with relativeStart 3.
    if (length > 2 && text[0] == Separator && text[1] == Separator && text[2] != Separator) {
        // A network name: "//host".
        i = std::min(text.find(Separator, 2), length);
        root.nameLength = i;
    } else {
        // A drive: a ':' before the first separator ends the root name, so "x:y/z" has the
        // root name "x:" even though "x" is no drive letter.
        std::size_t k = 0;
        // Stopping at a separator keeps a later ':' out of the root name: "a/b:c" has none.
        while (k < length && text[k] != Separator && text[k] != L':')
            ++k;
        if (k < length && text[k] == L':') {
            i = k + 1;
            root.nameLength = i;
        }
    }
    if (i < length && text[i] == Separator) {
        root.directory = i;
        // Further separators belong to the root directory, so "c://dir" is the same as "c:/dir".
        while (i < length && text[i] == Separator)
            ++i;
    }
    root.relativeStart = i;
    return root;
}

struct LastElement {
    std::size_t position = 0;
    std::wstring text;
};

// The last element of a non-empty text, found from the end so that dropping many trailing
// elements does not read the whole text each time.
LastElement findLastElement(const std::wstring& text, const RootPart& root)
{
    // Three cases in order: a relative part, a bare root directory, a bare root name. "c:/dir/"
    // gives "." at 6, "c:/" gives "/" at 2, and "c:" gives itself at 0.
    const std::size_t length = text.size();
    if (root.relativeStart < length) {
        if (text[length - 1] == Separator)
            return {length - 1, L"."};
        std::size_t start = length - 1;
        while (start > root.relativeStart && text[start - 1] != Separator)
            --start;
        return {start, text.substr(start)};
    }
    if (root.directory != None)
        return {root.directory, std::wstring(1, Separator)};
    return {0, text.substr(0, root.nameLength)};
}

// The length of the branch path: the text before the last element without trailing
// separators, except the root directory.
std::size_t branchLength(const std::wstring& text, const RootPart& root, const LastElement& last)
{
    const std::size_t keep =
        root.directory != None && root.directory < last.position ? root.directory + 1 : 0;
    std::size_t end = last.position;
    while (end > keep && text[end - 1] == Separator)
        --end;
    return end;
}

std::wstring toWindowsSeparators(std::wstring text)
{
    std::replace(text.begin(), text.end(), Separator, L'\\');
    return text;
}

bool sameElement(const std::wstring& a, const std::wstring& b, bool caseSensitive)
{
    if (caseSensitive)
        return a == b;
    if (a.size() != b.size())
        return false;
    // Folds by arithmetic on A to Z, so the result does not depend on the locale; an accented
    // capital and its small letter stay different.
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

std::int32_t compareElements(const std::vector<std::wstring>& first,
                             const std::vector<std::wstring>& second, bool caseSensitive)
{
    // Whole elements are matched, so "a/b" is no ancestor of "a/bc": the second element differs
    // and the result is 0. With folding, "c:/A" against "c:/a/b" runs out of first elements after
    // three matches and gives 2. An empty path counts as an ancestor of every non-empty one.
    std::size_t i = 0;
    for (; i < first.size() && i < second.size(); ++i) {
        if (!sameElement(first[i], second[i], caseSensitive))
            return 0;
    }
    const bool firstDone = i == first.size();
    const bool secondDone = i == second.size();
    if (firstDone && secondDone)
        return 1;
    return firstDone ? 2 : 3;
}

} // namespace

namespace detail {

// "c:/a//b/" gives "c:", "/", "a", "b" and ".".
std::vector<std::wstring> PathModel::elements() const
{
    std::vector<std::wstring> result;
    const RootPart root = findRootPart(m_text);
    if (root.nameLength > 0)
        result.push_back(m_text.substr(0, root.nameLength));
    if (root.directory != None)
        result.emplace_back(1, Separator);
    const std::size_t length = m_text.size();
    std::size_t i = root.relativeStart;
    while (i < length) {
        if (m_text[i] == Separator) {
            while (i < length && m_text[i] == Separator)
                ++i;
            // A run of separators between names adds no element; one that reaches the end of the
            // text stands for the "." element.
            if (i == length)
                result.emplace_back(L".");
            continue;
        }
        const std::size_t start = i;
        while (i < length && m_text[i] != Separator)
            ++i;
        result.push_back(m_text.substr(start, i - start));
    }
    return result;
}

std::wstring PathModel::root_name() const
{
    return m_text.substr(0, findRootPart(m_text).nameLength);
}

std::wstring PathModel::root_directory() const
{
    return findRootPart(m_text).directory != None ? std::wstring(1, Separator) : std::wstring();
}

std::wstring PathModel::relative_path() const
{
    // relativeStart never exceeds the text's length, so substr gives an empty string for a path
    // that is all root.
    return m_text.substr(findRootPart(m_text).relativeStart);
}

bool PathModel::has_root_path() const
{
    const RootPart root = findRootPart(m_text);
    return root.nameLength > 0 || root.directory != None;
}

bool PathModel::has_relative_path() const
{
    return findRootPart(m_text).relativeStart < m_text.size();
}

std::wstring PathModel::leaf() const
{
    if (m_text.empty())
        return {};
    return findLastElement(m_text, findRootPart(m_text)).text;
}

std::wstring PathModel::branch_path() const
{
    if (m_text.empty())
        return {};
    const RootPart root = findRootPart(m_text);
    return m_text.substr(0, branchLength(m_text, root, findLastElement(m_text, root)));
}

void PathModel::append(const std::wstring& text)
{
    // No separator goes after ':', so "c:" and "dir" join as "c:dir", which has no root directory.
    // A text that starts with a separator is still joined and does not replace the path: "a" and
    // "/b" give "a/b".
    if (!m_text.empty() && !text.empty() && !isInputSeparator(text.front()) &&
        m_text.back() != Separator && m_text.back() != L':')
        m_text += Separator;
    // Taken after the separator was added, so the replacement covers just the new text; the part
    // before it is already in internal form.
    const std::size_t start = m_text.size();
    m_text += text;
    std::replace(m_text.begin() + start, m_text.end(), L'\\', Separator);
}

void PathModel::dropTrailingDots()
{
    // Each pass cuts at or before the last element's position, so the text shrinks and the loop
    // ends. The root is found again because the text has changed. "a/./" becomes "a/." and then
    // "a", while "c:/." stops at "c:/", whose last element is "/". A trailing ".." is kept.
    while (!m_text.empty()) {
        const RootPart root = findRootPart(m_text);
        const LastElement last = findLastElement(m_text, root);
        if (last.text != L".")
            return;
        m_text.resize(branchLength(m_text, root, last));
    }
}

} // namespace detail

// --- UnixPath ---

UnixPath::UnixPath(const std::wstring& text)
{
    assign(text);
}

UnixPath::UnixPath(const wchar_t* text)
{
    // Building a std::wstring from a null pointer is undefined behaviour, hence the test.
    assign(text ? std::wstring(text) : std::wstring());
}

UnixPath::UnixPath(const WindowsPath& path)
{
    // The source text already uses '/', so it is copied without append; normalize then removes the
    // drive or host: "c:/dir/x" becomes "dir/x".
    m_text = path.string();
    normalize();
}

void UnixPath::assign(const std::wstring& text)
{
    m_text.clear();
    append(text);
    normalize();
}

void UnixPath::normalize()
{
    // "c:\dir\." arrives here as "c:/dir/.", becomes "c:/dir" and ends as "dir". A bare root such
    // as "c:/" ends as the empty path.
    dropTrailingDots();
    if (has_root_path())
        m_text = relative_path();
}

UnixPath UnixPath::parent() const
{
    // The constructor normalises again, which matters for an inner ".": the branch of "a/./b" is
    // "a/.", and the parent comes out as "a".
    return UnixPath(branch_path());
}

UnixPath& UnixPath::operator/=(const std::wstring& name)
{
    append(name);
    // Needed after every append: a name added to the empty path may bring a root ("/b" becomes
    // "b"), and a name ending in a separator leaves a trailing "." element.
    normalize();
    return *this;
}

UnixPath& UnixPath::operator/=(const wchar_t* name)
{
    return *this /= (name ? std::wstring(name) : std::wstring());
}

UnixPath& UnixPath::operator/=(const UnixPath& path)
{
    return *this /= path.m_text;
}

UnixPath UnixPath::operator/(const std::wstring& name) const
{
    UnixPath result(*this);
    result /= name;
    return result;
}

UnixPath UnixPath::operator/(const wchar_t* name) const
{
    UnixPath result(*this);
    result /= name;
    return result;
}

UnixPath UnixPath::operator/(const UnixPath& path) const
{
    UnixPath result(*this);
    result /= path;
    return result;
}

// --- WindowsPath ---

WindowsPath::WindowsPath(const std::wstring& text)
{
    assign(text);
}

WindowsPath::WindowsPath(const wchar_t* text)
{
    assign(text);
}

WindowsPath::WindowsPath(const UnixPath& path)
{
    // No root is added, so the result stays relative until it is appended to a local folder.
    m_text = path.string();
    normalize();
}

void WindowsPath::assign(const wchar_t* text)
{
    assign(text ? std::wstring(text) : std::wstring());
}

void WindowsPath::assign(const std::wstring& text)
{
    m_text.clear();
    append(text);
    normalize();
}

void WindowsPath::normalize()
{
    dropTrailingDots();
}

WindowsPath WindowsPath::parent() const
{
    // Climbing from "c:/dir" passes "c:/" and "c:" before the empty path, which is its own parent;
    // a loop upwards can stop on empty().
    return WindowsPath(branch_path());
}

std::wstring WindowsPath::file_string() const
{
    const RootPart root = findRootPart(m_text);
    std::wstring result = toWindowsSeparators(m_text.substr(0, root.nameLength));
    if (root.directory != None)
        result += L'\\';
    result += toWindowsSeparators(m_text.substr(root.relativeStart));
    return result;
}

std::wstring WindowsPath::longPath() const
{
    // The '\' form is required, because Windows does not convert '/' in a path with the long-path
    // prefix.
    const std::wstring windowsForm = file_string();
    // Two leading backslashes occur just for a network name, as file_string writes a root
    // directory once. They are cut before the prefix: "//server/share" gives
    // "\\?\UNC\server\share".
    if (windowsForm.starts_with(L"\\\\"))
        return UncLongPathPrefix + windowsForm.substr(2);
    return LongPathPrefix + windowsForm;
}

std::string WindowsPath::nativeUtf8() const
{
    return Platform::WideToUtf8(m_text);
}

WindowsPath& WindowsPath::operator/=(const std::wstring& name)
{
    append(name);
    normalize();
    return *this;
}

WindowsPath& WindowsPath::operator/=(const wchar_t* name)
{
    return *this /= (name ? std::wstring(name) : std::wstring());
}

WindowsPath& WindowsPath::operator/=(const WindowsPath& path)
{
    // The right side's root does not replace the left path: "c:/a" with "d:/b" gives "c:/a/d:/b".
    return *this /= path.m_text;
}

WindowsPath WindowsPath::operator/(const std::wstring& name) const
{
    WindowsPath result(*this);
    result /= name;
    return result;
}

WindowsPath WindowsPath::operator/(const wchar_t* name) const
{
    WindowsPath result(*this);
    result /= name;
    return result;
}

WindowsPath WindowsPath::operator/(const WindowsPath& path) const
{
    WindowsPath result(*this);
    result /= path;
    return result;
}

// --- free functions ---

std::wostream& operator<<(std::wostream& out, const UnixPath& path)
{
    return out << path.string();
}

std::wostream& operator<<(std::wostream& out, const WindowsPath& path)
{
    return out << path.string();
}

std::int32_t ComparePaths(const UnixPath& first, const UnixPath& second, bool caseSensitive)
{
    return compareElements(first.elements(), second.elements(), caseSensitive);
}

std::int32_t ComparePaths(const WindowsPath& first, const WindowsPath& second, bool caseSensitive)
{
    return compareElements(first.elements(), second.elements(), caseSensitive);
}

} // namespace KoviUtils
