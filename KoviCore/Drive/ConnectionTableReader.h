#pragma once
// The network provider's view of the connection table: opened read-only, as any local user may.
// A reader cannot take the table's mutex (it may not write its section, so it can neither block
// the service nor corrupt the mutex); it copies the table whole and keeps the copy only when the
// mutex section's change counter was even and unchanged across the copy.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KoviCore/Drive/ConnectionTable.h"
#include "Platform/SharedMemory/SharedMemory.h"

struct ConnectionTableSnapshot {
    struct User {
        std::wstring name;
        uid_t uid = 0;
    };
    struct Connection {
        int slot = 0;
        KOVINP_NETRESOURCE record;
    };

    int lastConnection = -1;
    // The slots in use.
    std::vector<Connection> connections;
    std::vector<User> users;
};

class ConnectionTableReader {
public:
    // KoviException "Unexpected error" with the Win32 code when the table or its mutex cannot be
    // opened.
    ConnectionTableReader(const std::string& memoryName, const std::string& mutexName);

    // A consistent copy; KoviException when none could be had (the table stays busy, or is
    // damaged).
    ConnectionTableSnapshot snapshot() const;

private:
    std::unique_ptr<Platform::SharedSection> section_;
    std::unique_ptr<Platform::SharedMutex> mutex_;
};
