// Stands for the network provider in the drive tests: a second process, run as another user,
// that opens the connection table as any local user may and writes what it sees to a file.
//
//   DriveTableReader <table name> <mutex name> <output file>
//
// Output lines: "write-table <result>", "write-mutex <result>" (what an attempt to open each
// section for writing gave: "denied" or "allowed"), "last <n>", "user <index> <uid> <name>",
// "conn <slot> <local> <remote> <device path> <user id>"; or "error <message>" and exit code 2.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>

#include "KoviCore/Drive/ConnectionTableReader.h"
#include "Platform/Win32/Strings.h"

namespace {

std::string writeAttempt(const std::string& name)
{
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd >= 0) {
        ::close(fd);
        return "allowed";
    }
    return errno == EACCES ? "denied" : "failed";
}

std::string utf8(const std::wstring& text)
{
    return Platform::WideToUtf8(text);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: DriveTableReader <table name> <mutex name> <output file>\n";
        return 1;
    }
    std::ofstream out(argv[3]);
    try {
        out << "write-table " << writeAttempt(argv[1]) << "\n";
        out << "write-mutex " << writeAttempt(argv[2]) << "\n";
        const ConnectionTableSnapshot table = ConnectionTableReader(argv[1], argv[2]).snapshot();
        out << "last " << table.lastConnection << "\n";
        for (std::size_t i = 0; i < table.users.size(); ++i)
            out << "user " << i << " " << table.users[i].uid << " " << utf8(table.users[i].name) << "\n";
        for (const auto& connection : table.connections) {
            const KOVINP_NETRESOURCE& record = connection.record;
            out << "conn " << connection.slot << " " << utf8(record.localName) << " " << utf8(record.remoteName) << " "
                << utf8(record.devicePath) << " " << record.userId << "\n";
        }
        return 0;
    } catch (const KoviException& e) {
        out << "error " << utf8(e.message()) << " " << e.code << "\n";
        return 2;
    }
}
