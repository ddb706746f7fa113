// PhotoRec's progress as one share of the whole carve. PhotoRec reads the source once per pass and
// starts its percent again at each one; it never says how many passes there will be (a short
// sampling pass 0, the main pass 1, sometimes more) and rarely prints 100. Each pass gets a fixed
// share of the bar: pass 0 the first tenth, pass 1 up to nine tenths, each later pass half of what
// is left. The share never goes back, and it is whole only once PhotoRec has finished its work.
// Both ways of running PhotoRec (in this process, or in the privileged broker) map it here.
#pragma once

#include <cstdint>
#include <optional>

#include "engines/photorec/process.hpp"

namespace oskavel_core::engines::photorec {

// The share of the whole carve, 0 to 100, that `percent` of pass `pass` stands for.
double overall_percent(std::uint32_t pass, double percent);

class OverallProgress {
public:
    struct Reading {
        std::optional<double> percent;              // none until PhotoRec has shown a percent
        std::optional<std::uint64_t> remaining_ms;  // PhotoRec's estimate, when it still says something
    };

    // The reading for one poll: never below an earlier one, 100 once PhotoRec succeeded.
    Reading update(const PhotoRecProgress& progress);

private:
    std::optional<double> highest_;
};

}  // namespace oskavel_core::engines::photorec
