#pragma once
// What the request dispatcher calls for one user's requests: eight operations, each given the
// decoded request and the zero-filled response to fill. Failures travel in the response's status;
// only a thread interruption may leave an operation. Several pool workers may call one handler at
// once, each acting as the request's user.
//
// FlushFile has no record: the kernel's file-system stand-in asks for it on its own thread (an
// fsync), through the dispatcher, and takes the status as the answer.

#include <cstdint>

#include "KoviCore/Drive/RequestRecords.h"
#include "KoviCore/Drive/ResponseRecords.h"
#include "Platform/Win32/Types.h"

class KoviRequestHandler {
public:
    virtual ~KoviRequestHandler() = default;

    virtual void CloseFile(const KOVI_RQP_CLOSEFILE& request, KOVI_RSP_CLOSEFILE& response) = 0;
    virtual void CreateFileW(const KOVI_RQP_CREATEFILE& request, KOVI_RSP_CREATEFILE& response) = 0;
    virtual void QueryDir(const KOVI_RQP_QUERYDIR& request, KOVI_RSP_QUERYDIR& response) = 0;
    virtual void QueryFile(const KOVI_RQP_QUERYFILE& request, KOVI_RSP_QUERYFILE& response) = 0;
    virtual void QueryVolume(const KOVI_RQP_QUERYVOLUME& request, KOVI_RSP_QUERYVOLUME& response) = 0;
    virtual void ReadFile(const KOVI_RQP_READFILE& request, KOVI_RSP_READFILE& response) = 0;
    virtual void WriteFile(const KOVI_RQP_WRITEFILE& request, KOVI_RSP_WRITEFILE& response) = 0;
    virtual void SetFileInfo(const KOVI_RQP_SETFILEINFO& request, KOVI_RSP_SETFILEINFO& response) = 0;
    // Brings the bytes written through the open file of the handle to the disk before it returns.
    virtual NTSTATUS FlushFile(std::uint32_t handle) = 0;
};
