#include "term/progress.hpp"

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

Progress::Progress(IO& io, std::string suffix, std::chrono::milliseconds delay)
    : io_(io), animate_(io.IsStdoutTTY()), delay_(delay), suffix_(std::move(suffix)),
      screen_(std::make_shared<Screen>()) {
  screen_->io = &io;
}

Progress::~Progress() { Stop(); }

// Moves the cursor back to where the last frame began and clears what it
// drew; a suffix may end in line feeds, so a frame can span several lines.
std::string Progress::eraseCode(const Screen& s) {
  if (s.linesDrawn < 0) return "";
  std::string code = "\r\x1b[K";
  for (int i = 0; i < s.linesDrawn; ++i) code += "\x1b[1A\x1b[2K";
  return code;
}

void Progress::Start() {
  std::lock_guard<std::mutex> ctl(ctlMu_);
  std::unique_lock<std::mutex> lk(mu_);
  if (active_) return;
  active_ = true;
  stopping_ = false;
  if (!animate_) {
    // One plain line, so the next output does not run on after it.
    if (!suffix_.empty()) io_.Print(WithLineEnd(suffix_));
    return;
  }
  lk.unlock();
  {
    std::lock_guard<std::recursive_mutex> out(io_.OutMutex());
    if (screen_->closed) return;
    io_.Out() << kHideCursor << std::flush;
    screen_->cursorHidden = true;
  }
  // However the process ends from here on, the terminal gets its cursor back.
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
  thread_ = std::thread(&Progress::run, this);
}

void Progress::run() {
  size_t frame = 0;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    std::string text = std::string(kFrames[frame % kFrames.size()]) + suffix_;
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

void Progress::Stop() {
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

void Progress::SetSuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lk(mu_);
  suffix_ = suffix;
}

void Progress::SetFinalMSG(const std::string& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  finalMSG_ = msg;
}

bool Progress::Active() const {
  std::lock_guard<std::mutex> lk(mu_);
  return active_;
}

}  // namespace kestro::term
