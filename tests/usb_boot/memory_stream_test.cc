#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "RpiBoot/MemoryStream.h"

namespace Orrery::Test {
namespace {

using RpiBoot::MemoryStreamState;

struct SeekCase {
  uint64_t from;
  off64_t offset;
  int whence;
  int result;
  off64_t position;  // after the seek
};

TEST(MemoryStream, SeekTable) {
  std::vector<char> data(100);
  const SeekCase cases[] = {
      {5, -10, SEEK_CUR, 0, 0},      // back past the start clamps to 0
      {5, 95, SEEK_CUR, 0, 100},     // exactly to the end
      {5, 96, SEEK_CUR, -1, 5},      // past the end fails, position kept
      {50, -7, SEEK_SET, 0, 0},      // negative from the start becomes 0
      {50, 100, SEEK_SET, 0, 100},   //
      {50, 101, SEEK_SET, -1, 50},   // one past the end fails
      {50, 0, SEEK_END, 0, 100},     //
      {50, -100, SEEK_END, 0, 0},    //
      {50, 1, SEEK_END, -1, 50},     // beyond the end fails
      {50, -101, SEEK_END, -1, 50},  // before the start fails
      {50, 0, 42, -1, 50},           // unknown origin
      {50, INT64_MIN, SEEK_CUR, 0, 0},
      {50, INT64_MAX, SEEK_CUR, -1, 50},
  };
  for (const SeekCase& c : cases) {
    MemoryStreamState state{c.from, 100, data.data()};
    off64_t offset = c.offset;
    EXPECT_EQ(RpiBoot::seekfn(&state, &offset, c.whence), c.result)
        << c.from << " " << c.offset << " " << c.whence;
    EXPECT_EQ(static_cast<off64_t>(state.position), c.position)
        << c.from << " " << c.offset << " " << c.whence;
    if (c.result == 0) {
      EXPECT_EQ(offset, c.position);
    }
  }
}

TEST(MemoryStream, ReadsAndWritesStopAtTheEnd) {
  std::vector<char> data(100);
  std::iota(data.begin(), data.end(), 0);
  MemoryStreamState state{80, 100, data.data()};
  char buffer[50];
  EXPECT_EQ(RpiBoot::readfn(&state, buffer, 50), 20);
  EXPECT_EQ(buffer[0], 80);
  EXPECT_EQ(RpiBoot::readfn(&state, buffer, 50), 0);

  state.position = 95;
  const char bytes[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  EXPECT_EQ(RpiBoot::writefn(&state, bytes, 10), 5);
  EXPECT_EQ(std::string(data.data() + 95, 5), "abcde");
  EXPECT_EQ(state.size, 100u);
}

// Through the standard stream calls that the file server uses.
TEST(MemoryStream, StandardStreamOverEmbeddedBytes) {
  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  FILE* stream = RpiBoot::OpenMemoryStream(data.data(), data.size(), "r");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
  EXPECT_EQ(std::ftell(stream), 70000);
  ASSERT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
  std::vector<unsigned char> copy(data.size() + 10);
  EXPECT_EQ(std::fread(copy.data(), 1, copy.size(), stream), data.size());
  copy.resize(data.size());
  EXPECT_EQ(copy, data);
  EXPECT_NE(std::fseek(stream, 1, SEEK_END), 0);
  EXPECT_EQ(std::fputc('x', stream), EOF);  // read-only: the embedded bytes stay as they are
  EXPECT_EQ(std::fclose(stream), 0);
  EXPECT_EQ(data[1], 7);
}

}  // namespace
}  // namespace Orrery::Test
