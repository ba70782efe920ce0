#include "term/animation.hpp"

#include <algorithm>

#include "helpers/helpers.hpp"

namespace kestro::term {

namespace {
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";

std::string WithLineEnd(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}
}  // namespace

Animation::Animation(IO& io, std::string suffix, std::chrono::milliseconds delay, Style style)
    : io_(io), animate_(io.IsStdoutTTY()), delay_(delay), style_(std::move(style)), suffix_(std::move(suffix)),
      screen_(std::make_shared<Screen>()) {
  screen_->io = &io;
}

Animation::~Animation() { Stop(); }

// Moves the cursor back to where the last frame began and clears what it
// drew; a suffix may end in (or hold) line feeds, so the frame can span
// several lines.
std::string Animation::eraseCode(const Screen& s) {
  if (s.linesDrawn < 0) return "";
  std::string code = "\r\x1b[K";
  for (int i = 0; i < s.linesDrawn; ++i) code += "\x1b[1A\x1b[2K";
  return code;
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
  cleanupID_ = helpers::AddCleanup([screen = screen_] {
    std::lock_guard<std::recursive_mutex> out(screen->io->OutMutex());
    if (screen->closed) return;
    screen->closed = true;
    screen->io->Out() << eraseCode(*screen);
    if (screen->cursorHidden) screen->io->Out() << kShowCursor;
    screen->io->Out() << std::flush;
    screen->linesDrawn = -1;
    screen->cursorHidden = false;
  });
  thread_ = std::thread(&Animation::run, this);
}

void Animation::run() {
  size_t frame = 0;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    std::string text = style_.frame(io_, frame) + suffix_;
    {
      std::lock_guard<std::recursive_mutex> out(io_.OutMutex());
      if (!screen_->closed) {
        io_.Out() << eraseCode(*screen_) << text << std::flush;
        screen_->linesDrawn = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      }
    }
    ++frame;
    cv_.wait_for(lk, delay_, [this] { return stopping_; });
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
      io_.Out() << eraseCode(*screen_);
      if (screen_->cursorHidden) io_.Out() << kShowCursor;
      io_.Out() << final << std::flush;
      screen_->linesDrawn = -1;
      screen_->cursorHidden = false;
    }
  }
  helpers::RemoveCleanup(cleanupID_);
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
