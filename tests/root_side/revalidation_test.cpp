// The broker's own checks before and after an operation: the source resolved again and compared
// with the approved one, output roots verified afresh and pinned, engines found again by digest,
// device paths hidden in texts, and the device given back.
#include "root_side/revalidation.hpp"

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/digest.hpp"
#include "domain/volumes/discovery.hpp"
#include "generated/oskavel_build_config.hpp"
#include "root_side/broker_fixture.hpp"
#include "support/helpers.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/unopened_nodes.hpp"

namespace {

namespace broker = oskavel_desktop::broker;
namespace sources = oskavel_desktop::sources;
namespace volumes = oskavel_desktop::volumes;
namespace destinations = oskavel_desktop::destinations;
namespace files = oskavel_core::base::files;
namespace digest = oskavel_core::base::digest;
using broker_fixture::kRequester;
namespace artifacts = oskavel_desktop::artifacts;
namespace proto = oskavel_desktop::protocol;
using Code = proto::BrokerErrorCode;
using oskavel_test::Reply;

// What a step is expected to give: nothing for success, else its code, text and retryable flag.
struct Refusal {
    Code code;
    // An empty text means the wording isn't pinned: expect_outcome then only asks that some
    // message is there. It suits refusals whose text the tables here leave open, such as a node
    // that could not be opened.
    std::string message;
    bool retryable;
};

// Checks one step against its expected refusal, or against success when there is none. The ASSERT
// inside leaves only this helper, so a caller's table loop goes on to its next case. Since the
// field must be empty, it fits only refusals that blame no particular request field.
template <typename T>
void expect_outcome(const broker::Step<T>& step, const std::optional<Refusal>& expected, const std::string& name) {
    if (!expected) {
        EXPECT_TRUE(step.has_value()) << name << ": " << (step ? "" : step.error().message);
        return;
    }
    // Stops here on an unexpected success, because reading error() from a step that holds a value
    // is undefined.
    ASSERT_FALSE(step.has_value()) << name;
    EXPECT_EQ(step.error().code, expected->code) << name << ": " << step.error().message;
    if (!expected->message.empty()) {
        EXPECT_EQ(step.error().message, expected->message) << name;
    }
    // Asked even when the case names no text: a refusal without a message would leave the
    // requester with nothing to read.
    EXPECT_FALSE(step.error().message.empty()) << name;
    EXPECT_EQ(step.error().retryable, expected->retryable) << name;
    EXPECT_EQ(step.error().field, std::nullopt) << name;
}

// ---------------------------------------------------------------------------------------------
// Re-resolution on the recorded machine: a card reader (disk4) holding one volume (disk4s1).

const std::string kReaderId = volumes::opaque_physical_device_id("macos", "macos:disk4");
const std::string kCardId = volumes::opaque_volume_id("macos", "disk4s1");

// A fresh recorded machine with two jobs that approve exactly what it reports at construction. A
// case then edits either the machine, as if the world had changed since the approval, or the job,
// as if the request named something else; whatever differs afterwards comes from that edit alone.
struct Recorded {
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    proto::PrivilegedJob device_job;
    proto::PrivilegedJob volume_job;

