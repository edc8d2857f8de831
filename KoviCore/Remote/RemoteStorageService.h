#pragma once
// The account-level queries of the remote storage that the storage model needs: the space
// figures. The remote client implements GetSpaceUsage; the figures are stored here so that the
// cached storage can read them without asking the server each time.

#include <atomic>
#include <cstdint>
#include <string>

#include "KoviUtility/KoviException.h"

namespace Sync {

namespace ERemoteStorageService {
struct Exception : KoviException {
    explicit Exception(const std::wstring& message, std::int32_t code = 0) : KoviException(message, code) {}
};
} // namespace ERemoteStorageService

class RemoteStorageService {
public:
    RemoteStorageService() = default;
    RemoteStorageService(const RemoteStorageService&) = delete;
    RemoteStorageService& operator=(const RemoteStorageService&) = delete;
    virtual ~RemoteStorageService() = default;

    // Asks the server for the account's figures and stores them (setSpaceFigures). Failures
    // raise the ERemoteStorageService family.
    virtual void GetSpaceUsage() = 0;

    std::uint64_t totalSpace() const { return total_.load(); }
    std::uint64_t usedSpace() const { return used_.load(); }
    // Total minus used, as last stored.
    std::uint64_t freeSpace() const { return free_.load(); }

    void setSpaceFigures(std::uint64_t total, std::uint64_t used)
    {
        used_.store(used);
        free_.store(total >= used ? total - used : 0);
        total_.store(total);
    }
    // Going offline forgets the figures, so the next query online asks the server again.
    void clearSpaceFigures()
    {
        total_.store(0);
        used_.store(0);
        free_.store(0);
    }

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> free_{0};
};

} // namespace Sync
