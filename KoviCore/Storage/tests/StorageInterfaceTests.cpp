/*
 * Checks the storage errors, the file records and listings, and the method bodies that Storage and
 * Storage::File supply themselves. MemoryStorage and MemoryFile override the virtual methods with
 * small in-memory versions and keep their state in public fields. A test calls a base class
 * method, which calls back into these overrides, and then compares the results or reads the fields
 * to see what reached them.
 */
#include "KoviCore/Storage/Storage.h"
#include "KoviCore/Storage/StorageErrors.h"

#include "Platform/Win32/Files.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Sync::Storage;
namespace EStorage = Sync::EStorage;

// Whole messages are compared, so the order of the parts and their separators are fixed here too.
// An empty path drops its part of the text, while the lead-in that NotExists adds stays even when
// the description is empty.
TEST(StorageErrors, ComposeTheirPathsAndDescriptions)
{
    const UnixPath a(L"a/b");
    const UnixPath b(L"c");
    struct Case {
        const char* name;
        // Held by value as the base type, so only the base part of each error is kept: text and
        // code must both live there.
        EStorage::Exception error;
        std::wstring text;
        // DifferentDrive and ModifiedTime take no code argument; they must still carry 17 and 0.
        int code;
    } cases[] = {
        {"not exists, empty description", EStorage::NotExists(2, a, UnixPath(), L""),
         L"The state of the file on the storage is not as expected, sourcePath='a/b', "
         L"description='The resource does not exist: '",
         2},
        {"bare member", EStorage::AccessDenied(5, UnixPath(), UnixPath(), L""),
         L"Access denied to the resource on the storage", 5},
        {"both paths", EStorage::Exists(183, a, b, L"x"),
         L"The state of the file on the storage is not as expected, sourcePath='a/b', destPath='c', "
         L"description='The resource already exists: x'",
         183},
        {"file not open has no destination", EStorage::FileNotOpen(6, a, L"d"),
         L"The file has not been opened, sourcePath='a/b', description='d'", 6},
        {"different drive", EStorage::DifferentDrive(),
         L"The move request failed because the files are on different volumes", 17},
        {"timed out", EStorage::TimedOut(0), L"The storage device timed out waiting for the action to complete", 0},
        {"modified time", EStorage::ModifiedTime(a, UnixPath(), L"later"),
         L"The state of the file on the storage is not as expected, sourcePath='a/b', "
         L"description='Modified times differ: later'",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.code, c.code);
    }
}

TEST(StorageErrors, FamilyRelationsSurviveStamping)
{
    // Catching by the base type shows that ModifiedTime is an InvalidState and that KOVI_THROW
    // throws the error with its own type, not a plain base copy.
    try {
        KOVI_THROW(EStorage::ModifiedTime(UnixPath(L"x"), UnixPath(), L"d"));
    } catch (const EStorage::InvalidState& e) {
        // A line above 0 shows that the macro recorded where the error was thrown.
        EXPECT_GT(e.line, 0);
        EXPECT_NE(e.message().find(L"sourcePath='x'"), std::wstring::npos);
    }
    // Handlers are tried in order, so AccessDenied must stand before its base Exception; otherwise
    // the base would take the error and the test could not tell the two apart.
    try {
        throw EStorage::PaymentRequired(402, UnixPath(), UnixPath(), L"");
    } catch (const EStorage::AccessDenied&) {
        ADD_FAILURE() << "PaymentRequired is no AccessDenied";
    } catch (const EStorage::Exception& e) {
        EXPECT_EQ(e.code, 402);
    }
}

TEST(FileProps, NormalizesTimesAndKnowsPlaceholders)
{
    Storage::FileProps empty;
    // With no time to copy from, normalizing must still produce a real time, the same one in all
    // three fields.
    empty.normalizeTimes();
    EXPECT_FALSE(empty.created.isNull());
    EXPECT_EQ(empty.created, empty.modified);
    EXPECT_EQ(empty.accessed, empty.modified);

    const Timestamp t = Timestamp::fromUInt64(130000000000000000ull);
    Storage::FileProps onlyModified;
    // Setting only the modified time also fills the created and accessed times that were null.
    onlyModified.setModified(t);
    EXPECT_EQ(onlyModified.created, t);
    EXPECT_EQ(onlyModified.accessed, t);

    Storage::FileProps placeholder;
    // This particular modified time marks a file as a placeholder. It stays stored, but the
    // getters report null for it. Once the record is a directory the mark no longer counts, and
    // getModified returns the stored value.
    placeholder.setModified(KoviUtils::Time19700102);
    EXPECT_TRUE(placeholder.isPlaceholder());
    EXPECT_TRUE(placeholder.getModified().isNull());
    EXPECT_TRUE(placeholder.getCreated().isNull());
    placeholder.directory = true;
    EXPECT_FALSE(placeholder.isPlaceholder());
    EXPECT_EQ(placeholder.getModified(), KoviUtils::Time19700102);
}

