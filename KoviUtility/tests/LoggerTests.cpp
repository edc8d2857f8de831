/*
 * Drives the logger through real files and reads the bytes back. An entry passes the level
 * threshold, gets its prefix, and is appended as UTF-16 to the current file, which is changed for
 * a numbered one once it has grown beyond the limit. Log sites add a source location in front of
 * the text, and exceptions logged through a site nest their own location below it. Tests on the
 * process-wide logger use a fixture that redirects it and restores it; the others create a logger
 * of their own. The last ones cover default names, name patterns and the start of a session.
 */
#include "KoviUtility/Guards.h"
#include "KoviUtility/Logger.h"

#include "Platform/Win32/Strings.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using KoviTest::TestFolder;

// The byte-order mark of UTF-16 with the low byte first.
const std::string Bom = "\xFF\xFE";

// Decodes the whole file, including the byte-order mark, which therefore sits at index 0 of the
// result. Text positions in the tests count from there.
std::wstring readLog(const fs::path& file)
{
    std::string bytes = KoviTest::readBytes(file);
    std::u16string units;
    // Each pair is joined low byte first, so 5B 00 becomes 0x005B, '['. The casts to unsigned char
    // stop bytes from 0x80 up being sign-extended into the high half, and the loop condition
    // leaves out an odd last byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return Platform::Utf16ToWide(units);
}

// Opening the stream creates the file or empties an existing one, and the inner scope closes it
// before the resize. The file then reads as zeros up to the given size, so the size limit can be
// reached without writing that much data.
void makeSparseFile(const fs::path& file, std::uintmax_t size)
{
    { std::ofstream create(file, std::ios::binary); }
    fs::resize_file(file, size);
}

// The process-wide logger pointed at a fresh folder, and put back afterwards.
class DebugLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logger().setFileName((folder.path() / "CoreLog%s.log").wstring());
        logger().setLevel(0);
    }
    // The logger outlives the test, so level, size limit and name are all put back, or the next
    // test would inherit them. This happens before the folder member is destroyed.
    void TearDown() override
    {
        logger().setLevel(0);
        logger().setMaxFileSize(KoviUtils::Logger::DefaultMaxFileSize);
        logger().setFileName(L"default%s.log");
    }
    static KoviUtils::DebugLogger& logger() { return KoviUtils::DebugLogger::instance(); }
    fs::path current() const { return folder.path() / "CoreLog.log"; }

    TestFolder folder;
};

