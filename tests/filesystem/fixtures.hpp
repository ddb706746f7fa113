// What the filesystem tests share: a valid candidate to vary, a read-only disk image with a known
// byte pattern, running a check as an unprivileged user, and a completed live analysis.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/filesystem/fingerprint.hpp"
#include "domain/filesystem/record.hpp"
#include "domain/jobs.hpp"
#include "domain/sources.hpp"
#include "domain/state.hpp"
#include "domain/volumes/discovery.hpp"
#include "domain/volumes/tools.hpp"
#include "engines/testdisk/records.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace filesystem_tests {

namespace testdisk = oskavel_core::engines::testdisk;

// An NTFS partition of the current table: partition 1, sectors 2048..4095 of 512 bytes.
inline testdisk::TestDiskPartitionCandidate candidate(std::uint64_t start = 2048, std::uint64_t count = 2048,
                                                      std::optional<std::uint32_t> index = 1) {
    return testdisk::TestDiskPartitionCandidate{
        .id = "testdisk:" + std::to_string(start) + ":" + std::to_string(count),
        .index = index,
        .status = testdisk::TestDiskCandidateStatus::Primary,
        .filesystem = testdisk::TestDiskFilesystemKind::Ntfs,
        .label = "DATA",
        .start_sector = start,
        .end_sector = start + count - 1,
        .sector_count = count,
        .sector_size = 512,
        .byte_offset = start * 512,
        .byte_length = count * 512,
        .confidence = testdisk::TestDiskCandidateConfidence::High,
        .found_by = testdisk::TestDiskCandidateSource::PartitionList,
        .virtual_only = true,
        .description = "NTFS partition",
    };
}

// Byte i of the pattern is (31 i + 7) mod 256.
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

// A read-only image of `size` pattern bytes.
inline std::string image(const oskavel_tests::TempDir& dir, const std::string& name, std::size_t size) {
    const std::string path = dir.write(name, pattern(size));
    ::chmod(path.c_str(), 0444);
    return path;
}

// The host as the system names its nodes; image work never runs a disk tool.
inline oskavel_desktop::volumes::tools::Host image_host() {
    return oskavel_desktop::volumes::tools::Host{nullptr,
                                                 std::make_shared<oskavel_desktop::volumes::tools::DirectDeviceNodes>()};
}

// `text` as a JSON string.
inline std::string json_text(std::string_view text) {
    oskavel_core::base::json::Writer out;
    out.string(text);
    return out.take();
}

// A string value's text; a marker for anything else, so that a comparison with it fails visibly.
inline std::string text_of(const oskavel_core::base::json::Value& value) {
    return value.kind == oskavel_core::base::json::Kind::String ? value.text : "<not text>";
}

using oskavel_tests::as_nobody;

// A completed live analysis of the listed device or volume with that label: its catalog job and its
// record in `workspace`, as the analysis leaves them. Answers the job identifier and the candidate.
inline std::pair<std::string, std::string> completed_live_analysis(const oskavel_desktop::state::AppState& state,
                                                            const oskavel_desktop::volumes::tools::Host& host,
                                                            const std::string& label, const std::string& workspace) {
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> source;
    auto listed = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(host);
    EXPECT_TRUE(listed);
    for (const auto& device : *listed) {
        if (device.device.label == label) source.emplace(device);
        for (const auto& volume : device.device.volumes)
            if (volume.label == label) {
                auto resolved = oskavel_desktop::sources::ResolvedLiveSource::resolve_logical_id(host, volume.id);
                EXPECT_TRUE(resolved);
                if (resolved) source.emplace(std::move(*resolved));
            }
    }
    if (!source || !source->media_identity() || !source->media_capacity_bytes()) {
        ADD_FAILURE() << label << " is not listed with a media identity";
        return {};
    }
    const std::string job_id = oskavel_desktop::jobs::make_job_id(
        "filesystem", oskavel_desktop::jobs::next_job_sequence(state));
    {
        auto catalog = state.catalog->lock();
        EXPECT_TRUE((*catalog)->create_job({job_id, source->id(), "filesystem-device"}));
        EXPECT_TRUE((*catalog)->set_source_media_identity(job_id, *source->media_identity(), *source->media_capacity_bytes()));
        EXPECT_TRUE((*catalog)->set_output_paths(job_id, workspace, std::nullopt));
        EXPECT_TRUE((*catalog)->set_status(job_id, oskavel_desktop::catalog::JobStatus::Ready, std::nullopt));
    }
    const testdisk::TestDiskPartitionCandidate ntfs{
        .id = "testdisk:2048:2048",
        .index = 2,
        .status = testdisk::TestDiskCandidateStatus::Primary,
        .filesystem = testdisk::TestDiskFilesystemKind::Ntfs,
        .label = std::nullopt,
        .start_sector = 2048,
        .end_sector = 4095,
        .sector_count = 2048,
        .sector_size = 512,
        .byte_offset = 2048 * 512,
        .byte_length = 2048 * 512,
        .confidence = testdisk::TestDiskCandidateConfidence::High,
        .found_by = testdisk::TestDiskCandidateSource::PartitionList,
        .virtual_only = true,
        .description = "NTFS partition",
    };
    oskavel_desktop::filesystem::DurableFilesystemAnalysis record;
    record.job_id = job_id;
    record.source = oskavel_desktop::filesystem::DurableAnalysisSource{
        .canonical_path = oskavel_desktop::filesystem::whole_disk_raw_path(*source),
        .size = *source->media_capacity_bytes(),
        .modified_unix_nanos = "0",
        .sample_sha256 = std::string(64, 'a'),
        .source_kind = source->is_device() ? "physicalDevice" : "logicalVolume",
        .volume_id = source->id(),
        .backing_device_id = source->native_locator(),
        .media_identity = source->media_identity(),
    };
    record.candidates = {ntfs};
    std::filesystem::create_directories(workspace + "/" + job_id);
    oskavel_tests::write_file(workspace + "/" + job_id + "/" + std::string(oskavel_desktop::filesystem::kAnalysisRecordName), record.to_json(), 0600);
    return {job_id, ntfs.id};
}

}  // namespace filesystem_tests
