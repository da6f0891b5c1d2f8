// libFuzzer target that fails on every input, so that a test can show a finding failing its run.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t)
{
    __builtin_trap();
}
