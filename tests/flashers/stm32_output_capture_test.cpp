#include "flashers/stm32/output_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

// The GUI thread goes on opening files while a capture ends: the stream's descriptor must be put back in one
// step. Were it closed first, the next file opened anywhere could take its number, and putting the stream back
// would then close that file under its owner.
TEST(OutputCapture, EndingACaptureNeverFreesTheStreamsDescriptor)
{
    struct stat null_device {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0}, lost{0};
    std::thread opener([&] {
        while (!stop.load()) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (fd != STDOUT_FILENO) {
                ::close(fd);
                continue;
            }
            // The stream's own number: never closed here, since it is (or is about to be) standard output again.
            ++taken;
            struct stat st {};
            for (int i = 0; i < 1000 && ::fstat(fd, &st) == 0 && st.st_ino == null_device.st_ino
                            && st.st_dev == null_device.st_dev;
                 ++i)
                std::this_thread::yield();
            if (::fstat(fd, &st) != 0 || st.st_ino != null_device.st_ino || st.st_dev != null_device.st_dev)
                ++lost;
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int captures = 0;
    while (std::chrono::steady_clock::now() < until && taken.load() == 0) {
        OutputCapture capture(stdout, [](const std::string&) {});
        ++captures;
    }
    stop.store(true);
    opener.join();
    EXPECT_EQ(taken.load(), 0) << "another thread's file got the number of standard output (" << lost.load()
                               << " of them closed under it) in " << captures << " captures";
}
