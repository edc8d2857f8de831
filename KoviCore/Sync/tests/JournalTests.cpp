/*
 * Tests a queue of change entries that pops in time order: the order itself, the oldest and newest
 * times it reports, merging one queue into another, matching type texts, and use from several
 * threads at once. Most cases label entries through their uri with a small insert helper, then
 * empty the queue with a second helper and compare the labels as one list. That second step
 * removes the entries, so checks of size or oldest time that need them come first. The last test
 * uses real threads, and its checks hold for whatever interleaving occurs.
 */
#include "KoviCore/Sync/Journal.h"
#include "Platform/Win32/Strings.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace {

using Sync::Journal;
using KoviUtils::Timestamp;
using KoviUtils::UnixPath;
using Type = Journal::Entry::Type;

// Seconds after an arbitrary origin, as the service's whole-second times.
Timestamp at(int seconds)
{
    // Time is counted in units of 100 ns, so at(5) is the origin plus 50,000,000.
    return Timestamp::fromUInt64(133'000'000'000'000'000ull + std::uint64_t(seconds) * 10'000'000ull);
}

void add(Journal& journal, int seconds, const std::wstring& uri)
{
    // Modify time, second path and ids stay empty, so only the time and the order of insertion can
    // decide where an entry lands.
    journal.addEntry(at(seconds), Timestamp(), Journal::Entry::Modified, UnixPath(uri), UnixPath(), L"", L"", false);
}

// Empties the journal. The loop ends at the null pointer that pop returns once no entry is left.
std::vector<std::wstring> drain(Journal& journal)
{
    std::vector<std::wstring> uris;
    while (Journal::EntryPtr entry = journal.pop())
        uris.push_back(entry->uri.string());
    return uris;
}

TEST(Journal, PopsByTimeAndKeepsInsertionOrderWithinOneTime)
{
    boost::shared_ptr<Journal> journal = Journal::New();
    // The three entries of time 1 are added around later ones, so neither plain insertion order
    // nor an unstable sort would be sure to give the expected list.
    add(*journal, 5, L"late");
    add(*journal, 1, L"first of 1");
    add(*journal, 3, L"middle");
    add(*journal, 1, L"second of 1");
    add(*journal, 1, L"third of 1");

    EXPECT_EQ(journal->size(), 5u);
    EXPECT_EQ(journal->oldest(), at(1));
    EXPECT_EQ(journal->newest(), at(5));
    EXPECT_EQ(drain(*journal),
              (std::vector<std::wstring>{L"first of 1", L"second of 1", L"third of 1", L"middle", L"late"}));
}

TEST(Journal, EntryKeepsWhatTheServiceSent)
{
    boost::shared_ptr<Journal> journal = Journal::New();
    journal->addEntry(at(7), at(2), Journal::Entry::Move, UnixPath(L"/from/a.txt"), UnixPath(L"to/b.txt"),
                      L"id-1", L"id-2", true);
    Journal::EntryPtr entry = journal->pop();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, Journal::Entry::Move);
    EXPECT_TRUE(entry->isDir);
    // The leading slash passed in is dropped, while the path that came without one reads back
    // unchanged.
    EXPECT_EQ(entry->uri.string(), L"from/a.txt");
    EXPECT_EQ(entry->detail.string(), L"to/b.txt");
    EXPECT_EQ(entry->uriId, L"id-1");
    EXPECT_EQ(entry->detailId, L"id-2");
    // The two times differ on purpose, so that swapping them would fail the test.
    EXPECT_EQ(entry->timestamp, at(7));
    EXPECT_EQ(entry->modifyTime, at(2));
}

TEST(Journal, EmptyingKeepsNewestAndPoppingNothingChangesNothing)
{
    boost::shared_ptr<Journal> journal = Journal::New();
    EXPECT_TRUE(journal->oldest().isNull());
    EXPECT_TRUE(journal->newest().isNull());
    EXPECT_FALSE(journal->pop());

    add(*journal, 9, L"b");
    add(*journal, 4, L"a");
    drain(*journal);

    EXPECT_EQ(journal->size(), 0u);
    EXPECT_TRUE(journal->oldest().isNull());
    // The oldest time describes entries still held and turns null with the last one. The newest is
    // a high-water mark: it stays at 9 after its entry was popped.
    EXPECT_EQ(journal->newest(), at(9));
    EXPECT_FALSE(journal->pop());
    EXPECT_EQ(journal->newest(), at(9));
}

