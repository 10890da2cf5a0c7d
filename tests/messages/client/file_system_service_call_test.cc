// The file-system service end to end on the network update's road: delete the
// updater folder, write a file in 128 KiB chunks, start the system update;
// and listings whose depth the receiving side cannot take.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/FileSystemMessages.vrpc.h"
#include "service_call.h"
#include "support/temporary_folder.h"
#include "support/wire_testing.h"

namespace VPM = VeskProtocolMessage;
namespace fs = std::filesystem;
using Orrery::Test::Hex;
using service_call::Answering;
using service_call::RaisedBy;
using service_call::Reply;
using service_call::TestServer;
using status = vrpc::rpc_response_header;

namespace {

const std::string kUpdaterFolder = "/Updater/CurrentUpdater";
// 131072 bytes; with the 307200-byte update file this gives three chunks of 131072, 131072 and
// 45056 bytes, at offsets 0, 131072 and 262144.
constexpr std::size_t kChunkBytes = 131072;
// The StartSystemUpdate script holds its reply back by this plus 500 ms, so a call made with this
// deadline alone would run out before the answer comes.
constexpr std::int64_t kDefaultDeadlineMs = 1000;
constexpr std::int64_t kLongDeadlineMs = 4000;
// Far above the 1500 ms delay of the scripted start, so that call still completes.
constexpr std::int64_t kStartUpdateDeadlineMs = 30000;

//==============================================================================
// The instrument's side of delete and write, on a real folder. Paths from the
// peer are kept inside the folder: absolute, with no "..".
class InstrumentFolder {
public:
  const Orrery::Test::TemporaryFolder& root() const { return root_; }

  // Maps the peer's path through Local and removes it, the whole tree when recursive is set. A
  // path Local rejects gives RESULT_WRONG_PARAMETER and a filesystem error gives
  // RESULT_FILE_IO_ERROR; otherwise result keeps its default, which the update test expects to
  // read as RESULT_OK. A path that does not exist is no error for either std::filesystem call, so
  // deleting an absent folder succeeds.
  VPM::DeleteFileResponse Delete(const VPM::DeleteFileRequest& request) {
    // Held for the whole call, so a delete and a write never work on the folder at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    VPM::DeleteFileResponse response;
    fs::path local;
    std::error_code error;
    if (!Local(request.file_path(), local)) {
      response.set_result(VPM::RESULT_WRONG_PARAMETER);
      return response;
    }
    if (request.recursive()) {
      fs::remove_all(local, error);
    } else {
      fs::remove(local, error);
    }
    if (error) response.set_result(VPM::RESULT_FILE_IO_ERROR);
    return response;
  }

  // Chunks must come at consecutive offsets; missing folders are made.
  VPM::WriteFileResponse Write(const VPM::WriteFileRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    VPM::WriteFileResponse response;
    fs::path local;
    std::error_code error;
    if (!Local(request.file_path(), local)) {
      response.set_result(VPM::RESULT_WRONG_PARAMETER);
      return response;
    }
    fs::create_directories(local.parent_path(), error);
    // The file's current length is the only offset accepted: a first chunk must come at 0, and a
    // chunk sent twice, skipped or out of order fails without writing. After two 131072-byte
    // chunks the file holds 262144 bytes, and only offset 262144 goes through.
    const std::uintmax_t size = fs::exists(local) ? fs::file_size(local) : 0;
    if (error || request.file_offset_bytes() != size) {
      response.set_result(VPM::RESULT_FILE_IO_ERROR);
      return response;
    }
    // Append mode puts the bytes at the end, which the check above has just shown to be the
    // requested offset.
    std::ofstream out(local, std::ios::binary | std::ios::app);
    out.write(request.buffer().data(), static_cast<std::streamsize>(request.buffer().size()));
    // A stream that failed to open or to write stays failed, so this one test also reports those
    // cases.
    if (!out.flush()) response.set_result(VPM::RESULT_FILE_IO_ERROR);
    return response;
  }

private:
  // Accepts only absolute paths with no ".." component and maps them under the root by dropping
  // the root part: "/Updater/CurrentUpdater/a" becomes root/Updater/CurrentUpdater/a, while "a" or
  // "/x/../y" return false and leave local untouched.
  bool Local(const std::string& remote, fs::path& local) const {
    const fs::path path(remote);
    if (!path.is_absolute()) return false;
    for (const auto& part : path) {
      if (part == "..") return false;
    }
    local = root_.path() / path.relative_path();
    return true;
  }

