// The byte layouts of the request device's records and of the connection table: each record is
// built with its setters and compared, field by field, with the offsets and widths the driver
// and the network provider read; every other byte must stay zero. Reading the same bytes back
// gives the values set. Counted parts that run past their record are refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "KoviCore/Drive/ConnectionTable.h"
#include "KoviCore/Drive/DirectoryEntries.h"
#include "KoviCore/Drive/InformationRecords.h"
#include "KoviCore/Drive/RequestRecords.h"
#include "KoviCore/Drive/ResponseRecords.h"
#include "KoviCore/Drive/tests/DriveFakes.h"

namespace {

using DriveTest::Built;
using DriveTest::Bytes;

// An expected integer, compared low byte first over width bytes. Value bits above the width are
// ignored, and width must not exceed 8 because the value is shifted right by 8 bits for each byte.
struct Int {
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
};
// An expected string whose byte count follows from its UTF-16 form, so L"\\a\\b" claims 8 bytes.
// No terminator is claimed: whatever follows the text must be zero under the rule for uncovered
// bytes.
struct Text {
    std::size_t offset;
    std::wstring value;
};
using Field = std::variant<Int, Text>;

// Each field's bytes at its offset, little-endian (text as UTF-16LE); all other bytes zero.
void expectLayout(const Bytes& bytes, const std::vector<Field>& fields)
{
    // One flag per byte of the record. A test may leave out a field it expects to be zero, because
    // the last loop then checks those bytes as uncovered.
    std::vector<bool> covered(bytes.size(), false);
    for (const Field& field : fields) {
        Bytes expected;
        std::size_t offset = 0;
        if (const auto* number = std::get_if<Int>(&field)) {
            offset = number->offset;
            for (std::size_t i = 0; i < number->width; ++i)
                expected.push_back(static_cast<std::uint8_t>(number->value >> (8 * i)));
        } else {
            const auto& text = std::get<Text>(field);
            offset = text.offset;
            const std::string utf16 = Drive::Utf16Bytes(text.value);
            expected.assign(utf16.begin(), utf16.end());
        }
        // Guards the indexing below against a field that lies past the record. A failed ASSERT
        // here returns from this helper only, so the calling test still runs its remaining checks.
        ASSERT_LE(offset + expected.size(), bytes.size()) << "field at " << offset;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(bytes[offset + i], expected[i]) << "byte " << i << " of the field at " << offset;
            covered[offset + i] = true;
        }
    }
    // Catches padding that was written to, a setter that wrote too wide, and a field that the test
    // forgot to list with its non-zero value.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!covered[i]) {
            EXPECT_EQ(bytes[i], 0) << "byte " << i << " lies in no field";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(RequestRecords, CreateFileLayout)
{
    // Built receives just the user id and the size, yet the type code 4 at offset 0 and the user
    // id at offset 8 are expected below without the test setting them.
    Built<KOVI_RQP_CREATEFILE> built(7, KOVI_RQP_CREATEFILE::sizeFor(L"\\a\\b"));
    auto record = built.record();
    record.setDesiredAccess(0x01000021);
    record.setShareAccess(3);
    record.setCreateDisposition(5);
    record.setCreateOptions(1);
    record.setPath(L"\\a\\b");
    // The path starts at 32 and has 4 units of 2 bytes, so 32 + 8 = 40. There is no room for a
    // terminator; the length at offset 28 is in bytes, 8 rather than 4.
    ASSERT_EQ(built.bytes.size(), 40u);
    expectLayout(built.bytes, {Int{0, 4, 4}, Int{8, 4, 7}, Int{12, 4, 0x01000021}, Int{16, 4, 3}, Int{20, 4, 5},
                               Int{24, 4, 1}, Int{28, 4, 8}, Text{32, L"\\a\\b"}});
    EXPECT_EQ(record.type(), 4u);
    EXPECT_EQ(record.userId(), 7u);
    EXPECT_EQ(record.desiredAccess(), 0x01000021u);
    EXPECT_EQ(record.createDisposition(), 5u);
    EXPECT_EQ(record.createOptions(), 1u);
    EXPECT_EQ(record.path(), L"\\a\\b");
    EXPECT_TRUE(record.wellFormed());
}

TEST(RequestRecords, FixedRequestsLayout)
{
    Built<KOVI_RQP_CLOSEFILE> close(3);
    // The top bit is set, so a handle that passed through a signed or narrower type on its way
    // back would show.
    close.record().setHandle(0xDEADBEEF);
    expectLayout(close.bytes, {Int{0, 4, 5}, Int{8, 4, 3}, Int{12, 4, 0xDEADBEEF}});
    EXPECT_EQ(close.record().handle(), 0xDEADBEEFu);

    Built<KOVI_RQP_READFILE> read(1);
    read.record().setHandle(9);
    // Eight different bytes reveal any swap or truncation: 08 must land at offset 16 and 01 at
    // offset 23.
    read.record().setOffset(0x0102030405060708ULL);
    read.record().setLength(100);
    expectLayout(read.bytes, {Int{0, 4, 6}, Int{8, 4, 1}, Int{12, 4, 9}, Int{16, 8, 0x0102030405060708ULL},
                              Int{24, 4, 100}});
    EXPECT_EQ(read.record().offset(), 0x0102030405060708ULL);
    EXPECT_EQ(read.record().length(), 100u);

    Built<KOVI_RQP_QUERYVOLUME> volume(2);
    volume.record().setFsInformationClass(5);
    volume.record().setBufferSize(0x200);
    volume.record().setDeviceType(0x14);
    expectLayout(volume.bytes, {Int{0, 4, 1}, Int{8, 4, 2}, Int{12, 4, 5}, Int{16, 4, 0x200}, Int{20, 4, 0x14}});
    EXPECT_EQ(volume.record().deviceType(), 0x14u);
}

TEST(RequestRecords, WriteFileCarriesItsData)
{
    const Bytes data{1, 2, 3};
    // The data begins at 28, directly behind its byte count at 24. With an odd count of 3 the last
    // byte sits at 30, which shows that the data is counted in single bytes and not in units.
    Built<KOVI_RQP_WRITEFILE> built(4, KOVI_RQP_WRITEFILE::sizeFor(data.size()));
    built.record().setHandle(8);
    // A value that does not fit 32 bits. Bit 40 is bit 0 of the sixth byte, so the single non-zero
    // byte of this field is at 16 + 5 = 21.
    built.record().setOffset(1ULL << 40);
    built.record().setData(data);
    expectLayout(built.bytes, {Int{0, 4, 7}, Int{8, 4, 4}, Int{12, 4, 8}, Int{16, 8, 1ULL << 40}, Int{24, 4, 3},
                               Int{28, 1, 1}, Int{29, 1, 2}, Int{30, 1, 3}});
    const auto carried = built.record().data();
    EXPECT_EQ(Bytes(carried.begin(), carried.end()), data);
}

TEST(RequestRecords, QueryFileSignedBufferSize)
{
    // User id 0 is not in the expected list, so offset 8 is checked as uncovered bytes that must
    // be zero.
    Built<KOVI_RQP_QUERYFILE> built(0, KOVI_RQP_QUERYFILE::sizeFor(L"x"));
    built.record().setFileInformationClass(34);
    // The size is a signed field: -1 is stored as four FF bytes and must come back as -1, not as
    // 4294967295.
    built.record().setBufferSize(-1);
    built.record().setPath(L"x");
    expectLayout(built.bytes, {Int{0, 4, 2}, Int{12, 4, 34}, Int{16, 4, 0xFFFFFFFF}, Int{20, 4, 2}, Text{24, L"x"}});
    EXPECT_EQ(built.record().bufferSize(), -1);
}

TEST(RequestRecords, SetFileInfoPlacesTheInformationAfterThePath)
{
    const Bytes information{1, 0, 0, 0, 0, 0, 0, 0};
    // The path occupies 32 to 35, so the information starts at 32 + 4 = 36. That offset, counted
    // from the start of the record, is expected at 20 and the information's length of 8 at 16.
    Built<KOVI_RQP_SETFILEINFO> built(5, KOVI_RQP_SETFILEINFO::sizeFor(L"\\f", information.size()));
    built.record().setFileInformationClass(20);
    built.record().setHandle(77);
    built.record().setPath(L"\\f");
    built.record().setInformation(information);
    expectLayout(built.bytes, {Int{0, 4, 3}, Int{8, 4, 5}, Int{12, 4, 20}, Int{16, 4, 8}, Int{20, 4, 36},
                               Int{24, 4, 77}, Int{28, 4, 4}, Text{32, L"\\f"}, Int{36, 1, 1}});
    // Reads the information back through its stored offset and length. Its eight bytes are a
    // little-endian 1, of which the layout above lists just the first because the others are zero.
    EXPECT_EQ(Drive::FILE_END_OF_FILE_INFORMATION(built.record().information()).endOfFile(), 1u);
}

TEST(RequestRecords, QueryDirLayoutAndPatternOffset)
{
    // The path starts at 56 and takes 4 bytes, which puts the pattern at 60. The pattern's offset
    // and length come first, at 44 and 48, and the path's length follows at 52.
    Built<KOVI_RQP_QUERYDIR> built(6, KOVI_RQP_QUERYDIR::sizeFor(L"\\d", L"*"));
    auto record = built.record();
    record.setBufferSize(4096);
    record.setStartIndex(2);
    record.setFileInformationClass(37);
    record.setSingleEntry(true);
    record.setPath(L"\\d");
    record.setPattern(L"*");
    expectLayout(built.bytes, {Int{0, 4, 0}, Int{8, 4, 6}, Int{12, 4, 4096}, Int{16, 4, 2}, Int{20, 4, 37},
                               Int{32, 4, 1}, Int{44, 4, 60}, Int{48, 4, 2}, Int{52, 4, 4}, Text{56, L"\\d"},
                               Text{60, L"*"}});
    EXPECT_EQ(record.pattern(), L"*");
    EXPECT_TRUE(record.singleEntry());

    // An odd pattern offset is read from the even byte below it.
    record.setPatternOffset(61);
    // Clearing the lowest bit of 61 gives 60, the place where the pattern really starts, so the
    // text still reads back unchanged.
    EXPECT_EQ(record.patternOffset(), 60u);
    EXPECT_EQ(record.pattern(), L"*");
}

TEST(RequestRecords, OddByteLengthDropsTheLastByte)
{
    Built<KOVI_RQP_CREATEFILE> built(0, KOVI_RQP_CREATEFILE::sizeFor(L"abcd"));
    built.record().setPath(L"abcd");
    // Byte 28 is the low byte of the path length, which was 8 for four units. A length of 7 holds
    // three whole units, and the seventh byte is half of 'd' and is dropped.
    built.bytes[28] = 7;
    EXPECT_EQ(built.record().path(), L"abc");
}

// Every counted part is held against the bytes received; a length or offset past the end makes
// the record ill-formed, and reading the part raises rather than reading past the end.
TEST(RequestRecords, CountedPartsPastTheEndAreRefused)
{
    // A well-formed request and the change that breaks it: value replaces the 32-bit field at byte
    // offset `at`. The name labels a failure through SCOPED_TRACE.
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t at;
        std::uint32_t value;
    };
    // Most values overshoot slightly or grossly, such as a length of 6 for a path of 4 bytes. Two
    // would slip through a 32-bit sum: 32 + 0xFFFFFFFE wraps to 30, and an information offset of
    // 0xFFFFFFFF plus its length 1 wraps to 0. The range check must therefore not rely on such a
    // sum.
    const std::vector<Case> cases{
        {"create path", DriveTest::createFile(0, L"ab"), 28, 6},
        {"create path wraps", DriveTest::createFile(0, L"ab"), 28, 0xFFFFFFFE},
        {"query file path", DriveTest::queryFile(0, 4, 40, L"ab"), 20, 1000},
        {"write data", DriveTest::writeFile(0, 1, 0, Bytes{1}), 24, 2},
        {"set info offset", DriveTest::setFileInfo(0, 13, L"p", Bytes{1}), 20, 0xFFFFFFFF},
        {"set info length", DriveTest::setFileInfo(0, 13, L"p", Bytes{1}), 16, 2},
        {"query dir path", DriveTest::queryDir(0, 100, L"\\d", L"*"), 52, 100},
        {"query dir pattern", DriveTest::queryDir(0, 100, L"\\d", L"*"), 48, 4},
        {"query dir pattern offset", DriveTest::queryDir(0, 100, L"\\d", L"*"), 44, 0xFFFFFFF0},
    };
    // Taken by value because the loop patches the bytes while the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 4; ++i)
            c.bytes[c.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
        const std::span<std::uint8_t> bytes(c.bytes);
        // The patches touch offsets 16 and above, so the type code at 0 is intact and still
        // selects the record class that has to refuse the bytes.
        switch (KoviRequestRecord(bytes).type()) {
        case KOVI_REQUEST_CREATEFILE:
            EXPECT_FALSE(KOVI_RQP_CREATEFILE(bytes).wellFormed());
            EXPECT_THROW(KOVI_RQP_CREATEFILE(bytes).path(), Drive::ERecordRange);
            break;
        case KOVI_REQUEST_QUERYFILE: EXPECT_FALSE(KOVI_RQP_QUERYFILE(bytes).wellFormed()); break;
        case KOVI_REQUEST_WRITEFILE:
            EXPECT_FALSE(KOVI_RQP_WRITEFILE(bytes).wellFormed());
            EXPECT_THROW(KOVI_RQP_WRITEFILE(bytes).data(), Drive::ERecordRange);
            break;
        case KOVI_REQUEST_SETFILEINFO:
            EXPECT_FALSE(KOVI_RQP_SETFILEINFO(bytes).wellFormed());
            EXPECT_THROW(KOVI_RQP_SETFILEINFO(bytes).information(), Drive::ERecordRange);
            break;
        case KOVI_REQUEST_QUERYDIR: EXPECT_FALSE(KOVI_RQP_QUERYDIR(bytes).wellFormed()); break;
        // Without this a request of an unexpected type would pass with nothing checked.
        default: FAIL();
        }
    }

