#include "term/spinner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/cleanup.hpp"
#include "step_clock.hpp"

using namespace std::chrono_literals;
using kestro::term::IO;
using kestro::term::Spinner;
using kestro::test_support::StepClock;

namespace {

struct Streams {
  std::istringstream in;
  std::ostringstream out, err;
  IO io;
  explicit Streams(bool tty) : io(in, out, err, tty, tty, tty) {}
  std::string Out() {
    std::lock_guard<std::recursive_mutex> lk(io.OutMutex());
    return out.str();
  }
};

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

class SpinnerTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("NO_COLOR"); }
};

TEST_F(SpinnerTest, TerminalDrawsFramesInOrderInWhiteWithSuffix) {
  Streams s(true);
  StepClock clock;
  Spinner sp(s.io, " working...", Spinner::kDefaultDelay, &clock);
  sp.Start();
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(Count(s.Out(), " working..."), 1u) << "one frame at the start";
  ASSERT_TRUE(clock.Advance(99ms));
  EXPECT_EQ(Count(s.Out(), " working..."), 1u) << "no frame before its time";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.Advance(i == 0 ? 1ms : 100ms));
  EXPECT_EQ(Count(s.Out(), " working..."), 4u) << "one frame every 100 ms";
  sp.Stop();
  std::string out = s.Out();
  // Hidden first, shown last.
  ASSERT_EQ(out.rfind("\x1b[?25l", 0), 0u) << out;
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25h");
  // The first four frames, in the set's order, each white and followed by the suffix.
  size_t at = 0;
  for (const char* f : Spinner::kFrames) {
    std::string drawn = std::string("\x1b[37m") + f + "\x1b[0m working...";
    size_t next = out.find(drawn, at);
    ASSERT_NE(next, std::string::npos) << "frame " << f << " missing after " << at << " in " << out;
    at = next + drawn.size();
  }
}