TEST(Listing, NamesDifferingOnlyInCaseAreOneEntry)
{
    Storage::Listing listing;
    // The second spelling finds the existing entry: the key keeps the first spelling, Readme.TXT,
    // while the size becomes 2.
    listing[L"Readme.TXT"].size = 1;
    listing[L"readme.txt"].size = 2;
    // Letters outside ASCII must fold as well, so four assignments leave two entries.
    listing[L"\u00C9t\u00E9"].size = 3;
    listing[L"\u00E9T\u00C9"].size = 4;
    EXPECT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing.begin()->first, L"Readme.TXT");
    EXPECT_EQ(listing.begin()->second.size, 2u);
}

// A storage in memory: enough to drive the interface's own bodies.
class MemoryStorage : public Storage {
public:
    Timestamp GetCurrentTime() override { return Timestamp::now(); }
    std::wstring ToStoragePath(const UnixPath& path) override { return path.string(); }
    FileProps GetFileProps(const UnixPath&) override { return {}; }
    // Gives the same entries whatever folder is asked for; the caller has to join the folder's
    // path to the names.
    void GetFileProps(const UnixPath&, Listing& listing) override { listing = entries; }
    void SetFileTimes(const UnixPath&, const Timestamp&, const Timestamp&) override {}
    void SetFileAttributesW(const UnixPath&, bool, bool, bool) override {}
    void Touch(const UnixPath&) override {}
    bool FileObjectExists(const UnixPath&) override { return true; }
    // An override hides the base overloads of the same name, so the using declaration below is
    // needed to reach the one that takes a FileProps.
    void CreateDirectoryW(const UnixPath& path, const Timestamp&) override { created.push_back(path.string()); }
    using Storage::CreateDirectoryW;
    void DeleteFileObject(const UnixPath& path, const Timestamp&) override
    {
        // Compares the last path component only, and throws before recording, so a refused path
        // does not appear in `deleted`.
        if (path.leaf() == failing)
            throw EStorage::AccessDenied(5, path, UnixPath(), L"");
        deleted.push_back(path.string());
    }
    void MoveFileObject(const UnixPath&, const UnixPath&, bool, const Timestamp&, const Timestamp&) override {}
    boost::shared_ptr<File> OpenFileObject(const UnixPath&, DWORD, DWORD, DWORD, Sync::PosixReadOnly,
                                           const Timestamp&, const Timestamp&) override
    {
        return nullptr;
    }

    Listing entries;
    std::wstring failing;
    std::vector<std::wstring> deleted;
    std::vector<std::wstring> created;
};

TEST(StorageBase, DeleteFolderContentsStopsAtTheFirstFailure)
{
    auto storage = boost::make_shared<MemoryStorage>();
    storage->DeleteFolderContents(UnixPath(L"empty"));
    EXPECT_TRUE(storage->deleted.empty());

    // The listing is walked in key order: a is deleted, b raises, and c is not tried. The error
    // must reach the caller unchanged.
    storage->entries[L"a"] = {};
    storage->entries[L"b"] = {};
    storage->entries[L"c"] = {};
    storage->failing = L"b";
    EXPECT_THROW(storage->DeleteFolderContents(UnixPath(L"dir")), EStorage::AccessDenied);
    EXPECT_EQ(storage->deleted, std::vector<std::wstring>{L"dir/a"});
}

TEST(StorageBase, CreateDirectoryWithRecordLeavesTheRecordAlone)
{
    auto storage = boost::make_shared<MemoryStorage>();
    Storage::FileProps props;
    // Marker values: the overload with a record must create the directory through the two-argument
    // override and leave these fields as they are.
    props.size = 77;
    props.id = L"keep";
    storage->CreateDirectoryW(UnixPath(L"x"), Timestamp(), props);
    EXPECT_EQ(storage->created, std::vector<std::wstring>{L"x"});
    EXPECT_EQ(props.size, 77u);
    EXPECT_EQ(props.id, L"keep");
}