    // A negative information length names no bytes: the record holds together, the information is empty.
    Bytes negative = DriveTest::setFileInfo(0, 13, L"p", Bytes{1});
    KOVI_RQP_SETFILEINFO record{std::span<std::uint8_t>(negative)};
    // Taken as unsigned, -5 would be 4294967291 and would count as running past the end. The
    // length must be tested for its sign before it is used as a size.
    record.setInformationLength(-5);
    EXPECT_TRUE(record.wellFormed());
    EXPECT_TRUE(record.information().empty());
}

// ---------------------------------------------------------------------------------------------
// Responses

TEST(ResponseRecords, CreateFileLayout)
{
    Bytes bytes(KOVI_RSP_CREATEFILE::MinimumLength);
    KOVI_RSP_CREATEFILE response{std::span<std::uint8_t>(bytes)};
    response.setStatus(static_cast<NTSTATUS>(0xC0000034));
    response.setCreateAction(5);
    response.setHandle(0x12345678);
    // A view into the response's own bytes, not a separate record: what its setters write appears
    // in `bytes`. It starts at 12, so the attributes, 32 bytes in, land at 44.
    auto basic = response.basicInformation();
    basic.setCreationTime(1);
    basic.setLastAccessTime(2);
    basic.setLastWriteTime(3);
    basic.setChangeTime(4);
    basic.setFileAttributes(0x21);
    // This view starts at 52. The basic part ends its attributes at 48, and the four bytes between
    // are padding that expectLayout requires to be zero.
    auto standard = response.standardInformation();
    standard.setAllocationSize(10);
    standard.setEndOfFile(11);
    standard.setNumberOfLinks(1);
    standard.setDeletePending(true);
    standard.setDirectory(true);
    expectLayout(bytes, {Int{0, 4, 0xC0000034}, Int{4, 4, 5}, Int{8, 4, 0x12345678}, Int{12, 8, 1}, Int{20, 8, 2},
                         Int{28, 8, 3}, Int{36, 8, 4}, Int{44, 4, 0x21}, Int{52, 8, 10}, Int{60, 8, 11},
                         Int{68, 4, 1}, Int{72, 1, 1}, Int{73, 1, 1}});
    EXPECT_EQ(response.status(), static_cast<NTSTATUS>(0xC0000034));
    EXPECT_EQ(response.standardInformation().endOfFile(), 11u);
}

