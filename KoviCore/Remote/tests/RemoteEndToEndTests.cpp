// A tree of files and folders driven through the remote storage alone against the reference
// storage service, with the service's own copy compared byte for byte after every step.

#include "KoviCore/Remote/RemoteFile.h"

#include "KoviCore/Remote/RsyncStreams.h"
#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"
#include "Tools/StorageServer/tests/TestServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using StorageServer::Testing::TestServer;
using Sync::RemoteStorage;
using StreamPtr = boost::shared_ptr<const InputStream>;

// Each byte is the low eight bits of one draw. The generator comes by reference, so each call
// moves the shared sequence on: adding or reordering a call changes every size, content and pick
// that follows.
std::string randomBytes(std::size_t size, std::mt19937& generator)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// The model keeps its paths as UTF-8 strings, the storage takes wide ones.
UnixPath storagePath(const std::string& path)
{
    return UnixPath(Platform::Utf8ToWide(path));
}

// "d0/s1/f2.bin" gives "d0/s1". A name without a slash gives the empty string, which is how
// expectListingsHold() names the root.
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash rfind() returns npos, and npos + 1 wraps to 0, so a top-level name comes back
// whole.
std::string nameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Strictly below: "d1/s0" is below "d1", but "d1" is not, and neither is "d10/x", since the
// character after the prefix must be a slash. The size check comes first so that the index is in
// range.
bool isBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// What the tree should hold: folders and files by storage path ("d03/s1/f0042.bin").
struct Tree {
    std::set<std::string> folders;
    // Path to whole content. Iteration is in path order, which fixes the order of the random draws
    // made while walking the files.
    std::map<std::string, std::string> files;

    bool operator==(const Tree&) const = default;
};

