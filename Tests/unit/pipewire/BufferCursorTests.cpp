#include "Platform/Linux/PipeWire/BufferCursor.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace Platform::Linux::PipeWire {
namespace {

// A buffer whose cursor metadata is written as a producer writes it.
class CursorBuffer {
public:
  struct Shape {
    std::uint32_t format = SPA_VIDEO_FORMAT_RGBA;
    std::uint32_t width = 2;
    std::uint32_t height = 1;
    std::vector<std::uint8_t> pixels; // width * height * 4
    bool visible = true;
  };

  CursorBuffer(std::uint32_t id, spa_point position, spa_point hotspot,
               std::optional<Shape> shape = std::nullopt, std::size_t metaSize = 512)
      : cursor_(metaSize, 0) {
    spa_meta_cursor cursor{id, 0, position, hotspot, 0};
    if (shape) {
      cursor.bitmap_offset = sizeof(spa_meta_cursor);
      spa_meta_bitmap bitmap{shape->format,
                             {shape->width, shape->height},
                             static_cast<std::int32_t>(shape->width * 4),
                             shape->visible ? static_cast<std::uint32_t>(sizeof bitmap) : 0};
      std::memcpy(cursor_.data() + cursor.bitmap_offset, &bitmap, sizeof bitmap);
      const std::size_t pixelsAt = cursor.bitmap_offset + sizeof bitmap;
      std::copy_n(shape->pixels.begin(), std::min(shape->pixels.size(), metaSize - pixelsAt),
                  cursor_.begin() + static_cast<std::ptrdiff_t>(pixelsAt));
    }
    std::memcpy(cursor_.data(), &cursor, sizeof cursor);
    metas_[0] = spa_meta{SPA_META_Cursor, static_cast<std::uint32_t>(metaSize), cursor_.data()};
    metas_[1] = spa_meta{SPA_META_VideoCrop, sizeof crop_, &crop_};
    buffer_.n_metas = 2;
    buffer_.metas = metas_.data();
  }
  void crop(std::int32_t x, std::int32_t y) { crop_.region = {{x, y}, {100, 100}}; }
  const spa_buffer& buffer() const { return buffer_; }

private:
  std::vector<std::uint8_t> cursor_;
  spa_meta_region crop_{};
  std::array<spa_meta, 2> metas_{};
  spa_buffer buffer_{};
};

const std::vector<std::uint8_t> twoPixels = {0x10, 0x20, 0x30, 0x80,  // R, G, B, A
                                             0xff, 0x00, 0x00, 0x40}; // red above its alpha

TEST(BufferCursor, KeepsTheShapeAndFollowsThePointerOnThePictureCopied) {
  BufferCursor cursor;
  EXPECT_FALSE(cursor.current()) << "nothing told yet";

  CursorBuffer first(1, {10, 20}, {1, 2}, CursorBuffer::Shape{.pixels = twoPixels});
  first.crop(4, 5);
  cursor.note(first.buffer());
  auto seen = cursor.current();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->x, 10 - 4 - 1) << "the hotspot at the pointer, on the cropped picture";
  EXPECT_EQ(seen->y, 20 - 5 - 2);
  EXPECT_EQ(seen->width, 2);
  EXPECT_EQ(seen->height, 1);
  EXPECT_EQ(*seen->pixels, (std::vector<std::uint32_t>{0x80102030, 0x40400000}))
      << "premultiplied A, R, G, B; no channel above alpha";
  const auto serial = seen->serial;

  // A buffer with only the pointer's news keeps the shape and its hotspot.
  CursorBuffer moved(1, {50, 60}, {0, 0});
  cursor.note(moved.buffer());
  seen = cursor.current();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->x, 50 - 1);
  EXPECT_EQ(seen->y, 60 - 2);
  EXPECT_EQ(seen->serial, serial);

  // No news at all (id 0), and shapes that are not to be trusted: a format
  // not read, a bitmap larger than its metadata.
  cursor.note(CursorBuffer(0, {0, 0}, {0, 0}).buffer());
  cursor.note(
      CursorBuffer(1, {50, 60}, {0, 0},
                   CursorBuffer::Shape{.format = SPA_VIDEO_FORMAT_NV12, .pixels = twoPixels})
          .buffer());
  cursor.note(CursorBuffer(1, {50, 60}, {0, 0},
                           CursorBuffer::Shape{.width = 64, .height = 64, .pixels = twoPixels}, 128)
                  .buffer());
  seen = cursor.current();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->x, 49);
  EXPECT_EQ(seen->serial, serial);
  EXPECT_EQ(seen->width, 2);
}

TEST(BufferCursor, AHiddenCursorIsNotDrawnUntilAShapeComesAgain) {
  BufferCursor cursor;
  cursor.note(CursorBuffer(1, {3, 3}, {0, 0}, CursorBuffer::Shape{.pixels = twoPixels}).buffer());
  ASSERT_TRUE(cursor.current());
  cursor.note(CursorBuffer(1, {3, 3}, {0, 0}, CursorBuffer::Shape{.pixels = {}, .visible = false})
                  .buffer());
  EXPECT_FALSE(cursor.current()) << "an invisible cursor";
  cursor.note(CursorBuffer(1, {8, 9}, {0, 0}).buffer());
  EXPECT_FALSE(cursor.current()) << "moving does not show it";

  CursorBuffer shown(1, {8, 9}, {0, 0},
                     CursorBuffer::Shape{.format = SPA_VIDEO_FORMAT_BGRA, .pixels = twoPixels});
  cursor.note(shown.buffer());
  const auto seen = cursor.current();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->x, 8);
  EXPECT_EQ((*seen->pixels)[0], 0x80302010U) << "B, G, R, A read as such";
}

} // namespace
} // namespace Platform::Linux::PipeWire