TEST(ResponseRecords, StatusAndCountedLayouts)
{
    // The status is not set, so bytes 0 to 3 must be zero; the count follows at offset 4.
    Bytes write(KOVI_RSP_WRITEFILE::MinimumLength);
    KOVI_RSP_WRITEFILE{std::span<std::uint8_t>(write)}.setBytesWritten(300);
    expectLayout(write, {Int{4, 4, 300}});

    // Both replies consist of a status alone, so the common KoviStatusResponse view can fill
    // either one.
    for (std::size_t size : {KOVI_RSP_CLOSEFILE::MinimumLength, KOVI_RSP_SETFILEINFO::MinimumLength}) {
        Bytes status(size);
        KoviStatusResponse{std::span<std::uint8_t>(status)}.setStatus(static_cast<NTSTATUS>(0xC0000008));
        expectLayout(status, {Int{0, 4, 0xC0000008}});
    }

    // A read of 4 bytes is allocated 4 + 9: the data starts at 8, one byte follows it.
    Bytes read(4 + KOVI_RSP_READFILE::MinimumLength);
    KOVI_RSP_READFILE response{std::span<std::uint8_t>(read)};
    // The buffer has 4 + 9 = 13 bytes and the data begins at 8, which leaves 5. An ASSERT is used
    // because the lines below index into the data.
    ASSERT_EQ(response.data().size(), 5u);
    response.data()[0] = 0x11;
    response.data()[3] = 0x44;
    // The count covers the 4 bytes read and leaves out the extra one. Data bytes 1 and 2 were not
    // written, so 9 and 10 are checked as zeros.
    response.setBytesRead(4);
    expectLayout(read, {Int{4, 4, 4}, Int{8, 1, 0x11}, Int{11, 1, 0x44}});

    Bytes query(56 + KOVI_RSP_QUERYFILE::MinimumLength);
    KOVI_RSP_QUERYFILE file{std::span<std::uint8_t>(query)};
    // The information starts at 8 and its attributes lie 48 bytes in, so the value is expected at
    // 56.
    file.information<Drive::FILE_NETWORK_OPEN_INFORMATION>(56).setFileAttributes(0x10);
    file.setInformationLength(56);
    expectLayout(query, {Int{4, 4, 56}, Int{8 + 48, 4, 0x10}});
}

