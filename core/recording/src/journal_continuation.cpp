#include <algorithm>
#include <limits>

#include "journal.hpp"
#include "journal_checks.hpp"
#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::recording::journal {

std::expected<ContinuationLanePlan, JournalError> continuation_lane_plan(const LaneIndex& source_index,
                                                                         const LaneCursor& source_cursor,
                                                                         const LaneCursor& destination_cursor,
                                                                         std::uint64_t lowest_pending_sample) {
    auto next = cursor_frame_position(source_index, source_cursor);
    if (!next) return corrupt();
    if (!*next) {
        // Nothing pending in this lane: the destination lane stays empty.
        if (destination_cursor != LaneCursor{}) return corrupt();
        return ContinuationLanePlan{source_cursor, 0};
    }
    if (source_cursor.sample_cursor < lowest_pending_sample) return corrupt();
    const std::uint64_t gap = source_cursor.sample_cursor - lowest_pending_sample;
    const std::uint64_t held = destination_cursor.sample_cursor;
    if (held < gap) {
        // Only silence so far, in whole chunks.
        if (held % kContinuationSilenceChunk != 0 ||
            destination_cursor.next_sequence != held / kContinuationSilenceChunk) {
            return corrupt();
        }
        return ContinuationLanePlan{source_cursor, gap - held};
    }
    const std::uint64_t silence_chunks = gap / kContinuationSilenceChunk + (gap % kContinuationSilenceChunk != 0);
    if (destination_cursor.next_sequence < silence_chunks) return corrupt();
    const std::uint64_t copied = destination_cursor.next_sequence - silence_chunks;
    if (add_overflows(source_cursor.next_sequence, copied) || add_overflows(held, lowest_pending_sample))
        return corrupt();
    const LaneCursor resume{source_cursor.next_sequence + copied, held + lowest_pending_sample};
    if (!cursor_frame_position(source_index, resume)) return corrupt();
    return ContinuationLanePlan{resume, 0};
}

std::expected<bool, JournalError> copy_into_continuation(RecordingJournal& source, const LaneCursor& microphone,
                                                         const LaneCursor& system, RecordingJournal& destination,
                                                         std::uint64_t append_budget) {
    if (auto ok = source.verify_exact_length(); !ok) return std::unexpected(ok.error());
    if (source.path() == destination.path() || source.identity() == destination.identity()) return corrupt();
    if (append_budget > 0 && destination.failed()) {
        if (auto repaired = destination.repair_after_failed_write(); !repaired) {
            return std::unexpected(repaired.error());
        }
    }
    if (auto ok = destination.verify_exact_length(); !ok) return std::unexpected(ok.error());

    auto lowest = source.lowest_pending_sample_cursor(microphone, system);
    if (!lowest) return std::unexpected(lowest.error());

    constexpr Lane kLanes[] = {Lane::Microphone, Lane::System};
    const LaneCursor given[] = {microphone, system};
    LaneCursor resume[2];
    std::uint64_t gaps[2];
    for (std::size_t i = 0; i < 2; ++i) {
        auto plan =
            continuation_lane_plan(source.lane_index(kLanes[i]), given[i], destination.cursor(kLanes[i]), *lowest);
        if (!plan) return std::unexpected(plan.error());
        resume[i] = plan->resume;
        gaps[i] = plan->silence_gap;
    }

    std::uint64_t budget = append_budget;
    for (std::size_t i = 0; i < 2; ++i) {
        while (gaps[i] > 0 && budget > 0) {
            const std::uint64_t samples = std::min(gaps[i], kContinuationSilenceChunk);
            const auto silence = network::record_stream::silence_chunk(static_cast<std::uint8_t>(i + 1), samples, 1);
            if (auto appended = destination.append(silence); !appended) return std::unexpected(appended.error());
            gaps[i] -= samples;
            --budget;
        }
    }

    if (budget > 0) {
        auto start = source.locate_lane_offsets(resume[0], resume[1]);
        if (!start) return std::unexpected(start.error());
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
        auto frames = source.read_frames(*start, source.logical_length(), count);
        if (!frames) return std::unexpected(frames.error());
        for (const JournalFrame& frame : *frames) {
            LaneCursor& lane = resume[frame.chunk.lane == 1 ? 0 : 1];
            if (frame.sequence < lane.next_sequence) continue;  // copied by an earlier call
            if (frame.sequence != lane.next_sequence || frame.sample_start != lane.sample_cursor) return corrupt();
            const std::uint64_t payload_offset =
                frame.logical_position + frame.frame.size() - frame.chunk.payload.size();
            // Only a continuation storage shares the source's payload; a file
            // or memory destination keeps its own copy of the frame.
            std::optional<journal_backing::PayloadSource> payload;
            if (std::holds_alternative<journal_backing::ContinuationStorage>(destination.storage())) {
                payload = journal_backing::PayloadSource{&source.storage(), payload_offset};
            }
            if (auto appended = destination.append(frame.chunk, payload); !appended) {
                return std::unexpected(appended.error());
            }
            lane = LaneCursor{frame.sequence + 1, frame.sample_end()};
        }
    }
    return resume[0] == source.cursor(Lane::Microphone) && resume[1] == source.cursor(Lane::System);
}

}  // namespace norvalis::recording::journal
