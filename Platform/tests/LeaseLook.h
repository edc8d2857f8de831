#pragma once
// What /proc/locks shows of the leases on a file, for tests of holds that other opens wait for.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace PlatformTesting {

// Whether the kernel shows its locks here at all (a container may hide /proc/locks): without it
// the tests cannot see an open wait for a hold.
inline bool leasesShown()
{
    return std::ifstream("/proc/locks").good();
}

// Whether a lease on the file is held ("ACTIVE") or being broken for an open that waits
// ("BREAKING"): "1: LEASE  ACTIVE    WRITE <pid> <major>:<minor>:<inode> 0 EOF".
inline bool leaseShown(const std::filesystem::path& file, const char* state)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("LEASE") != std::string::npos && line.find(state) != std::string::npos
            && line.find(inode) != std::string::npos)
            return true;
    return false;
}

} // namespace PlatformTesting
