#pragma once

#include "Platform/Linux/Capture/FrameConversion.h"

#include <spa/buffer/buffer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The pointer's cursor when a producer sends it beside the picture rather
// than in it (the portal's metadata cursor mode). The shape comes only when
// it changes and the position with each buffer that moved it, also in
// buffers that carry no new picture, so the last of each is kept.
//
// Thread contract: none; one owner notes and reads.

namespace Platform::Linux::PipeWire {

class BufferCursor {
public:
  // Takes what `buffer` says of the cursor, if anything. A shape that does
  // not fit its metadata, or comes in a format not read, is left out.
  void note(const spa_buffer& buffer);

  // The cursor as last told, where it falls on the picture copied (the
  // producer's crop applied); none before it was told, or while hidden.
  std::optional<Capture::CursorImage> current() const;

private:
  void takeShape(const void* bitmap, std::size_t room);

  bool known_ = false;
  std::int32_t pointerX_ = 0; // the pointer's position, crop applied
  std::int32_t pointerY_ = 0;
  std::int32_t hotspotX_ = 0;
  std::int32_t hotspotY_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> pixels_;
  std::uint32_t serial_ = 0;
};

} // namespace Platform::Linux::PipeWire
