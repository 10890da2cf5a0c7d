// Helpers for the golden-bytes tables of the service schemas: hex text to and
// from wire bytes, one table row per message, and a capture of protobuf's log
// so a test can see which field an encoding error names.
#pragma once

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace golden {

// "0A 02 2F 61" -> the four bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Upper-case hex with one space between bytes, the form the tables use.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

inline std::string Normalized(const std::string& hex) { return Hex(Bytes(hex)); }

//==============================================================================
// One message built in memory and the exact bytes it must serialise to.
struct Row {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> build;
  std::string hex;
};

inline std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

template <typename M>
std::unique_ptr<google::protobuf::Message> Make(const std::function<void(M&)>& fill) {
  auto message = std::make_unique<M>();
  fill(*message);
  return message;
}

// The row's message serialises to its bytes, and the bytes parse back to an
// equal message that serialises to the same bytes again.
inline void CheckRow(const Row& row) {
  const std::unique_ptr<google::protobuf::Message> built = row.build();
  EXPECT_EQ(Hex(built->SerializeAsString()), Normalized(row.hex));

  std::unique_ptr<google::protobuf::Message> parsed(built->New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(row.hex)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built))
      << parsed->DebugString() << "\nvs\n"
      << built->DebugString();
  EXPECT_EQ(Hex(parsed->SerializeAsString()), Normalized(row.hex));
}

inline std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

//==============================================================================
// Collects what protobuf logs while it is alive; the previous handler is put
// back afterwards.
class LogCapture {
public:
  LogCapture() : previous_(google::protobuf::SetLogHandler(&LogCapture::Handle)) { Lines().clear(); }
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string all;
    for (const auto& line : Lines()) all += line + "\n";
    return all;
  }

private:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    Lines().push_back(message);
  }

  google::protobuf::LogHandler* previous_;
};

}  // namespace golden
