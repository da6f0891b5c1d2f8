#pragma once

#include <string>

// Whether a bridge with that vendor and product id (and location key, in either form, when one is given) is on
// the bus now. The USB flashers ask it after a transfer failed: a bridge that has gone was unplugged, which
// tells the user more than the USB error text does.
bool ftdi_bridge_present(int vid, int pid, int interface, const std::string& location);
