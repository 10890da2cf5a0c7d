/*
 * Puts the UsbBus operations onto libusb. It holds one context, at most one enumerated device list
 * and at most one open device handle. Callers run Init, then GetDeviceList, then
 * GetDeviceDescriptor or Open by an index into that list, then ClaimInterface and transfers on the
 * open handle. Close, FreeDeviceList and Exit release these in the reverse order. libusb's
 * negative error codes pass through unchanged, and each call that needs an open handle returns
 * LIBUSB_ERROR_NO_DEVICE when there is none.
 */
#include "RpiBoot/LibUsbBus.h"

#include <libusb.h>

namespace RpiBoot {

namespace {
// Carries over only vendor id, product id and the serial-number string index; the other fields of
// the libusb descriptor are dropped.
void Copy(const libusb_device_descriptor& from, UsbDeviceDescriptor& to) {
  to.idVendor = from.idVendor;
  to.idProduct = from.idProduct;
  to.iSerialNumber = from.iSerialNumber;
}
}  // namespace

// Releasing through Exit means a bus destroyed mid-use still closes its handle, frees its list and
// ends its context.
LibUsbBus::~LibUsbBus() { Exit(); }

int LibUsbBus::Init() {
  // Calling Init again first releases the earlier handle, list and context rather than leaking
  // them.
  Exit();
  int result = libusb_init(&context);
  if (result != 0) {
    // A failed init leaves no context, so a later Exit has nothing to end.
    context = nullptr;
    return result;
  }
  // Turns libusb's own log output off.
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
  return 0;
}

void LibUsbBus::Exit() {
  // The handle and the list belong to the context, so both are released before the context is
  // ended.
  Close();
  FreeDeviceList();
  if (context != nullptr) {
    libusb_exit(context);
    context = nullptr;
  }
}

int LibUsbBus::GetDeviceList() {
  // Any earlier list is freed first, so indices taken from it are no longer valid.
  FreeDeviceList();
  ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    list = nullptr;
    listCount = 0;
    // On failure the list stays empty, so GetDeviceDescriptor and Open answer
    // LIBUSB_ERROR_NOT_FOUND until a list is read again.
    return static_cast<int>(count);
  }
  listCount = static_cast<int>(count);
  return listCount;
}

int LibUsbBus::GetDeviceDescriptor(int index, UsbDeviceDescriptor& descriptor) {
  // The index must lie within the list from the latest GetDeviceList.
  if (list == nullptr || index < 0 || index >= listCount) return LIBUSB_ERROR_NOT_FOUND;
  libusb_device_descriptor raw;
  int result = libusb_get_device_descriptor(list[index], &raw);
  if (result < 0) return result;
  Copy(raw, descriptor);
  return 0;
}

int LibUsbBus::Open(int index) {
  if (list == nullptr || index < 0 || index >= listCount) return LIBUSB_ERROR_NOT_FOUND;
  // Only one device is open at a time: opening another closes the previous handle.
  Close();
  int result = libusb_open(list[index], &handle);
  // A failed open leaves no handle, so the handle calls answer LIBUSB_ERROR_NO_DEVICE.
  if (result != 0) handle = nullptr;
  return result;
}

void LibUsbBus::FreeDeviceList() {
  if (list != nullptr) {
    // The 1 drops the list's reference to each device; libusb_open holds its own reference, so a
    // handle opened from this list stays usable afterwards.
    libusb_free_device_list(list, 1);
    list = nullptr;
    listCount = 0;
  }
}

int LibUsbBus::GetOpenDeviceDescriptor(UsbDeviceDescriptor& descriptor) {
  if (handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  libusb_device_descriptor raw;
  int result = libusb_get_device_descriptor(libusb_get_device(handle), &raw);
  if (result < 0) return result;
  Copy(raw, descriptor);
  return 0;
}

int LibUsbBus::GetInterfaceCount() {
  if (handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  libusb_config_descriptor* config = nullptr;
  int result = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
  // Returns libusb's error, or LIBUSB_ERROR_NOT_FOUND when the call succeeded yet gave no
  // descriptor.
  if (result != 0 || config == nullptr) return result != 0 ? result : LIBUSB_ERROR_NOT_FOUND;
  // The count is read before the descriptor is freed.
  int count = config->bNumInterfaces;
  libusb_free_config_descriptor(config);
  return count;
}

int LibUsbBus::ClaimInterface(int interfaceNumber) {
  if (handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  return libusb_claim_interface(handle, interfaceNumber);
}

int LibUsbBus::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                               unsigned char* data, uint16_t length, unsigned int timeoutMs) {
  if (handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
}

int LibUsbBus::BulkTransfer(unsigned char endpoint, unsigned char* data, int length, int& transferred,
                            unsigned int timeoutMs) {
  // Cleared first, so a caller sees 0 bytes moved even when there is no handle.
  transferred = 0;
  if (handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  return libusb_bulk_transfer(handle, endpoint, data, length, &transferred, timeoutMs);
}

void LibUsbBus::Close() {
  if (handle != nullptr) {
    libusb_close(handle);
    handle = nullptr;
  }
}

}  // namespace RpiBoot
