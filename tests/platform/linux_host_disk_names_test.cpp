/*
 * Checks the parser of disk names against a table of accepted and refused spellings, then writes
 * each accepted value back with identifier and parses that text again.
 */
#include "platform/linux_host/disk_names.hpp"

#include <gtest/gtest.h>

namespace {

namespace disk_names = oskavel_desktop::linux_host::disk_names;
using disk_names::DiskName;

TEST(DiskNames, ParsesTheInventoryFormsAndNothingElse) {
    const std::pair<const char*, std::optional<DiskName>> cases[] = {
        {"disk12", DiskName{12, std::nullopt}},
        {"disk12s3", DiskName{12, 3}},
        {"/dev/disk12s3", DiskName{12, 3}},
        {"/dev/rdisk12", DiskName{12, std::nullopt}},
        {"/dev/rdisk12s1", DiskName{12, 1}},
        {"disk0", DiskName{0, std::nullopt}},
        {"disk", std::nullopt},
        {"disk12s", std::nullopt},
        {"disk012", std::nullopt},      // one device, one spelling
        {"disk12s01", std::nullopt},
        {"disk12s1s1", std::nullopt},   // Linux has no nested slices
        {"diskA", std::nullopt},
        {"/dev/sda", std::nullopt},
        {"/dev/rsda", std::nullopt},
        {"rdisk12", std::nullopt},
        {"/dev/disk12/", std::nullopt},
        {"disk99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(disk_names::parse(text), expected) << text;
        // The round trip compares values, not text: disk12s3 and /dev/disk12s3 both parse to {12,
        // 3}, so what identifier writes may differ from the spelling read but must name the same
        // device. Refused spellings have no value to write.
        if (expected) {
            EXPECT_EQ(disk_names::parse(disk_names::identifier(*expected)), expected) << text;
        }
    }
}

}  // namespace
