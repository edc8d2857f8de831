/*
 * Scans the argument text for known switch words. tokenStarts lists every position after a '-' or
 * '/', isWord tests for a whole word there, and ParseCommandLine walks that list once per group of
 * words, so a word's group counts before its position.
 */
#include "KoviCore/Service/CommandLine.h"

#include "Platform/Win32/Strings.h"

namespace KoviService {
namespace {

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// The token at `at` equals the word, ignoring case, and ends where the word ends.
bool isWord(const std::wstring& text, std::size_t at, const std::wstring& word)
{
    std::size_t i = 0;
    for (; i < word.size(); ++i) {
        if (at + i >= text.size() || Platform::FoldCase(text[at + i]) != Platform::FoldCase(word[i]))
            return false;
    }
    return at + i == text.size() || isBlank(text[at + i]);
}

// Where each token starts: after every '-' or '/'.
std::vector<std::size_t> tokenStarts(const std::wstring& text)
{
    std::vector<std::size_t> starts;
    // "--foreground" gives positions 1 and 2; the word matches only at 2, as position 1 holds the
    // second dash.
    for (std::size_t at = text.find_first_of(L"-/"); at != std::wstring::npos; at = text.find_first_of(L"-/", at + 1))
        starts.push_back(at + 1);
    return starts;
}

} // namespace

CommandLine ParseCommandLine(const std::wstring& arguments)
{
    CommandLine result;
    const std::vector<std::size_t> starts = tokenStarts(arguments);
    // Done in a pass of its own, before the passes that return early, so the flag is kept next to
    // any action.
    for (std::size_t at : starts) {
        if (isWord(arguments, at, L"foreground"))
            result.foreground = true;
    }
    for (std::size_t at : starts) {
        if (isWord(arguments, at, L"UnregServer")) {
            result.action = CommandAction::UnregServer;
            return result;
        }
        if (isWord(arguments, at, L"RegServer")) {
            result.action = CommandAction::RegServer;
            return result;
        }
    }
    // Reached only without a registration word: "-Service -RegServer" has already returned
    // RegServer.
    for (std::size_t at : starts) {
        if (isWord(arguments, at, L"Service")) {
            result.action = CommandAction::Service;
            return result;
        }
    }
    return result;
}

CommandLine ParseCommandLine(const std::vector<std::wstring>& arguments)
{
    std::wstring joined;
    // The blank ends each word; without it "-Service" followed by "x" would read as "Servicex" and
    // not match.
    for (const std::wstring& argument : arguments)
        joined += (joined.empty() ? L"" : L" ") + argument;
    return ParseCommandLine(joined);
}

} // namespace KoviService
