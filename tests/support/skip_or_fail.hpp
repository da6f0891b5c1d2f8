#pragma once

#include "tests/support/tests_must_run.hpp"

#include <gtest/gtest.h>

// In a GoogleTest body or SetUp: skips with the reason on a developer's machine that lacks what the test
// needs (root, a Debian package), and fails with it where every test has to run.
#define VELMOR_SKIP_OR_FAIL(why)                                                                      \
    do {                                                                                              \
        if (velmor_tests_must_run())                                                                  \
            FAIL() << (why);                                                                          \
        else                                                                                          \
            GTEST_SKIP() << (why);                                                                    \
    } while (false)
