#include "KoviCore/Local/tests/LocalFileFixture.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "KoviCore/Storage/StorageErrors.h"
#include "Platform/tests/LeaseLook.h"

namespace {

using namespace KoviTest;
using KoviUtils::Timestamp;
namespace EStorage = Sync::EStorage;

const Timestamp T0 = utc(2019, 3, 4, 5, 6, 7);
const Timestamp T1 = utc(2021, 8, 9, 10, 11, 12);
const Timestamp Unfinished = KoviUtils::Time19700102;

class LocalFileTest : public LocalFileFixture {
protected:
    // The file "f" with "old content" (time T0), opened for a patch, and the delta that makes it
    // "new content".
    std::pair<boost::shared_ptr<LocalFile>, std::string> fileAndDeltaToNewContent()
    {
        makeFile(L"f", "old content", T0);
        makeFile(L"target", "new content");
        auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, T1, T0);
        const std::string signature = readAll(file->RSyncSignature());
        std::string delta = readAll(open(L"target", GENERIC_READ, OPEN_EXISTING)
                                        ->RSyncDelta(BufferStream::New(signature.data(), signature.size())));
        return {file, delta};
    }

    // The ways new content takes the place of "f"; a resumed download finds the first 70,000
    // bytes of the content in the placeholder.
    enum Replacement { Download, ResumedDownload, Patch };
    struct ReplacementCase {
        const char* name;
        Replacement replacement;
    };
    static constexpr ReplacementCase Replacements[] = {
        {"a download into a fresh placeholder", Download},
        {"a download resumed into a placeholder", ResumedDownload},
        {"a patch of a whole file", Patch},
    };
    static constexpr std::size_t ResumedSize = 70'000;
    // "f" opened for the replacement (for a patch, the delta to "new content").
    std::pair<boost::shared_ptr<LocalFile>, std::string> openForReplacement(Replacement replacement,
                                                                            const std::string& content)
    {
        if (replacement == Patch)
            return fileAndDeltaToNewContent();
        if (replacement == Download) {
            boost::shared_ptr<LocalFile> file = open(L"f", FILE_ALL_ACCESS, CREATE_NEW, Unfinished);
            file->Open();
            return {file, std::string()};
        }
        makeFile(L"f", content.substr(0, ResumedSize), Unfinished);
        boost::shared_ptr<LocalFile> file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, Unfinished, Unfinished);
        file->Reset(ResumedSize);
        return {file, std::string()};
    }
    // Runs the replacement, which a change of the file meanwhile refuses.
    void replaceExpectingRefusal(Replacement replacement, const boost::shared_ptr<LocalFile>& file,
                                 const std::string& delta, const std::string& content)
    {
        if (replacement == Patch) {
            EXPECT_THROW(file->RSyncPatch(BufferStream::New(delta.data(), delta.size())), EStorage::ModifiedTime);
            return;
        }
        file->SetNewModified(T1);
        const std::uint64_t from = replacement == Download ? 0 : ResumedSize;
        EXPECT_THROW(file->Write(ScriptedStream::New(content.substr(from), content.size() - from, 50'000)),
                     EStorage::ModifiedTime);
        file->Close();
    }
};

// --- Lazy open, creation and the new-time stamp ---

TEST_F(LocalFileTest, OpensOnFirstUseAndStampsOnlyAFileItCreated)
{
    // What the file's times are after the open.
    enum Times { NewTime, Now, Kept };
    struct Case {
        const char* name;
        bool exists;
        DWORD access;
        DWORD disposition;
        Timestamp newModified;
        Times times;
    };
    const Case cases[] = {
        {"create new, write attributes", false, FILE_ALL_ACCESS, CREATE_NEW, T1, NewTime},
        {"create always on a missing file", false, FILE_ALL_ACCESS, CREATE_ALWAYS, T1, NewTime},
        {"open always on a missing file", false, FILE_ALL_ACCESS, OPEN_ALWAYS, T1, NewTime},
        {"create new, no new time: stamped now", false, FILE_ALL_ACCESS, CREATE_NEW, Timestamp(), Now},
        {"create new without write attributes: as the system set them", false, GENERIC_READ | GENERIC_WRITE,
         CREATE_NEW, T1, Now},
        {"open always on an existing file", true, FILE_ALL_ACCESS, OPEN_ALWAYS, T1, Kept},
        {"create always on an existing file: truncated, not stamped", true, FILE_ALL_ACCESS, CREATE_ALWAYS, T1, Now},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        if (c.exists)
            makeFile(name, "old", T0);

        auto file = open(name, c.access, c.disposition, c.newModified);
        EXPECT_EQ(std::filesystem::exists(local(name)), c.exists) << "nothing opens before the first use";
        EXPECT_EQ(file->Offset(), 0u);
        EXPECT_EQ(file->GetCreationDisposition(), DWORD(OPEN_EXISTING));

        const Sync::Storage::FileProps props = storage->GetFileProps(name);
        switch (c.times) {
        case NewTime:
            EXPECT_EQ(props.modified, c.newModified);
            EXPECT_EQ(props.created, c.newModified);
            EXPECT_EQ(file->GetExpectedModified(), c.newModified);
            break;
        case Now:
            EXPECT_TRUE(isRecent(props.modified));
            break;
        case Kept:
            EXPECT_EQ(props.modified, T0);
            EXPECT_EQ(contents(name), "old");
            break;
        }
    }
}

// A local storage that runs a hook whenever it reads the clock: the stamp of a new file reads it
// right after the file was made.
class ClockHookedStorage : public Sync::LocalStorage {
public:
    using LocalStorage::LocalStorage;
    KoviUtils::Timestamp GetCurrentTime() override
    {
        if (beforeNow)
            beforeNow();
        return LocalStorage::GetCurrentTime();
    }
    std::function<void()> beforeNow;
};

// Another program may open a file the moment it is made and write into it, before its time is
// stamped. The stamp would pass the program's content off as the new file's own (a placeholder
// to fill, or content in step at the stamped time) and the writes that follow would go over it:
// the file is refused as written meanwhile and keeps the program's content and a time of now.
TEST_F(LocalFileTest, AFileWrittenBetweenItsCreationAndItsStampIsLeftToTheWriter)
{
    const auto hooked = boost::make_shared<ClockHookedStorage>(KoviUtils::WindowsPath(folder.wide()));
    storage = hooked;
    const std::string words = "the user's own words";
    bool wrote = false;
    hooked->beforeNow = [&] {
        if (!wrote && std::filesystem::exists(local(L"f"))) {
            makeFile(L"f", words);
            wrote = true;
        }
    };
    auto file = open(L"f", FILE_ALL_ACCESS, CREATE_NEW);

    EXPECT_THROW(file->Write(ScriptedStream::New("the engine's content", 20)), EStorage::ModifiedTime);
    file->Close();
    EXPECT_EQ(contents(L"f"), words);
    EXPECT_TRUE(isRecent(modified(L"f")));
}

TEST_F(LocalFileTest, ReopenNeitherCreatesNorTruncates)
{
    auto file = open(L"f", FILE_ALL_ACCESS, CREATE_ALWAYS, T1);
    file->Write(0, 3, "abc");
    file->Close();
    EXPECT_THROW(file->Filesize(), EStorage::FileNotOpen);
    file->Reset(0);
    EXPECT_EQ(file->Filesize(), 3u);
    EXPECT_EQ(contents(L"f"), "abc");
}

TEST_F(LocalFileTest, OpenFailuresAreStorageErrors)
{
    makeFile(L"there", "x");
    EXPECT_THROW(open(L"missing", GENERIC_READ, OPEN_EXISTING)->Open(), EStorage::NotExists);
    EXPECT_THROW(open(L"no/such/folder", FILE_ALL_ACCESS, CREATE_NEW)->Open(), EStorage::NotExists);
    EXPECT_THROW(open(L"there", FILE_ALL_ACCESS, CREATE_NEW)->Open(), EStorage::Exists);
}

// --- The expected modified time ---

TEST_F(LocalFileTest, FileNewerThanExpectedIsRefusedBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        DWORD disposition;
        Timestamp onDisk;
        bool refused;
    };
    const Timestamp later = Timestamp::fromUInt64(T0.toUInt64() + TicksPerSecond);
    const Timestamp earlier = Timestamp::fromUInt64(T0.toUInt64() - TicksPerSecond);
    const Case cases[] = {
        {"later, open existing", OPEN_EXISTING, later, true},
        {"later, create always", CREATE_ALWAYS, later, true},
        {"later, truncate existing", TRUNCATE_EXISTING, later, true},
        {"equal", TRUNCATE_EXISTING, T0, false},
        {"earlier", CREATE_ALWAYS, earlier, false},
        {"placeholder time counts as none", TRUNCATE_EXISTING, KoviUtils::Time19700102, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        makeFile(name, "precious", c.onDisk);
        auto file = open(name, FILE_ALL_ACCESS, c.disposition, T1, T0);
        if (c.refused) {
            EXPECT_THROW(file->Open(), EStorage::ModifiedTime);
            EXPECT_EQ(contents(name), "precious");
            EXPECT_EQ(modified(name), c.onDisk);
            // Still refused on the next use: the file was never opened.
            EXPECT_THROW(file->Offset(), EStorage::ModifiedTime);
        } else {
            EXPECT_NO_THROW(file->Open());
        }
    }
    // A missing file has nothing to compare.
    EXPECT_NO_THROW(open(L"new", FILE_ALL_ACCESS, CREATE_ALWAYS, T1, T0)->Open());
}

// --- Writes and the last-write time ---

TEST_F(LocalFileTest, ByteWritesKeepTheLastWriteTime)
{
    makeFile(L"f", "0123456789", T0);
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, T1);
    file->Reset(4);
    EXPECT_EQ(file->Write("abc", 3), 3u);
    EXPECT_EQ(file->Write("XYZ!", 4), 4u);
    EXPECT_EQ(file->Offset(), 11u);
    file->Close();
    EXPECT_EQ(contents(L"f"), "0123abcXYZ!");
    EXPECT_EQ(modified(L"f"), T0);
}

