/*
 * Lists the bus afresh to tell whether a bridge is still attached, and words the message for one
 * lost during a flash.
 */
#include "flashers/bridge_presence.hpp"

#include "discovery/velmor_ftdi_device.hpp"

bool ftdi_bridge_present(int vid, int pid, int interface, const std::string& location)
{
    for (const std::string& key : VelmorFtdiDevice::find_locations(vid, pid, interface)) {
        // A key "1-2.3" matches the location "1-2.3" and also "2.3", the part after the first
        // dash.
        const auto dash = key.find('-');
        if (location.empty() || key == location || (dash != std::string::npos && key.substr(dash + 1) == location))
            return true;
    }
    return false;
}

std::string disconnected_while_flashing(const std::string& target, const std::string& contents, std::string detail)
{
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.pop_back();
    return "The FTDI USB device was disconnected while flashing " + target + "; " + contents +
           " may be incomplete. Connect the device and flash it again. (" + detail + ")";
}
