#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Strings.h"

namespace fs = std::filesystem;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;

namespace {

constexpr std::int64_t FileSeconds = 1'600'000'000;

Timestamp fromUnixSeconds(std::int64_t seconds)
{
    return Timestamp::fromUInt64(static_cast<std::uint64_t>(seconds + 11'644'473'600) * 10'000'000u);
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    const struct timespec times[2] = {{FileSeconds, 0}, {FileSeconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A storage whose recycle-name mapping lets another deletion take the chosen name between the
// look and the move, as a concurrent recycle of a file of the same name would.
class RacedStorage : public Sync::LocalStorage {
public:
    using LocalStorage::LocalStorage;

    WindowsPath ToRecyclePath(const UnixPath& path) override
    {
        WindowsPath mapped = LocalStorage::ToRecyclePath(path);
        // The look and the move map the chosen name in turn: the second mapping is the move's.
        if (path.string() == racedName && ++mappings == 2)
            std::ofstream(fs::path(mapped.nativeUtf8()), std::ios::binary) << "other";
        return mapped;
    }

    std::wstring racedName;
    int mappings = 0;
};

// A storage at whose given listing of a folder the user saves a new file just before the listing:
// the moment between a recycle step and the final delete.
class SavingStorage : public Sync::LocalStorage {
public:
    using LocalStorage::LocalStorage;

    void GetFileProps(const UnixPath& path, Listing& listing) override
    {
        if (path.string() == listedPath && ++listings == savedAtListing) {
            const fs::path saved = fs::path(cacheFolder().nativeUtf8()) / savedPath;
            std::ofstream(saved, std::ios::binary) << "saved";
        }
        LocalStorage::GetFileProps(path, listing);
    }
    using LocalStorage::GetFileProps;

    std::wstring listedPath;
    int savedAtListing = 1;
    std::string savedPath;
    int listings = 0;
};

class RecyclingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "recycling-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "trash");
        storage = boost::make_shared<Sync::LocalStorage>(WindowsPath(Platform::Utf8ToWide((root / "store").string())));
        cache = storage->cacheFolder().nativeUtf8();
        recycle = storage->recycleFolder().nativeUtf8();
    }
    void TearDown() override
    {
        storage.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A helper that records its arguments (NUL-terminated), moves its argument into a trash
    // folder of the test's when it "succeeds", and exits with the code.
    void useHelper(int exitCode)
    {
        const fs::path script = root / "helper.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << argumentsFile().string() << "'\n"
                              << (exitCode == 0 ? "mv -- \"$1\" '" + (root / "trash").string() + "/' || exit 1\n" : "")
                              << "exit " << exitCode << "\n";
        fs::permissions(script, fs::perms(0755));
        storage->setRecycleHelperPath(Platform::Utf8ToWide(script.string()));
    }
    void useMissingHelper()
    {
        storage->setRecycleHelperPath(Platform::Utf8ToWide((root / "no-such-helper").string()));
    }
    fs::path argumentsFile() const { return root / "arguments"; }
    std::vector<std::string> helperArguments() const
    {
        std::vector<std::string> arguments;
        const std::string text = readText(argumentsFile());
        for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            arguments.push_back(text.substr(start, end - start));
        return arguments;
    }
    static UnixPath storagePath(const std::string& text) { return UnixPath(Platform::Utf8ToWide(text)); }

    fs::path root;
    fs::path cache;
    fs::path recycle;
    boost::shared_ptr<Sync::LocalStorage> storage;
};

TEST_F(RecyclingTest, HelperGetsTheNativePathAsOneArgument)
{
    useHelper(0);
    const std::vector<std::string> names = {"plain.txt", "a b \"q\" ;x 'y' $HOME `id`.txt", "folder"};
    writeText(cache / names[0], "1");
    writeText(cache / "sub" / names[1], "2");
    writeText(cache / names[2] / "inner", "3");

    for (const std::string& path : {names[0], "sub/" + names[1], names[2]}) {
        SCOPED_TRACE(path);
        fs::remove(argumentsFile());
        storage->SafeDeleteFileObject(storagePath(path), Timestamp());
        EXPECT_EQ(helperArguments(), std::vector<std::string>{(cache / path).string()});
        EXPECT_FALSE(fs::exists(cache / path));
        EXPECT_TRUE(fs::exists(root / "trash" / fs::path(path).filename()));
    }
    EXPECT_EQ(readText(root / "trash" / names[1]), "2");
    EXPECT_EQ(readText(root / "trash/folder/inner"), "3");
    EXPECT_TRUE(fs::is_empty(recycle));
}

TEST_F(RecyclingTest, WithoutTheHelperFilesGoToTheRecycleFolderUnderFreeNames)
{
    const struct {
        const char* label;
        int exitCode; // -1: no helper program at all
    } helpers[] = {{"failing helper", 5}, {"missing helper", -1}};
    for (const auto& helper : helpers) {
        SCOPED_TRACE(helper.label);
        fs::remove_all(recycle);
        fs::create_directories(recycle);
        if (helper.exitCode < 0)
            useMissingHelper();
        else
            useHelper(helper.exitCode);

        for (const char* folder : {"one", "two", "three"})
            writeText(cache / folder / "x", folder);
        for (const char* folder : {"one", "two", "three"})
            storage->SafeDeleteFileObject(storagePath(std::string(folder) + "/x"), Timestamp());

        EXPECT_EQ(readText(recycle / "x"), "one");
        EXPECT_EQ(readText(recycle / "Copy 1 of x"), "two");
        EXPECT_EQ(readText(recycle / "Copy 2 of x"), "three");
        EXPECT_FALSE(fs::exists(cache / "one/x"));
        EXPECT_TRUE(fs::exists(cache / "one"));
    }
    // The failing helper was asked first.
    EXPECT_EQ(helperArguments(), std::vector<std::string>{(cache / "three/x").string()});
}

TEST_F(RecyclingTest, TakenNamesAreSkipped)
{
    useMissingHelper();
    writeText(recycle / "x", "old");
    writeText(recycle / "Copy 1 of x", "older");
    writeText(cache / "x", "new");
    storage->SafeDeleteFileObject(storagePath("x"), Timestamp());
    EXPECT_EQ(readText(recycle / "x"), "old");
    EXPECT_EQ(readText(recycle / "Copy 1 of x"), "older");
    EXPECT_EQ(readText(recycle / "Copy 2 of x"), "new");
}

TEST_F(RecyclingTest, NameTakenDuringTheMoveTriesTheNextName)
{
    auto raced = boost::make_shared<RacedStorage>(WindowsPath(Platform::Utf8ToWide((root / "raced").string())));
    raced->setRecycleHelperPath(Platform::Utf8ToWide((root / "no-such-helper").string()));
    raced->racedName = L"x";
    const fs::path racedCache = raced->cacheFolder().nativeUtf8();
    const fs::path racedRecycle = raced->recycleFolder().nativeUtf8();
    writeText(racedCache / "x", "mine");

    raced->SafeDeleteFileObject(storagePath("x"), Timestamp());
    EXPECT_EQ(readText(racedRecycle / "x"), "other");
    EXPECT_EQ(readText(racedRecycle / "Copy 1 of x"), "mine");
    EXPECT_FALSE(fs::exists(racedCache / "x"));
}

TEST_F(RecyclingTest, FolderIsEmptiedIntoTheRecycleFolderAndRemoved)
{
    useMissingHelper();
    writeText(cache / "a/f", "top");
    writeText(cache / "a/b/f", "deep");
    writeText(cache / "a/b/g", "g");
    fs::create_directories(cache / "a/empty");

    storage->SafeDeleteFileObject(storagePath("a"), Timestamp());
    EXPECT_FALSE(fs::exists(cache / "a"));
    EXPECT_EQ(namesIn(recycle), (std::set<std::string>{"f", "Copy 1 of f", "g"}));
    // Listing order decides which f keeps its name: "b" comes before "f".
    EXPECT_EQ(readText(recycle / "f"), "deep");
    EXPECT_EQ(readText(recycle / "Copy 1 of f"), "top");
}

TEST_F(RecyclingTest, UnusableRecycleFolderEndsInTheFinalDelete)
{
    useHelper(32);
    fs::remove_all(recycle);
    writeText(recycle, "not a folder");
    writeText(cache / "x", "gone");

    EXPECT_NO_THROW(storage->SafeDeleteFileObject(storagePath("x"), Timestamp()));
    EXPECT_FALSE(fs::exists(cache / "x"));
    EXPECT_EQ(readText(recycle), "not a folder");
}

TEST_F(RecyclingTest, NewerEntryIsNeitherMovedNorDeleted)
{
    useHelper(0);
    writeText(cache / "x", "kept");
    writeText(cache / "d/y", "kept too");
    const struct timespec times[2] = {{FileSeconds, 0}, {FileSeconds, 0}};
    ::utimensat(AT_FDCWD, (cache / "d").c_str(), times, 0);

    for (const char* path : {"x", "d"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(storage->SafeDeleteFileObject(storagePath(path), fromUnixSeconds(FileSeconds - 1)),
                     Sync::EStorage::ModifiedTime);
        EXPECT_TRUE(fs::exists(cache / path));
    }
    EXPECT_FALSE(fs::exists(argumentsFile()));
    EXPECT_TRUE(fs::is_empty(recycle));
    EXPECT_TRUE(fs::is_empty(root / "trash"));

    // A time equal to the entry's is no conflict.
    storage->SafeDeleteFileObject(storagePath("x"), fromUnixSeconds(FileSeconds));
    EXPECT_FALSE(fs::exists(cache / "x"));
    EXPECT_EQ(readText(root / "trash/x"), "kept");
}

TEST_F(RecyclingTest, NewerEntryWithoutTheHelperStaysOutOfTheRecycleFolder)
{
    useMissingHelper();
    writeText(cache / "x", "kept");
    EXPECT_THROW(storage->SafeDeleteFileObject(storagePath("x"), fromUnixSeconds(FileSeconds - 1)),
                 Sync::EStorage::ModifiedTime);
    EXPECT_EQ(readText(cache / "x"), "kept");
    EXPECT_TRUE(fs::is_empty(recycle));
}

TEST_F(RecyclingTest, MissingEntryAndStorageRootAreNoError)
{
    useHelper(0);
    EXPECT_NO_THROW(storage->SafeDeleteFileObject(storagePath("missing"), Timestamp()));
    EXPECT_NO_THROW(storage->SafeDeleteFileObject(UnixPath(), Timestamp()));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_FALSE(fs::exists(argumentsFile()));
}

// A recycle step took the entry, or the user moved it away as the step ran, and the user saved a
// new file under its name before the next step (within the second of the old file's time, no time
// check tells them apart): the new file is not the deletion's, and stays where it is.
TEST_F(RecyclingTest, AnEntrySavedInThePlaceOfTheRecycledOneStays)
{
    // The desktop's trash took the file, and the new one is saved as the helper ends.
    const fs::path script = root / "saving-helper.sh";
    std::ofstream(script) << "#!/bin/sh\nmv -- \"$1\" '" << (root / "trash").string()
                          << "/' && printf saved > \"$1\"\n";
    fs::permissions(script, fs::perms(0755));
    storage->setRecycleHelperPath(Platform::Utf8ToWide(script.string()));
    writeText(cache / "x", "old");
    storage->SafeDeleteFileObject(storagePath("x"), Timestamp());
    EXPECT_EQ(readText(root / "trash/x"), "old");
    EXPECT_EQ(readText(cache / "x"), "saved");
    EXPECT_TRUE(fs::is_empty(recycle));

    // The user moved the entry away as the deletion began, and saved a new file under its name:
    // the helper found nothing to take and failed. The new file is not the deletion's either.
    const fs::path moving = root / "moving-helper.sh";
    std::ofstream(moving) << "#!/bin/sh\nmv -- \"$1\" '" << (root / "moved-away").string()
                          << "' && printf saved > \"$1\" && exit 1\n";
    fs::permissions(moving, fs::perms(0755));
    storage->setRecycleHelperPath(Platform::Utf8ToWide(moving.string()));
    writeText(cache / "y", "old");
    storage->SafeDeleteFileObject(storagePath("y"), Timestamp());
    EXPECT_EQ(readText(root / "moved-away"), "old");
    EXPECT_EQ(readText(cache / "y"), "saved");
    EXPECT_TRUE(fs::is_empty(recycle));

    // The own recycle folder took a folder's files, leaving its folders, and the user saved a new
    // file in the folder: the folder holding it cannot go, and the deletion fails, to be tried
    // again once the engine knows the file.
    auto saving = boost::make_shared<SavingStorage>(WindowsPath(Platform::Utf8ToWide((root / "saving").string())));
    saving->setRecycleHelperPath(Platform::Utf8ToWide((root / "no-such-helper").string()));
    saving->listedPath = L"d";
    saving->savedAtListing = 2; // the own step lists the folder first
    saving->savedPath = "d/g";
    const fs::path savingCache = saving->cacheFolder().nativeUtf8();
    writeText(savingCache / "d/f", "old");
    EXPECT_ANY_THROW(saving->SafeDeleteFileObject(storagePath("d"), Timestamp()));
    EXPECT_EQ(readText(fs::path(saving->recycleFolder().nativeUtf8()) / "f"), "old");
    EXPECT_EQ(readText(savingCache / "d/g"), "saved");
}

} // namespace
