/*
 * Implements the scripted USB bus. It records each call by name and each transfer, answers from a
 * list of scripted devices, and on close can replace that list with the next queued one, as a
 * device that boots and comes back does. Builder helpers make 260-byte file server messages and
 * boot ROM or second-stage devices. listed is set by GetDeviceList and cleared by FreeDeviceList,
 * and it gates descriptor lookup and Open. open points into attached from Open until Close.
 */
#include "scripted_usb_bus.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace Orrery::Test {

// The message is a 4-byte little-endian command followed by a name of up to 256 bytes,
// zero-padded. Longer names are cut, and a 256-byte name leaves no terminating zero; e.g. command
// 2 starts 02 00 00 00.
FileRequest Command(int32_t command, const std::string& name) {
  FileRequest request;
  request.bytes.assign(260, 0);
  for (int i = 0; i < 4; ++i)
    request.bytes[i] = static_cast<unsigned char>(static_cast<uint32_t>(command) >> (8 * i));
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 256), request.bytes.begin() + 4);
  return request;
}
FileRequest SizeQuery(const std::string& name) { return Command(0, name); }
FileRequest ReadFile(const std::string& name) { return Command(1, name); }
FileRequest Done() { return Command(2, ""); }
// Carries no bytes, only a code that ControlTransfer returns instead of data.
FileRequest Error(int code) { return FileRequest{{}, code}; }

ScriptedDevice BootRom(uint16_t product, int32_t returnCode) {
  ScriptedDevice device;
  // Serial index 0 is one of the two values that ControlTransfer treats as a boot ROM.
  device.descriptor = {0x0A5C, product, 0};
  device.returnCode = returnCode;
  return device;
}

ScriptedDevice SecondStage(uint16_t product, std::deque<FileRequest> requests, int interfaces) {
  ScriptedDevice device;
  // Serial index 5 makes ControlTransfer answer from the request script.
  device.descriptor = {0x0A5C, product, 5};
  device.interfaces = interfaces;
  device.requests = std::move(requests);
  return device;
}

std::vector<unsigned char> ScriptedUsbBus::BulkBytes(size_t firstTransfer, size_t endTransfer) const {
  std::vector<unsigned char> bytes;
  // The end is clipped to the recorded count, so the default end takes everything from the first
  // transfer onward.
  for (size_t i = firstTransfer; i < std::min(endTransfer, transfers.size()); ++i)
    if (transfers[i].kind == UsbTransfer::Bulk)
      bytes.insert(bytes.end(), transfers[i].data.begin(), transfers[i].data.end());
  return bytes;
}

std::vector<size_t> ScriptedUsbBus::BulkSizes() const {
  std::vector<size_t> sizes;
  for (const UsbTransfer& transfer : transfers)
    if (transfer.kind == UsbTransfer::Bulk) sizes.push_back(transfer.data.size());
  return sizes;
}

int ScriptedUsbBus::Init() {
  calls.push_back("init");
  return initResult;
}

void ScriptedUsbBus::Exit() { calls.push_back("exit"); }

int ScriptedUsbBus::GetDeviceList() {
  ++lists;
  // The hook receives the pass number, counted from 1, before the list is returned.
  if (onList) onList(lists);
  listed = true;
  return static_cast<int>(attached.size());
}

int ScriptedUsbBus::GetDeviceDescriptor(int index, RpiBoot::UsbDeviceDescriptor& descriptor) {
  // Indexes are only valid while a list is held.
  if (!listed || index < 0 || index >= static_cast<int>(attached.size())) return LIBUSB_ERROR_NOT_FOUND;
  descriptor = attached[index].descriptor;
  return 0;
}

int ScriptedUsbBus::Open(int index) {
  calls.push_back("open " + std::to_string(index));
  if (!listed || index < 0 || index >= static_cast<int>(attached.size())) return LIBUSB_ERROR_NOT_FOUND;
  if (attached[index].openResult != 0) return attached[index].openResult;
  // This points into attached, so Close must clear it before attached is replaced.
  open = &attached[index];
  openIndex = index;
  return 0;
}

void ScriptedUsbBus::FreeDeviceList() { listed = false; }

int ScriptedUsbBus::GetOpenDeviceDescriptor(RpiBoot::UsbDeviceDescriptor& descriptor) {
  if (open == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  descriptor = open->descriptor;
  return 0;
}

int ScriptedUsbBus::GetInterfaceCount() {
  if (open == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  return open->interfaces < 0 ? LIBUSB_ERROR_NOT_FOUND : open->interfaces;
}

int ScriptedUsbBus::ClaimInterface(int interfaceNumber) {
  calls.push_back("claim " + std::to_string(interfaceNumber));
  if (open == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  return open->claimResult;
}

int ScriptedUsbBus::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    unsigned char* data, uint16_t length, unsigned int timeoutMs) {
  // Only request 0 is served; anything else is reported as a missing device.
  if (open == nullptr || request != 0) return LIBUSB_ERROR_NO_DEVICE;
  UsbTransfer transfer;
  transfer.kind = (requestType & 0x80) != 0 ? UsbTransfer::ControlIn : UsbTransfer::ControlOut;
  transfer.requestType = requestType;
  transfer.value = value;
  transfer.index = index;
  transfer.length = length;
  transfer.timeoutMs = timeoutMs;
  transfers.push_back(transfer);
  // Out transfers are recorded and fully accepted; no data is read from them.
  if (transfer.kind == UsbTransfer::ControlOut) return length;

  const bool bootRom = open->descriptor.iSerialNumber == 0 || open->descriptor.iSerialNumber == 3;
  if (bootRom) {
    const auto code = static_cast<uint32_t>(open->returnCode);
    // A boot ROM answers with its return code, little-endian, in at most 4 bytes.
    for (int i = 0; i < 4 && i < length; ++i) data[i] = static_cast<unsigned char>(code >> (8 * i));
    return std::min<int>(length, 4);
  }
  FileRequest next;
  // Scripted requests come first, then the generator; when both are used up, the device reports
  // that it is gone.
  if (!open->requests.empty()) {
    next = std::move(open->requests.front());
    open->requests.pop_front();
  } else if (open->moreRequests) {
    next = open->moreRequests();
  } else {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // An error is returned before anything is copied into data.
  if (next.error != 0) return next.error;
  // A short answer fills only its own bytes; the rest of the buffer is left as it was.
  const size_t count = std::min<size_t>(next.bytes.size(), length);
  std::memcpy(data, next.bytes.data(), count);
  return static_cast<int>(count);
}

int ScriptedUsbBus::BulkTransfer(unsigned char endpoint, unsigned char* data, int length, int& transferred,
                                 unsigned int timeoutMs) {
  transferred = 0;
  if (open == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  UsbTransfer transfer;
  transfer.kind = UsbTransfer::Bulk;
  transfer.endpoint = endpoint;
  transfer.timeoutMs = timeoutMs;
  transfer.data.assign(data, data + length);
  transfers.push_back(std::move(transfer));
  // Every bulk transfer is taken whole and recorded byte for byte.
  transferred = length;
  return 0;
}

void ScriptedUsbBus::Close() {
  calls.push_back("close");
  if (open == nullptr) return;
  const bool leaves = open->leavesOnClose;
  open = nullptr;
  openIndex = -1;
  // The device leaves. Without a queued list, attached stays empty and later searches find
  // nothing.
  if (leaves) {
    attached.clear();
    if (!nextAttachments.empty()) {
      attached = std::move(nextAttachments.front());
      nextAttachments.pop_front();
    }
  }
  // The hook runs after any swap, so it sees the new list.
  if (onClose) onClose();
}

}  // namespace Orrery::Test
