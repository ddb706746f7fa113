// The commands as the page reaches them: a command registry over a fresh catalog, a recording sink
// and the recorded machine, answering one call at a time.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string_view>

#include "domain/state.hpp"
#include "page/registry.hpp"
#include "page/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace oskavel_tests {

class RegistryTest : public testing::Test {
protected:
    RegistryTest() : registry_(runtime_, make_app(sink_), oskavel_test::recorded_machine().host) { registry_.manage(state_); }

    // The command's reply, once it and the work it started have finished.
    oskavel_desktop::registry::Reply call(std::string_view command, std::string_view args) {
        std::promise<oskavel_desktop::registry::Reply> reply;
        registry_.invoke_json(command, args, [&](oskavel_desktop::registry::Reply r) { reply.set_value(std::move(r)); });
        auto got = reply.get_future().get();
        runtime_.wait_idle();
        return got;
    }

    TempDir dir_;
    oskavel_desktop::state::AppState state_ = open_state(dir_.path());
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime_;
    oskavel_desktop::registry::CommandRegistry registry_;
};

}  // namespace oskavel_tests