    Recorded() {
        // Both raw nodes can be opened to begin with, the disk's and the volume's, so the unedited
        // jobs get through the node check as well. Cases about refused or missing nodes take this
        // away again.
        machine.nodes->readable = {"/dev/rdisk4", "/dev/rdisk4s1"};
        // The approved identities come from the resolver rather than from constants, so the jobs
        // agree with the recording by construction.
        auto reader = sources::ResolvedLiveSource::resolve_physical_id(machine.host, kReaderId);
        auto card = sources::ResolvedLiveSource::resolve_logical_id(machine.host, kCardId);
        EXPECT_TRUE(reader && card);
        device_job.job_id = volume_job.job_id = "job-1";
        device_job.source_kind = proto::PrivilegedSourceKind::PhysicalDevice;
        device_job.source_id = kReaderId;
        device_job.source_identity = {"macos:disk4", *reader->media_capacity_bytes(), *reader->media_identity(),
                                      std::nullopt};
        // A volume is identified by the disk beneath it: the backing device, capacity and media
        // identity are the medium's, and the volume adds its UUID. A whole-device job carries no
        // UUID, and one that does is refused as changed.
        volume_job.source_kind = proto::PrivilegedSourceKind::LogicalVolume;
        volume_job.source_id = kCardId;
        volume_job.source_identity = {"macos:disk4", *card->media_capacity_bytes(), *card->media_identity(),
                                      card->volume_uuid()};
        EXPECT_TRUE(card->volume_uuid().has_value());
    }
    // Overrides one key in what the recorded tools report for a disk. The element is raw plist
    // XML, for example "<false/>" or "<string>Virtual</string>", so a case can also put in a value
    // of the wrong type.
    void set(const std::string& id, const std::string& key, const std::string& element) {
        machine.tools->set_info(id, key, element);
    }
};

// Each row makes one change and states the full refusal: code, text and retryable flag. States of
// the device itself, such as locked or offline, are final, while a vanished source, a changed
// identity and a node that won't open may be tried again after a refresh or a change of rights.
TEST(Revalidation, SourceReResolution) {
    const std::string changed(broker::source_changed_text);
    const std::string not_eligible = "The selected device is not eligible for safe whole-device recovery";
    struct Case {
        const char* name;
        // Picks the job to send: the whole reader when true, its one volume when false.
        bool device;
        // Runs after the jobs were recorded, so a change to the machine counts as a change since
        // the approval.
        std::function<void(Recorded&, proto::PrivilegedJob&)> edit;
        std::optional<Refusal> expected;
    };
    const auto none = [](Recorded&, proto::PrivilegedJob&) {};
    const std::vector<Case> cases{
        {"device as approved", true, none, std::nullopt},
        {"volume as approved", false, none, std::nullopt},
        // The availability the inventory reports now.
        {"no media", true, [](Recorded& r, auto&) { r.set("disk4", "MediaPresent", "<false/>"); },
         Refusal{Code::NoMedia, "The selected device no longer contains readable media", false}},
        {"capacity unknown", true, [](Recorded& r, auto&) { r.set("disk4", "TotalSize", "<string>?</string>"); },
         Refusal{Code::UnsupportedSource, not_eligible, false}},
        {"offline", true, [](Recorded& r, auto&) { r.set("disk4", "DevicePresent", "<false/>"); },
         Refusal{Code::SourceUnavailable, "The selected device is offline", false}},
        {"locked", true, [](Recorded& r, auto&) { r.set("disk4", "Locked", "<true/>"); },
         Refusal{Code::Locked, "The selected device is locked; Oskavel will not attempt to unlock it", false}},
        {"virtual", true, [](Recorded& r, auto&) { r.set("disk4", "VirtualOrPhysical", "<string>Virtual</string>"); },
         Refusal{Code::UnsupportedSource, not_eligible, false}},
        // Failing health is each operation's to judge; imaging is how such a disk is read.
        {"failing device", true, [](Recorded& r, auto&) { r.set("disk4", "SMARTStatus", "<string>Failing</string>"); },
         std::nullopt},
        {"failing volume", false, [](Recorded& r, auto&) { r.set("disk4", "SMARTStatus", "<string>Failing</string>"); },
         std::nullopt},
        {"failing device, node refused", true,
         [](Recorded& r, auto&) {
             // Failing health alone lets the request through, as the two rows above show. With the
             // node refused as well, the answer must be the node's refusal, which proves that a
             // failing disk skips only the availability verdict and not the opening of its node.
             r.set("disk4", "SMARTStatus", "<string>Failing</string>");
             r.machine.nodes->readable.clear();
             r.machine.nodes->denied = {"/dev/rdisk4"};
         },
         Refusal{Code::PermissionDenied, "", true}},
        // The resolvers.
        {"device gone", true, [](Recorded& r, auto&) { r.machine.tools->physical.out = "<plist><dict/></plist>"; },
         Refusal{Code::SourceUnavailable,
                 "That physical device is no longer available. Refresh the device list and try again", true}},
        {"volume unmounted", false,
         [](Recorded& r, auto&) { r.machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs, local)\n"; },
         Refusal{Code::SourceUnavailable,
                 "That recovery volume is no longer mounted. Refresh the drive list and try again", true}},
        // Identity, field by field.
        {"other backing disk", true, [](Recorded&, auto& job) { job.source_identity.backing_device_id = "macos:disk5"; },
         Refusal{Code::SourceChanged, changed, true}},
        {"other capacity", false, [](Recorded&, auto& job) { job.source_identity.capacity_bytes += 512; },
         Refusal{Code::SourceChanged, changed, true}},
        {"volume's own capacity is not the media's", false,
         [](Recorded&, auto& job) { job.source_identity.capacity_bytes = 63862472704ull; },
         Refusal{Code::SourceChanged, changed, true}},
        {"swapped medium", true, [](Recorded&, auto& job) { job.source_identity.media_identity[0] ^= 1; },
         Refusal{Code::SourceChanged, changed, true}},
        {"medium without identity now", true,
         [](Recorded& r, auto&) { r.machine.tools->ioreg.out = "<plist><array/></plist>"; },
         Refusal{Code::SourceChanged, changed, true}},
        {"device request with a volume UUID", true,
         [](Recorded&, auto& job) { job.source_identity.volume_uuid = "0e239bc6-f960-3107-89cf-1c97f78bb46b"; },
         Refusal{Code::SourceChanged, changed, true}},
        {"volume request without its UUID", false, [](Recorded&, auto& job) { job.source_identity.volume_uuid.reset(); },
         Refusal{Code::SourceChanged, changed, true}},
        {"volume with another UUID", false,
         [](Recorded&, auto& job) { job.source_identity.volume_uuid = "11111111-2222-3333-4444-555555555555"; },
         Refusal{Code::SourceChanged, changed, true}},
        // The raw node must open now.
        {"device node refused", true,
         [](Recorded& r, auto&) {
             // The node is taken out of the readable set as well as put among the denied. A node
             // in neither set gives Io instead of PermissionDenied, which is what the two "node
             // missing" rows rely on.
             r.machine.nodes->readable.clear();
             r.machine.nodes->denied = {"/dev/rdisk4"};
         },
         Refusal{Code::PermissionDenied, "", true}},
        {"volume node refused", false,
         [](Recorded& r, auto&) {
             // Only the volume's own raw node is denied here, not its disk's: a volume job is
             // judged by the node that it would read.
             r.machine.nodes->readable.clear();
             r.machine.nodes->denied = {"/dev/rdisk4s1"};
         },
         Refusal{Code::PermissionDenied, "", true}},
        {"device node missing", true, [](Recorded& r, auto&) { r.machine.nodes->readable.clear(); },
         Refusal{Code::Io, "", true}},
        {"volume node missing", false, [](Recorded& r, auto&) { r.machine.nodes->readable.clear(); },
         Refusal{Code::Io, "", true}},
    };
    for (const Case& c : cases) {
        // A new machine for each row, since edits stay in the recording and would otherwise leak
        // into the rows after it.
        Recorded r;
        proto::PrivilegedJob job = c.device ? r.device_job : r.volume_job;
        c.edit(r, job);
        auto resolved = broker::resolve_and_validate_source(r.machine.host, job);
        expect_outcome(resolved, c.expected, c.name);
        if (resolved) {
            // The resolved source must be of the kind the job asked for; a volume request must not
            // widen into its whole disk, nor the reverse.
            EXPECT_EQ(resolved->is_device(), c.device) << c.name;
            // A failing disk goes on although its availability code says it is not ready.
            if (resolved->device() && resolved->device()->device.failing_media) {
                // Makes sure the "failing device" row really met a non-zero availability code.
                // Without this the row could pass simply because the recording still called the
                // disk ready.
                EXPECT_NE(resolved->device()->device.availability, 0) << c.name;
            }
            if (resolved->volume() && resolved->volume()->volume.failing_media) {
                // The same guard for volumes: raw scanning is reported as unsupported for the
                // failing one, and the request still goes on.
                EXPECT_FALSE(resolved->volume()->volume.raw_scan_supported) << c.name;
            }
        }
    }
}

// The warning applies to the whole device too, although only its volume is mounted at the root:
// reading the reader means reading the live system on it.
TEST(Revalidation, SystemSourceNeedsItsAcknowledgement) {
    // The card mounted as the startup volume.
    Recorded r;
    // Replaces the whole recorded mount table with one line that puts disk4s1 at "/". The jobs
    // were built before this, so their identities still match and the missing acknowledgement is
    // the only thing left to refuse.
    r.machine.tools->mount.out = "/dev/disk4s1 on / (msdos, local)\n";
    for (bool device : {true, false}) {
        proto::PrivilegedJob job = device ? r.device_job : r.volume_job;
        auto refused = broker::resolve_and_validate_source(r.machine.host, job);
        expect_outcome(refused,
                       Refusal{Code::InvalidRequest, "Confirm the live system-volume warning before recovery", false},
                       device ? "device" : "volume");
        // Nothing else in the job changes between the two calls, so the flag alone turns the
        // refusal into acceptance.
        job.system_volume_acknowledged = true;
        auto accepted = broker::resolve_and_validate_source(r.machine.host, job);
        expect_outcome(accepted, std::nullopt, device ? "acknowledged device" : "acknowledged volume");
    }
}

TEST(Revalidation, SourceOutputMedia) {
    Recorded r;
    auto card = sources::ResolvedLiveSource::resolve_logical_id(r.machine.host, kCardId);
    ASSERT_TRUE(card);
    // The result later stands for the source when output is compared with it, so it has to
    // describe the physical medium even when the source is one volume on it.
    auto media = broker::source_output_media(*card);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->media_identity, *card->media_identity());
    // The volume's own size is 63862472704 bytes, 2097152 fewer than the disk's. The re-resolution
    // table uses that smaller number as a capacity that must be refused.
    EXPECT_EQ(media->capacity_bytes, 63864569856ull) << "the disk's, not the volume's";

