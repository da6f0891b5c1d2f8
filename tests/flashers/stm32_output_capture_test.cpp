#include "flashers/stm32/output_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using stm32::OutputCapture;

TEST(OutputCapture, HandsOverEveryLineWrittenToTheStream)
{
    std::vector<std::string> lines;
    {
        OutputCapture capture(stdout, [&](const std::string& line) { lines.push_back(line); });
        std::printf("first line\n");
        std::fputs("second ", stdout);
        (void)!::write(STDOUT_FILENO, "line\nno end", 11);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second line\n", "no end"}));
    // The stream writes to its old place again.
    EXPECT_EQ(std::fflush(stdout), 0);
}

TEST(OutputCapture, LongLinesArriveInPiecesOf255)
{
    std::vector<std::string> pieces;
    {
        OutputCapture capture(stderr, [&](const std::string& piece) { pieces.push_back(piece); });
        std::fprintf(stderr, "%s\n", std::string(300, 'x').c_str());
    }
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(255, 'x'));
    EXPECT_EQ(pieces[1], std::string(45, 'x') + "\n");
}
