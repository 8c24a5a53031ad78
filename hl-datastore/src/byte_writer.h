// ByteWriter: the sink that the export writers write into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::datastore {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // The error is the system's text.
  virtual hl::Result<void, std::string> write(std::string_view bytes) = 0;
  virtual hl::Result<void, std::string> flush() = 0;
};

// Writes through a buffer of `capacity` bytes into a file descriptor it does not own.
// Dropping it flushes what is left and ignores errors; call flush() to see them.
class BufferedFdWriter final : public ByteWriter {
 public:
  explicit BufferedFdWriter(int fd, size_t capacity = 8192);
  ~BufferedFdWriter() override;
  BufferedFdWriter(const BufferedFdWriter&) = delete;
  BufferedFdWriter& operator=(const BufferedFdWriter&) = delete;

  hl::Result<void, std::string> write(std::string_view bytes) override;
  hl::Result<void, std::string> flush() override;

 private:
  hl::Result<void, std::string> write_all(std::string_view bytes);
  int fd_;
  size_t capacity_;
  std::string buffer_;
};

}  // namespace hl::datastore