    // Works on a copy of the resolved volume, so that fields can be taken away which the recording
    // always supplies here.
    volumes::DiscoveredVolume volume = *card->volume();
    volume.media_capacity_bytes.reset();
    // With both facts missing, the message must be the one about identity. Giving the identity
    // back below leaves only the capacity missing, which shows the second check by itself.
    volume.media_identity.reset();
    expect_outcome(broker::source_output_media(sources::ResolvedLiveSource(volume)),
                   Refusal{Code::SourceChanged, "The source physical-media identity is unavailable", true},
                   "identity first");
    volume.media_identity = "m";
    expect_outcome(broker::source_output_media(sources::ResolvedLiveSource(volume)),
                   Refusal{Code::SourceChanged, "The source physical-media capacity is unavailable", true},
                   "capacity");
}

// A saved analysis lies in the requester's folder; its source is judged only against the disk the
// inventory resolved. A record of anything else, a readable disk image as much as a FIFO whose
// open would block, a device or a file only root can read, is another disk's, and is not opened.
TEST(Revalidation, RecordedSourceIsJudgedAgainstTheResolvedDiskOnly) {
    using oskavel_desktop::filesystem::AnalysisSourceFingerprint;
    Recorded r;
    auto reader = sources::ResolvedLiveSource::resolve_physical_id(r.machine.host, kReaderId);
    ASSERT_TRUE(reader);
    oskavel_tests::TempDir dir;
    const std::string image = dir.write("disk.img", std::string(4096, 'i'));
    ::chmod(image.c_str(), 0444);
    // This is a valid fingerprint of a file that exists and that everyone may read, so the refusal
    // can't be put down to a damaged record or an unreadable file.
    auto image_record = AnalysisSourceFingerprint::capture(image);
    ASSERT_TRUE(image_record) << image_record.error();
    // Supplies special nodes to name in records, and keeps account of which of them were opened.
    // The test reads that account at the end, after all the cases have run.
    oskavel_tests::UnopenedNodes nodes(dir);

    // Final, not retryable: trying again can't turn a record of something else into a record of
    // this disk.
    const Refusal other{Code::SourceChanged, std::string(broker::analysis_of_other_disk_text), false};
    std::vector<std::tuple<std::string, AnalysisSourceFingerprint, Refusal>> cases{
        {"a disk image", *image_record, other}};
    for (const auto& node : nodes.all()) {
        // Only the path differs from the good image record, so each case asks the same question
        // about another kind of node: does the check touch what the record names?
        AnalysisSourceFingerprint named = *image_record;
        named.canonical_path = node.path;
        cases.emplace_back(node.what, named, other);
    }
    // A live record goes on to the disk itself, whose node this recorded machine does not have.
    AnalysisSourceFingerprint live = *image_record;
    // Even a record that does match the disk names the FIFO as its path. The disk has to be
    // reached through the resolved source; opening the recorded path would show up in
    // nodes.opened().
    live.canonical_path = nodes.fifo().path;
    live.modified_unix_nanos = 0;
    live.source_kind = proto::PrivilegedSourceKind::PhysicalDevice;
    live.volume_id = kReaderId;
    live.backing_device_id = "macos:disk4";
    live.media_identity = *reader->media_identity();
    // Carries the same code as the refusal of another disk, but is retryable. That flag is what
    // shows the record got past the comparison with the resolved disk and failed later, at the
    // disk itself.
    cases.emplace_back("a live disk", live, Refusal{Code::SourceChanged, "", true});

    for (const auto& [what, recorded, refusal] : cases) {
        // The callback can hand back only a string, so the real result is left here. It stays
        // empty if the callback didn't run to its end, which the ASSERT below reports before the
        // value is used.
        std::optional<broker::Step<AnalysisSourceFingerprint>> checked;
        nodes.bounded([&] {
            checked = broker::check_recorded_source(r.machine.host, recorded, *reader);
            return std::string();
        });
        ASSERT_TRUE(checked) << what;
        expect_outcome(*checked, refusal, what);
    }
    // Checked once for the whole table: neither the foreign records nor the live one may have
    // caused an open.
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Output roots on real disks: the workspace on one loop device, the source on another.

class OutputRoots : public broker_fixture::Workspace {
protected:
    void SetUp() override {
        broker_fixture::Workspace::SetUp();
        // A fatal failure or a skip in the base SetUp returns only from that function. Without
        // this line the code below would go on with a workspace that was never set up.
        if (IsSkipped() || HasFatalFailure()) return;
        // An image of 16 << 20 bytes, that is 16777216 or 16 MiB, kept in the scratch folder and
        // attached as a disk of its own. That gives the source a different physical drive from the
        // workspace.
        auto disk = broker_fixture::loops::ext4_disk(scratch.path() + "/source.img", 16 << 20, "source");
        ASSERT_TRUE(disk) << disk.error();
        source_loop.emplace(std::move(*disk));
        const std::string mount_point = scratch.mkdirs("source");
        auto mounted = broker_fixture::loops::Mounted::mount(source_loop->node(), mount_point);
        ASSERT_TRUE(mounted) << mounted.error();
        source_mount.emplace(std::move(*mounted));
        // Looks the source up through the inventory by its mount point, so the tests hold the same
        // kind of resolved source that the broker works with.
        auto found = broker_fixture::loops::device_at(inventory, mount_point);
        ASSERT_TRUE(found);
        source.emplace(std::move(*found));
        // The workspace's own disk, also as a resolved source. Passing it to verify() as the
        // source makes the output lie on the source's drive.
        auto own = broker_fixture::loops::device_at(inventory, mount->directory());
        ASSERT_TRUE(own);
        workspace_device.emplace(std::move(*own));
    }

    // Runs the broker's check with the fixture's approved snapshot and requester, so a test varies
    // just the path and, if it wants, the source. Without a second argument the source is the
    // separate source disk.
    broker::Step<destinations::RecoveryDestinationIdentity> verify(const std::string& path,
                                                                   std::optional<sources::ResolvedLiveSource> from = {}) {
        return broker::capture_verified_output_root(inventory, path, workspace_snapshot, from.value_or(*source),
                                                    kRequester);
    }

    // Declared before the mount on purpose: members are destroyed in reverse order, so the mount
    // goes before the loop device that it stands on.
    std::optional<broker_fixture::loops::LoopDevice> source_loop;
    std::optional<broker_fixture::loops::Mounted> source_mount;
    std::optional<sources::ResolvedLiveSource> source;
    std::optional<sources::ResolvedLiveSource> workspace_device;
};

TEST_F(OutputRoots, VerifiedAfreshInSevenSteps) {
    auto verified = verify(root);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->canonical_path, root);
    // The fresh identity turned back into its protocol form must equal the approved snapshot,
    // which shows that nothing is lost or altered between the two forms.
    EXPECT_EQ(verified->protocol_snapshot().value(), workspace_snapshot);

    const std::string foreign = root + "/administrators";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);  // made by root, so root's
    // Points at the approved root itself. It is still refused, because the last component must be
    // a directory and not a link to one, however good its target.
    const std::string link = root + "/link";
    ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
    // Here the link lies on the way and the last component is a real directory. The path can be
    // resolved, but its components are not those approved, so it is refused as changed rather than
    // as unavailable.
    const std::string detour = scratch.path() + "/detour";
    ASSERT_EQ(::symlink(mount->directory().c_str(), detour.c_str()), 0);
    const std::string file = root + "/file";
    // Owned by the requester, so that the refusal comes from its not being a directory and not
    // from the ownership check.
    broker_fixture::put_file(file, "x", 0600, kRequester);

    const auto unsafe = [](std::string text) { return Refusal{Code::UnsafeDestination, std::move(text), false}; };
    struct Case {
        std::string path;
        std::optional<Refusal> expected;
    };
    const std::vector<Case> cases{
        {"work", unsafe("The recovery destination must be absolute")},
        {root + "/missing", unsafe("The recovery destination is unavailable")},
        {link, unsafe("Choose a real, existing recovery destination directory")},
        {file, unsafe("Choose a real, existing recovery destination directory")},
        {foreign, Refusal{Code::Unauthorized, "The recovery destination is not owned by the requesting user", false}},
        {detour + "/work", unsafe("The recovery destination changed identity")},
        // The same components pass: the comparison is of paths, not of spellings.
        {root + "/", std::nullopt},
        {root + "/.", std::nullopt},
    };
    // All rows share one snapshot and one source. The two spellings that pass, a trailing slash
    // and a trailing "/.", come last and so also show that the refusals before them left nothing
    // behind.
    for (const Case& c : cases) expect_outcome(verify(c.path), c.expected, c.path);

    // On the source's own drive.
    expect_outcome(verify(root, *workspace_device),
                   unsafe("Choose a destination on a different physical drive from the source"), "same drive");
}

