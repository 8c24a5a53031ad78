// The recovery file check on a FIFO, which only POSIX systems put in a folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "hl/datastore/recovery.h"
#include "test_util.h"

namespace hl::datastore {
namespace {

TEST(QuickCheckFile, AFifoIsNoDatabaseAndDoesNotBlockTheCheck) {
  test::TempDir dir;
  // A FIFO named *.db is not a database and must not block the check waiting for a writer.
  std::filesystem::path fifo = dir.path / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return quick_check_file(fifo); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "quick_check_file blocked on a FIFO";
    ::close(::open(fifo.c_str(), O_WRONLY));  // lets the blocked open return
  }
  auto from_fifo = pending.get();
  ASSERT_TRUE(from_fifo) << from_fifo.error();
  EXPECT_FALSE(*from_fifo);
}

}  // namespace
}  // namespace hl::datastore
