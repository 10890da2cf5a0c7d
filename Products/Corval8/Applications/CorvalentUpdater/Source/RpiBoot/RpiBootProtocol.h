#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "RpiBoot/UsbBus.h"

namespace RpiBoot {

// How far a boot has come; the installer panel shows and reacts to it.
enum BootStage : int32_t {
  kWaitingForDevice = 0,
  kDeviceClaimed = 1,
  kSendingBootCode = 2,
  kServingSecondStage = 3,
  kBootComplete = 4,
};

constexpr uint16_t kBroadcomVendorId = 0x0A5C;
constexpr uint16_t kProductIds[] = {0x2763, 0x2764, 0x2711};
constexpr uint16_t kBcm2711ProductId = 0x2711;

bool IsBootDevice(const UsbDeviceDescriptor& descriptor);

// One embedded firmware file.
struct FirmwareFile {
  const unsigned char* data = nullptr;
  uint32_t length = 0;
};

// The second-stage boot code and start image of each chip family.
struct BootFirmware {
  FirmwareFile bootcode;   // "bootcode.bin", BCM2835/6/7
  FirmwareFile start;      // "start.elf", BCM2835/6/7
  FirmwareFile bootcode4;  // "bootcode4.bin", BCM2711
  FirmwareFile start4;     // "start4.elf", BCM2711
};

// Where a boot reports its progress (from the worker thread).
class BootProgress {
public:
  virtual ~BootProgress() = default;
  virtual void ReportStatus(const std::string& text) = 0;
  virtual void SetStage(BootStage stage) = 0;
};

// The 24-byte message that tells the boot ROM how much boot code follows.
struct boot_message_t {
  int32_t length = 0;
  unsigned char signature[20] = {};
};

// The 260-byte request that the second stage sends for each file.
struct rpi_boot_file_message {
  int32_t command = 0;  // 0 size query, 1 read file, 2 done
  char fname[256] = {};
};

// The host side of the Broadcom boot ROM's USB boot and of the second
// stage's file requests: finds the chip on the bus, sends it the boot code,
// serves the start image until the module comes back as mass storage. Runs on
// one thread; one run at a time.
class RpiBootProtocol {
public:
  enum class Result { Booted, Aborted, Failed };
  using Sleep = std::function<void(std::chrono::microseconds)>;

  struct Options {
    FILE* trace = stdout;   // the protocol trace
    FILE* errors = stderr;  // the two lines of a boot code that cannot be prepared
    Sleep sleep;            // the protocol's waits; real time when empty
  };

  // Waits through `sleep`, or in real time when it is empty.
  static void Wait(const Sleep& sleep, std::chrono::microseconds duration);

  RpiBootProtocol(UsbBus& usb, const BootFirmware& firmware, BootProgress& progress,
                  const std::atomic<bool>& userSignalledAbort, Options options);
  ~RpiBootProtocol();
  RpiBootProtocol(const RpiBootProtocol&) = delete;
  RpiBootProtocol& operator=(const RpiBootProtocol&) = delete;

  // Searches, boots and serves until the module has restarted as mass
  // storage, the user aborted (seen between passes of the search and before
  // every request of the second stage), or a fatal step failed.
  Result Run();

  // The steps of a run, open for tests.
  FILE* rpi_boot_check_file(const char* name);
  int rpi_boot_send_block(const void* buffer, uint32_t length);
  int rpi_boot_receive_block(void* buffer, uint32_t length);
  void rpi_boot_load_second_stage();
  void rpi_boot_file_server();

  int bcm2711 = 0;
  int out_ep = 1;
  boot_message_t boot_message;

private:
  bool PrepareSecondStage();
  void SendEmptyBlock();
  int AnnounceLength(uint32_t length);
  void CloseCurrentStream();
  void Wait(std::chrono::microseconds duration) { Wait(options.sleep, duration); }
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Result Abort();
  Result Fail();

  UsbBus& usb;
  const BootFirmware& firmware;
  BootProgress& progress;
  const std::atomic<bool>& sUserSignalledAbort;
  Options options;
  std::unique_ptr<unsigned char[]> second_stage_txbuf;
  FILE* currentStream = nullptr;
};

}  // namespace RpiBoot
