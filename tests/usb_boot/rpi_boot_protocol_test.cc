/*
 * Tests RpiBootProtocol against the scripted bus. They cover a full two-stage boot for each chip
 * family, the file server's answer to single requests, searching and cancelling, fatal setup
 * steps, and one run on the real libusb bus. Conversation turns the recorded transfers into short
 * lines. Out, In and Bulk build expected lines in the same format, so each test compares the whole
 * exchange at once, together with bus calls, progress reports, waits and trace text.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RpiBoot/LibUsbBus.h"
#include "RpiBoot/RpiBootProtocol.h"
#include "protocol_harness.h"

namespace Orrery::Test {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Result = RpiBoot::RpiBootProtocol::Result;

// The conversation as compact lines: control transfers with their fields,
// bulk transfers with their endpoint and size (their bytes are compared apart).
std::vector<std::string> Conversation(const ScriptedUsbBus& bus) {
  // Control lines carry request type, value, index, length and timeout; bulk lines carry only
  // endpoint, size and timeout.
  std::vector<std::string> lines;
  for (const UsbTransfer& t : bus.transfers) {
    char line[96];
    if (t.kind == UsbTransfer::Bulk)
      std::snprintf(line, sizeof line, "bulk ep%d %zu t=%u", t.endpoint, t.data.size(), t.timeoutMs);
    else
      std::snprintf(line, sizeof line, "%s 0x%02X v=%u i=%u len=%u t=%u",
                    t.kind == UsbTransfer::ControlIn ? "in" : "out", t.requestType, t.value, t.index,
                    t.length, t.timeoutMs);
    // Runs of equal bulk chunks are folded, to keep the expectations readable.
    if (t.kind != UsbTransfer::Bulk) {
      lines.push_back(line);
    } else if (!lines.empty() && lines.back().rfind(std::string(line) + " x", 0) == 0) {
      // Reads the count after " x", e.g. "bulk ep1 16384 t=5000 x2" gives 2 and becomes x3.
      int count = std::stoi(lines.back().substr(std::string(line).size() + 2));
      lines.back() = std::string(line) + " x" + std::to_string(count + 1);
    } else if (!lines.empty() && lines.back() == line) {
      // A second equal chunk turns the single line into a run of two.
      lines.back() = std::string(line) + " x2";
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// An out request with no data stage and a 1000 ms timeout; a length is split across it as value +
// index x 65536, e.g. 438,936 = 45,720 + 6 x 65536 gives Out(45720, 6), and Out(0, 0) is the
// refusal.
std::string Out(unsigned value, unsigned index) {
  return "out 0x40 v=" + std::to_string(value) + " i=" + std::to_string(index) + " len=0 t=1000";
}
// An in request of length bytes whose value equals the length; In(4) is the return-code read and
// In(260) a file server request.
std::string In(unsigned length) {
  return "in 0xC0 v=" + std::to_string(length) + " i=0 len=" + std::to_string(length) + " t=3000";
}
// Bulk chunks use a 5000 ms timeout; times above 1 folds them as Conversation does.
std::string Bulk(int endpoint, size_t size, int times = 1) {
  std::string line = "bulk ep" + std::to_string(endpoint) + " " + std::to_string(size) + " t=5000";
  return times > 1 ? line + " x" + std::to_string(times) : line;
}

//==============================================================================
struct Family {
  uint16_t product;
  const char* bootName;
  const char* startName;
  const char* otherFamilyName;  // asked for by the second stage, must be refused
  // Pointers to members let a case name its files without owning any; the test applies them to its
  // own harness's firmware with .*.
  std::vector<unsigned char> TestFirmware::*boot;
  std::vector<unsigned char> TestFirmware::*start;
  std::vector<std::string> bootCodeSend;  // announcement and bulk transfers of the boot code
  std::vector<std::string> startSend;     // the same for the start image
};

// Gives gtest the boot file name instead of raw bytes when it prints a failing parameter.
void PrintTo(const Family& family, std::ostream* out) { *out << family.bootName; }

class BootConversation : public testing::TestWithParam<Family> {};

TEST_P(BootConversation, BootsTheRomThenServesTheSecondStageByteForByte) {
  const Family& family = GetParam();
  ProtocolHarness h;
  // Only the third device matches; the fourth, also matching, is not used.
  ScriptedDevice otherVendor;
  otherVendor.descriptor = {0x1234, family.product, 0};
  ScriptedDevice otherProduct;
  otherProduct.descriptor = {0x0A5C, 0x2712, 0};
  // The bus calls show "open 2", so the search opens the first matching device and never reaches
  // the fourth.
  h.bus.attached = {otherVendor, otherProduct, BootRom(family.product), BootRom(family.product)};
  // Once the boot ROM device closes, this list replaces the attached one, so the next search finds
  // the second stage.
  h.bus.nextAttachments.push_back(
      {SecondStage(family.product, {SizeQuery(family.otherFamilyName), SizeQuery(family.startName),
                                    ReadFile(family.startName), Done()})});

  ASSERT_EQ(h.protocol.Run(), Result::Booted);

  const std::vector<unsigned char>& boot = h.firmware.*family.boot;
  const std::vector<unsigned char>& start = h.firmware.*family.start;
  // The boot message is announced as 24 bytes and sent on endpoint 1; the boot code follows, then
  // the return code is read.
  std::vector<std::string> expected = {Out(24, 0), Bulk(1, 24)};
  expected.insert(expected.end(), family.bootCodeSend.begin(), family.bootCodeSend.end());
  expected.push_back(In(4));
  // The second stage has two interfaces: interface 1, endpoint 3.
  expected.insert(expected.end(), {In(260), Out(0, 0), In(260), family.startSend.front(), In(260)});
  expected.insert(expected.end(), family.startSend.begin(), family.startSend.end());
  expected.insert(expected.end(), {In(260), Out(0, 0)});  // done: its empty name gets an empty block
  EXPECT_EQ(Conversation(h.bus), expected);

  // The boot message: the boot code's length, little-endian, and 20 zero bytes.
  std::vector<unsigned char> message(24, 0);
  // E.g. 51,992 = 0xCB18, so the first four bytes are 0x18, 0xCB, 0, 0.
  for (int i = 0; i < 4; ++i) message[i] = static_cast<unsigned char>(boot.size() >> (8 * i));
  EXPECT_EQ(h.bus.transfers[1].data, message);
  // The boot ROM's part ends with the read of its return code.
  size_t romEnd = 0;
  while (h.bus.transfers[romEnd].kind != UsbTransfer::ControlIn) ++romEnd;
  // The bulk bytes from transfer 2, after the 24-byte message, up to the return-code read form the
  // boot code.
  EXPECT_EQ(h.bus.BulkBytes(2, romEnd), boot);
  // Every bulk byte after that read is the start image; size answers and refusals are control
  // transfers and add no bytes.
  EXPECT_EQ(h.bus.BulkBytes(romEnd), start);

  // The boot ROM is claimed on interface 0. The second stage is opened at index 0 because the list
  // was replaced, and it is claimed on interface 1.
  EXPECT_EQ(h.bus.calls, (std::vector<std::string>{"init", "open 2", "claim 0", "close", "open 0", "claim 1",
                                                   "close", "exit"}));
  // Both lists hold seven entries; the last three waiting, found and boot stages belong to the
  // second pass.
  EXPECT_EQ(h.progress.stages, (std::vector<int>{0, 1, 2, 0, 1, 3, 4}));
  EXPECT_EQ(h.progress.statuses,
            (std::vector<std::string>{"Waiting for USB Boot Device...", "Found serial number 0",
                                      "Sending bootcode.bin...", "Waiting for USB Boot Device...",
                                      "Found serial number 5", "Waiting for boot...", "USB Boot Complete."}));
  // 1 s before each open, before the return code and after each close.
  EXPECT_EQ(h.waits, std::vector<microseconds>(5, seconds(1)));
  // The boot file is loaded in both passes, and only the start file is served by the file server.
  EXPECT_EQ(h.Trace(),
            std::string("Waiting for BCM2835/6/7/2711...\n") + "Loading embedded: " + family.bootName +
                "\nSending bootcode.bin\nSuccessful read 4 bytes \nWaiting for BCM2835/6/7/2711...\n" +
                "Loading embedded: " + family.bootName + "\nSecond stage boot server\n" +
                "Loading embedded: " + family.startName + "\nFile read: " + family.startName +
                "\nSecond stage boot server done\n");
  EXPECT_EQ(h.Errors(), "");
}

// Bulk chunks are 16384 bytes: 438,936 = 26 x 16384 + 12,952, 99,540 = 6 x 16384 + 1,236 and
// 293,564 = 17 x 16384 + 15,036, as the bootCodeSend and startSend lines expect.
INSTANTIATE_TEST_SUITE_P(ChipFamilies, BootConversation,
                         testing::Values(
                             // 51,992 = 3 x 16384 + 2,840; 438,936 is announced as 45,720 + 6 x 65536.
                             Family{0x2764,
                                    "bootcode.bin",
                                    "start.elf",
                                    "start4.elf",
                                    &TestFirmware::bootcode,
                                    &TestFirmware::start,
                                    {Out(51992, 0), Bulk(1, 16384, 3), Bulk(1, 2840)},
                                    {Out(45720, 6), Bulk(3, 16384, 26), Bulk(3, 12952)}},
                             // 99,540 = 34,004 + 65536; 293,564 = 31,420 + 4 x 65536.
                             Family{0x2711,
                                    "bootcode4.bin",
                                    "start4.elf",
                                    "bootcode.bin",
                                    &TestFirmware::bootcode4,
                                    &TestFirmware::start4,
                                    {Out(34004, 1), Bulk(1, 16384, 6), Bulk(1, 1236)},
                                    {Out(31420, 4), Bulk(3, 16384, 17), Bulk(3, 15036)}}),
                         [](const testing::TestParamInfo<Family>& info) {
                           // These names become the test names, one for each product.
                           return info.param.product == 0x2711 ? "BCM2711" : "BCM2837";
                         });

//==============================================================================
struct FileServerCase {
  const char* name;
  // Nonzero selects product 0x2711 instead of 0x2763 and also sets the protocol's bcm2711 flag.
  int bcm2711;
  std::deque<FileRequest> requests;
  std::vector<std::string> conversation;
  // A part the trace must contain, not the whole trace.
  const char* traceContains;
  // The number of 1 s waits expected.
  size_t waits;
};

void PrintTo(const FileServerCase& c, std::ostream* out) { *out << c.name; }

class FileServer : public testing::TestWithParam<FileServerCase> {};

TEST_P(FileServer, AnswersEachRequest) {
  const FileServerCase& c = GetParam();
  ProtocolHarness h;
  h.bus.attached = {SecondStage(c.bcm2711 ? 0x2711 : 0x2763, c.requests, 1)};
  // Open only succeeds on a listed bus, so the device is listed and opened by hand, and the file
  // server runs without any search.
  h.bus.GetDeviceList();
  ASSERT_EQ(h.bus.Open(0), 0);
  h.protocol.bcm2711 = c.bcm2711;

  h.protocol.rpi_boot_file_server();

  EXPECT_EQ(Conversation(h.bus), c.conversation);
  EXPECT_NE(h.Trace().find(c.traceContains), std::string::npos) << h.Trace();
  EXPECT_EQ(h.waits, std::vector<microseconds>(c.waits, seconds(1)));
}

// Keeps only the 4-byte command word; the scripted bus copies only those bytes, so the rest of the
// receive buffer is left unchanged.
FileRequest ShortRead(int32_t command) {
  FileRequest request = Command(command, "");
  request.bytes.resize(4);
  return request;
}

// ".." names, the other family's files, a read without a size query and a name filling all 256
// bytes are each refused with Out(0, 0). An empty name ends the server after its empty reply, so
// the queued size query is never read. An unknown command, command 2, a gone device and an I/O
// error end it after a single read with no reply. A timeout and a pipe error are each retried
// after a 1 s wait, giving 2 waits.
INSTANTIATE_TEST_SUITE_P(
    Requests, FileServer,
    testing::Values(
        FileServerCase{"DotDotRefused",
                       0,
                       {SizeQuery("../start.elf"), Done()},
                       {In(260), Out(0, 0), In(260), Out(0, 0)},
                       "Denying request for filename containing .. to prevent path traversal\n",
                       0},
        FileServerCase{"OtherFamilyRefused",
                       1,
                       {SizeQuery("start.elf"), Done()},
                       {In(260), Out(0, 0), In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"ReadWithoutSizeQuery",
                       0,
                       {ReadFile("start.elf"), Done()},
                       {In(260), Out(0, 0), In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"EmptyNameEnds",
                       0,
                       {Command(1, ""), SizeQuery("start.elf")},
                       {In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{
            "UnknownCommandEnds", 0, {Command(7, "start.elf"), Done()}, {In(260)}, "Unknown message\n", 0},
        // Without clearing, the short second message would still name start.elf and be served.
        FileServerCase{"ShortMessageLeavesNoStaleName",
                       0,
                       {SizeQuery("start.elf"), ShortRead(1), Done()},
                       {In(260), Out(45720, 6), In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"NameFillingTheField",
                       0,
                       {SizeQuery(std::string(256, 'a')), Done()},
                       {In(260), Out(0, 0), In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"TimeoutsRetriedEverySecond",
                       0,
                       {Error(LIBUSB_ERROR_TIMEOUT), Error(LIBUSB_ERROR_PIPE), Done()},
                       {In(260), In(260), In(260), Out(0, 0)},
                       "Second stage boot server done\n",
                       2},
        FileServerCase{"DoneCommandEnds",
                       0,
                       {Command(2, "start.elf"), Done()},
                       {In(260)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"DeviceGoneEnds",
                       0,
                       {Error(LIBUSB_ERROR_NO_DEVICE), Done()},
                       {In(260)},
                       "Second stage boot server done\n",
                       0},
        FileServerCase{"IoErrorEnds",
                       0,
                       {Error(LIBUSB_ERROR_IO), Done()},
                       {In(260)},
                       "Second stage boot server done\n",
                       0}),
    [](const testing::TestParamInfo<FileServerCase>& info) { return info.param.name; });

TEST(FileServer, StopsRetryingOnceAborted) {
  ProtocolHarness h;
  ScriptedDevice module = SecondStage(0x2763, {}, 1);
  // The script is empty, so each read reaches this generator, which sets abort and then fails; one
  // 1 s wait is taken, and no further read follows.
  module.moreRequests = [&] {
    h.abort = true;  // the user cancels while the device keeps failing
    return Error(LIBUSB_ERROR_TIMEOUT);
  };
  h.bus.attached = {module};
  h.bus.GetDeviceList();
  ASSERT_EQ(h.bus.Open(0), 0);
  h.protocol.rpi_boot_file_server();
  EXPECT_EQ(Conversation(h.bus), std::vector<std::string>{In(260)});
  EXPECT_EQ(h.waits, std::vector<microseconds>{seconds(1)});
}

// A second stage that keeps asking for files, without end: Cancel must still
// end the run, at the next request.
TEST(FileServer, CancelEndsTheRunWhileTheSecondStageKeepsAsking) {
  ProtocolHarness h;
  std::atomic<int> served{0};
  std::atomic<bool> gone{false};  // ends the run when Cancel did not
  // With no scripted requests, every read comes from the generator below.
  ScriptedDevice module = SecondStage(0x2763, {});
  // Each read is answered with a size query, for as long as gone stays false.
  module.moreRequests = [&] {
    if (gone) return Error(LIBUSB_ERROR_NO_DEVICE);
    ++served;
    // Paced, so that what the bus records stays small however long it runs.
    std::this_thread::sleep_for(microseconds(100));
    return SizeQuery("start.elf");
  };
  h.bus.attached = {module};
  std::promise<Result> ended;
  std::future<Result> result = ended.get_future();
  // Run blocks, so it runs on its own thread, and the promise hands its result to this one.
  std::thread run([&] { ended.set_value(h.protocol.Run()); });
  // Waits up to about 10 s for 100 requests to be served.
  for (int i = 0; i < 10000 && served < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  h.abort = true;
  const int servedAtCancel = served;
  // The 10 s limit keeps the test from hanging if cancelling does not end the run.
  const bool returned = result.wait_for(seconds(10)) == std::future_status::ready;
  // The device is made to report that it is gone, so the thread ends and join returns even if
  // Cancel did not.
  gone = true;
  run.join();

  ASSERT_GE(servedAtCancel, 100);
  EXPECT_TRUE(returned);
  EXPECT_EQ(result.get(), Result::Aborted);
  // At most the request that was being answered when Cancel came.
  EXPECT_LE(served - servedAtCancel, 1);
  const std::string trace = h.Trace();
  // 28 is the length of that closing line, newline included.
  EXPECT_EQ(trace.substr(trace.size() - 28), "aborting rpi boot search...\n");
  EXPECT_EQ(std::vector<std::string>(h.bus.calls.end() - 2, h.bus.calls.end()),
            (std::vector<std::string>{"close", "exit"}));
}

//==============================================================================
TEST(DeviceSearch, AbortWithNoDeviceEndsWithinOnePass) {
  ProtocolHarness h;
  // The abort is set during the third listing, so the run ends after that pass.
  h.bus.onList = [&](int pass) { h.abort = pass == 3; };
  EXPECT_EQ(h.protocol.Run(), Result::Aborted);
  EXPECT_EQ(h.bus.lists, 3);
  // Each of the three passes records a 200 µs wait and then a 500 µs wait.
  EXPECT_EQ(h.waits, (std::vector<microseconds>{microseconds(200), microseconds(500), microseconds(200),
                                                microseconds(500), microseconds(200), microseconds(500)}));
  EXPECT_EQ(h.Trace(), "Waiting for BCM2835/6/7/2711...\naborting rpi boot search...\n");
  // Nothing is attached, so no device is ever opened.
  EXPECT_EQ(h.bus.calls, (std::vector<std::string>{"init", "exit"}));
}

TEST(DeviceSearch, AbortSeenRightAfterTheClaimReleasesTheDevice) {
  ProtocolHarness h;
  h.bus.attached = {BootRom(0x2763)};
  // Although abort is set during the first listing, the device is still opened, claimed and then
  // closed, with no transfer made.
  h.bus.onList = [&](int) { h.abort = true; };
  EXPECT_EQ(h.protocol.Run(), Result::Aborted);
  EXPECT_TRUE(h.bus.transfers.empty());
  EXPECT_EQ(h.bus.calls, (std::vector<std::string>{"init", "open 0", "claim 0", "close", "exit"}));
}

// After the boot ROM took its code and no second stage appears, the run is
// back to waiting and can still be cancelled.
TEST(DeviceSearch, CancellableAgainWhileWaitingForTheSecondStage) {
  ProtocolHarness h;
  h.bus.attached = {BootRom(0x2763)};
  // The boot ROM leaves when it is closed and nothing is queued, so later passes find no device
  // until the abort during the fifth listing.
  h.bus.onList = [&](int pass) { h.abort = pass == 5; };
  EXPECT_EQ(h.protocol.Run(), Result::Aborted);
  EXPECT_EQ(h.progress.stages.back(), RpiBoot::kWaitingForDevice);
  EXPECT_EQ(h.progress.statuses.back(), "Waiting for USB Boot Device...");
}

TEST(DeviceSearch, BadReturnCodeStillLeadsToTheNextDevice) {
  ProtocolHarness h;
  // The return code is 5, but the run still goes on to the queued second stage, which ends at
  // once.
  h.bus.attached = {BootRom(0x2763, 5)};
  h.bus.nextAttachments.push_back({SecondStage(0x2763, {Done()})});
  EXPECT_EQ(h.protocol.Run(), Result::Booted);
  EXPECT_NE(h.Trace().find("Failed : 0x5\nWaiting for BCM2835/6/7/2711...\n"), std::string::npos)
      << h.Trace();
}

TEST(DeviceSearch, FailedClaimIsRetried) {
  ProtocolHarness h;
  ScriptedDevice busy = BootRom(0x2763);
  busy.claimResult = LIBUSB_ERROR_BUSY;
  // The busy device stays attached after close, so the next pass opens and claims it again.
  busy.leavesOnClose = false;
  h.bus.attached = {busy};
  h.bus.onList = [&](int pass) { h.abort = pass == 2; };
  EXPECT_EQ(h.protocol.Run(), Result::Aborted);
  EXPECT_EQ(h.bus.calls, (std::vector<std::string>{"init", "open 0", "claim 0", "close", "open 0", "claim 0",
                                                   "close", "exit"}));
  EXPECT_NE(h.Trace().find("Failed to claim interface\n"), std::string::npos);
}

//==============================================================================
struct FatalCase {
  const char* name;
  // Changes the harness before Run, so that exactly one step fails.
  std::function<void(ProtocolHarness&)> arrange;
  const char* trace;
  const char* errors;
  // Whether Exit is the last bus call; it is false when the library never initialised.
  bool exits;
};

void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class FatalStep : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStep, EndsTheRunAsFailed) {
  const FatalCase& c = GetParam();
  ProtocolHarness h;
  h.bus.attached = {BootRom(0x2763)};
  c.arrange(h);
  EXPECT_EQ(h.protocol.Run(), Result::Failed);
  EXPECT_NE(h.Trace().find(c.trace), std::string::npos) << h.Trace();
  EXPECT_EQ(h.Errors(), c.errors);
  EXPECT_EQ(!h.bus.calls.empty() && h.bus.calls.back() == "exit", c.exits);
  // Every case fails before any transfer is made.
  EXPECT_TRUE(h.bus.transfers.empty());
}

// Access is refused at open, and an interface count of -1 makes GetInterfaceCount report not
// found. An empty boot code entry is reported on the error stream rather than the trace.
INSTANTIATE_TEST_SUITE_P(
    Steps, FatalStep,
    testing::Values(
        FatalCase{"NoLibrary", [](ProtocolHarness& h) { h.bus.initResult = LIBUSB_ERROR_OTHER; },
                  "Failed to initialise libUSB\n", "", false},
        FatalCase{
            "AccessRefused", [](ProtocolHarness& h) { h.bus.attached[0].openResult = LIBUSB_ERROR_ACCESS; },
            "Permission to access USB device denied. Make sure you are a member of the plugdev group.\n", "",
            true},
        FatalCase{"NoConfiguration", [](ProtocolHarness& h) { h.bus.attached[0].interfaces = -1; },
                  "Failed to read config descriptor\n", "", true},
        FatalCase{"NoBootCode", [](ProtocolHarness& h) { h.firmware.table.bootcode = {}; }, "",
                  "Failed to open bootcode.bin\n", true}),
    [](const testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

// The real library: this machine has no boot device, so a run that is
// already cancelled ends after one pass over the real bus.
TEST(LibUsb, RealBusSearchEndsOnAbort) {
  RpiBoot::LibUsbBus bus;
  RecordedProgress progress;
  TestFirmware firmware;
  std::atomic<bool> abort{true};
  FILE* trace = std::tmpfile();
  // The abort is set from the start; trace and errors share one file, and the wait hook is left
  // empty.
  RpiBoot::RpiBootProtocol protocol(bus, firmware.table, progress, abort, {trace, trace, {}});
  EXPECT_EQ(protocol.Run(), Result::Aborted);
  EXPECT_EQ(ReadAll(trace), "Waiting for BCM2835/6/7/2711...\naborting rpi boot search...\n");
  std::fclose(trace);
}

}  // namespace
}  // namespace Orrery::Test
