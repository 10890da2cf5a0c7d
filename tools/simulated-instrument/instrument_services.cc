/*
 * Simulates the instrument's RPC services in memory: an object tree with a few values, a file
 * system backed by InstrumentFolder, clients, undo managers, events and a sound library. The
 * constructor gathers the services declared in the generated protobuf files into services_, builds
 * the fixed object tree and registers one handler per implemented method through On. Handle
 * resolves service and method by name and runs the matching handler on the raw payload; handlers
 * fill the typed response and can add to the Answer a note for the log, notices to publish, a
 * restart with the version after it, or a finish step that runs later. What tests read back is
 * gathered in observed_ under mutex_, and the setters make writes, updates, the update check or
 * client registration fail on purpose.
 */
#include "instrument_services.h"

#include <stdexcept>
#include <utility>

#include "API/Message/EventMessages.pb.h"
#include "API/Message/FileSystemMessages.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/SoundLibraryMessages.pb.h"
#include "API/Message/UndoMessages.pb.h"
#include "Products/Common/MainLib/CommonProductMessages.pb.h"
#include "update_check.h"

namespace Orrery::Simulator {

namespace VPM = VeskProtocolMessage;
using Header = vrpc::rpc_response_header;

// Fills only the header with APPLICATION_ERROR, the code and the text; Handle uses it for unknown
// services and methods and for methods with no handler.
Answer Answer::Error(Header::application_error_code code, std::string text) {
  Answer answer;
  answer.header.set_status(Header::APPLICATION_ERROR);
  answer.header.set_application_error(code);
  answer.header.set_error(std::move(text));
  return answer;
}

//==============================================================================
InstrumentServices::InstrumentServices(Identity identity, const InstrumentFolder& folder,
                                       std::int64_t id_offset)
    : folder_(folder), id_offset_(id_offset), identity_(std::move(identity)) {
  // Each request type stands for the generated file that declares it; every service in those files
  // is filed by name, so Handle can tell an unknown service from a known method that has no
  // handler.
  for (const google::protobuf::FileDescriptor* file :
       {VPM::ClientIdentifyServerRequest::descriptor()->file(), VPM::GetIDRequest::descriptor()->file(),
        VPM::GetParameterDescriptorDigestRequest::descriptor()->file(),
        VPM::WriteFileRequest::descriptor()->file(),
        VPM::CommonProduct::PreventActivityRequest::descriptor()->file(),
        VPM::NoteOnRequest::descriptor()->file(), VPM::GetStatusRequest::descriptor()->file(),
        VPM::GetAllCollectionInfoRequest::descriptor()->file()}) {
    // Filing is by service name alone, so a later file replaces an earlier service of the same
    // name.
    for (int i = 0; i < file->service_count(); ++i) services_[file->service(i)->name()] = file->service(i);
  }

  using namespace ObjectIds;
  // Ids here are base ids: AddNode adds id_offset_, so instances with different offsets serve ids
  // that do not overlap. Parent 0 makes the root.
  AddNode(kRoot, 0, "");
  AddNode(kSystemPreferences, kRoot, "System Preferences");
  AddNode(kVersionFolder, kSystemPreferences, "Version");
  AddNode(kVersion, kVersionFolder, "Version", kVersionDescriptor);
  AddNode(kSerialNumber, kVersionFolder, "Serial Number", kSerialNumberDescriptor);
  AddNode(kProduct, kRoot, "corvalent");
  AddNode(kPrograms, kRoot, "Programs");
  // nodes_ is keyed by the offset id, so the offset is added by hand; Programs is the only folder
  // marked for child editing.
  nodes_.at(kPrograms + id_offset_).dynamic = true;
  AddNode(kVolume, kSystemPreferences, "Volume", kVolumeDescriptor);
  AddNode(kClockSource, kSystemPreferences, "Clock Source", kClockSourceDescriptor);
  // Editable means having an entry in values_, so Volume and Clock Source are the settable
  // objects; Version and Serial Number take their values from identity_.
  values_[kVolume + id_offset_].set_int_value(100);
  values_[kClockSource + id_offset_].set_int_value(0);
  // defaults_ keeps a copy of the values as they start.
  defaults_ = values_;

  RegisterClientService();
  RegisterObjectService();
  RegisterParameterDescriptorService();
  RegisterFileSystemService();
  RegisterProductService();
  RegisterEventService();
  RegisterUndoService();
  RegisterChildEditing();
  RegisterObjectValues();
  RegisterSoundLibraryService();
}

// Three refusals in order: an unknown service, a method the service's descriptor lacks
// (NO_SUCH_METHOD), then a declared method with no handler (METHOD_NOT_IMPLEMENTED).
Answer InstrumentServices::Handle(const std::string& service, const std::string& method,
                                  const std::string& payload) {
  const auto found = services_.find(service);
  if (found == services_.end()) return Answer::Error(Header::NO_SUCH_SERVICE, "No such service: " + service);
  if (found->second->FindMethodByName(method) == nullptr) {
    return Answer::Error(Header::NO_SUCH_METHOD, "No such method: " + service + "." + method);
  }
  // Handlers are filed under "Service.Method".
  const auto handler = handlers_.find(service + "." + method);
  if (handler == handlers_.end()) {
    return Answer::Error(Header::METHOD_NOT_IMPLEMENTED, "Not implemented: " + service + "." + method);
  }
  return handler->second(payload);
}

// Boot stands for a restart: it installs the version and forgets clients, the write count and the
// prevent-activity state; the other counters and the object tree are kept.
void InstrumentServices::Boot(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_.product_version = version;
  observed_.clients.clear();
  observed_.write_calls = 0;
  observed_.prevent_activity.reset();
}

std::string InstrumentServices::InstalledVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_.product_version;
}

Observed InstrumentServices::Observe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observed_;
}

Identity InstrumentServices::CurrentIdentity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identity_;
}

// With n >= 0, WriteFile refuses every chunk once n chunks have succeeded since the last Boot: 2
// lets two through and fails the third. A negative value turns this off.
void InstrumentServices::SetFailWriteAfter(int chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_write_after_ = chunks;
}

// While a text is set, StartSystemUpdate is refused with that text; with restart also set, the
// instrument restarts into its installed version anyway.
void InstrumentServices::SetRefuseUpdate(std::optional<std::string> text, bool restart) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_update_ = std::move(text);
  restart_after_refusal_ = restart;
}

