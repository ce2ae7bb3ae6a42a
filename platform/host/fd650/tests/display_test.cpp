// The stand-in's display: the segments a frame lights, and their picture.
#include <stb/fd650_display.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using stb::fd650::Frame;
using stb::fd650::Lit;
using stb::fd650::Picture;

struct Case {
  const char* name;
  Frame frame;
  Picture picture;
};

const Case kCases[] = {
    {"8888",
     {0x01, 0x01, 0x01, 0x01, '8', '8', '8', '8'},
     {" _   _   _   _  ",
      "|_| |_| |_| |_| ",
      "|_| |_| |_| |_| "}},
    {"1905",
     {0x01, 0x01, 0x01, 0x01, '1', '9', '0', '5'},
     {"     _   _   _  ",
      "  | |_| | | |_  ",
      "  |  _| |_|  _| "}},
    // Eight digits: the second one's dot is a dot, no colon.
    {"12.345678",
     {'1', '2' | 0x80, '3', '4', '5', '6', '7', '8'},
     {"     _   _       _   _   _   _  ",
      "  |  _|  _| |_| |_  |_    | |_| ",
      "  | |_ . _|   |  _| |_|   | |_| "}},
    // Four digits: the second one's dot is the clock's colon.
    {"12:34",
     {0x01, 0x01, 0x01, 0x01, '1', '2' | 0x80, '3', '4'},
     {"     _   _      ",
      "  |  _|: _| |_| ",
      "  | |_   _|   | "}},
    // The empty text: the bytes it does not reach light nothing.
    {"blank", {0x01, 0x01, 0x01, 0x01, 0, 0, 0, 0}, {std::string(16, ' '), std::string(16, ' '), std::string(16, ' ')}},
    // Characters without a pattern light nothing; small c and capital C differ.
    {"H-cC",
     {0x01, 0x01, 0x01, 0x01, 'H', '-', 'c', 'C'},
     {"             _  ",
      "         _  |   ",
      "        |_  |_  "}},
};

TEST(display, FramesAreDrawnWithTheSegmentsTheyLight) {
  for (const Case& c : kCases) {
    const Picture got = stb::fd650::draw(c.frame);
    for (std::size_t row = 0; row < got.size(); ++row) {
      EXPECT_EQ(c.picture[row], got[row]) << c.name << ", row " << row;
    }
  }
}

// Each segment bit becomes its own stroke, at its own place in the digit.
TEST(display, EachSegmentBitIsItsStroke) {
  struct Stroke {
    uint8_t bit;
    std::size_t row, column;
    char mark;
  };
  const Stroke kStrokes[] = {
      {stb::fd650::kSegmentA, 0, 1, '_'}, {stb::fd650::kSegmentB, 1, 2, '|'},
      {stb::fd650::kSegmentC, 2, 2, '|'}, {stb::fd650::kSegmentD, 2, 1, '_'},
      {stb::fd650::kSegmentE, 2, 0, '|'}, {stb::fd650::kSegmentF, 1, 0, '|'},
      {stb::fd650::kSegmentG, 1, 1, '_'}, {stb::fd650::kSegmentDot, 2, 3, '.'},
  };
  for (const Stroke& s : kStrokes) {
    Lit lit;
    lit.digits = 1;
    lit.segments[0] = s.bit;
    const Picture got = stb::fd650::draw(lit);
    for (std::size_t row = 0; row < got.size(); ++row) {
      ASSERT_EQ(4u, got[row].size());
      for (std::size_t column = 0; column < 4; ++column) {
        const char expected = row == s.row && column == s.column ? s.mark : ' ';
        EXPECT_EQ(expected, got[row][column]) << "bit " << int{s.bit} << " at row " << row << ", column " << column;
      }
    }
  }
}

// The letters the display knows are the table's, whatever the dot bit.
TEST(display, CharactersLightTheTablesPattern) {
  EXPECT_EQ(0x7F, stb::fd650::segments_of('8'));
  EXPECT_EQ(0x58, stb::fd650::segments_of('c'));
  EXPECT_EQ(0x39, stb::fd650::segments_of('C'));
  EXPECT_EQ(0x80 | 0x06, stb::fd650::segments_of('1' | 0x80));
  EXPECT_EQ(0, stb::fd650::segments_of('H'));
  EXPECT_EQ(0, stb::fd650::segments_of(0));
  EXPECT_EQ(8u, stb::fd650::decode({'1', '2', '3', '4', '5', '6', '7', '8'}).digits);
  EXPECT_EQ(4u, stb::fd650::decode({1, 1, 1, 1, '1', '2', '3', '4'}).digits);
}

}  // namespace
