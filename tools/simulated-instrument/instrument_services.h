// What the simulated instrument answers: the client, object,
// parameter-descriptor, file-system, product, event and undo services, as far
// as a client of the instrument uses them. Pure request-to-response logic; the
// sockets, faults and restarts belong to SimulatedInstrument.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "API/Message/ClientMessages.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "instrument_folder.h"
#include "sound_library.h"
#include "vrpc/proto/vrpc.pb.h"

namespace Orrery::Simulator {

struct Identity {
  std::string api_name = "Orrery Development";
  int api_version = 1;
  std::string product_name = "corvalent";
  std::string product_code = "x63500";
  std::string product_version = "1.0.5";
  std::string serial = "SIM-0001";
};

// Ids of the simulated object tree and its parameter descriptors. Object id 1
// is left out: notifications for id 1 belong to the sound library. An
// instrument started with an id offset (Settings::object_id_offset) adds it
// to every one of them.
namespace ObjectIds {
constexpr std::int64_t kRoot = 100;
constexpr std::int64_t kSystemPreferences = 101;
constexpr std::int64_t kVersionFolder = 102;
constexpr std::int64_t kVersion = 103;
constexpr std::int64_t kSerialNumber = 104;
constexpr std::int64_t kProduct = 105;
constexpr std::int64_t kVersionDescriptor = 200;
constexpr std::int64_t kSerialNumberDescriptor = 201;
// A folder whose children clients create, delete and rearrange ("Program 1"
// and so on); it starts with none.
constexpr std::int64_t kPrograms = 106;
// Global settings the client may change, under System Preferences: an
// integer from 0 to 127 (default 100) and a string list "Internal",
// "External" (default 0). They can be stored, written to and copied from the
// instrument's database, and recalled to their defaults.
constexpr std::int64_t kVolume = 107;
constexpr std::int64_t kClockSource = 108;
constexpr std::int64_t kVolumeDescriptor = 202;
constexpr std::int64_t kClockSourceDescriptor = 203;
// An offset that puts every id above 2^32, as the instrument's own ids are.
constexpr std::int64_t kLargeIdOffset = std::int64_t{1} << 32;
}  // namespace ObjectIds

// What a client may make the instrument keep. Far above what the updater and
// the SDK use (a handful of undo managers and children, names of a few words);
// a call beyond them is refused and leaves everything as it was.
namespace Limits {
// Undo managers with a history; naming one more in a new transaction is
// refused with RESULT_MEMORY_ERROR.
constexpr std::size_t kUndoManagers = 256;
// Transactions a manager keeps to undo; the oldest goes when one more begins.
constexpr std::size_t kUndoTransactions = 1000;
// Bytes of an undo action name; a longer one is refused with
// RESULT_WRONG_PARAMETER.
constexpr std::size_t kUndoNameBytes = 1024;
// Children of a folder whose children clients create; creating beyond is
// refused with RESULT_MEMORY_ERROR.
constexpr std::size_t kChildren = 10000;
// Registered clients. A client that closes itself (the instrument quit or
// fell silent) never unregisters, so registrations of clients long gone pile
// up on an instrument that runs for days: registering one more forgets the
// oldest, whose Remove is then answered RESULT_WRONG_PARAMETER.
constexpr std::size_t kClients = 64;
// Bytes of a client's name; a longer one is refused with
// RESULT_WRONG_PARAMETER.
constexpr std::size_t kClientNameBytes = 1024;
}  // namespace Limits

// How the client service answers a registration (ClientService.Add).
enum class AddAnswer {
  kAccept,  // a fresh client id
  kRefuse,  // result RESULT_GENERIC_FAILURE
  kZeroId,  // result RESULT_OK with client id 0
};

// One answer on the wire: the response header and, when the header says OK,
// the serialised response.
struct Answer {
  vrpc::rpc_response_header header;
  std::string payload;
  // StartSystemUpdate or Reboot asked for a restart after this answer; the
  // instrument comes back with `version_after_restart`.
  bool restart = false;
  std::string version_after_restart;
  // Why a call was refused, for the instrument's log only.
  std::string note;
  // Notifications to publish once the answer is sent.
  std::vector<VeskProtocolMessage::ServerPublishMessage> notices;
  // Work too long for the instrument's thread (the update check): when set,
  // the instrument runs it on a thread of its own, answering other calls
  // meanwhile, and sends the answer it completes (payload, restart, note).
  // `cancel` is set when the instrument goes away before it is done.
  std::function<void(Answer* answer, const std::atomic<bool>& cancel)> finish;