TEST_F(DebugLoggerTest, EntriesCarryTimeAndLevelLetterAboveTheThreshold)
{
    // With the threshold at 1 an entry of level 0 is dropped before any file is touched, so the
    // file does not exist yet.
    logger().setLevel(1);
    logger().log(0, L"dropped %d", 0);
    EXPECT_FALSE(fs::exists(current()));

    logger().log(1, L"warned %d", 1);
    logger().write(L"raw text");
    // A threshold of -1 lets an entry of level -1 through, which shows that levels outside the
    // known range are still written, with '?' as their letter.
    logger().setLevel(-1);
    logger().log(3, L"three");
    logger().log(-1, L"minus one");

    const std::wstring text = readLog(current());
    ASSERT_EQ(KoviTest::readBytes(current()).substr(0, 2), Bom);
    // One byte-order mark: only the entry that created the file wrote it.
    EXPECT_EQ(text.find(L'\xFEFF', 1), std::wstring::npos);
    // write() adds neither prefix nor line end, so the '[' of the next entry follows "raw text"
    // directly.
    EXPECT_NE(text.find(L"] [W] warned 1\r\nraw text["), std::wstring::npos) << Platform::WideToUtf8(text);
    EXPECT_NE(text.find(L"] [?] three\r\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"] [?] minus one\r\n"), std::wstring::npos);
    EXPECT_EQ(text.find(L"dropped"), std::wstring::npos);
    // Index 0 holds the byte-order mark, so the first entry starts at 1.
    EXPECT_EQ(text[1], L'[');
}

TEST_F(DebugLoggerTest, CharactersOutsideTheBasicPlaneBecomeSurrogatePairs)
{
    logger().log(2, L"%s", std::wstring(L"\U0001F600"));
    const std::string bytes = KoviTest::readBytes(current());
    // U+1F600 less 0x10000 is 0xF600, which splits into the units D83D and DE00, stored as 3D D8
    // 00 DE. The explicit length 4 is needed because the third byte is zero and would end a C
    // string early.
    EXPECT_NE(bytes.find(std::string("\x3D\xD8\x00\xDE", 4)), std::string::npos);
}

TEST_F(DebugLoggerTest, SwitchesFilesAboveTheSizeAndKeepsTwo)
{
    // Exactly at the limit the file stays; one byte more and the next entry goes to CoreLog.1.log.
    makeSparseFile(current(), KoviUtils::Logger::DefaultMaxFileSize);
    logger().log(0, L"still here");
    EXPECT_EQ(logger().getFileName(), current().wstring());

    makeSparseFile(current(), KoviUtils::Logger::DefaultMaxFileSize + 1);
    logger().log(0, L"first numbered");
    EXPECT_EQ(logger().getFileName(), (folder.path() / "CoreLog.1.log").wstring());
    EXPECT_TRUE(fs::exists(current()));
    EXPECT_EQ(KoviTest::readBytes(folder.path() / "CoreLog.1.log").substr(0, 2), Bom);

    // Overfilling the numbered file forces a second switch. CoreLog.2.log is started, CoreLog.log
    // is deleted and CoreLog.1.log stays, so the two newest files remain.
    makeSparseFile(folder.path() / "CoreLog.1.log", KoviUtils::Logger::DefaultMaxFileSize + 1);
    logger().log(0, L"second numbered");
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_TRUE(fs::exists(folder.path() / "CoreLog.1.log"));
    EXPECT_NE(readLog(folder.path() / "CoreLog.2.log").find(L"second numbered"), std::wstring::npos);
}

TEST_F(DebugLoggerTest, OverLongMessagesAreCutAndKeepTheirLineEnd)
{
    logger().log(2, L"%s", std::wstring(10000, L'x'));
    logger().log(2, L"next");
    const std::wstring text = readLog(current());
    const auto firstEnd = text.find(L"\r\n");
    ASSERT_NE(firstEnd, std::wstring::npos);
    // The left side is the length of everything up to the end of the first entry: one unit for the
    // byte-order mark and at most 4094 for the entry with its line end.
    EXPECT_LE(firstEnd + 2, 1u + 4094u);
    EXPECT_EQ(text.compare(firstEnd + 2, 1, L"["), 0);
}

TEST_F(DebugLoggerTest, SiteEntriesAndLoggedExceptions)
{
    KoviUtils::LogSite site(&logger(), "void f(int)", "f.cpp", 7);
    // The doubled percent sign in the format becomes one, while the "100%s" passed as an argument
    // is copied as text. The entry reads "50% done, 100%s".
    site.log(1, L"%d%% done, %s", 50, std::wstring(L"100%s"));

    boost::thread::id creator;
    KoviException error(L"");
    boost::thread t([&] {
        // Built on another thread so that the thread id in the log can be told apart from that of
        // the test thread, which does the logging.
        error = withLocation(KoviException(L"it failed", 5), "void g()", "g.cpp", 11);
        creator = boost::this_thread::get_id();
    });
    t.join();
    error.log(KoviUtils::LogSite(&logger(), "void h()", "h.cpp", 13));

    const std::wstring text = readLog(current());
    EXPECT_NE(text.find(L"] [W] in function 'void f(int)'\nfile 'f.cpp' line 7:\n    50% done, 100%s\n\r\n"),
              std::wstring::npos)
        << Platform::WideToUtf8(text);
    // The outer location is the site the exception was logged through. The exception's own
    // location, thread and code follow, indented one step further.
    const std::wstring expected = L"] [E] in function 'void h()'\nfile 'h.cpp' line 13:\n    in function 'void g()'\n"
                                  L"    file 'g.cpp' line 11 threadid " +
                                  boost::lexical_cast<std::wstring>(creator) +
                                  L" :\n        error code 5: it failed\n\r\n";
    EXPECT_NE(text.find(expected), std::wstring::npos) << Platform::WideToUtf8(text);
}

TEST_F(DebugLoggerTest, BoundaryGuardLogsOnceWithTheGuardsSite)
{
    // A thrown int carries no location, so the guard's place is used both for the conversion and
    // for the log site. That is why body() appears twice in the single entry.
    KoviUtils::runGuarded(KoviUtils::CodeLocation("void body()", "body.cpp", 21), [] { throw 3; });
    const std::wstring text = readLog(current());
    EXPECT_NE(text.find(L"in function 'void body()'\nfile 'body.cpp' line 21:\n    in function 'void body()'\n"
                        L"    file 'body.cpp' line 21 threadid "),
              std::wstring::npos)
        << Platform::WideToUtf8(text);
    EXPECT_NE(text.find(L"error code 0: Unexpected and unknown error, it is possible a logical error\n"), std::wstring::npos);
    // The first and last match are at the same position only if the text holds no second error
    // entry.
    EXPECT_EQ(text.find(L"[E]"), text.rfind(L"[E]"));
}

TEST(LogSite, InterruptionReachesTheCallerOtherFailuresDoNot)
{
    // Replaces the file write with a failure of the chosen kind, so no disk is involved and the
    // test sees only what the log calls let through. Logging must not add a new error to the code
    // that logs, but an interruption has to reach the thread it is meant for.
    struct FailingLogger : KoviUtils::Logger {
        void writeToFile(const std::wstring&, const std::wstring&) override
        {
            if (interrupt)
                throw boost::thread_interrupted();
            throw std::runtime_error("disk gone");
        }
        bool interrupt = false;
    } failing;
    KoviUtils::LogSite site(&failing, "f", "f.cpp", 1);
    EXPECT_NO_THROW(site.log(2, L"x"));
    EXPECT_NO_THROW(KoviException(L"e").log(site));
    failing.interrupt = true;
    EXPECT_THROW(site.log(2, L"x"), boost::thread_interrupted);
    EXPECT_THROW(KoviException(L"e").log(site), boost::thread_interrupted);
    // A site without a logger records a place and writes nothing.
    EXPECT_NO_THROW(KoviUtils::LogSite("f", "f.cpp", 1).log(2, L"nothing"));
}

TEST(Logger, WritesToDefaultFilesInTheWorkingFolderBeforeASessionStarts)
{
    TestFolder folder;
    // The working folder belongs to the whole process, so it is kept here and restored below
    // before the files are checked through their full paths.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    {
        KoviUtils::Logger logger;
        EXPECT_EQ(logger.getFileName(), L"default.log");
        // Any first entry takes more than 4 bytes, so the second one already goes to the numbered
        // file.
        logger.setMaxFileSize(4);
        logger.log(0, L"one");
        logger.log(0, L"two");
        EXPECT_EQ(logger.getFileName(), L"default.1.log");
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(folder.path() / "default.log"));
    EXPECT_TRUE(fs::exists(folder.path() / "default.1.log"));
}