TEST_F(OutputRoots, ReplacedRootIsAnotherRootAndCannotBePinned) {
    auto verified = verify(root);
    ASSERT_TRUE(verified) << verified.error().message;
    // Pins before the swap below; the pin's descriptor refers to the directory itself, not to its
    // name.
    auto pinned = broker::PinnedOutputRoot::pin(*verified);
    ASSERT_TRUE(pinned) << pinned.error().message;

    // The requester renames the approved directory away and makes a new one of the same name.
    const std::string moved = root + "-moved";
    ASSERT_EQ(::rename(root.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // The new directory has the right name, owner and mode. Only its identity on the disk tells it
    // from the approved one, so a check by path and owner would let it through.
    ASSERT_EQ(::chown(root.c_str(), kRequester, kRequester), 0);

    const Refusal changed{Code::UnsafeDestination, std::string(broker::output_root_changed_text), true};
    // Both the fresh verification and the pin have to notice: the first compares with the approved
    // snapshot, the second with what was verified a moment before.
    expect_outcome(verify(root), changed, "replaced");
    expect_outcome(broker::PinnedOutputRoot::pin(*verified), changed, "pin of the replaced root");

    // What was pinned before still lands in the verified directory, wherever it is now.
    auto created = files::create_exclusive_at(pinned->fd(), "image.img", 0600);
    // Creates the file relative to the pinned descriptor. A path built from the root's name would
    // put it into the replacement instead.
    ASSERT_TRUE(created);
    EXPECT_TRUE(std::filesystem::exists(moved + "/image.img"));
    EXPECT_FALSE(std::filesystem::exists(root + "/image.img"));

    // A link in the root's place is never opened.
    ASSERT_EQ(::rmdir(root.c_str()), 0);
    // The link leads to the very directory that was verified. Were it followed, the identity would
    // match and the pin would succeed, so the refusal shows that the link itself is what stops it.
    ASSERT_EQ(::symlink(moved.c_str(), root.c_str()), 0);
    expect_outcome(broker::PinnedOutputRoot::pin(*verified), changed, "pin through a link");
}

TEST_F(OutputRoots, BrokerOutputMustStayInItsRoot) {
    auto verified = verify(root);
    ASSERT_TRUE(verified);
    auto media = broker::source_output_media(*source);
    ASSERT_TRUE(media);
    auto output = destinations::create_private_output_child(inventory, *verified, root + "/job-1", *media);
    ASSERT_TRUE(output) << output.error();
    // The untouched output passes first, which ties the refusal further down to the swap alone.
    EXPECT_TRUE(broker::validate_broker_output(inventory, *verified, *output, *media));

    // The real output directory stays inside the root under another name, and an empty one with
    // the same private mode takes its place. Being in the right root is therefore not enough: the
    // name must still lead to the directory that was created.
    ASSERT_EQ(::rename((root + "/job-1").c_str(), (root + "/job-1-moved").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/job-1").c_str(), 0700), 0);
    expect_outcome(broker::validate_broker_output(inventory, *verified, *output, *media),
                   Refusal{Code::UnsafeDestination, "", true}, "output replaced");
}

TEST_F(OutputRoots, RedactsTheNodesTheEnginesAreGiven) {
    // The engines are handed the system's node (/dev/loopN), the inventory names it /dev/rdiskN.
    const std::string node = source_loop->node();
    const std::string raw = source->raw_device_path();
    // Holds three names: the source by its system node, the source by its inventory name, and the
    // workspace's loop device. The third is a different disk and must come through unchanged.
    const std::string text = "reading " + node + " (" + raw + ") and " + loop->node();
    EXPECT_EQ(broker::redact_source(text, *source, inventory),
              "reading [physical device] ([physical device]) and " + loop->node());
}

// ---------------------------------------------------------------------------------------------
// Redaction

// Nodes as a Linux host names them behind the inventory's names.
class RenamedNodes final : public volumes::tools::DeviceNodes {
public:
    // Every open and examine in this fake fails with ENOENT, so the redaction below has to manage
    // with names alone and can't depend on reaching the device.
    oskavel_core::base::errors::IoResult<files::UniqueFd> open_read_only(const std::string&) override {
        return oskavel_core::base::errors::fail_errno(ENOENT);
    }
    oskavel_core::base::errors::IoResult<void> examine(const std::string&) override {
        return oskavel_core::base::errors::fail_errno(ENOENT);
    }
    // Maps just the two raw names of the test's disk and volume, and returns any other path as it
    // is. This is how one device comes to have two spellings that both need hiding.
    std::string node_path(const std::string& path) override {
        if (path == "/dev/rdisk12s1") return "/dev/loop0p1";
        if (path == "/dev/rdisk12") return "/dev/loop0";
        return path;
    }
};

TEST(Revalidation, RedactionOfDevicePaths) {
    volumes::tools::Host host{.nodes = std::make_shared<RenamedNodes>()};
    // Built by hand with nothing but paths, since redaction needs no identity, capacity or mount.
    volumes::DiscoveredVolume volume;
    volume.raw_device_path = "/dev/rdisk12s1";
    volume.backing_raw_device_path = "/dev/rdisk12";
    volumes::DiscoveredDevice device;
    device.raw_device_path = "/dev/rdisk12";
    const sources::ResolvedLiveSource as_volume(volume);
    const sources::ResolvedLiveSource as_device(device);
    const std::string p = "[physical device]";
    struct Case {
        // A reference, so the two sources above must outlive the table; they are locals declared
        // before it.
        const sources::ResolvedLiveSource& source;
        std::string text, expected;
    };
    // Order matters for a volume. If the disk's node were replaced first, "/dev/loop0p1" would
    // become "[physical device]p1" and the volume's own spelling would no longer match. A device
    // source knows only the disk's node, so there that leftover "p1" is the expected result.
    const std::vector<Case> cases{
        // The volume's node before its disk's, which prefixes it.
        {as_volume, "open /dev/loop0p1 failed; /dev/loop0 busy", "open " + p + " failed; " + p + " busy"},
        {as_volume, "/dev/rdisk12s1 on /dev/rdisk12", p + " on " + p},
        {as_volume, "\\dev\\loop0p1 and \\dev\\rdisk12", p + " and " + p},
        // The block node is not one of the spellings.
        {as_volume, "/dev/disk12s1", "/dev/disk12s1"},
        {as_device, "/dev/loop0p1", p + "p1"},
        {as_device, "/dev/rdisk12s1 /dev/loop0", p + "s1 " + p},
        {as_device, "nothing here", "nothing here"},
    };
    for (const Case& c : cases) EXPECT_EQ(broker::redact_source(c.text, c.source, host), c.expected) << c.text;

    // Ill-formed UTF-8 in a node path is matched as the text it would be shown as.
    volume.raw_device_path = "/dev/r\xff";
    // The byte FF can't occur in UTF-8 and is shown as the replacement character, whose encoding
    // is EF BF BD. The text holds those three bytes while the path holds the single FF, so
    // comparing raw bytes would leave the path visible.
    EXPECT_EQ(broker::redact_source("at /dev/r\xEF\xBF\xBD", sources::ResolvedLiveSource(volume), host), "at " + p);
}

// ---------------------------------------------------------------------------------------------
// Engines

TEST(Revalidation, EngineCandidates) {
    // The order is part of the contract: the lookup takes the first candidate that verifies, and
    // the tests below address the places by index. The "..\" part is left in the path as built and
    // not folded away.
    EXPECT_EQ(broker::engine_candidates("photorec", "/Apps/Oskavel.app/Contents/MacOS/Oskavel"),
              (std::vector<std::string>{
                  "/Apps/Oskavel.app/Contents/MacOS/../Resources/resources/engines/macos/photorec",
                  "/Apps/Oskavel.app/Contents/MacOS/../Resources/engines/macos/photorec",
                  "/Apps/Oskavel.app/Contents/MacOS/resources/engines/macos/photorec",
                  "/Apps/Oskavel.app/Contents/MacOS/engines/macos/photorec",
              }));
    // An executable directly under "/" has an empty folder part, and the candidate then starts
    // with one slash.
    EXPECT_EQ(broker::engine_candidates("testdisk", "/oskavel").front(), "/../Resources/resources/engines/macos/testdisk");
    // With no known executable, or a bare name without a folder, there is no list at all. Falling
    // back to relative paths would make the lookup depend on the current directory.
    for (const std::optional<std::string>& unknown : {std::optional<std::string>(), std::optional<std::string>("oskavel")})
        EXPECT_EQ(broker::engine_candidates("testdisk", unknown), std::vector<std::string>{});
    // The build places the packaged copies where the third candidate of its executable looks, and
    // beside the test programs, whose own lookup finds them there: never in the build tree the
    // program was compiled in, which may be anyone's.
    for (const auto& [name, expected] : {std::pair{"photorec", oskavel_desktop::build_config::photorec_sha256},
                                         std::pair{"testdisk", oskavel_desktop::build_config::testdisk_sha256}}) {
        // An empty digest means that this build pins no such engine, so there is nothing to look
        // for.
        if (expected.empty()) continue;
        const auto candidates = broker::engine_candidates(name, std::string(OSKAVEL_BUILD_DIR) + "/oskavel_desktop");
        // Offers only the third candidate, so a copy in one of the other places can't make the
        // check pass.
        auto found = broker::find_packaged_engine(std::span(candidates).subspan(2, 1), expected);
        ASSERT_TRUE(found) << candidates[2];
    }
    if (!oskavel_desktop::build_config::photorec_sha256.empty()) {
        const std::string build_tree = std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos/photorec";
        // Called without an executable path, it works from the running program, here the test
        // itself. Its candidates therefore lie beside the test programs and must not include the
        // build tree's copy.
        const auto own = broker::engine_candidates("photorec");
        EXPECT_EQ(std::count(own.begin(), own.end(), build_tree), 0);
        auto found = broker::find_packaged_photorec();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path(), std::string(OSKAVEL_BUILD_DIR) + "/tests/resources/engines/macos/photorec");
    }
}

TEST(Revalidation, EngineFoundByDigestIsTheBytesThatWereHashed) {
    oskavel_tests::TempDir dir;
    const std::string good = "#!/bin/sh\necho verified\n";
    // The digest is taken from the text itself, so the script plays the part of a pinned engine
    // without the real one being needed.
    const std::string expected = digest::hex_lower(digest::sha256(good));
    const std::string executable = dir.path() + "/bin/oskavel_desktop";
    // The first two candidates pass through "bin/..", which the system can resolve only if bin
    // exists. The executable file itself is not created; just its path counts.
    dir.mkdirs("bin");
    const auto candidates = broker::engine_candidates("photorec", executable);
    // This is the first candidate, bin/../Resources/resources/engines/macos/photorec, with the
    // wrong bytes. A mismatch must send the lookup on to the next place and not end it.
    dir.write("Resources/resources/engines/macos/photorec", "#!/bin/sh\necho tampered\n");
    // The third candidate, with the right bytes; the second has no file.
    dir.write("bin/resources/engines/macos/photorec", good);

    auto found = broker::find_packaged_engine(candidates, expected);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), candidates[2]) << "the candidate as built, \"..\" and all";

    // Replacing the file after the lookup changes nothing of what would be run.
    std::filesystem::remove(candidates[2]);
    dir.write("bin/resources/engines/macos/photorec", "#!/bin/sh\necho replaced\n");
    std::string bytes;
    {
        // Opens launch_path(), what would be run, and not path(), which only says where the engine
        // was found. Reading the first must still give the bytes that were hashed.
        files::UniqueFd copy(::open(found->launch_path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(copy);
        bytes = files::read_to_end(copy.get()).value_or("");
    }
    EXPECT_EQ(bytes, good);

    // No candidate verifies: none.
    EXPECT_FALSE(broker::find_packaged_engine(candidates, digest::hex_lower(digest::sha256("other"))));
}

// Whoever can write a folder beside the executable could put anything at a candidate. Root reaches
// each without following a link and opens only a regular file: a link (to the engine's very bytes,
// or to a special node), a folder on the way that is a link, and a FIFO, a socket, a device node or
// a directory in the candidate's place are all skipped, none of them opened, and no lookup hangs.
TEST(Revalidation, RootOpensOnlyARegularFileAtACandidate) {
    oskavel_tests::TempDir dir;
    oskavel_tests::UnopenedNodes nodes(dir);
    // The expected digest belongs to these bytes, so a link that leads to them would verify if it
    // were followed. Refusals below are thus about how the file is reached and not about what it
    // contains.
    const std::string good = "#!/bin/sh\necho verified\n";
    const std::string expected = digest::hex_lower(digest::sha256(good));
    const auto candidates = broker::engine_candidates("photorec", dir.path() + "/install/oskavel_desktop");
    const std::string at = candidates[2];  // install/resources/engines/macos/photorec
    const std::string engines = dir.path() + "/install/resources/engines";
    const std::string elsewhere = dir.write("elsewhere/engines/macos/photorec", good);
    // Executable for everyone, so its mode can't be the reason for passing it over.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);

    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a link to the engine's bytes", [&] { std::filesystem::create_symlink(elsewhere, at); }},
        {"a folder on the way that is a link",
         [&] {
             // The real engines folder makes way for a link to a tree that holds macos/photorec
             // with the right bytes. The last component is then a regular file, and only a check
             // of each folder on the way can refuse it.
             std::filesystem::remove_all(engines);
             std::filesystem::create_directory_symlink(dir.path() + "/elsewhere/engines", engines);
         }},
    };
    // The path is captured by value because these functions run after this loop has ended, when
    // its variable is gone. A reference would dangle.
    for (const auto& node : nodes.all())
        cases.emplace_back("a link to " + node.what, [&, path = node.path] { std::filesystem::create_symlink(path, at); });
    // Special nodes are placed directly as well, without a link. A hard link gives the same node a
    // second name, so an open through the candidate counts for the watched node; directories can't
    // be hard-linked, hence a new one.
    for (const auto& node : nodes.special()) {
        // The very node, under a second name at the candidate; a directory in its place.
        if (node.what == "a directory") cases.emplace_back(node.what, [&] { std::filesystem::create_directory(at); });
        else cases.emplace_back(node.what, [&, path = node.path] { std::filesystem::create_hard_link(path, at); });
    }
    for (const auto& [what, arrange] : cases) {
        SCOPED_TRACE(what);
        // Starts each case from clean folders. remove_all deletes a symbolic link and not what it
        // points to, so the copy under "elsewhere" survives the case in which engines is a link.
        std::filesystem::remove_all(engines);
        dir.mkdirs("install/resources/engines/macos");
        arrange();
        // Runs under the helper's bound, so a lookup that blocks on a FIFO fails the case instead
        // of stopping the whole test program.
        EXPECT_EQ(nodes.bounded([&] {
                      return broker::find_packaged_engine(candidates, expected) ? std::string("found") : std::string("none");
                  }),
                  "none");
    }
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});

    // A FIFO at one candidate does not keep root from the engine at the next.
    std::filesystem::remove_all(engines);
    dir.mkdirs("install/resources/engines/macos");
    // The third candidate is the FIFO and the fourth the good engine, so the lookup must pass the
    // one to reach the other.
    std::filesystem::create_hard_link(nodes.fifo().path, at);
    dir.write("install/engines/macos/photorec", good);
    auto found = broker::find_packaged_engine(candidates, expected);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), candidates[3]);
    EXPECT_EQ(nodes.opened(), std::vector<std::string>{});
}

