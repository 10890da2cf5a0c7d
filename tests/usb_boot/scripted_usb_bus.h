#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "RpiBoot/UsbBus.h"

namespace Orrery::Test {

// One transfer as the device saw it.
struct UsbTransfer {
  enum Kind { ControlOut, ControlIn, Bulk } kind = ControlOut;
  uint8_t requestType = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;  // wLength of a control transfer
  unsigned int timeoutMs = 0;
  unsigned char endpoint = 0;
  std::vector<unsigned char> data;  // bytes sent to the device
};

// An answer of a second stage to the host's request for a file message:
// bytes (possibly fewer than asked for) or a libusb error.
struct FileRequest {
  std::vector<unsigned char> bytes;
  int error = 0;
};
FileRequest SizeQuery(const std::string& name);
FileRequest ReadFile(const std::string& name);
FileRequest Done();
FileRequest Command(int32_t command, const std::string& name);
FileRequest Error(int code);

// A device on the scripted bus: a boot ROM (serial-number index 0 or 3) that
// takes the boot code and answers its return code, or a second stage that
// asks for files in the order of its script and then is gone.
struct ScriptedDevice {
  RpiBoot::UsbDeviceDescriptor descriptor;
  int interfaces = 1;  // negative: no active configuration
  int openResult = 0;
  int claimResult = 0;
  int32_t returnCode = 0;            // boot ROM
  std::deque<FileRequest> requests;  // second stage
  // Asked for each further request once the script is used up; without it the device is gone.
  std::function<FileRequest()> moreRequests;
  bool leavesOnClose = true;  // the module restarts once the host lets go
};

ScriptedDevice BootRom(uint16_t product, int32_t returnCode = 0);
ScriptedDevice SecondStage(uint16_t product, std::deque<FileRequest> requests, int interfaces = 2);

// The narrow USB interface over scripted devices. What is attached changes
// when an open device that leaves on close is closed: the next attachment in
// the queue takes the bus. Every call is recorded in order.
class ScriptedUsbBus : public RpiBoot::UsbBus {
public:
  std::vector<ScriptedDevice> attached;
  std::deque<std::vector<ScriptedDevice>> nextAttachments;
  int initResult = 0;
  std::function<void(int pass)> onList;  // called at each device list, counted from 1
  std::function<void()> onClose;         // called after each close, once the bus has changed

  std::vector<std::string> calls;      // "init", "list", "open 2", "claim 1", "close", "exit", ...
  std::vector<UsbTransfer> transfers;  // in order
  int lists = 0;

  // The bytes that reached an endpoint by bulk transfers, in order.
  std::vector<unsigned char> BulkBytes(size_t firstTransfer = 0, size_t endTransfer = SIZE_MAX) const;
  std::vector<size_t> BulkSizes() const;

  int Init() override;
  void Exit() override;
  int GetDeviceList() override;
  int GetDeviceDescriptor(int index, RpiBoot::UsbDeviceDescriptor& descriptor) override;
  int Open(int index) override;
  void FreeDeviceList() override;
  int GetOpenDeviceDescriptor(RpiBoot::UsbDeviceDescriptor& descriptor) override;
  int GetInterfaceCount() override;
  int ClaimInterface(int interfaceNumber) override;
  int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      unsigned char* data, uint16_t length, unsigned int timeoutMs) override;
  int BulkTransfer(unsigned char endpoint, unsigned char* data, int length, int& transferred,
                   unsigned int timeoutMs) override;
  void Close() override;

private:
  ScriptedDevice* open = nullptr;
  int openIndex = -1;
  bool listed = false;
};

}  // namespace Orrery::Test
