/*
 * Tests how handles open on the same file limit one another, using real files in the fixture's
 * folder. The tests open a first handle with some access and share mode, then try a second open, a
 * delete or a move against it and check both the result and GetLastError. A refusal must leave the
 * files as they were, and closing a handle must lift its limits.
 */
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/tests/TempFolderFixture.h"

#include <gtest/gtest.h>

namespace {

using PlatformTests::TempFolderTest;
namespace fs = std::filesystem;

class FileShareTest : public TempFolderTest {
protected:
    HANDLE open(const std::string& name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING)
    {
        return CreateFileW(at(name).c_str(), access, share, nullptr, disposition, 0, nullptr);
    }
};

constexpr DWORD R = FILE_SHARE_READ;
constexpr DWORD W = FILE_SHARE_WRITE;
constexpr DWORD D = FILE_SHARE_DELETE;

TEST_F(FileShareTest, SecondOpenFollowsTheWindowsRules)
{
    struct Case {
        const char* what;
        // The check runs both ways: each side's share mode must cover the other side's access.
        // With GENERIC_READ sharing R first and GENERIC_WRITE sharing R | W second, the second
        // allows the reader but the first does not allow writing, so the open is refused.
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool allowed;
    } cases[] = {
        {"two readers sharing reads", GENERIC_READ, R, GENERIC_READ, R, true},
        {"reader that does not share reads", GENERIC_READ, 0, GENERIC_READ, R | W | D, false},
        {"writer while the first shares only reads", GENERIC_READ, R, GENERIC_WRITE, R | W, false},
        {"reader that does not share the first one's writing", GENERIC_WRITE, R | W, GENERIC_READ, R, false},
        {"reader and writer sharing both", GENERIC_READ, R | W, GENERIC_WRITE, R | W, true},
        {"specific rights count as generic ones", FILE_WRITE_DATA, R, FILE_GENERIC_READ, R, false},
        {"all access without sharing", FILE_ALL_ACCESS, 0, GENERIC_READ, R | W | D, false},
        {"attribute-only open constrains nobody", FILE_WRITE_ATTRIBUTES, 0, GENERIC_WRITE, 0, true},
        {"attribute-only open is never refused", GENERIC_WRITE, 0, FILE_WRITE_ATTRIBUTES, 0, true},
        {"reader that does not share the first one's delete", DELETE, R | W | D, GENERIC_READ, R | W, false},
        {"delete access shared", GENERIC_READ, R | W | D, DELETE, R | W | D, true},
    };
    write("f", "abc");
    // All pairs use the same file, so a handle left open in one pass would constrain the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE first = open("f", c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = open("f", c.secondAccess, c.secondShare);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.allowed);
        if (second != INVALID_HANDLE_VALUE)
            CloseHandle(second);
        else
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        CloseHandle(first);
    }
}

TEST_F(FileShareTest, RefusedOpenTruncatesNothingAndCloseReleases)
{
    write("f", "abc");
    HANDLE reader = open("f", GENERIC_READ, R);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Both dispositions would empty the file if the open went through, so the share check has to
    // come before any truncation; reading back "abc" proves it.
    EXPECT_EQ(open("f", GENERIC_WRITE, R | W, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(open("f", GENERIC_WRITE, R | W, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(read("f"), "abc");

    // The table is keyed by the file, not by the name: a second link to it is the same file.
    fs::create_hard_link(root / "f", root / "alias");
    EXPECT_EQ(open("alias", GENERIC_WRITE, R | W), INVALID_HANDLE_VALUE);

    CloseHandle(reader);
    // Share mode 0 would clash with a reader still on record, so success shows that the close
    // released it. CREATE_ALWAYS then empties the file under both names.
    HANDLE writer = open("alias", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_EQ(read("f"), "");
}

TEST_F(FileShareTest, DeleteAndMoveNeedDeleteSharing)
{
    write("f", "abc");
    write("target", "old");
    HANDLE h = open("f", GENERIC_READ, R | W);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(at("f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(at("f").c_str(), at("g").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(fs::exists(root / "f"));

    // A replacing move needs the destination free as well.
    HANDLE target = open("target", GENERIC_READ, R);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    // Nothing holds "other" open, so the refusal comes from the handle on the destination.
    write("other", "new");
    EXPECT_FALSE(MoveFileExW(at("other").c_str(), at("target").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(read("target"), "old");
    CloseHandle(target);

    CloseHandle(h);
    // With D shared as well, the file can be moved and then deleted while this handle is still
    // open.
    h = open("f", GENERIC_READ, R | W | D);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileExW(at("f").c_str(), at("g").c_str(), 0));
    EXPECT_TRUE(DeleteFileW(at("g").c_str()));
    CloseHandle(h);
}

} // namespace