// A file in memory: enough to drive the interface's own bodies.
class MemoryFile : public Storage::File {
public:
    // Only the disposition varies between tests; the other arguments are fixed because no override
    // here looks at them.
    explicit MemoryFile(DWORD disposition)
        : File(UnixPath(L"f"), GENERIC_READ, 0, disposition, Sync::PosixReadOnlyNone, Timestamp(), Timestamp())
    {
    }
    void Reset(std::uint64_t offset) override { position = offset; }
    // Cuts the content at the position, or extends it with zero bytes when the position lies
    // beyond the end.
    void SetEof() override { content.resize(position); }
    std::uint64_t Offset() override { return position; }
    std::uint64_t Filesize() override { return content.size(); }
    void Open() override {}
    void Close() override {}
    using File::Read;
    using File::Write;
    std::uint64_t Write(boost::shared_ptr<const InputStream> stream) override
    {
        // Deliberately tiny, so that one write takes several reads: "hello world" arrives as 3, 3,
        // 3 and 2 bytes.
        char buffer[3];
        std::uint64_t total = 0;
        while (std::uint64_t n = InputStream::readInterruptible(stream, buffer, sizeof buffer)) {
            // Growing first guarantees that the replaced range exists; `replace` would throw for a
            // position beyond the end. Writing "there" at 6 ends at 11, the present size, so
            // nothing grows.
            if (content.size() < position + n)
                content.resize(position + n);
            content.replace(position, n, buffer, n);
            position += n;
            total += n;
        }
        return total;
    }
    boost::shared_ptr<const InputStream> Read(std::uint64_t length) override
    {
        // The inner minimum keeps the unsigned subtraction from wrapping. With 11 bytes of
        // content, position 6 and length 16 give 5, and position 20 gives 0.
        const auto n = std::min<std::uint64_t>(length, content.size() - std::min<std::uint64_t>(position, content.size()));
        return BufferStream::New(content.data() + position, n);
    }
    boost::shared_ptr<Storage> GetStorage() override { return nullptr; }
    boost::shared_ptr<const InputStream> RSyncSignature() override { throw Sync::ENotImplemented(); }
    boost::shared_ptr<const InputStream> RSyncDelta(boost::shared_ptr<const InputStream>) override
    {
        throw Sync::ENotImplemented();
    }
    void RSyncPatch(boost::shared_ptr<const InputStream>) override { throw Sync::ENotImplemented(); }

    std::string content;
    std::uint64_t position = 0;
};

TEST(StorageFile, DispositionsTellWhatMayBeCreatedOrOpened)
{
    // CREATE_NEW is the only one that refuses an existing file; OPEN_EXISTING and
    // TRUNCATE_EXISTING are the two that need one.
    struct Case {
        DWORD disposition;
        bool create;
        bool openExisting;
    } cases[] = {{CREATE_NEW, true, false},
                 {CREATE_ALWAYS, true, true},
                 {OPEN_EXISTING, false, true},
                 {OPEN_ALWAYS, true, true},
                 {TRUNCATE_EXISTING, false, true}};
    for (const auto& c : cases) {
        auto file = boost::make_shared<MemoryFile>(c.disposition);
        EXPECT_EQ(file->CanCreate(), c.create) << c.disposition;
        EXPECT_EQ(file->CanOpenExisting(), c.openExisting) << c.disposition;
    }
}

TEST(StorageFile, BufferReadAndWriteAtAnOffset)
{
    auto file = boost::make_shared<MemoryFile>(OPEN_ALWAYS);
    EXPECT_EQ(file->Write(0, 11, "hello world"), 11u);
    // The offset overloads belong to the base class; the offset has to arrive through Reset, since
    // the stream versions work from `position`.
    EXPECT_EQ(file->Write(6, 5, "there"), 5u);
    char buffer[16] = {};
    // Asking for more than is left gives a short count, not an error; reading past the end gives
    // 0.
    EXPECT_EQ(file->Read(6, 16, buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "there");
    EXPECT_EQ(file->Read(20, 4, buffer), 0u);
    // A file without concurrent support hands out itself, so callers must ask isConcurrent before
    // they rely on a separate handle.
    EXPECT_EQ(file->Concurrent(), file);
    EXPECT_FALSE(file->isConcurrent());
    EXPECT_THROW(file->RSyncSignature(), Sync::ENotImplemented);
    EXPECT_STREQ(Sync::ENotImplemented().what(), "Not Implemented");
}

} // namespace
