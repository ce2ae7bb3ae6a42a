// The FD650 stand-in's display: see stb/fd650_display.h.
#include <stb/fd650_display.h>

namespace stb::fd650 {

// Splits off the dot before the lookup, so it survives a character the table lacks: 0xB1 is '1'
// (0x06) plus the dot, giving 0x86, while 0x80 gives the dot alone.
uint8_t segments_of(uint8_t byte) {
  const uint8_t character = byte & 0x7F;
  const uint8_t dot = (byte & 0x80) != 0 ? kSegmentDot : 0;
  for (const auto& entry : kCharacterSegments) {
    if (entry[0] == character) return static_cast<uint8_t>(entry[1] | dot);
  }
  return dot;
}

Lit decode(const Frame& frame) {
  Lit lit;
  const bool four = frame[0] == 1 && frame[1] == 1 && frame[2] == 1 && frame[3] == 1;
  const std::size_t first = four ? 4 : 0;
  lit.digits = frame.size() - first;
  for (std::size_t i = 0; i < lit.digits; ++i) lit.segments[i] = segments_of(frame[first + i]);
  // The dot's bit moves into the colon flag; left set, draw would show both marks. A second digit
  // of 0x86 becomes 0x06 with colon true.
  if (four && (lit.segments[1] & kSegmentDot) != 0) {
    lit.segments[1] = static_cast<uint8_t>(lit.segments[1] & ~kSegmentDot);
    lit.colon = true;
  }
  return lit;
}

Picture draw(const Lit& lit) {
  Picture rows;
  // Lit's fields are open to callers, so the second bound keeps a digits value above 8 from
  // reading past segments.
  for (std::size_t i = 0; i < lit.digits && i < lit.segments.size(); ++i) {
    const uint8_t s = lit.segments[i];
    auto on = [s](uint8_t bit, char stroke) { return (s & bit) != 0 ? stroke : ' '; };
    const bool colon_after = lit.colon && i == 1;
    rows[0] += {' ', on(kSegmentA, '_'), ' ', ' '};
    rows[1] += {on(kSegmentF, '|'), on(kSegmentG, '_'), on(kSegmentB, '|'), colon_after ? ':' : ' '};
    rows[2] += {on(kSegmentE, '|'), on(kSegmentD, '_'), on(kSegmentC, '|'), on(kSegmentDot, '.')};
  }
  return rows;
}

}  // namespace stb::fd650