TEST_F(SpinnerTest, SuffixChangesWhileSpinningAndFinalMessageComesOnceAfterErase) {
  Streams s(true);
  StepClock clock;
  Spinner sp(s.io, "", Spinner::kDefaultDelay, &clock);
  sp.Start();
  sp.SetSuffix(" first\n");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(clock.Advance(100ms));
  sp.SetSuffix(" second\n");
  EXPECT_EQ(sp.Suffix(), " second\n");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(clock.Advance(100ms));
  sp.SetFinalMSG("done.\n");
  sp.Stop();
  sp.Stop();  // a second stop prints nothing more
  std::string out = s.Out();
  EXPECT_NE(out.find(" first\n"), std::string::npos);
  EXPECT_NE(out.find(" second\n"), std::string::npos);
  // A suffix with a line feed is erased over both rows before the next
  // frame.
  EXPECT_NE(out.find("\r\x1b[2K\x1b[1A\x1b[2K"), std::string::npos);
  EXPECT_EQ(Count(out, "done.\n"), 1u);
  std::string tail = "\r\x1b[2K\x1b[1A\x1b[2K\x1b[?25hdone.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(SpinnerTest, NoColorLeavesTheFramePlain) {
  setenv("NO_COLOR", "1", 1);
  Streams s(true);
  StepClock clock;
  Spinner sp(s.io, " x", Spinner::kDefaultDelay, &clock);
  sp.Start();
  ASSERT_TRUE(clock.Settle());
  sp.Stop();
  std::string out = s.Out();
  EXPECT_NE(out.find(std::string(Spinner::kFrames[0]) + " x"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[37m"), std::string::npos);
  unsetenv("NO_COLOR");
}

TEST_F(SpinnerTest, RestartErasesAndDrawsAgainWithTheSameSuffix) {
  Streams s(true);
  StepClock clock;
  Spinner sp(s.io, " again\n", Spinner::kDefaultDelay, &clock);
  sp.Start();
  ASSERT_TRUE(clock.Settle());
  sp.Restart();
  EXPECT_TRUE(sp.Active());
  ASSERT_TRUE(clock.Settle());
  sp.Stop();
  EXPECT_FALSE(sp.Active());
  std::string out = s.Out();
  EXPECT_EQ(Count(out, "\x1b[?25l"), 2u);
  EXPECT_EQ(Count(out, "\x1b[?25h"), 2u);
  EXPECT_GE(Count(out, " again\n"), 2u);
}

TEST_F(SpinnerTest, PipePrintsEachNewSuffixOnceAndTheFinalMessageWithoutEscapes) {
  Streams s(false);
  Spinner sp(s.io);
  sp.Start();                    // empty suffix: nothing
  sp.SetSuffix("Validating\n");  // printed
  sp.Restart();                  // same suffix: not again
  sp.SetSuffix("Validating\n");  // same: not again
  sp.SetSuffix("Installing");    // new, given a line end
  sp.Stop();
  sp.SetSuffix("Validating\n");  // changed while stopped: printed on the next start
  sp.Start();
  sp.SetFinalMSG("ok\n");
  sp.Stop();
  EXPECT_EQ(s.Out(), "Validating\nInstalling\nValidating\nok\n");
}

TEST_F(SpinnerTest, ExitCleanupShowsTheCursorAndEndsDrawing) {
  Streams s(true);
  StepClock clock;
  auto sp = std::make_unique<Spinner>(s.io, " busy", Spinner::kDefaultDelay, &clock);
  sp->Start();
  ASSERT_TRUE(clock.Advance(100ms));
  kestro::platform::RunCleanups();          // what the process's exit path does on a signal
  kestro::platform::ReopenAfterCleanups();  // this process goes on
  std::string atExit = s.Out();
  ASSERT_GE(atExit.size(), 6u);
  EXPECT_EQ(atExit.substr(atExit.size() - 6), "\x1b[?25h");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.Advance(100ms));
  EXPECT_EQ(s.Out(), atExit);  // no frame after the clean-up
  sp.reset();                  // stopping afterwards writes nothing either
  EXPECT_EQ(s.Out(), atExit);
}

TEST_F(SpinnerTest, LinesAreCutToTheWidthAndAResizeRedrawsAtOnce) {
  Streams s(true);
  s.io.SetColumns(40);
  StepClock clock;
  Spinner sp(s.io, std::string(30, 'x') + "\n" + std::string(50, 'y') + "\n", std::chrono::milliseconds(5000), &clock);
  sp.Start();
  ASSERT_TRUE(clock.Settle());
  {
    std::string out = s.Out();
    // Each line one cell short of the width at most; the long one cut.
    EXPECT_NE(out.find(std::string(30, 'x') + "\n" + std::string(38, 'y') + "\u2026\n"), std::string::npos) << out;
  }
  // The window narrows: the next frame comes within a tenth of a second,
  // although the pace of the frames is five seconds, and erases the rows
  // the terminal has rewrapped the old frame into (31 cells on 10 columns:
  // 4 rows, 39 cells: 4 rows).
  s.io.SetColumns(10);
  ASSERT_TRUE(clock.Advance(100ms));
  std::string out = s.Out();
  std::string up;
  for (int i = 0; i < 8; ++i) up += "\x1b[1A\x1b[2K";
  size_t erase = out.find("\r\x1b[2K" + up + "\x1b[37m");
  ASSERT_NE(erase, std::string::npos) << out;
  EXPECT_NE(out.find(std::string(7, 'x') + "\u2026\x1b[0m\n" + std::string(8, 'y') + "\u2026\n", erase),
            std::string::npos)
      << out.substr(erase);
  sp.Stop();
  // Its own frame of two one-row lines, cursor below them.
  std::string tail = "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K\x1b[?25h";
  std::string all = s.Out();
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
}

TEST_F(SpinnerTest, ATerminalWithoutEscapesGetsPlainLines) {
  Streams s(true);
  s.io.SetSupportsEscapes(false);
  Spinner sp(s.io, "Validating\n");
  sp.Start();
  sp.SetFinalMSG("ok\n");
  sp.Stop();
  EXPECT_EQ(s.Out(), "Validating\nok\n");
}

TEST_F(SpinnerTest, StoppedSpinnerLeavesNoCleanupBehind) {
  Streams s(true);
  {
    StepClock clock;
    Spinner sp(s.io, " a", Spinner::kDefaultDelay, &clock);
    sp.Start();
    ASSERT_TRUE(clock.Settle());
  }  // the destructor stops it
  std::string before = s.Out();
  kestro::platform::RunCleanups();
  kestro::platform::ReopenAfterCleanups();  // this process goes on
  EXPECT_EQ(s.Out(), before);
}

}  // namespace