// While a text is set, a started update check throws std::runtime_error with that text from its
// finish step.
void InstrumentServices::SetBreakUpdateCheck(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mutex_);
  break_update_check_ = std::move(text);
}

void InstrumentServices::SetAddAnswer(AddAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_answer_ = answer;
}

//==============================================================================
// Object tree

void InstrumentServices::AddNode(std::int64_t id, std::int64_t parent, const std::string& name,
                                 std::int64_t descriptor) {
  // Parent and descriptor 0 mean none, so only non-zero values are offset.
  id += id_offset_;
  if (parent != 0) parent += id_offset_;
  if (descriptor != 0) descriptor += id_offset_;
  Node node;
  node.id = id;
  node.name = name;
  node.parent = parent;
  node.descriptor = descriptor;
  // The root's path is "|"; below it paths are built from the names, e.g. "|System
  // Preferences|Version|Serial Number".
  if (parent == 0) {
    node.full_path = "|";
  } else {
    // at throws for a parent not yet added, so parents must be added before their children.
    Node& up = nodes_.at(parent);
    node.full_path = (up.full_path == "|" ? std::string() : up.full_path) + "|" + name;
    up.children.push_back(id);
  }
  // A later node with the same path replaces the earlier one in ids_by_path_.
  ids_by_path_[node.full_path] = id;
  nodes_[id] = std::move(node);
}

// Ids count up from next_node_id_ plus the offset and are never reused; an index outside the child
// list appends.
std::int64_t InstrumentServices::InsertNode(std::int64_t parent, int index, const std::string& name) {
  const std::int64_t id = id_offset_ + next_node_id_++;
  Node& up = nodes_.at(parent);
  Node node;
  node.id = id;
  node.name = name;
  node.parent = parent;
  node.full_path = (up.full_path == "|" ? std::string() : up.full_path) + "|" + name;
  if (index < 0 || index >= static_cast<int>(up.children.size())) {
    up.children.push_back(id);
  } else {
    up.children.insert(up.children.begin() + index, id);
  }
  ids_by_path_[node.full_path] = id;
  nodes_[id] = std::move(node);
  return id;
}

// Removes descendants first, then the node and its path entry; it does not touch the parent's
// child list, so callers erase the id from it themselves.
void InstrumentServices::RemoveSubtree(std::int64_t id) {
  const auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  const std::vector<std::int64_t> children = found->second.children;
  for (const std::int64_t child : children) RemoveSubtree(child);
  const auto filed = ids_by_path_.find(found->second.full_path);
  // The path entry goes only if it still names this id, since a later node with the same path may
  // own it now.
  if (filed != ids_by_path_.end() && filed->second == id) ids_by_path_.erase(filed);
  nodes_.erase(found);
}

// Builds the node's path again from its parent's and recurses, so a rename reaches every
// descendant's path and its entry in ids_by_path_.
void InstrumentServices::RepathSubtree(std::int64_t id) {
  Node& node = nodes_.at(id);
  const auto filed = ids_by_path_.find(node.full_path);
  if (filed != ids_by_path_.end() && filed->second == id) ids_by_path_.erase(filed);
  if (node.parent != 0) {
    const Node& up = nodes_.at(node.parent);
    node.full_path = (up.full_path == "|" ? std::string() : up.full_path) + "|" + node.name;
  }
  ids_by_path_[node.full_path] = id;
  for (const std::int64_t child : node.children) RepathSubtree(child);
}

// An unknown id changes nothing and publishes no notice.
std::vector<VPM::ServerPublishMessage> InstrumentServices::RenameObject(std::int64_t id,
                                                                        const std::string& name) {
  const auto found = nodes_.find(id);
  if (found == nodes_.end()) return {};
  found->second.name = name;
  RepathSubtree(id);
  VPM::ServerPublishMessage notice;
  notice.set_object_id(id);
  notice.mutable_object_renamed()->set_name(name);
  return {notice};
}

// The child at index keeps its name and position but gets a new id and a fresh subtree; with
// children [10, 11] and index 1, 11 is removed and a new id takes position 1. The notice carries
// both ids.
std::vector<VPM::ServerPublishMessage> InstrumentServices::ReplaceChild(std::int64_t parent, int index) {
  const auto found = nodes_.find(parent);
  if (found == nodes_.end() || index < 0 || index >= static_cast<int>(found->second.children.size()))
    return {};
  const std::int64_t old_id = found->second.children[static_cast<std::size_t>(index)];
  // The name is copied because RemoveSubtree erases the node it belongs to.
  const std::string name = nodes_.at(old_id).name;
  RemoveSubtree(old_id);
  // RemoveSubtree leaves the parent's list alone, so the old id is erased here before InsertNode
  // puts the new one at the same index.
  Node& up = nodes_.at(parent);
  up.children.erase(up.children.begin() + index);
  const std::int64_t new_id = InsertNode(parent, index, name);
  VPM::ServerPublishMessage notice;
  notice.set_object_id(parent);
  VPM::NotifyObjectChildChanged* changed = notice.mutable_object_child_changed();
  changed->set_child_index(index);
  changed->set_new_child_object_id(new_id);
  changed->set_old_child_object_id(old_id);
  return {notice};
}

