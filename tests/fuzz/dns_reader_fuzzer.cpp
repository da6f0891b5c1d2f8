// libFuzzer target: the DNS reader and the record-line rendering must stay inside any datagram.
// Built and run by scripts/fuzz (and briefly by the tests).
#include "discovery/dns_message.hpp"
#include "discovery/mdns_records.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> datagram(data, size);
    mdns_render_datagram(datagram, "198.18.0.2:5353", [](const std::string& line) {
        if (line.size() > 999)
            std::abort();
    });
    // Every starting offset, as a pointer inside a name may lead anywhere.
    const dns::Reader reader(datagram);
    for (std::size_t offset = 0; offset <= size; ++offset) {
        if (const auto name = reader.name(offset); name && (name->end > size || name->text.size() > dns::max_name_text))
            std::abort();
        if (const auto record = reader.record(offset); record && record->end > size)
            std::abort();
    }
    return 0;
}
