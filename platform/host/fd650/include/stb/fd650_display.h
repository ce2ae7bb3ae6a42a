// What the FD650 stand-in's display lights for a frame, and a picture of it
// in text: each digit as a seven-segment figure three rows high.
//
// The stand-in decodes a frame as the panel's driver does:
// - bytes 0 to 3 all 0x01: a four-digit text in bytes 4 to 7; otherwise
//   eight digits, bytes 0 to 7;
// - a byte's low seven bits are its character, lit with the segments the
//   library's character table (BCD_decode_tab) gives it; any other
//   character (a zero byte, a space, a letter the table lacks) lights none;
// - bit 7 lights the digit's dot; on the four-digit display the second
//   digit's dot is the clock's colon, between the second and third digits.
#pragma once

#include <stb/fd650.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stb::fd650 {

// Segment bits: a (top), b (upper right), c (lower right), d (bottom),
// e (lower left), f (upper left), g (middle), and the dot.
inline constexpr uint8_t kSegmentA = 1u << 0;
inline constexpr uint8_t kSegmentB = 1u << 1;
inline constexpr uint8_t kSegmentC = 1u << 2;
inline constexpr uint8_t kSegmentD = 1u << 3;
inline constexpr uint8_t kSegmentE = 1u << 4;
inline constexpr uint8_t kSegmentF = 1u << 5;
inline constexpr uint8_t kSegmentG = 1u << 6;
inline constexpr uint8_t kSegmentDot = 1u << 7;

// The characters the display can show and their segments: the same 22
// entries, in the same order, as the library's exported BCD_decode_tab.
inline constexpr uint8_t kCharacterSegments[22][2] = {
    {'0', 0x3F}, {'1', 0x06}, {'2', 0x5B}, {'3', 0x4F}, {'4', 0x66}, {'5', 0x6D},
    {'6', 0x7D}, {'7', 0x07}, {'8', 0x7F}, {'9', 0x6F}, {'a', 0x77}, {'A', 0x77},
    {'b', 0x7C}, {'B', 0x7C}, {'c', 0x58}, {'C', 0x39}, {'d', 0x5E}, {'D', 0x5E},
    {'e', 0x79}, {'E', 0x79}, {'f', 0x71}, {'F', 0x71},
};

// What one frame lights.
struct Lit {
  std::size_t digits = 0;              // 4 or 8
  std::array<uint8_t, 8> segments{};   // per digit, kSegment* bits (the dot included)
  bool colon = false;                  // the four-digit display's colon
};

// The segments of a frame byte (its character's, and the dot of bit 7).
uint8_t segments_of(uint8_t byte);
Lit decode(const Frame& frame);

// Three rows of text: per digit three columns ("_" and "|" strokes) and one
// for its dot ("."), or for the colon (":") after the second of four digits.
using Picture = std::array<std::string, 3>;
Picture draw(const Lit& lit);
inline Picture draw(const Frame& frame) { return draw(decode(frame)); }

}  // namespace stb::fd650
