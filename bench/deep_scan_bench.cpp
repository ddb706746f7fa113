// A deep scan of a disk image as the page starts it (the command registry, start_scan, the scan
// thread, the carve with its output checks, the carved files streamed into the catalog, the
// events) until "scan-complete", against its peer in the same run: PhotoRec started by hand with
// the same command line, tokens and environment and the null device as its input. The image is a
// 1 GiB FAT32 card: 15 folders of 200 pictures (3 folders removed again) and six 100 MB random
// files (2 removed). Both write into an ext4 filesystem on a loop device that is emptied between
// rounds. Rounds alternate which goes first, after one unmeasured carve; medians are compared.
// Also printed: the split of the difference into what the checks cost (one volume-inventory
// capture, timed here, times the captures a scan makes) and the rest.
// Needs root. Usage: deep_scan_bench [WORK_DIR] [ROUNDS]     (defaults: /var/tmp, 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "domain/destinations.hpp"
#include "generated/oskavel_build_config.hpp"
#include "platform/inventory_host.hpp"

namespace desktop = oskavel_desktop;
namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::die;
using bench_support::median;
using bench_support::run;
using bench_support::seconds_since;

namespace {

// --- pictures: PNGs of random pixels, stored without compression, each different

std::uint32_t crc32(const std::string& bytes, std::size_t from) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i) c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out += type;
    out += data;
    put32(out, crc32(out, start));
}

std::string png(std::uint32_t width, std::uint32_t height, std::mt19937_64& random) {
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');
        for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<char>(random()));
    }
    std::string z = "\x78\x01";
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? '\x01' : '\x00');
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, at, n);
    }
    put32(z, (b << 16) | a);
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

void make_card(const std::string& image, const std::string& scratch) {
    std::mt19937_64 random(11);
    run("/usr/sbin/mkfs.vfat", {"-F", "32", "-C", image, std::to_string(1024 * 1024)});
    const std::string tree = scratch + "/card";
    fs::remove_all(tree);
    for (int folder = 0; folder < 15; ++folder) {
        const std::string dir = tree + "/F" + std::to_string(folder);
        fs::create_directories(dir);
        for (int i = 0; i < 200; ++i) {
            const auto side = static_cast<std::uint32_t>(40 + random() % 120);
            std::ofstream(dir + "/P" + std::to_string(i) + ".PNG", std::ios::binary) << png(side, side, random);
        }
    }
    std::string block(1 << 20, '\0');
    for (int n = 0; n < 6; ++n) {
        std::ofstream out(tree + "/R" + std::to_string(n) + ".BIN", std::ios::binary);
        for (int mib = 0; mib < 100; ++mib) {
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                const std::uint64_t v = random();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::vector<std::string> copy = {"-s", "-i", image};
    for (const auto& entry : fs::directory_iterator(tree)) copy.push_back(entry.path().string());
    copy.push_back("::/");
    run("/usr/bin/mcopy", copy);
    run("/usr/bin/mdeltree", {"-i", image, "::/F2", "::/F7", "::/F11"});
    run("/usr/bin/mdel", {"-i", image, "::/R1.BIN", "::/R4.BIN"});
    fs::remove_all(tree);
}

// --- the output filesystem

// Empties the output filesystem between rounds.
void empty(const std::string& mount_point) {
    for (const auto& entry : fs::directory_iterator(mount_point)) {
        if (entry.path().filename() != "lost+found") fs::remove_all(entry.path());
    }
    ::sync();
}

// --- the peer: PhotoRec by hand

struct Carve {
    double seconds = 0;
    std::uint64_t files = 0;
};

std::uint64_t carved_files(const std::string& directory) {
    std::uint64_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.path().parent_path().filename().string().starts_with("recovered.") &&
            name != "report.xml")
            ++count;
    }
    return count;
}

Carve by_hand(const std::string& photorec, const std::string& image, const std::string& job) {
    Carve carve{bench_support::photorec_by_hand(photorec, image, job), 0};
    carve.files = carved_files(job);
    return carve;
}

// --- the product, through the command registry as the page reaches it

class Product {
public:
    explicit Product(const std::string& data_dir)
        : driver_(data_dir, {std::nullopt, std::string(desktop::build_config::engine_build_tree_dir)}) {}

    struct Scan {
        Carve carve;
        std::uint64_t items = 0;
        std::uint64_t events = 0;
    };

