// libFuzzer target: any datagram that reaches the TFTP server's port. Parsing either gives a request or raises
// parse_error; the log text and the answers built from a request's own fields must never fail otherwise.
#include "net/tftp_packets.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

struct answers_from_request : boost::static_visitor<void> {
    void operator()(const tftp::detail::read_request& request) const
    {
        // The server echoes accepted options in an OACK and names the file in error messages.
        tftp::detail::generate_response(tftp::detail::option_ack{request.options});
        tftp::detail::generate_response(tftp::detail::error_response{1, "File not found: " + request.filename});
    }
    void operator()(const tftp::detail::write_request& request) const
    {
        tftp::detail::generate_response(tftp::detail::error_response{4, request.filename});
    }
    // Acknowledgements and the client's error packets carry nothing the server echoes.
    template <class Other>
    void operator()(const Other&) const {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tftp::detail::request parsed;
    try {
        parsed = tftp::detail::parse_request(reinterpret_cast<const char*>(data), size);
    } catch (const tftp::detail::parse_error&) {
        return 0;
    }
    if (tftp::detail::request_text(parsed).empty())
        std::abort();
    const answers_from_request answers;
    boost::apply_visitor(answers, parsed);
    return 0;
}
