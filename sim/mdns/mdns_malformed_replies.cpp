// The broken replies of the virtual responder's "malformed" fault.
#include "sim/mdns/mdns_responder.hpp"

#include "discovery/dns_message.hpp"

namespace {

void put_u16(std::vector<std::uint8_t>& data, std::size_t offset, std::uint16_t value)
{
    data.at(offset) = static_cast<std::uint8_t>(value >> 8);
    data.at(offset + 1) = static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

std::vector<std::vector<std::uint8_t>> MdnsResponder::malformed_replies(std::uint16_t id)
{
    Options o;
    o.interface_address = "198.18.255.1";
    const std::vector<std::uint8_t> good = reply(o, id, true);
    // Layout of `good`: header, the question, then the PTR answer whose owner is a pointer to the
    // question's name.
    const std::size_t answer = dns::Reader(good).question(dns::header_size)->end;
    std::vector<std::vector<std::uint8_t>> replies;

    replies.push_back({good.begin(), good.begin() + 5});  // cut inside the header

    auto two_questions = good;  // a complete answer behind a second-question count
    put_u16(two_questions, 4, 2);
    replies.push_back(two_questions);

    auto self_pointer = good;  // the answer's owner points at itself
    put_u16(self_pointer, answer, static_cast<std::uint16_t>(0xC000 | answer));
    replies.push_back(self_pointer);

    auto forward_pointer = good;  // the answer's owner points past the end of the datagram
    put_u16(forward_pointer, answer, 0xC000 | 0x3FFF);
    replies.push_back(forward_pointer);

    auto pointer_loop = good;  // question name 0 -> answer owner -> question name: a loop of two pointers
    put_u16(pointer_loop, 12, static_cast<std::uint16_t>(0xC000 | answer));
    put_u16(pointer_loop, answer, 0xC000 | 12);
    replies.push_back(pointer_loop);

    auto long_data = good;  // the PTR answer claims more data than the datagram holds
    put_u16(long_data, answer + 10, 0x0400);  // owner pointer, type, class, TTL, then the length
    replies.push_back(long_data);

    auto long_label = good;  // the question's first label runs past the end
    long_label.resize(40);
    long_label.at(12) = 63;
    replies.push_back(long_label);

    auto reserved_label = good;  // a label type (0x40) that messages may not carry
    reserved_label.at(12) = 0x40 | 13;
    replies.push_back(reserved_label);

    auto cut_answer = good;  // ends inside the answer's fixed fields
    cut_answer.resize(answer + 5);
    replies.push_back(cut_answer);
    return replies;
}
