// Open files and descriptors: exclusive creation, whole writes and
// reads back, the read-only view of a file.
#include "hl/platform/descriptors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hl/platform/files.h"
#include "hl/platform/system.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;
using hl::test_support::read_file;
using hl::test_support::write_file;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

class DescriptorsTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each has its own folder.
  hl::test_support::ScratchDir scratch_{"hl-descriptors"};
};

TEST_F(DescriptorsTest, CreateNewRefusesAnExistingFile) {
  const fs::path existing = scratch_.file("existing");
  write_file(existing, "keep");
  auto f = OpenFile::create_new(existing, kOwnerOnly);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), std::errc::file_exists);
  // The refusal must also leave the contents alone: opening with truncation would have emptied the
  // file.
  EXPECT_EQ(read_file(existing), "keep");
}

TEST_F(DescriptorsTest, WritesWholeThenReadsBackAfterRewind) {
  const fs::path p = scratch_.file("new");
  const std::string text(200'000, 'x');
  {
    auto f = OpenFile::create_new(p, kOwnerOnly);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(text));
    auto size = f->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, text.size());
    // close() returns an error code, so false means that it succeeded.
    EXPECT_FALSE(f->close());
    EXPECT_FALSE(f->is_open());
  }

  auto r = OpenFile::open_for_reading(p);
  ASSERT_TRUE(r);
  // Ten bytes more than the text, so the buffer still has room at the end of the file. A read of 0
  // then means the end and not a full buffer, and surplus bytes in the file would show.
  std::string back(text.size() + 10, '\0');
  auto first = r->read_some(std::span<char>(back).first(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 5u);
  // Without this the loop would start at byte 5 and `back` would come out five bytes short.
  ASSERT_TRUE(r->rewind());
  size_t got = 0;
  for (;;) {
    // A read may return less than asked, so each one continues where the last ended.
    auto n = r->read_some(std::span<char>(back).subspan(got));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += *n;
  }
  back.resize(got);
  EXPECT_EQ(back, text);
}

TEST_F(DescriptorsTest, ReadAndWriteFailuresAreTheSystemsErrors) {
  auto missing = OpenFile::open_for_reading(scratch_.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto pipe = open_pipe();
  ASSERT_TRUE(pipe);
  // Closed before the write, because a pipe is broken only once no reader is left.
  EXPECT_FALSE(close_descriptor(pipe->read));
  // The reader is gone: with broken pipes ignored, the write fails instead of ending the
  // process.
  ignore_broken_pipes();
  auto w = write_all(pipe->write, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), std::errc::broken_pipe);
  EXPECT_FALSE(close_descriptor(pipe->write));
}

TEST_F(DescriptorsTest, MappedFileShowsTheFirstBytes) {
  const fs::path p = scratch_.file("package");
  write_file(p, "0123456789");
  // Asks for 4 of the 10 bytes; the view ends there, not at the end of the file.
  auto m = MappedFile::open(p, 4);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), "0123");
  // A length of 0 gives an empty view, not an error.
  auto empty = MappedFile::open(p, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
  // The length is 0 here as well, which shows that the file is opened even when no bytes are
  // wanted.
  auto missing = MappedFile::open(scratch_.file("missing"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace hl::platform