TEST(Journal, MergeInterleavesByTimeAfterOwnEntriesOfTheSameTime)
{
    boost::shared_ptr<Journal> target = Journal::New();
    add(*target, 2, L"own 2");
    add(*target, 6, L"own 6");
    boost::shared_ptr<Journal> other = Journal::New();
    add(*other, 2, L"other 2a");
    add(*other, 1, L"other 1");
    add(*other, 2, L"other 2b");
    add(*other, 4, L"other 4");

    target->merge(*other);

    // Merging copies: the source still holds its four entries.
    EXPECT_EQ(other->size(), 4u);
    EXPECT_EQ(target->newest(), at(6));
    // At time 2 the target's own entry goes first, then the two merged ones in the order they had
    // in their source.
    EXPECT_EQ(drain(*target), (std::vector<std::wstring>{L"other 1", L"own 2", L"other 2a", L"other 2b", L"other 4",
                                                         L"own 6"}));
}

TEST(Journal, MergeRaisesNewestEvenWithoutEntriesButNeverLowersIt)
{
    boost::shared_ptr<Journal> later = Journal::New();
    add(*later, 30, L"x");
    // Leaves a journal with no entries whose newest time is still 30.
    later->pop();
    boost::shared_ptr<Journal> earlier = Journal::New();
    add(*earlier, 10, L"y");

    boost::shared_ptr<Journal> target = Journal::New();
    add(*target, 20, L"own");
    target->merge(*earlier);
    EXPECT_EQ(target->newest(), at(20));
    // Brings no entry, so the size stays at 2 (own and y), but the newest time rises from 20 to
    // 30.
    target->merge(*later);
    EXPECT_EQ(target->newest(), at(30));
    EXPECT_EQ(target->size(), 2u);

    // Merging a journal into itself must return and must not double the entries to 4.
    target->merge(*target);
    EXPECT_EQ(target->size(), 2u);
}

TEST(Journal, TypeTextsCompareWithoutLetterCase)
{
    struct Case {
        const wchar_t* text;
        std::optional<Type> type;
    };
    // The near misses, one letter short, one letter long and a trailing space, show that the whole
    // text must match and not just a prefix.
    const Case cases[] = {
        {L"Modified", Journal::Entry::Modified}, {L"modified", Journal::Entry::Modified},
        {L"DELETE", Journal::Entry::Delete},     {L"mOvE", Journal::Entry::Move},
        {L"Copy", Journal::Entry::Copy},         {L"flush", Journal::Entry::Flush},
        {L"", std::nullopt},                     {L"Modifie", std::nullopt},
        {L"Modifieds", std::nullopt},            {L"Delete ", std::nullopt},
        {L"Rename", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Journal::Entry::typeFromText(c.text), c.type) << Platform::WideToUtf8(c.text);
        if (c.type) {
            EXPECT_EQ(Journal::Entry::typeFromText(Journal::Entry::typeText(*c.type)), c.type);
        }
    }
}

TEST(Journal, ReadersSeeAMergeAsOneStepAndCrossMergesDoNotDeadlock)
{
    boost::shared_ptr<Journal> big = Journal::New();
    // Gives 50 different times with 40 entries each.
    for (int i = 0; i < 2000; ++i)
        add(*big, i % 50, L"e" + std::to_wstring(i));
    boost::shared_ptr<Journal> target = Journal::New();

    std::atomic<bool> done{false};
    // Needs no lock: only the reader thread touches the set until join, and only this thread
    // afterwards.
    std::set<std::size_t> seen;
    boost::thread reader([&] {
        while (!done.load())
            seen.insert(target->size());
        // Runs after the merge has finished, so the full size is in the set even if the loop body
        // never ran.
        seen.insert(target->size());
    });
    target->merge(*big);
    done = true;
    reader.join();
    for (std::size_t size : seen)
        EXPECT_TRUE(size == 0 || size == 2000) << size;

    // Two threads merging two journals into each other at once must both finish.
    boost::shared_ptr<Journal> a = Journal::New();
    boost::shared_ptr<Journal> b = Journal::New();
    add(*a, 1, L"a");
    add(*b, 2, L"b");
    boost::thread one([&] {
        for (int i = 0; i < 500; ++i) {
            a->merge(*b);
            // Trimming back to one entry each round stops the two journals from feeding each other
            // and growing without bound.
            while (a->size() > 1)
                a->pop();
        }
    });
    boost::thread two([&] {
        for (int i = 0; i < 500; ++i) {
            b->merge(*a);
            while (b->size() > 1)
                b->pop();
        }
    });
    one.join();
    two.join();
    // Each journal starts with one entry and only its own thread pops it, down to one, so both end
    // with exactly one.
    EXPECT_EQ(a->size() + b->size(), 2u);
}

} // namespace
