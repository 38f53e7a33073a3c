// The frames of a run as a compact file beside its history entry, so that an opened entry
// shows every frame: a day at 120 Hz (ten million timestamps) takes tens of megabytes rather
// than the hundreds its JSON would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/frame_timeline.h"

namespace corvane {

// "CORVFRM1", the body's length (8 bytes, little-endian), then the body compressed with zlib.
// The body, in unsigned LEB128 varints (signed values zigzag-encoded): the start rate's bits,
// the number of rate changes and each (time, rate bits), the number of segments and each
// segment's count, first timestamp and the differences after it.
std::string encode_frames(const RunFrames& frames);

// The frames of such a file; nothing when it is not one or is damaged.
std::optional<RunFrames> decode_frames(std::string_view bytes);

}  // namespace corvane
