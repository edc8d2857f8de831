#include "KoviCore/Storage/ExclusionPatterns.h"

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include <locale>
#include <sstream>

#include "KoviUtility/Logger.h"
#include "Platform/Win32/Strings.h"

namespace Sync {

namespace {

// The stock traits fold case through the process's C++ locale, which is the classic one unless
// someone installs another, so "Ä" and "ä" would differ. Names are compared ignoring case the
// same way everywhere in the system, whatever locale the process runs under.
struct FoldingTraits : boost::regex_traits<wchar_t> {
    wchar_t translate_nocase(wchar_t c) const { return Platform::FoldCase(c); }
    wchar_t translate(wchar_t c) const { return c; }
    wchar_t translate(wchar_t c, bool icase) const { return icase ? Platform::FoldCase(c) : c; }
    wchar_t tolower(wchar_t c) const { return Platform::FoldCase(c); }
};

using Regex = boost::basic_regex<wchar_t, FoldingTraits>;

} // namespace

struct ExclusionPatterns::Pattern {
    explicit Pattern(const std::wstring& text)
        : regex(text, boost::regex_constants::perl | boost::regex_constants::icase)
    {
    }

    Regex regex;
};

ExclusionPatterns::ExclusionPatterns() = default;
ExclusionPatterns::~ExclusionPatterns() = default;

std::size_t ExclusionPatterns::add(const std::wstring& words)
{
    std::wistringstream in(words);
    // Words end at white space as the classic locale sees it, whatever the global locale says.
    in.imbue(std::locale::classic());
    std::size_t refused = 0;
    std::wstring word;
    while (in >> word) {
        if (patterns_.count(word))
            continue;
        try {
            patterns_.emplace(word, boost::make_shared<const Pattern>(word));
        } catch (const boost::regex_error& error) {
            ++refused;
            KOVI_LOG(1, L"Exclusion pattern '%s' ignored: %s", word, error.what());
        }
    }
    return refused;
}

bool ExclusionPatterns::matches(const std::wstring& name) const
{
    if (name.empty())
        return false;
    for (const auto& [text, pattern] : patterns_) {
        if (boost::regex_match(name, pattern->regex))
            return true;
    }
    return false;
}

} // namespace Sync