  static Answer Error(vrpc::rpc_response_header::application_error_code code, std::string text);
};

// What tests can see of the instrument's state.
struct Observed {
  std::map<int, std::string> clients;  // registered clients by id, at most Limits::kClients
  int registrations = 0;               // clients registered, over every boot
  std::optional<VeskProtocolMessage::SetDateTimeRequest> clock;
  std::optional<bool> prevent_activity;
  int write_calls = 0;  // WriteFile calls answered RESULT_OK since the last boot
  int update_starts = 0;
  std::string last_update_text;
  int note_events = 0;
  int undo_calls = 0;                                     // undo-service calls of any kind
  int digest_calls = 0;                                   // ObjectService.GetDigest calls
  int descriptor_digest_calls = 0;                        // ParameterDescriptorService.GetDigest calls
  std::vector<std::int64_t> descriptors_fetched_in_bulk;  // ids asked by GetMultipleDigests, in order
  std::vector<std::string> defaults_recalled;             // full paths, in the order asked
  int global_settings_writes = 0;
  // Object-service calls about values and storage (SetValue, ReadFromBuffer,
  // RecallDefaultSettings, ...) by method, and the last request of each,
  // serialised.
  std::map<std::string, int> object_calls;
  std::map<std::string, std::string> last_object_request;
};

class InstrumentServices {
public:
  // `id_offset` is added to every object and descriptor id.
  InstrumentServices(Identity identity, const InstrumentFolder& folder, std::int64_t id_offset = 0);

  // Answers one call. Unknown services and methods, and methods the schema
  // declares but the instrument does not carry out, get the transport's
  // error codes; a request that does not parse gets INVALID_MESSAGE.
  Answer Handle(const std::string& service, const std::string& method, const std::string& payload);

  // A fresh start with `version` installed: registrations and per-boot
  // counts are forgotten.
  void Boot(const std::string& version);

  std::string InstalledVersion() const;
  Observed Observe() const;
  Identity CurrentIdentity() const;

  // Faults of the file-system service. `chunks` < 0: writes never fail;
  // otherwise every WriteFile after `chunks` successful ones fails.
  void SetFailWriteAfter(int chunks);
  // A set text makes StartSystemUpdate refuse with that text. The instrument
  // then stays up, unless `restart` says it restarts anyway (as it was).
  void SetRefuseUpdate(std::optional<std::string> text, bool restart = false);
  // A set text makes every update check that starts from now on throw
  // std::runtime_error with that text, as a check that breaks down (out of
  // memory, say) would; the call is then answered with an internal error.
  void SetBreakUpdateCheck(std::optional<std::string> text);

  // The sound library, whose content and answers tests may set.
  SoundLibrary& Sounds() { return sound_library_; }
  void SetAddAnswer(AddAnswer answer);
  // Whether value, info and database changes made by calls are published
  // (the default); off, they are made silently, so that a test can show what
  // a client sees before the notification, or send one of its own.
  void SetPublishChanges(bool publish);

  std::int64_t IdOffset() const { return id_offset_; }

  //==============================================================================
  // Changes of the object tree, as the instrument's own activity makes them;
  // each returns the notifications it publishes (none when the object is
  // unknown). Like the calls, they run on the instrument's thread.
  std::vector<VeskProtocolMessage::ServerPublishMessage> RenameObject(std::int64_t id,
                                                                      const std::string& name);
  // Replaces the child at `index` with a new object of the same name (and a
  // new id), as a preset change does.
  std::vector<VeskProtocolMessage::ServerPublishMessage> ReplaceChild(std::int64_t parent, int index);

private:
  using Handler = std::function<Answer(const std::string& payload)>;

  template <typename Request, typename Response>
  void On(const std::string& service, const std::string& method,
          std::function<void(const Request&, Response*, Answer*)> handle);

  void RegisterClientService();
  void RegisterObjectService();
  void RegisterParameterDescriptorService();
  void RegisterFileSystemService();
  void RegisterProductService();
  void RegisterEventService();
  void RegisterUndoService();
  void RegisterChildEditing();
  // Values, buffers, defaults, database and diagnostics (object_values.cc).
  void RegisterObjectValues();
  template <typename Request>
  void RecordObjectCall(const std::string& method, const Request& request);
  void RegisterSoundLibraryService();
  // A sound-library call: the request is recorded, then handled, and a result
  // set by a test replaces the one the library gave.
  template <typename Request, typename Response>
  void OnSoundLibrary(const std::string& method,
                      void (SoundLibrary::*handle)(const Request&, Response*, Answer*));