const InstrumentServices::Node* InstrumentServices::FindById(std::int64_t id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const InstrumentServices::Node* InstrumentServices::FindByPath(const std::string& path) const {
  // The client files the root under "|" and under the empty path alike.
  const auto found = ids_by_path_.find(path.empty() ? std::string("|") : path);
  return found == ids_by_path_.end() ? nullptr : FindById(found->second);
}

// An entry in values_ wins over a value from identity_; a node with neither gives an empty Value.
// Callers hold mutex_, since this reads identity_ and values_.
VPM::Value InstrumentServices::ValueOf(const Node& node) const {
  VPM::Value value;
  if (node.id == ObjectIds::kVersion + id_offset_) value.set_string_value(identity_.product_version);
  if (node.id == ObjectIds::kSerialNumber + id_offset_) value.set_string_value(identity_.serial);
  const auto found = values_.find(node.id);
  if (found != values_.end()) value = found->second;
  return value;
}

// Clock Source shows 0 as "Internal" and any other integer as "External"; other integers show in
// decimal, anything else as its string.
std::string InstrumentServices::TextOf(const Node& node, const VPM::Value& value) const {
  if (node.descriptor == ObjectIds::kClockSourceDescriptor + id_offset_)
    return value.int_value() == 0 ? "Internal" : "External";
  if (value.value_type_case() == VPM::Value::kIntValue) return std::to_string(value.int_value());
  return value.string_value();
}

bool InstrumentServices::Editable(const Node& node) const { return values_.count(node.id) != 0; }

// Locks mutex_ only around the value part, so callers must not hold mutex_ when they call it.
void InstrumentServices::FillDigest(const Node& node, VPM::GetDigestResponse* digest) const {
  digest->set_object_id(node.id);
  digest->set_name(node.name);
  digest->set_full_path(node.full_path);
  digest->set_enabled(true);
  // Only objects with a descriptor carry a value and the storage fields.
  if (node.descriptor != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    *digest->mutable_value() = ValueOf(node);
    digest->set_value_as_text(TextOf(node, digest->value()));
    digest->set_value_descriptor_id(node.descriptor);
    if (Editable(node)) {
      digest->set_value_editable(true);
      digest->set_is_storable(true);
      digest->set_storage_type_name("Setting");
      digest->set_storage_version(1);
      // Object info and database row are copied only when stored for this object.
      const auto info = infos_.find(node.id);
      if (info != infos_.end()) *digest->mutable_object_info() = info->second;
      const auto row = row_of_object_.find(node.id);
      if (row != row_of_object_.end()) digest->set_database_row_id(row->second);
    }
  }
  for (const std::int64_t child : node.children) digest->add_child_id(child);
  // Every ancestor, the direct parent first.
  for (std::int64_t up = node.parent; up != 0; up = FindById(up)->parent) digest->add_parent_id(up);
}

// Descriptors are matched by base id. An unknown id leaves no descriptor, sets RESULT_NO_OBJECT
// and returns false, which is what `known` tests below.
bool InstrumentServices::FillDescriptorDigest(std::int64_t id,
                                              VPM::GetParameterDescriptorDigestResponse* digest) const {
  const std::int64_t base = id - id_offset_;
  VPM::ParameterDescriptor* descriptor = digest->mutable_value_descriptor();
  if (base == ObjectIds::kVersionDescriptor || base == ObjectIds::kSerialNumberDescriptor) {
    descriptor->set_name(base == ObjectIds::kVersionDescriptor ? "Version" : "Serial Number");
    descriptor->set_type(VPM::ParameterDescriptor::STRING);
    descriptor->set_max_text_length(32);
  } else if (base == ObjectIds::kVolumeDescriptor) {
    descriptor->set_name("Volume");
    descriptor->set_type(VPM::ParameterDescriptor::NUMERIC_INT);
    descriptor->mutable_min_value()->set_int_value(0);
    descriptor->mutable_max_value()->set_int_value(127);
  } else if (base == ObjectIds::kClockSourceDescriptor) {
    descriptor->set_name("Clock Source");
    descriptor->set_type(VPM::ParameterDescriptor::STRING_LIST);
    descriptor->mutable_min_value()->set_int_value(0);
    descriptor->mutable_max_value()->set_int_value(1);
    digest->add_string_list_value("Internal");
    digest->add_string_list_value("External");
  } else {
    digest->clear_value_descriptor();
    digest->set_result(VPM::RESULT_NO_OBJECT);
    return false;
  }
  return true;
}

//==============================================================================
void InstrumentServices::RegisterClientService() {
  On<VPM::ClientIdentifyServerRequest, VPM::ClientIdentifyServerResponse>(
      "ClientService", "IdentifyServer", [this](const auto&, auto* response, Answer*) {
        // Read under the lock because Boot changes the version.
        std::lock_guard<std::mutex> lock(mutex_);
        response->set_api_name(identity_.api_name);
        response->set_api_version(identity_.api_version);
        response->set_product_name(identity_.product_name);
        response->set_product_name_code(identity_.product_code);
        response->set_product_version(identity_.product_version);
      });
  On<VPM::ClientAddRequest, VPM::ClientAddResponse>(
      "ClientService", "Add", [this](const auto& request, auto* response, Answer* answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The test settings answer before any check, and neither records a client.
        if (add_answer_ == AddAnswer::kRefuse) {
          // Returning the call of the void setter ends the handler right after setting the result;
          // the handlers below use the same form.
          return response->set_result(VPM::RESULT_GENERIC_FAILURE);
        }
        if (add_answer_ == AddAnswer::kZeroId) {
          return response->set_client_id(0);
        }
        // A name longer than Limits::kClientNameBytes is refused, with the sizes in the note.
        if (request.name().size() > Limits::kClientNameBytes) {
          answer->note = "client name of " + std::to_string(request.name().size()) + " bytes; at most " +
                         std::to_string(Limits::kClientNameBytes);
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        }
        auto& clients = observed_.clients;
        // A full table never refuses: the oldest client is forgotten to make room and the note
        // names it.
        if (clients.size() >= Limits::kClients) {
          // Ids only grow: the first is the oldest.
          answer->note = "forgot client " + std::to_string(clients.begin()->first) + " (\"" +
                         clients.begin()->second + "\"), the oldest of " + std::to_string(clients.size()) +
                         " registered; at most " + std::to_string(Limits::kClients);
          clients.erase(clients.begin());
        }
        // next_client_id_ survives Boot, so ids from before and after a restart never collide.
        const int id = next_client_id_++;
        clients[id] = request.name();
        // registrations counts every accepted Add, and Boot does not reset it.
        ++observed_.registrations;
        response->set_client_id(id);
      });
  On<VPM::ClientRemoveRequest, VPM::ClientRemoveResponse>(
      "ClientService", "Remove", [this](const auto& request, auto* response, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        // erase returns 0 for an id that is not registered.
        if (observed_.clients.erase(request.client_id()) == 0)
          response->set_result(VPM::RESULT_WRONG_PARAMETER);
      });
  On<VPM::SetDateTimeRequest, VPM::SetDateTimeResponse>(
      "ClientService", "SetDateTime", [this](const auto& request, auto* response, Answer*) {
        // Months count from 0; a leap second is a valid second.
        if (request.year() < 1970 || request.month() > 11 || request.day() < 1 || request.day() > 31 ||
            request.hour() > 23 || request.minute() > 59 || request.second() > 60) {
          response->set_result(VPM::RESULT_WRONG_PARAMETER);
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a timestamp that passed the checks is kept.
        observed_.clock = request;
      });
}

//==============================================================================
void InstrumentServices::RegisterObjectService() {
  const std::string s = "ObjectService";
  On<VPM::GetIDRequest, VPM::GetIDResponse>(s, "GetID", [this](const auto& request, auto* response, Answer*) {
    // GetID looks up by path text, and the root answers to "" and "|" alike.
    const Node* node = FindByPath(request.object_path());
    if (node == nullptr) {
      response->set_result(VPM::RESULT_NO_OBJECT);
    } else {
      response->set_object_id(node->id);
    }
  });
  On<VPM::GetNameRequest, VPM::GetNameResponse>(s, "GetName",
                                                [this](const auto& request, auto* response, Answer*) {
                                                  const Node* node = Find(request.object_path());
                                                  if (node == nullptr)
                                                    return response->set_result(VPM::RESULT_NO_OBJECT);
                                                  response->set_name(node->name);
                                                });
  On<VPM::GetFullPathRequest, VPM::GetFullPathResponse>(
      s, "GetFullPath", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        response->set_full_path(node->full_path);
      });
  On<VPM::IsEnabledRequest, VPM::IsEnabledResponse>(s, "IsEnabled",
                                                    [this](const auto& request, auto* response, Answer*) {
                                                      const Node* node = Find(request.object_path());
                                                      if (node == nullptr) {
                                                        return response->set_result(VPM::RESULT_NO_OBJECT);
                                                      }
                                                      response->set_enabled(true);
                                                    });
  On<VPM::GetDigestRequest, VPM::GetDigestResponse>(s, "GetDigest",
                                                    [this](const auto& request, auto* response, Answer*) {
                                                      {
                                                        // Counted in its own block so the lock is released
                                                        // before FillDigest, which takes mutex_ itself;
                                                        // failed lookups are counted too.
                                                        std::lock_guard<std::mutex> lock(mutex_);
                                                        ++observed_.digest_calls;
                                                      }
                                                      const Node* node = Find(request.object_path());
                                                      if (node == nullptr) {
                                                        return response->set_result(VPM::RESULT_NO_OBJECT);
                                                      }
                                                      FillDigest(*node, response);
                                                    });
  On<VPM::GetMultipleDigestsRequest, VPM::GetMultipleDigestsResponse>(
      s, "GetMultipleDigests", [this](const auto& request, auto* response, Answer*) {
        for (const VPM::ObjectPath& path : request.object_path()) {
          // One digest per requested path, in order; a missing object gets an entry with
          // RESULT_NO_OBJECT so positions still line up.
          VPM::GetDigestResponse* digest = response->add_digest();
          const Node* node = Find(path);
          if (node == nullptr) {
            digest->set_result(VPM::RESULT_NO_OBJECT);
          } else {
            FillDigest(*node, digest);
          }
        }
      });
  On<VPM::GetDeepDigestRequest, VPM::GetDeepDigestResponse>(
      s, "GetDeepDigest", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        // The object, then its descendants depth first.
        std::vector<const Node*> pending = {node};
        while (!pending.empty()) {
          const Node* next = pending.back();
          pending.pop_back();
          FillDigest(*next, response->add_digest());
          for (auto child = next->children.rbegin(); child != next->children.rend(); ++child) {
            pending.push_back(FindById(*child));
          }
        }
      });
  On<VPM::GetNumChildrenRequest, VPM::GetNumChildrenResponse>(
      s, "GetNumChildren", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        response->set_num_children(static_cast<int>(node->children.size()));
      });
  On<VPM::GetChildRequest, VPM::GetChildResponse>(
      s, "GetChildObject", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        const int index = request.child_index();
        // An index outside the child list is a wrong parameter.
        if (index < 0 || index >= static_cast<int>(node->children.size())) {
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        }
        response->set_object_id(node->children[static_cast<std::size_t>(index)]);
      });
  On<VPM::HasDynamicChildrenRequest, VPM::HasDynamicChildrenResponse>(
      s, "HasDynamicChildren", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        response->set_has_dynamic_children(node->dynamic);
      });
  On<VPM::HasValueRequest, VPM::HasValueResponse>(s, "HasValue",
                                                  [this](const auto& request, auto* response, Answer*) {
                                                    const Node* node = Find(request.object_path());
                                                    if (node == nullptr) {
                                                      return response->set_result(VPM::RESULT_NO_OBJECT);
                                                    }
                                                    // An object has a value exactly when it has a
                                                    // descriptor.
                                                    response->set_has_value(node->descriptor != 0);
                                                  });
  On<VPM::GetParameterDescriptorRequest, VPM::GetParameterDescriptorResponse>(
      s, "GetParameterDescriptor", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr || node->descriptor == 0) return response->set_result(VPM::RESULT_NO_OBJECT);
        response->set_value_descriptor_id(node->descriptor);
      });
  On<VPM::GetValueRequest, VPM::GetValueResponse>(s, "GetValue",
                                                  [this](const auto& request, auto* response, Answer*) {
                                                    const Node* node = Find(request.object_path());
                                                    if (node == nullptr || node->descriptor == 0)
                                                      return response->set_result(VPM::RESULT_NO_OBJECT);
                                                    // ValueOf reads identity_ and values_, so the lock
                                                    // is held around it.
                                                    std::lock_guard<std::mutex> lock(mutex_);
                                                    *response->mutable_value() = ValueOf(*node);
                                                  });
  // The targets an object's modulation reaches: here, its children.
  On<VPM::CollectModulationTargetsRequest, VPM::CollectModulationTargetsResponse>(
      s, "CollectModulationTargets", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        // Digests the direct children in order; the object itself is not included.
        for (const std::int64_t child : node->children) FillDigest(*FindById(child), response->add_digest());
      });
}

