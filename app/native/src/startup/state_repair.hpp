// The application state as start-up opens it: the catalog opened, what an earlier run left
// unfinished repaired, old finished jobs pruned and the per-run key drawn.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "domain/state.hpp"

namespace oskavel_desktop::state_repair {

struct OpenFailure {
    enum class Kind {
        Catalog,      // the catalog could not be opened or repaired: `message` is its error text
        TokenSecret,  // the system random source failed: start-up must end with `message`
    };
    Kind kind;
    std::string message;
};

// Opens the catalog at `catalog_path`, repairs what an earlier run left unfinished, prunes old
// finished jobs and draws the per-run key. The setup step reports a Catalog failure as
// "Could not open the recovery catalog: {message}" and ends the process with a TokenSecret
// failure's message.
std::expected<state::AppState, OpenFailure> open_state(const std::string& catalog_path);
// The same with the clock that stamps and prunes and the random source of the key; tests fix them.
std::expected<state::AppState, OpenFailure> open_state(const std::string& catalog_path,
                                                       std::shared_ptr<const oskavel_core::base::clock::Clock> clock,
                                                       oskavel_core::base::random::RandomSource& random);

}  // namespace oskavel_desktop::state_repair
