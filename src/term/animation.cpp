#include "term/animation.hpp"

#include <algorithm>

#include "platform/cleanup.hpp"
#include "term/cells.hpp"

namespace kestro::term {

namespace {
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";

std::string WithLineEnd(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}
}  // namespace

AnimationClock& AnimationClock::Steady() {
  struct SteadyClock : AnimationClock {
    time_point Now() override { return std::chrono::steady_clock::now(); }
    void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, time_point deadline) override {
      cv.wait_until(lk, deadline);
    }
  };
  static SteadyClock steady;
  return steady;
}

Animation::Animation(IO& io, std::string suffix, std::chrono::milliseconds delay, Style style, AnimationClock* clock)
    : io_(io),
      animate_(io.SupportsEscapes()),
      delay_(delay),
      clock_(clock ? *clock : AnimationClock::Steady()),
      style_(std::move(style)),
      suffix_(std::move(suffix)),
      screen_(std::make_shared<Screen>()) {
  screen_->io = &io;
}

Animation::~Animation() { Stop(); }

// The rows a line of the given cells takes on a terminal of the given width.
// Lines are drawn narrower than the terminal, so this is one row unless the
// window has shrunk since and the terminal has rewrapped the line (as tmux,
// VTE and most others do).
static size_t RowsOf(size_t cells, int columns) {
  if (columns <= 0 || cells == 0) return 1;
  size_t w = static_cast<size_t>(columns);
  return (cells + w - 1) / w;
}

std::string Animation::eraseCode(const Screen& s, int columns) {
  if (s.lineCells.empty()) return "";
  size_t up = 0;
  for (size_t i = 0; i < s.lineCells.size(); ++i) {
    size_t rows = RowsOf(s.lineCells[i], columns);
    // The cursor stands on the last row of the last line.
    up += i + 1 < s.lineCells.size() ? rows : rows - 1;
  }
  // Line by line rather than "erase below": tmux (scroll-on-clear) moves a
  // screen that is erased from its first cell into the scrollback.
  std::string code = "\r\x1b[2K";
  for (size_t i = 0; i < up; ++i) code += "\x1b[1A\x1b[2K";
  return code;
}

void Animation::eraseLocked(Screen& s) {
  if (s.lineCells.empty()) return;
  s.io->Out() << eraseCode(s, s.io->Columns());
  s.lineCells.clear();
  s.io->NoteErased();
}

void Animation::draw(size_t frame, int columns) {
  std::string text = style_.frame(io_, frame) + suffix_;
  // One cell short of the width: a line that fills the last column leaves
  // some terminals waiting to wrap and others wrapped already.
  size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::string shown;
  std::vector<size_t> cells;
  size_t from = 0;
  while (true) {
    size_t lf = text.find('\n', from);
    std::string_view line =
        std::string_view(text).substr(from, lf == std::string::npos ? std::string::npos : lf - from);
    size_t n = 0;
    shown += room > 0 ? CutToCells(line, room, n) : std::string(line);
    if (room == 0) n = TextCells(line);
    cells.push_back(n);
    if (lf == std::string::npos) break;
    shown += '\n';
    from = lf + 1;
  }
  std::lock_guard<std::recursive_mutex> out(io_.OutMutex());
  if (screen_->closed) return;
  io_.Out() << eraseCode(*screen_, columns) << shown << std::flush;
  screen_->lineCells = std::move(cells);
  io_.NoteOutput(shown);
}

void Animation::Start() {
  std::lock_guard<std::mutex> ctl(ctlMu_);
  std::unique_lock<std::mutex> lk(mu_);
  if (active_) return;
  active_ = true;
  stopping_ = false;
  if (!animate_) {
    if (style_.plainFollowsSuffix) {
      printPlainSuffixLocked();
    } else if (!suffix_.empty()) {
      // One plain line, so the next output does not run on after it.
      io_.Print(WithLineEnd(suffix_));
    }
    return;
  }
  lk.unlock();
  {
    std::lock_guard<std::recursive_mutex> out(io_.OutMutex());
    if (screen_->closed) return;
    io_.Out() << kHideCursor << std::flush;
    screen_->cursorHidden = true;
  }
  // However the process ends from here on, the terminal gets its cursor back
  // and loses the half-drawn frame.
  cleanupID_ = platform::AddCleanup([screen = screen_] {
    std::lock_guard<std::recursive_mutex> out(screen->io->OutMutex());
    if (screen->closed) return;
    screen->closed = true;
    eraseLocked(*screen);
    if (screen->cursorHidden) screen->io->Out() << kShowCursor;
    screen->io->Out() << std::flush;
    screen->cursorHidden = false;
  });
  thread_ = std::thread(&Animation::run, this);
}

void Animation::run() {
  // How soon a resized window gets a frame of its new width, whatever the
  // pace of the frames.
  constexpr std::chrono::milliseconds kResizeCheck{100};
  size_t frame = 0;
  size_t shownFrame = 0;
  int drawnColumns = -1;
  auto next = clock_.Now();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    int columns = io_.Columns();
    if (clock_.Now() >= next) {
      draw(frame, columns);
      shownFrame = frame++;
      next = clock_.Now() + delay_;
      drawnColumns = columns;
    } else if (columns != drawnColumns) {
      draw(shownFrame, columns);
      drawnColumns = columns;
    }
    auto until = std::min<AnimationClock::time_point>(next, clock_.Now() + kResizeCheck);
    if (!stopping_ && until > clock_.Now()) clock_.WaitUntil(lk, cv_, until);
  }
}

void Animation::Stop() {
  std::lock_guard<std::mutex> ctl(ctlMu_);
  std::string final;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!active_) return;
    active_ = false;
    stopping_ = true;
    final.swap(finalMSG_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!animate_) {
    if (!final.empty()) io_.Print(final);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> out(io_.OutMutex());
    if (!screen_->closed) {
      eraseLocked(*screen_);
      if (screen_->cursorHidden) io_.Out() << kShowCursor;
      io_.Out() << final << std::flush;
      io_.NoteOutput(final);
      screen_->cursorHidden = false;
    }
  }
  platform::RemoveCleanup(cleanupID_);
  cleanupID_ = 0;
}

void Animation::printPlainSuffixLocked() {
  if (suffix_.empty() || suffix_ == lastPlain_) return;
  io_.Print(WithLineEnd(suffix_));
  lastPlain_ = suffix_;
}

void Animation::SetSuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lk(mu_);
  suffix_ = suffix;
  if (active_ && !animate_ && style_.plainFollowsSuffix) printPlainSuffixLocked();
}

std::string Animation::Suffix() const {
  std::lock_guard<std::mutex> lk(mu_);
  return suffix_;
}

void Animation::SetFinalMSG(const std::string& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  finalMSG_ = msg;
}

std::string Animation::FinalMSG() const {
  std::lock_guard<std::mutex> lk(mu_);
  return finalMSG_;
}

bool Animation::Active() const {
  std::lock_guard<std::mutex> lk(mu_);
  return active_;
}

}  // namespace kestro::term