//==============================================================================
void InstrumentServices::RegisterParameterDescriptorService() {
  const std::string s = "ParameterDescriptorService";
  On<VPM::GetParameterDescriptorDigestRequest, VPM::GetParameterDescriptorDigestResponse>(
      s, "GetDigest", [this](const auto& request, auto* response, Answer*) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++observed_.descriptor_digest_calls;
        }
        // For an unknown id the response holds RESULT_NO_OBJECT and no descriptor.
        FillDescriptorDigest(request.value_descriptor_id(), response);
      });
  On<VPM::GetParameterDescriptorMultipleDigestsRequest, VPM::GetParameterDescriptorMultipleDigestsResponse>(
      s, "GetMultipleDigests", [this](const auto& request, auto* response, Answer*) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Every requested id is recorded in order, repeats included.
          observed_.descriptors_fetched_in_bulk.insert(observed_.descriptors_fetched_in_bulk.end(),
                                                       request.value_descriptor_id().begin(),
                                                       request.value_descriptor_id().end());
        }
        for (const std::int64_t id : request.value_descriptor_id())
          FillDescriptorDigest(id, response->add_digest());
      });
  // Builds a digest only to test the id, then drops it.
  auto known = [this](std::int64_t id) {
    VPM::GetParameterDescriptorDigestResponse digest;
    return FillDescriptorDigest(id, &digest);
  };
  On<VPM::IsValidValueRequest, VPM::IsValidValueResponse>(
      s, "IsValidValue", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) return response->set_result(VPM::RESULT_NO_OBJECT);
        // Validity depends only on the value's kind: a string value is valid, any other kind is
        // not.
        response->set_is_valid(request.value().value_type_case() == VPM::Value::kStringValue);
      });
  On<VPM::ClipValueRequest, VPM::ClipValueResponse>(s, "ClipValue",
                                                    [known](const auto& request, auto* response, Answer*) {
                                                      if (!known(request.value_descriptor_id())) {
                                                        return response->set_result(VPM::RESULT_NO_OBJECT);
                                                      }
                                                      *response->mutable_value() = request.value();
                                                    });
  On<VPM::ConvertValueToTextRequest, VPM::ConvertValueToTextResponse>(
      s, "ConvertValueToText", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) return response->set_result(VPM::RESULT_NO_OBJECT);
        switch (request.value().value_type_case()) {
          case VPM::Value::kStringValue:
            return response->set_text(request.value().string_value());
          case VPM::Value::kIntValue:
            return response->set_text(std::to_string(request.value().int_value()));
          default:
            return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        }
      });
  On<VPM::ConvertTextToValueRequest, VPM::ConvertTextToValueResponse>(
      s, "ConvertTextToValue", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) return response->set_result(VPM::RESULT_NO_OBJECT);
        // The text comes back as a string value, unchanged.
        response->mutable_value()->set_string_value(request.text());
      });
  On<VPM::IsAssociatedLeafObjectRequest, VPM::IsAssociatedLeafObjectResponse>(
      s, "IsAssociatedLeafObject", [known](const auto& request, auto* response, Answer*) {
        // These three only check the id; a known id gets an empty response.
        if (!known(request.value_descriptor_id())) response->set_result(VPM::RESULT_NO_OBJECT);
      });
  On<VPM::GetModulationSourceObjectRequest, VPM::GetModulationSourceObjectResponse>(
      s, "GetModulationSourceObject", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) response->set_result(VPM::RESULT_NO_OBJECT);
      });
  On<VPM::GetValueGroupRequest, VPM::GetValueGroupResponse>(
      s, "GetValueGroup", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) response->set_result(VPM::RESULT_NO_OBJECT);
      });
  On<VPM::ConvertValueToStorageRequest, VPM::ConvertValueToStorageResponse>(
      s, "ConvertValueToStorage", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) return response->set_result(VPM::RESULT_NO_OBJECT);
        *response->mutable_value() = request.value();
      });
  On<VPM::ConvertValueFromStorageRequest, VPM::ConvertValueFromStorageResponse>(
      s, "ConvertValueFromStorage", [known](const auto& request, auto* response, Answer*) {
        if (!known(request.value_descriptor_id())) return response->set_result(VPM::RESULT_NO_OBJECT);
        *response->mutable_value() = request.value();
      });
}