// Where the lookup once ended, in the folder the program was built in, which may be anyone's: a FIFO
// and a link to the engine's very bytes put there are never reached. Run in a mount namespace of its
// own, where the build's packaged copies, and those beside this test program, are hidden under
// folders of the test's.
TEST(Revalidation, RootNeverLooksInTheFolderItWasBuiltIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    // Without a pinned digest no file could verify, and finding nothing would prove nothing.
    if (oskavel_desktop::build_config::testdisk_sha256.empty()) GTEST_SKIP() << "no pinned TestDisk in this build";
    oskavel_tests::TempDir dir;
    const std::string built = std::string(OSKAVEL_BUILD_DIR) + "/resources/engines/macos";
    const std::string beside = std::string(OSKAVEL_BUILD_DIR) + "/tests/resources/engines/macos";
    // Copied to the test's own folder before the build's folder is hidden. The planted link needs
    // a target with the true bytes that can still be reached afterwards.
    const std::string engine = dir.file("testdisk");
    std::filesystem::copy_file(built + "/testdisk", engine);
    // A lookup that waits on the FIFO ends the child: "child failed with status 14".
    const std::string why = oskavel_tests::in_child([&]() -> std::string {
        ::alarm(30);
        // Private propagation comes right after the new namespace and before any mount. On a
        // shared mount tree the tmpfs mounts below would otherwise spread to the rest of the
        // system and hide the engines from everyone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        // Other tests' volumes stay theirs to take offline while this copy of the table lives.
        if (std::system((std::string(OSKAVEL_FIXTURES_DIR) + "/leave-other-volumes.sh " + dir.path()).c_str()) != 0)
            return "could not leave other tests' volumes";
        // Covers both folders: the build's, to plant things in, and the one beside the tests,
        // whose good copies would otherwise be found and mask the result.
        for (const std::string& folder : {built, beside})
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0)
                return "could not hide " + folder + ": " + std::strerror(errno);
        // These land in the tmpfs and not in the real build folder, so they vanish with the
        // child's namespace. PhotoRec gets the node that would block, TestDisk the link that would
        // verify.
        if (::mkfifo((built + "/photorec").c_str(), 0755) != 0 || ::symlink(engine.c_str(), (built + "/testdisk").c_str()) != 0)
            return "could not plant the FIFO and the link";
        // Non-blocking, so that the read at the end returns at once when nothing happened. The
        // watches are set after the planting and the copying, so only opens made by the lookups
        // are counted.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, (built + "/photorec").c_str(), IN_OPEN) < 0 ||
            ::inotify_add_watch(watch, engine.c_str(), IN_OPEN) < 0)
            return "could not watch what was planted";
        std::string found;
        if (broker::find_packaged_photorec()) found += "PhotoRec was found; ";
        if (broker::find_packaged_testdisk()) found += "TestDisk was found through the link; ";
        alignas(inotify_event) char events[4096];
        // A positive count means at least one open was recorded. With no event the read fails
        // instead of waiting, and nothing is added to the answer.
        if (::read(watch, events, sizeof events) > 0) found += "the FIFO or the link's target was opened";
        return found;
    });
    // The child answers with an empty string only when its set-up worked, nothing was found and
    // nothing was opened; any other text says which of these went wrong.
    EXPECT_EQ(why, "") << "the lookup hung or failed";
}

