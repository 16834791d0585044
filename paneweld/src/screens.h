// Monitors: wl_output and xdg-output facts, display selection, screen records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "output_transform.h"
#include "wayland.h"

struct wl_output;

namespace paneweld {

// What one enumeration learnt of a monitor; refers to no Wayland object. Names are
// repaired to UTF-8 as they arrive.
struct OutputInfo {
  uint32_t global_name = 0;
  std::optional<std::string> name;
  std::optional<int32_t> logical_x;
  std::optional<int32_t> logical_y;
  std::optional<int32_t> logical_width;
  std::optional<int32_t> logical_height;
  std::optional<int32_t> mode_width;
  std::optional<int32_t> mode_height;
  std::optional<int32_t> refresh_mhz;  // never negative
  int32_t scale = 1;
  // How the display shows the output's frames and modes; it stays out of the records.
  OutputTransform transform = OutputTransform::Normal;
};

struct OutputEntry {
  wl_output* output = nullptr;  // bound by the enumeration that made the entry
  OutputInfo info;
};

// Binds every advertised output (and xdg-output) on a fresh queue; two roundtrips.
Result<std::vector<OutputEntry>> enumerate_outputs(WaylandSession& session);
// The first output at logical (0, 0), else the first one. `entries` is not empty.
size_t primary_output_index(const std::vector<OutputEntry>& entries);
Result<OutputEntry> select_display(const std::vector<OutputEntry>& entries,
                                   const std::optional<std::string>& display);
ScreenInfo screen_info_from_output(const OutputInfo& output, bool is_primary);
Result<std::vector<ScreenInfo>> list_screens(WaylandSession& session);

}  // namespace paneweld
