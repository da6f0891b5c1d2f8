#pragma once

#include "sim/ft2232h/board.hpp"
#include "sim/ft2232h/channel_device.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace ft2232h {

// The device a channel's wiring entry names ("device": "velmor-cli", "stm32", "fpga-flash", "socket", or
// "none"), or null when nothing is wired. New device models are added here. `board` is what both channels of
// the bridge share.
std::unique_ptr<ChannelDevice> make_channel_device(const nlohmann::json& wiring, Board& board);

// A configuration number: a JSON number or a text such as "0x0403".
long long description_number(const nlohmann::json& value);

} // namespace ft2232h