// The engines never run as root for want of their account: the broker says what is wrong with it
// and how to set it up. Each case sees its own user database, bound over /etc/passwd in a child's
// private mount table.
TEST(Revalidation, EnginesRunOnlyAsTheirOwnAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount table needs root";
    // The real account, read before any database is swapped. It gives the user ID that the good
    // case expects and the one that the last case lends to the requester.
    const auto system = oskavel_core::engines::system_engine_account();
    ASSERT_TRUE(system) << system.error();
    struct Case {
        std::string name;
        std::string passwd;  // empty: the system's own
        std::string refusal;
        // Most rows keep the ordinary requester. The last one uses the engine account's own user
        // ID with group 4242, and the user ID alone has to be enough for a refusal.
        broker::Requester requester{kRequester, kRequester};
    };
    // The full wording is pinned because it is what tells an administrator how to put the account
    // right.
    const std::string tail = ". Set it up with ./scripts/install-broker in Oskavel's folder, which ./scripts/run also "
                             "does each time it builds Oskavel, then try again";
    const std::string head = "Oskavel runs PhotoRec and TestDisk for administrator work under an account of its own, "
                             "without administrator rights, and the account \"oskavel-engine\" ";
    const std::vector<Case> cases = {
        {"the set-up's", "", ""},
        {"missing", "root:x:0:0:root:/root:/bin/bash\n", head + "does not exist" + tail},
        {"root's", "root:x:0:0:root:/root:/bin/bash\noskavel-engine:x:0:0::/:/usr/sbin/nologin\n",
         head + "has the administrator's user or group ID" + tail},
        // A user the system knows from elsewhere than its own files, with the account's ID.
        {"the requester's", "", head + "has the user or group ID of the user who asked for this work" + tail,
         {system->uid, 4242}},
    };
    oskavel_tests::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fake = dir.write("passwd", c.passwd);
        ::chmod(fake.c_str(), 0644);
        // Runs in a child because a mount table and a bound /etc/passwd must not outlast the case
        // or be seen by other tests.
        const std::string said = oskavel_tests::in_child([&]() -> std::string {
            // The bind comes last and only for rows with a database of their own; rows with an
            // empty one keep the system's. Any failing step ends the case with its own text, which
            // can't be taken for an answer of the broker's.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (!c.passwd.empty() && ::mount(fake.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0))
                return "could not swap the user database";
            const auto account = broker::engine_account(c.requester);
            if (account) return "uid " + std::to_string(account->uid);
            // Only a string comes back from the child, so the failure is flattened into code,
            // "retryable" or "final", and message. The expected text below is put together in the
            // same form, with "final".
            return std::to_string(static_cast<int>(account.error().code)) +
                   (account.error().retryable ? " retryable " : " final ") + account.error().message;
        });
        EXPECT_EQ(said, c.refusal.empty() ? "uid " + std::to_string(system->uid)
                                          : std::to_string(static_cast<int>(Code::EngineUnavailable)) + " final " +
                                                c.refusal);
    }
}

