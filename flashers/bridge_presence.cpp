#include "flashers/bridge_presence.hpp"

#include "discovery/velmor_ftdi_device.hpp"

bool ftdi_bridge_present(int vid, int pid, int interface, const std::string& location)
{
    for (const std::string& key : VelmorFtdiDevice::find_locations(vid, pid, interface)) {
        const auto dash = key.find('-');
        if (location.empty() || key == location || (dash != std::string::npos && key.substr(dash + 1) == location))
            return true;
    }
    return false;
}