TEST(Logger, FileNamesAreBuiltWithoutFormatting)
{
    TestFolder folder;
    // A folder name full of printf directives. Only the %s of the file name is filled in; the one
    // inside the folder name has to come out as it went in.
    const fs::path odd = folder.path() / "100%d %s%n";
    fs::create_directories(odd);
    KoviUtils::Logger logger;
    logger.setFileName((odd / "CoreLog%s.log").wstring());
    EXPECT_EQ(logger.getFileName(), (odd / "CoreLog.log").wstring());
    logger.setMaxFileSize(1);
    logger.log(0, L"a");
    logger.log(0, L"b");
    EXPECT_EQ(logger.getFileName(), (odd / "CoreLog.1.log").wstring());
    EXPECT_TRUE(fs::exists(odd / "CoreLog.1.log"));

    // A pattern without its placeholder is refused.
    logger.setFileName(L"/nowhere/plain.log");
    EXPECT_EQ(logger.getFileName(), (odd / "CoreLog.1.log").wstring());
}

TEST(LogSession, StartsUnderTheSettingsRootWithAHeader)
{
    TestFolder folder;
    // The variable is needed only while the session starts. It is removed straight afterwards so
    // that later tests in this process do not see it.
    ASSERT_EQ(::setenv("KOVI_ROOT", folder.path().c_str(), 1), 0);
    KoviUtils::Logger logger;
    KoviUtils::StartLogSession(logger, 2, L"varqo", L"varqo", L"CoreLog");
    ::unsetenv("KOVI_ROOT");

    const fs::path log = folder.path() / "log/varqo/varqo/logs/CoreLog.log";
    EXPECT_EQ(logger.getFileName(), log.wstring());
    EXPECT_EQ(logger.level(), 2);
    const std::wstring text = readLog(log);
    // rfind with position 0 can match only at the start, so this is a test for the beginning of
    // the text: the byte-order mark, two empty lines and the header.
    EXPECT_EQ(text.rfind(L"\xFEFF\r\n\r\n --- Log session started at ", 0), 0u) << Platform::WideToUtf8(text);
    EXPECT_NE(text.find(L", compile time : "), std::wstring::npos);
    // The last seven characters are a space, three dashes, a space, CR and LF.
    EXPECT_EQ(text.substr(text.size() - 7), L" --- \r\n");
}

} // namespace
