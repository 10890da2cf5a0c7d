// The object service's value, storage, defaults and database calls on the
// settable objects of the simulated tree (Volume and Clock Source). Each change
// is answered, then published as the instrument does, unless a test asked for
// silence.

#include <algorithm>

#include "API/Message/ObjectMessages.pb.h"
#include "instrument_services.h"

namespace Orrery::Simulator {

namespace VPM = VeskProtocolMessage;

namespace {

// Only integer values pass; any other type returns false and the caller refuses the change. The
// upper bound depends on the descriptor with the id offset removed: Clock Source allows 0 to 1,
// and every other descriptor allows 0 to 127. Out-of-range numbers are clamped, not refused, so
// 200 on Volume becomes 127 and -3 becomes 0.
bool ClipToRange(std::int64_t descriptor_base, VPM::Value* value) {
  if (value->value_type_case() != VPM::Value::kIntValue) return false;
  const int top = descriptor_base == ObjectIds::kClockSourceDescriptor ? 1 : 127;
  value->set_int_value(std::clamp(value->int_value(), 0, top));
  return true;
}

}  // namespace

// Takes the same mutex as the handlers, so the switch never lands in the middle of a change.
// Notify reads the flag without locking, and each call of it here is made with that mutex held.
void InstrumentServices::SetPublishChanges(bool publish) {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_changes_ = publish;
}

// Counts calls per method name and keeps only the latest request of each, serialised, for a test
// to parse back. It takes the mutex itself, so handlers call it before their own lock_guard,
// because std::mutex is not recursive.
template <typename Request>
void InstrumentServices::RecordObjectCall(const std::string& method, const Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++observed_.object_calls[method];
  observed_.last_object_request[method] = request.SerializeAsString();
}

// The notice is taken by value and stamped with the object's id. With publishing off it is dropped
// after the stored state has already changed, so a silent test sees new values without notices.
void InstrumentServices::Notify(std::int64_t id, VPM::ServerPublishMessage notice, Answer* answer) const {
  if (!publish_changes_) return;
  notice.set_object_id(id);
  answer->notices.push_back(std::move(notice));
}

// Stores nothing and returns false when the node is not editable or the value is not an integer.
// Otherwise it stores the clipped value, not the requested one, and the notice carries that value
// and its text: a client asking for 300 on Volume is told 127.
bool InstrumentServices::ChangeValue(const Node& node, VPM::Value value, Answer* answer) {
  if (!Editable(node) || !ClipToRange(node.descriptor - id_offset_, &value)) return false;
  values_[node.id] = value;
  VPM::ServerPublishMessage notice;
  *notice.mutable_object_value_changed()->mutable_value() = value;
  notice.mutable_object_value_changed()->set_value_as_text(TextOf(node, value));
  Notify(node.id, std::move(notice), answer);
  return true;
}

//==============================================================================
void InstrumentServices::RegisterObjectValues() {
  // The service name under which every handler below registers.
  const std::string s = "ObjectService";
  // The settable object a request names; null (and the result set) otherwise.
  auto settable = [this](const VPM::ObjectPath& path, auto* response) -> const Node* {
    const Node* node = Find(path);
    if (node == nullptr) {
      response->set_result(VPM::RESULT_NO_OBJECT);
    } else if (!Editable(*node)) {
      response->set_result(VPM::RESULT_WRONG_PARAMETER);
      return nullptr;
    }
    // Reached with an editable node, or with null after RESULT_NO_OBJECT was set. Every refusal
    // has already set its result, so callers only test for null.
    return node;
  };
  // The settable objects at or below a node: the ones a recall reaches.
  auto settable_below = [this](const Node& top) {
    // A depth-first walk with an explicit stack that starts at top itself, so an editable top is
    // in the result. The order follows the stack, not the tree. Callers hold the mutex.
    std::vector<const Node*> found, pending = {&top};
    while (!pending.empty()) {
      const Node* node = pending.back();
      pending.pop_back();
      if (Editable(*node)) found.push_back(node);
      for (const std::int64_t child : node->children) pending.push_back(FindById(child));
    }
    return found;
  };

  On<VPM::SetValueRequest, VPM::SetValueResponse>(
      s, "SetValue", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("SetValue", request);
        std::lock_guard<std::mutex> lock(mutex_);
        // A null node already carries its result. Only a value that ChangeValue refuses, such as a
        // non-integer, turns into WRONG_PARAMETER here.
        const Node* node = settable(request.object_path(), response);
        if (node != nullptr && !ChangeValue(*node, request.value(), answer))
          response->set_result(VPM::RESULT_WRONG_PARAMETER);
      });
  On<VPM::SetValueByRelativeStepsRequest, VPM::SetValueByRelativeStepsResponse>(
      s, "SetValueByRelativeSteps", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("SetValueByRelativeSteps", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        if (node == nullptr) return;
        VPM::Value value = values_.at(node->id);
        // Coarse steps are ten times as large. The product is computed in 64 bits so that a large
        // step times ten cannot overflow: step -3 coarse from 50 gives 50 - 30 = 20.
        const std::int64_t step =
            static_cast<std::int64_t>(request.step()) * (request.coarse_change() ? 10 : 1);
        // Clamped to 0..127 here, then ChangeValue clips again by descriptor: Clock Source at 1
        // stepped by +5 becomes 6 here and 1 after ClipToRange.
        value.set_int_value(static_cast<int>(std::clamp<std::int64_t>(value.int_value() + step, 0, 127)));
        ChangeValue(*node, value, answer);
      });
  On<VPM::SuggestValueRequest, VPM::SuggestValueResponse>(
      s, "SuggestValue", [this](const auto& request, auto* response, Answer*) {
        RecordObjectCall("SuggestValue", request);
        // Only checks that the object exists. Nothing is stored or published, and the mutex is not
        // taken.
        if (Find(request.object_path()) == nullptr) response->set_result(VPM::RESULT_NO_OBJECT);
      });
  On<VPM::SetObjectInfoRequest, VPM::SetObjectInfoResponse>(
      s, "SetObjectInfo", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("SetObjectInfo", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        if (node == nullptr) return;
        // The stored info is replaced whole by the request's info, and the notice repeats it
        // unchanged.
        infos_[node->id] = request.object_info();
        VPM::ServerPublishMessage notice;
        *notice.mutable_object_info_changed()->mutable_info() = request.object_info();
        Notify(node->id, std::move(notice), answer);
      });
  On<VPM::DebugStringRequest, VPM::DebugStringResponse>(
      s, "DebugString", [this](const auto& request, auto* response, Answer*) {
        RecordObjectCall("DebugString", request);
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = node->full_path;
        // Nodes with descriptor 0 show only their path; others get " = " followed by the value as
        // text.
        if (node->descriptor != 0) text += " = " + TextOf(*node, ValueOf(*node));
        response->set_debug_string(text);
      });
  On<VPM::CanCreateTypeRequest, VPM::CanCreateTypeResponse>(
      s, "CanCreateType", [this](const auto& request, auto* response, Answer*) {
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        // True only for a dynamic node and the exact storage type name "Program". This call is not
        // recorded, unlike the others here.
        response->set_can_create_type(node->dynamic && request.storage_type_name() == "Program");
      });

