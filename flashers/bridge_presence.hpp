#pragma once

#include <string>

// Whether a bridge with that vendor and product id (and location key, in either form, when one is given) is on
// the bus now. The USB flashers ask it after a transfer failed: a bridge that has gone was unplugged, which
// tells the user more than the USB error text does.
bool ftdi_bridge_present(int vid, int pid, int interface, const std::string& location);

// What the user reads when the bridge went away during a flash: `target` names what was being flashed ("the
// FPGA"), `contents` what may now be incomplete ("its configuration"), `detail` the transfer's own error
// (its line ends dropped).
std::string disconnected_while_flashing(const std::string& target, const std::string& contents, std::string detail);
