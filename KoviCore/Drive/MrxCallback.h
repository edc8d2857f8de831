#pragma once
// One user's answers to the virtual drive's requests, from the storage the user's core session
// hands it (the cached storage: every operation reaches the local cache, and through it the
// synchronisation engine). The request dispatcher's pool workers call the eight operations, many
// at once, each acting as the request's user; the handler does no impersonation of its own.
//
// Open files are kept in a table by handle. A handle is a non-zero 32-bit number from a counter,
// unique while its file is open (an object's address cut to 32 bits could name two live files on
// a 64-bit host). Entries enter the table only through CreateFileW and leave it only through
// CloseFile, or when the handler goes.
//
// The handler's lock guards the table alone: a file is copied out of the table under it and used
// without it, and a closed file is let go after it is released, so that closing (which may hand
// the file to the engine for upload) never runs under the lock. Two requests on one handle may
// run at once on one file object; the storage serialises them.
//
// Every operation runs inside the one translation of failures into NTSTATUS codes (MrxNtStatusMap)
// and returns normally with the status in its response; only a thread interruption leaves it.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <map>

#include "KoviCore/Drive/InformationRecords.h"
#include "KoviCore/Drive/KoviRequestHandler.h"
#include "KoviCore/Drive/MrxNtStatusMap.h"
#include "KoviCore/Storage/Storage.h"

// The attribute word of an entry: archive 0x20, directory 0x10, hidden 0x02, read-only 0x01,
// nothing else (no system bit, no "normal" bit for an entry without attributes).
std::uint32_t MrxAttributes(const Sync::Storage::FileProps& props);

class MrxCallback : public KoviRequestHandler {
public:
    static boost::shared_ptr<MrxCallback> create(boost::shared_ptr<Sync::Storage> storage);
    // Empties the table: each file whose last holder it was is closed.
    ~MrxCallback() override;

    void CloseFile(const KOVI_RQP_CLOSEFILE& request, KOVI_RSP_CLOSEFILE& response) override;
    void CreateFileW(const KOVI_RQP_CREATEFILE& request, KOVI_RSP_CREATEFILE& response) override;
    void QueryDir(const KOVI_RQP_QUERYDIR& request, KOVI_RSP_QUERYDIR& response) override;
    void QueryFile(const KOVI_RQP_QUERYFILE& request, KOVI_RSP_QUERYFILE& response) override;
    void QueryVolume(const KOVI_RQP_QUERYVOLUME& request, KOVI_RSP_QUERYVOLUME& response) override;
    void ReadFile(const KOVI_RQP_READFILE& request, KOVI_RSP_READFILE& response) override;
    void WriteFile(const KOVI_RQP_WRITEFILE& request, KOVI_RSP_WRITEFILE& response) override;
    void SetFileInfo(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response) override;
    // The storage file's Flush: its cache copy synced.
    NTSTATUS FlushFile(std::uint32_t handle) override;

    // The open file of the handle; EMrxCallback::Exception STATUS_INVALID_HANDLE for 0 or a handle
    // not in the table.
    boost::shared_ptr<Sync::Storage::File> findFile(std::uint32_t handle);
    // Registers the file under a new handle and returns it.
    std::uint32_t addFile(boost::shared_ptr<Sync::Storage::File> file);
    // Takes the handle's entry out; 0 or an unknown handle is no error.
    void removeFile(std::uint32_t handle);
    std::size_t openFileCount();

    static void fillBasicInfo(const Sync::Storage::FileProps& props, Drive::FILE_BASIC_INFORMATION info);
    static void fillStandardInfo(const Sync::Storage::FileProps& props, Drive::FILE_STANDARD_INFORMATION info);
    static void fillNetworkOpenInfo(const Sync::Storage::FileProps& props, Drive::FILE_NETWORK_OPEN_INFORMATION info);

    // Where handles start; tests start it near the wrap.
    void setNextHandle(std::uint32_t value);

private:
    explicit MrxCallback(boost::shared_ptr<Sync::Storage> storage);

    // The steps of SetFileInfo, each inside the failure translation of its own.
    void RenameFile(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                    const Drive::FILE_RENAME_INFORMATION& info);
    void SetEof(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                const Drive::FILE_END_OF_FILE_INFORMATION& info);
    void DeleteFileW(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                     const Drive::FILE_DISPOSITION_INFORMATION& info);
    void SetFileBasicInfo(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response,
                          const Drive::FILE_BASIC_INFORMATION& info);

    boost::recursive_mutex lock_;
    std::map<std::uint32_t, boost::shared_ptr<Sync::Storage::File>> files_;
    std::uint32_t lastHandle_ = 0;
    boost::shared_ptr<Sync::Storage> storage_;
};
