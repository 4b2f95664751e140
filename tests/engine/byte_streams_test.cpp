// The engine's byte streams over a FIFO, under signals that interrupt their
// reads and writes: every call takes and gives every byte, as without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_input.h"
#include "byte_output.h"
#include "support/fifo_feed.h"
#include "support/signal_storm.h"
#include "support/temp_file.h"

namespace {

using kelvo::engine::ByteInput;
using kelvo::engine::ByteOutput;
using kelvo_test::SignalStorm;
using kelvo_test::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
  return s;
}

// Rows of 5000 bytes at a stride of 6000, so that the row paths run.
constexpr size_t kRow = 5000, kStride = 6000;
constexpr int kRows = 100;

TEST(ByteStreams, SignalsWithoutRestartChangeNothing) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Every kind of call: a peek, single bytes (a buffer's fill at a time), a
  // small and a large read, rows.
  const std::string data = pattern(64 + 200000 + 3000 + 2000000 + kRows * kRow);

  // Reading: a writer thread sends the bytes in small pieces with pauses, so
  // that each read waits and the signals come during the waits.
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; at < data.size();) {
      const ssize_t n = write(fd, data.data() + at, std::min<size_t>(4096, data.size() - at));
      if (n > 0) at += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    close(fd);
  });
  std::string got;
  {
    const int fd = open(fifo.c_str(), O_RDONLY);  // before the signals come
    ASSERT_LE(0, fd);
    SignalStorm storm;
    ByteInput in(fd, 4096);
    size_t available = 0;
    const unsigned char* head = in.peek(64, &available);
    ASSERT_EQ(64u, available);
    got.append(reinterpret_cast<const char*>(head), 64);
    in.skip(64);
    for (int i = 0; i < 200000; ++i) got.push_back(static_cast<char>(in.get()));
    std::vector<unsigned char> buf(2000000);
    ASSERT_EQ(3000u, in.read(buf.data(), 3000));
    got.append(reinterpret_cast<const char*>(buf.data()), 3000);
    ASSERT_EQ(2000000u, in.read(buf.data(), 2000000));
    got.append(reinterpret_cast<const char*>(buf.data()), 2000000);
    std::vector<unsigned char> rows(kRows * kStride);
    ASSERT_EQ(kRows, in.read_rows(rows.data(), kStride, kRows, kRow));
    for (int r = 0; r < kRows; ++r) got.append(reinterpret_cast<const char*>(&rows[r * kStride]), kRow);
    EXPECT_EQ(-1, in.get());
    EXPECT_FALSE(in.failed());
    close(fd);
    EXPECT_LT(0, storm.caught());
  }
  writer.join();
  EXPECT_TRUE(got == data);

  // Writing: a slow reader, so that each write waits for room.
  kelvo_test::SlowFifoReader reader(fifo);
  {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_LE(0, fd);
    SignalStorm storm;
    ByteOutput out(fd, 8192);
    std::vector<unsigned char> rows(kRows * kStride);
    for (int r = 0; r < kRows; ++r) std::memcpy(&rows[r * kStride], data.data() + r * kRow, kRow);
    EXPECT_TRUE(out.write(data.data(), 100));
    EXPECT_TRUE(out.write(data.data() + 100, 1000000));
    EXPECT_TRUE(out.write_rows(rows.data(), kStride, kRows, kRow));
    EXPECT_TRUE(out.flush());
    close(fd);
    EXPECT_LT(0, storm.caught());
  }
  const std::string read_back = reader.join();
  std::string want = data.substr(0, 1000100);
  for (int r = 0; r < kRows; ++r) want.append(data, r * kRow, kRow);
  EXPECT_TRUE(read_back == want);
}

}  // namespace
