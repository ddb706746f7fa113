#include "imaging/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace oskavel_core::imaging {

namespace errors = base::errors;
using errors::IoError;
using errors::IoErrorKind;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kMaxAttempts = std::numeric_limits<std::uint16_t>::max();
constexpr char kWriterLost[] = "the acquisition destination writer stopped unexpectedly";
// How much of the source a first-pass checkpoint asks to have read ahead while the image syncs:
// about what the medium reads while a slow target flushes, so the reader resumes from memory.
constexpr std::uint64_t kCheckpointReadAhead = 128ULL << 20;

AcquisitionError writer_lost() { return AcquisitionError::image_write(errors::make(IoErrorKind::Other, kWriterLost)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

using Buffer = std::vector<std::uint8_t>;

// A one-slot reply channel. The receiver learns when the sender went away without replying, as
// it does when the writer thread unwinds with the command in hand.
template <typename T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
};

template <typename T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ReplySender() { release(); }
    void send(T value) {
        std::lock_guard hold(state_->mutex);
        state_->value.emplace(std::move(value));
        state_->ready.notify_all();
    }

private:
    void release() noexcept {
        if (!state_) return;
        std::lock_guard hold(state_->mutex);
        state_->sender_gone = true;
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
    // True once receive() would not wait.
    bool ready() const {
        std::lock_guard hold(state_->mutex);
        return state_->value.has_value() || state_->sender_gone;
    }
    // None when the sender went away without a reply.
    std::optional<T> receive() {
        std::unique_lock hold(state_->mutex);
        state_->ready.wait(hold, [&] { return state_->value.has_value() || state_->sender_gone; });
        return std::exchange(state_->value, std::nullopt);
    }

private:
    std::shared_ptr<ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
    auto state = std::make_shared<ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

struct WriteReply {
    Buffer buffer;
    errors::IoResult<void> result;
};

struct WriteCommand {
    Buffer buffer;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    ReplySender<WriteReply> reply;
};

struct SyncCommand {
    ReplySender<errors::IoResult<void>> reply;
};

using WriterCommand = std::variant<WriteCommand, SyncCommand>;

// The bounded channel to the writer thread, capacity one: a sender blocks while the slot is taken.
class WriterChannel {
public:
    // False, dropping the command, when the writer is gone.
    bool send(WriterCommand command) {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [&] { return !slot_.has_value() || receiver_gone_; });
        if (receiver_gone_) return false;
        slot_.emplace(std::move(command));
        changed_.notify_all();
        return true;
    }
    // None once the sender closed the channel and the slot is empty.
    std::optional<WriterCommand> receive() {
        std::unique_lock hold(mutex_);
        changed_.wait(hold, [&] { return slot_.has_value() || sender_closed_; });
        std::optional<WriterCommand> command = std::exchange(slot_, std::nullopt);
        changed_.notify_all();
        return command;
    }
    void close_sender() {
        std::lock_guard hold(mutex_);
        sender_closed_ = true;
        changed_.notify_all();
    }
    // The writer leaves: a queued command is dropped, so its reply never comes.
    void drop_receiver() {
        std::optional<WriterCommand> dropped;
        std::lock_guard hold(mutex_);
        receiver_gone_ = true;
        dropped = std::exchange(slot_, std::nullopt);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<WriterCommand> slot_;
    bool sender_closed_ = false;
    bool receiver_gone_ = false;
};

// The writer thread and its channel for the first pass. The destructor closes the channel and
// joins, so the thread never outlives the pass, whichever way it ends.
class Writer {
public:
    explicit Writer(AcquisitionTarget& target) : target_(target) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { finish(); }

    bool start() {
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    // Closes the channel and waits for the writer; false when it ended abnormally.
    bool finish() {
        channel_.close_sender();
        if (thread_.joinable()) thread_.join();
        return !abnormal_;
    }
    WriterChannel& channel() { return channel_; }

private:
    // No exception leaves the thread: it ends abnormally, dropping what it holds, and every
    // later send or reply wait reports the writer as lost.
    void run() noexcept {
        try {
            while (auto command = channel_.receive()) {
                if (auto* write = std::get_if<WriteCommand>(&*command)) {
                    auto result = target_.write_all_at(write->offset, std::span(write->buffer).first(write->length));
                    write->reply.send(WriteReply{std::move(write->buffer), std::move(result)});
                } else {
                    std::get<SyncCommand>(*command).reply.send(target_.sync_data());
                }
            }
        } catch (...) {
            abnormal_ = true;
        }
        channel_.drop_receiver();
    }

    AcquisitionTarget& target_;
    WriterChannel channel_;
    std::thread thread_;
    bool abnormal_ = false;  // read after the join only
};

struct InFlight {
    ReplyReceiver<WriteReply> reply;
    std::uint64_t offset = 0;
    std::size_t length = 0;
};

enum class ChunkOutcome { Continue, Ended };

// One run's state, shared by its passes.
struct Run {
    AcquisitionSource& source;
    AcquisitionTarget& target;
    AcquisitionMapStore& store;
    const AcquisitionOptions& options;
    const AcquisitionCancel& cancel;
    const AcquisitionProgressSink& sink;
    AcquisitionMap map;
    AcquisitionProgress progress;
    std::uint8_t pass = 0;
    std::uint64_t since_checkpoint = 0;
    Buffer buffer;  // the current buffer
    // First pass: where the reader goes on and the end of its range. A checkpoint asks the source
    // to read ahead only while every read of the run came back whole, and never on a resume over
    // bytes already unreadable: once the medium has shown a bad area, the advice must not be what
    // touches the next one first. Before the first failure it can be: a bad area inside one
    // window is then read by the advice and again by the reader, which stops all further advice.
    std::uint64_t next_read = 0;
    std::uint64_t range_end = 0;
    bool reads_clean = true;

    // The stretch a first-pass checkpoint may ask to have read ahead; empty when it may not.
    std::pair<std::uint64_t, std::uint64_t> read_ahead_window() const {
        if (!reads_clean || next_read >= range_end || cancelled()) return {next_read, 0};
        return {next_read, std::min(range_end - next_read, kCheckpointReadAhead)};
    }

    void report_progress() const {
        if (sink) sink(progress);
    }
    bool cancelled() const { return cancel && cancel(); }

    AcquisitionResult<void> mark(std::uint64_t offset, std::uint64_t length, AcquisitionExtentState state) {
        if (auto ok = map.set_state_with_progress(offset, length, state, progress); !ok)
            return std::unexpected(AcquisitionError::from_map(std::move(ok.error())));
        return {};
    }
};

AcquisitionResult<void> persist_checkpoint(AcquisitionMapStore& store, AcquisitionMap& map) {
    if (map.generation == kMax)
        return std::unexpected(AcquisitionError::from_map(AcquisitionMapError::invalid("acquisition map generation overflowed")));
    ++map.generation;
    if (auto ok = store.save_map(map); !ok) return std::unexpected(AcquisitionError::from_map(std::move(ok.error())));
    return {};
}

// A checkpoint of the first pass: the writer syncs the image, then the map is saved. With
// `read_ahead`, the source is asked to fetch what the reader takes next once the sync is on its
// way: the advice may wait for its reads (a shallow queue does), and it then overlaps the flush
// instead of coming before it. It stops once the sync has answered or the run is cancelled, so
// that it holds up neither the run past the sync nor a cancel by more than the step under way.
AcquisitionResult<void> checkpoint_pipelined(Run& run, WriterChannel& channel, bool read_ahead) {
    auto [sender, receiver] = reply_channel<errors::IoResult<void>>();
    if (!channel.send(SyncCommand{std::move(sender)})) return std::unexpected(writer_lost());
    if (read_ahead) {
        if (const auto [offset, length] = run.read_ahead_window(); length > 0)
            run.source.read_ahead(offset, length, [&] { return !receiver.ready() && !run.cancelled(); });
    }
    auto synced = receiver.receive();
    if (!synced) return std::unexpected(writer_lost());
    if (!*synced) return std::unexpected(AcquisitionError::image_write(std::move(synced->error())));
    return persist_checkpoint(run.store, run.map);
}

AcquisitionResult<ReplyReceiver<WriteReply>> queue_pipelined_write(WriterChannel& channel, std::uint64_t offset,
                                                                   std::size_t length, Buffer buffer) {
    auto [sender, receiver] = reply_channel<WriteReply>();
    if (!channel.send(WriteCommand{std::move(buffer), offset, length, std::move(sender)}))
        return std::unexpected(writer_lost());
    return std::move(receiver);
}

AcquisitionResult<Buffer> await_pipelined_write(ReplyReceiver<WriteReply>& reply) {
    auto written = reply.receive();
    if (!written) return std::unexpected(writer_lost());
    if (!written->result) return std::unexpected(AcquisitionError::image_write(std::move(written->result.error())));
    return std::move(written->buffer);
}

// Counts processed bytes and checkpoints through `checkpoint_now` once the interval is reached.
template <typename Checkpoint>
AcquisitionResult<void> count_processed(Run& run, std::uint64_t bytes, Checkpoint&& checkpoint_now) {
    run.since_checkpoint = saturating_add(run.since_checkpoint, bytes);
    if (run.since_checkpoint < run.options.checkpoint_interval_bytes) return {};
    if (auto ok = checkpoint_now(); !ok) return ok;
    run.since_checkpoint = 0;
    return {};
}

// Waits for the write in flight; a checkpoint it brings about reads ahead only with `read_ahead`.
AcquisitionResult<Buffer> finish_pipelined_write(Run& run, WriterChannel& channel, InFlight& in_flight,
                                                 bool read_ahead) {
    auto buffer = await_pipelined_write(in_flight.reply);
    if (!buffer) return buffer;
    if (auto ok = run.mark(in_flight.offset, in_flight.length, AcquisitionExtentState::recovered()); !ok)
        return std::unexpected(std::move(ok.error()));
    if (auto ok = count_processed(run, in_flight.length, [&] { return checkpoint_pipelined(run, channel, read_ahead); }); !ok)
        return std::unexpected(std::move(ok.error()));
    run.report_progress();
    return buffer;
}

// Writes `length` bytes of the current buffer at `offset` through the writer and waits for it.
AcquisitionResult<void> write_through_writer(Run& run, WriterChannel& channel, std::uint64_t offset, std::size_t length) {
    auto reply = queue_pipelined_write(channel, offset, length, std::move(run.buffer));
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto buffer = await_pipelined_write(*reply);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    run.buffer = std::move(*buffer);
    return {};
}

// The first pass over the pending ranges: this thread reads and keeps the map, the writer thread
// writes, so that reading chunk i + 1 overlaps writing chunk i. A report when the run ended here.
AcquisitionResult<std::optional<AcquisitionReport>> first_pass(Run& run) {
    Writer writer(run.target);
    if (!writer.start()) return std::unexpected(writer_lost());
    WriterChannel& channel = writer.channel();
    const std::uint64_t block = run.options.block_size;

    std::optional<InFlight> in_flight;
    for (const AcquisitionRange& range : run.map.ranges_with_state(false)) {
        const std::uint64_t end = range.offset + range.length;
        for (std::uint64_t pos = range.offset; pos < end;) {
            if (run.cancelled()) {
                if (in_flight) {
                    auto done = finish_pipelined_write(run, channel, *in_flight, false);
                    if (!done) return std::unexpected(std::move(done.error()));
                    in_flight.reset();
                }
                if (auto ok = checkpoint_pipelined(run, channel, false); !ok)
                    return std::unexpected(std::move(ok.error()));
                return report_for(run.map, AcquisitionReportStatus::Paused, run.pass);
            }
            const auto n = static_cast<std::size_t>(std::min(end - pos, block));
            const ChunkRead read = read_chunk(run.source, pos, std::span(run.buffer).first(n));
            run.next_read = pos + n;
            run.range_end = end;
            run.reads_clean = run.reads_clean && read.kind == ChunkRead::Kind::Full && read.whole;

            // The spare buffer: the one the previous write hands back.
            std::optional<Buffer> spare;
            if (in_flight) {
                auto done = finish_pipelined_write(run, channel, *in_flight, true);
                if (!done) return std::unexpected(std::move(done.error()));
                spare = std::move(*done);
                in_flight.reset();
            }

            switch (read.kind) {
                case ChunkRead::Kind::Full: {
                    Buffer next = spare ? std::move(*spare) : Buffer(block);
                    auto reply = queue_pipelined_write(channel, pos, n, std::exchange(run.buffer, std::move(next)));
                    if (!reply) return std::unexpected(std::move(reply.error()));
                    in_flight.emplace(InFlight{std::move(*reply), pos, n});
                    break;
                }
                case ChunkRead::Kind::Partial: {
                    spare.reset();
                    const std::size_t good = read.good;
                    if (good > 0) {
                        if (auto ok = write_through_writer(run, channel, pos, good); !ok) return std::unexpected(ok.error());
                        if (auto ok = run.mark(pos, good, AcquisitionExtentState::recovered()); !ok)
                            return std::unexpected(ok.error());
                    }
                    std::fill(run.buffer.begin(), run.buffer.end(), std::uint8_t{0});
                    if (auto ok = write_through_writer(run, channel, pos + good, n - good); !ok)
                        return std::unexpected(ok.error());
                    if (auto ok = run.mark(pos + good, n - good, AcquisitionExtentState::unreadable(1)); !ok)
                        return std::unexpected(ok.error());
                    if (auto ok = count_processed(run, n, [&] { return checkpoint_pipelined(run, channel, false); }); !ok)
                        return std::unexpected(ok.error());
                    run.report_progress();
                    break;
                }
                case ChunkRead::Kind::Fatal: {
                    // The read error is dropped when the checkpoint fails: that failure is the one to report.
                    if (auto ok = checkpoint_pipelined(run, channel, false); !ok)
                        return std::unexpected(std::move(ok.error()));
                    return std::unexpected(classify_source_error(read.error));
                }
            }
            pos += n;
        }
    }
    if (in_flight) {
        auto done = finish_pipelined_write(run, channel, *in_flight, false);
        if (!done) return std::unexpected(std::move(done.error()));
        in_flight.reset();
    }
    if (!writer.finish()) return std::unexpected(writer_lost());
    return std::nullopt;
}

// Re-reads the unreadable ranges with smaller pieces, synchronously. A report when the run ended here.
AcquisitionResult<std::optional<AcquisitionReport>> retry_passes(Run& run) {
    const std::uint64_t block = run.options.block_size;
    auto plain_checkpoint = [&] { return checkpoint(run.target, run.store, run.map); };
    while (run.pass < run.options.retry_passes) {
        const std::uint8_t k = run.pass + 1;
        run.pass = k;
        run.progress.pass = k;
        const std::uint64_t chunk = std::min(block, std::max(block >> k, run.options.minimum_retry_size));

        const std::vector<AcquisitionRange> unreadable = run.map.ranges_with_state(true);
        if (unreadable.empty()) break;
        for (const AcquisitionRange& range : unreadable) {
            const auto raised = static_cast<std::uint16_t>(std::min<std::uint32_t>(range.attempts + 1u, kMaxAttempts));
            const std::uint64_t end = range.offset + range.length;
            for (std::uint64_t pos = range.offset; pos < end;) {
                if (run.cancelled()) {
                    if (auto ok = plain_checkpoint(); !ok) return std::unexpected(std::move(ok.error()));
                    return report_for(run.map, AcquisitionReportStatus::Paused, k);
                }
                const auto n = static_cast<std::size_t>(std::min(end - pos, chunk));
                const auto piece = std::span(run.buffer).first(n);
                const ChunkRead read = read_chunk(run.source, pos, piece);
                if (read.kind == ChunkRead::Kind::Fatal) {
                    if (auto ok = plain_checkpoint(); !ok) return std::unexpected(std::move(ok.error()));
                    return std::unexpected(classify_source_error(read.error));
                }
                const std::size_t good = read.kind == ChunkRead::Kind::Full ? n : read.good;
                if (good > 0) {
                    if (auto ok = run.target.write_all_at(pos, piece.first(good)); !ok)
                        return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
                    if (auto ok = run.mark(pos, good, AcquisitionExtentState::recovered()); !ok)
                        return std::unexpected(ok.error());
                }
                // What stays unreadable keeps the zeros the first pass wrote there.
                if (good < n) {
                    if (auto ok = run.mark(pos + good, n - good, AcquisitionExtentState::unreadable(raised)); !ok)
                        return std::unexpected(ok.error());
                }
                if (auto ok = count_processed(run, n, plain_checkpoint); !ok) return std::unexpected(ok.error());
                run.report_progress();
                pos += n;
            }
        }
        run.map.completed_retry_passes = k;
        if (auto ok = plain_checkpoint(); !ok) return std::unexpected(std::move(ok.error()));
        run.since_checkpoint = 0;
    }
    return std::nullopt;
}

// A new run: an empty image sized to the source and an empty map saved as generation 0.
AcquisitionResult<AcquisitionMap> start_new(AcquisitionSource& source, AcquisitionTarget& target,
                                            AcquisitionMapStore& store,
                                            const AcquisitionDestinationIdentity& destination,
                                            const AcquisitionOptions& options) {
    auto length = target.length();
    if (!length) return std::unexpected(AcquisitionError::image_write(std::move(length.error())));
    if (*length != 0) return std::unexpected(AcquisitionError::of(AcquisitionError::Kind::NonEmptyImageWithoutCheckpoint));
    const std::uint64_t capacity = source.identity().capacity_bytes;
    if (auto ok = target.set_len(capacity); !ok) return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
    if (auto ok = target.sync_data(); !ok) return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
    auto map = AcquisitionMap::create(source.identity(), destination, options);
    if (!map) return std::unexpected(AcquisitionError::from_map(std::move(map.error())));
    if (auto saved = store.save_map(*map); !saved) {
        // Without a map the sized image could never be resumed nor started again.
        if (auto ok = target.set_len(0); !ok) return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
        if (auto ok = target.sync_data(); !ok) return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
        return std::unexpected(AcquisitionError::from_map(std::move(saved.error())));
    }
    return std::move(*map);
}

AcquisitionResult<void> check_resumed(const AcquisitionMap& map, AcquisitionSource& source, AcquisitionTarget& target,
                                      const AcquisitionDestinationIdentity& destination,
                                      const AcquisitionOptions& options) {
    if (!(map.source == source.identity())) return std::unexpected(AcquisitionError::of(AcquisitionError::Kind::SourceMismatch));
    if (!(map.destination == destination))
        return std::unexpected(AcquisitionError::of(AcquisitionError::Kind::DestinationMismatch));
    if (map.block_size != options.block_size || map.minimum_retry_size != options.minimum_retry_size ||
        map.configured_retry_passes != options.retry_passes)
        return std::unexpected(
            AcquisitionError::from_map(AcquisitionMapError::invalid("acquisition options differ from the existing checkpoint")));
    auto length = target.length();
    if (!length) return std::unexpected(AcquisitionError::image_write(std::move(length.error())));
    if (*length != map.source.capacity_bytes)
        return std::unexpected(AcquisitionError::image_length_changed(map.source.capacity_bytes, *length));
    return {};
}

}  // namespace

AcquisitionError AcquisitionError::from_map(AcquisitionMapError error) {
    AcquisitionError out;
    out.kind = Kind::Map;
    out.map = std::move(error);
    return out;
}

AcquisitionError AcquisitionError::of(Kind kind) {
    AcquisitionError out;
    out.kind = kind;
    return out;
}

AcquisitionError AcquisitionError::image_length_changed(std::uint64_t expected, std::uint64_t found) {
    AcquisitionError out;
    out.kind = Kind::ImageLengthChanged;
    out.expected = expected;
    out.found = found;
    return out;
}

namespace {
AcquisitionError with_io(AcquisitionError::Kind kind, IoError error) {
    AcquisitionError out;
    out.kind = kind;
    out.io = std::move(error);
    return out;
}
}  // namespace

AcquisitionError AcquisitionError::source_unavailable(IoError error) { return with_io(Kind::SourceUnavailable, std::move(error)); }
AcquisitionError AcquisitionError::source_read(IoError error) { return with_io(Kind::SourceRead, std::move(error)); }
AcquisitionError AcquisitionError::image_write(IoError error) { return with_io(Kind::ImageWrite, std::move(error)); }

std::string AcquisitionError::to_string() const {
    switch (kind) {
        case Kind::Map: return map.to_string();
        case Kind::SourceMismatch: return "the selected source no longer matches the acquisition checkpoint";
        case Kind::DestinationMismatch: return "the image destination no longer matches the acquisition checkpoint";
        case Kind::NonEmptyImageWithoutCheckpoint:
            return "refusing to overwrite a non-empty image that has no acquisition checkpoint";
        case Kind::ImageLengthChanged:
            return "the acquisition image length changed (expected " + std::to_string(expected) + " bytes, found " +
                   std::to_string(found) + ")";
        case Kind::SourceUnavailable: return "the acquisition source became unavailable: " + io.text();
        case Kind::SourceRead: return "could not read the acquisition source: " + io.text();
        case Kind::ImageWrite: return "could not write the acquisition image: " + io.text();
    }
    return {};
}

ChunkRead read_chunk(AcquisitionSource& source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t sum = 0;
    bool whole = true;
    while (sum < buffer.size()) {
        auto got = source.read_at(offset + sum, buffer.subspan(sum));
        if (!got) {
            if (got.error().kind == IoErrorKind::Interrupted) continue;
            if (source_error_is_fatal(got.error())) return {ChunkRead::Kind::Fatal, 0, std::move(got.error())};
            return {ChunkRead::Kind::Partial, sum, {}};
        }
        if (*got == 0)
            return {ChunkRead::Kind::Fatal, 0,
                    errors::make(IoErrorKind::UnexpectedEof, "source returned zero bytes before its advertised capacity")};
        if (*got > buffer.size() - sum)
            return {ChunkRead::Kind::Fatal, 0,
                    errors::make(IoErrorKind::InvalidData, "source reader reported more bytes than requested")};
        whole = whole && *got == buffer.size() - sum;
        sum += *got;
    }
    return {ChunkRead::Kind::Full, sum, {}, whole};
}

bool source_error_is_fatal(const IoError& error) {
    switch (error.kind) {
        case IoErrorKind::NotFound:
        case IoErrorKind::PermissionDenied:
        case IoErrorKind::NotConnected:
        case IoErrorKind::InvalidInput:
        case IoErrorKind::InvalidData:
        case IoErrorKind::Unsupported:
        case IoErrorKind::UnexpectedEof: return true;
        default: return false;
    }
}

AcquisitionError classify_source_error(IoError error) {
    switch (error.kind) {
        case IoErrorKind::NotFound:
        case IoErrorKind::NotConnected:
        case IoErrorKind::UnexpectedEof: return AcquisitionError::source_unavailable(std::move(error));
        default: return AcquisitionError::source_read(std::move(error));
    }
}

AcquisitionProgress progress_with_pass(const AcquisitionMap& map, std::uint8_t pass) {
    AcquisitionProgress progress;
    progress.capacity_bytes = map.source.capacity_bytes;
    progress.pass = pass;
    for (const AcquisitionExtent& extent : map.extents) {
        switch (extent.state.kind) {
            case AcquisitionExtentState::Kind::Pending:
                progress.pending_bytes = saturating_add(progress.pending_bytes, extent.length);
                break;
            case AcquisitionExtentState::Kind::Recovered:
                progress.recovered_bytes = saturating_add(progress.recovered_bytes, extent.length);
                break;
            case AcquisitionExtentState::Kind::Unreadable:
                progress.unreadable_bytes = saturating_add(progress.unreadable_bytes, extent.length);
                break;
        }
    }
    return progress;
}

AcquisitionReport report_for(const AcquisitionMap& map, AcquisitionReportStatus status, std::uint8_t pass) {
    const AcquisitionProgress progress = progress_with_pass(map, pass);
    return {progress.capacity_bytes, progress.recovered_bytes, progress.unreadable_bytes, progress.pending_bytes,
            pass, map.generation, status};
}

AcquisitionResult<void> checkpoint(AcquisitionTarget& target, AcquisitionMapStore& store, AcquisitionMap& map) {
    if (auto ok = target.sync_data(); !ok) return std::unexpected(AcquisitionError::image_write(std::move(ok.error())));
    return persist_checkpoint(store, map);
}

AcquisitionResult<AcquisitionReport> acquire(AcquisitionSource& source, AcquisitionTarget& target,
                                             AcquisitionMapStore& store,
                                             const AcquisitionDestinationIdentity& destination,
                                             const AcquisitionOptions& options, const AcquisitionCancel& cancel,
                                             const AcquisitionProgressSink& progress) {
    if (auto ok = options.validate(source.identity()); !ok) return std::unexpected(AcquisitionError::from_map(ok.error()));
    if (auto ok = destination.validate(); !ok) return std::unexpected(AcquisitionError::from_map(ok.error()));
    auto loaded = store.load_map();
    if (!loaded) return std::unexpected(AcquisitionError::from_map(std::move(loaded.error())));

    std::optional<AcquisitionMap> map;
    if (!*loaded) {
        auto created = start_new(source, target, store, destination, options);
        if (!created) return std::unexpected(std::move(created.error()));
        map.emplace(std::move(*created));
    } else {
        if (auto ok = check_resumed(**loaded, source, target, destination, options); !ok)
            return std::unexpected(std::move(ok.error()));
        map.emplace(std::move(**loaded));
    }

    Run run{source, target, store, options, cancel, progress, std::move(*map), {}, 0, 0, Buffer(options.block_size)};
    run.pass = run.map.completed_retry_passes;
    run.progress = progress_with_pass(run.map, run.pass);
    // A resumed run over a medium that already failed somewhere gets no read-ahead at all.
    run.reads_clean = run.progress.unreadable_bytes == 0;
    run.report_progress();

    if (auto ended = first_pass(run); !ended || *ended) {
        if (!ended) return std::unexpected(std::move(ended.error()));
        return **ended;
    }
    if (auto ended = retry_passes(run); !ended || *ended) {
        if (!ended) return std::unexpected(std::move(ended.error()));
        return **ended;
    }
    if (auto ok = checkpoint(run.target, run.store, run.map); !ok) return std::unexpected(std::move(ok.error()));
    const AcquisitionReportStatus status = progress_with_pass(run.map, run.pass).unreadable_bytes > 0
                                               ? AcquisitionReportStatus::CompletedWithUnreadableRegions
                                               : AcquisitionReportStatus::Completed;
    return report_for(run.map, status, run.pass);
}

}  // namespace oskavel_core::imaging