// ---------------------------------------------------------------------------------------------
// Giving the device back

struct Restoration {
    // One recorded card with a chosen pair of removable and internal, a mount folder and a record
    // file, ready to be given back. Each case builds its own, since a restoration uses up the
    // record and adds to the recorded calls.
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    // Has to stay above the record, whose initialiser writes into this folder: members are
    // initialised in the order of their declaration.
    oskavel_tests::TempDir dir;
    std::string record = dir.write("record.json", "{}");
    std::optional<sources::ResolvedLiveSource> card;

    Restoration(bool removable, std::optional<bool> internal) {
        auto resolved = sources::ResolvedLiveSource::resolve_logical_id(machine.host, kCardId);
        EXPECT_TRUE(resolved);
        // The two properties are set on a copy of the resolved volume, so a case doesn't depend on
        // what the recording says about the card.
        volumes::DiscoveredVolume volume = *resolved->volume();
        volume.volume.removable = removable;
        volume.volume.internal = internal;
        card.emplace(volume);
        // Present is a separate list from readable: it says that the node exists, and emptying it
        // is how a case unplugs the device.
        machine.nodes->present = {"/dev/rdisk4s1", "/dev/rdisk4"};
        // Forgets the diskutil calls made while resolving, so that mounts() and info_calls() count
        // only what the restoration does.
        machine.tools->calls.clear();
    }
    // Hands over the block node of the volume with the folder it was mounted at, and the path of
    // the record. The folder's name has a space and brackets in it, so an argument that was split
    // or quoted wrongly would not go unnoticed.
    volumes::DeviceAccessGuard guard() {
        return volumes::DeviceAccessGuard(machine.host, {{"/dev/disk4s1", dir.mkdirs("CAM (A)")}}, record, true);
    }
    std::vector<std::string> mounts() const { return machine.tools->calls_of("diskutil mount"); }
    std::vector<std::string> info_calls() const { return machine.tools->calls_of("diskutil info"); }
};