  std::mutex mutex_;
  Orrery::Test::TemporaryFolder root_;
};

// 300 KiB in which every byte value occurs.
std::string UpdateFileContents() {
  // 307200 bytes from a 32-bit linear congruential generator with a fixed seed, so every run
  // writes the same contents.
  std::string contents(300 * 1024, '\0');
  std::uint32_t state = 12345;
  for (char& c : contents) {
    state = state * 1103515245u + 12345u;
    // Each character takes the top byte of the state; the unsigned arithmetic wraps modulo 2^32.
    c = static_cast<char>(state >> 24);
  }
  return contents;
}

// A listing of `levels` nested entries, each the only child of the one above.
VPM::GetFileListResponse Chain(int levels) {
  // The loop runs levels - 1 times, each time making the current node a folder named d and
  // stepping into its new only child, and the last node becomes the leaf. Chain(3) gives d, d,
  // leaf; Chain(1), or any smaller count, gives a single leaf.
  VPM::GetFileListResponse response;
  VPM::GetFileListResponse::FileNode* node = response.add_file_node();
  for (int level = 1; level < levels; ++level) {
    node->set_name("d");
    node->set_is_folder(true);
    node = node->add_child_node();
  }
  node->set_name("leaf");
  return response;
}

class FileSystemServiceCall : public service_call::ServiceCallTest {
protected:
  FileSystemServiceCall() : stub_(Channel(), true) {}

  VPM::FileSystemService_Stub stub_;
};

//==============================================================================
TEST_F(FileSystemServiceCall, UpdateRoadDeletesWritesInChunksAndStarts) {
  InstrumentFolder instrument;
  // Left in the updater folder so the last check can show that the recursive delete removed it.
  instrument.root().write("Updater/CurrentUpdater/stale.bin", "left from an earlier update");
  // Each Reply parses the request and answers with what InstrumentFolder made of it, so the
  // results the client sees come from real filesystem work.
  server_.SetScript(
      "FileSystemService", "DeleteFile",
      Answering(Reply<VPM::DeleteFileRequest>([&](const auto& r) { return instrument.Delete(r); })));
  server_.SetScript(
      "FileSystemService", "WriteFile",
      Answering(Reply<VPM::WriteFileRequest>([&](const auto& r) { return instrument.Write(r); })));
  // Slower than the default deadline: only the start's own deadline lets it through.
  server_.SetScript("FileSystemService", "StartSystemUpdate",
                    Answering(Reply<VPM::StartSystemUpdateRequest>([](const auto& r) {
                                VPM::StartSystemUpdateResponse response;
                                response.set_result_string("Update started from " + r.updater_path());
                                return response;
                              }),
                              std::chrono::milliseconds(kDefaultDeadlineMs + 500)));

  Orrery::Test::TemporaryFolder package;
  const std::string contents = UpdateFileContents();
  const fs::path source = package.write("update/rootfs.img", contents);
  const std::string remote = kUpdaterFolder + "/rootfs.img";

  VPM::DeleteFileRequest remove;
  remove.set_file_path(kUpdaterFolder);
  // Recursive, so the folder and stale.bin go in one request.
  remove.set_recursive(true);
  VPM::DeleteFileResponse removed;
  stub_.DeleteFile(remove, &removed, kDefaultDeadlineMs);
  EXPECT_EQ(removed.result(), VPM::RESULT_OK);

  std::ifstream in(source, std::ios::binary);
  std::uint64_t sent = 0;
  std::string chunk(kChunkBytes, '\0');
  // A short last read sets the stream's fail state but still leaves gcount above zero, so the tail
  // goes out. Here the third read yields 45056 bytes and is sent, and the fourth yields 0 and ends
  // the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    VPM::WriteFileRequest write;
    write.set_file_path(remote);
    // The bytes already sent, which matches the consecutive-offset rule of
    // InstrumentFolder::Write.
    write.set_file_offset_bytes(sent);
    // Sized by gcount, so the last chunk does not carry the buffer's leftover bytes from the chunk
    // before.
    write.set_buffer(chunk.data(), static_cast<std::size_t>(in.gcount()));
    VPM::WriteFileResponse written;
    stub_.WriteFile(write, &written, kLongDeadlineMs);
    // Stops at the first refused chunk, naming its offset.
    ASSERT_EQ(written.result(), VPM::RESULT_OK) << "chunk at " << sent;
    sent += static_cast<std::uint64_t>(in.gcount());
  }
  ASSERT_EQ(sent, contents.size());

  VPM::StartSystemUpdateRequest start;
  start.set_updater_path(kUpdaterFolder);
  VPM::StartSystemUpdateResponse started;
  // Only this longer deadline covers the 1500 ms reply delay.
  stub_.StartSystemUpdate(start, &started, kStartUpdateDeadlineMs);
  EXPECT_EQ(started.result(), VPM::RESULT_OK);
  // The scripted reply echoes updater_path, so this shows the path arrived unchanged.
  EXPECT_EQ(started.result_string(), "Update started from /Updater/CurrentUpdater");

