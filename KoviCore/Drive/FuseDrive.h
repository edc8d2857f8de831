#pragma once
// One mounted drive of the redirector's stand-in: each kernel file operation on it becomes the
// request records of the back end, sent through the request queue with the drive's user id, and
// each reply becomes the operation's answer:
//
//   getattr, utimens  QUERYFILE (network-open information)    readdir  QUERYDIR, page by page
//   open, create      CREATEFILE                              mkdir    CREATEFILE of a folder
//   read, write       READFILE, WRITEFILE                     release  CLOSEFILE
//   truncate          SETFILEINFO end of file (an open of its own when the caller has none)
//   unlink, rmdir     SETFILEINFO disposition                 rename   SETFILEINFO rename
//   chmod             SETFILEINFO basic (the read-only bit)   statfs   QUERYVOLUME size
//
// Paths travel as the driver writes them, "\" separated from the share's root; a name holding a
// "\" could not be told from two names and is refused. Times are not kept on the drive: utimens
// only reports whether the entry exists.
//
// fsync has no record: it asks the back end's flush service (FuseRequestQueue::flush) for the
// mount owner's handler to sync the open file, and answers only once the bytes are on the disk.
// flush (every close(2)) syncs nothing.
//
// A listing already describes every entry it names, and the kernel looks each of them up right
// after (ls -l, a file manager); so does a create's answer for the file it made, which the
// kernel looks up at once too. Those look-ups are answered from what was described for as long
// as the kernel itself keeps attributes (attributeTimeout); any later change made through the
// drive forgets every entry so kept. Called from the mount's threads, many at once; the kept entries have a
// lock of their own.

#include <boost/shared_ptr.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "KoviCore/Drive/FuseRequestQueue.h"
#include "Platform/Fuse/FuseMount.h"
#include "Platform/Win32/Types.h"

namespace Drive {

class FuseDrive : public Platform::FuseFileSystem {
public:
    FuseDrive(boost::shared_ptr<FuseRequestQueue> requests, std::uint32_t userId, std::uint32_t tag,
              std::chrono::milliseconds timeout, std::chrono::milliseconds attributeTimeout, uid_t owner);

    int getattr(const std::wstring& path, Platform::FuseEntry& entry) override;
    int readdir(const std::wstring& path, const Platform::FuseDirFiller& fill) override;
    int open(const std::wstring& path, int flags, std::uint64_t& handle) override;
    int create(const std::wstring& path, int flags, std::uint64_t& handle) override;
    int read(std::uint64_t handle, char* buffer, std::size_t size, std::uint64_t offset) override;
    int write(std::uint64_t handle, const char* data, std::size_t size, std::uint64_t offset) override;
    int release(std::uint64_t handle) override;
    int truncate(const std::wstring& path, std::uint64_t size, const std::uint64_t* handle) override;
    int unlink(const std::wstring& path) override;
    int rmdir(const std::wstring& path) override;
    int mkdir(const std::wstring& path) override;
    int rename(const std::wstring& from, const std::wstring& to, bool noReplace) override;
    int chmod(const std::wstring& path, bool writable) override;
    int utimens(const std::wstring& path) override;
    int statfs(Platform::FuseVolume& volume) override;
    int fsync(std::uint64_t handle) override;

private:
    using Bytes = std::vector<std::uint8_t>;

    // Sends the request; 0 with the reply at least minimum bytes long, else a negative errno.
    // tail: where the reply's bytes past its head go (FuseRequestQueue::ReplyTail).
    int send(Bytes body, Bytes& reply, std::size_t minimum, FuseRequestQueue::ReplyTail* tail = nullptr);
    // A CREATEFILE; 0 with the handle (0 for a folder) or a negative errno. entry: where the
    // entry the answer describes goes, when wanted.
    int createFile(const std::wstring& path, std::uint32_t access, std::uint32_t disposition, std::uint32_t options,
                   std::uint32_t& handle, Platform::FuseEntry* entry = nullptr);
    int setFileInfo(const std::wstring& path, std::uint32_t informationClass, const Bytes& information,
                    std::uint32_t handle = 0);
    int closeFile(std::uint32_t handle);
    int deleteEntry(const std::wstring& path);
    // Drops every entry a listing described: something changed through the drive.
    void forgetListed();
    // Keeps an entry an answer described; the caller holds listedLock_.
    void keepListed(const std::wstring& path, const Platform::FuseEntry& entry,
                    std::chrono::steady_clock::time_point at);

    boost::shared_ptr<FuseRequestQueue> requests_;
    std::uint32_t userId_;
    std::uint32_t tag_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds attributeTimeout_;
    // The mount's owner: whose handler syncs its files.
    uid_t owner_;

    struct Listed {
        Platform::FuseEntry entry;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex listedLock_;
    std::unordered_map<std::wstring, Listed> listed_;
    // Counts forgetListed: an answer is kept only if nothing changed since its request was sent.
    std::uint64_t forgotten_ = 0;
};

} // namespace Drive
