// The one executable: the privileged broker when started with the broker switch, the desktop
// application otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "root_side/broker.hpp"
#include "startup/startup.hpp"

namespace {

// Job threads may still be running when the window closes; they end with the process instead of
// racing the destructors of static objects.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The broker switch is read first, before the shell touches anything.
    if (auto code = oskavel_desktop::broker::entry(args)) end_process(*code);
    end_process(oskavel_desktop::startup::run(oskavel_desktop::startup::shell_options(std::move(args))));
}