//==============================================================================
void InstrumentServices::RegisterFileSystemService() {
  const std::string s = "FileSystemService";
  On<VPM::GetExternalRootPathRequest, VPM::GetExternalRootPathResponse>(
      s, "GetExternalRootPath", [](const auto&, auto* response, Answer*) { response->set_root_path("/"); });
  On<VPM::GetFileListRequest, VPM::GetFileListResponse>(
      s, "GetFileList", [this](const auto& request, auto* response, Answer*) {
        // Nodes go straight into the response; on failure the partial list is cleared, so no half
        // listing arrives with an error.
        const FolderResult result =
            folder_.List(request.folder_path(), request.recurse_directories(), response->mutable_file_node());
        if (!result.ok()) {
          response->clear_file_node();
          response->set_result(result.result);
        }
      });
  // Synchronize accepts any request and changes nothing.
  On<VPM::SynchronizeRequest, VPM::SynchronizeResponse>(s, "Synchronize", [](const auto&, auto*, Answer*) {});
  On<VPM::WriteGlobalSettingsRequest, VPM::WriteGlobalSettingsResponse>(
      s, "WriteGlobalSettings", [this](const auto&, auto*, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.global_settings_writes;
      });
  On<VPM::WriteFileRequest, VPM::WriteFileResponse>(
      s, "WriteFile", [this](const auto& request, auto* response, Answer* answer) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Checked before writing, so the refused chunk never reaches the folder.
          if (fail_write_after_ >= 0 && observed_.write_calls >= fail_write_after_) {
            answer->note = "simulated write failure";
            return response->set_result(VPM::RESULT_FILE_IO_ERROR);
          }
        }
        // The folder is written without holding mutex_; the chunk is counted only after it
        // succeeded.
        const FolderResult result =
            folder_.Write(request.file_path(), request.file_offset_bytes(), request.buffer());
        if (!result.ok()) {
          answer->note = result.detail;
          return response->set_result(result.result);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Only successful chunks count, which is what SetFailWriteAfter compares against.
        ++observed_.write_calls;
      });
  On<VPM::DeleteFileRequest, VPM::DeleteFileResponse>(
      s, "DeleteFile", [this](const auto& request, auto* response, Answer* answer) {
        const FolderResult result = folder_.Delete(request.file_path(), request.recursive());
        if (!result.ok()) {
          answer->note = result.detail;
          response->set_result(result.result);
        }
      });
  // The check reads every listed file, which takes long for a large update:
  // it runs off the instrument's thread (Answer::finish), one at a time.
  On<VPM::StartSystemUpdateRequest, VPM::StartSystemUpdateResponse>(
      s, "StartSystemUpdate", [this](const auto& request, auto* response, Answer* answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.update_starts;
        if (refuse_update_) {
          response->set_result(VPM::RESULT_GENERIC_FAILURE);
          response->set_result_string(*refuse_update_);
          observed_.last_update_text = *refuse_update_;
          answer->note = "refused the update: " + *refuse_update_;
          // After a refusal the restart brings the instrument back with the version it had.
          if (restart_after_refusal_) {
            answer->note += " (restarting anyway)";
            answer->restart = true;
            answer->version_after_restart = identity_.product_version;
          }
          return;
        }
        std::vector<std::string> components;
        // Only the path's form is checked here; its files are read later, in finish.
        if (!InstrumentFolder::SplitPath(request.updater_path(), &components)) {
          response->set_result(VPM::RESULT_FILE_IO_ERROR);
          response->set_result_string("Invalid updater folder");
        } else if (update_checking_) {
          response->set_result(VPM::RESULT_GENERIC_FAILURE);
          response->set_result_string("An update is being checked already");
          answer->note = "refused the update: another one is being checked";
        } else {
          update_checking_ = true;
          // Path, installed version and break text are copied when the request arrives, so a later
          // Boot or SetBreakUpdateCheck does not change a check already started.
          answer->finish = [this, path = request.updater_path(), installed = identity_.product_version,
                            breaks = break_update_check_](Answer* answer, const std::atomic<bool>& cancel) {
            // Unmarked on every way out, a throw included: left marked, the
            // check would refuse every later start.
            struct Unmark {
              InstrumentServices* services;
              ~Unmark() {
                std::lock_guard<std::mutex> lock(services->mutex_);
                services->update_checking_ = false;
              }
            } unmark{this};
            // Thrown after unmark exists, so unwinding clears the flag.
            if (breaks) throw std::runtime_error(*breaks);
            // cancel lets the check stop early when the answer is no longer wanted.
            const UpdateCheck check = CheckUpdaterFolder(folder_, path, &cancel);
            VPM::StartSystemUpdateResponse response;
            // Both outcomes restart; a passed check comes back with the updater's version, a
            // failed one with the installed version.
            answer->restart = true;
            if (check.passed) {
              answer->version_after_restart = check.info.version;
              response.set_result_string("Updater started: installing version " + check.info.version);
            } else {
              // The instrument tries, fails, and comes back as it was.
              answer->version_after_restart = installed;
              answer->note = check.reason;
              response.set_result(VPM::RESULT_FILE_CONTENT_ERROR);
              response.set_result_string(check.reason);
            }
            // The finished reply travels as serialized bytes in answer->payload.
            response.SerializeToString(&answer->payload);
            // Declared after unmark, so this lock is released before Unmark's destructor takes
            // mutex_ again; the other order would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            observed_.last_update_text = response.result_string();
          };
          return;
        }
        // For refusals of the path or of a second check the text is recorded here; a started check
        // returned above and records its text in finish.
        observed_.last_update_text = response->result_string();
      });
  On<VPM::GetAvailableUserStorageSpaceRequest, VPM::GetAvailableUserStorageSpaceResponse>(
      s, "GetAvailableUserStorageSpace", [this](const auto& request, auto* response, Answer*) {
        // Only storage device 0 exists.
        if (request.device_index() != 0) return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        std::int64_t bytes = 0;
        const FolderResult result = folder_.AvailableSpace(&bytes);
        if (!result.ok()) return response->set_result(result.result);
        response->set_available_space_bytes(bytes);
      });
}

