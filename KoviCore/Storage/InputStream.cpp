/*
 * Every read goes through one static function, which cuts the request to the bytes left, lets the
 * subclass copy them, then moves the offset and signals progress; the in-memory stream only
 * supplies that copy.
 */
#include "KoviCore/Storage/InputStream.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstring>

InputStream::InputStream(std::uint64_t size) : size_(size)
{
}

InputStream::InputStream() : size_(UnknownSize)
{
}

std::uint64_t InputStream::Size() const
{
    return size_;
}

std::uint64_t InputStream::Offset() const
{
    return offset_;
}

std::uint64_t InputStream::readInterruptible(const InputStream& stream, char* buffer, std::uint64_t count)
{
    boost::this_thread::interruption_point();
    if (stream.offset_ >= stream.size_)
        return 0;
    // For an unknown size (all ones) this leaves the count as it is.
    count = std::min(count, stream.size_ - stream.offset_);
    if (count == 0)
        return 0;
    const std::uint64_t n = stream.ReadImpl(buffer, count);
    stream.offset_ += n;
    stream.progress(stream.offset_, stream.size_);
    return n;
}

// A null pointer makes an empty stream whatever size came with it, so a read ends before any
// copying.
BufferStream::BufferStream(const void* data, std::uint64_t size)
    : InputStream(data ? size : 0), data_(static_cast<const char*>(data))
{
}

boost::shared_ptr<const InputStream> BufferStream::New(const void* data, std::uint64_t size)
{
    return boost::shared_ptr<const InputStream>(new BufferStream(data, size));
}

std::uint64_t BufferStream::ReadImpl(char* buffer, std::uint64_t count) const
{
    if (!data_)
        return 0;
    // The offset moves only after this returns, so it still marks the first undelivered byte.
    std::memcpy(buffer, data_ + Offset(), count);
    return count;
}
