#pragma once
// The read-only byte stream through which file data moves between storages: a pull stream with a
// known or unknown size, an offset counting the bytes delivered, and a progress signal. Streams
// are made by factories and passed as shared pointers to const streams; reading a const stream
// still advances it.

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>

class InputStream {
public:
    // The size of a stream whose length is not known in advance.
    static constexpr std::uint64_t UnknownSize = ~std::uint64_t(0);

    virtual ~InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    virtual std::uint64_t Size() const;
    virtual std::uint64_t Offset() const;

    // Reads up to count bytes (fewer at the end of a known size); 0 when the stream has no more.
    // An interruption point: an interrupted thread leaves before anything is read.
    static std::uint64_t readInterruptible(const InputStream& stream, char* buffer, std::uint64_t count);
    static std::uint64_t readInterruptible(const boost::shared_ptr<const InputStream>& stream, char* buffer,
                                           std::uint64_t count)
    {
        return readInterruptible(*stream, buffer, count);
    }

    // (offset, size) after every read, on the reading thread.
    mutable boost::signals2::signal<void(std::uint64_t, std::uint64_t)> progress;

protected:
    explicit InputStream(std::uint64_t size);
    InputStream();

    // Copies up to count bytes; 0 means the stream has nothing more to give.
    virtual std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const = 0;

    mutable std::uint64_t size_;
    mutable std::uint64_t offset_ = 0;
};

// A stream over the caller's bytes, which the caller keeps alive while the stream is in use.
class BufferStream : public InputStream {
public:
    static boost::shared_ptr<const InputStream> New(const void* data, std::uint64_t size);

protected:
    std::uint64_t ReadImpl(char* buffer, std::uint64_t count) const override;

private:
    BufferStream(const void* data, std::uint64_t size);
    const char* data_;
};
