/*
 * Checks path handling at two levels. The shared model splits a text into elements and derives
 * leaf, branch and relative part without changing it; the two path types normalise on
 * construction, assignment and append. The storage type becomes a relative path with forward
 * slashes, while the local type keeps its root and can also write itself in Windows and long form.
 * The comparison at the end works element by element on already normalised paths. The tests are
 * mostly tables, with the input text added to the failure message of each row.
 */
#include "KoviUtility/Path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Platform/Win32/Strings.h"

using KoviUtils::ComparePaths;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

// The model on a text as given, without either type's normalisation, so that trailing
// separators and "." elements can be seen.
class RawPath : public KoviUtils::detail::PathModel
{
public:
    // Stores the text directly, past any normalisation. The using declaration below makes append
    // callable from the tests.
    explicit RawPath(std::wstring text) { m_text = std::move(text); }
    using PathModel::append;
};

// Quotes the input for SCOPED_TRACE, so that empty texts and trailing separators can be seen when
// a row fails.
std::wstring trace(const std::wstring& text)
{
    return L"text: \"" + text + L"\"";
}

} // namespace

TEST(PathModel, Elements)
{
    // Runs of separators count as one, and a trailing separator yields a final "." element. A name
    // ending in a colon is an element of its own only at the start: "x:y/z" gives "x:", "y", "z",
    // but "a/b:c" keeps "b:c" whole. Two leading slashes followed by a name form a single host
    // element.
    const struct {
        std::wstring text;
        std::vector<std::wstring> elements;
    } cases[] = {
        {L"", {}},
        {L"/", {L"/"}},
        {L"//", {L"/"}},
        {L"///x", {L"/", L"x"}},
        {L"a//b", {L"a", L"b"}},
        {L"a/b/", {L"a", L"b", L"."}},
        {L"a/./b", {L"a", L".", L"b"}},
        {L"c:", {L"c:"}},
        {L"c:a", {L"c:", L"a"}},
        {L"c://dir", {L"c:", L"/", L"dir"}},
        {L"x:y/z", {L"x:", L"y", L"z"}},
        {L"a/b:c", {L"a", L"b:c"}},
        {L"//host", {L"//host"}},
        {L"//host/x/", {L"//host", L"/", L"x", L"."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        EXPECT_EQ(RawPath(c.text).elements(), c.elements);
    }
}

TEST(PathModel, LeafBranchAndRelativePart)
{
    // The leaf is the last element, the branch is what stands before it, and the relative part is
    // what follows the root. For "c:/a" these are "a", "c:/" and "a". A drive alone counts as a
    // root, so "c:" has one and has no relative part. The trailing separator of "a/b/" makes the
    // leaf "." and the branch "a/b".
    const struct {
        std::wstring text;
        std::wstring leaf;
        std::wstring branch;
        std::wstring relative;
        bool hasRoot;
    } cases[] = {
        {L"", L"", L"", L"", false},
        {L"a", L"a", L"", L"a", false},
        {L"/a", L"a", L"/", L"a", true},
        {L"///a", L"a", L"/", L"a", true},
        {L"/", L"/", L"", L"", true},
        {L"a/b/", L".", L"a/b", L"a/b/", false},
        {L"a//b", L"b", L"a", L"a//b", false},
        {L"a/./b", L"b", L"a/.", L"a/./b", false},
        {L"c:/a", L"a", L"c:/", L"a", true},
        {L"c:/", L"/", L"c:", L"", true},
        {L"c:", L"c:", L"", L"", true},
        {L"c:a", L"a", L"c:", L"a", true},
        {L"//host/x", L"x", L"//host/", L"x", true},
        {L"//host//x", L"x", L"//host/", L"x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        const RawPath path(c.text);
        EXPECT_EQ(path.leaf(), c.leaf);
        EXPECT_EQ(path.branch_path(), c.branch);
        EXPECT_EQ(path.relative_path(), c.relative);
        EXPECT_EQ(path.has_root_path(), c.hasRoot);
        EXPECT_EQ(path.has_relative_path(), !c.relative.empty());
    }
}

TEST(PathModel, AppendRule)
{
    // Exactly one separator ends up between the two parts, whichever side brought one, and
    // backslashes are turned into slashes. An empty path takes the text as it is, so "/x" keeps
    // its slash there.
    const struct {
        std::wstring path;
        std::wstring text;
        std::wstring result;
    } cases[] = {
        {L"", L"a\\b", L"a/b"},
        {L"", L"/x", L"/x"},
        {L"a", L"b", L"a/b"},
        {L"a/", L"b", L"a/b"},
        {L"a", L"/b", L"a/b"},
        {L"a", L"\\b", L"a/b"},
        {L"a", L"", L"a"},
        // After a drive no separator is added: "c:" + "b" is the drive-relative "c:b".
        {L"c:", L"b", L"c:b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.path) + L" + \"" + c.text + L"\""));
        RawPath path(c.path);
        path.append(c.text);
        EXPECT_EQ(path.string(), c.result);
    }
}

TEST(UnixPath, EveryConstructionNormalises)
{
    // The root and trailing separators or "." elements are removed, but inner "." elements stay
    // and ".." is not resolved. For example, "C:\dir\" becomes "C:/dir/", loses its root "C:/" and
    // then its last slash, which leaves "dir". A text that is only a root becomes empty.
    const struct {
        std::wstring text;
        std::wstring result;
    } cases[] = {
        {L"", L""},
        {L"/", L""},
        {L".", L""},
        {L"/root/", L"root"},
        {L"a\\b", L"a/b"},
        {L"/a/./b", L"a/./b"},
        {L"a/..", L"a/.."},
        {L"a/b/././/", L"a/b"},
        {L"x:y/z", L"y/z"},
        {L"//host/x", L"x"},
        {L"C:\\dir\\", L"dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        EXPECT_EQ(UnixPath(c.text).string(), c.result);
        EXPECT_EQ(UnixPath(c.text.c_str()).string(), c.result);
        // Starts with other text to show that assign replaces it and normalises like the
        // constructors.
        UnixPath assigned(L"old/text");
        assigned.assign(c.text);
        EXPECT_EQ(assigned.string(), c.result);
    }
    // A null pointer gives an empty path. The cast picks the constructor that takes a pointer.
    EXPECT_TRUE(UnixPath(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(UnixPath, Parent)
{
    // The parent is found on the text alone, so the parent of "a/../b" is "a/.." and not the empty
    // path. A single element has the empty path as its parent.
    const struct {
        std::wstring text;
        std::wstring parent;
    } cases[] = {
        {L"", L""},
        {L"a", L""},
        {L"a/b", L"a"},
        // The raw parent "a/." ends in a "." element, which the parent's normalisation drops.
        {L"a/./b", L"a"},
        {L"a/../b", L"a/.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        EXPECT_EQ(UnixPath(c.text).parent().string(), c.parent);
    }
}

TEST(UnixPath, AppendKeepsTheInvariant)
{
    // The appended text loses its outer separators in each form, and the result is normalised
    // again, so an append cannot bring back a leading or trailing slash.
    EXPECT_EQ((UnixPath() / L"a").string(), L"a");
    EXPECT_EQ((UnixPath() / L"/a/").string(), L"a");
    EXPECT_EQ((UnixPath(L"a") / L"b\\c/").string(), L"a/b/c");
    EXPECT_EQ((UnixPath(L"a") / L"/b").string(), L"a/b");
    EXPECT_EQ((UnixPath(L"a") / std::wstring()).string(), L"a");
    EXPECT_EQ((UnixPath(L"a") / UnixPath(L"b/c")).string(), L"a/b/c");

    UnixPath path(L"a");
    path /= L"b";
    path /= std::wstring(L"c");
    path /= UnixPath(L"d");
    EXPECT_EQ(path.string(), L"a/b/c/d");
}

TEST(UnixPath, IsAValue)
{
    EXPECT_EQ(UnixPath(L"/a/b/"), UnixPath(L"a/b"));
    EXPECT_NE(UnixPath(L"a/b"), UnixPath(L"A/b"));
    // The set needs an ordering of paths; here "a" comes before "a/c", and both come before "b".
    const std::set<UnixPath> ordered{L"b", L"a/c", L"a"};
    EXPECT_EQ(std::vector<UnixPath>(ordered.begin(), ordered.end()),
              (std::vector<UnixPath>{L"a", L"a/c", L"b"}));
    // Turning a local path into a storage path drops the drive and the root. The other direction
    // has no root to add, so the text stays the same and the result is relative.
    EXPECT_EQ(UnixPath(WindowsPath(L"c:\\a\\b")).string(), L"a/b");
    EXPECT_EQ(WindowsPath(UnixPath(L"a/b")).string(), L"a/b");
}

TEST(UnixPath, Constants)
{
    EXPECT_EQ(KoviUtils::RootFolderPath.string(), L"root");
    EXPECT_EQ(KoviUtils::RecycleFolderPath.string(), L"recycle");
    EXPECT_EQ(KoviUtils::TempFolderPath.string(), L"temp");
    EXPECT_EQ(KoviUtils::LongPathPrefix, std::wstring(L"\\\\?\\"));
    EXPECT_EQ(KoviUtils::LongPathPrefix.size(), 4u);
    EXPECT_EQ(KoviUtils::UncLongPathPrefix, std::wstring(L"\\\\?\\UNC\\"));
    EXPECT_EQ(KoviUtils::UncLongPathPrefix.size(), 8u);
    EXPECT_EQ(KoviUtils::PathSeparator, std::wstring(L"/"));
}

TEST(WindowsPath, WindowsAndLongForms)
{
    const std::wstring prefix = L"\\\\?\\";
    const std::wstring unc = L"\\\\?\\UNC\\";
    // The text is kept with slashes and turned into backslashes only for output. The slash of
    // "C:/" is the root directory and not a trailing separator, so it stays. In the long form of a
    // share the prefix takes the place of the two leading backslashes: \\server becomes
    // \\?\UNC\server.
    const struct {
        std::wstring text;
        std::wstring internal;
        std::wstring windows;
        std::wstring longPath;
    } cases[] = {
        {L"C:\\dir\\", L"C:/dir", L"C:\\dir", prefix + L"C:\\dir"},
        {L"C:\\", L"C:/", L"C:\\", prefix + L"C:\\"},
        {L"C:\\dir\\.\\", L"C:/dir", L"C:\\dir", prefix + L"C:\\dir"},
        {L"\\\\server\\share\\x", L"//server/share/x", L"\\\\server\\share\\x",
         unc + L"server\\share\\x"},
        // Separators right after the root directory go; later repeated ones are each written.
        {L"c://dir", L"c://dir", L"c:\\dir", prefix + L"c:\\dir"},
        {L"c:/a//b", L"c:/a//b", L"c:\\a\\\\b", prefix + L"c:\\a\\\\b"},
        {L"/home/u/dir/", L"/home/u/dir", L"\\home\\u\\dir", prefix + L"\\home\\u\\dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        const WindowsPath path(c.text);
        EXPECT_EQ(path.string(), c.internal);
        EXPECT_EQ(path.native(), c.internal);
        EXPECT_EQ(path.file_string(), c.windows);
        EXPECT_EQ(path.longPath(), c.longPath);
    }
}

TEST(WindowsPath, ParentAndVolumeRoot)
{
    // A path without a relative part is a volume root. Going up still works there by one step,
    // from "c:/" to "c:", and ends at the empty path. The parent of a name directly below a root
    // keeps the root's slash.
    const struct {
        std::wstring text;
        std::wstring parent;
        bool hasRelative;
    } cases[] = {
        {L"/a", L"/", true},
        {L"/", L"", false},
        {L"c:/a", L"c:/", true},
        {L"c:/", L"c:", false},
        {L"c:", L"", false},
        {L"a", L"", true},
        {L"//server/share", L"//server/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(trace(c.text)));
        const WindowsPath path(c.text);
        EXPECT_EQ(path.parent().string(), c.parent);
        EXPECT_EQ(path.has_relative_path(), c.hasRelative);
    }
}

TEST(WindowsPath, AssignAndAppend)
{
    // Assigning replaces the whole path, root included, and a null pointer empties it.
    WindowsPath path(L"/old");
    path.assign(L"C:\\Users\\");
    EXPECT_EQ(path.string(), L"C:/Users");
    path.assign(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(path.empty());

    EXPECT_EQ((WindowsPath(L"/home") / L"u\\dir\\").string(), L"/home/u/dir");
    // The path already ends in the slash of its root, so no second one is added.
    EXPECT_EQ((WindowsPath(L"C:\\") / L"x").string(), L"C:/x");
    EXPECT_EQ((WindowsPath(L"/home") / WindowsPath(L"u")).string(), L"/home/u");
}

TEST(WindowsPath, NativeUtf8)
{
    // U+00E9 becomes the two bytes C3 A9, and the backslash has already been turned into a slash.
    EXPECT_EQ(WindowsPath(L"/tmp/\u00e9t\u00e9\\x").nativeUtf8(), "/tmp/\xc3\xa9t\xc3\xa9/x");
}

TEST(ComparePaths, StoragePaths)
{
    // The result is 1 for equal paths, 2 if the first contains the second, 3 if the first lies
    // below the second and 0 if neither holds. Swapping the arguments therefore swaps 2 and 3. The
    // empty path contains any other, as in the row giving 2 for "" and "a".
    const struct {
        std::wstring first;
        std::wstring second;
        bool caseSensitive;
        std::int32_t result;
    } cases[] = {
        {L"a/b", L"a/b/c", true, 2},
        {L"a/b/c", L"a/b", true, 3},
        {L"a/b", L"a/c", true, 0},
        {L"a/b", L"a/b", true, 1},
        {L"A/B", L"a/b", false, 1},
        {L"A/B", L"a/b", true, 0},
        {L"", L"", true, 1},
        {L"", L"a", true, 2},
        // Elements are compared whole: a name that extends another is no descendant of it.
        {L"a/bc", L"a/b", true, 0},
        {L"a/b", L"a/bc", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.first + L" vs " + c.second));
        EXPECT_EQ(ComparePaths(UnixPath(c.first), UnixPath(c.second), c.caseSensitive), c.result);
    }
}

TEST(ComparePaths, LocalPaths)
{
    // Normalisation comes first, so separators of either kind and a trailing one make no
    // difference: "/home/u" and "/home/u/" give 1. Without case sensitivity, "C:\Dir" and
    // "c:/dir/sub" share their first three elements and give 2. In the last two rows T matches t,
    // but the capital U+00C9 does not match U+00E9.
    const struct {
        std::wstring first;
        std::wstring second;
        bool caseSensitive;
        std::int32_t result;
    } cases[] = {
        {L"C:\\Dir", L"c:/dir/sub", false, 2},
        {L"c:/dir/sub", L"C:\\DIR", false, 3},
        {L"/home/u", L"/home/u/", false, 1},
        // The root directory is an element: a relative path is no part of an absolute one.
        {L"home/u", L"/home/u", false, 0},
        // Only ASCII letters are folded.
        {L"/\u00c9t\u00e9", L"/\u00e9t\u00e9", false, 0},
        {L"/\u00e9T\u00e9", L"/\u00e9t\u00e9", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.first + L" vs " + c.second));
        EXPECT_EQ(ComparePaths(WindowsPath(c.first), WindowsPath(c.second), c.caseSensitive),
                  c.result);
    }
}
