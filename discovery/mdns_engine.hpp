#pragma once

#include <string>

// The query engine: sockets, the query message and the receive loop. Every message and every received
// record goes as one text line to the module's log callback.

// Hands one line to the installed log callback, or writes it to standard output.
void mdns_log(const std::string& line);

// Sends one PTR query for `service` on every usable interface address and renders the replies that
// arrive until `timeout_ms` pass without one. Throws std::runtime_error when no socket could be opened.
void mdns_run_query(const std::string& service, int timeout_ms);
