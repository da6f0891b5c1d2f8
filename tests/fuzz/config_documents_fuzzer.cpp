// libFuzzer target: configuration documents as the maker's server or a local tree hands them over. The input
// is up to three documents separated by a line "--8<--"; the first is included by the built-in text and the
// others are named "b.json" and "c.json" beside it, so includes (with "$BASEURL", cycles and device-entry
// includes) run through the real Repository and libcurl on a file:// tree. Loading, the model list, the
// device expansion, the firmware filter and the TXT mapping may refuse a document with an exception, never
// crash, hang or leak.
// A fuzzed document can name any include: an http address, or a bare name that libcurl takes for a host
// (an include inside a device entry is fetched without a base). So the target runs in a network namespace of
// its own, where no interface is up: every lookup and connection fails at once and nothing leaves the machine.
#include "config/curl_client.hpp"
#include "config/repository.hpp"
#include "tests/support/tests_must_run.hpp"

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

const std::filesystem::path& tree()
{
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("velmor-fuzz-config-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// True when the loopback is the only interface in sight: a new namespace has no other, and its loopback is down.
bool only_loopback()
{
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr)
        return false;
    bool only = true;
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry)
        only = only && std::strcmp(entry->if_name, "lo") == 0;
    if_freenameindex(interfaces);
    return only;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // As root a network namespace alone; otherwise inside a user namespace, where the kernel allows that.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "fuzz_config_documents: no network namespace of its own (%s); not fuzzing\n",
                     std::strerror(errno));
        // Skipped on a developer's machine; a failure where every test has to run.
        std::exit(velmor_tests_must_run() ? 1 : VELMOR_FUZZ_CANNOT_RUN);
    }
    if (!only_loopback()) {
        std::fprintf(stderr, "fuzz_config_documents: the new network namespace shows other interfaces\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto client = std::make_shared<CurlClient>();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view separator = "\n--8<--\n";
    std::size_t start = 0;
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        const std::size_t end = std::min(input.size(), input.find(separator, start));
        std::ofstream(tree() / name, std::ios::binary | std::ios::trunc)
            .write(input.data() + start, static_cast<std::streamsize>(end - std::min(end, start)));
        start = end >= input.size() ? input.size() : end + separator.size();
    }
    try {
        Repository repository;
        repository.set_include_retry_pause(std::chrono::milliseconds(0));
        const nlohmann::json builtin = {{"toolname", "fuzz"},
                                        {"#include", {"file://" + (tree() / "a.json").string()}}};
        repository.load(client, builtin, 2);
        for (const auto& [model, entry] : repository.devices().items()) {
            repository.expand_device(model);
            repository.hw_constraint_keys(model);
            repository.firmware_for({{"model", model}, {"fpga", {{"hw", 3}}}, {"mcu", {{"hw", "stm32f405"}}}});
        }
        repository.model_for_txt("VELMOR-DEMO");
    } catch (const std::exception&) {
    }
    return 0;
}
