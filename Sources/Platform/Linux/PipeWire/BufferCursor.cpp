#include "Platform/Linux/PipeWire/BufferCursor.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstring>

namespace Platform::Linux::PipeWire {

namespace {

// A cursor larger than this is not a cursor: its metadata is not trusted.
constexpr std::int32_t largestSide = 1024;

// The byte of each of A, R, G and B in a pixel of the formats producers
// send cursors in; none for another format.
struct ChannelBytes {
  int a, r, g, b;
};
std::optional<ChannelBytes> channelBytes(std::uint32_t format) {
  switch (format) {
  case SPA_VIDEO_FORMAT_RGBA:
    return ChannelBytes{3, 0, 1, 2};
  case SPA_VIDEO_FORMAT_BGRA:
    return ChannelBytes{3, 2, 1, 0};
  case SPA_VIDEO_FORMAT_ARGB:
    return ChannelBytes{0, 1, 2, 3};
  case SPA_VIDEO_FORMAT_ABGR:
    return ChannelBytes{0, 3, 2, 1};
  default:
    return std::nullopt;
  }
}

} // namespace

void BufferCursor::note(const spa_buffer& buffer) {
  const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
  if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) {
    return;
  }
  spa_meta_cursor cursor{};
  std::memcpy(&cursor, meta->data, sizeof cursor);
  if (!spa_meta_cursor_is_valid(&cursor)) {
    return; // no news
  }
  // The pointer's position is on the whole buffer; the picture copied is
  // its crop.
  std::int32_t cropX = 0;
  std::int32_t cropY = 0;
  if (const auto* crop = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop != nullptr && crop->region.size.width != 0 && crop->region.size.height != 0) {
    cropX = crop->region.position.x;
    cropY = crop->region.position.y;
  }
  known_ = true;
  pointerX_ = cursor.position.x - cropX;
  pointerY_ = cursor.position.y - cropY;
  if (cursor.bitmap_offset >= sizeof(spa_meta_cursor) && cursor.bitmap_offset < meta->size) {
    const auto* start = static_cast<const std::uint8_t*>(meta->data) + cursor.bitmap_offset;
    const std::size_t room = meta->size - cursor.bitmap_offset;
    const std::uint32_t serial = serial_;
    takeShape(start, room);
    if (serial_ != serial) {
      hotspotX_ = cursor.hotspot.x;
      hotspotY_ = cursor.hotspot.y;
    }
  }
}

void BufferCursor::takeShape(const void* start, std::size_t room) {
  if (room < sizeof(spa_meta_bitmap)) {
    return;
  }
  spa_meta_bitmap bitmap{};
  std::memcpy(&bitmap, start, sizeof bitmap);
  if (!spa_meta_bitmap_is_valid(&bitmap)) {
    return; // no new shape
  }
  const auto width = static_cast<std::int32_t>(bitmap.size.width);
  const auto height = static_cast<std::int32_t>(bitmap.size.height);
  if (bitmap.offset == 0 || width <= 0 || height <= 0) {
    ++serial_; // hidden
    width_ = 0;
    height_ = 0;
    pixels_.reset();
    return;
  }
  const auto bytes = channelBytes(bitmap.format);
  const std::size_t stride = bitmap.stride > 0 ? static_cast<std::size_t>(bitmap.stride)
                                               : static_cast<std::size_t>(width) * 4;
  if (!bytes || width > largestSide || height > largestSide ||
      stride < static_cast<std::size_t>(width) * 4 || bitmap.offset < sizeof(spa_meta_bitmap) ||
      bitmap.offset > room ||
      (room - bitmap.offset) <
          stride * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * 4) {
    return;
  }
  const auto* rows = static_cast<const std::uint8_t*>(start) + bitmap.offset;
  auto pixels = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(width) *
                                                             static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows + static_cast<std::size_t>(y) * stride;
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      const std::uint32_t alpha = pixel[bytes->a];
      // Premultiplied, as the compositors send it: no channel above alpha.
      const auto channel = [&](int at) { return std::min<std::uint32_t>(pixel[at], alpha); };
      (*pixels)[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)] =
          alpha << 24 | channel(bytes->r) << 16 | channel(bytes->g) << 8 | channel(bytes->b);
    }
  }
  ++serial_;
  width_ = width;
  height_ = height;
  pixels_ = std::move(pixels);
}

std::optional<Capture::CursorImage> BufferCursor::current() const {
  if (!known_ || !pixels_) {
    return std::nullopt;
  }
  return Capture::CursorImage{
      pointerX_ - hotspotX_, pointerY_ - hotspotY_, width_, height_, pixels_, serial_};
}

} // namespace Platform::Linux::PipeWire
