/*
 * Runs the host side of a USB boot. Run initialises the bus, polls the device list for a matching
 * chip, prepares the boot code from the embedded firmware, then opens the device and claims its
 * interface. A boot ROM is sent the boot code and Run searches again; a second stage is served
 * files until it is done, which ends the run. The steps share bcm2711 (which file names apply),
 * out_ep (the bulk endpoint), boot_message and second_stage_txbuf (filled by PrepareSecondStage
 * before loading) and currentStream (opened by a size query, consumed by a read request).
 */
#include "RpiBoot/RpiBootProtocol.h"

#include <libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <thread>

#include "RpiBoot/MemoryStream.h"

namespace RpiBoot {

namespace {
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr uint8_t kVendorOut = 0x40;  // vendor request, host to device, recipient device
constexpr uint8_t kVendorIn = 0xC0;   // vendor request, device to host, recipient device
constexpr unsigned int kOutTimeoutMs = 1000;
constexpr unsigned int kInTimeoutMs = 3000;
constexpr unsigned int kBulkTimeoutMs = 5000;
// Bulk data goes in pieces of at most this size: 40000 bytes are sent as 16384, 16384 and 7232.
constexpr uint32_t kBulkChunk = 16384;
// Both messages begin with a 4-byte little-endian integer: 4 + 20 signature bytes = 24, and 4 +
// 256 name bytes = 260.
constexpr size_t kBootMessageSize = 24;
constexpr size_t kFileMessageSize = 260;
constexpr size_t kFileNameSize = 256;

// Stores the least significant byte first: 0x01020304 becomes 04 03 02 01.
void PutLittleEndian32(unsigned char* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

int32_t GetLittleEndian32(const unsigned char* at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(at[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

// An iSerialNumber of 0 or 3 makes Run send the boot code; any other value makes it serve files.
bool IsBootRom(const UsbDeviceDescriptor& descriptor) {
  return descriptor.iSerialNumber == 0 || descriptor.iSerialNumber == 3;
}

// The size of an open stream, which is left at its start.
long StreamSize(FILE* stream) {
  // Seeking to the end gives the size; the stream goes back to the start so a following fread
  // reads from the first byte.
  std::fseek(stream, 0, SEEK_END);
  long size = std::ftell(stream);
  std::fseek(stream, 0, SEEK_SET);
  return size;
}
}  // namespace

// The vendor must match and the product must be one of kProductIds.
bool IsBootDevice(const UsbDeviceDescriptor& descriptor) {
  return descriptor.idVendor == kBroadcomVendorId && std::find(std::begin(kProductIds), std::end(kProductIds),
                                                               descriptor.idProduct) != std::end(kProductIds);
}

RpiBootProtocol::RpiBootProtocol(UsbBus& usb, const BootFirmware& firmware, BootProgress& progress,
                                 const std::atomic<bool>& userSignalledAbort, Options options)
    : usb(usb),
      firmware(firmware),
      progress(progress),
      sUserSignalledAbort(userSignalledAbort),
      options(std::move(options)) {}

// Closes a stream that an interrupted file server left open.
RpiBootProtocol::~RpiBootProtocol() { CloseCurrentStream(); }

// An injected sleep lets tests step through the waits without real time passing.
void RpiBootProtocol::Wait(const Sleep& sleep, microseconds duration) {
  if (sleep)
    sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

void RpiBootProtocol::Trace(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(options.trace, format, arguments);
  va_end(arguments);
}

//==============================================================================
RpiBootProtocol::Result RpiBootProtocol::Run() {
  // Every trace line is written at once, so that it survives a crash or a kill.
  std::setvbuf(options.trace, nullptr, _IONBF, 0);

  // A bus that cannot be initialised ends the run at once.
  if (usb.Init() != 0) {
    Trace("Failed to initialise libUSB\n");
    return Result::Failed;
  }

  progress.ReportStatus("Waiting for USB Boot Device...");
  progress.SetStage(kWaitingForDevice);
  Trace("Waiting for BCM2835/6/7/2711...\n");

  for (;;) {
    bool open = false;
    // The list is read again on every pass; a negative count goes straight to the wait.
    const int count = usb.GetDeviceList();
    if (count >= 0) {
      UsbDeviceDescriptor descriptor;
      int match = -1;
      for (int i = 0; i < count; ++i) {
        // The first matching device is used; a descriptor that cannot be read ends the scan of
        // this list.
        if (usb.GetDeviceDescriptor(i, descriptor) < 0) break;
        if (IsBootDevice(descriptor)) {
          match = i;
          break;
        }
      }
      if (match >= 0) {
        // Set before PrepareSecondStage, which picks the boot code's name from it.
        bcm2711 = descriptor.idProduct == kBcm2711ProductId ? 1 : 0;
        if (!PrepareSecondStage()) {
          usb.FreeDeviceList();
          return Fail();
        }
        Wait(seconds(1));
        const int result = usb.Open(match);
        // Denied access is fatal; any other open error just counts as not open and the search goes
        // on.
        if (result == LIBUSB_ERROR_ACCESS) {
          Trace(
              "Permission to access USB device denied. Make sure you are a member of the plugdev "
              "group.\n");
          usb.FreeDeviceList();
          return Fail();
        }
        open = result == 0;
      }
      // Freed on every pass; a handle opened from it stays usable.
      usb.FreeDeviceList();
    }

    if (!open) {
      Wait(microseconds(200));
      Wait(microseconds(500));
      if (sUserSignalledAbort) return Abort();
      continue;
    }

    const int interfaces = usb.GetInterfaceCount();
    if (interfaces < 0) {
      Trace("Failed to read config descriptor\n");
      usb.Close();
      return Fail();
    }
    // One interface gives interface 0 and endpoint 1; two or more give interface 1 and endpoint 3.
    const int interfaceNumber = interfaces == 1 ? 0 : 1;
    out_ep = interfaces == 1 ? 1 : 3;
    // A failed claim closes the device and restarts the search.
    if (usb.ClaimInterface(interfaceNumber) != 0) {
      usb.Close();
      Trace("Failed to claim interface\n");
      Wait(microseconds(500));
      if (sUserSignalledAbort) return Abort();
      continue;
    }

    UsbDeviceDescriptor claimed;
    usb.GetOpenDeviceDescriptor(claimed);
    char status[30];
    std::snprintf(status, sizeof status, "Found serial number %d", claimed.iSerialNumber);
    progress.ReportStatus(status);
    progress.SetStage(kDeviceClaimed);
    if (sUserSignalledAbort) {
      usb.Close();
      return Abort();
    }

    // Chooses between sending the boot code and serving files.
    const bool bootRom = IsBootRom(claimed);
    if (bootRom)
      rpi_boot_load_second_stage();
    else
      rpi_boot_file_server();

    usb.Close();
    // A service that Cancel cut short has not booted anything.
    if (sUserSignalledAbort) return Abort();
    Wait(seconds(1));

    if (bootRom) {
      // The module now runs the boot code and comes back as the second stage.
      // Until it does the search can be cancelled again, as at the start.
      Trace("Waiting for BCM2835/6/7/2711...\n");
      progress.ReportStatus("Waiting for USB Boot Device...");
      progress.SetStage(kWaitingForDevice);
      continue;
    }

    progress.ReportStatus("USB Boot Complete.");
    progress.SetStage(kBootComplete);
    // A finished boot releases the handle, list and context before returning.
    usb.Exit();
    return Result::Booted;
  }
}

// Like Fail, releases everything through Exit, so a returning run holds no libusb resources.
RpiBootProtocol::Result RpiBootProtocol::Abort() {
  Trace("aborting rpi boot search...\n");
  usb.Exit();
  return Result::Aborted;
}

RpiBootProtocol::Result RpiBootProtocol::Fail() {
  usb.Exit();
  return Result::Failed;
}

bool RpiBootProtocol::PrepareSecondStage() {
  // The bcm2711 flag chooses between the two boot codes.
  const char* name = bcm2711 ? "bootcode4.bin" : "bootcode.bin";
  FILE* stream = rpi_boot_check_file(name);
  if (stream == nullptr) {
    std::fprintf(options.errors, "Failed to open %s\n", name);
    return false;
  }
  const long length = StreamSize(stream);
  // This length goes into the first message and is also the byte count the second send must reach.
  boot_message.length = static_cast<int32_t>(length);

  second_stage_txbuf.reset(new (std::nothrow) unsigned char[std::max<long>(length, 1)]);
  // nothrow turns an allocation failure into a false return instead of an exception.
  if (second_stage_txbuf == nullptr) {
    Trace("Failed to allocate memory\n");
    std::fclose(stream);
    std::fprintf(options.errors, "Failed to prepare the second stage bootcode\n");
    return false;
  }
  const size_t read = std::fread(second_stage_txbuf.get(), 1, static_cast<size_t>(length), stream);
  std::fclose(stream);
  if (read != static_cast<size_t>(length)) {
    Trace("Failed to read second stage\n");
    std::fprintf(options.errors, "Failed to prepare the second stage bootcode\n");
    return false;
  }
  return true;
}

//==============================================================================
FILE* RpiBootProtocol::rpi_boot_check_file(const char* name) {
  // Any name containing "..", such as "../x" or "a..b", is refused.
  if (std::strstr(name, "..") != nullptr) {
    Trace("Denying request for filename containing .. to prevent path traversal\n");
    return nullptr;
  }
  const FirmwareFile* file = nullptr;
  // Only the boot code and start image of the current chip family are served; any other name, or
  // missing data, gives nullptr, which callers answer with an empty block.
  if (bcm2711) {
    if (std::strcmp(name, "bootcode4.bin") == 0) file = &firmware.bootcode4;
    if (std::strcmp(name, "start4.elf") == 0) file = &firmware.start4;
  } else {
    if (std::strcmp(name, "bootcode.bin") == 0) file = &firmware.bootcode;
    if (std::strcmp(name, "start.elf") == 0) file = &firmware.start;
  }
  if (file == nullptr || file->data == nullptr) return nullptr;

  // Opened for reading only: the embedded firmware lives in read-only memory.
  FILE* stream = OpenMemoryStream(const_cast<unsigned char*>(file->data), file->length, "r");
  if (stream == nullptr) return nullptr;
  Trace("Loading embedded: %s\n", name);
  return stream;
}

int RpiBootProtocol::AnnounceLength(uint32_t length) {
  // The length is split over two 16-bit fields: 70000 (0x11170) goes as value 0x1170 and index
  // 0x0001.
  return usb.ControlTransfer(kVendorOut, 0, static_cast<uint16_t>(length & 0xFFFF),
                             static_cast<uint16_t>(length >> 16), nullptr, 0, kOutTimeoutMs);
}

int RpiBootProtocol::rpi_boot_send_block(const void* buffer, uint32_t length) {
  // The length is announced by control transfer first, then the data follows in bulk pieces.
  const int announced = AnnounceLength(length);
  if (announced != 0) {
    Trace("Failed control transfer (%d,%d)\n", announced, static_cast<int>(length));
    return announced;
  }
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(buffer));
  uint32_t sent = 0;
  while (sent < length) {
    const uint32_t chunk = std::min(length - sent, kBulkChunk);
    int transferred = 0;
    const int result = usb.BulkTransfer(static_cast<unsigned char>(out_ep), bytes + sent,
                                        static_cast<int>(chunk), transferred, kBulkTimeoutMs);
    // A transfer that moves nothing would repeat for ever.
    if (result != 0 || transferred <= 0) break;
    sent += static_cast<uint32_t>(transferred);
  }
  // The count actually sent, which falls short when a piece fails; callers compare it with length.
  return static_cast<int>(sent);
}

int RpiBootProtocol::rpi_boot_receive_block(void* buffer, uint32_t length) {
  const int result = usb.ControlTransfer(
      kVendorIn, 0, static_cast<uint16_t>(length & 0xFFFF), static_cast<uint16_t>(length >> 16),
      static_cast<unsigned char*>(buffer), static_cast<uint16_t>(length), kInTimeoutMs);
  // Reports the requested length on success, not the count the device actually sent, so callers
  // clear the buffer beforehand.
  return result < 0 ? result : static_cast<int>(length);
}

void RpiBootProtocol::SendEmptyBlock() {
  // A zero-length announcement answers a request with nothing.
  const int result = usb.ControlTransfer(kVendorOut, 0, 0, 0, nullptr, 0, kOutTimeoutMs);
  if (result != 0) Trace("Failed control transfer (%d,%d)\n", result, 0);
}

//==============================================================================
void RpiBootProtocol::rpi_boot_load_second_stage() {
  progress.ReportStatus("Sending bootcode.bin...");
  progress.SetStage(kSendingBootCode);
  Trace("Sending bootcode.bin\n");

  // Zero-filled, then the length and the 20 signature bytes: 24 bytes in all.
  unsigned char message[kBootMessageSize] = {};
  PutLittleEndian32(message, boot_message.length);
  std::memcpy(message + 4, boot_message.signature, sizeof boot_message.signature);
  int size = rpi_boot_send_block(message, kBootMessageSize);
  if (size != static_cast<int>(kBootMessageSize)) {
    Trace("Failed to write correct length, returned %d\n", size);
    return;
  }
  size = rpi_boot_send_block(second_stage_txbuf.get(), static_cast<uint32_t>(boot_message.length));
  if (size != boot_message.length) {
    Trace("Failed to read correct length, returned %d\n", size);
    return;
  }

  // The device gets a second before its 4-byte return code is read; only a read that succeeds with
  // a code of 0 counts as success.
  Wait(seconds(1));
  unsigned char code[4] = {};
  int32_t returnCode = 0;
  size = rpi_boot_receive_block(code, sizeof code);
  if (size > 0) returnCode = GetLittleEndian32(code);
  if (size > 0 && returnCode == 0)
    Trace("Successful read %d bytes \n", size);
  else
    Trace("Failed : 0x%x\n", static_cast<unsigned int>(returnCode));
}

void RpiBootProtocol::CloseCurrentStream() {
  if (currentStream != nullptr) {
    std::fclose(currentStream);
    currentStream = nullptr;
  }
}

void RpiBootProtocol::rpi_boot_file_server() {
  progress.ReportStatus("Waiting for boot...");
  progress.SetStage(kServingSecondStage);
  Trace("Second stage boot server\n");

  for (;;) {
    // Looked at before every request: a second stage may ask for files without end.
    if (sUserSignalledAbort) return;
    // Cleared before each read: a short message must not leave an earlier name behind.
    unsigned char raw[kFileMessageSize];
    std::memset(raw, 0, sizeof raw);
    const int received = rpi_boot_receive_block(raw, sizeof raw);
    // These errors mean the device has gone away, which ends the service; other errors are retried
    // after a second.
    if (received == LIBUSB_ERROR_NO_DEVICE || received == LIBUSB_ERROR_IO) {
      Trace("Second stage boot server done\n");
      return;
    }
    if (received < 0) {
      Wait(seconds(1));
      continue;
    }

    rpi_boot_file_message message;
    // strnlen bounds the name, so a 256-byte name with no terminator is still read safely.
    message.command = GetLittleEndian32(raw);
    std::memcpy(message.fname, raw + 4, kFileNameSize);
    const std::string name(message.fname, strnlen(message.fname, kFileNameSize));

    // An empty name gets an empty reply and ends the service.
    if (name.empty()) {
      SendEmptyBlock();
      Trace("Second stage boot server done\n");
      return;
    }

    switch (message.command) {
      // A size query opens the file and keeps it for the following read request, then announces
      // its size; an unknown file gets an empty block.
      case 0: {
        CloseCurrentStream();
        currentStream = rpi_boot_check_file(name.c_str());
        if (currentStream == nullptr) {
          SendEmptyBlock();
          break;
        }
        const long size = StreamSize(currentStream);
        // A failed announcement ends the service.
        if (AnnounceLength(static_cast<uint32_t>(size)) < 0) return;
        break;
      }
      // A read request sends the whole file from the last size query; without one it gets an empty
      // block.
      case 1: {
        if (currentStream == nullptr) {
          SendEmptyBlock();
          break;
        }
        Trace("File read: %s\n", name.c_str());
        // StreamSize leaves the stream at its start, so fread reads the whole file.
        const long size = StreamSize(currentStream);
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[std::max<long>(size, 1)]);
        if (buffer == nullptr) {
          Trace("Failed to allocate buffer for file %s\n", name.c_str());
          return;
        }
        if (std::fread(buffer.get(), 1, static_cast<size_t>(size), currentStream) !=
            static_cast<size_t>(size)) {
          Trace("Failed to read from input file\n");
          return;
        }
        const int sent = rpi_boot_send_block(buffer.get(), static_cast<uint32_t>(size));
        buffer.reset();
        // The stream is closed after one read, so the next read needs a new size query.
        CloseCurrentStream();
        // A short send ends the service.
        if (sent != size) {
          Trace("Failed to write complete file to USB device\n");
          return;
        }
        break;
      }
      case 2:
        Trace("Second stage boot server done\n");
        return;
      default:
        Trace("Unknown message\n");
        return;
    }
  }
}

}  // namespace RpiBoot
