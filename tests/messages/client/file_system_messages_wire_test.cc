// Wire form of the file-system service's messages: golden bytes of the update
// road (delete, chunked writes, start of the system update), listings as trees
// with their depth limit, and UTF-8 checks on texts but not on bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/FileSystemMessages.pb.h"
#include "service_schema.h"

namespace VPM = VeskProtocolMessage;
using golden::Row;
using Orrery::Test::Bytes;
using Orrery::Test::Hex;
using Orrery::Test::Make;

namespace {

// 23 characters, so each length-delimited use of this path has the length byte 0x17.
const std::string kUpdaterFolder = "/Updater/CurrentUpdater";
// 131072 = 2^17 bytes. As a varint it is 80 80 08: two groups of seven zero bits, then 2^17 >> 14
// = 8.
constexpr std::size_t kChunkBytes = 131072;

// One folder "a" holding one file "b".
void AddFolderWithOneFile(VPM::GetFileListResponse& response) {
  // This entry is written as 12 0A: field 2 with a length of 10, taken up by name "a", is_folder
  // and the nested child.
  auto* folder = response.add_file_node();
  folder->set_name("a");
  folder->set_is_folder(true);
  // The child sets only its name; its is_folder is false, the default, so it adds just 1A 03 0A 01
  // 62.
  folder->add_child_node()->set_name("b");
}

// A chain of `levels` entries, each the only child of the one above.
VPM::GetFileListResponse Chain(int levels) {
  // The loop runs levels − 1 times, so a chain of 1 is a lone leaf and a chain of 3 is two folders
  // and the leaf.
  VPM::GetFileListResponse response;
  VPM::GetFileListResponse::FileNode* node = response.add_file_node();
  for (int level = 1; level < levels; ++level) {
    // The folders above the leaf get no name; only the deepest entry is named "leaf".
    node->set_is_folder(true);
    node = node->add_child_node();
  }
  node->set_name("leaf");
  return response;
}

std::vector<Row> FileSystemRows() {
  return {
      {"EmptyRequestsAreEmpty_GetExternalRootPath", Make<VPM::GetExternalRootPathRequest>([](auto&) {}), ""},
      {"EmptyRequestsAreEmpty_Synchronize", Make<VPM::SynchronizeRequest>([](auto&) {}), ""},
      {"EmptyRequestsAreEmpty_WriteGlobalSettings", Make<VPM::WriteGlobalSettingsRequest>([](auto&) {}), ""},
      {"EmptyRequestsAreEmpty_GetCalibrationData", Make<VPM::GetCalibrationDataRequest>([](auto&) {}), ""},
      {"ExternalRootPath", Make<VPM::GetExternalRootPathResponse>([](auto& m) { m.set_root_path("/media"); }),
       "12 06 " + Hex("/media")},
      {"FileListRequestRecursive", Make<VPM::GetFileListRequest>([](auto& m) {
         // "/" is one byte, 0x2F, hence 0A 01 2F.
         m.set_folder_path("/");
         m.set_recurse_directories(true);
       }),
       "0A 01 2F 10 01"},
      // Depth first: the folder's whole subtree sits inside its own record.
      {"FileListFolderWithOneFile", Make<VPM::GetFileListResponse>([](auto& m) { AddFolderWithOneFile(m); }),
       "12 0A 0A 01 61 10 01 1A 03 0A 01 62"},
      {"FileListFailureComesFirst", Make<VPM::GetFileListResponse>([](auto& m) {
         // result is field 1, so it is written before the listing whatever order the setters run
         // in.
         m.set_result(VPM::RESULT_GENERIC_FAILURE);
         AddFolderWithOneFile(m);
       }),
       "08 07 12 0A 0A 01 61 10 01 1A 03 0A 01 62"},
      {"FileListOneDefaultEntryIsStillWritten",
       Make<VPM::GetFileListResponse>([](auto& m) { m.add_file_node(); }), "12 00"},
      {"WriteFileFirstChunkHasNoOffset", Make<VPM::WriteFileRequest>([](auto& m) {
         // No offset is set, and 0 is the default, so tag 0x10 is absent and the buffer, field 3,
         // follows the path.
         m.set_file_path("/a");
         m.set_buffer("abc");
       }),
       "0A 02 2F 61 1A 03 61 62 63"},
      {"WriteFileSecondChunkOffset", Make<VPM::WriteFileRequest>([](auto& m) {
         m.set_file_path("/a");
         // The second chunk starts at 131072, which appears as 10 80 80 08.
         m.set_file_offset_bytes(kChunkBytes);
         m.set_buffer("abc");
       }),
       "0A 02 2F 61 10 80 80 08 1A 03 61 62 63"},
      // Bytes fields carry anything; no UTF-8 check applies.
      {"WriteFileBufferAnyBytes", Make<VPM::WriteFileRequest>([](auto& m) {
         m.set_file_path("/a");
         // The length constructor keeps the 0x00; built from a C string, the buffer would stop
         // before it.
         m.set_buffer(std::string("\xFF\x00", 2));
       }),
       "0A 02 2F 61 1A 02 FF 00"},
      {"WriteFileResponseUndeclaredResult",
       Make<VPM::WriteFileResponse>([](auto& m) { m.set_result(static_cast<VPM::QueryResult>(42)); }),
       "08 2A"},
      {"DeleteUpdaterFolder", Make<VPM::DeleteFileRequest>([](auto& m) {
         // Length 0x17 = 23 for the path, then recursive as 10 01.
         m.set_file_path(kUpdaterFolder);
         m.set_recursive(true);
       }),
       "0A 17 " + Hex(kUpdaterFolder) + " 10 01"},
      {"StartSystemUpdateFromUpdaterFolder",
       Make<VPM::StartSystemUpdateRequest>([](auto& m) { m.set_updater_path(kUpdaterFolder); }),
       "0A 17 " + Hex(kUpdaterFolder)},
      {"StartSystemUpdateFailureWithReason", Make<VPM::StartSystemUpdateResponse>([](auto& m) {
         m.set_result(VPM::RESULT_GENERIC_FAILURE);
         m.set_result_string("abc");
       }),
       "08 07 12 03 61 62 63"},
      {"GetCalibrationDataAnyBytes",
       Make<VPM::GetCalibrationDataResponse>([](auto& m) { m.set_calibration_data("\xFF"); }), "12 01 FF"},
      {"SetCalibrationDataAnyBytes",
       Make<VPM::SetCalibrationDataRequest>([](auto& m) { m.set_calibration_data("\xFF"); }), "0A 01 FF"},
      {"StorageSpaceNegativeIndexTakesTenBytes",
       Make<VPM::GetAvailableUserStorageSpaceRequest>([](auto& m) { m.set_device_index(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"StorageSpaceIndexZeroIsEmpty",
       Make<VPM::GetAvailableUserStorageSpaceRequest>([](auto& m) { m.set_device_index(0); }), ""},
      {"StorageSpaceFourGiB", Make<VPM::GetAvailableUserStorageSpaceResponse>([](auto& m) {
         // 2^32 as a varint is four 0x80 groups for the 28 low zero bits, then 2^32 >> 28 = 16 =
         // 0x10.
         m.set_available_space_bytes(4294967296LL);
       }),
       "10 80 80 80 80 10"},
  };
}

class FileSystemMessagesGolden : public testing::TestWithParam<Row> {};

TEST_P(FileSystemMessagesGolden, SerialisesAndParsesBack) { golden::CheckRow(GetParam()); }

// golden::RowName again names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Table, FileSystemMessagesGolden, testing::ValuesIn(FileSystemRows()),
                         golden::RowName);

//==============================================================================
TEST(FileSystemMessagesSchema, DeclarationOrderAndOptions) {
  // The options list is empty: no field in this schema is expected to carry an option.
  golden::CheckShape({
      "API/Message/FileSystemMessages.proto",
      "VeskProtocolMessage",
      {"GetExternalRootPathRequest",
       "GetExternalRootPathResponse",
       "GetFileListRequest",
       "GetFileListResponse",
       "SynchronizeRequest",
       "SynchronizeResponse",
       "WriteGlobalSettingsRequest",
       "WriteGlobalSettingsResponse",
       "WriteFileRequest",
       "WriteFileResponse",
       "DeleteFileRequest",
       "DeleteFileResponse",
       "StartSystemUpdateRequest",
       "StartSystemUpdateResponse",
       "GetCalibrationDataRequest",
       "GetCalibrationDataResponse",
       "SetCalibrationDataRequest",
       "SetCalibrationDataResponse",
       "GetAvailableUserStorageSpaceRequest",
       "GetAvailableUserStorageSpaceResponse"},
      "FileSystemService",
      {{"GetExternalRootPath", "GetExternalRootPathRequest", "GetExternalRootPathResponse"},
       {"GetFileList", "GetFileListRequest", "GetFileListResponse"},
       {"Synchronize", "SynchronizeRequest", "SynchronizeResponse"},
       {"WriteGlobalSettings", "WriteGlobalSettingsRequest", "WriteGlobalSettingsResponse"},
       {"WriteFile", "WriteFileRequest", "WriteFileResponse"},
       {"DeleteFile", "DeleteFileRequest", "DeleteFileResponse"},
       {"StartSystemUpdate", "StartSystemUpdateRequest", "StartSystemUpdateResponse"},
       {"GetCalibrationData", "GetCalibrationDataRequest", "GetCalibrationDataResponse"},
       {"SetCalibrationData", "SetCalibrationDataRequest", "SetCalibrationDataResponse"},
       {"GetAvailableUserStorageSpace", "GetAvailableUserStorageSpaceRequest",
        "GetAvailableUserStorageSpaceResponse"}},
      {},
  });
  // FileNode is nested in the response, so its full name includes the response's name.
  const auto* node = VPM::GetFileListResponse::FileNode::descriptor();
  EXPECT_EQ(node->full_name(), "VeskProtocolMessage.GetFileListResponse.FileNode");
  // child_node's type is FileNode itself; this self-reference is what lets a listing nest to any
  // depth.
  EXPECT_EQ(node->FindFieldByName("child_node")->message_type(), node);
}

//==============================================================================
TEST(FileSystemMessagesWire, FullChunkIsAnnouncedWithItsLengthAndSentUnchanged) {
  std::string chunk(kChunkBytes, '\0');
  // The bytes run from 0xFF down to 0x00 and repeat, so the chunk holds every byte value,
  // including 0x00 and bytes that are not valid UTF-8.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(255 - i % 256);

  VPM::WriteFileRequest request;
  // The path is 23 + 11 = 34 characters, which gives the length byte 0x22.
  request.set_file_path(kUpdaterFolder + "/rootfs.img");
  // An offset of 2^18 = 262144 is written as 80 80 10.
  request.set_file_offset_bytes(2 * kChunkBytes);
  request.set_buffer(chunk);
  const std::string wire = request.SerializeAsString();

  // The buffer's length prefix, 80 80 08, is the 131072 chunk bytes, and the chunk itself follows
  // it.
  const std::string head = "0A 22 " + Hex(kUpdaterFolder + "/rootfs.img") + " 10 80 80 10 1A 80 80 08";
  // The size equals the head plus the chunk, so nothing else is written after the buffer.
  ASSERT_EQ(wire.size(), Bytes(head).size() + kChunkBytes);
  EXPECT_EQ(Hex(wire.substr(0, Bytes(head).size())), Hex(Bytes(head)));
  // The comparison is done in place, so a failure does not print the 128 KiB chunk.
  EXPECT_TRUE(wire.compare(Bytes(head).size(), std::string::npos, chunk) == 0);

  VPM::WriteFileRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.file_offset_bytes(), 2 * kChunkBytes);
  EXPECT_TRUE(parsed.buffer() == chunk);
}

// The instrument's folder trees reach the client as nested entries; protobuf's
// recursion limit of 100 decides which listings can be read at all.
TEST(FileSystemMessagesWire, ListingsParseUpToOneHundredLevels) {
  // 1 and 2 check the smallest chains; 99 and 100 sit just below and at the limit.
  for (int levels : {1, 2, 99, 100}) {
    SCOPED_TRACE(levels);
    VPM::GetFileListResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(Chain(levels).SerializeAsString()));
    int depth = 0;
    const VPM::GetFileListResponse::FileNode* node = &parsed.file_node(0);
    // The walk follows single children down to the leaf, which has none, counting one level per
    // entry.
    for (depth = 1; node->child_node_size() == 1; ++depth) node = &node->child_node(0);
    EXPECT_EQ(depth, levels);
    EXPECT_EQ(node->name(), "leaf");
  }
  // Serialising a chain this deep succeeds; only parsing rejects it.
  for (int levels : {101, 150}) {
    SCOPED_TRACE(levels);
    VPM::GetFileListResponse parsed;
    EXPECT_FALSE(parsed.ParseFromString(Chain(levels).SerializeAsString()));
  }
}

TEST(FileSystemMessagesWire, BoolReadsAnyNonZeroAsTrueAndWritesOne) {
  VPM::DeleteFileRequest request;
  // 10 05 sets field 2, recursive, to the varint 5.
  ASSERT_TRUE(request.ParseFromString(Bytes("10 05")));
  EXPECT_TRUE(request.recursive());
  // Any non-zero value reads as true, and true is always written back as 01.
  EXPECT_EQ(Hex(request.SerializeAsString()), "10 01");
}

// A declared number with the wrong wire type is not the declared field: it is
// kept as an extra field and written after the declared ones.
TEST(FileSystemMessagesWire, WrongWireTypeIsKeptAsExtraField) {
  VPM::GetFileListResponse response;
  // 0x10 is field 2 with varint wire type, but file_node is length-delimited. 08 01 sets result to
  // 1.
  ASSERT_TRUE(response.ParseFromString(Bytes("10 05 08 01")));
  EXPECT_EQ(response.result(), VPM::RESULT_NO_OBJECT);
  EXPECT_EQ(response.file_node_size(), 0);
  // The declared result comes first, then the kept extra field, in the reverse of the input order.
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 01 10 05");
}

TEST(FileSystemMessagesWire, EveryTextFieldIsUtf8CheckedButBytesAreNot) {
  // The helper checks string fields only; the bytes fields in this schema are not counted in these
  // 7.
  EXPECT_EQ(golden::CheckEveryTextField("API/Message/FileSystemMessages.proto"), 7);
}

// One bad name one level down, behind a good sibling: nothing of the listing
// parses.
TEST(FileSystemMessagesWire, InvalidUtf8DeepInAListingFailsTheWholeListing) {
  // The capture collects protobuf's log output during this test, so the failing field's name can
  // be checked.
  Orrery::Test::ProtobufLogCapture log;
  VPM::GetFileListResponse response;
  // The first entry, named "a", is valid. The second, 12 07, is a folder whose one child has the
  // name byte 0xFF.
  EXPECT_FALSE(response.ParseFromString(Bytes("12 03 0A 01 61 12 07 10 01 1A 03 0A 01 FF")));
  // The log names the full path of the field that failed, even though the bad name is nested one
  // level down.
  EXPECT_NE(log.text().find("VeskProtocolMessage.GetFileListResponse.FileNode.name"), std::string::npos)
      << log.text();
}

}  // namespace