    Scan deep_scan(const std::string& image, const std::string& output) {
        using bench_support::json_text;
        const auto done = driver_.scan_until_complete(R"({"source":{"kind":"diskImage","path":)" + json_text(image) +
                                                          R"(},"scanKind":"deep","outputPath":)" + json_text(output) +
                                                          "}",
                                                      std::chrono::minutes(10));
        const Scan scan{{done.seconds, done.scanned_entries}, done.items, done.events};
        driver_.delete_last_job();
        return scan;
    }

private:
    bench_support::CommandDriver driver_;
};

}  // namespace

int run_bench(int argc, char** argv);

int main(int argc, char** argv) {
    return bench_support::report_failure("deep_scan_bench", [&] { return run_bench(argc, argv); });
}

int run_bench(int argc, char** argv) {
    const std::string work = (argc > 1 ? std::string(argv[1]) : std::string("/var/tmp")) + "/oskavel-deep-scan-bench";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (::geteuid() != 0) die("needs root for the output filesystem's loop device");
    const std::string photorec = std::string(desktop::build_config::engine_build_tree_dir) + "/resources/engines/macos/photorec";
    if (::access(photorec.c_str(), X_OK) != 0) die("the build holds no pinned PhotoRec");
    // Before any thread starts; a signal ends the run before its next round, through the teardown below.
    const bench_support::StopSignals stop;
    const bench_support::ScratchDirectory work_dir(work);
    fs::create_directories(work + "/data");
    const std::string image = work + "/card.img";
    std::printf("making a 1 GiB FAT32 card with 3000 pictures...\n");
    std::fflush(stdout);
    make_card(image, work);
    ::chmod(image.c_str(), 0444);
    const bench_support::LoopFilesystem output(work, "output", 1536ull << 20);
    const std::string& output_path = output.path();
    Product product(work + "/data");

    // The checks' share: one volume-inventory capture of the output (median of ten, after one).
    const auto inventory = desktop::inventory_host::host();
    std::vector<double> captures_timed;
    for (int i = 0; i < 11; ++i) {
        const auto capture_start = Clock::now();
        if (!desktop::destinations::capture_recovery_destination_identity(inventory, output_path)) {
            die("the output cannot be captured");
        }
        if (i > 0) captures_timed.push_back(seconds_since(capture_start));
    }

    (void)by_hand(photorec, image, output_path + "/warm");
    empty(output_path);

    std::vector<double> hand, scans;
    for (int round = 0; round < rounds; ++round) {
        stop.stop_if_signalled();
        Carve peer;
        Product::Scan scan;
        const auto run_peer = [&] {
            // From a thread of its own, as the scan's worker starts PhotoRec from its thread.
            bench_support::on_own_thread([&] { peer = by_hand(photorec, image, output_path + "/peer"); });
            empty(output_path);
        };
        const auto run_scan = [&] {
            scan = product.deep_scan(image, output_path);
            empty(output_path);
        };
        if (round % 2 == 0) {
            run_peer();
            run_scan();
        } else {
            run_scan();
            run_peer();
        }
        hand.push_back(peer.seconds);
        scans.push_back(scan.carve.seconds);
        std::printf("round %d: by hand %.2f s (%llu files), deep scan %.2f s (%llu carved, %llu results, %llu events)\n",
                    round + 1, peer.seconds, static_cast<unsigned long long>(peer.files), scan.carve.seconds,
                    static_cast<unsigned long long>(scan.carve.files), static_cast<unsigned long long>(scan.items),
                    static_cast<unsigned long long>(scan.events));
        std::fflush(stdout);
    }
    const double product_median = median(scans), peer_median = median(hand);
    const double captures = 9 + product_median / 3;
    const double capture = median(captures_timed);
    const double checks = captures * capture;
    std::printf("deep scan of a 1 GiB image: %.2f s, PhotoRec by hand %.2f s, ratio %.3fx (goal <= 1.15x)\n",
                product_median, peer_median, product_median / peer_median);
    std::printf("split of the %.3f s difference: inventory captures %.0f x %.1f ms = %.3f s; the rest (exit seen up to "
                "200 ms late, catalog, events) %.3f s\n",
                product_median - peer_median, captures, capture * 1000, checks, product_median - peer_median - checks);
    return 0;
}