TEST(ResponseRecords, QueryDirHeadHasAnUnalignedCount)
{
    Bytes bytes(KOVI_RSP_QUERYDIR::MinimumLength + 16);
    KOVI_RSP_QUERYDIR response{std::span<std::uint8_t>(bytes)};
    response.setNextIndex(4);
    response.setEntryCount(2);
    response.setBufferFull(true);
    // The fields before this one take 4 + 4 + 1 = 9 bytes, so the count sits at offset 9 and ends
    // at 12. An ordinary aligned struct would move it to 12, so it cannot be reached through one.
    // Its low byte 04 belongs at 9.
    response.setEntryBytes(0x01020304);
    response.entries()[0] = 0xEE;
    expectLayout(bytes, {Int{0, 4, 4}, Int{4, 4, 2}, Int{8, 1, 1}, Int{9, 4, 0x01020304}, Int{13, 1, 0xEE}});
    // The entries run from 13 to the end of the buffer. With 16 bytes added to the minimum length
    // that leaves 17, so the minimum itself already holds one entry byte.
    EXPECT_EQ(response.entries().size(), 17u);
}

// ---------------------------------------------------------------------------------------------
// Directory entries

TEST(DirectoryEntries, LengthsAndNameOffsetsByClass)
{
    // The lengths follow from the name offset plus the name, a 2-byte terminator and rounding up
    // to a multiple of 8. Class 1 gives 64 + 2 + 2 = 68, rounded to 72. Class 3 shows that the
    // terminator counts: 94 + 2 = 96 would need no rounding, but 98 becomes 104.
    struct Case {
        std::uint32_t informationClass;
        std::size_t nameOffset;
        std::size_t lengthOfOneUnitName;
    };
    for (const Case c : {Case{1, 64, 72}, Case{2, 68, 72}, Case{3, 94, 104}, Case{12, 12, 16}, Case{37, 104, 112},
                         Case{38, 80, 88}}) {
        SCOPED_TRACE(c.informationClass);
        EXPECT_EQ(Drive::DirectoryEntryNameOffset(c.informationClass), c.nameOffset);
        EXPECT_EQ(Drive::DirectoryEntryLength(c.informationClass, 1), c.lengthOfOneUnitName);
    }
    // An offset of 0 marks a class that has no directory entries; no real class can have it, since
    // an entry begins with its chain offset.
    EXPECT_EQ(Drive::DirectoryEntryNameOffset(22), 0u);
}