  //==============================================================================
  // A buffer is the object's value as a Value message.
  On<VPM::WriteToBufferRequest, VPM::WriteToBufferResponse>(
      s, "WriteToBuffer", [this, settable](const auto& request, auto* response, Answer*) {
        RecordObjectCall("WriteToBuffer", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        // The buffer is the stored Value serialised, which is the form ReadFromBuffer parses back.
        if (node != nullptr) response->set_buffer(values_.at(node->id).SerializeAsString());
      });
  On<VPM::ReadFromBufferRequest, VPM::ReadFromBufferResponse>(
      s, "ReadFromBuffer", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("ReadFromBuffer", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        // An unparseable buffer and a value that ChangeValue refuses both report
        // FILE_CONTENT_ERROR. With a null node, the result that settable set stands.
        VPM::Value value;
        if (node != nullptr &&
            (!value.ParseFromString(request.buffer()) || !ChangeValue(*node, value, answer)))
          response->set_result(VPM::RESULT_FILE_CONTENT_ERROR);
      });

  //==============================================================================
  // Defaults: each settable object has its own; System Preferences recalls
  // and writes those of every setting below it.
  On<VPM::HasDefaultSettingsRequest, VPM::HasDefaultSettingsResponse>(
      s, "HasDefaultSettings", [this, settable_below](const auto& request, auto* response, Answer*) {
        RecordObjectCall("HasDefaultSettings", request);
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        std::lock_guard<std::mutex> lock(mutex_);
        // True when the node or anything below it is settable, so an inner node answers for the
        // settings under it.
        response->set_has_default_settings(!settable_below(*node).empty());
      });
  On<VPM::WriteAsDefaultsRequest, VPM::WriteAsDefaultsResponse>(
      s, "WriteAsDefaults", [this, settable_below](const auto& request, auto* response, Answer*) {
        RecordObjectCall("WriteAsDefaults", request);
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto below = settable_below(*node);
        if (below.empty()) return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        // Takes the current value of every setting below as its default. RecallDefaultSettings
        // compares against these and restores them.
        for (const Node* setting : below) defaults_[setting->id] = values_.at(setting->id);
      });
  On<VPM::RecallDefaultSettingsRequest, VPM::RecallDefaultSettingsResponse>(
      s, "RecallDefaultSettings",
      [this, settable_below](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("RecallDefaultSettings", request);
        const Node* node = Find(request.object_path());
        if (node == nullptr) return response->set_result(VPM::RESULT_NO_OBJECT);
        std::lock_guard<std::mutex> lock(mutex_);
        // The recall is recorded even when nothing below the node is settable.
        observed_.defaults_recalled.push_back(node->full_path);
        const auto below = settable_below(*node);
        for (const Node* setting : below) {
          // Values are compared by their serialised bytes, so only settings that differ are
          // changed, and only those publish a notice.
          if (values_.at(setting->id).SerializeAsString() != defaults_.at(setting->id).SerializeAsString())
            ChangeValue(*setting, defaults_.at(setting->id), answer);
        }
        // True whenever any setting lies below, even if every value already matched its default.
        response->set_had_default_settings(!below.empty());
      });

  //==============================================================================
  // The database: row 0 asks for a new row; a row holds a value and its info.
  On<VPM::WriteToDatabaseRequest, VPM::WriteToDatabaseResponse>(
      s, "WriteToDatabase", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("WriteToDatabase", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        if (node == nullptr) return;
        // The row id must not be negative. A new uuid must be either empty, which keeps the
        // current one, or exactly 16 bytes.
        if (request.database_row_id() < 0 || !(request.new_uuid().empty() || request.new_uuid().size() == 16))
          return response->set_result(VPM::RESULT_WRONG_PARAMETER);
        // Row 0 takes next_row_ and advances it. Any positive id writes that row, replacing what
        // it held, and leaves next_row_ alone.
        const std::int64_t row = request.database_row_id() == 0 ? next_row_++ : request.database_row_id();
        // operator[] creates an empty info for an object that had none, and that info's uuid then
        // goes into the notice.
        VPM::ObjectInfo& info = infos_[node->id];
        if (!request.new_uuid().empty()) info.set_uuid(request.new_uuid());
        database_[row] = DatabaseRow{values_.at(node->id), info};
        // Only the most recent row written is kept for each object.
        row_of_object_[node->id] = row;
        response->set_database_row_id(row);
        VPM::ServerPublishMessage notice;
        notice.mutable_object_database_id_changed()->set_uuid(info.uuid());
        notice.mutable_object_database_id_changed()->set_row_id(row);
        Notify(node->id, std::move(notice), answer);
      });
  On<VPM::CopyFromDatabaseRequest, VPM::CopyFromDatabaseResponse>(
      s, "CopyFromDatabase", [this, settable](const auto& request, auto* response, Answer* answer) {
        RecordObjectCall("CopyFromDatabase", request);
        std::lock_guard<std::mutex> lock(mutex_);
        const Node* node = settable(request.object_path(), response);
        if (node == nullptr) return;
        const auto row = database_.find(request.database_row_id());
        // An unknown row is reported as NO_OBJECT, the same as an unknown path.
        if (row == database_.end()) return response->set_result(VPM::RESULT_NO_OBJECT);
        // The value goes through ChangeValue, so it is clipped to this object's range and
        // published. The info is replaced without a notice of its own and is returned in the
        // response.
        ChangeValue(*node, row->second.value, answer);
        infos_[node->id] = row->second.info;
        *response->mutable_object_info() = row->second.info;
      });
}

}  // namespace Orrery::Simulator
