// The state files "state.local" and "state.remote" loaded into a file list. The input is the
// local file's bytes, a NUL, and the remote file's bytes. Promise: a pair that loads saves to a
// pair that loads to the same Files, States and marks as the list holds after the save.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StateFileFormat.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviUtility/KoviException.h"
#include "fuzz/FuzzSupport.h"

namespace {

namespace Format = Sync::StateFileFormat;
namespace fs = std::filesystem;

// Set once in LLVMFuzzerInitialize and then shared by all runs, so each run writes its input over
// the same two paths.
boost::shared_ptr<Sync::LocalStorage> storage;
KoviUtils::WindowsPath localFile;
KoviUtils::WindowsPath remoteFile;

std::uint8_t triboolValue(boost::logic::tribool value)
{
    // Indeterminate has to be tested first: in a plain condition it counts as false and would come
    // out as 0, the same as a real false.
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

// Id and directory flag come from the File, the rest from the one State given, so a File needs two
// calls to be described in full.
Format::Record recordOf(const Sync::File& file, const Sync::FileState& state)
{
    const Sync::FileState::Record saved = state.record();
    Format::Record r;
    r.id = file.id();
    r.directory = file.isDirectory();
    // A state whose path cannot be worked out still gets a record. The fixed text stands in for
    // the path, so the other fields are still compared.
    try {
        r.path = state.path().string();
    } catch (const KoviException&) {
        r.path = L"<no place>";
    }
    r.nameChanged = saved.nameChanged;
    r.parentChanged = saved.parentChanged;
    r.modified = saved.modified.toUInt64();
    r.modifiedChanged = saved.modifiedChanged;
    r.deleted = saved.deleted.toUInt64();
    r.deletedChanged = saved.deletedChanged;
    r.created = saved.created.toUInt64();
    r.moved = saved.moved.toUInt64();
    r.size = saved.size;
    r.wantsCached = triboolValue(saved.wantsCached);
    r.serverReadOnly = saved.serverReadOnly;
    r.immutable = saved.immutable;
    r.readOnly = saved.readOnly;
    r.hidden = saved.hidden;
    r.archive = saved.archive;
    r.system = saved.system;
    r.excluded = saved.excluded;
    return r;
}

// One line per File with both States and its conflict and dirty marks, sorted.
std::vector<std::string> snapshotOf(const Sync::FileList& list)
{
    std::vector<std::string> lines;
    for (const auto& file : list.members()) {
        // Held until the end of the loop body, so the marks and both States are read under one
        // lock.
        const auto lock = file->readLock();
        std::string line = file->conflict() ? "conflict " : "";
        line += file->isDirty() ? "dirty " : "";
        for (const auto& state : {file->local(), file->remote()})
            Format::appendRecord(line, recordOf(*file, *state));
        lines.push_back(line);
    }
    // Sorting keeps the order of members() out of the comparison.
    std::sort(lines.begin(), lines.end());
    return lines;
}

void write(const KoviUtils::WindowsPath& path, const std::string& bytes)
{
    // The stream is a temporary, so it is flushed and closed when this statement ends, before load
    // opens the file.
    std::ofstream(fs::path(path.native()), std::ios::binary | std::ios::trunc) << bytes;
}

// Clears what an earlier run may have left at the last and temp paths, so that a run depends on
// its own input only.
void removeOthers(const KoviUtils::WindowsPath& path)
{
    std::error_code ignored;
    fs::remove(fs::path(Sync::StateFileStore::lastPath(path)), ignored);
    fs::remove(fs::path(Sync::StateFileStore::tempPath(path)), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::setUp();
    const fs::path root = Fuzz::scratch() / "store";
    fs::create_directories(root);
    storage = boost::make_shared<Sync::LocalStorage>(KoviUtils::WindowsPath(root.wstring()));
    localFile = storage->stateFilePath(L"state.local");
    remoteFile = storage->stateFilePath(L"state.remote");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Without a NUL, find gives npos and min turns it into the input's size. "ab\0cd" splits at 2
    // into "ab" and "cd"; "ab" also gives 2, but as its full length, so the remote file is empty.
    // Later NULs stay in the remote part.
    const std::size_t split = std::min(input.find('\0'), input.size());
    removeOthers(localFile);
    removeOthers(remoteFile);
    write(localFile, input.substr(0, split));
    // The test is needed because substr throws when its start lies beyond the end, as split + 1
    // would without a NUL.
    write(remoteFile, split < input.size() ? input.substr(split + 1) : std::string());

    auto list = Sync::FileList::New(storage, storage);
    try {
        list->load(localFile, remoteFile);
    } catch (const KoviException&) {
        return 0;
    }
    // From here on no exception is caught: once a pair has loaded, a failure to save it or load it
    // again ends the run as a finding.
    list->save(localFile, remoteFile);
    const std::vector<std::string> saved = snapshotOf(*list);

    auto again = Sync::FileList::New(storage, storage);
    again->load(localFile, remoteFile);
    const std::vector<std::string> loaded = snapshotOf(*again);
    if (loaded != saved) {
        std::fprintf(stderr, "saved %zu Files, loaded %zu\n", saved.size(), loaded.size());
        for (const auto* file : {&localFile, &remoteFile}) {
            std::ifstream in(fs::path(file->native()), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%ls as saved:\n%s\n", file->native().c_str(), bytes.c_str());
        }
        // Lines are paired by position up to the longer list, with "-" for the missing ones. One
        // File lost early shifts the lines after it, so they may print as differing too.
        for (std::size_t i = 0; i < std::max(saved.size(), loaded.size()); ++i) {
            const std::string a = i < saved.size() ? saved[i] : "-";
            const std::string b = i < loaded.size() ? loaded[i] : "-";
            if (a != b)
                std::fprintf(stderr, "saved:  %s\nloaded: %s\n", a.c_str(), b.c_str());
        }
        FUZZ_CHECK(false);
    }
    return 0;
}