TEST(DirectoryEntries, EntriesOfEachClassChainAndReadBack)
{
    Drive::DirectoryEntry first;
    first.fileIndex = 3;
    first.creationTime = 0x0101;
    first.lastAccessTime = 0x0202;
    first.lastWriteTime = 0x0303;
    first.changeTime = 0x0404;
    first.endOfFile = 0x0505;
    first.fileAttributes = 0x20;
    first.fileName = L"a";
    first.shortName = L"A~1";
    Drive::DirectoryEntry second = first;
    second.fileIndex = 4;
    second.fileName = L"abcdefgh";
    // Longer than the short name field on purpose: 18 units, of which the first 12 are kept.
    second.shortName = L"ABCDEF~1.TXTLONGER";

    for (std::uint32_t informationClass : {1u, 2u, 3u, 12u, 37u, 38u}) {
        SCOPED_TRACE(informationClass);
        const std::size_t nameOffset = Drive::DirectoryEntryNameOffset(informationClass);
        const std::size_t firstLength = Drive::DirectoryEntryLength(informationClass, 1);
        // Sized for exactly a name of 1 unit and one of 8. For class 1 that is 72 + 88 = 160
        // bytes, so both appends must succeed and bytesWritten must reach the end with nothing to
        // spare.
        Bytes area(firstLength + Drive::DirectoryEntryLength(informationClass, 8));
        Drive::DirectoryEntryWriter writer(area, informationClass);
        ASSERT_TRUE(writer.append(first));
        ASSERT_TRUE(writer.append(second));
        EXPECT_EQ(writer.bytesWritten(), area.size());

        // The chain: the first points at the second, the last at nothing.
        EXPECT_EQ(DriveTest::u32At(area, 0), firstLength);
        EXPECT_EQ(DriveTest::u32At(area, firstLength), 0u);
        // Index, name length and name where the class keeps them; a zero terminator after the name.
        EXPECT_EQ(DriveTest::u32At(area, 4), 3u);
        // Class 12 holds little besides the index and the name, so its name length comes right
        // after the index, at 8, just before the name at 12. The other classes keep it at 60,
        // behind the times, sizes and attributes.
        const std::size_t nameLengthAt = informationClass == 12 ? 8 : 60;
        // The name length is in bytes: one unit is 2.
        EXPECT_EQ(DriveTest::u32At(area, nameLengthAt), 2u);
        EXPECT_EQ(area[nameOffset], 'a');
        EXPECT_EQ(area[nameOffset + 1], 0);
        EXPECT_EQ(area[nameOffset + 2], 0);
        EXPECT_EQ(area[nameOffset + 3], 0);
        if (informationClass != 12) {
            EXPECT_EQ(DriveTest::u32At(area, 56), 0x20u);
            EXPECT_EQ(DriveTest::u32At(area, 40), 0x0505u);
            EXPECT_EQ(DriveTest::u32At(area, 48), 0u) << "allocation size stays 0";
        }

        // The entries read back can hold just what the class stores, so the expected copies are
        // cut down to that before the comparison.
        Drive::DirectoryEntry expectFirst = first;
        Drive::DirectoryEntry expectSecond = second;
        for (auto* entry : {&expectFirst, &expectSecond}) {
            if (informationClass == 12) {
                const std::wstring name = entry->fileName;
                const std::uint32_t index = entry->fileIndex;
                *entry = Drive::DirectoryEntry{};
                entry->fileName = name;
                entry->fileIndex = index;
            }
            // Classes 3 and 37 are the ones here with a short name field; for the others it must
            // read back empty.
            if (informationClass != 3 && informationClass != 37)
                entry->shortName.clear();
        }
        // The short name keeps 12 units: its field is 24 bytes.
        if (informationClass == 3 || informationClass == 37) {
            expectSecond.shortName = L"ABCDEF~1.TXT";
            // The short name's length is in bytes as well, 6 for the three units of "A~1", and its
            // text starts at 70. In class 3 the 24-byte field ends at 94, exactly where the long
            // name begins.
            EXPECT_EQ(area[68], 6);
            EXPECT_EQ(area[70], 'A');
        }
        const auto read = Drive::ReadDirectoryEntries(area, informationClass);
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0], expectFirst);
        EXPECT_EQ(read[1], expectSecond);
    }
}