//==============================================================================
void InstrumentServices::RegisterProductService() {
  const std::string s = "ProductService";
  On<VPM::CommonProduct::PreventActivityRequest, VPM::CommonProduct::PreventActivityResponse>(
      s, "PreventActivity", [this](const auto& request, auto*, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept as an optional, so it stays unset until the first request; Boot resets it.
        observed_.prevent_activity = request.prevent();
      });
  On<VPM::CommonProduct::ShowPopupMessageRequest, VPM::CommonProduct::ShowPopupMessageResponse>(
      s, "ShowPopupMessage", [](const auto&, auto*, Answer*) {});
  On<VPM::CommonProduct::RebootRequest, VPM::CommonProduct::RebootResponse>(
      s, "Reboot", [this](const auto&, auto*, Answer* answer) {
        answer->restart = true;
        // InstalledVersion takes mutex_ itself; the reboot comes back with the version now
        // installed.
        answer->version_after_restart = InstalledVersion();
      });
}

void InstrumentServices::RegisterEventService() {
  // One generic lambda shared by NoteOn, NoteOff and RawMidiMessage; each call adds one to
  // note_events.
  auto count = [this](const auto&, auto*, Answer*) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++observed_.note_events;
  };
  On<VPM::NoteOnRequest, VPM::NoteOnResponse>("EventService", "NoteOn", count);
  On<VPM::NoteOffRequest, VPM::NoteOffResponse>("EventService", "NoteOff", count);
  // A Universal Real Time Master Volume message (F0 7F dev 04 01 lsb msb
  // F7) sets Volume to its most significant byte, as a synthesizer takes
  // its master volume from MIDI; other messages are only counted.
  On<VPM::RawMidiMessageRequest, VPM::RawMidiMessageResponse>(
      "EventService", "RawMidiMessage", [this, count](const auto& request, auto* response, Answer* answer) {
        // Every raw message is counted, the master volume ones too.
        count(request, response, answer);
        const std::string& m = request.midi_message();
        // Byte 2 (device) and byte 5 (lsb) are not checked; comparing against char literals
        // matches the bytes whether char is signed or not. F0 7F 00 04 01 00 64 F7 sets Volume to
        // 100.
        if (m.size() != 8 || m[0] != '\xF0' || m[1] != '\x7F' || m[3] != '\x04' || m[4] != '\x01' ||
            m[7] != '\xF7')
          return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (const Node* volume = FindById(ObjectIds::kVolume + id_offset_)) {
          VPM::Value value;
          // Through unsigned char, bytes above 127 give 128 to 255 instead of negative numbers.
          value.set_int_value(static_cast<unsigned char>(m[6]));
          // ChangeValue runs with mutex_ held.
          ChangeValue(*volume, value, answer);
        }
      });
}

