// Compares the download client and the file digest with the command-line tools a user would reach for:
// md5_of_file against coreutils' md5sum, CurlClient::download against the curl program, both on the
// same 256 MiB file, the download from the same loopback HTTP server. Prints "ours / reference" ratios
// (lower is better; 1.0 means the same time). Each side runs several times and its best time counts.
#include "bench/bench_result.hpp"
#include "config/curl_client.hpp"
#include "config/url_utils.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

namespace {

constexpr std::size_t file_size = 256u << 20;
constexpr int rounds = 3;

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best time of each side over `rounds` alternating runs.
std::pair<double, double> best_of(const std::function<void()>& ours, const std::function<void()>& reference)
{
    double best_ours = 1e9, best_reference = 1e9;
    for (int i = 0; i < rounds; ++i) {
        best_reference = std::min(best_reference, seconds_of(reference));
        best_ours = std::min(best_ours, seconds_of(ours));
    }
    return {best_ours, best_reference};
}

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

void report(const char* what, std::pair<double, double> times, const char* reference)
{
    fmt::print("{:<28} ours {:7.3f} s   {:<10} {:7.3f} s   ratio {:.3f}\n", what, times.first, reference,
               times.second, times.first / times.second);
    print_bench_result(fmt::format("{} (256 MiB) vs {}", what, reference), times.first, times.second, "s", 0);
}

} // namespace

int main()
{
    TempDir dir;
    const auto image = dir.path() / "image.bin";
    {
        std::ofstream out(image, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::size_t written = 0; written < file_size; written += block.size() * 8) {
            for (auto& word : block)
                word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    fmt::print("file: {} MiB\n", file_size >> 20);

    std::string digest;
    const auto md5 = best_of([&] { digest = md5_of_file(image); },
                             [&] { shell("md5sum " + image.string() + " >/dev/null"); });
    report("md5_of_file", md5, "md5sum");

    LoopbackHttpServer server(dir.path());
    CurlClient client;
    const auto target = dir.path() / "downloaded.bin";
    const auto download = best_of(
        [&] {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (client.download(server.url("/image.bin"), out) != 0)
                throw std::runtime_error("download failed");
        },
        [&] { shell("curl -s -o " + (dir.path() / "curl.bin").string() + " " + server.url("/image.bin")); });
    if (md5_of_file(target) != digest)
        throw std::runtime_error("the downloaded file differs");
    report("CurlClient::download", download, "curl");
    return 0;
}