// Asks when the broker may give up a remount. A source that is internal and fixed can't have been
// unplugged, so it is remounted without a question; any other is probed first, and one that is
// gone is let go without an error.
TEST(Revalidation, RestorationProbesOnlySourcesThatCanBeUnplugged) {
    struct Case {
        const char* name;
        bool removable;
        // Empty means that the system didn't say. It is handled like an external device, because
        // only a certain "internal" rules out unplugging.
        std::optional<bool> internal;
        bool unplugged;
        bool asked_diskutil_info, remounted;
    };
    const std::vector<Case> cases{
        {"internal, fixed", false, true, false, false, true},
        {"internal, fixed, node gone: not asked", false, true, true, false, true},
        {"removable, present", true, true, false, true, true},
        {"removable, unplugged", true, true, true, false, false},
        {"external, unplugged", false, false, true, false, false},
        {"not known internal, unplugged", false, std::nullopt, true, false, false},
        {"not known internal, present", false, std::nullopt, false, true, true},
    };
    for (const Case& c : cases) {
        Restoration r(c.removable, c.internal);
        // For the fixed internal row the node is gone too, and the remount is still expected: the
        // broker must not look there at all.
        if (c.unplugged) r.machine.nodes->present.clear();
        auto guard = r.guard();
        // Success also when the device was unplugged, since there is nothing left to give back.
        EXPECT_TRUE(broker::restore_device_access(r.machine.host, *r.card, guard)) << c.name;
        // A missing node settles the matter without asking diskutil; the question is put only when
        // the node is there and the source could have been changed.
        EXPECT_EQ(!r.info_calls().empty(), c.asked_diskutil_info) << c.name;
        EXPECT_EQ(r.mounts().size(), c.remounted ? 1u : 0u) << c.name;
        EXPECT_FALSE(std::filesystem::exists(r.record)) << c.name << ": the record goes in every case";
    }
}

TEST(Revalidation, FinishWithRestoration) {
    // Answers with exit code 1 whatever the arguments are, so the remount fails while the rest of
    // the recording stays as it was.
    const auto refuse_mounts = [](Restoration& r) {
        r.machine.tools->action = [](const std::vector<std::string>&) { return Reply{.code = 1, .err = "mount refused"}; };
    };
    // The restoration's own failure.
    Restoration alone(false, true);
    refuse_mounts(alone);
    auto alone_guard = alone.guard();
    auto restoration = broker::restore_device_access(alone.machine.host, *alone.card, alone_guard);
    ASSERT_FALSE(restoration);
    const broker::BrokerFailure restore_failure = restoration.error();
    EXPECT_EQ(restore_failure.code, Code::Io);
    EXPECT_TRUE(restore_failure.retryable);

    const artifacts::BrokerOperationResult result{artifacts::BrokerOperationResult::Cancelled{}};
    // Has a field, a final flag and a code of its own, so the joined failure shows where each part
    // comes from: message, field and code start from the operation, while the retryable flag is
    // taken over from the restoration.
    const broker::BrokerFailure failure{"The image could not be written", "imagePath", false, Code::Busy};
    // Made to overflow the limit of 1024 characters once the restoration's text is added. 1000 of
    // its own leave room for 24, so the message ends in " Source restoration also" and the reason
    // itself is cut off.
    const broker::BrokerFailure long_failure{std::string(1000, 'f'), std::nullopt, false, Code::Internal};
    const std::string joint = " Source restoration also failed: " + restore_failure.message;
    struct Case {
        const char* name;
        broker::OperationOutcome outcome;
        // Whether the remount succeeds, not whether it is tried; it is tried in every row.
        bool restores;
        broker::OperationOutcome expected;
    };
    // A result survives only with a good restoration; otherwise the restoration's failure takes
    // its place. A failure keeps its code and gains the second text, except where it already is
    // this same restoration failure, which must not be reported twice.
    const std::vector<Case> cases{
        {"result, restored", result, true, result},
        {"result, not restored", result, false, std::unexpected(restore_failure)},
        {"failure, restored", std::unexpected(failure), true, std::unexpected(failure)},
        {"failure, not restored", std::unexpected(failure), false,
         std::unexpected(broker::BrokerFailure{failure.message + joint, "imagePath", true, Code::Busy})},
        {"its own restoration failed, not restored again", std::unexpected(restore_failure), false,
         std::unexpected(restore_failure)},
        {"long failure, not restored", std::unexpected(long_failure), false,
         std::unexpected(broker::BrokerFailure{(long_failure.message + joint).substr(0, 1024), std::nullopt, true,
                                               Code::Internal})},
    };
    for (const Case& c : cases) {
        Restoration r(false, true);
        if (!c.restores) refuse_mounts(r);
        auto guard = r.guard();
        // A failed restoration names where the volume was mounted, which is each case's own folder.
        const auto moved = [](broker::OperationOutcome outcome, const std::string& from, const std::string& to) {
            if (!outcome) {
                std::string& message = outcome.error().message;
                // Continues after the inserted text, not at it, so a replacement that contained
                // the searched path could not be matched again without end.
                for (std::size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size())
                    message.replace(at, from.size(), to);
            }
            return outcome;
        };
        // The case's outcome is rewritten to this run's folder, so that the "its own restoration
        // failed" row carries the very text that the new guard will produce. The finished outcome
        // is rewritten back before the comparison, because the expected ones name the folder of
        // the reference run.
        const auto finished = broker::finish_with_restoration(moved(c.outcome, alone.dir.path(), r.dir.path()),
                                                              r.machine.host, *r.card, guard);
        EXPECT_EQ(moved(finished, r.dir.path(), alone.dir.path()), c.expected) << c.name;
        // One attempt in each row, also when the operation had failed and also when the mount is
        // refused: neither skipped nor repeated.
        EXPECT_EQ(r.mounts().size(), 1u) << c.name << ": restored first, whatever the outcome";
    }
}

}  // namespace
