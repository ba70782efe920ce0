#include "term/spinner.hpp"

#include <algorithm>

#include "helpers/helpers.hpp"

namespace kestro::term {

namespace {
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";
}  // namespace

Spinner::Spinner(IO& io, std::string suffix, std::chrono::milliseconds delay)
    : io_(io), animate_(io.IsStdoutTTY()), delay_(delay), suffix_(std::move(suffix)),
      screen_(std::make_shared<Screen>()) {
  screen_->io = &io;
}

Spinner::~Spinner() { Stop(); }

// Moves the cursor back to where the last frame began and clears what it
// drew; a suffix may end in (or hold) line feeds, so the frame can span
// several lines.
std::string Spinner::eraseCode(const Screen& s) {
  if (s.linesDrawn < 0) return "";
  std::string code = "\r\x1b[K";
  for (int i = 0; i < s.linesDrawn; ++i) code += "\x1b[1A\x1b[2K";
  return code;
}

void Spinner::Start() {
  std::lock_guard<std::mutex> ctl(ctlMu_);
  std::unique_lock<std::mutex> lk(mu_);
  if (active_) return;
  active_ = true;
  stopping_ = false;
  if (!animate_) {
    printPlainSuffixLocked();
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
  thread_ = std::thread(&Spinner::run, this);
}

void Spinner::run() {
  size_t frame = 0;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    std::string text = White(io_, kFrames[frame % kFrames.size()]) + suffix_;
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

void Spinner::Stop() {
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

void Spinner::Restart() {
  Stop();
  Start();
}

void Spinner::printPlainSuffixLocked() {
  if (suffix_.empty() || suffix_ == lastPlain_) return;
  std::string text = suffix_;
  if (text.back() != '\n') text += '\n';
  io_.Print(text);
  lastPlain_ = suffix_;
}

void Spinner::SetSuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lk(mu_);
  suffix_ = suffix;
  if (active_ && !animate_) printPlainSuffixLocked();
}

std::string Spinner::Suffix() const {
  std::lock_guard<std::mutex> lk(mu_);
  return suffix_;
}

void Spinner::SetFinalMSG(const std::string& msg) {
  std::lock_guard<std::mutex> lk(mu_);
  finalMSG_ = msg;
}

std::string Spinner::FinalMSG() const {
  std::lock_guard<std::mutex> lk(mu_);
  return finalMSG_;
}

bool Spinner::Active() const {
  std::lock_guard<std::mutex> lk(mu_);
  return active_;
}

}  // namespace kestro::term
