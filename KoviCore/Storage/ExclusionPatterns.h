#pragma once
// The name patterns that keep entries out of synchronisation. Each pattern is a regular
// expression (Perl syntax) that must match a whole entry name, ignoring letter case: ".*\.tmp"
// excludes every name ending in ".tmp", while "tmp" excludes only a name that is exactly "tmp".
//
// Not synchronised: the file list guards it with its own lock.

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace Sync {

class ExclusionPatterns {
public:
    ExclusionPatterns();
    ExclusionPatterns(const ExclusionPatterns&) = delete;
    ExclusionPatterns& operator=(const ExclusionPatterns&) = delete;
    ~ExclusionPatterns();

    // Adds each white-space separated word as a pattern. Patterns are never taken away, and a
    // word already present is not compiled twice. A word that is not a valid expression is
    // logged as a warning and skipped: one mistyped word in a machine setting must not leave the
    // other patterns, or the session, unset. Returns how many words were refused.
    std::size_t add(const std::wstring& words);

    // Whether a pattern matches the whole name. The empty name never matches.
    bool matches(const std::wstring& name) const;

    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }

private:
    struct Pattern;

    // By source text, so that adding the same setting again changes nothing.
    std::map<std::wstring, boost::shared_ptr<const Pattern>> patterns_;
};

} // namespace Sync