TEST(DirectoryEntries, AnEntryThatDoesNotFitIsNotWritten)
{
    Drive::DirectoryEntry entry;
    entry.fileName = L"a";
    // One byte short of the 72 that a one-unit name needs in class 1.
    Bytes area(71);
    Drive::DirectoryEntryWriter writer(area, 1);
    EXPECT_FALSE(writer.append(entry));
    EXPECT_EQ(writer.bytesWritten(), 0u);
    // The refusal has to come before the first write: a half-written entry would leave non-zero
    // bytes here.
    EXPECT_EQ(area, Bytes(71));
    EXPECT_FALSE(Drive::DirectoryEntryWriter(area, 22).append(entry)) << "a class without entries writes none";
}

TEST(DirectoryEntries, AChainThatLeavesItsBytesIsRefused)
{
    Drive::DirectoryEntry entry;
    entry.fileName = L"a";
    Bytes area(72);
    Drive::DirectoryEntryWriter(area, 1).append(entry);
    // The low byte of the entry's chain offset, which was 0 because it is the last entry. The
    // chain now points to 200, beyond the 72 bytes of the area, and the reader must check that
    // before following it.
    area[0] = 200;
    EXPECT_THROW(Drive::ReadDirectoryEntries(area, 1), Drive::ERecordRange);
}

// ---------------------------------------------------------------------------------------------
// Information records

