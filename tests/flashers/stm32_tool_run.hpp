/*
 * Calls the tool's main function within the test process, capturing both output streams around the
 * call.
 */
#pragma once

#include "flashers/stm32/mcuflash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// One in-process run of mcuflash with its standard output and standard error.
struct ToolRun {
    int result;
    std::string out, err;
};

inline ToolRun run_mcuflash(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "mcuflash");
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must not grow or shrink once they
    // are taken.
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = stm32::mcuflash_main(static_cast<int>(arguments.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {result, out, testing::internal::GetCapturedStderr()};
}
