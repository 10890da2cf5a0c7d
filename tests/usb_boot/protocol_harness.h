#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "RpiBoot/RpiBootProtocol.h"
#include "scripted_usb_bus.h"

namespace Orrery::Test {

// Everything written to a file so far (a trace kept in a temporary file).
std::string ReadAll(FILE* file);

// Firmware of the real sizes, each file filled with its own byte pattern.
struct TestFirmware {
  std::vector<unsigned char> bootcode, start, bootcode4, start4;
  RpiBoot::BootFirmware table;
  TestFirmware();
};

// Records what a boot reports.
struct RecordedProgress : RpiBoot::BootProgress {
  std::vector<std::string> statuses;
  std::vector<int> stages;
  void ReportStatus(const std::string& text) override { statuses.push_back(text); }
  void SetStage(RpiBoot::BootStage stage) override { stages.push_back(stage); }
};

// A protocol on a scripted bus whose waits take no time but are recorded,
// and whose trace and error lines are kept.
struct ProtocolHarness {
  ScriptedUsbBus bus;
  TestFirmware firmware;
  RecordedProgress progress;
  std::atomic<bool> abort{false};
  std::vector<std::chrono::microseconds> waits;
  FILE* trace = std::tmpfile();
  FILE* errors = std::tmpfile();
  RpiBoot::RpiBootProtocol protocol;

  ProtocolHarness();
  ~ProtocolHarness();

  std::string Trace() const { return ReadAll(trace); }
  std::string Errors() const { return ReadAll(errors); }
};

}  // namespace Orrery::Test
