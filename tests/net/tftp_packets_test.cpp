// The TFTP packet grammars: what the server accepts as a request and the bytes of what it answers.
#include "net/tftp_packets.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tftp::detail;
using namespace std::string_literals;

request parse(const std::string& bytes)
{
    return parse_request(bytes.data(), bytes.size());
}

TEST(TftpPackets, ReadRequestWithOptions)
{
    const request parsed = parse("\0\1image.dnt\0octet\0blksize\0" "1468\0tsize\0" "0\0"s);
    const auto& read = boost::get<read_request>(parsed);
    EXPECT_EQ(read.filename, "image.dnt");
    EXPECT_EQ(read.mode, mode::octet);
    EXPECT_EQ(request_text(parsed), "(image.dnt 1 [ (blksize 1468) (tsize 0)])");
}

TEST(TftpPackets, ModeWordIgnoresLetterCase)
{
    EXPECT_EQ(boost::get<read_request>(parse("\0\1f\0OCTET\0"s)).mode, mode::octet);
    EXPECT_EQ(boost::get<read_request>(parse("\0\1f\0NetAscii\0"s)).mode, mode::netascii);
    EXPECT_EQ(boost::get<read_request>(parse("\0\1f\0mail\0"s)).mode, mode::mail);
}

TEST(TftpPackets, WriteRequestAndAcknowledgement)
{
    EXPECT_EQ(request_text(parse("\0\2up.bin\0octet\0blksize\0" "512\0"s)), "(up.bin 1)");
    // Bytes after the block number are ignored.
    EXPECT_EQ(request_text(parse("\0\4\1\2junk"s)), "(258)");
}

TEST(TftpPackets, OptionListEndsAtNameWithoutTerminator)
{
    const request parsed = parse("\0\1f\0octet\0tsize\0" "0\0trailing"s);
    const auto& read = boost::get<read_request>(parsed);
    ASSERT_EQ(read.options.size(), 1u);
    EXPECT_EQ(read.options[0], (std::pair<std::string, std::string>{"tsize", "0"}));
    EXPECT_TRUE(boost::get<read_request>(parse("\0\1\0octet\0"s)).filename.empty());
}

TEST(TftpPackets, MalformedDatagramsAreParseErrors)
{
    const std::string cases[] = {
        ""s,                                // nothing
        "\1"s,                              // one byte
        "\0\3\0\1data"s,                    // a data packet is no request
        "\0\1image.dnt"s,                   // file name without 0x00
        "\0\1image.dnt\0octett\0"s,         // misspelt mode
        "\0\1image.dnt\0octet"s,            // mode without 0x00
        "\0\1f\0octet\0blksize\0" "1468"s,  // option value without 0x00
        "\0\4\1"s,                          // acknowledgement without a whole block number
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_THROW(parse(bytes), parse_error);
    }
}

TEST(TftpPackets, ResponsesAreEncodedByteExactly)
{
    EXPECT_EQ(generate_response(data_response{0x0102, "ab"}), "\0\3\1\2ab"s);
    EXPECT_EQ(generate_response(data_response{7, ""}), "\0\3\0\7"s);
    EXPECT_EQ(generate_response(error_response{1, "x cannot be found"}), "\0\5\0\1x cannot be found\0"s);
    EXPECT_EQ(generate_response(option_ack{{{"blksize", "1468"}, {"tsize", "99"}}}), "\0\6blksize\0" "1468\0tsize\0" "99\0"s);
    EXPECT_EQ(generate_response(option_ack{}), "\0\6"s);
}

} // namespace
