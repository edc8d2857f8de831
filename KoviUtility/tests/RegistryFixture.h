#pragma once
// Points every registry hive at a fresh folder for the length of a test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestFolder.h"

namespace KoviTest {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* previous = std::getenv("KOVI_ROOT");
        hadRoot_ = previous != nullptr;
        if (previous)
            previousRoot_ = previous;
        ::setenv("KOVI_ROOT", folder_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadRoot_)
            ::setenv("KOVI_ROOT", previousRoot_.c_str(), 1);
        else
            ::unsetenv("KOVI_ROOT");
    }

    TestFolder folder_;

private:
    bool hadRoot_ = false;
    std::string previousRoot_;
};

} // namespace KoviTest
