// Backs free memory for the benchmarks: maps BYTES of anonymous memory, has every 4 KiB page of it
// written and exits, which frees it. bench_support's back_free_memory starts it and says why; it
// runs as a process of its own so that the benchmark never holds that memory (where the machine
// runs short meanwhile, the out-of-memory killer takes this process, not a benchmark with loop
// devices and mounts to take down), and is started without a fork, which would leave every page
// the benchmark had written to fault again at its next write.
// Usage: back_memory BYTES   (exit 0 once backed; 2 usage; 1 anything else, said on stderr)
#include <sys/mman.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    constexpr std::uint64_t kPage = 4096;
    std::uint64_t bytes = 0;
    const std::string_view text = argc == 2 ? argv[1] : "";
    const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || parsed != std::errc() || end != text.data() + text.size() || bytes == 0) {
        std::fprintf(stderr, "usage: back_memory BYTES\n");
        return 2;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "cannot map %llu MiB: %s\n", static_cast<unsigned long long>(bytes >> 20),
                     std::strerror(errno));
        return 1;
    }
#ifdef MADV_POPULATE_WRITE
    // The kernel writes the pages itself: a fault per page costs about 4 s a GiB on a virtual
    // machine, against a third of a second.
    if (::madvise(mapped, bytes, MADV_POPULATE_WRITE) == 0) return 0;
    // Only a kernel without the call gets the page-by-page writes: after any other failure (no
    // memory, for one) they would fault on into reclaim or the out-of-memory killer.
    if (errno != EINVAL) {
        std::fprintf(stderr, "cannot back %llu MiB: %s\n", static_cast<unsigned long long>(bytes >> 20),
                     std::strerror(errno));
        return 1;
    }
#endif
    auto* pages = static_cast<volatile unsigned char*>(mapped);
    for (std::uint64_t at = 0; at < bytes; at += kPage) pages[at] = 1;
    return 0;
}