// Reads the whole folder into the model's form: paths relative to the root, with forward slashes,
// so that they compare directly with the model's keys.
Tree onDisk(const std::filesystem::path& root)
{
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = std::filesystem::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            tree.folders.insert(path);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            tree.files[path] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

struct RemoteEndToEndTest : ::testing::Test {
    RemoteEndToEndTest()
        : server([](StorageServer::ServerConfig& config) { config.errorReportArea = false; }),
          storage(RemoteStorage::New(Platform::Utf8ToWide(server.url()), Platform::Utf8ToWide(TestServer::alice.name),
                                     Platform::Utf8ToWide(TestServer::alice.password), L"client-1"))
    {
    }

    // The expected modification time is left empty, so a file opened here starts without a time
    // condition of its own.
    boost::shared_ptr<Sync::Storage::File> open(const std::string& path, DWORD access, DWORD disposition,
                                                Timestamp newModified = {})
    {
        return storage->OpenFileObject(storagePath(path), access, FILE_SHARE_READ, disposition,
                                       Sync::PosixReadOnlyNone, newModified, {});
    }

    // Stops the test at the first step after which the service's tree differs from the model.
    void expectServiceHolds(const char* step)
    {
        SCOPED_TRACE(step);
        const Tree actual = onDisk(server.treeOf(TestServer::alice));
        ASSERT_EQ(actual.folders, model.folders);
        ASSERT_EQ(actual.files.size(), model.files.size());
        // The folder sets and the file counts already agree, so finding each model file on disk
        // also shows that the disk holds no extra ones.
        for (const auto& [path, content] : model.files) {
            const auto found = actual.files.find(path);
            ASSERT_TRUE(found != actual.files.end()) << path << " missing";
            // Compared inside ASSERT_TRUE so that a mismatch prints the path and not hundreds of
            // kilobytes of binary content.
            ASSERT_TRUE(found->second == content) << path << " differs";
        }
    }

    // Both trees listed folder by folder through PROPFIND agree with the model.
    void expectListingsHold()
    {
        std::set<std::string> folders = model.folders;
        // The root is listed too, although the model does not record it as a folder.
        folders.insert("");
        for (const std::string& folder : folders) {
            SCOPED_TRACE("listing of '" + folder + "'");
            Sync::Storage::Listing listing;
            storage->GetFileProps(storagePath(folder), listing);
            // Name to (is a folder, size). Folders count as size 0 on both sides, so the size a
            // listing reports for a folder plays no part. Only direct children are expected: for
            // "d0" that is "s0" but not "s0/f1.bin".
            std::map<std::string, std::pair<bool, std::uint64_t>> expected;
            for (const std::string& child : model.folders)
                if (parentOf(child) == folder)
                    expected[nameOf(child)] = {true, 0};
            for (const auto& [path, content] : model.files)
                if (parentOf(path) == folder)
                    expected[nameOf(path)] = {false, content.size()};
            std::map<std::string, std::pair<bool, std::uint64_t>> listed;
            for (const auto& [name, props] : listing)
                listed[Platform::WideToUtf8(name)] = {props.directory, props.directory ? 0 : props.size};
            ASSERT_EQ(listed, expected);
        }
    }

    // The server must stay declared before the storage: members are built in this order and the
    // storage's constructor needs the server's URL. They go in reverse, so the client is released
    // first.
    TestServer server;
    boost::shared_ptr<RemoteStorage> storage;
    Tree model;
    // A fixed seed makes sizes, contents, ranges and moves the same in every run, so a failure can
    // be repeated.
    std::mt19937 random{20261212};
};

TEST_F(RemoteEndToEndTest, TreeOfFilesThroughEveryOperation)
{
    const Timestamp created = Timestamp::now();

    // 50 folders: ten at the top with four below each.
    std::vector<std::string> folders;
    // A folder is listed before those below it, and they are created in this order, so a parent
    // exists by the time its children are made.
    for (int top = 0; top < 10; ++top) {
        folders.push_back("d" + std::to_string(top));
        for (int sub = 0; sub < 4; ++sub)
            folders.push_back("d" + std::to_string(top) + "/s" + std::to_string(sub));
    }
    for (const std::string& folder : folders) {
        Sync::Storage::FileProps props;
        storage->CreateDirectoryW(storagePath(folder), created, props);
        EXPECT_FALSE(props.id.empty());
        model.folders.insert(folder);
    }
    // 500 files, mostly small, every 25th large enough for rsync to matter; some empty.
    for (int i = 0; i < 500; ++i) {
        // There are 50 folders, so each gets ten files: f7, f57, f107 and so on all land in
        // folders[7], "d1/s1".
        const std::string path = folders[i % folders.size()] + "/f" + std::to_string(i) + ".bin";
        // Indexes divisible by 25 give 20 files of 200000 to 399999 bytes, 7, 57, 107 and so on
        // give ten empty ones, and the rest stay below 20000 bytes.
        const std::size_t size = i % 25 == 0 ? 200000 + random() % 200000 : i % 50 == 7 ? 0 : random() % 20000;
        const std::string content = randomBytes(size, random);
        open(path, FILE_ALL_ACCESS, CREATE_NEW, created)->Write(BufferStream::New(content.data(), content.size()));
        model.files[path] = content;
    }
    expectServiceHolds("created");
    expectListingsHold();

    // Random ranges, some running past the end.
    for (const auto& [path, content] : model.files) {
        SCOPED_TRACE(path);
        // An empty file is read at offset 0, as the remainder by a size of zero is undefined.
        const std::uint64_t offset = content.empty() ? 0 : random() % content.size();
        const std::uint64_t length = 1 + random() % 30000;
        std::string buffer(length, '\0');
        const std::uint64_t got = open(path, FILE_GENERIC_READ, OPEN_EXISTING)->Read(offset, length, buffer.data());
        // substr() stops at the end of the content just as the read should: at offset 90 of a
        // 100-byte file, a length of 5000 must give 10 bytes on both sides.
        ASSERT_EQ(buffer.substr(0, got), content.substr(offset, length));
    }

    // Changed in a few places locally, sent as rsync deltas against the service's copy.
    int updated = 0;
    for (auto& [path, content] : model.files) {
        // The counter moves only for files of at least 1000 bytes, because the size is tested
        // first. Of those, the first, fourth, seventh and so on are changed.
        if (content.size() < 1000 || updated++ % 3 != 0)
            continue;
        std::string changed = content;
        // The minimum size leaves room for the replaced bytes: at 1000 bytes they cover 333 to
        // 832. The length stays the same here; the insertion below then adds 100 bytes and shifts
        // what follows.
        changed.replace(changed.size() / 3, 500, randomBytes(500, random));
        changed.insert(changed.size() / 2, randomBytes(100, random));
        auto file = open(path, FILE_ALL_ACCESS, OPEN_EXISTING, Timestamp::now());
        // The signature comes from the service's old copy and the delta is worked out here, so
        // unchanged stretches need not be sent.
        StreamPtr delta =
            Sync::RsyncDeltaInputStream::New(BufferStream::New(changed.data(), changed.size()), file->RSyncSignature());
        file->RSyncPatch(delta);
        // The model changes only once the patch has gone through. Assigning to the value leaves
        // the map's iteration intact.
        content = changed;
    }
    expectServiceHolds("updated by rsync");

    // Moves: whole folders into other folders under new names, files across folders; the
    // resource ids travel with them.
    auto moveInModel = [&](const std::string& from, const std::string& to) {
        // New paths are gathered apart and added after the loop, so that an entry just moved is
        // not met again. Moving "d0/s3" to "d5/moved0" turns "d0/s3/f4.bin" into
        // "d5/moved0/f4.bin": the part after the old prefix keeps its slash, and for the folder
        // itself it is empty.
        std::set<std::string> folderMoves;
        for (auto it = model.folders.begin(); it != model.folders.end();)
            if (*it == from || isBelow(*it, from)) {
                folderMoves.insert(to + it->substr(from.size()));
                it = model.folders.erase(it);
            } else {
                ++it;
            }
        model.folders.insert(folderMoves.begin(), folderMoves.end());
        std::map<std::string, std::string> fileMoves;
        for (auto it = model.files.begin(); it != model.files.end();)
            if (it->first == from || isBelow(it->first, from)) {
                // The content is moved out before erase() destroys the entry that held it.
                fileMoves[to + it->first.substr(from.size())] = std::move(it->second);
                it = model.files.erase(it);
            } else {
                ++it;
            }
        model.files.merge(fileMoves);
    };
    // The list is complete before the first move. Files are picked from the tree as it stands now,
    // so a picked file in "d0/s3" is gone from its old path once that folder has moved, and its
    // turn is then skipped.
    std::vector<std::pair<std::string, std::string>> moves;
    for (int top = 0; top < 5; ++top)
        moves.emplace_back("d" + std::to_string(top) + "/s3", "d" + std::to_string(top + 5) + "/moved" + std::to_string(top));
    int fileMoves = 0;
    // Takes up to 50 files with a chance of one in eight each. Files already in the target folder
    // are left out, and the running number keeps the new names apart.
    for (const auto& [path, content] : model.files)
        if (fileMoves < 50 && path.rfind("d9/s0/", 0) != 0 && random() % 8 == 0)
            moves.emplace_back(path, "d9/s0/m" + std::to_string(fileMoves++) + "-" + nameOf(path));
    for (const auto& [from, to] : moves) {
        SCOPED_TRACE(from + " -> " + to);
        if (!model.folders.count(from) && !model.files.count(from))
            continue; // inside a folder moved earlier
        // The id has to be read first: after the move the old path no longer leads to the
        // resource.
        const std::wstring id = storage->GetFileProps(storagePath(from)).id;
        storage->MoveFileObject(storagePath(from), storagePath(to), false, Timestamp(), Timestamp());
        EXPECT_EQ(storage->GetFileProps(storagePath(to)).id, id);
        moveInModel(from, to);
    }
    expectServiceHolds("moved");
    expectListingsHold();

    // Deletions: every third file, then two whole subtrees, emptied from the bottom up as the
    // client does (a folder delete never takes its contents along).
    int counter = 0;
    for (auto it = model.files.begin(); it != model.files.end();) {
        // The counter runs over all files, so the first, fourth, seventh and so on go: 167 of 500.
        if (counter++ % 3 == 0) {
            storage->DeleteFileObject(storagePath(it->first), Timestamp());
            it = model.files.erase(it);
        } else {
            ++it;
        }
    }
    // By now "d6" also holds "moved1", which came from "d1/s3", so the second subtree includes a
    // folder that was moved with its files.
    for (const std::string top : {"d1", "d6"}) {
        for (auto it = model.files.begin(); it != model.files.end();) {
            if (isBelow(it->first, top)) {
                storage->DeleteFileObject(storagePath(it->first), Timestamp());
                it = model.files.erase(it);
            } else {
                ++it;
            }
        }
        // The files are gone but subfolders remain, and that alone must make the service refuse.
        // The model is left as it is, since nothing may have been deleted.
        EXPECT_THROW(storage->DeleteFileObject(storagePath(top), Timestamp()), Sync::EStorage::InvalidState);
        // The paths are copied because the loop below erases from model.folders. In sorted order a
        // folder comes before what lies in it, so walking backwards deletes children first:
        // "d6/s3" down to "d6/moved1", then "d6".
        std::vector<std::string> below;
        for (const std::string& folder : model.folders)
            if (folder == top || isBelow(folder, top))
                below.push_back(folder);
        for (auto it = below.rbegin(); it != below.rend(); ++it) {
            storage->DeleteFileObject(storagePath(*it), Timestamp());
            model.folders.erase(*it);
        }
    }
    expectServiceHolds("deleted");
    expectListingsHold();
}

} // namespace
