#pragma once
// One leveled log per process: a UTF-16LE file with a byte-order mark, one entry a line
// "[<local time>] [<level letter>] <message>\r\n", switched to the next numbered file above a
// fixed size so that at most the current and the previous file of a run remain. Each write opens
// and closes the file, so other programs may read or delete it while the process runs.

#include <boost/current_function.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "KoviUtility/Format.h"
#include "KoviUtility/KoviException.h"

namespace KoviUtils {

// Levels: 0 information ('-'), 1 warning ('W'), 2 error ('E'); any other prints '?'.
constexpr int LogInfo = 0;
constexpr int LogWarning = 1;
constexpr int LogError = 2;

class Logger {
public:
    // A file larger than this is left behind at the next entry (10 MiB less 4,095 bytes).
    static constexpr std::uint64_t DefaultMaxFileSize = 10481665;

    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger() = default;

    virtual void setLevel(int level);
    int level() const;
    virtual std::wstring getFileName() const;
    // pattern holds one "%s": the current file is the pattern without it, numbered files have
    // ".<n>" in its place, and the previous file starts as the current name plus "_tmp". A
    // pattern without "%s" is refused and the names stay as they were. The counter is kept.
    virtual void setFileName(const std::wstring& pattern);
    // Characters of a formatted message, the terminator of the original buffer included.
    virtual int maxMessageLength() const;

    // Formats the message (cut to maxMessageLength() - 1 characters) and writes it at the level
    // when the level is at or above the threshold.
    template <class... Args>
    void log(int level, std::wstring_view format, const Args&... args)
    {
        if (level < this->level())
            return;
        logMessage(level, formatText(static_cast<std::size_t>(maxMessageLength() - 1), format, args...));
    }

    // Writes an already formatted message: switches files when the current one is full, starts a
    // new file with the byte-order mark, appends the text. This logger adds no time or letter.
    virtual void logMessage(int level, const std::wstring& message);

    // Appends the text as it stands to the current file: no threshold, time, letter or line end.
    virtual void write(const std::wstring& text);

    // Appends the text's UTF-16LE bytes to the file, creating it when missing. Failures are
    // ignored: an entry that cannot be written is lost.
    virtual void writeToFile(const std::wstring& fileName, const std::wstring& text);

    void setMaxFileSize(std::uint64_t bytes);

protected:
    void rotateIfFull();

    mutable boost::recursive_mutex lock_;

private:
    std::wstring currentFileName_;
    std::wstring previousFileName_;
    // The numbered names are the prefix, '.', the counter and the suffix: built by concatenation,
    // never through a printf format, so a '%' in a folder name stays a character.
    std::wstring rotationPrefix_;
    std::wstring rotationSuffix_;
    int counter_ = 0;
    std::atomic<int> threshold_{0};
    std::atomic<std::uint64_t> maxFileSize_{DefaultMaxFileSize};
};

// The process-wide logger: entries carry the local time and the level letter, and every text
// that reaches the file is also passed to the debugger output.
class DebugLogger : public Logger {
public:
    static DebugLogger& instance();

    void logMessage(int level, const std::wstring& message) override;
    void writeToFile(const std::wstring& fileName, const std::wstring& text) override;

private:
    DebugLogger() = default;
};

// A call site of the log: the logger, the function signature, the source file and the line.
// A site without a logger only records where an error is raised and never logs.
class LogSite {
public:
    LogSite(Logger* logger, std::string function, std::string file, int line);
    LogSite(std::string function, std::string file, int line);
    LogSite(Logger* logger, const CodeLocation& at);

    // Formats the message and logs it with the site; never throws but thread interruption.
    template <class... Args>
    void log(int level, std::wstring_view format, const Args&... args) const
    {
        if (!logger)
            return;
        try {
            logSiteMessage(level, formatText(static_cast<std::size_t>(logger->maxMessageLength() - 1), format, args...));
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (...) {
        }
    }

    Logger* logger = nullptr;
    std::string function;
    std::string file;
    int line = 0;

private:
    void logSiteMessage(int level, const std::wstring& message) const;
};

// The full log file pattern (one "%s") for the folders and base name; creates the log folder.
std::wstring GetLogFilePattern(const std::wstring& companyFolder, const std::wstring& productFolder,
                               const std::wstring& baseName);

// Sets the threshold and the file names, then writes the session header.
void StartLogSession(Logger& logger, int level, const std::wstring& companyFolder,
                     const std::wstring& productFolder, const std::wstring& baseName);

} // namespace KoviUtils

// A site of the process-wide logger at this line.
#define KOVI_LOG_SITE ::KoviUtils::LogSite(&::KoviUtils::DebugLogger::instance(), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
#define KOVI_LOG(level, ...) KOVI_LOG_SITE.log((level), __VA_ARGS__)
