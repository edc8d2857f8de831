// The state files: the record format on its own, then save and load of a whole file list.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KoviCore/Local/LocalStorage.h"
#include "KoviCore/Storage/FileList.h"
#include "KoviCore/Storage/StateFileFormat.h"
#include "KoviCore/Storage/StateFileStore.h"
#include "KoviCore/Storage/UnfinishedUpload.h"
#include "Platform/Win32/Strings.h"

namespace {

namespace Format = Sync::StateFileFormat;

Format::Record sampleRecord()
{
    Format::Record r;
    r.number = 4294967295u;
    r.id = L"id-1";
    r.directory = true;
    r.path = L"a/b c";
    r.nameChanged = true;
    r.modified = 18446744073709551615ull;
    r.deletedChanged = true;
    r.created = 7;
    r.moved = 8;
    r.size = 9;
    r.wantsCached = 1;
    r.immutable = true;
    r.hidden = true;
    r.system = true;
    r.excluded = true;
    return r;
}

std::string lineOf(const Format::Record& record)
{
    std::string line;
    Format::appendRecord(line, record);
    return line;
}

Format::Record parseLine(const std::string& line)
{
    const std::string_view trimmed = Format::trimLine(line);
    return Format::parseRecord(trimmed, Format::variantOf(trimmed));
}

TEST(StateFileFormat, WritesEveryFieldFollowedByATabAndEndsWithCrLf)
{
    EXPECT_EQ(lineOf(sampleRecord()),
              "4294967295\t\"id-1\"\t1\t\"a/b c\"\t1\t0\t18446744073709551615\t0\t0\t1\t7\t8\t9\t1\t0\t1\t0\t1\t0\t1\t1\t\r\n");
    EXPECT_EQ(lineOf(Format::Record{}), "0\t\"\"\t0\t\"\"\t0\t0\t0\t0\t0\t0\t0\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t\r\n");
}

TEST(StateFileFormat, EveryFlagAndValueRoundTrips)
{
    // One record per field set alone, so that a swapped pair of fields shows.
    std::vector<Format::Record> records;
    for (int field = 0; field < 18; ++field) {
        Format::Record r;
        r.number = 100 + field;
        r.path = L"p";
        bool* flags[] = {&r.directory, &r.nameChanged, &r.parentChanged, &r.modifiedChanged, &r.deletedChanged,
                         &r.serverReadOnly, &r.immutable, &r.readOnly, &r.hidden, &r.archive, &r.system, &r.excluded};
        if (field < 12)
            *flags[field] = true;
        std::uint64_t* numbers[] = {&r.modified, &r.deleted, &r.created, &r.moved, &r.size};
        if (field >= 12 && field < 17)
            *numbers[field - 12] = 1000 + field;
        r.wantsCached = static_cast<std::uint8_t>(field % 3);
        records.push_back(r);
    }
    for (const auto& r : records)
        EXPECT_EQ(parseLine(lineOf(r)), r) << lineOf(r);
}

TEST(StateFileFormat, NamesWithSeparatorsQuotesBackslashesAndNonBmpCharactersRoundTrip)
{
    const std::wstring names[] = {
        L"tab\there",      L"cr\rhere",        L"lf\nhere",        L"crlf\r\n",     L"\"quoted\"",
        L"back\\slash",    L"\\t not a tab",   L"ends with \\",    L"\\",           L"\"",
        L"a \"b\" c",      L"%20 stays",       L"emoji \U0001F600 and \U00010348", L"\u00e9\u4e2d\uFEFF",
        L"",
    };
    for (const auto& name : names) {
        Format::Record r = sampleRecord();
        r.id = name;
        r.path = L"dir/" + name;
        const std::string line = lineOf(r);
        // The whole record stays on one line with its 21 separators.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 21);
        EXPECT_EQ(parseLine(line.substr(0, line.size() - 1)), r);
    }
}

TEST(StateFileFormat, NonBmpIsWrittenAsFourBytesAndReadFromSurrogateHalvesToo)
{
    std::string bytes;
    Format::appendUtf8(bytes, L"\U0001F600");
    EXPECT_EQ(bytes, "\xF0\x9F\x98\x80");
    EXPECT_EQ(Format::decodeUtf8("\xF0\x9F\x98\x80"), L"\U0001F600");
    EXPECT_EQ(Format::decodeUtf8("a\xED\xA0\xBD\xED\xB8\x80z"), L"a\U0001F600z");
    // Lone halves and malformed bytes cannot become characters.
    EXPECT_EQ(Format::decodeUtf8("\xED\xA0\xBDx"), L"\uFFFDx");
    EXPECT_EQ(Format::decodeUtf8("\xED\xB8\x80"), L"\uFFFD");
    EXPECT_EQ(Format::decodeUtf8("\xC0\xAF"), L"\uFFFD\uFFFD");
    EXPECT_EQ(Format::decodeUtf8("\xE4\xB8"), L"\uFFFD\uFFFD");
}

TEST(StateFileFormat, ReadsTheLegacySpaceSeparatedVariant)
{
    const std::string line = "12 \"a%20b\" 0 \"x/a%20b\" 0 1 5 0 0 0 3 4 6 2 0 0 1 0 1 0 1 ";
    ASSERT_EQ(Format::variantOf(line), Format::Variant::Spaces);
    const auto r = Format::parseRecord(line, Format::Variant::Spaces);
    EXPECT_EQ(r.number, 12u);
    EXPECT_EQ(r.id, L"a b");
    EXPECT_EQ(r.path, L"x/a b");
    EXPECT_TRUE(r.parentChanged);
    EXPECT_EQ(r.modified, 5u);
    EXPECT_EQ(r.size, 6u);
    EXPECT_EQ(r.wantsCached, 2);
    EXPECT_TRUE(r.readOnly);
    EXPECT_TRUE(r.archive);
    EXPECT_TRUE(r.excluded);
    // Backslashes mean nothing in the legacy variant.
    EXPECT_EQ(Format::readText("\"a\\tb\"", Format::Variant::Spaces), L"a\\tb");
}

TEST(StateFileFormat, TextFieldsLoseOnlyTheirFirstAndLastQuote)
{
    EXPECT_EQ(Format::readText("\"x\"y\"", Format::Variant::Tabs), L"x\"y");
    EXPECT_EQ(Format::readText("\"\"", Format::Variant::Tabs), L"");
    EXPECT_EQ(Format::readText("bare", Format::Variant::Tabs), L"bare");
    EXPECT_EQ(Format::readText("\"a\\qb\"", Format::Variant::Tabs), L"a\\qb");
}

TEST(StateFileFormat, LinesLoseATrailingCrAndALeadingByteOrderMark)
{
    EXPECT_EQ(Format::trimLine("abc\r"), "abc");
    EXPECT_EQ(Format::trimLine("\xEF\xBB\xBF" "abc"), "abc");
    EXPECT_EQ(Format::trimLine("\xEF\xBB\xBF\r"), "");
    EXPECT_EQ(Format::trimLine("a\rb"), "a\rb");
}

TEST(StateFileFormat, TheTwentyFirstFieldIsOptional)
{
    std::string line = lineOf(sampleRecord());
    line.resize(line.size() - 2); // without "\r\n"
    const std::string without = line.substr(0, line.size() - 2);
    EXPECT_FALSE(parseLine(without).excluded);
    EXPECT_FALSE(parseLine(without + "x\t").excluded);
    EXPECT_TRUE(parseLine(line).excluded);
    // Runs of separators count as one.
    std::string doubled;
    for (char c : line) {
        doubled += c;
        if (c == '\t')
            doubled += '\t';
    }
    EXPECT_EQ(parseLine(doubled), sampleRecord());
}

TEST(StateFileFormat, BadRecordsAreRefused)
{
    const std::string good = "1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t";
    ASSERT_NO_THROW(parseLine(good));
    const std::string bad[] = {
        "1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t",          // field 20 missing
        "-1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t",    // sign
        "+1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t",    // sign
        "4294967296\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t", // 33 bits
        "1\t\"id\"\t2\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t",     // flag 2
        "1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t3\t0\t0\t0\t0\t0\t0\t0\t",     // tribool 3
        "1\t\"id\"\t0\t\"p\"\t0\t0\t0x5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t",   // hex
        "1\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t18446744073709551616\t2\t0\t0\t0\t0\t0\t0\t0\t", // 65 bits
        "1\t\"id\"\t0\t\"p\"\t0\t0\t5 \t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t",    // blank
        "garbage",
    };
    for (const auto& line : bad)
        EXPECT_THROW(parseLine(line), Format::BadRecord) << line;
}

// The key fields are read as the record reads them; a fault in another field is the record's.
TEST(StateFileFormat, TheKeyOfARecordIsReadAsTheRecordReadsIt)
{
    Format::Record r = sampleRecord();
    r.id = L"tab\there \"q\"";
    r.path = L"a/\u00e9 \U0001F600/line\nend";
    r.deleted = 12;
    const std::string line = lineOf(r);
    const std::string_view trimmed = Format::trimLine(line);
    const Format::RecordKey key = Format::parseRecordKey(trimmed, Format::Variant::Tabs);
    EXPECT_EQ(key.number, r.number);
    EXPECT_EQ(key.id, r.id);
    EXPECT_EQ(key.directory, r.directory);
    EXPECT_EQ(key.path, r.path);
    EXPECT_EQ(key.modified, r.modified);
    EXPECT_EQ(key.deleted, r.deleted);

    const std::string other = "1\t\"id\"\t0\t\"p\"\t7\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t"; // flag 7
    EXPECT_THROW(parseLine(other), Format::BadRecord);
    EXPECT_EQ(Format::parseRecordKey(other, Format::Variant::Tabs).path, L"p");
    const std::string badNumber = "x\t\"id\"\t0\t\"p\"\t0\t0\t5\t0\t0\t0\t5\t0\t5\t2\t0\t0\t0\t0\t0\t0\t0\t";
    EXPECT_THROW(Format::parseRecordKey(badNumber, Format::Variant::Tabs), Format::BadRecord);
}

// ---- Save and load of a file list ----

namespace fs = std::filesystem;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using KoviUtils::WindowsPath;
using ListPtr = boost::shared_ptr<Sync::FileList>;

constexpr std::uint64_t T0 = 130000000000000000ull;

std::uint8_t triboolValue(boost::logic::tribool value)
{
    return boost::logic::indeterminate(value) ? 2 : (value ? 1 : 0);
}

// Everything a File's two States keep, with the File's derived conflict and dirty answers, as
// one comparable line per File.
struct Snapshot {
    std::vector<std::string> lines;
    std::vector<Format::Record> states;
};

Format::Record recordOf(const Sync::File& file, const Sync::FileState& state)
{
    const Sync::FileState::Record saved = state.record();
    Format::Record r;
    r.id = file.id();
    r.directory = file.isDirectory();
    try {
        r.path = state.path().string();
    } catch (const Sync::EFile::Exception&) {
        r.path = L"<no place>";
    }
    r.nameChanged = saved.nameChanged;
    r.parentChanged = saved.parentChanged;
    r.modified = saved.modified.toUInt64();
    r.modifiedChanged = saved.modifiedChanged;
    r.deleted = saved.deleted.toUInt64();
    r.deletedChanged = saved.deletedChanged;
    r.created = saved.created.toUInt64();
    r.moved = saved.moved.toUInt64();
    r.size = saved.size;
    r.wantsCached = triboolValue(saved.wantsCached);
    r.serverReadOnly = saved.serverReadOnly;
    r.immutable = saved.immutable;
    r.readOnly = saved.readOnly;
    r.hidden = saved.hidden;
    r.archive = saved.archive;
    r.system = saved.system;
    r.excluded = saved.excluded;
    return r;
}

Snapshot snapshotOf(const Sync::FileList& list)
{
    Snapshot snapshot;
    for (const auto& file : list.members()) {
        const auto lock = file->readLock();
        std::string line = file->conflict() ? "conflict " : "";
        line += file->isDirty() ? "dirty " : "";
        for (const auto& state : {file->local(), file->remote()}) {
            snapshot.states.push_back(recordOf(*file, *state));
            Format::appendRecord(line, snapshot.states.back());
        }
        snapshot.lines.push_back(line);
    }
    std::sort(snapshot.lines.begin(), snapshot.lines.end());
    return snapshot;
}

class StateFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kovi-state-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        storage = boost::make_shared<Sync::LocalStorage>(WindowsPath(root.wstring()));
        localFile = storage->stateFilePath(L"state.local");
        remoteFile = storage->stateFilePath(L"state.remote");
    }
    void TearDown() override
    {
        Sync::StateFileStore::setFailureHook({});
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    ListPtr newList() const { return Sync::FileList::New(storage, storage); }
    ListPtr loaded() const
    {
        auto list = newList();
        list->load(localFile, remoteFile);
        return list;
    }

    // A File with both States in place.
    static Sync::File::Ptr addBoth(Sync::FileList& list, const std::wstring& id, bool directory, const UnixPath& local,
                                   const UnixPath& remote, std::uint64_t size = 0)
    {
        const auto file = list.add<Sync::Local>(id, directory, local, Sync::FileList::Modified(Timestamp::fromUInt64(T0)),
                                                Sync::FileList::Created(Timestamp::fromUInt64(T0)), size);
        file->remote()->init(Timestamp::fromUInt64(T0), remote, Timestamp::fromUInt64(T0), size);
        return file;
    }

    // Folders first, then files; every value of both States derived from the file's number so
    // that every flag is met set and clear, on both sides, in surviving combinations.
    static void buildTree(Sync::FileList& list, int files)
    {
        std::vector<UnixPath> folders;
        for (int top = 0; top < 10; ++top) {
            const UnixPath folder(L"top" + std::to_wstring(top));
            addBoth(list, L"dir-" + std::to_wstring(top), true, folder, folder);
            folders.push_back(folder);
            for (int sub = 0; sub < 9; ++sub) {
                const UnixPath inner = folder / (L"sub " + std::to_wstring(sub));
                addBoth(list, L"dir-" + std::to_wstring(top) + L"-" + std::to_wstring(sub), true, inner, inner);
                folders.push_back(inner);
            }
        }
        const std::wstring oddNames[] = {L"tab\there", L"line\nend", L"cr\r", L"\"quoted\"", L"per%20cent",
                                         L"emoji \U0001F600", L"\u00e9t\u00e9", L"plain"};
        for (int i = 0; i < files; ++i) {
            const std::uint32_t bits = static_cast<std::uint32_t>(i) * 2654435761u;
            const auto bit = [&](int n) { return ((bits >> n) & 1) != 0; };
            const UnixPath& folder = folders[static_cast<std::size_t>(i) % folders.size()];
            const std::wstring name = L"f" + std::to_wstring(i) + L" " + oddNames[i % 8];
            // Some are renamed or moved on the remote side, so that their changed flags survive
            // the pairing.
            const UnixPath remoteFolder = i % 11 == 0 ? folders[(static_cast<std::size_t>(i) + 1) % folders.size()] : folder;
            const std::wstring remoteName = i % 7 == 0 ? name + L" (r)" : name;
            const auto file = addBoth(list, i % 13 == 0 ? L"" : L"id\t\\" + std::to_wstring(i), false, folder / name,
                                      remoteFolder / remoteName, bits % 100000);

            for (const bool local : {true, false}) {
                const auto state = local ? file->local() : file->remote();
                Sync::FileState::Record r = state->record();
                const int shift = local ? 0 : 13;
                r.modified = Timestamp::fromUInt64(T0 + (bit(shift) ? 1 + static_cast<int>(local) : 0));
                r.modifiedChanged = bit(shift + 1);
                r.nameChanged = bit(shift + 2);
                r.parentChanged = bit(shift + 3);
                r.created = Timestamp::fromUInt64(T0 - bits % 977);
                r.moved = Timestamp::fromUInt64(bit(shift + 4) ? T0 + bits % 1013 : 0);
                r.wantsCached = bits % 3 == 2 ? boost::logic::tribool(boost::logic::indeterminate)
                                              : boost::logic::tribool(bits % 3 == 1);
                r.serverReadOnly = bit(shift + 5);
                r.immutable = bit(shift + 6);
                r.readOnly = bit(shift + 7);
                r.hidden = bit(shift + 8);
                r.archive = bit(shift + 9);
                r.system = bit(shift + 10);
                r.excluded = bit(shift + 11);
                // Only the remote side is ever deleted, so that every File exists locally and
                // survives the purge before saving.
                r.deleted = Timestamp::fromUInt64(!local && bit(shift + 12) ? T0 + 5 : 0);
                r.deletedChanged = bit(shift + 12);
                state->restore(r);
            }
            file->reconcile();
        }
    }

    std::string read(const std::wstring& path) const
    {
        std::ifstream in(fs::path(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const WindowsPath& path, const std::string& content) const
    {
        std::ofstream(fs::path(path.native()), std::ios::binary) << content;
    }
    bool exists(const std::wstring& path) const { return fs::exists(fs::path(path)); }

    fs::path root;
    boost::shared_ptr<Sync::LocalStorage> storage;
    WindowsPath localFile;
    WindowsPath remoteFile;
};

// A record line of the current format for hand-made files.
std::string recordLine(std::uint32_t number, const std::wstring& id, bool directory, const std::wstring& path,
                       std::uint64_t modified = T0)
{
    Format::Record r;
    r.number = number;
    r.id = id;
    r.directory = directory;
    r.path = path;
    r.modified = modified;
    r.created = modified;
    std::string line;
    Format::appendRecord(line, r);
    return line;
}

TEST_F(StateFilesTest, ATreeOfTenThousandFilesRoundTripsWithEveryFlag)
{
    auto list = newList();
    buildTree(*list, 10000);
    const Snapshot before = snapshotOf(*list);
    ASSERT_EQ(before.lines.size(), 10100u);

    // Every flag appears both set and clear on what is saved, so the round trip proves each.
    std::map<std::string, std::set<int>> seen;
    for (const auto& r : before.states) {
        const std::pair<const char*, int> values[] = {
            {"nameChanged", r.nameChanged},       {"parentChanged", r.parentChanged},
            {"modifiedChanged", r.modifiedChanged}, {"deletedChanged", r.deletedChanged},
            {"serverReadOnly", r.serverReadOnly}, {"immutable", r.immutable},
            {"readOnly", r.readOnly},             {"hidden", r.hidden},
            {"archive", r.archive},               {"system", r.system},
            {"excluded", r.excluded},             {"wantsCached", r.wantsCached},
            {"deleted", r.deleted != 0},          {"moved", r.moved != 0}};
        for (const auto& [name, value] : values)
            seen[name].insert(value);
    }
    for (const auto& [name, values] : seen)
        EXPECT_GE(values.size(), 2u) << name;
    EXPECT_EQ(seen["wantsCached"].size(), 3u);
    EXPECT_NE(std::count_if(before.lines.begin(), before.lines.end(),
                            [](const std::string& l) { return l.starts_with("conflict"); }),
              0);

    list->save(localFile, remoteFile);
    const std::string localBytes = read(localFile.native());
    EXPECT_FALSE(localBytes.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(localBytes.ends_with("\t\r\n"));
    EXPECT_EQ(std::count(localBytes.begin(), localBytes.end(), '\n'), 10100);

    const auto again = loaded();
    const Snapshot after = snapshotOf(*again);
    ASSERT_EQ(after.lines.size(), before.lines.size());
    for (std::size_t i = 0; i < before.lines.size(); ++i)
        ASSERT_EQ(after.lines[i], before.lines[i]) << "line " << i;
    // Parents before children: a folder's record precedes the records below it.
    EXPECT_LT(localBytes.find("\"top3\""), localBytes.find("\"top3/sub 0\""));
    EXPECT_LT(localBytes.find("\"top3/sub 0\""), localBytes.find("\"top3/sub 0/"));
}

// New Files are placed straight under their parent and reconciled once at the end; the result
// must be what a live move of every State leaves: the same trees, values, conflict and dirty marks
// and the same Files. The added records take the turns the quick placement leaves to the full
// path or must refuse the same way.
TEST_F(StateFilesTest, QuickPlacementLoadsWhatLiveMovesLoad)
{
    auto source = newList();
    buildTree(*source, 2000);
    source->save(localFile, remoteFile);
    const std::string extraLocal =
        recordLine(900001, L"lost", false, L"missing/parent/f")   // no parent: skipped
        + recordLine(900002, L"twin", true, L"TOP1")               // the name is taken, case ignored
        + recordLine(900003, L"flat", false, L"top2/flat")
        + recordLine(900004, L"", false, L"top2/flat/inner")       // under a file
        + recordLine(900005, L"", false, L"top3/pair")             // local only, pairs below
        + recordLine(900007, L"dot", false, L"top4/./dot")         // path model names
        + recordLine(900008, L"lead", false, L"/top5/lead")
        + recordLine(900009, L"end", false, L"top6/end/.");
    const std::string extraRemote = recordLine(900006, L"srv-pair", false, L"top3/pair") // remote only
                                    + recordLine(900010, L"gone", false, L"top7/gone", 0);
    write(localFile, read(localFile.native()) + extraLocal);
    write(remoteFile, read(remoteFile.native()) + extraRemote);

    for (const bool prefilled : {false, true}) {
        SCOPED_TRACE(prefilled ? "into a list that holds Files" : "into an empty list");
        ListPtr lists[2];
        for (const bool quick : {false, true}) {
            auto& list = lists[quick];
            list = newList();
            if (prefilled) {
                // Found by id and moved into its saved place, with records to follow below it.
                addBoth(*list, L"dir-3", true, UnixPath(L"elsewhere"), UnixPath(L"elsewhere"));
                // Holds the name of a saved folder, which is then refused with all below it.
                const auto stay = addBoth(*list, L"stay", false, UnixPath(L"top8"), UnixPath(L"top8"));
                for (const auto& state : {stay->local(), stay->remote()}) {
                    auto r = state->record();
                    r.moved = Timestamp::fromUInt64(T0);
                    state->restore(r);
                }
            }
            Sync::StateFileStore::setQuickPlacement(quick);
            list->load(localFile, remoteFile);
            Sync::StateFileStore::setQuickPlacement(true);
        }
        const Snapshot slow = snapshotOf(*lists[0]);
        const Snapshot quick = snapshotOf(*lists[1]);
        ASSERT_GT(slow.lines.size(), prefilled ? 1800u : 2100u);
        ASSERT_EQ(quick.lines.size(), slow.lines.size());
        for (std::size_t i = 0; i < slow.lines.size(); ++i)
            ASSERT_EQ(quick.lines[i], slow.lines[i]) << "line " << i;
        EXPECT_EQ(lists[1]->root()->isDirty(), lists[0]->root()->isDirty());
        for (const auto& list : lists) {
            EXPECT_EQ(list->findId(L"srv-pair")->localPath().string(), L"top3/pair");
            EXPECT_THROW(list->findId(L"lost"), Sync::EFile::NotExists);
        }
    }
}

// The loader places its Files without reporting each step: the selections made before the load
// must still follow the loaded Files, whether the load ran on one thread or several.
TEST_F(StateFilesTest, SelectionsMadeBeforeTheLoadFollowTheLoadedFiles)
{
    static const Sync::FileState::Filter files = [](const Sync::FileState::Ptr& s) {
        return s->exists() && !s->isDirectory();
    };
    auto source = newList();
    buildTree(*source, 500);
    source->save(localFile, remoteFile);

    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto list = newList();
        ASSERT_EQ(list->total<Sync::Local>(files), 0u);
        ASSERT_EQ(list->total<Sync::Remote>(files), 0u);
        Sync::StateFileStore::setLoadThreads(threads);
        list->load(localFile, remoteFile);
        Sync::StateFileStore::setLoadThreads(0);
        EXPECT_EQ(list->total<Sync::Local>(files), source->total<Sync::Local>(files));
        EXPECT_EQ(list->total<Sync::Remote>(files), source->total<Sync::Remote>(files));
        Sync::FileList::Members local, remote;
        list->collect<Sync::Local>(files, local);
        source->collect<Sync::Local>(files, remote);
        EXPECT_GT(local.size(), 0u);
        EXPECT_EQ(local.size(), remote.size());
    }
}

// A fresh list is loaded on several threads, a top-level folder at a time, and entered in the
// list afterwards; the result must be what the load of one record after the other gives: the same
// trees, values, conflict and dirty marks, and the same references (handed out in the order of
// the records). The added records take the turns that keep the threads (bad records, refused
// places, a remote record found by id, a remote-only File, names differing in case only) or send a
// side back to the load in order (numbers or ids met twice, a pairing, a path the path model reads
// differently, a File met twice on the remote side).
TEST_F(StateFilesTest, ALoadOnSeveralThreadsLoadsWhatALoadInOrderLoads)
{
    auto source = newList();
    buildTree(*source, 3000);
    source->save(localFile, remoteFile);
    const std::string savedLocal = read(localFile.native());
    const std::string savedRemote = read(remoteFile.native());
    // Numbers a little past the saved ones (3100 Files), as a later save would give them.
    const std::string kept = recordLine(5001, L"lost", false, L"missing/parent/f")
                             + recordLine(5002, L"twin", true, L"TOP1")
                             + recordLine(5003, L"flat", false, L"top2/flat")
                             + recordLine(5004, L"", false, L"top2/flat/inner") + "x\t\"bad\"\t0\t\r\n"
                             + recordLine(5005, L"Case", true, L"Case") + recordLine(5006, L"", false, L"case/inner")
                             + recordLine(5007, L"local-only", false, L"top3/local only");
    const std::string keptRemote = recordLine(5020, L"remote-only", false, L"top4/remote only")
                                   + recordLine(5021, L"flat", false, L"top5/flat by id")
                                   + recordLine(5022, L"", false, L"top6/no id", 0);
    const struct {
        const char* name;
        std::string local;
        std::string remote;
    } cases[] = {
        {"a plain save", "", ""},
        {"records that keep the threads", kept, keptRemote},
        {"a local number met twice", kept + recordLine(5001, L"again", false, L"top7/again"), keptRemote},
        {"a local id met twice", kept + recordLine(5030, L"flat", false, L"top7/again"), keptRemote},
        {"a remote number met twice", kept, keptRemote + recordLine(5020, L"", false, L"top8/again")},
        {"a File met twice on the remote side", kept, keptRemote + recordLine(5031, L"flat", false, L"top8/again")},
        {"a remote-only File that pairs", kept, keptRemote + recordLine(5032, L"srv", false, L"top3/local only")},
        {"a path the path model reads", kept + recordLine(5033, L"dot", false, L"top4/./dot"), keptRemote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(localFile, savedLocal + c.local);
        write(remoteFile, savedRemote + c.remote);
        ListPtr lists[2];
        for (const unsigned threads : {1u, 4u}) {
            auto& list = lists[threads > 1];
            list = newList();
            Sync::StateFileStore::setLoadThreads(threads);
            list->load(localFile, remoteFile);
            Sync::StateFileStore::setLoadThreads(0);
        }
        const Snapshot inOrder = snapshotOf(*lists[0]);
        const Snapshot parallel = snapshotOf(*lists[1]);
        ASSERT_GT(inOrder.lines.size(), 3000u);
        ASSERT_EQ(parallel.lines.size(), inOrder.lines.size());
        for (std::size_t i = 0; i < inOrder.lines.size(); ++i)
            ASSERT_EQ(parallel.lines[i], inOrder.lines[i]) << "line " << i;
        EXPECT_EQ(lists[1]->root()->isDirty(), lists[0]->root()->isDirty());
        const auto references = [](const Sync::FileList& list) {
            std::map<std::wstring, std::int64_t> byPlace;
            for (const auto& file : list.members()) {
                std::wstring place = file->id() + L"|";
                for (const auto& state : {file->local(), file->remote()}) {
                    try {
                        place += state->path().string() + L"|";
                    } catch (const Sync::EFile::Exception&) {
                        place += L"-|";
                    }
                }
                byPlace[place] = file->reference();
            }
            return byPlace;
        };
        EXPECT_EQ(references(*lists[1]), references(*lists[0]));
        EXPECT_EQ(lists[1]->nextReference(), lists[0]->nextReference());
    }
}

// A save first drops the Files that neither side holds; dropping a folder takes its place from
// what lies below it, which is then dropped too, whatever order the Files were made in.
TEST_F(StateFilesTest, SavingDropsFilesNeitherSideHoldsAndWhatTheirDropsLeave)
{
    for (const bool folderFirst : {true, false}) {
        SCOPED_TRACE(folderFirst ? "folder made first" : "folder made last");
        auto list = newList();
        const auto stay = addBoth(*list, L"stay", false, UnixPath(L"stay"), UnixPath(L"stay"));
        const auto folder = addBoth(*list, L"gone", true, UnixPath(L"gone"), UnixPath(L"gone"));
        addBoth(*list, L"", false, UnixPath(L"gone/kid"), UnixPath(L"gone/kid"));
        if (!folderFirst) {
            // Entered again: its place in the list comes after the File below it.
            list->remove(folder);
            list->add(folder);
        }
        ASSERT_EQ(list->size(), 3u);
        folder->local()->setDeleted(Timestamp::fromUInt64(T0 + 1));
        folder->remote()->setDeleted(Timestamp::fromUInt64(T0 + 1));
        list->save(localFile, remoteFile);
        EXPECT_EQ(list->size(), 1u);
        EXPECT_EQ(list->findId(L"stay"), stay);
        EXPECT_EQ(loaded()->size(), 1u);
    }
}

TEST_F(StateFilesTest, OnlyTheRootSavesTwoEmptyFilesAndLoadsBackToOnlyTheRoot)
{
    newList()->save(localFile, remoteFile);
    EXPECT_EQ(read(localFile.native()), "");
    EXPECT_EQ(read(remoteFile.native()), "");
    EXPECT_EQ(loaded()->size(), 0u);
    // Missing files read as empty sides.
    fs::remove(fs::path(localFile.native()));
    fs::remove(fs::path(remoteFile.native()));
    fs::remove(fs::path(Sync::StateFileStore::lastPath(localFile)));
    fs::remove(fs::path(Sync::StateFileStore::lastPath(remoteFile)));
    EXPECT_EQ(loaded()->size(), 0u);
}

// The engine's record of its own unfinished copy on the server is a File that exists on neither
// side: it is saved and loaded back as it stands, where another File without an existing side is
// left out (another client's upload in progress, which the listing finds again).
TEST_F(StateFilesTest, TheRecordOfAnOwnUnfinishedUploadOutlivesARestart)
{
    auto list = newList();
    for (const wchar_t* name : {L"own.bin", L"theirs.bin"}) {
        const auto file = list->add<Sync::Remote>(std::wstring(L"id-") + name, false, UnixPath(name),
                                                  Sync::FileList::Modified(Timestamp()),
                                                  Sync::FileList::Created(Timestamp()), 7);
        ASSERT_TRUE(file->neitherExists());
        if (std::wstring(name) == L"own.bin")
            Sync::markOwnUnfinishedUpload(file->remote(), true);
    }
    list->save(localFile, remoteFile);

    const auto again = loaded();
    EXPECT_EQ(again->size(), 1u);
    const auto own = again->findState<Sync::Remote>(UnixPath(L"own.bin"));
    ASSERT_TRUE(own);
    EXPECT_TRUE(Sync::holdsOwnUnfinishedUpload(own));
    EXPECT_EQ(own->size(), 7u);
    EXPECT_FALSE(again->findState<Sync::Remote>(UnixPath(L"theirs.bin")));
}

TEST_F(StateFilesTest, RecordNumbersPairTheTwoFilesAndKnownIdsUpdateTheirFile)
{
    write(localFile, recordLine(1, L"a", true, L"a") + recordLine(2, L"b", false, L"a/b"));
    write(remoteFile, recordLine(2, L"", false, L"b") + recordLine(3, L"c", false, L"c")
                          // Number 9 is new, but the id names the File of record 1.
                          + recordLine(9, L"a", true, L"a"));
    const auto list = loaded();
    EXPECT_EQ(list->size(), 3u);
    const auto b = list->findId(L"b");
    EXPECT_EQ(b->localPath().string(), L"a/b");
    EXPECT_EQ(b->remotePath().string(), L"b");
    EXPECT_TRUE(b->bothExist());
    EXPECT_EQ(list->findId(L"a")->remotePath().string(), L"a");
    EXPECT_FALSE(list->findId(L"c")->local()->exists());
}

TEST_F(StateFilesTest, ReadsLegacyFilesByteOrderMarksAndLinesWithoutTheLastField)
{
    const std::string bom = "\xEF\xBB\xBF";
    std::string shortLine = recordLine(2, L"b", false, L"a/b");
    shortLine.erase(shortLine.size() - 4, 2); // the 21st field and its TAB
    write(localFile, bom + recordLine(1, L"a", true, L"a") + shortLine);
    write(remoteFile, "1 \"a\" 1 \"x%20y\" 0 0 " + std::to_string(T0) + " 0 0 0 0 0 0 1 0 0 0 1 0 0 1 \n"
                          "2 \"b\" 0 \"x%20y/b%20c\" 0 0 " + std::to_string(T0) + " 0 0 0 0 0 7 2 0 0 0 0 0 0\n");
    const auto list = loaded();
    ASSERT_EQ(list->size(), 2u);
    const auto a = list->findId(L"a");
    const auto b = list->findId(L"b");
    EXPECT_EQ(a->localPath().string(), L"a");
    EXPECT_EQ(b->localPath().string(), L"a/b");
    EXPECT_FALSE(b->local()->excluded());
    EXPECT_EQ(a->remotePath().string(), L"x y");
    EXPECT_TRUE(a->remote()->ownHidden());
    EXPECT_TRUE(a->remote()->excluded());
    EXPECT_EQ(b->remotePath().string(), L"x y/b c");
    EXPECT_EQ(b->remote()->size(), 7u);
}

TEST_F(StateFilesTest, BadRecordsAreSkippedAndAnEmptyLineEndsTheFile)
{
    std::string noSystem = recordLine(3, L"bad", false, L"bad");
    noSystem.erase(noSystem.size() - 6, 4); // fields 20 and 21
    write(localFile, recordLine(1, L"a", false, L"a") + noSystem + "x\t\"y\"\t0\t\r\n"
                         + recordLine(2, L"b", false, L"b") + "\r\n" + recordLine(4, L"after", false, L"after"));
    write(remoteFile, "");
    const auto list = loaded();
    EXPECT_EQ(list->size(), 2u);
    EXPECT_NO_THROW(list->findId(L"a"));
    EXPECT_NO_THROW(list->findId(L"b"));
    EXPECT_THROW(list->findId(L"bad"), Sync::EFile::NotExists);
    EXPECT_THROW(list->findId(L"after"), Sync::EFile::NotExists);
}

// A record whose folder's record was bad has no place to go: it is skipped like a bad record, so
// that the list holds what the next save writes, not values that the save then drops.
TEST_F(StateFilesTest, ARecordBelowABadFolderRecordIsSkippedAndTheListSavesAsLoaded)
{
    std::string badFolder = recordLine(1, L"a", true, L"x");
    badFolder.replace(badFolder.find("\t1\t"), 3, "\tL\t"); // the directory flag
    write(localFile, recordLine(1, L"a", true, L"a") + recordLine(2, L"b", false, L"a/b"));
    write(remoteFile, badFolder + recordLine(2, L"b", false, L"x/b", T0 + 1));
    const auto list = loaded();
    ASSERT_EQ(list->size(), 2u);
    const auto b = list->findId(L"b");
    EXPECT_TRUE(b->remote()->modified().isNull());
    const Snapshot first = snapshotOf(*list);

    list->save(localFile, remoteFile);
    const Snapshot again = snapshotOf(*loaded());
    EXPECT_EQ(again.lines, first.lines);
}

// Many records with bad ones at the start, the end and scattered between (around the edges of the
// loader's runs under one hold of the list's lock): each bad one alone is skipped, remote records
// numbered in another order than the local ones still find their Files, and the empty line ends
// the file.
TEST_F(StateFilesTest, BadRecordsAmongManyAreSkippedInPlace)
{
    constexpr std::uint32_t Count = 1600;
    const std::set<std::uint32_t> bad = {1, 511, 512, 513, 1024, 1025, Count};
    std::string local;
    std::string remote;
    for (std::uint32_t n = 1; n <= Count; ++n) {
        const std::wstring name = L"f" + std::to_wstring(n);
        local += bad.count(n) ? "x\t\"" + std::to_string(n) + "\"\t0\t\r\n" : recordLine(n, name, false, name);
        // Saved numbers need not follow the order of the records.
        const std::uint32_t other = Count + 1 - n;
        const std::wstring otherName = L"f" + std::to_wstring(other);
        remote += recordLine(other, L"", false, L"r/" + otherName);
    }
    write(localFile, local + "\r\n" + recordLine(Count + 1, L"after", false, L"after"));
    write(remoteFile, recordLine(Count + 2, L"r", true, L"r") + remote);
    const auto list = loaded();
    // The bad local records' remote records still make Files of their own.
    EXPECT_EQ(list->size(), Count + 1);
    for (const std::uint32_t n : {2u, 510u, 514u, 1023u, 1026u, Count - 1}) {
        SCOPED_TRACE(n);
        const auto file = list->findId(L"f" + std::to_wstring(n));
        EXPECT_EQ(file->localPath().string(), L"f" + std::to_wstring(n));
        EXPECT_EQ(file->remotePath().string(), L"r/f" + std::to_wstring(n));
    }
    for (const std::uint32_t n : bad)
        EXPECT_THROW(list->findId(L"f" + std::to_wstring(n)), Sync::EFile::NotExists);
    EXPECT_THROW(list->findId(L"after"), Sync::EFile::NotExists);
}

TEST_F(StateFilesTest, SavingKeepsThePreviousFilesAsLastAndLeavesNoTemp)
{
    auto list = newList();
    buildTree(*list, 20);
    list->save(localFile, remoteFile);
    const std::string firstLocal = read(localFile.native());
    const std::string firstRemote = read(remoteFile.native());
    addBoth(*list, L"new", false, UnixPath(L"new"), UnixPath(L"new"));
    list->save(localFile, remoteFile);
    EXPECT_EQ(read(Sync::StateFileStore::lastPath(localFile)), firstLocal);
    EXPECT_EQ(read(Sync::StateFileStore::lastPath(remoteFile)), firstRemote);
    EXPECT_NE(read(localFile.native()), firstLocal);
    EXPECT_FALSE(exists(Sync::StateFileStore::tempPath(localFile)));
    EXPECT_FALSE(exists(Sync::StateFileStore::tempPath(remoteFile)));
}

TEST_F(StateFilesTest, AMissingCurrentFileLoadsTheLastPair)
{
    auto list = newList();
    buildTree(*list, 20);
    list->save(localFile, remoteFile);
    const Snapshot first = snapshotOf(*loaded());
    addBoth(*list, L"new", false, UnixPath(L"new"), UnixPath(L"new"));
    list->save(localFile, remoteFile);
    ASSERT_NE(snapshotOf(*loaded()).lines, first.lines);

    // Either file missing: the local file alone would pair new records with old ones.
    for (const WindowsPath& missing : {remoteFile, localFile}) {
        const std::string kept = read(missing.native());
        fs::remove(fs::path(missing.native()));
        EXPECT_EQ(snapshotOf(*loaded()).lines, first.lines);
        write(missing, kept);
    }
}

TEST_F(StateFilesTest, AFailedCallDuringSavingLeavesThePreviousStateLoadable)
{
    struct Case {
        std::vector<std::wstring> calls;
        std::wstring target;
    };
    const std::wstring local = localFile.native();
    const std::wstring remote = remoteFile.native();
    const Case cases[] = {
        {{L"WriteFile"}, local + L".temp"},
        {{L"WriteFile"}, remote + L".temp"},
        {{L"DeleteFileW"}, local + L".last"},
        {{L"CreateHardLinkW", L"CopyFile"}, remote + L".last"},
        {{L"DeleteFileW"}, remote},
        {{L"MoveFileExW"}, local},
        {{L"MoveFileExW"}, remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.calls.front() + L" " + c.target));
        for (const auto& name : {L"state.local", L"state.remote"}) {
            for (const auto& suffix : {L"", L".last", L".temp"})
                fs::remove(root / (std::wstring(name) + suffix));
        }
        auto list = newList();
        buildTree(*list, 20);
        list->save(localFile, remoteFile);
        const Snapshot previous = snapshotOf(*loaded());
        addBoth(*list, L"new", false, UnixPath(L"new"), UnixPath(L"new"));

        Sync::StateFileStore::setFailureHook([&](std::wstring_view call, const std::wstring& path) {
            return path == c.target && std::find(c.calls.begin(), c.calls.end(), call) != c.calls.end();
        });
        EXPECT_THROW(list->save(localFile, remoteFile), KoviException);
        Sync::StateFileStore::setFailureHook({});
        EXPECT_EQ(snapshotOf(*loaded()).lines, previous.lines);

        // The next save succeeds and puts the new state in place.
        list->save(localFile, remoteFile);
        EXPECT_EQ(snapshotOf(*loaded()).lines, snapshotOf(*list).lines);
    }
}

TEST_F(StateFilesTest, WithoutHardLinksThePreviousFileIsCopied)
{
    auto list = newList();
    buildTree(*list, 20);
    list->save(localFile, remoteFile);
    const std::string firstLocal = read(localFile.native());
    Sync::StateFileStore::setFailureHook([](std::wstring_view call, const std::wstring&) { return call == L"CreateHardLinkW"; });
    addBoth(*list, L"new", false, UnixPath(L"new"), UnixPath(L"new"));
    list->save(localFile, remoteFile);
    EXPECT_EQ(read(Sync::StateFileStore::lastPath(localFile)), firstLocal);
    EXPECT_NO_THROW(loaded()->findId(L"new"));
}

TEST_F(StateFilesTest, AFailedWriteNamesTheRecordAndKeepsTheCurrentFiles)
{
    auto list = newList();
    addBoth(*list, L"x", false, UnixPath(L"x"), UnixPath(L"x"));
    list->save(localFile, remoteFile);
    const std::string before = read(localFile.native());
    addBoth(*list, L"y", false, UnixPath(L"y"), UnixPath(L"y"));
    Sync::StateFileStore::setFailureHook([](std::wstring_view call, const std::wstring&) { return call == L"WriteFile"; });
    try {
        list->save(localFile, remoteFile);
        FAIL() << "no failure";
    } catch (const KoviException& e) {
        EXPECT_EQ(e.messageText, L"Output filestream is in failed state, path 'y' ");
    }
    EXPECT_EQ(read(localFile.native()), before);
    // The list's lock is free again.
    EXPECT_NO_THROW(list->writeLock());
}

TEST_F(StateFilesTest, AnInterruptedLoadStopsAtTheNextRecord)
{
    std::string records;
    for (std::uint32_t n = 1; n <= 3000; ++n)
        records += recordLine(n, L"f" + std::to_wstring(n), false, L"f" + std::to_wstring(n));
    write(localFile, records);
    write(remoteFile, "");
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const auto list = newList();
        std::atomic<bool> interrupted{false};
        bool stopped = false;
        boost::thread loader([&] {
            {
                // Held off until the request is pending, so that the load meets it at once.
                boost::this_thread::disable_interruption holdOff;
                while (!interrupted)
                    boost::this_thread::yield();
            }
            Sync::StateFileStore::setLoadThreads(threads);
            try {
                list->load(localFile, remoteFile);
            } catch (const boost::thread_interrupted&) {
                stopped = true;
            }
            Sync::StateFileStore::setLoadThreads(0);
        });
        loader.interrupt();
        interrupted = true;
        loader.join();
        EXPECT_TRUE(stopped);
        EXPECT_EQ(list->size(), 0u);
    }
}

} // namespace
