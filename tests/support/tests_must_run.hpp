#pragma once

#include <cstdlib>
#include <cstring>

// Whether every test has to run: scripts/test sets VELMOR_TESTS_MUST_RUN, since CTest counts a skipped test as
// passed, and a CI machine that lost namespace support or a test peer would otherwise pass with those tests
// silently left out.
inline bool velmor_tests_must_run()
{
    const char* value = std::getenv("VELMOR_TESTS_MUST_RUN");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}
