// Where one repository's lines and its children's output go during
// `localbuild`. With one job at a time they go straight to the console and
// the children write to our own descriptors, as they always did. With
// several jobs each repository writes into a block of its own, its children
// captured through pipes, and the block is printed whole once it is its turn,
// so the console shows the same lines in the same order whatever the number
// of jobs.
#pragma once

#include "io/captured_output.h"
#include "os/error.h"
#include "os/process.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ze::builder {

class StatusLine;

class OutputBlock {
 public:
  virtual ~OutputBlock() = default;
  // One or more whole lines of our own, for standard output, as they are.
  virtual void say(std::string_view text) = 0;
  // One line of ours holding outside text (names, URLs, messages): it goes
  // out as consoleLine() shows it, and a newline.
  void line(std::string_view text);
  // Runs a child to its end with its output going where the block's does.
  virtual Status run(os::SpawnOptions options) = 0;
  // Whether children get their folder at spawn, our working directory staying
  // where it is: true whenever other jobs may run at the same time.
  virtual bool keepsWorkingDirectory() const = 0;
};

// The console itself: lines written at once, children inheriting our streams.
// A status line on the same terminal is erased before anything is written
// and drawn again once a child has ended.
class ConsoleOutput : public OutputBlock {
 public:
  explicit ConsoleOutput(StatusLine* status = nullptr) : status_(status) {}
  void say(std::string_view text) override;
  Status run(os::SpawnOptions options) override;
  bool keepsWorkingDirectory() const override { return false; }

 private:
  StatusLine* status_;
};

// A block kept until it is printed. Not shared between threads: one job
// writes it, and it is printed after that job has finished with it.
class CollectedOutput : public OutputBlock {
 public:
  void say(std::string_view text) override;
  Status run(os::SpawnOptions options) override;
  bool keepsWorkingDirectory() const override { return true; }

  // Writes the block: our lines and the children's standard output to
  // standard output, the children's standard error to standard error, each
  // piece in the order it came.
  void print() const;
  // The descriptors the block keeps until it is printed: one for each
  // stream that went to a spill file.
  size_t descriptorsHeld() const;

 private:
  struct Piece {
    std::string Text = {};  // our own lines
    std::unique_ptr<io::CapturedOutput> Out = {};
    std::unique_ptr<io::CapturedOutput> Err = {};
  };
  std::vector<Piece> pieces_;
};

}  // namespace ze::builder
