// A deep-scan carve through the PhotoRec driver (launch, a poll every 200 ms, every carved file
// drained into a counting sink, the end by waiting) against PhotoRec started by hand with the same
// command line, environment and output files. The source is a ~1 GiB FAT32 card image holding a
// few thousand small pictures, some deleted, over random fill. Rounds alternate with a warm cache;
// medians compared. With corrupted files kept PhotoRec also writes one file about as large as the
// image, so the work directory needs a little over 2 GiB.
// Usage: carve_bench [WORK_DIR] [ROUNDS] [PICTURES]     (defaults: /var/tmp, 3, 3000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "engines/photorec/sidecar.hpp"

namespace photorec = oskavel_core::engines::photorec;
namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;

namespace {

const char* const kPhotoRec = "/usr/bin/photorec";

// A small baseline JPEG with flat scan data: PhotoRec carves it (as a damaged picture, which the
// kept-corrupted option keeps) by its markers.
std::string picture(std::size_t size, std::mt19937_64& random) {
    using namespace std::string_literals;
    std::string out = "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s;
    out += "\x12\x34\xFF\x00"s;
    out.push_back(static_cast<char>(random() % 0xFF));
    out.resize(size - 2, '\x5A');
    out += "\xFF\xD9";
    return out;
}

void make_card(const std::string& image, const std::string& scratch, int pictures) {
    std::mt19937_64 random(7);
    run("/usr/sbin/mkfs.vfat", {"-F", "32", "-C", image, std::to_string(1024 * 1024)});
    // Random fill in the free space: a large file written and deleted again.
    const std::string fill = scratch + "/fill.bin";
    {
        std::ofstream out(fill, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 700; ++i) {
            for (auto& c : block) c = static_cast<char>(random());
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    run("/usr/bin/mcopy", {"-i", image, fill, "::fill.bin"});
    run("/usr/bin/mdel", {"-i", image, "::fill.bin"});
    fs::remove(fill);
    std::vector<std::string> copy = {"-i", image};
    const std::string folder = scratch + "/pictures";
    fs::create_directories(folder);
    for (int i = 0; i < pictures; ++i) {
        const std::string path = folder + "/p" + std::to_string(i) + ".jpg";
        std::ofstream(path, std::ios::binary) << picture(4096 + (random() % 60000), random);
        copy.push_back(path);
    }
    run("/usr/bin/mmd", {"-i", image, "::pictures"});
    copy.push_back("::pictures");
    run("/usr/bin/mcopy", copy);
    std::vector<std::string> remove = {"-i", image};
    for (int i = 0; i < pictures; i += 5) remove.push_back("::pictures/p" + std::to_string(i) + ".jpg");
    run("/usr/bin/mdel", remove);
    fs::remove_all(folder);
}

std::uint64_t regular_files(const std::string& job) {
    std::uint64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(job))
        if (entry.is_regular_file() && entry.path().filename().string().find("photorec") == std::string::npos &&
            entry.path().filename() != "report.xml")
            ++count;
    return count;
}

double by_hand(const std::string& image, const std::string& job) {
    return bench_support::photorec_by_hand(kPhotoRec, image, job);
}

double through_driver(const photorec::PhotoRecSidecar& sidecar, const std::string& image, const std::string& job,
                      std::uint64_t& streamed) {
    photorec::PhotoRecJob request;
    request.source = image;
    request.output_directory = job;
    request.keep_corrupted_files = true;
    request.partition = photorec::PhotoRecPartition::none();
    std::uint64_t count = 0;
    photorec::PhotoRecSink sink = [&count](const photorec::PhotoRecRecoveredFile&) -> std::expected<void, std::string> {
        ++count;
        return {};
    };
    const auto start = Clock::now();
    auto process = sidecar.launch(request);
    if (!process) die(process.error().text());
    for (;;) {
        auto progress = process->poll();
        if (!progress) die(progress.error().text());
        for (;;) {
            auto batch = process->drain_recovered_files(sink);
            if (!batch) die(batch.error().text());
            if (batch->caught_up) break;
        }
        if (progress->phase == photorec::PhotoRecPhase::Succeeded || progress->phase == photorec::PhotoRecPhase::Failed)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto summary = std::move(*process).wait_with_sink(sink);
    const double seconds = bench_support::seconds_since(start);
    if (!summary || summary->outcome != photorec::PhotoRecOutcome::Completed) die("the driver's carve failed");
    streamed = count;
    return seconds;
}

}  // namespace

int run_bench(int argc, char** argv) {
    const std::string work = (argc > 1 ? std::string(argv[1]) : std::string("/var/tmp")) + "/oskavel-carve-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int pictures = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3000;
    if (::access(kPhotoRec, X_OK) != 0) die("PhotoRec is not installed");
    const bench_support::ScratchDirectory work_dir(work);
    const std::string image = work + "/card.img";
    std::printf("making a 1 GiB FAT32 card with %d pictures...\n", pictures);
    std::fflush(stdout);
    make_card(image, work, pictures);

    auto sidecar = photorec::PhotoRecSidecar::discover({{}, std::string(kPhotoRec), false});
    if (!sidecar) die(sidecar.error().text());

    // One unmeasured carve warms the cache.
    by_hand(image, work + "/warm");
    fs::remove_all(work + "/warm");

    std::vector<double> hand, driver;
    for (int round = 0; round < rounds; ++round) {
        const std::string a = work + "/hand", b = work + "/driver";
        hand.push_back(by_hand(image, a));
        const std::uint64_t carved = regular_files(a);
        fs::remove_all(a);
        std::uint64_t streamed = 0;
        driver.push_back(through_driver(*sidecar, image, b, streamed));
        const std::uint64_t on_disk = regular_files(b);
        fs::remove_all(b);
        std::printf("round %d: by hand %.2f s (%llu files), driver %.2f s (%llu streamed, %llu on disk)\n", round + 1,
                    hand.back(), static_cast<unsigned long long>(carved), driver.back(),
                    static_cast<unsigned long long>(streamed), static_cast<unsigned long long>(on_disk));
        std::fflush(stdout);
    }
    const double ratio = median(driver) / median(hand);
    std::printf("carve of a 1 GiB card: driver %.2f s, by hand %.2f s, ratio %.3fx (goal <= 1.1x)\n", median(driver),
                median(hand), ratio);
    return 0;
}

int main(int argc, char** argv) {
    return bench_support::report_failure("carve_bench", [&] { return run_bench(argc, argv); });
}
