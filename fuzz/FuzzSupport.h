#pragma once
// What every fuzz target shares: a private scratch folder that also serves as the settings root,
// a silent log, and a check that stops the run with a message when a promise does not hold.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KoviUtility/Logger.h"

namespace Fuzz {

// Created once per process, removed at exit. Settings and logs of the code under test go here,
// never to the real home.
inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovi-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("KOVI_ROOT", pattern.c_str(), 1);
        static const std::string removeAtExit = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Every input that is refused is logged, and a log file per input would only slow the run.
inline void setUp()
{
    scratch();
    KoviUtils::DebugLogger::instance().setLevel(1000);
}

// A broken promise: a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (false)

} // namespace Fuzz
