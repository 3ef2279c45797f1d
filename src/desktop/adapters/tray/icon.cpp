/*
 * Computes the icon pixel by pixel without any drawing library. Each pixel centre is measured
 * against the tile and three shapes, and each distance becomes a coverage from 0 to 1, which
 * smooths the edges. The shapes' coverages blend their colours over the tile's colour one after
 * another, while the tile's own coverage becomes the alpha.
 */
#include "desktop/adapters/tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace holvane_desktop::adapters::tray::icon {

namespace {

struct Rgb {
  float r, g, b;
};

constexpr Rgb kTile{20.0f, 24.0f, 22.0f};
constexpr Rgb kAmber{239.0f, 192.0f, 103.0f};
constexpr Rgb kPaleGreen{157.0f, 207.0f, 180.0f};
constexpr Rgb kTeal{58.0f, 163.0f, 140.0f};

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Signed distance to an axis-aligned box given its edge excesses (negative inside).
float box_distance(float ex, float ey) {
  // Outside a corner this is the straight line to it: excesses 3 and 4 give 5. Inside it is the
  // nearest edge: -2 and -1 give -1.
  return std::hypot(std::max(ex, 0.0f), std::max(ey, 0.0f)) + std::min(std::max(ex, ey), 0.0f);
}

float mix(float c, float t, float k) { return (t - c) * k + c; }

Rgb mix(Rgb c, Rgb t, float k) { return {mix(c.r, t.r, k), mix(c.g, t.g, k), mix(c.b, t.b, k)}; }

// Clamped before the cast, since converting a float outside the byte's range is undefined.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::min(std::max(std::round(v), 0.0f), 255.0f)); }

}  // namespace

std::vector<uint8_t> tray_icon_rgba(uint32_t size) {
  const float n = static_cast<float>(size);
  const float half = 0.5f * n;
  const float radius = 0.22f * n;
  // One grid unit in pixels: 1 at size 72, 0.5 at size 36.
  const float u = n / 72.0f;
  const float inset = half - radius;
  const float u11 = 11.0f * u, u15 = 15.0f * u, u21 = 21.0f * u, u25 = 25.0f * u, u36 = 36.0f * u;
  const float u42 = 42.0f * u, u44 = 44.0f * u, u47 = 47.0f * u, u57 = 57.0f * u;

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size) * size * 4);
  for (uint32_t row = 0; row < size; ++row) {
    const float py = static_cast<float>(row) + 0.5f;
    for (uint32_t col = 0; col < size; ++col) {
      const float px = static_cast<float>(col) + 0.5f;

      // Distances are taken from a box shrunk by the corner radius, so comparing them with the
      // radius below rounds the corners. At size 72 the radius is 15.84 and the inset 20.16.
      const float qx = std::fabs(px - half) - inset;
      const float qy = std::fabs(py - half) - inset;
      const float tile_sum = std::min(std::max(qx, qy), 0.0f) + std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
      // A centre right on the edge gets 0.5, one half a pixel inside gets 1 and one half a pixel
      // outside gets 0.
      const float cov_tile = clamp01((radius - tile_sum) + 0.5f);

      const float d_square = box_distance(std::max(u15 - px, px - u25), std::max(u11 - py, py - u21));
      const float d_bar = box_distance(std::max(u47 - px, px - u57), std::max(u11 - py, py - u42));
      const float e = std::hypot(px - u36, py - u44);
      // A ring between radii 11 and 21 around (36, 44) on the grid, cut off above y = 44 so that
      // only its lower half stays. The largest of the three distances is their intersection.
      const float d_band = std::max(std::max(e - u21, u11 - e), u44 - py);

      Rgb c = kTile;
      c = mix(c, kAmber, clamp01(0.5f - d_square));
      c = mix(c, kPaleGreen, clamp01(0.5f - d_bar));
      c = mix(c, kTeal, clamp01(0.5f - d_band));

      out.push_back(to_byte(c.r));
      out.push_back(to_byte(c.g));
      out.push_back(to_byte(c.b));
      out.push_back(to_byte(cov_tile * 255.0f));
    }
  }
  return out;
}

}  // namespace holvane_desktop::adapters::tray::icon