  // What crossed the wire, in order.
  EXPECT_EQ(Hex(Received(0, "FileSystemService", "DeleteFile").payload),
            "0A 17 " + Hex(kUpdaterFolder) + " 10 01");
  // Expected offset and size of each chunk: 307200 - 2 * 131072 leaves 45056 for the last one.
  const std::vector<std::pair<std::uint64_t, std::size_t>> chunks = {
      {0, kChunkBytes}, {kChunkBytes, kChunkBytes}, {2 * kChunkBytes, contents.size() - 2 * kChunkBytes}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    VPM::WriteFileRequest seen;
    // Index 1 + i, because the delete was request 0; the chunks are parsed rather than compared as
    // hex.
    ASSERT_TRUE(seen.ParseFromString(Received(1 + i, "FileSystemService", "WriteFile").payload));
    EXPECT_EQ(seen.file_path(), remote);
    EXPECT_EQ(seen.file_offset_bytes(), chunks[i].first);
    EXPECT_EQ(seen.buffer().size(), chunks[i].second);
  }
  // Request 4 comes after one delete and three writes.
  EXPECT_EQ(Hex(Received(4, "FileSystemService", "StartSystemUpdate").payload),
            "0A 17 " + Hex(kUpdaterFolder));
  // Five in all: nothing else crossed the wire.
  EXPECT_EQ(server_.RequestCount(), 5u);

  // The instrument holds the file, whole, and nothing from before.
  EXPECT_TRUE(instrument.root().read("Updater/CurrentUpdater/rootfs.img") == contents);
  EXPECT_FALSE(fs::exists(instrument.root().path() / "Updater/CurrentUpdater/stale.bin"));
}

// A refusal comes back normally with its reason for the user.
TEST_F(FileSystemServiceCall, StartSystemUpdateRefusalHandsBackItsReason) {
  VPM::StartSystemUpdateResponse refusal;
  refusal.set_result(VPM::RESULT_GENERIC_FAILURE);
  refusal.set_result_string("abc");
  server_.SetScript("FileSystemService", "StartSystemUpdate",
                    Answering(TestServer::Ok(refusal.SerializeAsString())));

  VPM::StartSystemUpdateRequest start;
  start.set_updater_path(kUpdaterFolder);
  VPM::StartSystemUpdateResponse response;
  // A non-OK result in an OK reply does not fail the call: the stub returns normally and the
  // caller reads result and result_string.
  stub_.StartSystemUpdate(start, &response, kStartUpdateDeadlineMs);

  EXPECT_EQ(response.result(), VPM::RESULT_GENERIC_FAILURE);
  EXPECT_EQ(response.result_string(), "abc");
}

TEST_F(FileSystemServiceCall, ErrorHeaderOnAChunkReachesTheCallerAsRpcError) {
  server_.SetScript(
      "FileSystemService", "WriteFile",
      Answering(TestServer::Error(status::APPLICATION_ERROR, status::METHOD_NOT_IMPLEMENTED, "")));

  VPM::WriteFileRequest write;
  write.set_file_path(kUpdaterFolder + "/a");
  write.set_buffer("abc");
  VPM::WriteFileResponse written;
  // RaisedBy fails the test if WriteFile returns normally; the error carries the status and code
  // from the scripted header.
  const auto error = RaisedBy([&] { stub_.WriteFile(write, &written, kLongDeadlineMs); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::APPLICATION_ERROR);
  EXPECT_EQ(error->get_application_error_code(), status::METHOD_NOT_IMPLEMENTED);
}

// protobuf's recursion limit of 100 applies to the response: a tree one level
// deeper fails the whole call, with no partial listing.
TEST_F(FileSystemServiceCall, ListingsDeeperThanOneHundredLevelsFailTheCall) {
  server_.SetScript("FileSystemService", "GetFileList",
                    Answering(Reply<VPM::GetFileListRequest>(
                        [](const auto& r) { return Chain(std::stoi(r.folder_path().substr(1))); })));

  VPM::GetFileListRequest hundred;
  hundred.set_folder_path("/100");
  hundred.set_recurse_directories(true);
  VPM::GetFileListResponse listing;
  stub_.GetFileList(hundred, &listing, kDefaultDeadlineMs);
  int depth = 0;
  // Follows the first child at each level until an empty list, counting one per level.
  for (const auto* nodes = &listing.file_node(); !nodes->empty(); nodes = &nodes->Get(0).child_node())
    ++depth;
  EXPECT_EQ(depth, 100);

  VPM::GetFileListRequest deeper = hundred;
  deeper.set_folder_path("/101");
  VPM::GetFileListResponse failed;
  // The request parses on the server, so Reply answers OK with a 101-level tree; the error comes
  // from the client side.
  const auto error = RaisedBy([&] { stub_.GetFileList(deeper, &failed, kDefaultDeadlineMs); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::APPLICATION_ERROR);
  EXPECT_EQ(error->get_application_error_code(), status::INVALID_MESSAGE);
}

}  // namespace
