/*
 * Makes network namespaces through the ip command and joins them with veth pairs.
 * unavailable_reason probes what the machine allows; the constructor creates the namespaces, link
 * wires two of them together, and exec_prefix or ThreadGuard puts a process or a thread inside.
 * Names carry the process id and a counter, which keeps test processes running side by side apart.
 */
#include "tests/support/test_network.hpp"

#include "tests/support/child_process.hpp"

#include <atomic>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdexcept>
#include <unistd.h>

namespace {

std::atomic<int> next_network{0};

void must(const std::string& command)
{
    if (run_command(command + " >/dev/null 2>&1") != 0)
        throw std::runtime_error("test network: command failed: " + command);
}

} // namespace

std::string TestNetwork::unavailable_reason()
{
    // Worked out once per process by really making a namespace and a veth pair; an empty text
    // means that both worked.
    static const std::string reason = [] {
        if (geteuid() != 0)
            return std::string("network namespaces need root; run the tests as root (CI does)");
        const std::string probe = fmt::format("velmor-probe-{}", getpid());
        if (run_command("ip netns add " + probe + " >/dev/null 2>&1") != 0)
            return std::string("'ip netns add' does not work on this machine");
        const bool veth = run_command(fmt::format("ip -n {0} link add vp0 type veth peer name vp1 >/dev/null 2>&1", probe)) == 0;
        run_command("ip netns del " + probe + " >/dev/null 2>&1");
        return veth ? std::string() : std::string("veth interfaces cannot be made on this machine");
    }();
    return reason;
}

TestNetwork::TestNetwork(int namespace_count)
{
    const int id = next_network++;
    for (int i = 0; i < namespace_count; ++i) {
        m_names.push_back(fmt::format("velmor-{}-{}-{}", getpid(), id, i));
        must("ip netns add " + m_names.back());
        must(fmt::format("ip -n {} link set lo up", m_names.back()));
    }
}

TestNetwork::~TestNetwork()
{
    // Deleting a namespace takes its veth ends along, so links need no cleanup of their own.
    for (const auto& name : m_names)
        run_command("ip netns del " + name + " >/dev/null 2>&1");
}

std::pair<std::string, std::string> TestNetwork::link(int a, int b)
{
    // Subnets 198.18.<k>.0/24 with k unique within this process; namespaces are private, so the same
    // subnet in two processes never meets.
    const int k = m_links++;
    const std::string left = fmt::format("vl{}", k), right = fmt::format("vr{}", k);
    const std::string a_address = fmt::format("198.18.{}.1", k), b_address = fmt::format("198.18.{}.2", k);
    must(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", name(a), left, right, name(b)));
    for (const auto& [ns, interface, address] :
         {std::tuple{name(a), left, a_address}, std::tuple{name(b), right, b_address}}) {
        must(fmt::format("ip -n {} addr add {}/24 dev {}", ns, address, interface));
        must(fmt::format("ip -n {} link set {} up", ns, interface));
        // Unlike add, append accepts a second route to the same range, so a namespace can take
        // part in several links. The interface has to be up before it can carry a route.
        must(fmt::format("ip -n {} route append 224.0.0.0/4 dev {}", ns, interface));
    }
    return {a_address, b_address};
}

std::vector<std::string> TestNetwork::exec_prefix(int index) const
{
    return {"ip", "netns", "exec", name(index)};
}

TestNetwork::ThreadGuard::ThreadGuard(const std::string& namespace_name)
{
    // A network namespace is a property of the thread, hence thread-self. It is opened before
    // setns, while it still refers to the old namespace.
    m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (m_original < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        if (target >= 0)
            close(target);
        throw std::runtime_error("test network: cannot enter namespace " + namespace_name);
    }
    close(target);
}

TestNetwork::ThreadGuard::~ThreadGuard()
{
    // setns moves the calling thread, so the guard has to be destroyed on the thread that made it.
    setns(m_original, CLONE_NEWNET);
    close(m_original);
}