TEST(InformationRecords, QueryFileAndVolumeLayouts)
{
    {
        Bytes bytes(Drive::FILE_NETWORK_OPEN_INFORMATION::Length);
        Drive::FILE_NETWORK_OPEN_INFORMATION record(bytes);
        // Each field gets a different value, so two fields that changed places would be noticed.
        record.setCreationTime(1);
        record.setLastAccessTime(2);
        record.setLastWriteTime(3);
        record.setChangeTime(4);
        record.setAllocationSize(5);
        record.setEndOfFile(6);
        record.setFileAttributes(7);
        expectLayout(bytes, {Int{0, 8, 1}, Int{8, 8, 2}, Int{16, 8, 3}, Int{24, 8, 4}, Int{32, 8, 5}, Int{40, 8, 6},
                             Int{48, 4, 7}});
    }
    {
        Bytes bytes(Drive::FILE_ATTRIBUTE_TAG_INFORMATION::Length);
        Drive::FILE_ATTRIBUTE_TAG_INFORMATION record(bytes);
        record.setFileAttributes(0x10);
        record.setReparseTag(9);
        expectLayout(bytes, {Int{0, 4, 0x10}, Int{4, 4, 9}});
    }
    {
        // The label starts at 18, behind the flag at 16 and a zero byte at 17. Its 5 bytes end at
        // 22, and the last byte of the buffer stays zero.
        Bytes bytes(24);
        Drive::FILE_FS_VOLUME_INFORMATION record(bytes);
        record.setVolumeCreationTime(0x55);
        record.setVolumeSerialNumber(0xCAFE);
        record.setSupportsObjects(true);
        const Bytes label{'K', 0, 'o', 0, 'v'};
        record.setVolumeLabel(label);
        expectLayout(bytes, {Int{0, 8, 0x55}, Int{8, 4, 0xCAFE}, Int{12, 4, 5}, Int{16, 1, 1}, Int{18, 1, 'K'},
                             Int{20, 1, 'o'}, Int{22, 1, 'v'}});
        // All five bytes are stored and the length says 5, but reading takes whole units: 5 / 2 =
        // 2, so the lone 'v' is left out.
        EXPECT_EQ(record.volumeLabel(), L"Ko");
    }
    {
        Bytes bytes(Drive::FILE_FS_SIZE_INFORMATION::Length);
        Drive::FILE_FS_SIZE_INFORMATION record(bytes);
        record.setTotalAllocationUnits(2);
        record.setAvailableAllocationUnits(1);
        record.setSectorsPerAllocationUnit(8);
        record.setBytesPerSector(512);
        expectLayout(bytes, {Int{0, 8, 2}, Int{8, 8, 1}, Int{16, 4, 8}, Int{20, 4, 512}});
    }
    {
        Bytes bytes(Drive::FILE_FS_DEVICE_INFORMATION::Length);
        Drive::FILE_FS_DEVICE_INFORMATION record(bytes);
        record.setDeviceType(0x14);
        record.setCharacteristics(0x10);
        expectLayout(bytes, {Int{0, 4, 0x14}, Int{4, 4, 0x10}});
    }
    {
        // Twelve bytes of fixed fields plus 8 bytes for the four units of the name, which fills
        // the buffer exactly.
        Bytes bytes(20);
        Drive::FILE_FS_ATTRIBUTE_INFORMATION record(bytes);
        record.setMaximumComponentNameLength(520);
        const std::string name = Drive::Utf16Bytes(L"KOVI");
        record.setFileSystemName(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), 8));
        expectLayout(bytes, {Int{4, 4, 520}, Int{8, 4, 8}, Text{12, L"KOVI"}});
        EXPECT_EQ(record.fileSystemName(), L"KOVI");
    }
}

