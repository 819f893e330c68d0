// The progress of `localbuild` on a terminal: one line on standard error,
// redrawn in place ("[12/50] cloning ze-auth, building ze-peer") and erased
// at the end. Only made when standard error is a terminal, so logs and pipes
// get exactly the lines they always got.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ze::builder {

class StatusLine {
 public:
  // Null unless standard error is a terminal.
  static std::unique_ptr<StatusLine> onTerminal();
  explicit StatusLine(int fd) : fd_(fd) {}
  ~StatusLine() { erase(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Replaces the text; drawn at once unless the line is hidden.
  void show(std::string text);
  // Erases the line, so other output can be written, until resume().
  void hide();
  void resume();
  // Erases the line for good.
  void erase();

 private:
  void draw();
  void clear();

  int fd_;
  std::mutex mutex_;
  std::string text_;
  bool hidden_ = false;
  bool drawn_ = false;
  bool erased_ = false;
};

// Counts one pass's repositories and names those in work on a status line.
// Safe to call from every job's thread; does nothing without a line.
class PassProgress {
 public:
  PassProgress(StatusLine* line, size_t total) : line_(line), total_(total) {}
  void started(const std::string& name, const std::string& verb);
  void finished(const std::string& name);

 private:
  void update();

  StatusLine* line_;
  size_t total_;
  size_t done_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> active_;  // name, verb
};

}  // namespace ze::builder
