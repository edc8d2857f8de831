/*
 * Appends log text to a size-limited file and marks entries with time, severity and place.
 * DebugLogger puts the time and a level letter before a message and cuts it to length; Logger then
 * drops what is below the threshold, moves to a new file when the current one is full, and appends
 * UTF-16LE bytes. File names and the rotation counter change under one recursive mutex.
 * StartLogSession belongs before ordinary messages, which until then go to the default file.
 */
#include "KoviUtility/Logger.h"

#include <boost/lexical_cast.hpp>

#include "KoviUtility/Timestamp.h"
#include "Platform/Debug/DebugOutput.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/Win32/Errors.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Strings.h"

#include <vector>

namespace KoviUtils {
namespace {

constexpr std::wstring_view Placeholder = L"%s";

bool fileExists(const std::wstring& name)
{
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

wchar_t levelLetter(int level)
{
    switch (level) {
    case LogInfo: return L'-';
    case LogWarning: return L'W';
    case LogError: return L'E';
    default: return L'?';
    }
}

std::wstring localTimeNow()
{
    return Timestamp::toLocalString(Timestamp::now().toSystemTime());
}

} // namespace

Logger::Logger()
{
    setFileName(L"default%s.log");
}

void Logger::setLevel(int level)
{
    threshold_ = level;
}

int Logger::level() const
{
    return threshold_;
}

std::wstring Logger::getFileName() const
{
    boost::recursive_mutex::scoped_lock guard(lock_);
    return currentFileName_;
}

void Logger::setFileName(const std::wstring& pattern)
{
    // The placeholder is the last "%s": a folder whose name happens to hold "%s" stays intact.
    const auto at = pattern.rfind(Placeholder);
    // A pattern without the placeholder is ignored, and the earlier names stay in force.
    if (at == std::wstring::npos)
        return;
    boost::recursive_mutex::scoped_lock guard(lock_);
    // "default%s.log" splits into "default" and ".log", so the current file is default.log. The
    // previous name, default.log_tmp, gives the first rotation something to test for, and counter_
    // is not reset.
    rotationPrefix_ = pattern.substr(0, at);
    rotationSuffix_ = pattern.substr(at + Placeholder.size());
    currentFileName_ = rotationPrefix_ + rotationSuffix_;
    previousFileName_ = currentFileName_ + L"_tmp";
}

int Logger::maxMessageLength() const
{
    return 4095;
}

void Logger::setMaxFileSize(std::uint64_t bytes)
{
    maxFileSize_ = bytes;
}

void Logger::logMessage(int level, const std::wstring& message)
{
    if (level < this->level())
        return;
    // One lock spans rotation, byte order mark and message, so another logMessage call cannot come
    // between them. It must be recursive, because rotateIfFull takes it again.
    boost::recursive_mutex::scoped_lock guard(lock_);
    rotateIfFull();
    // Tested after rotation, which may have switched to a name that has no file yet. The mark has
    // to be the first thing in a new file.
    if (!fileExists(currentFileName_))
        writeToFile(currentFileName_, std::wstring(1, L'\xFEFF'));
    writeToFile(currentFileName_, message);
}

void Logger::rotateIfFull()
{
    boost::recursive_mutex::scoped_lock guard(lock_);
    if (!fileExists(currentFileName_))
        return;
    HANDLE file = CreateFileW(currentFileName_.c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    CloseHandle(file);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        return;
    const std::uint64_t size = (static_cast<std::uint64_t>(high) << 32) | low;
    // The size is tested before a write, so a file can pass the limit by its last entry: with a
    // limit of 1000, a file of 990 bytes still takes 50 more, and only the next message rotates
    // it.
    if (size <= maxFileSize_)
        return;
    // The full file is left where it is as the previous one; the one before it goes.
    if (fileExists(previousFileName_))
        DeleteFileW(previousFileName_.c_str());
    // With counter_ at 0, default.log becomes the previous file and default.1.log the current one.
    // The next rotation deletes default.log and moves on to default.2.log, so one full file is
    // kept beside the current one.
    previousFileName_ = currentFileName_;
    ++counter_;
    currentFileName_ = rotationPrefix_ + L"." + std::to_wstring(counter_) + rotationSuffix_;
}

void Logger::write(const std::wstring& text)
{
    // Bypasses the threshold, rotation and byte order mark; the lock is held only while the name
    // is copied.
    writeToFile(getFileName(), text);
}

void Logger::writeToFile(const std::wstring& fileName, const std::wstring& text)
{
    HANDLE file = CreateFileW(fileName.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string bytes = Platform::WideToUtf16LE(text);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

DebugLogger& DebugLogger::instance()
{
    // Never destroyed: threads and static destructors may still log while the process exits.
    static DebugLogger* const logger = new DebugLogger;
    return *logger;
}

void DebugLogger::logMessage(int level, const std::wstring& message)
{
    if (level < this->level())
        return;
    std::wstring entry = L"[" + localTimeNow() + L"] [" + levelLetter(level) + L"] " + message;
    // An entry fits the formatting buffer of the base; an over-long one is cut before its line
    // end, so the next entry still starts on a line of its own.
    const auto limit = static_cast<std::size_t>(maxMessageLength() - 1) - 2;
    // The limit is 4095 - 1 - 2 = 4092 characters, prefix included; the line end brings the
    // longest entry to 4094.
    if (entry.size() > limit)
        entry.resize(limit);
    entry += L"\r\n";
    Logger::logMessage(level, entry);
}

void DebugLogger::writeToFile(const std::wstring& fileName, const std::wstring& text)
{
    Logger::writeToFile(fileName, text);
    // Reached even when the file could not be opened, so the debug output still gets the text.
    OutputDebugStringW(text.c_str());
}

LogSite::LogSite(Logger* logger, std::string function, std::string file, int line)
    : logger(logger), function(std::move(function)), file(std::move(file)), line(line)
{
}

LogSite::LogSite(std::string function, std::string file, int line)
    : LogSite(nullptr, std::move(function), std::move(file), line)
{
}

LogSite::LogSite(Logger* logger, const CodeLocation& at)
    : LogSite(logger, Platform::WideToUtf8(at.function), Platform::WideToUtf8(at.file), at.line)
{
}

void LogSite::logSiteMessage(int level, const std::wstring& message) const
{
    logger->log(level, L"in function '%s'\nfile '%s' line %d:\n    %s\n", function, file, line, message);
}

std::wstring GetLogFilePattern(const std::wstring& companyFolder, const std::wstring& productFolder,
                               const std::wstring& baseName)
{
    std::wstring folder = Platform::LogRootFolder();
    if (folder.empty()) {
        // No state folder to be had: the log goes beside the program.
        std::vector<wchar_t> module(4096);
        if (GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())) != 0) {
            std::wstring program(module.data());
            // Keeps the trailing slash. With no slash in the path, npos + 1 wraps to 0 and the
            // folder stays empty, which the next test turns into "/".
            folder = program.substr(0, program.rfind(L'/') + 1);
        }
    }
    if (folder.empty() || folder.back() != L'/')
        folder += L'/';
    const std::wstring path = folder + companyFolder + L"/" + productFolder + L"/logs/";
    // Creates missing parent folders too. The result is ignored: without the folder, writeToFile
    // fails to open its file and drops the text.
    SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    return path + baseName + L"%s" + L".log";
}

void StartLogSession(Logger& logger, int level, const std::wstring& companyFolder, const std::wstring& productFolder,
                     const std::wstring& baseName)
{
    // Level and file name are set first, so the header lands in the session's own file; being at
    // LogError, it is held to the new threshold like other messages.
    logger.setLevel(level);
    logger.setFileName(GetLogFilePattern(companyFolder, productFolder, baseName));
    // The header goes through the plain logger, without time and letter of its own.
    logger.Logger::logMessage(LogError,
                              formatText(static_cast<std::size_t>(logger.maxMessageLength() - 1),
                                         L"\r\n\r\n --- Log session started at %s, compile time : %s %s --- \r\n",
                                         localTimeNow(), std::string(__DATE__), std::string(__TIME__)));
}

} // namespace KoviUtils

void KoviException::log(const KoviUtils::LogSite& site) const
{
    try {
        // The function, file and line in the text are those stamped on the exception, while the
        // site passed in carries its own. message() is virtual, so a family's extra fields appear
        // unless the exception was sliced earlier.
        site.log(KoviUtils::LogError, L"in function '%s'\n    file '%s' line %d threadid %s :\n        error code %d: %s",
                 function, file, line, boost::lexical_cast<std::wstring>(thread), code, message());
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
    }
}
