#pragma once

#include <cstdint>

namespace RpiBoot {

// The three fields of a USB device descriptor that the boot protocol looks at.
struct UsbDeviceDescriptor {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint8_t iSerialNumber = 0;  // the string index, not the serial number
};

// The few USB operations the boot protocol needs: one library context, one
// list of the attached devices at a time and at most one open device. Results
// follow libusb: 0 or a byte count on success, a negative LIBUSB_ERROR_* value
// on failure. The real side is libusb; tests script a boot ROM behind it.
class UsbBus {
public:
  virtual ~UsbBus() = default;

  // Creates the library context with the library's own logging off; 0 on success.
  virtual int Init() = 0;
  // Ends the library context (closing nothing that is still open).
  virtual void Exit() = 0;

  // Takes a list of the devices attached now; the count, or negative when there is none.
  virtual int GetDeviceList() = 0;
  virtual int GetDeviceDescriptor(int index, UsbDeviceDescriptor& descriptor) = 0;
  // Opens the listed device; the handle keeps the device after the list is released.
  virtual int Open(int index) = 0;
  virtual void FreeDeviceList() = 0;

  // Of the open device:
  virtual int GetOpenDeviceDescriptor(UsbDeviceDescriptor& descriptor) = 0;
  // The number of interfaces of the active configuration, or negative when it has none.
  virtual int GetInterfaceCount() = 0;
  virtual int ClaimInterface(int interfaceNumber) = 0;
  virtual int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                              unsigned char* data, uint16_t length, unsigned int timeoutMs) = 0;
  virtual int BulkTransfer(unsigned char endpoint, unsigned char* data, int length, int& transferred,
                           unsigned int timeoutMs) = 0;
  virtual void Close() = 0;
};

}  // namespace RpiBoot
