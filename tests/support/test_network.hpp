#pragma once

#include "tests/support/skip_or_fail.hpp"

#include <string>
#include <utility>
#include <vector>

// Network namespaces made by a test, so that its traffic (mDNS, telnet, TFTP) never leaves through the
// machine's own interfaces. Each namespace has its loopback up; `link` joins two of them with a veth
// pair carrying addresses from 198.18.0.0/15 and a multicast route. Everything is removed at the end.
// Needs root; `unavailable_reason` says why not when it cannot work here.
class TestNetwork {
public:
    explicit TestNetwork(int namespace_count);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    static std::string unavailable_reason();

    const std::string& name(int index) const { return m_names.at(static_cast<std::size_t>(index)); }
    // Joins namespaces a and b; returns their addresses on the new link (without prefix length).
    std::pair<std::string, std::string> link(int a, int b);
    // Argument prefix that runs a program inside namespace `index`.
    std::vector<std::string> exec_prefix(int index) const;

    // Moves the calling thread into a namespace; threads it starts meanwhile stay there. The thread goes
    // back to its own namespace when the guard is destroyed.
    class ThreadGuard {
    public:
        explicit ThreadGuard(const std::string& namespace_name);
        ~ThreadGuard();
        ThreadGuard(const ThreadGuard&) = delete;
        ThreadGuard& operator=(const ThreadGuard&) = delete;

    private:
        int m_original = -1;
    };

private:
    std::vector<std::string> m_names;
    int m_links = 0;
};

// In a GoogleTest body or SetUp: skips the test with the reason when namespaces cannot be made (fails it
// where every test has to run).
#define VELMOR_REQUIRE_TEST_NETWORK()                                                                   \
    do {                                                                                              \
        if (const std::string why = TestNetwork::unavailable_reason(); !why.empty())                 \
            VELMOR_SKIP_OR_FAIL(why);                                                                 \
    } while (false)
