// What child processes share on every system: moving an output pipe.
#include "hl/platform/process.h"

namespace hl::platform {

OutputPipe::OutputPipe(OutputPipe&& o) noexcept
    : fd_(o.fd_), process_(std::move(o.process_)), draining_(o.draining_), drain_left_(o.drain_left_) {
  o.fd_ = -1;
}

OutputPipe& OutputPipe::operator=(OutputPipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    process_ = std::move(o.process_);
    draining_ = o.draining_;
    drain_left_ = o.drain_left_;
  }
  return *this;
}

OutputPipe::~OutputPipe() { close(); }

}  // namespace hl::platform
