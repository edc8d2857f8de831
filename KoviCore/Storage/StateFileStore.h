#pragma once
// The two state files on disk: writing them, putting them in place safely, and choosing which
// pair to read.
//
// Saving writes each file completely as "<file>.temp" and syncs it. Then:
//   1. when both current files exist, each is kept as "<file>.last" (a hard link, or a copy where
//      the file system has none), so the ".last" pair is the previous state, complete;
//   2. the current remote file is removed;
//   3. "state.local.temp" is renamed over "state.local", then "state.remote.temp" over
//      "state.remote" (each rename atomic and written through, with its folder synced).
// From step 2 until the last rename the current pair is incomplete, and the loader reads the
// ".last" pair instead. So a crash or a failed call at any point leaves a consistent pair to
// load, never a new local file beside an old remote file, whose record numbers would pair the
// States of different Files. Every call is checked: a failure throws and the later steps are not
// taken.
//
// Loading reads the current pair when both files exist; otherwise the ".last" pair when either of
// its files exists; otherwise what exists of the current pair. A missing file reads as empty.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KoviUtility/Path.h"
#include "Platform/Win32/Handle.h"

namespace Sync::StateFileStore {

std::wstring tempPath(const KoviUtils::WindowsPath& file);
std::wstring lastPath(const KoviUtils::WindowsPath& file);

struct Pair {
    std::wstring local;
    std::wstring remote;
};

// The files the loader reads (the rules at the top).
Pair pairToLoad(const KoviUtils::WindowsPath& local, const KoviUtils::WindowsPath& remote);

// Steps 1 to 3 above, once both ".temp" files are complete. Throws a KoviException naming the
// call that failed, with its Win32 code.
void putInPlace(const KoviUtils::WindowsPath& local, const KoviUtils::WindowsPath& remote);

// A new file written front to back through a large buffer. Nothing reaches the disk durably
// before finish(), which flushes, syncs and closes; a file abandoned before that is closed by the
// destructor and left as it is.
class OutputFile {
public:
    // Creates or truncates the file. Throws a KoviException when it cannot be opened.
    explicit OutputFile(std::wstring path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The buffer to append to; write() hands it to the file once it is large.
    std::string& buffer() { return buffer_; }
    // False once a write has failed; the failed bytes are lost.
    bool write();
    bool finish();
    const std::wstring& path() const { return path_; }
    std::uint32_t lastError() const { return error_; }

private:
    bool flush();

    std::wstring path_;
    HANDLE handle_;
    std::string buffer_;
    std::uint32_t error_ = 0;
};

// A file's bytes, read whole.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;

    std::string_view view() const { return std::string_view(data.get(), size); }
};

// Reads the file whole, in parts on up to `threads` threads through one handle (positioned reads,
// so the parts are of one and the same file): the bytes up to the first part that could not be
// read in full. A file that cannot be opened reads as empty.
FileBytes readWhole(const std::wstring& path, unsigned threads);

// Tests: makes chosen file calls fail. The hook sees each call's name ("WriteFile",
// "CreateHardLinkW", "CopyFile", "DeleteFileW", "MoveFileExW") and the path it creates or
// changes; when it returns true the call fails with ERROR_ACCESS_DENIED without being made. An
// empty hook, the default, fails nothing. Process-wide.
using FailureHook = std::function<bool(std::wstring_view call, const std::wstring& path)>;
void setFailureHook(FailureHook hook);

// Tests: with false, the loader places every State by a live move (restore, path, restore), the
// way the quick placement of new Files must match. True by default. Process-wide.
void setQuickPlacement(bool enabled);

// Tests: how many threads a load of a fresh list uses; 1 reads one record after the other. 0, the
// default, chooses by the number of records and processors. Process-wide.
void setLoadThreads(unsigned threads);

} // namespace Sync::StateFileStore
