/*
 * Translates between raw TFTP datagrams and the variant types of the header. Incoming bytes run
 * through a Spirit Qi grammar that picks the request type by opcode and fills its fields; outgoing
 * responses are written by a visitor that lets Karma encode the fields and appends file data
 * directly. A second visitor turns a parsed request into log text. The grammar is built once and
 * shared by all calls, while the parse position and result belong to each call.
 */
#include "net/tftp_packets.hpp"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/fusion/include/std_pair.hpp>
#include <boost/spirit/include/karma.hpp>
#include <boost/spirit/include/qi.hpp>

#include <iostream>
#include <iterator>
#include <sstream>

// Qi and Karma match fields by position, so the order listed here must stay the order on the wire.
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::read_request, filename, mode, options)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::write_request, filename, mode)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::acknowledgment, block)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::data_response, block, data)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::error_response, code, message)
BOOST_FUSION_ADAPT_STRUCT(tftp::detail::option_ack, options)

namespace tftp::detail {

namespace {

namespace qi = boost::spirit::qi;
namespace karma = boost::spirit::karma;

using input = const char*;

struct mode_words : qi::symbols<char, mode> {
    mode_words() { add("netascii", mode::netascii)("octet", mode::octet)("mail", mode::mail); }
};

// Everything after a matched opcode is required (expectation operator): a request that breaks off
// early is reported with what was missing.
struct request_grammar : qi::grammar<input, request()> {
    request_grammar() : request_grammar::base_type(start)
    {
        using qi::big_word;
        using qi::lit;
        // Matches an empty string too and stops before the 0x00 or at the end of the datagram, so
        // a missing end is noticed only by the terminator that follows.
        text = *(qi::char_ - lit('\0'));
        text.name("text");
        terminator = lit('\0');
        terminator.name("0x00");
        // no_case lowers the input before the lookup, so "OCTET" matches, but the words in the
        // table must stay lower case.
        mode_word = qi::no_case[modes];
        mode_word.name("mode");
        // A name without its 0x00 (end of datagram) ends the list; once it has one, the value is required.
        option = (text >> terminator) > text > terminator;
        // Each round consumes at least the 0x00 of a name, so the loop ends even though text may
        // be empty. "blksize" 0x00 "1468" 0x00 gives one pair; "blksize" 0x00 alone raises the
        // expectation failure.
        options = *option;
        read = big_word(1) > text > terminator > mode_word > terminator > options;
        read.name("read request");
        // Options are still checked for form but dropped, since write_request has no field for
        // them.
        write = big_word(2) > text > terminator > mode_word > terminator > qi::omit[options];
        write.name("write request");
        ack = big_word(4) > big_word;
        ack.name("acknowledgment");
        // Some clients leave out the message's closing 0x00.
        error = big_word(5) > big_word > text >> -terminator;
        error.name("error");
        // A wrong opcode merely fails its alternative and the next is tried; after a matching
        // opcode, a missing element throws instead. Opcodes 3 and 6 match none.
        start = read | write | ack | error;
    }

    // Rules hold the table and each other by reference, so all of them must live as long as the
    // grammar.
    mode_words modes;
    qi::rule<input, std::string()> text;
    qi::rule<input> terminator;
    qi::rule<input, mode()> mode_word;
    qi::rule<input, std::pair<std::string, std::string>()> option;
    qi::rule<input, option_list()> options;
    qi::rule<input, read_request()> read;
    qi::rule<input, write_request()> write;
    qi::rule<input, acknowledgment()> ack;
    qi::rule<input, error_response()> error;
    qi::rule<input, request()> start;
};

using output = std::back_insert_iterator<std::string>;

// sink and target must name the same string: Karma writes through a copy of sink, which still
// appends to that string.
struct response_generator : boost::static_visitor<bool> {
    explicit response_generator(std::string& datagram) : sink(datagram) {}

    bool operator()(const data_response& reply) const
    {
        // The payload is copied as it is; a karma loop per byte would cost more than the socket call.
        const bool ok = karma::generate(sink, karma::big_word(3) << karma::big_word, reply.block);
        // Lands behind the four header bytes: block 1 with 512 bytes of data makes 516 bytes,
        // starting 00 03 00 01.
        datagram().append(reply.data);
        return ok;
    }
    bool operator()(const error_response& reply) const
    {
        return karma::generate(sink, karma::big_word(5) << karma::big_word << *karma::char_ << karma::byte_(0), reply);
    }
    bool operator()(const option_ack& reply) const
    {
        // Passes the list itself, so the repetition runs over its pairs; blksize=1468 gives 2 + 8
        // + 5 = 15 bytes.
        return karma::generate(sink,
                               karma::big_word(6) << *(karma::string << karma::byte_(0) << karma::string << karma::byte_(0)),
                               reply.options);
    }
    std::string& datagram() const { return *target; }

    output sink;
    std::string* target = nullptr;
};

struct text_writer : boost::static_visitor<void> {
    explicit text_writer(std::ostream& stream) : out(stream) {}
    std::ostream& out;
    void operator()(const read_request& r) const
    {
        out << "(" << r.filename << " " << static_cast<int>(r.mode) << " [";
        for (const auto& [name, value] : r.options)
            out << " (" << name << " " << value << ")";
        out << "])";
    }
    void operator()(const write_request& r) const { out << "(" << r.filename << " " << static_cast<int>(r.mode) << ")"; }
    void operator()(const acknowledgment& r) const { out << "(" << r.block << ")"; }
    void operator()(const error_response& r) const { out << "(error " << r.code << " " << r.message << ")"; }
};

} // namespace

request parse_request(const char* bytes, std::size_t size)
{
    static const request_grammar grammar;
    request parsed;
    input first = bytes;
    const input last = bytes + size;
    try {
        if (!qi::parse(first, last, grammar, parsed))
            throw parse_error("Error in parsing request");
    } catch (const qi::expectation_failure<input>& missing) {
        std::cout << "Error in request, expected: " << missing.what_ << std::endl;
        throw parse_error("Error in request");
    }
    // Bytes left over after a complete match are ignored, as first is not compared with last.
    return parsed;
}

void generate_response(const response& reply, std::string& datagram)
{
    // The generators only append, so the previous datagram has to go first.
    datagram.clear();
    response_generator generator(datagram);
    // Must be set before the visit, because the data_response case dereferences it.
    generator.target = &datagram;
    if (!boost::apply_visitor(generator, reply))
        throw std::runtime_error("Error generating response.");
}

std::string generate_response(const response& reply)
{
    std::string datagram;
    generate_response(reply, datagram);
    return datagram;
}

std::string request_text(const request& parsed)
{
    std::ostringstream out;
    boost::apply_visitor(text_writer(out), parsed);
    return out.str();
}

} // namespace tftp::detail
