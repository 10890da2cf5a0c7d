/*
 * Declares the libusb form of UsbBus. The libusb types are only forward-declared, so code that
 * includes this needs no libusb header. Copying is deleted because each object owns a context, a
 * list and a handle that its destructor releases, and a copy would release them twice.
 */
#pragma once

#include "RpiBoot/UsbBus.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace RpiBoot {

// The USB bus through libusb 1.0.
class LibUsbBus : public UsbBus {
public:
  LibUsbBus() = default;
  ~LibUsbBus() override;
  LibUsbBus(const LibUsbBus&) = delete;
  LibUsbBus& operator=(const LibUsbBus&) = delete;

  int Init() override;
  void Exit() override;
  int GetDeviceList() override;
  int GetDeviceDescriptor(int index, UsbDeviceDescriptor& descriptor) override;
  int Open(int index) override;
  void FreeDeviceList() override;
  int GetOpenDeviceDescriptor(UsbDeviceDescriptor& descriptor) override;
  int GetInterfaceCount() override;
  int ClaimInterface(int interfaceNumber) override;
  int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      unsigned char* data, uint16_t length, unsigned int timeoutMs) override;
  int BulkTransfer(unsigned char endpoint, unsigned char* data, int length, int& transferred,
                   unsigned int timeoutMs) override;
  void Close() override;

private:
  libusb_context* context = nullptr;
  // The array from libusb_get_device_list with listCount entries; null when no list is held.
  libusb_device** list = nullptr;
  int listCount = 0;
  // The one open device; null when none is open.
  libusb_device_handle* handle = nullptr;
};

}  // namespace RpiBoot