//==============================================================================
// Child editing, on the folders marked dynamic. Each change is answered, then
// published as the instrument does.
void InstrumentServices::RegisterChildEditing() {
  const std::string s = "ObjectService";
  // Gives a changeable node only for a folder marked dynamic; anything else is null, which the
  // handlers refuse as a wrong parameter.
  auto dynamic_node = [this](const VPM::ObjectPath& path) -> Node* {
    const Node* node = Find(path);
    return node != nullptr && node->dynamic ? &nodes_.at(node->id) : nullptr;
  };
  On<VPM::CanCreateChildRequest, VPM::CanCreateChildResponse>(
      s, "CanCreateChildObject", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        response->set_can_create_child(node->dynamic);
      });
  On<VPM::CreateChildRequest, VPM::CreateChildResponse>(
      s, "CreateChildObject", [this, dynamic_node](const auto& request, auto* response, Answer* answer) {
        Node* node = dynamic_node(request.object_path());
        const int count = request.num_objects();
        // A request makes 1 to 64 children at a time.
        if (node == nullptr || count < 1 || count > 64)
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        // The limit counts the children already there plus the new ones; over it the request is
        // refused with RESULT_MEMORY_ERROR and nothing is made.
        if (node->children.size() + static_cast<std::size_t>(count) > Limits::kChildren) {
          answer->note = node->full_path + " already has " + std::to_string(node->children.size()) +
                         " children; at most " + std::to_string(Limits::kChildren);
          return response->set_result(VPM::RESULT_MEMORY_ERROR);
        }
        const std::int64_t parent = node->id;
        int start = request.start_index();
        // A start outside 0..size appends, and the response reports the index used.
        if (start < 0 || start > static_cast<int>(node->children.size()))
          start = static_cast<int>(node->children.size());
        response->set_start_index(start);
        VPM::ServerPublishMessage notice;
        notice.set_object_id(parent);
        notice.mutable_object_child_added()->set_start_index(start);
        for (int i = 0; i < count; ++i) {
          // programs_made_ only grows, so names run "Program 1", "Program 2", ... and are not
          // reused after deletions; one notice lists every new id.
          const std::int64_t id =
              InsertNode(parent, start + i, "Program " + std::to_string(++programs_made_));
          response->add_child_object_id(id);
          notice.mutable_object_child_added()->add_child_object_id(id);
        }
        answer->notices.push_back(notice);
      });
  On<VPM::DeleteChildRequest, VPM::DeleteChildResponse>(
      s, "DeleteChildObject", [this, dynamic_node](const auto& request, auto* response, Answer* answer) {
        Node* node = dynamic_node(request.object_path());
        const int start = request.start_index();
        const int size = node == nullptr ? 0 : static_cast<int>(node->children.size());
        // start must name an existing child, and the count is clipped to what is left: 5 children,
        // start 3 and 10 requested removes 2.
        if (node == nullptr || start < 0 || start >= size || request.num_objects() < 1) {
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        }
        const int count = std::min(request.num_objects(), size - start);
        const std::int64_t parent = node->id;
        const std::vector<std::int64_t> removed(node->children.begin() + start,
                                                node->children.begin() + start + count);
        // Erased from the parent's list before RemoveSubtree, which does not touch that list.
        node->children.erase(node->children.begin() + start, node->children.begin() + start + count);
        for (const std::int64_t id : removed) RemoveSubtree(id);
        VPM::ServerPublishMessage notice;
        notice.set_object_id(parent);
        notice.mutable_object_child_deleted()->set_start_index(start);
        notice.mutable_object_child_deleted()->set_num_objects(count);
        answer->notices.push_back(notice);
      });
  On<VPM::RearrangeChildRequest, VPM::RearrangeChildResponse>(
      s, "RearrangeChildObject", [dynamic_node](const auto& request, auto* response, Answer* answer) {
        Node* node = dynamic_node(request.object_path());
        const std::size_t size = node == nullptr ? 0 : node->children.size();
        // Entry i is the new position of the child now at i: a permutation.
        std::vector<std::int64_t> arranged(size, 0);
        std::vector<bool> taken(size, false);
        // Valid only when every child gets one distinct position; the loop stops at the first bad
        // entry. Children [a, b, c] with index [2, 0, 1] become [b, c, a].
        bool valid = node != nullptr && static_cast<std::size_t>(request.index_size()) == size;
        for (std::size_t i = 0; valid && i < size; ++i) {
          const int to = request.index(static_cast<int>(i));
          valid = to >= 0 && static_cast<std::size_t>(to) < size && !taken[static_cast<std::size_t>(to)];
          if (valid) {
            taken[static_cast<std::size_t>(to)] = true;
            arranged[static_cast<std::size_t>(to)] = node->children[i];
          }
        }
        // An invalid request leaves the order unchanged and publishes nothing.
        if (!valid) return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        node->children = arranged;
        VPM::ServerPublishMessage notice;
        notice.set_object_id(node->id);
        // The notice repeats the request's indexes as given.
        for (const int to : request.index()) notice.mutable_object_child_rearranged()->add_index(to);
        answer->notices.push_back(notice);
      });
}

