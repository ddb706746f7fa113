// Live sources of a recorded inventory, which shows what loop devices cannot: a system disk, failing
// media, volumes the application cannot read itself. The whole disks rdisk0, rdisk4 and rdisk6 are
// readable; no volume is.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "domain/state.hpp"
#include "fixtures.hpp"
#include "page/registry.hpp"
#include "page/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace filesystem_tests {

class RecordedLiveSources : public testing::Test {
protected:
    RecordedLiveSources() {
        for (const char* node : {"/dev/rdisk0", "/dev/rdisk4", "/dev/rdisk6"}) machine_.nodes->readable.insert(node);
        registry_.manage(state_);
    }

    oskavel_desktop::registry::Reply call(std::string_view command, const std::string& args) {
        std::promise<oskavel_desktop::registry::Reply> reply;
        registry_.invoke_json(command, args, [&](oskavel_desktop::registry::Reply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    // The listed device or volume with that label, as a source reference with its token.
    std::string reference(const std::string& label) {
        using oskavel_tests::member;
        auto listed = oskavel_core::base::json::parse(call("list_recovery_sources", "{}").json);
        EXPECT_TRUE(listed);
        auto ref = [](std::string_view kind, std::string_view id_key, const oskavel_core::base::json::Value& source) {
            return R"({"kind":")" + std::string(kind) + R"(",")" + std::string(id_key) +
                   R"(":)" + json_text(member(source, "id").text) + R"(,"selectionToken":)" +
                   json_text(member(source, "selectionToken").text) + "}";
        };
        for (const auto& device : listed->items) {
            if (member(device, "label").text == label) return ref("physicalDevice", "deviceId", device);
            for (const auto& volume : member(device, "volumes").items)
                if (member(volume, "label").text == label) return ref("logicalVolume", "volumeId", volume);
        }
        ADD_FAILURE() << label << " is not listed";
        return "null";
    }

    oskavel_test::RecordedMachine machine_ = oskavel_test::recorded_machine();
    oskavel_tests::TempDir dir_;
    oskavel_desktop::state::AppState state_ = oskavel_tests::open_state(dir_.path());
    std::shared_ptr<oskavel_tests::RecordingSink> sink_ = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime_;
    oskavel_desktop::registry::CommandRegistry registry_{
        runtime_, oskavel_tests::make_app(sink_, oskavel_desktop::host::program_directories()), machine_.host};
};

}  // namespace filesystem_tests
