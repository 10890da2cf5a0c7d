#pragma once

#include <string>

namespace google {
namespace protobuf {
namespace io {
class CodedInputStream;
class CodedOutputStream;
}  // namespace io
}  // namespace protobuf
}  // namespace google

namespace VeskProtocolMessage {
class ObjectInfo;
}

namespace Orrery {

// Where an object writes itself to or reads itself from: protobuf's coded
// streams.
struct CodedStreamOutput {
  google::protobuf::io::CodedOutputStream* stream = nullptr;
};
struct CodedStreamInput {
  google::protobuf::io::CodedInputStream* stream = nullptr;
};

// Header and payload description of a stored object file; this client
// writes no such files, so only their names are needed here.
struct FileHeader;
struct PayloadInfo;

// The storage operations of a node, each with a default that stores nothing.
class StorableObjectBase {
public:
  virtual ~StorableObjectBase() = default;

  virtual const char* GetStorageTypeName() const { return "Unknown"; }
  virtual int GetStorageVersion() const { return 0; }
  virtual const VeskProtocolMessage::ObjectInfo* GetObjectInfo() const { return nullptr; }
  virtual void SetObjectInfo(const VeskProtocolMessage::ObjectInfo&) {}
  virtual bool IsStorable() const { return false; }
  virtual bool ReadFromBuffer(const std::string&) { return false; }
  virtual bool WriteToBuffer(std::string*) const { return false; }
  // False when the object could not write itself.
  virtual bool WriteToCodedStream(CodedStreamOutput&) const { return false; }
  virtual bool ReadFromCodedStream(CodedStreamInput&) { return false; }
  virtual std::string DebugString() const { return std::string(); }
  virtual bool HasDefaultSettings() const { return false; }
  virtual bool WriteAsDefaults() const { return false; }
  virtual bool RecallDefaultSettings() { return false; }
  virtual void AddExtraFilePayloadsToFileHeader(FileHeader&) const {}
  virtual bool ConfirmExtraPayloadInFileHeader(const FileHeader&, int) const { return true; }
  virtual bool ReadExtraPayloadFromCodedStream(CodedStreamInput&, const PayloadInfo&) { return true; }
  virtual void WriteExtraPayloadsToCodedStream(CodedStreamOutput&) const {}
};

}  // namespace Orrery
