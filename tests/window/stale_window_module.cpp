// A window module from another build: the entry point under a stamp the program does not know.
// The program must refuse it before calling anything in it.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void* oskavel_window_create_host_0000000000000000(void*) {
    std::abort();
}