//==============================================================================
// Every undo manager id is served; one that was never used has nothing to
// undo. Only a transaction makes a manager, so that asking about one costs
// nothing to keep.
void InstrumentServices::RegisterUndoService() {
  const std::string s = "UndoService";
  // The manager of an id, or null when it has none.
  auto existing = [this](std::int64_t id) -> UndoManager* {
    const auto found = undo_managers_.find(id);
    return found == undo_managers_.end() ? nullptr : &found->second;
  };
  On<VPM::GetStatusRequest, VPM::GetStatusResponse>(
      s, "GetStatus", [this, existing](const auto& request, auto* response, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.undo_calls;
        VPM::UndoStatus* status = response->mutable_status();
        const UndoManager* manager = existing(request.undo_manager_id());
        // An id without a manager answers an empty status and creates nothing.
        if (manager == nullptr) return;
        status->set_can_undo(!manager->done.empty());
        status->set_can_redo(!manager->undone.empty());
        if (!manager->done.empty()) status->set_undo_description(manager->done.back());
        if (!manager->undone.empty()) status->set_redo_description(manager->undone.back());
        status->set_is_dirty(manager->dirty);
      });
  On<VPM::ClearUndoHistoryRequest, VPM::ClearUndoHistoryResponse>(
      s, "ClearUndoHistory", [this](const auto& request, auto*, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.undo_calls;
        // Erasing an id without a manager does nothing.
        undo_managers_.erase(request.undo_manager_id());
      });
  On<VPM::BeginNewTransactionRequest, VPM::BeginNewTransactionResponse>(
      s, "BeginNewTransaction", [this, existing](const auto& request, auto* response, Answer* answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.undo_calls;
        // A name longer than Limits::kUndoNameBytes is refused, with the sizes in the note.
        if (request.action_name().size() > Limits::kUndoNameBytes) {
          answer->note = "undo action name of " + std::to_string(request.action_name().size()) +
                         " bytes; at most " + std::to_string(Limits::kUndoNameBytes);
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        }
        // Only a new id counts against the cap on managers; an existing one always takes new
        // transactions.
        if (existing(request.undo_manager_id()) == nullptr &&
            undo_managers_.size() >= Limits::kUndoManagers) {
          answer->note = "already " + std::to_string(undo_managers_.size()) + " undo managers; at most " +
                         std::to_string(Limits::kUndoManagers);
          return response->set_result(VPM::RESULT_MEMORY_ERROR);
        }
        // operator[] makes the manager on its first transaction.
        UndoManager& manager = undo_managers_[request.undo_manager_id()];
        // The history is bounded: when full, the oldest transaction is dropped.
        if (manager.done.size() >= Limits::kUndoTransactions) manager.done.pop_front();
        manager.done.push_back(request.action_name());
        // A new transaction clears what could be redone and marks the manager dirty.
        manager.undone.clear();
        manager.dirty = true;
      });
  // Undo moves the newest transaction from `done` to `undone`, redo back;
  // false when the manager has none to move.
  auto step = [this, existing](std::int64_t id, auto from, auto to) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++observed_.undo_calls;
    UndoManager* manager = existing(id);
    if (manager == nullptr || (manager->*from).empty()) return false;
    (manager->*to).push_back((manager->*from).back());
    (manager->*from).pop_back();
    return true;
  };
  On<VPM::UndoRequest, VPM::UndoResponse>(s, "Undo", [step](const auto& request, auto* response, Answer*) {
    if (!step(request.undo_manager_id(), &UndoManager::done, &UndoManager::undone))
      response->set_result(VPM::RESULT_GENERIC_FAILURE);
  });
  On<VPM::RedoRequest, VPM::RedoResponse>(s, "Redo", [step](const auto& request, auto* response, Answer*) {
    if (!step(request.undo_manager_id(), &UndoManager::undone, &UndoManager::done))
      response->set_result(VPM::RESULT_GENERIC_FAILURE);
  });
  On<VPM::ClearFutureTransactionsRequest, VPM::ClearFutureTransactionsResponse>(
      s, "ClearFutureTransactions", [this, existing](const auto& request, auto*, Answer*) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++observed_.undo_calls;
        // Only an existing manager loses its redo list; an unknown id is left without one.
        if (UndoManager* manager = existing(request.undo_manager_id())) manager->undone.clear();
      });
}

//==============================================================================
// Sound library

template <typename Request, typename Response>
void InstrumentServices::OnSoundLibrary(const std::string& method,
                                        void (SoundLibrary::*handle)(const Request&, Response*, Answer*)) {
  // Each sound library method records the serialized request under its name, runs the SoundLibrary
  // member, and then, when a result is forced for that method, sets it over whatever the member
  // answered.
  On<Request, Response>("SoundLibraryService", method,
                        [this, method, handle](const Request& request, Response* response, Answer* answer) {
                          sound_library_.RecordRequest(method, request.SerializeAsString());
                          (sound_library_.*handle)(request, response, answer);
                          if (const auto forced = sound_library_.ForcedResult(method))
                            response->set_result(*forced);
                        });
}

// Every method here is registered under "SoundLibraryService" through OnSoundLibrary.
void InstrumentServices::RegisterSoundLibraryService() {
  using L = SoundLibrary;
  OnSoundLibrary("GetCollectionMultiSampleList", &L::GetCollectionMultiSampleList);
  OnSoundLibrary("GetRowIdsForUuids", &L::GetRowIdsForUuids);
  OnSoundLibrary("GetMultiSampleRemapTable", &L::GetMultiSampleRemapTable);
  OnSoundLibrary("RemapMultiSampleReferences", &L::RemapMultiSampleReferences);
  OnSoundLibrary("ImportFile", &L::ImportFile);
  OnSoundLibrary("ImportFolder", &L::ImportFolder);
  OnSoundLibrary("ImportFromBuffer", &L::ImportFromBuffer);
  OnSoundLibrary("UpdateObjectInfo", &L::UpdateObjectInfo);
  OnSoundLibrary("ExportToBuffer", &L::ExportToBuffer);
  OnSoundLibrary("RebuildDatabase", &L::RebuildDatabase);
  OnSoundLibrary("GetExampleRecord", &L::GetExampleRecord);
  OnSoundLibrary("UpdateMetadata", &L::UpdateMetadata);
  OnSoundLibrary("AddTag", &L::AddTag);
  OnSoundLibrary("RemoveTag", &L::RemoveTag);
  OnSoundLibrary("DeleteSound", &L::DeleteSound);
  OnSoundLibrary("DeleteAllSoundsForType", &L::DeleteAllSoundsForType);
  OnSoundLibrary("DuplicateSound", &L::DuplicateSound);
  OnSoundLibrary("GetUniqueStringValues", &L::GetUniqueStringValues);
  OnSoundLibrary("GetIdsMatchingDataTypes", &L::GetIdsMatchingDataTypes);
  OnSoundLibrary("GetCollectionNames", &L::GetCollectionNames);
  OnSoundLibrary("GetAllCollectionInfo", &L::GetAllCollectionInfo);
  OnSoundLibrary("GetTotalZivaZevevoDataSize", &L::GetTotalZivaZevevoDataSize);
  OnSoundLibrary("SetCollectionPreload", &L::SetCollectionPreload);
  OnSoundLibrary("UpdateProgramInPerformance", &L::UpdateProgramInPerformance);
  OnSoundLibrary("PerformSoundConversionTasks", &L::PerformSoundConversionTasks);
  OnSoundLibrary("GenerateReport", &L::GenerateReport);
}

}  // namespace Orrery::Simulator
