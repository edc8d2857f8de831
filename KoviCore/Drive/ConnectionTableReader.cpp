/*
 * Takes consistent copies of the shared connection table without holding its mutex. The
 * constructor opens both sections, and snapshot() copies the bytes between two readings of the
 * change counter. Only a copy on which both readings agree is decoded, so the parsing works on
 * bytes that no longer move.
 */
#include "KoviCore/Drive/ConnectionTableReader.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstring>

#include "Platform/Win32/Errors.h"

namespace {

// How often a copy is tried before the reader gives up; the service changes the table for
// microseconds at a time.
constexpr int Attempts = 1000;

[[noreturn]] void raiseUnexpected(DWORD error, const KoviUtils::CodeLocation& at)
{
    throw KoviUtils::MakeException(at, static_cast<std::int32_t>(error), L"Unexpected error");
}

} // namespace

ConnectionTableReader::ConnectionTableReader(const std::string& memoryName, const std::string& mutexName)
{
    section_ = Platform::SharedSection::Open(memoryName, KOVINP_SHARED_MEMORY::Size, false);
    if (!section_)
        raiseUnexpected(GetLastError(), KOVI_HERE);
    mutex_ = Platform::SharedMutex::Open(mutexName, false);
    if (!mutex_)
        raiseUnexpected(GetLastError(), KOVI_HERE);
}

ConnectionTableSnapshot ConnectionTableReader::snapshot() const
{
    std::vector<std::uint8_t> copy(KOVINP_SHARED_MEMORY::Size);
    auto& counter = mutex_->changeCounter();
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const std::uint32_t before = counter.load(std::memory_order_acquire);
        // An odd count means a change is under way, so the copy is not even started.
        if (before % 2 == 0) {
            std::memcpy(copy.data(), section_->data(), copy.size());
            // Keeps the copy's reads ahead of the second counter load. Without it that load could
            // be done early and a half-changed copy would pass.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (counter.load(std::memory_order_relaxed) == before) {
                const KOVINP_SHARED_MEMORY table{std::span<std::uint8_t>(copy)};
                ConnectionTableSnapshot snapshot;
                // A damaged value in an accepted copy raises at once; it is not tried again.
                snapshot.lastConnection = table.lastConnection();
                for (int slot = 0; slot <= snapshot.lastConnection; ++slot) {
                    KOVINP_NETRESOURCE record = table.connection(slot);
                    // Free slots can lie below the highest one: with 0 and 2 in use, connections
                    // holds two items, so each carries its slot number.
                    if (record.inUse)
                        snapshot.connections.push_back({slot, std::move(record)});
                }
                const std::uint32_t users = table.userCount();
                for (std::uint32_t i = 0; i < users; ++i)
                    snapshot.users.push_back({table.userName(i), table.userUid(i)});
                return snapshot;
            }
        }
        boost::this_thread::yield();
    }
    KOVI_THROW(KoviException(L"The connection table stays busy", ERROR_BUSY));
}
