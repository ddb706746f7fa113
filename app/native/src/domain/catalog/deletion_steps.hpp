// How a hidden job's deletion paces itself, kept to the catalog: each of its transactions is one
// that another command may have to wait for at the file's lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace oskavel_desktop::catalog {

// What one transaction of a deletion may cost another command: the deletion sizes its batches and
// merge steps to it by what the last ones took.
inline constexpr std::chrono::milliseconds kDeletionStepBudget{20};
// The most search-index pages one merge step between the batches is given, and the first step's
// size: steps that run over the budget are cut from it, and grow back to no more than it.
inline constexpr std::uint64_t kDeletionMergePages = 64;

// The size of a step of work repeated until done (found files per batch, search-index pages per
// merge step), kept within a time budget by what the last step took: cut in proportion at once
// after a step over the budget, grown back by a quarter after one under half of it, and always
// within [least, most], so never zero. A step that first waited for another connection's lock
// counts the wait too, which only makes the next one smaller.
class StepSize {
public:
    StepSize(std::uint64_t start, std::uint64_t least, std::uint64_t most);
    std::uint64_t value() const { return value_; }
    void took(std::chrono::steady_clock::duration spent, std::chrono::steady_clock::duration budget);

private:
    std::uint64_t least_;
    std::uint64_t most_;
    std::uint64_t value_;
};

}  // namespace oskavel_desktop::catalog
