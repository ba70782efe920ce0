// Display cells of terminal text, and lines cut to a width.
#include "term/cells.hpp"

#include <gtest/gtest.h>

using namespace kestro::term;

TEST(Cells, CodePointsTakeZeroOneOrTwoCells) {
  struct Case {
    char32_t cp;
    int cells;
  };
  // Combining marks, the joiner and the variation selector add nothing to the width. Neighbouring
  // symbols can differ: U+2713 takes one cell, U+2705 two.
  for (const Case& c : {Case{U'a', 1}, Case{U'\u25F0', 1}, Case{U'\u2588', 1}, Case{U'\u2713', 1}, Case{U'\u2613', 1},
                        Case{U'\u2026', 1}, Case{U'\u0301', 0}, Case{U'\u200D', 0}, Case{U'\uFE0F', 0},
                        Case{U'\u754C', 2}, Case{U'\uAC00', 2}, Case{U'\uFF21', 2}, Case{U'\U0001F534', 2},
                        Case{U'\U0001F38A', 2}, Case{U'\u2705', 2}, Case{U'\n', 0}}) {
    EXPECT_EQ(CodePointCells(c.cp), c.cells) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Cells, TextSkipsEscapeSequencesAndCountsStrayBytesOnce) {
  EXPECT_EQ(TextCells(""), 0u);
  // One cell for the symbol, one for the blank and ten for the word; the colour sequences count
  // for nothing.
  EXPECT_EQ(TextCells("\x1b[37m\u25F0\x1b[0m Installing"), 12u);
  EXPECT_EQ(TextCells("\u754C\u754C ok"), 7u);
  EXPECT_EQ(TextCells("e\u0301"), 1u);
  EXPECT_EQ(TextCells("a\xff"
                      "b"),
            3u);
  EXPECT_EQ(TextCells("\xe2\x96"), 2u);  // a cut-off sequence
}

TEST(Cells, CutKeepsEscapesWholeAndEndsInAnEllipsisAndAReset) {
  size_t cells = 0;
  EXPECT_EQ(CutToCells("short", 10, cells), "short");
  EXPECT_EQ(cells, 5u);
  // A text that fills the width exactly is not cut and gets no ellipsis.
  EXPECT_EQ(CutToCells("exactly-10", 10, cells), "exactly-10");
  // Symbol, blank, "h" and "e" take four cells and the ellipsis the fifth.
  EXPECT_EQ(CutToCells("\x1b[37m\u25F0\x1b[0m hello world", 5, cells), "\x1b[37m\u25F0\x1b[0m he\u2026\x1b[0m");
  EXPECT_EQ(cells, 5u);
  // A wide character that does not fit is left out whole.
  EXPECT_EQ(CutToCells("ab\u754C"
                       "cd",
                       4, cells),
            "ab\u2026");
  // The wide character would bring "ab" to four cells and leave no room for the ellipsis, so one
  // cell stays unused. With no escapes in the text, no reset is added.
  EXPECT_EQ(cells, 3u);
  EXPECT_EQ(CutToCells("abc", 0, cells), "");
  EXPECT_EQ(cells, 0u);
  // Every cut of a long line fits its width, whatever the width.
  std::string line = "\x1b[37m\u25F1\x1b[0mPlanning 3 deployments for `@velakestro/\u754C\u754C-cluster@1.2.3`:";
  for (size_t w = 1; w < 80; ++w) {
    std::string cut = CutToCells(line, w, cells);
    EXPECT_LE(cells, w);
    // The reported count must match a fresh measurement of the cut text.
    EXPECT_EQ(TextCells(cut), cells) << w;
  }
}