TEST(InformationRecords, SetFileInfoRecordsRead)
{
    Bytes rename(Drive::FILE_RENAME_INFORMATION::Length + 4);
    Drive::FILE_RENAME_INFORMATION record(rename);
    record.setReplaceIfExists(true);
    record.setFileName(L"\\ab");
    expectLayout(rename, {Int{0, 1, 1}, Int{8, 4, 6}, Text{12, L"\\ab"}});
    EXPECT_TRUE(record.wellFormed());
    EXPECT_TRUE(record.replaceIfExists());
    EXPECT_EQ(record.fileName(), L"\\ab");
    // A new name that runs past its record is refused.
    rename[8] = 10;
    // The record looks at the buffer anew on each call, so the patched length is seen at once. The
    // name starts at 12, and 12 + 10 = 22 lies past the end.
    EXPECT_FALSE(record.wellFormed());
    EXPECT_THROW(record.fileName(), Drive::ERecordRange);

    Bytes disposition{1};
    EXPECT_TRUE(Drive::FILE_DISPOSITION_INFORMATION(disposition).deleteFile());
    // The 1 is in the fifth byte, so the result is 2^32 only if the upper half of the 64-bit value
    // is read too.
    Bytes endOfFile{0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(Drive::FILE_END_OF_FILE_INFORMATION(endOfFile).endOfFile(), 1ULL << 32);
    Bytes basic(Drive::FILE_BASIC_INFORMATION::Length);
    // The attributes come after four 8-byte times, at 4 * 8 = 32.
    basic[32] = 0x07;
    EXPECT_EQ(Drive::FILE_BASIC_INFORMATION(basic).fileAttributes(), 7u);
}

// ---------------------------------------------------------------------------------------------
// The connection table

TEST(ConnectionTableLayout, ConnectionRecordLayout)
{
    KOVINP_NETRESOURCE record;
    record.inUse = 1;
    // Four different words show that their order is kept. The three names follow at 20, 540 and
    // 1060, each in a field of 520 bytes or 260 units, which puts the user id at 1580.
    record.providerWords = {0x11, 0x22, 0x33, 0x44};
    record.localName = L"x:";
    record.remoteName = L"\\\\s\\d";
    record.devicePath = L"\\D";
    record.userId = 2;
    Bytes bytes(KOVINP_NETRESOURCE::Size);
    record.write(bytes);
    expectLayout(bytes, {Int{0, 4, 1}, Int{4, 4, 0x11}, Int{8, 4, 0x22}, Int{12, 4, 0x33}, Int{16, 4, 0x44},
                         Text{20, L"x:"}, Text{540, L"\\\\s\\d"}, Text{1060, L"\\D"}, Int{1580, 4, 2}});
    EXPECT_EQ(KOVINP_NETRESOURCE::read(bytes), record);
}

TEST(ConnectionTableLayout, NamesMustLeaveRoomForTheTerminator)
{
    KOVINP_NETRESOURCE record;
    record.devicePath = std::wstring(259, L'd');
    // Filled with a non-zero pattern so that the terminator has to be written: 259 units read back
    // correctly only if the 260th is set to zero.
    Bytes bytes(KOVINP_NETRESOURCE::Size, 0xEE);
    record.write(bytes);
    EXPECT_EQ(KOVINP_NETRESOURCE::read(bytes).devicePath, record.devicePath);

    // 260 units leave no room: refused with the slot untouched.
    record.devicePath += L"d";
    Bytes untouched(KOVINP_NETRESOURCE::Size, 0xEE);
    // All names must be checked before anything is written, or a refused record would leave a
    // shared slot half changed.
    EXPECT_THROW(record.write(untouched), Drive::ERecordRange);
    EXPECT_EQ(untouched, Bytes(KOVINP_NETRESOURCE::Size, 0xEE));
    // A character outside the basic plane takes two units.
    EXPECT_FALSE(Drive::FitsNameField(std::wstring(129, L'\U0001F600') + std::wstring(2, L'a')));
}

TEST(ConnectionTableLayout, TableOffsetsAndCheckedCounters)
{
    // The filler proves that initialise writes the counter itself: -1, meaning no connection, does
    // not come from zeroed memory.
    Bytes bytes(KOVINP_SHARED_MEMORY::Size, 0xEE);
    KOVINP_SHARED_MEMORY table(bytes);
    table.initialise();
    EXPECT_EQ(table.lastConnection(), -1);
    EXPECT_EQ(DriveTest::u32At(bytes, 0), 0xFFFFFFFFu);

    KOVINP_NETRESOURCE record;
    record.inUse = 1;
    record.userId = 1;
    // Slot 25 is the last connection and slot 31 the last user, so the offsets below test the far
    // end of both arrays. The connections end at 4 + 26 * 1584 = 41188, where the user count
    // stands, and the users start at 41192 with 524 bytes each: 520 for the name and 4 for the
    // uid.
    table.setConnection(25, record);
    table.setLastConnection(25);
    table.setUser(31, L"u", 1000);
    table.setUserCount(32);
    EXPECT_EQ(DriveTest::u32At(bytes, 4 + 1584 * 25), 1u);
    EXPECT_EQ(DriveTest::u32At(bytes, 4 + 1584 * 25 + 1580), 1u);
    EXPECT_EQ(DriveTest::u32At(bytes, 41188), 32u);
    EXPECT_EQ(bytes[41192 + 524 * 31], 'u');
    EXPECT_EQ(DriveTest::u32At(bytes, 41192 + 524 * 31 + 520), 1000u);
    EXPECT_EQ(table.userName(31), L"u");
    EXPECT_EQ(table.userUid(31), 1000u);
    EXPECT_EQ(bytes.size(), 41192u + 32 * 524);

    // Counters outside the arrays are refused on every read.
    for (std::int32_t last : {26, -2, 0x7FFFFFFF}) {
        table.setLastConnection(last);
        // The setter stores whatever it is given; the range is checked on reading, so a value that
        // another process put into the table is caught as well. The values to accept run from -1
        // to 25.
        EXPECT_THROW(table.lastConnection(), KoviException) << last;
    }
    // This counter is a number of users and not a last index like the one above, so 33 is the
    // first value beyond the 32 slots, while as an index 32 is already outside.
    table.setUserCount(33);
    EXPECT_THROW(table.userCount(), KoviException);
    EXPECT_THROW(table.connection(26), KoviException);
    EXPECT_THROW(table.userName(32), KoviException);
}

} // namespace
