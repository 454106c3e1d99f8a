#pragma once

// The camera's picture: an output stream announced as a video source,
// offering one format, that sends a frame every frame period.

#include "CameraOptions.h"
#include "FramePainter.h"
#include "PipeWireTool.h"

#include <spa/buffer/meta.h>

#include <cstdint>
#include <functional>

namespace VirtualCamera {

class VideoStream {
public:
  // `onState` hears every state the stream reaches; the stream stays
  // silent with `options.frames` false.
  VideoStream(pw_core* core, pw_loop* loop, const Options& options,
              const DemoWindow::Flashes& flashes, std::function<void(pw_stream_state)> onState);
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

private:
  // With a sound of its own the picture follows the driver of the camera's
  // group, as the sound does: driving, it would pace the sound at the frame
  // rate.
  bool drives() const { return !options_.audio; }
  void stateChanged(pw_stream_state state);
  void formatChanged();
  void tick();
  void process();
  void writeCursor(spa_buffer& buffer) const;

  // With --cursor: a 16-pixel opaque red square, its hotspot 2 pixels in,
  // the pointer from (20, 30) moving right.
  static constexpr std::uint32_t cursorSide = 16;
  static constexpr std::int32_t cursorHotspot = 2;
  static constexpr std::int32_t cursorX = 20;
  static constexpr std::int32_t cursorY = 30;
  static constexpr std::uint32_t cursorMetaSize =
      sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + cursorSide * cursorSide * 4;

  const Options& options_;
  const DemoWindow::Flashes& flashes_;
  std::function<void(pw_stream_state)> onState_;
  FramePainter painter_;
  pw_loop* loop_;
  spa_source* timer_ = nullptr;
  PipeWireTool::Stream stream_;
  spa_hook listener_{};
  DemoWindow::Clock::duration period_;
  DemoWindow::Clock::time_point nextFrame_;
  std::uint64_t frame_ = 0;
};

} // namespace VirtualCamera
