#pragma once
// A full copy of a source stream whose size is not known in advance, so that an upload can
// announce its length before it sends the body. The copy is taken while the stream is made. A
// small copy stays in memory; a larger one moves once into a temporary file of the user's that
// lives exactly as long as the stream.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "KoviCore/Storage/InputStream.h"

class CachedInputStream : public InputStream {
public:
    // The source is copied in pieces of this size.
    static constexpr std::uint64_t ChunkSize = 65536;
    // Once more than this is held in memory, the copy moves to the spill file.
    static constexpr std::uint64_t MemoryLimit = 0x40000;
    // The name prefix of the spill file.
    static constexpr const wchar_t* SpillPrefix = L"stream_cache";

    // The source itself when its size is known; otherwise a copy of it, read to its end before
    // New returns. Errors and interruption of the source pass through, and leave no spill file. A
    // failed write to the spill file raises Sync::EStorage::NoSpace (disk full or over quota) or
    // Sync::EStorage::Critical.
    static boost::shared_ptr<const InputStream> New(boost::shared_ptr<const InputStream> source);

    ~CachedInputStream() override;

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

private:
    class SpillFile;

    explicit CachedInputStream(boost::shared_ptr<const InputStream> source);
    void fill();
    // Moves the memory copy into a new spill file; false (copy stays in memory) when no file can
    // be made.
    bool spill();
    void hold(const char* data, std::uint64_t count);

    boost::shared_ptr<const InputStream> source_;
    // The copy while it is in memory: null before the first byte and after the spill.
    std::unique_ptr<std::string> memory_;
    std::unique_ptr<SpillFile> file_;
};
