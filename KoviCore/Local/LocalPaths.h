#pragma once
// Rules for local entry names and local path comparisons shared by the local storage, the
// folder-link storage and the directory watcher.

#include <string>

namespace Sync {

// Local paths are compared exactly on Linux: ext4 tells "a" from "A", so treating them as one
// folder would let a case-only difference overwrite a distinct file. Pass this wherever a local
// path comparison would otherwise ignore case (ComparePaths' caseSensitive argument).
constexpr bool LocalPathsCaseSensitive = true;

// True when a local entry name can be carried as one storage path element and held by the storage
// service: not "." or "..", no '/', '\', ':', '*', '?', '"', '<', '>', '|', NUL or other control
// character, no trailing dot or blank, and not a reserved device name ("CON", "nul.txt", "COM1"...).
// A name failing this would map onto a different remote path (the path model strips "x:" and
// turns '\' into '/'), so listings and the watcher skip it.
bool IsStorableName(const std::wstring& name);

// True when the name may be used as one element of a path below a storage folder without leaving
// it: not empty, "." or "..", and no separator, NUL or control character. Weaker than
// IsStorableName: storage paths of existing entries may still carry characters the service
// refuses, but never one that walks out of the folder.
bool IsSafePathElement(const std::wstring& name);

} // namespace Sync
