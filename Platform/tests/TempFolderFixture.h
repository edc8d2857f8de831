/*
 * Base for tests that work on real files. SetUp creates the folder and keeps it in root, the
 * helpers take names relative to root, and TearDown deletes the whole tree, so a derived class
 * that overrides either one must call it here.
 */
#pragma once
// A fresh folder under the system's temporary folder for each test, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace PlatformTests {

namespace fs = std::filesystem;

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-files-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so root can be taken from pattern only after
        // this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        // Read-only folders left by a test would stop the removal.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            // Setting permissions follows links, so a link would change its target, perhaps
            // outside the folder.
            if (!it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(root, ignored);
    }
    std::wstring at(const std::string& name) const { return (root / name).wstring(); }
    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(root / name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(root / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    mode_t modeOf(const std::string& name) const
    {
        // lstat describes a link itself, not its target. A missing name leaves the zeroed struct
        // and gives mode 0.
        struct stat st {};
        ::lstat((root / name).c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path root;
};

} // namespace PlatformTests
