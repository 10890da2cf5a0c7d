/*
 * Builds the fixtures the protocol tests share: four firmware buffers, each filled with its own
 * repeatable pattern, and a protocol wired to the scripted bus whose wait hook only records
 * durations. It also provides a reader that returns everything written so far to a temporary trace
 * file.
 */
#include "protocol_harness.h"

namespace Orrery::Test {

namespace {
std::vector<unsigned char> Pattern(size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  // The seed shifts the pattern, so files of equal size still differ; with seed 1, index 0 gives
  // (0 + 1) >> 3 = 0 and index 8 gives 249 >> 3 = 31.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) >> 3);
  return bytes;
}
RpiBoot::FirmwareFile File(const std::vector<unsigned char>& bytes) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size())};
}
}  // namespace

TestFirmware::TestFirmware()
    : bootcode(Pattern(51992, 1)),
      start(Pattern(438936, 2)),
      bootcode4(Pattern(99540, 3)),
      start4(Pattern(293564, 4)) {
  // The table points into the vectors above, so it can only be filled once they are built.
  table = {File(bootcode), File(start), File(bootcode4), File(start4)};
}

ProtocolHarness::ProtocolHarness()
    : protocol(bus, firmware.table, progress, abort,
               {trace, errors, [this](std::chrono::microseconds duration) { waits.push_back(duration); }}) {}

ProtocolHarness::~ProtocolHarness() {
  std::fclose(trace);
  std::fclose(errors);
}

std::string ReadAll(FILE* file) {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  // Moving to the end means later trace lines go after the ones just read.
  std::fseek(file, 0, SEEK_END);
  return text;
}

}  // namespace Orrery::Test
