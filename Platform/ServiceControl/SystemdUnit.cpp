/*
 * Builds the text of a systemd unit from a service's settings, and derives unit names from service
 * names or command lines. ServiceUnitText splits the image path into words, refuses what the unit
 * cannot carry, then quotes each word so that systemd reads back the same characters. A name that
 * fails the check gives an empty string or false, not a repaired name.
 */
#include "Platform/ServiceControl/SystemdUnit.h"

#include "Platform/Win32/Strings.h"

#include <algorithm>
#include <cwctype>

namespace Platform {
namespace {

bool hasControlCharacter(const std::wstring& text)
{
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

std::wstring lowerCase(std::wstring text)
{
    for (wchar_t& c : text)
        c = FoldCase(c);
    return text;
}

// Plain ASCII letters, digits and "-_.:" only: no template '@', no escapes, nothing a shell or a
// path could read otherwise.
bool isUnitStem(const std::wstring& stem)
{
    if (stem.empty() || stem.size() > 200)
        return false;
    return std::all_of(stem.begin(), stem.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L'.' ||
               c == L':';
    });
}

std::string withoutSpecifiers(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    return escaped;
}

} // namespace

std::wstring UnitNameForService(const std::wstring& serviceName)
{
    // Folded before the check, which refuses capitals: "KoviCore" gives kovicore.service, "my app"
    // an empty string.
    const std::wstring stem = lowerCase(serviceName);
    return isUnitStem(stem) ? stem + L".service" : std::wstring();
}

std::wstring UnitNameForProgram(const std::wstring& imagePath)
{
    const std::vector<std::wstring> words = SplitCommandLine(imagePath);
    if (words.empty())
        return {};
    const std::wstring& program = words.front();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
    // whole.
    return UnitNameForService(program.substr(program.find_last_of(L"/\\") + 1));
}

bool HasUnitCounterpart(const std::wstring& serviceName)
{
    return lowerCase(serviceName) != L"rpcss";
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine)
{
    std::vector<std::wstring> words;
    std::wstring word;
    // Kept apart from word so that an empty quoted argument still counts: -n "" gives two words,
    // the second empty.
    bool inWord = false;
    bool quoted = false;
    for (wchar_t c : commandLine) {
        if (c == L'"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == L' ' || c == L'\t') && !quoted) {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::string QuoteForSystemd(const std::string& word, bool command)
{
    std::string quoted = "\"";
    // Each special character gets its escape in front: a$b%c becomes "a$$b%%c" in a command, but
    // keeps its single $ in Environment=, where systemd expands no variables.
    for (char c : word) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        else if (c == '$' && command)
            quoted += '$';
        quoted += c;
    }
    return quoted + "\"";
}

bool ServiceUnitText(const ServiceUnitConfig& config, std::string& text)
{
    // The checks come before the first write to text, so a false result leaves the caller's string
    // as it was.
    const std::vector<std::wstring> command = SplitCommandLine(config.imagePath);
    if (command.empty() || command.front().empty() || command.front().front() != L'/')
        return false;
    if (hasControlCharacter(config.displayName) || hasControlCharacter(config.imagePath) ||
        hasControlCharacter(config.settingsRoot))
        return false;
    for (const std::wstring& unit : config.dependencyUnits) {
        // 8 is the length of ".service"; testing the size first keeps the subtraction from
        // wrapping and leaves at least one character of name.
        if (unit.size() <= 8 || !isUnitStem(unit.substr(0, unit.size() - 8)) ||
            unit.compare(unit.size() - 8, 8, L".service") != 0)
            return false;
    }

    const std::string description = withoutSpecifiers(WideToUtf8(config.displayName));
    text = "# The " + description + " service, as its registration wrote it; the next registration\n"
           "# writes it again.\n"
           "[Unit]\n"
           "Description=" + description + "\n";
    for (const std::wstring& unit : config.dependencyUnits)
        text += "Requires=" + WideToUtf8(unit) + "\n";
    // Requires= alone sets no order; After= makes the start wait for the dependencies.
    for (const std::wstring& unit : config.dependencyUnits)
        text += "After=" + WideToUtf8(unit) + "\n";
    // With Type=notify the start counts as done only when READY=1 arrives, which NotifySocketSink
    // sends for a running status.
    text += "\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=";
    for (std::size_t i = 0; i < command.size(); ++i)
        text += (i ? " " : "") + QuoteForSystemd(WideToUtf8(command[i]), true);
    text += "\n";
    if (!config.settingsRoot.empty())
        text += "Environment=" + QuoteForSystemd("KOVI_ROOT=" + WideToUtf8(config.settingsRoot), false) + "\n";
    // Other start types get no [Install] section, so enabling the unit ties it to no target.
    if (config.startType == ServiceAutoStart)
        text += "\n[Install]\nWantedBy=multi-user.target\n";
    return true;
}

} // namespace Platform
