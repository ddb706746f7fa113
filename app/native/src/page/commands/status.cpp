/*
 * Gathers the facts the page shows about the installation and writes them as JSON text. Each
 * engine lookup yields an optional result, which is flattened into a plain record of strings and
 * flags, so the JSON step needs neither the lookup nor the app handle. The helper status involves
 * no lookup at all.
 */
#include "page/commands/status.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "domain/packaged_engines.hpp"

namespace oskavel_desktop::commands::status {

namespace json = oskavel_core::base::json;

namespace {

// Presence of a value alone decides availability and picks between the two texts. The path is
// filled in only for a found engine and stays empty otherwise.
EngineStatus engine_status(const std::optional<packaged_engines::VerifiedEngine>& found, std::string name,
                           std::string_view ready, std::string_view missing) {
    EngineStatus status;
    status.available = found.has_value();
    status.name = std::move(name);
    if (found) status.path = oskavel_core::base::text::utf8_lossy(found->path());
    status.detail = std::string(found ? ready : missing);
    return status;
}

// Writes only the object, so the caller must have written its key just before. Sharing it gives
// both engines the same four keys.
void write_engine(json::Writer& out, const EngineStatus& engine) {
    out.begin_object();
    out.key("available").boolean(engine.available);
    out.key("name").string(engine.name);
    out.key("path").optional_string(engine.path);
    out.key("detail").string(engine.detail);
    out.end_object();
}

}  // namespace

std::string AppStatus::to_json() const {
    json::Writer out;
    out.begin_object();
    out.key("version").string(version);
    out.key("platform").string(platform);
    out.key("engine");
    write_engine(out, engine);
    out.key("filesystemEngine");
    write_engine(out, filesystem_engine);
    out.key("privacy").string(privacy);
    out.end_object();
    return out.take();
}

std::string MacosHelperStatusDto::to_json() const {
    json::Writer out;
    out.begin_object();
    out.key("supported").boolean(supported);
    out.key("packaged").boolean(packaged);
    out.key("status").string(status);
    out.key("requiresApproval").boolean(requires_approval);
    out.key("detail").string(detail);
    out.end_object();
    return out.take();
}

AppStatus get_app_status(const host::AppHandle& app) {
    const auto photorec = packaged_engines::find_photorec(app);
    const auto testdisk = packaged_engines::find_testdisk(app);
    AppStatus status;
    status.version = "0.1.0";
    status.platform = "macos";
    status.engine = engine_status(photorec, "PhotoRec", "External recovery engine is ready",
                                  "Quick recovery works; deep disk-image recovery needs the packaged PhotoRec sidecar");
    status.filesystem_engine =
        engine_status(testdisk, "TestDisk", "Read-only partition and filesystem analysis is ready",
                      "Filesystem-aware recovery needs the packaged TestDisk sidecar");
    status.privacy = "All scanning and recovery runs locally on this computer";
    return status;
}

// The whole answer comes from the default member values in the header, so a change to what the
// page is told belongs there.
MacosHelperStatusDto get_macos_helper_status() { return MacosHelperStatusDto{}; }

}  // namespace oskavel_desktop::commands::status
