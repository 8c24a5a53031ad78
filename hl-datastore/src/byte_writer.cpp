// BufferedFdWriter: buffered writes into a file descriptor.
#include "byte_writer.h"

#include "hl/models/os_error.h"
#include "hl/platform/descriptors.h"

namespace hl::datastore {

// Gathers small writes in memory and hands them to the descriptor in blocks; a write that would
// overfill the buffer flushes it first, so bytes reach the file in call order.
BufferedFdWriter::BufferedFdWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

BufferedFdWriter::~BufferedFdWriter() { (void)flush(); }

hl::Result<void, std::string> BufferedFdWriter::write_all(std::string_view bytes) {
  if (auto r = platform::write_all(fd_, bytes); !r) return hl::err(models::os_error_text(r.error()));
  return {};
}

hl::Result<void, std::string> BufferedFdWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= capacity_) return write_all(bytes);
  }
  buffer_.append(bytes);
  return {};
}

hl::Result<void, std::string> BufferedFdWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(buffer_);
  // Cleared after a failed write too, so the destructor's flush does not send the same bytes a
  // second time.
  buffer_.clear();
  return r;
}

}  // namespace hl::datastore