TEST_F(LocalFileTest, OnlyACompleteStreamStampsTheNewTime)
{
    struct Case {
        const char* name;
        std::string data;
        std::uint64_t announced;
        bool stamped;
    };
    const std::string big = randomBytes(300'000, 1); // several copy buffers
    const Case cases[] = {
        {"complete, small", "hello", 5, true},
        {"complete, several buffers", big, big.size(), true},
        {"empty and announced empty", "", 0, true},
        {"unknown size", "hello", InputStream::UnknownSize, false},
        {"ends early", "hel", 5, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        makeFile(name, "", T0);
        auto file = open(name, FILE_ALL_ACCESS, OPEN_EXISTING, T1);
        EXPECT_EQ(file->Write(ScriptedStream::New(c.data, c.announced, 50'000)), c.data.size());
        file->Close();
        EXPECT_EQ(contents(name), c.data);
        EXPECT_EQ(modified(name), c.stamped ? T1 : T0);
    }
}

// --- Filling a placeholder ---


// A download fills a file kept without times (a fresh placeholder, or one an interrupted attempt
// left part of the content in) while the user may write the same file at any moment: nothing
// keeps another process out of it. The download's bytes never go into the placeholder: until the
// copy is complete, the file holds what it held, and then the whole content at once. A user's
// write at any point before that, even after the last byte arrived, stays whole and the download
// is refused.
TEST_F(LocalFileTest, APlaceholderHoldsWhatItHeldUntilTheWholeDownloadTakesItsPlace)
{
    const std::string content = randomBytes(300'000, 3);
    const std::string resumed = content.substr(0, 70'000);
    const struct {
        const char* name;
        std::string before;
        // How much of the stream has arrived when the user acts (0: never).
        std::uint64_t userActsAt;
        // The user renames the file instead of writing it.
        bool renames = false;
    } cases[] = {
        {"a fresh placeholder", "", 0},
        {"a resumed placeholder", resumed, 0},
        {"the user writes during the download", "", 150'000},
        {"the user writes into a resumed placeholder", resumed, 100'000},
        {"the user writes when the last byte arrives", "", content.size()},
        {"the user renames the file during the download", "", 150'000, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        boost::shared_ptr<LocalFile> file;
        if (c.before.empty()) {
            file = open(name, FILE_ALL_ACCESS, CREATE_NEW, Unfinished);
        } else {
            makeFile(name, c.before, Unfinished);
            file = open(name, FILE_ALL_ACCESS, OPEN_EXISTING, Unfinished, Unfinished);
        }
        file->Open();
        file->SetNewModified(T1);
        file->Reset(c.before.size());
        bool userActed = false;
        bool placeholderChanged = false;
        // Names that changed places in the folder while the download ran.
        const int events = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(events, 0);
        ASSERT_GE(inotify_add_watch(events, local(name).parent_path().c_str(), IN_MOVED_TO), 0);
        const auto movedHere = [&] {
            std::set<std::string> names;
            alignas(inotify_event) char buffer[8192];
            for (ssize_t got; (got = read(events, buffer, sizeof buffer)) > 0;)
                for (char* at = buffer; at < buffer + got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    if (event->len)
                        names.insert(event->name);
                    at += sizeof(inotify_event) + event->len;
                }
            return names;
        };
        const auto stream =
            ScriptedStream::New(content.substr(c.before.size()), content.size() - c.before.size(), 50'000);
        const auto connection = stream->progress.connect([&](std::uint64_t read, std::uint64_t) {
            if (!userActed && c.userActsAt && c.before.size() + read >= c.userActsAt) {
                if (c.renames)
                    std::filesystem::rename(local(name), local(name + L".renamed"));
                else
                    makeFile(name, "the user's own words");
                userActed = true;
            } else if (!userActed && contents(name) != c.before) {
                placeholderChanged = true;
            }
        });
        if (c.renames) {
            // The renamed file is the user's to write at its new name: the download writes nothing
            // into it and fails, and the next attempt resumes from what it holds there.
            EXPECT_THROW(file->Write(stream), EStorage::NotExists);
            file->Close();
            EXPECT_FALSE(std::filesystem::exists(local(name)));
            EXPECT_TRUE(contents(name + L".renamed") == c.before) << "the download wrote into the renamed file";
            EXPECT_EQ(modified(name + L".renamed"), Unfinished);
        } else if (c.userActsAt) {
            EXPECT_THROW(file->Write(stream), EStorage::ModifiedTime);
            file->Close();
            EXPECT_EQ(contents(name), "the user's own words");
            // Not even for a moment: a program opening the file then would write the download's copy.
            EXPECT_EQ(movedHere().count(local(name).filename().string()), 0u)
                << "the user's file left its place";
        } else {
            file->Write(stream);
            file->Close();
            EXPECT_TRUE(contents(name) == content);
            EXPECT_EQ(modified(name), T1);
        }
        close(events);
        EXPECT_FALSE(placeholderChanged) << "the download wrote into the placeholder";
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the copy was removed";
    }
}

// A download cut short leaves the part that arrived in the placeholder, without times, for a later
// attempt to resume from, unless the user wrote the file meanwhile (theirs stays). A placeholder
// the user renamed keeps what it held (the next attempt resumes from that at its new name), and
// nothing appears again at the old name.
TEST_F(LocalFileTest, APartlyFilledPlaceholderKeepsThePartForTheResumeUnlessItWasWrittenOrMoved)
{
    const struct {
        const char* name;
        std::function<void(const std::wstring&)> meanwhile;
        const char* expected; // at the file's name; null: no file there
    } cases[] = {
        {"nothing meanwhile", nullptr, "the first part"},
        {"written meanwhile", [this](const std::wstring& name) { makeFile(name, "the user's own words"); },
         "the user's own words"},
        {"renamed meanwhile",
         [this](const std::wstring& name) { std::filesystem::rename(local(name), local(name + L".moved")); }, nullptr},
        {"deleted meanwhile", [this](const std::wstring& name) { std::filesystem::remove(local(name)); }, nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        auto file = open(name, FILE_ALL_ACCESS, CREATE_NEW, Unfinished);
        file->Open();
        file->SetNewModified(T1);
        EXPECT_EQ(file->Write(ScriptedStream::New("the first part", 1000)), 14u);
        if (c.meanwhile)
            c.meanwhile(name);
        file->Close();
        if (c.expected) {
            EXPECT_EQ(contents(name), c.expected);
        } else {
            EXPECT_FALSE(std::filesystem::exists(local(name)));
        }
        if (std::filesystem::exists(local(name + L".moved"))) {
            EXPECT_EQ(contents(name + L".moved"), "");
            EXPECT_EQ(modified(name + L".moved"), Unfinished);
        }
        if (!c.meanwhile) {
            EXPECT_EQ(modified(name), Unfinished) << "the part reads as unfinished";
        }
        EXPECT_THROW(file->Filesize(), EStorage::FileNotOpen);
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the copy was removed";
    }
}

// A resumed download whose rest is empty completes its write into the placeholder without a byte,
// and the placeholder bears the time to stamp already: nothing is stamped. A stamp put that time
// back on whatever the user had written in the moment since the look before it, and their content
// passed for the download's part, which the download's patch then replaced. (Any stamp changes the
// file's status time, which shows whether one came.)
TEST_F(LocalFileTest, AResumeWithNothingLeftToWriteStampsNoTimeOnThePlaceholder)
{
    makeFile(L"f", "the first part", Unfinished);
    struct stat before {};
    ASSERT_EQ(::stat(local(L"f").c_str(), &before), 0);
    // The status time moves by the kernel's coarse clock: a stamp now would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, Unfinished, Unfinished);
    file->Open();
    file->Reset(14);
    EXPECT_EQ(file->Write(ScriptedStream::New("", 0)), 0u);
    file->Close();
    struct stat after {};
    ASSERT_EQ(::stat(local(L"f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "stamped again";
    EXPECT_EQ(modified(L"f"), Unfinished);
    EXPECT_EQ(contents(L"f"), "the first part");
}

// A program that opened the file before the engine puts new content in its place may write
// through its descriptor at any later moment, after every look at the file found it unchanged:
// the descriptor keeps the file that no longer has the name, and the write is lost with it.
// While another program holds the file open nothing takes its place (the engine tries again
// later, as after a write meanwhile), and what the program writes afterwards is at the name.
TEST_F(LocalFileTest, AFileAnotherProgramHoldsOpenIsNotReplacedUnderIt)
{
    const std::string content = randomBytes(300'000, 4);
    const std::string words = "the user's own words";
    for (const auto& c : Replacements) {
        SCOPED_TRACE(c.name);
        const auto [file, delta] = openForReplacement(c.replacement, content);
        const int program = ::open(local(L"f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(program, 0);

        replaceExpectingRefusal(c.replacement, file, delta, content);
        // The program saves its words over what it opened.
        EXPECT_EQ(::ftruncate(program, 0), 0);
        EXPECT_EQ(::pwrite(program, words.data(), words.size(), 0), ssize_t(words.size()));
        ::close(program);

        EXPECT_TRUE(contents(L"f") == words) << "the program's words are lost";
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the copy was removed";
        std::filesystem::remove(local(L"f"));
    }
}

// A local storage that runs a hook before each look at a file's props by its local path.
class LookHookedStorage : public Sync::LocalStorage {
public:
    using LocalStorage::LocalStorage;
    FileProps GetFilePropsHelper(const KoviUtils::WindowsPath& path) override
    {
        if (beforeLook)
            beforeLook(path);
        return LocalStorage::GetFilePropsHelper(path);
    }
    using LocalStorage::GetFilePropsHelper;
    std::function<void(const KoviUtils::WindowsPath&)> beforeLook;
};

// The user may open the file the moment the download's complete copy takes the placeholder's
// place, and save over it. That write has a time of its own, which nothing of the download may
// stamp over: with the download's time it would pass for the server's content in step, and with
// the placeholder time (a resume's rest, before its patch) for an unfinished download, which the
// patch then replaces with the server's content.
TEST_F(LocalFileTest, AWriteRightAfterTheDownloadTookThePlaceKeepsItsOwnTime)
{
    const std::string content = randomBytes(300'000, 6);
    const std::string resumed = content.substr(0, 70'000);
    makeFile(L"target", content);
    const std::string words = "the user's own words";
    const struct {
        const char* name;
        // A resume: the rest keeps the placeholder time, and a patch makes the whole file right.
        bool resumes;
    } cases[] = {
        {"a download stamped with the server's time", false},
        {"a resume's rest, then its patch", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = L"f" + std::to_wstring(index++);
        boost::shared_ptr<LocalFile> file;
        if (c.resumes) {
            makeFile(name, resumed, Unfinished);
            file = open(name, FILE_ALL_ACCESS, OPEN_EXISTING, Unfinished, Unfinished);
            file->Reset(resumed.size());
        } else {
            file = open(name, FILE_ALL_ACCESS, CREATE_NEW, Unfinished);
            file->Open();
            file->SetNewModified(T1);
        }
        const std::uint64_t from = c.resumes ? resumed.size() : 0;
        file->Write(ScriptedStream::New(content.substr(from), content.size() - from, 50'000));
        ASSERT_TRUE(contents(name) == content) << "the copy took the place";
        // The user's program saves through the descriptor it read the file with, while this file
        // stays open on the copy.
        const int program = ::open(local(name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(program, 0);
        EXPECT_EQ(::ftruncate(program, 0), 0);
        EXPECT_EQ(::pwrite(program, words.data(), words.size(), 0), ssize_t(words.size()));
        ::close(program);
        if (c.resumes) {
            file->Reset(0);
            const std::string signature = readAll(file->RSyncSignature());
            const std::string delta = readAll(open(L"target", GENERIC_READ, OPEN_EXISTING)
                                                  ->RSyncDelta(BufferStream::New(signature.data(), signature.size())));
            file->SetNewModified(T1);
            EXPECT_THROW(file->RSyncPatch(BufferStream::New(delta.data(), delta.size())), EStorage::ModifiedTime);
        }
        file->Close();
        EXPECT_TRUE(contents(name) == words) << "the user's words are lost";
        EXPECT_TRUE(isRecent(modified(name))) << "the user's write took the download's time";
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the copy was removed";
    }
}

// A program may find the file by its name just before the new content takes its place, and open
// it a moment later to save over it. It must not open the file that left the place, and must not
// lose its words with it. Nor may the copy stand at the name while the file goes back for it: a
// program that opened the copy there would write into a file that is then removed. The file is
// held alone while it leaves its place: the program's open waits, the file goes back, and the
// program writes where it looked.
TEST_F(LocalFileTest, AProgramOpeningTheFileAsItIsReplacedWritesWhereItLooked)
{
    if (!PlatformTesting::leasesShown())
        GTEST_SKIP() << "/proc/locks cannot be read here";
    const auto hooked = boost::make_shared<LookHookedStorage>(KoviUtils::WindowsPath(folder.wide()));
    storage = hooked;
    const std::string content = randomBytes(300'000, 7);
    const std::string words = "the user's own words";
    for (const auto& c : Replacements) {
        SCOPED_TRACE(c.name);
        const auto [file, delta] = openForReplacement(c.replacement, content);
        std::thread program;
        bool waited = false;
        hooked->beforeLook = [&](const KoviUtils::WindowsPath& path) {
            // The look at the file's place while it is held, right before it leaves.
            if (program.joinable() || std::filesystem::path(path.native()) != local(L"f")
                || !PlatformTesting::leaseShown(local(L"f"), "ACTIVE"))
                return;
            program = std::thread([&] {
                const int fd = ::open(local(L"f").c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    return;
                EXPECT_EQ(::ftruncate(fd, 0), 0);
                EXPECT_EQ(::pwrite(fd, words.data(), words.size(), 0), ssize_t(words.size()));
                ::close(fd);
            });
            for (int i = 0; i < 10000 && !waited; ++i) {
                waited = PlatformTesting::leaseShown(local(L"f"), "BREAKING");
                if (!waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        replaceExpectingRefusal(c.replacement, file, delta, content);
        hooked->beforeLook = nullptr;
        const bool opened = program.joinable();
        if (opened)
            program.join();
        ASSERT_TRUE(opened) << "the file was not held as it left its place";
        EXPECT_TRUE(waited) << "the program's open did not wait";
        EXPECT_TRUE(contents(L"f") == words) << "the program's words are lost";
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the copy was removed";
        std::filesystem::remove(local(L"f"));
    }
}

// The user may delete the file while its new content is on its way. The failure names the file by
// its storage path, as every failure of the file does: the engine reads the file again there, and
// its place on disk, named instead, was read as a path of the online storage.
TEST_F(LocalFileTest, AFileDeletedAsItsNewContentArrivesIsNamedByItsStoragePath)
{
    const auto hooked = boost::make_shared<LookHookedStorage>(KoviUtils::WindowsPath(folder.wide()));
    storage = hooked;
    const std::string content = randomBytes(300'000, 8);
    for (const auto& c : Replacements) {
        SCOPED_TRACE(c.name);
        const auto [file, delta] = openForReplacement(c.replacement, content);
        hooked->beforeLook = [&](const KoviUtils::WindowsPath& path) {
            if (std::filesystem::path(path.native()) == local(L"f"))
                std::filesystem::remove(local(L"f"));
        };
        try {
            if (c.replacement == Patch) {
                file->RSyncPatch(BufferStream::New(delta.data(), delta.size()));
            } else {
                file->SetNewModified(T1);
                const std::uint64_t from = c.replacement == Download ? 0 : ResumedSize;
                file->Write(ScriptedStream::New(content.substr(from), content.size() - from, 50'000));
            }
            ADD_FAILURE() << "the replacement did not fail";
        } catch (const EStorage::Exception& e) {
            EXPECT_EQ(e.sourcePath.string(), L"f");
        }
        hooked->beforeLook = nullptr;
        file->Close();
        EXPECT_FALSE(std::filesystem::exists(local(L"f"))) << "the deleted file came back";
    }
}

TEST_F(LocalFileTest, CompleteStreamWithoutNewTimeStampsNow)
{
    makeFile(L"f", "", T0);
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING);
    file->Write(ScriptedStream::New("data", 4));
    file->Close();
    EXPECT_TRUE(isRecent(modified(L"f")));
}

TEST_F(LocalFileTest, SetEofTruncatesAtThePositionAndStamps)
{
    makeFile(L"f", std::string(1000, 'x'), T0);
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, T1);
    file->Reset(100);
    file->SetEof();
    EXPECT_EQ(file->Filesize(), 100u);
    EXPECT_EQ(file->Offset(), 100u);
    file->Close();
    EXPECT_EQ(std::filesystem::file_size(local(L"f")), 100u);
    EXPECT_EQ(modified(L"f"), T1);
}

TEST_F(LocalFileTest, WritesThroughAReadOnlyHandleAreRefused)
{
    makeFile(L"f", "abc", T0);
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING, T1);
    EXPECT_THROW(file->Write("x", 1), EStorage::AccessDenied);
    EXPECT_THROW(file->SetEof(), EStorage::AccessDenied);
    file->Close();
    EXPECT_EQ(contents(L"f"), "abc");
}

// --- Reads and size ---

TEST_F(LocalFileTest, FilesizeNeedsAnOpenFile)
{
    makeFile(L"f", "12345");
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING);
    try {
        file->Filesize();
        FAIL() << "Filesize before open";
    } catch (const EStorage::FileNotOpen& e) {
        EXPECT_EQ(e.code, 6);
        EXPECT_EQ(e.sourcePath, KoviUtils::UnixPath(L"f"));
    }
    file->Open();
    EXPECT_EQ(file->Filesize(), 5u);
}

TEST_F(LocalFileTest, ReadStreamRunsFromThePositionToTheEnd)
{
    const std::string bytes = randomBytes(1000, 2);
    makeFile(L"f", bytes);
    auto file = open(L"f", GENERIC_READ, OPEN_EXISTING);
    file->Reset(100);
    auto rest = file->Read(InputStream::UnknownSize);
    EXPECT_EQ(rest->Size(), 900u);
    EXPECT_EQ(file->Offset(), 100u);
    EXPECT_EQ(readAll(rest, 333), bytes.substr(100));

    // A sized stream stops at its size, or earlier at the end of the file.
    file->Reset(990);
    EXPECT_EQ(readAll(file->Read(5)), bytes.substr(990, 5));
    EXPECT_EQ(readAll(file->Read(50)), bytes.substr(995));

    char buffer[10];
    EXPECT_EQ(file->Read(0, 10, buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), bytes.substr(0, 10));
}

TEST_F(LocalFileTest, StreamKeepsItsFileAlive)
{
    makeFile(L"f", "abcdef");
    boost::shared_ptr<const InputStream> stream = open(L"f", GENERIC_READ, OPEN_EXISTING)->Read(InputStream::UnknownSize);
    EXPECT_EQ(readAll(stream), "abcdef");
}

// --- Temporary files ---

TEST_F(LocalFileTest, TemporaryFileIsPrivateUniqueAndReportsTheGivenPath)
{
    const KoviUtils::UnixPath path(L"docs/report.txt");
    auto first = storage->CreateTempFileObject(path, T1);
    auto second = storage->CreateTempFileObject(path, T1);
    const std::filesystem::path firstLocal(first->GetLocalPath().native());
    EXPECT_NE(first->GetLocalPath(), second->GetLocalPath());
    EXPECT_EQ(firstLocal.parent_path(), std::filesystem::path(storage->tempFolder().native()));
    EXPECT_EQ(firstLocal.filename().string().substr(0, 3), "rep");
    EXPECT_EQ(std::filesystem::file_size(firstLocal), 0u);
    EXPECT_EQ(std::filesystem::status(firstLocal).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_EQ(first->GetPath(), path);
    EXPECT_EQ(first->GetDesiredAccess(), FILE_ALL_ACCESS);
    EXPECT_EQ(first->GetShareMode(), 0u);
    EXPECT_EQ(first->GetCreationDisposition(), DWORD(CREATE_ALWAYS));
    EXPECT_EQ(first->GetNewModified(), T1);
    EXPECT_TRUE(first->GetExpectedModified().isNull());

    first->Write(ScriptedStream::New("temp", 4));
    first->Close();
    EXPECT_EQ(readBytes(firstLocal), "temp");
    EXPECT_EQ(storage->GetFilePropsHelper(first->GetLocalPath()).modified, T1);
}

// --- Share modes ---

TEST_F(LocalFileTest, ConflictingShareModeIsFileLocked)
{
    makeFile(L"f", "abc");
    auto owner = open(L"f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, {}, {}, 0);
    owner->Open();
    auto reader = open(L"f", GENERIC_READ, OPEN_EXISTING, {}, {}, FILE_SHARE_READ | FILE_SHARE_WRITE);
    try {
        reader->Open();
        FAIL() << "open of a file held without sharing";
    } catch (const EStorage::FileLocked& e) {
        EXPECT_EQ(e.code, 32);
    }
    owner->Close();
    EXPECT_NO_THROW(reader->Open());

    // Readers that share reading do not conflict.
    auto another = open(L"f", GENERIC_READ, OPEN_EXISTING, {}, {}, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NO_THROW(another->Open());
}

// --- Rsync signature, delta and patch ---

struct RsyncCase {
    const char* name;
    std::string basis;
    std::string target;
};

std::vector<RsyncCase> rsyncCases()
{
    const std::string block = randomBytes(65537, 3);
    std::string edited = randomBytes(5 * 1024 * 1024 + 123, 4);
    std::string large = edited;
    edited.insert(100'000, randomBytes(1000, 5));          // insertion inside a block
    edited.erase(1'500'000, 70'000);                         // deletion across a block boundary
    edited.replace(3'000'000, 10, "0123456789");            // change in place
    edited.insert(65536 * 20, randomBytes(65536, 6));        // a whole block inserted on a boundary
    edited += randomBytes(200'000, 7);                       // append
    return {
        {"empty to empty", "", ""},
        {"empty to one byte", "", "x"},
        {"one byte to empty", "x", ""},
        {"one byte changed", "a", "b"},
        {"65535 grows by one", block.substr(0, 65535), block.substr(0, 65536)},
        {"65536 grows by one", block.substr(0, 65536), block},
        {"65537 shrinks by two", block, block.substr(0, 65535)},
        {"65536 unchanged", block.substr(0, 65536), block.substr(0, 65536)},
        {"65536, middle byte changed", block.substr(0, 65536),
         block.substr(0, 32768) + "#" + block.substr(32769, 65536 - 32769)},
        {"several MiB with insertions, deletions and appends", large, edited},
        {"several MiB from nothing", "", large},
        {"several MiB to one byte", large, "z"},
    };
}

TEST_F(LocalFileTest, RsyncPatchReproducesTheTargetByteForByte)
{
    int index = 0;
    for (const RsyncCase& c : rsyncCases()) {
        SCOPED_TRACE(c.name);
        const std::wstring basisName = L"basis" + std::to_wstring(index);
        const std::wstring targetName = L"target" + std::to_wstring(index++);
        makeFile(basisName, c.basis, T0);
        makeFile(targetName, c.target, T0);
        const auto basisPath = local(basisName);
        std::filesystem::permissions(basisPath, std::filesystem::perms(0640));

        auto basis = open(basisName, FILE_ALL_ACCESS, OPEN_EXISTING, T1, T0, 0);
        auto target = open(targetName, GENERIC_READ, OPEN_EXISTING, {}, {}, FILE_SHARE_READ);
        const std::string signature = readAll(basis->RSyncSignature());
        const std::string delta = readAll(target->RSyncDelta(BufferStream::New(signature.data(), signature.size())));
        basis->RSyncPatch(BufferStream::New(delta.data(), delta.size()));

        EXPECT_THROW(basis->Filesize(), EStorage::FileNotOpen) << "closed after the patch";
        ASSERT_EQ(contents(basisName).size(), c.target.size());
        EXPECT_TRUE(contents(basisName) == c.target);
        EXPECT_EQ(modified(basisName), T1);
        EXPECT_EQ(std::filesystem::status(basisPath).permissions(), std::filesystem::perms(0640))
            << "the patched file keeps the original's mode";
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the temporary file was moved";

        // The next use re-opens the patched file; the new time it carries passes the check.
        basis->Reset(0);
        EXPECT_EQ(basis->Filesize(), c.target.size());
    }
}

TEST_F(LocalFileTest, FailedPatchLeavesTheFileUnchangedAndClosed)
{
    makeFile(L"f", "original content", T0);
    auto file = open(L"f", FILE_ALL_ACCESS, OPEN_EXISTING, T1, T0);
    const std::string garbage = "this is not an rsync delta";
    EXPECT_THROW(file->RSyncPatch(BufferStream::New(garbage.data(), garbage.size())), KoviException);
    EXPECT_THROW(file->Filesize(), EStorage::FileNotOpen);
    EXPECT_EQ(contents(L"f"), "original content");
    EXPECT_EQ(modified(L"f"), T0);
    EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the temporary file was removed";
}

// A delta that lets the user write the file while the patch reads it.
class DeltaWithAWriteMeanwhile : public InputStream {
public:
    DeltaWithAWriteMeanwhile(std::string bytes, std::function<void()> write)
        : InputStream(bytes.size()), bytes_(std::move(bytes)), write_(std::move(write))
    {
    }

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override
    {
        if (write_) {
            write_();
            write_ = nullptr;
        }
        const std::uint64_t n = std::min<std::uint64_t>(count, bytes_.size() - offset_);
        std::memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string bytes_;
    mutable std::function<void()> write_;
    mutable std::uint64_t offset_ = 0;
};

// What the user writes to the file after its signature was taken, while the delta comes from the
// other side or while the patch is being built, is not replaced by the patch. (File times count
// in whole seconds: a write within the second of the expected time shows only in the size.)
TEST_F(LocalFileTest, APatchDoesNotReplaceAChangeWrittenMeanwhile)
{
    const struct {
        const char* name;
        std::string written;
        Timestamp time;
        bool beforeThePatch;
    } cases[] = {
        {"a later time, during the patch", "the user's own words", T1, false},
        {"the same time, another size, during the patch", "the user's own words", T0, false},
        {"a later time, before the patch", "the user's own words", T1, true},
        {"the same time, another size, before the patch", "the user's own words", T0, true},
        {"the same time, a shorter content, before the patch", "mine", T0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [file, delta] = fileAndDeltaToNewContent();
        if (c.beforeThePatch)
            makeFile(L"f", c.written, c.time);
        const boost::shared_ptr<const InputStream> stream(new DeltaWithAWriteMeanwhile(
            delta, c.beforeThePatch ? std::function<void()>() : [&] { makeFile(L"f", c.written, c.time); }));

        EXPECT_THROW(file->RSyncPatch(stream), EStorage::InvalidState);
        EXPECT_EQ(contents(L"f"), c.written);
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the temporary file was removed";
    }
}

// A file the user renames or deletes while the delta comes or the patch is built is not there to
// replace any more: the result is not put at the old name, where it would make the renamed file
// twice (the old content under the new name, the new one under the old) or bring the deleted one
// back.
TEST_F(LocalFileTest, APatchDoesNotPutItsResultWhereTheFileWasRenamedOrDeletedFrom)
{
    const struct {
        const char* name;
        bool renamed;
        bool beforeThePatch;
    } cases[] = {
        {"renamed before the patch", true, true},
        {"renamed during the patch", true, false},
        {"deleted during the patch", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [file, delta] = fileAndDeltaToNewContent();
        const std::function<void()> leave = [&] {
            if (c.renamed)
                std::filesystem::rename(local(L"f"), local(L"g"));
            else
                std::filesystem::remove(local(L"f"));
        };
        if (c.beforeThePatch)
            leave();
        const boost::shared_ptr<const InputStream> stream(
            new DeltaWithAWriteMeanwhile(delta, c.beforeThePatch ? std::function<void()>() : leave));

        EXPECT_THROW(file->RSyncPatch(stream), EStorage::NotExists);
        EXPECT_FALSE(std::filesystem::exists(local(L"f")));
        if (c.renamed) {
            EXPECT_EQ(contents(L"g"), "old content");
        }
        EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the temporary file was removed";
        std::filesystem::remove(local(L"g"));
    }
}

TEST_F(LocalFileTest, PatchWhoseFinalMoveFailsRemovesItsTemporaryFile)
{
    std::filesystem::create_directory(local(L"sub"));
    makeFile(L"sub/f", "old content", T0);
    makeFile(L"target", "new content");
    auto file = open(L"sub/f", FILE_ALL_ACCESS, OPEN_EXISTING, T1, T0);
    const std::string signature = readAll(file->RSyncSignature());
    const std::string delta = readAll(open(L"target", GENERIC_READ, OPEN_EXISTING)
                                          ->RSyncDelta(BufferStream::New(signature.data(), signature.size())));
    // The open file still serves as the basis, but there is nowhere left to put the result.
    std::filesystem::remove_all(local(L"sub"));

    EXPECT_THROW(file->RSyncPatch(BufferStream::New(delta.data(), delta.size())), EStorage::NotExists);
    EXPECT_TRUE(std::filesystem::is_empty(storage->tempFolder().native())) << "the temporary file was removed";
}

} // namespace