  struct Node {
    std::int64_t id = 0;
    std::string name;
    std::string full_path;
    std::int64_t parent = 0;
    std::vector<std::int64_t> children;
    std::int64_t descriptor = 0;  // 0: the object has no value
    bool dynamic = false;         // clients create and delete its children
  };
  // Takes the ids of ObjectIds (before the offset).
  void AddNode(std::int64_t id, std::int64_t parent, const std::string& name, std::int64_t descriptor = 0);
  // A new node with the next free id below `parent` at `index` (appended when
  // out of range); returns its id.
  std::int64_t InsertNode(std::int64_t parent, int index, const std::string& name);
  void RemoveSubtree(std::int64_t id);
  // Recomputes the full paths below `id` (and re-files them by path).
  void RepathSubtree(std::int64_t id);
  const Node* FindById(std::int64_t id) const;
  const Node* FindByPath(const std::string& path) const;
  // By the id or the path an ObjectPath holds; null when it names nothing.
  // Defined here: the services of several source files use it.
  template <typename PathMessage>
  const Node* Find(const PathMessage& path) const {
    switch (path.object_path_type_case()) {
      case PathMessage::kId:
        return FindById(path.id());
      case PathMessage::kPath:
        return FindByPath(path.path());
      default:
        return nullptr;
    }
  }
  // The value and its text; caller holds mutex_.
  VeskProtocolMessage::Value ValueOf(const Node& node) const;
  std::string TextOf(const Node& node, const VeskProtocolMessage::Value& value) const;
  bool Editable(const Node& node) const;
  // Stores a value a call gave (clipped to its range) and adds its
  // notification to `answer`; false when the value does not suit the node.
  // Caller holds mutex_.
  bool ChangeValue(const Node& node, VeskProtocolMessage::Value value, Answer* answer);
  // Caller holds mutex_; the notices go out only while changes are published.
  void Notify(std::int64_t id, VeskProtocolMessage::ServerPublishMessage notice, Answer* answer) const;
  void FillDigest(const Node& node, VeskProtocolMessage::GetDigestResponse* digest) const;
  bool FillDescriptorDigest(std::int64_t id,
                            VeskProtocolMessage::GetParameterDescriptorDigestResponse* digest) const;

  const InstrumentFolder& folder_;
  const std::int64_t id_offset_;
  std::map<std::string, const google::protobuf::ServiceDescriptor*> services_;
  std::map<std::string, Handler> handlers_;  // "Service.Method"
  std::map<std::int64_t, Node> nodes_;
  std::map<std::string, std::int64_t> ids_by_path_;
  std::int64_t next_node_id_ = 1000;  // before the offset
  int programs_made_ = 0;

  mutable std::mutex mutex_;  // guards what follows; handlers run on one thread, observers on others
  Identity identity_;
  Observed observed_;
  int next_client_id_ = 1;
  int fail_write_after_ = -1;
  std::optional<std::string> refuse_update_;
  bool restart_after_refusal_ = false;
  bool update_checking_ = false;  // an update check is running (off the instrument's thread)
  std::optional<std::string> break_update_check_;
  AddAnswer add_answer_ = AddAnswer::kAccept;
  // Undo managers come into being with their first transaction; each keeps a
  // stack of done and of undone transaction names (Limits bound both).
  struct UndoManager {
    std::deque<std::string> done;
    std::vector<std::string> undone;
    bool dirty = false;
  };
  std::map<std::int64_t, UndoManager> undo_managers_;
  // Values of the settable objects, their defaults, their object info and
  // database rows; a row holds a value and an info.
  std::map<std::int64_t, VeskProtocolMessage::Value> values_;
  std::map<std::int64_t, VeskProtocolMessage::Value> defaults_;
  std::map<std::int64_t, VeskProtocolMessage::ObjectInfo> infos_;
  std::map<std::int64_t, std::int64_t> row_of_object_;
  struct DatabaseRow {
    VeskProtocolMessage::Value value;
    VeskProtocolMessage::ObjectInfo info;
  };
  std::map<std::int64_t, DatabaseRow> database_;
  std::int64_t next_row_ = 1;
  bool publish_changes_ = true;

  SoundLibrary sound_library_;  // guarded by its own lock
};

// Defined here for the services kept in files of their own.
template <typename Request, typename Response>
void InstrumentServices::On(const std::string& service, const std::string& method,
                            std::function<void(const Request&, Response*, Answer*)> handle) {
  handlers_[service + "." + method] = [handle = std::move(handle), service,
                                       method](const std::string& payload) {
    Request request;
    if (!request.ParseFromString(payload)) {
      return Answer::Error(vrpc::rpc_response_header::INVALID_MESSAGE,
                           "Cannot parse the request of " + service + "." + method);
    }
    Answer answer;
    Response response;
    handle(request, &response, &answer);
    response.SerializeToString(&answer.payload);
    return answer;
  };
}

}  // namespace Orrery::Simulator
