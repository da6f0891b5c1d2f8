#pragma once

#include <boost/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// TFTP datagrams as the server sees them (RFC 1350, with the option extension of RFC 2347).
namespace tftp::detail {

enum class mode { netascii = 0, octet = 1, mail = 2 };

using option_list = std::vector<std::pair<std::string, std::string>>;

struct read_request {
    std::string filename;
    detail::mode mode = mode::octet;
    option_list options;
};

struct write_request {
    std::string filename;
    detail::mode mode = mode::octet;
};

struct acknowledgment {
    std::uint16_t block = 0;
};

struct error_response {
    std::uint16_t code = 0;
    std::string message;
};

// A client may also end a transfer with an error packet (RFC 1350), for example error 8 when it refuses
// the options the server acknowledged (RFC 2347).
using request = boost::variant<read_request, write_request, acknowledgment, error_response>;

struct data_response {
    std::uint16_t block = 0;
    std::string data;
};

struct option_ack {
    option_list options;
};

using response = boost::variant<data_response, error_response, option_ack>;

// A datagram that is not a request this server understands.
class parse_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one received datagram. An unknown opcode or a datagram shorter than two bytes raises parse_error
// "Error in parsing request"; a request whose opcode matched but which lacks a required element writes
// "Error in request, expected: ..." to standard output and raises parse_error as well.
request parse_request(const char* bytes, std::size_t size);

// The datagram bytes of a response; raises std::runtime_error "Error generating response." on failure.
std::string generate_response(const response& reply);
// Same, into a buffer the caller reuses.
void generate_response(const response& reply, std::string& datagram);

// The request as it appears in the server's log lines, e.g. "(image.dnt 1 [ (blksize 1468) (tsize 0)])".
std::string request_text(const request& parsed);

} // namespace tftp::detail
