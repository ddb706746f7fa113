// Finding PhotoRec and starting runs of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engines/discovery.hpp"
#include "engines/launch.hpp"
#include "engines/photorec/errors.hpp"
#include "engines/photorec/job.hpp"
#include "engines/photorec/process.hpp"

namespace oskavel_core::engines::photorec {

using engines::ExecutableOrigin;
using PhotoRecDiscovery = engines::EngineDiscovery;
using PhotoRecExecutable = engines::EngineExecutable;

inline constexpr EngineNames photorec_names{"PhotoRec", "photorec", "photorec_static"};

PhotoRecResult<PhotoRecExecutable> validate_executable(std::string_view path, ExecutableOrigin origin);
PhotoRecResult<PhotoRecExecutable> discover_photorec(const PhotoRecDiscovery& discovery);
// The same search with a given PATH value (absent: no PATH variable).
PhotoRecResult<PhotoRecExecutable> discover_photorec(const PhotoRecDiscovery& discovery,
                                                     std::optional<std::string_view> path_variable);

class PhotoRecSidecar {
public:
    static PhotoRecResult<PhotoRecSidecar> discover(const PhotoRecDiscovery& discovery);
    explicit PhotoRecSidecar(PhotoRecExecutable executable) : executable_(std::move(executable)) {}

    // Runs these verified bytes instead of the file at executable().path, which stays the
    // engine's name in errors.
    void use_sealed_image(SealedImage image) { sealed_ = std::move(image); }
    // How disk paths become the host's device nodes; identity unless the application says so.
    void use_device_nodes(DeviceNodeMapping mapping) { device_nodes_ = std::move(mapping); }

    // Who PhotoRec runs as when root starts it for a requester (a held output folder): without
    // one such a run is refused.
    void use_account(EngineAccount account) { account_ = account; }
    // What contains the started engine's group: the watchdog; only tests stand in for it.
    using Containment = process_tree::Containment;
    void use_containment(Containment containment) { contain_ = std::move(containment); }

    const PhotoRecExecutable& executable() const { return executable_; }

    // Prepares the job (creating its directory), starts PhotoRec with its output captured and its
    // process group contained.
    PhotoRecResult<PhotoRecProcess> launch(const PhotoRecJob& job) const;

private:
    PhotoRecExecutable executable_;
    std::optional<SealedImage> sealed_;
    DeviceNodeMapping device_nodes_ = identity_device_nodes();
    std::optional<EngineAccount> account_;
    Containment contain_ = process_tree::watchdog_containment();
};

}  // namespace oskavel_core::engines::photorec
