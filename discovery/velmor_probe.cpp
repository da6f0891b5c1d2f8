// velmor-probe: lists the Velmor devices on the USB bus and prints each one's identification, one line per
// device: "<location key>: <record>" or "<location key>: <error text>". Arguments: [vid [pid]] (default
// 0x0403 0x6010). The first lines name the libraries that carry libftdi and libusb in this process.

#include "discovery/velmor_ftdi_device.hpp"

#include <dlfcn.h>
#include <ftdi.h>
#include <libusb.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

std::string library_of(void* symbol)
{
    Dl_info info{};
    if (symbol && dladdr(symbol, &info) && info.dli_fname)
        return info.dli_fname;
    return "(unknown)";
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int vid = argc > 1 ? std::stoi(argv[1], nullptr, 0) : 0x0403;
        const int pid = argc > 2 ? std::stoi(argv[2], nullptr, 0) : 0x6010;
        std::printf("libftdi: %s\n", library_of(reinterpret_cast<void*>(&ftdi_usb_find_all)).c_str());
        std::printf("libusb: %s\n", library_of(reinterpret_cast<void*>(&libusb_get_device_list)).c_str());
        const auto keys = VelmorFtdiDevice::find_locations(vid, pid, 1);
        std::printf("devices: %zu\n", keys.size());
        for (const auto& key : keys) {
            try {
                VelmorFtdiDevice device(vid, pid, 1, key);
                device.m_timeout_ms = 1000;
                const auto reply = device.identify();
                std::printf("%s: %s\n", key.c_str(), reply.value("id", nlohmann::json()).dump().c_str());
            } catch (const std::exception& e) {
                std::printf("%s: %s\n", key.c_str(), e.what());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmor-probe: %s\n", e.what());
        return 1;
    }
}
