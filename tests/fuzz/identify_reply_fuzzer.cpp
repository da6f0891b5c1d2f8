// libFuzzer target: what a device may answer to "id" on the FTDI command interface. The reply, cut to the
// buffer read_response fills, goes through the same parsing as identify(), and the record is then used as
// velmor-probe uses it. Only the parser's own exceptions may come out.
#include "discovery/velmor_ftdi_device.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // identify() reads into 256 bytes; read_response returns when they are full.
    unsigned char buffer[256] = {};
    const int received = static_cast<int>(std::min(size, sizeof(buffer)));
    std::copy_n(data, received, buffer);
    try {
        const auto reply = VelmorFtdiDevice::parse_identification(buffer, received);
        if (reply.is_object()) {
            const auto record = reply.value("id", nlohmann::json());
            if (record.dump().empty())
                std::abort();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
