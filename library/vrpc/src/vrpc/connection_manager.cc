#include "vrpc/connection_manager.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <google/protobuf/stubs/logging.h>
#include <boost/bind/bind.hpp>

#include "vrpc/commands.h"
#include "vrpc/drop_watch.h"
#include "vrpc/reactor.h"

namespace vrpc {

using namespace internal;

namespace internal {

// Outlives the manager: every thread's DEALER to the manager is registered
// here, so that the manager can close them all when it goes (an own context
// cannot be destroyed while any socket is open), and a channel destroyed
// after its manager finds out instead of touching freed memory.
struct manager_link {
  std::recursive_mutex mutex;
  // Written under the mutex; read without it only to forget dead entries.
  std::atomic<bool> alive{true};
  std::set<zmq::socket_t*> frontends;
};

// One request from its sending to its completion, made once by the calling
// thread and then owned in turn by the frame that carries it, the manager
// thread and, for a completion that runs on a worker, that worker; the handler
// is never copied on the way.
struct request_record {
  remote_response_wrapper wrapper;
  bool run_on_manager_thread = false;
  std::uint64_t connection_id = 0;
  // Set by whoever takes the record out of its frame; a frame released with
  // the record still in it (dropped on the way) deletes it.
  bool taken = false;
};

}  // namespace internal

namespace {

void release_record(void* data, void* /*hint*/) {
  VRPC_TAKE_OVER(data);
  auto* record = static_cast<request_record*>(data);
  if (!record->taken) delete record;
}

// The record travels as the frame's data itself: inproc hands the pointer
// through unchanged.
bool send_record(zmq::socket_t* socket, std::unique_ptr<request_record> record, int flags) {
  zmq::message_t frame;
  if (zmq_msg_init_data(frame.handle(), record.get(), sizeof(request_record), &release_record, nullptr) != 0)
    throw zmq::error_t();
  VRPC_HAND_OVER(record.get());
  record.release();
  return internal::send_frame(*socket, frame, flags);
}

// Takes the record out of a received frame; null when the frame holds none.
// The frame is released at once, so that it never outlives the record.
std::unique_ptr<request_record> take_record(zmq::message_t& frame) {
  if (frame.size() != sizeof(request_record)) return nullptr;
  VRPC_TAKE_OVER(frame.data());
  auto* record = static_cast<request_record*>(frame.data());
  record->taken = true;
  frame.rebuild();
  return std::unique_ptr<request_record>(record);
}

// The calling thread's DEALERs, one per manager it has talked to. A manager is
// recognised by its link, which the entry keeps alive, so a new manager at a
// freed manager's address never inherits a stale socket.
struct thread_frontends {
  struct entry {
    std::shared_ptr<manager_link> link;
    zmq::socket_t* socket;
  };
  std::vector<entry> entries;

  ~thread_frontends();

  // Forgets the entries of managers that are gone (they closed the sockets).
  // Takes no lock: a caller may hold its own manager's.
  void prune() {
    std::vector<entry> live;
    for (entry& e : entries)
      if (e.link->alive) live.push_back(e);
    entries.swap(live);
  }
};

thread_local thread_frontends t_frontends;
// Set once this thread's entries are destroyed (at thread exit, or for the
// main thread before static objects go); trivially destructible, so it can
// still be read afterwards.
thread_local bool t_frontends_gone = false;

// The calling thread's DEALER to the manager of `link`, if it has made one;
// makes none.
zmq::socket_t* existing_frontend(const std::shared_ptr<manager_link>& link) {
  if (t_frontends_gone) return nullptr;
  for (const thread_frontends::entry& e : t_frontends.entries)
    if (e.link == link) return e.socket;
  return nullptr;
}

thread_frontends::~thread_frontends() {
  t_frontends_gone = true;
  for (entry& e : entries) {
    std::lock_guard<std::recursive_mutex> lock(e.link->mutex);
    // Once the manager is gone it has closed the socket itself.
    if (!e.link->alive) continue;
    e.link->frontends.erase(e.socket);
    delete e.socket;
  }
}

std::atomic<std::uint64_t> s_manager_serial{0};

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Failure reply of kOpenConnection/kBindEndpoint: an empty result frame
// followed by the ZeroMQ error number.
void send_failure_reply(zmq::socket_t* frontend, const std::string& identity, int error_number) {
  send_string(frontend, identity, ZMQ_SNDMORE);
  send_empty_message(frontend, ZMQ_SNDMORE);
  send_empty_message(frontend, ZMQ_SNDMORE);
  send_uint64(frontend, static_cast<std::uint64_t>(error_number), 0);
}

// Reads the reply of a blocking command: the result frame, or throws the
// error the manager thread reported.
std::string read_command_reply(zmq::socket_t& socket) {
  message_iterator iterator(socket);
  iterator.next();  // delimiter
  if (!iterator.has_more()) throw zmq::error_t(EPROTO);
  std::string result = message_to_string(iterator.next());
  if (iterator.has_more()) {
    std::uint64_t error_number = EPROTO;
    read_uint64(iterator.next(), error_number);
    throw zmq::error_t(static_cast<int>(error_number));
  }
  return result;
}

}  // namespace

//==============================================================================
// Runs on a worker thread: completions, closures and server requests.
class worker_thread {
public:
  // `socket`, connected to the manager's frontend, is made by the manager's
  // constructor: a thread has no caller to pass a failure to make it to.
  worker_thread(connection_manager* manager, std::shared_ptr<zmq::socket_t> socket,
                std::function<void()> start_hook)
      : manager_(manager), socket_(std::move(socket)), start_hook_(std::move(start_hook)) {}

  void operator()() {
    name_this_thread("vrpc worker");
    if (start_hook_) start_hook_();
    // Closed on this thread, however the run ends.
    const std::shared_ptr<zmq::socket_t> held = std::move(socket_);
    zmq::socket_t& socket = *held;
    send_empty_message(&socket, ZMQ_SNDMORE);
    send_char(&socket, kReady, 0);

    bool stop = false;
    while (!stop) {
      try {
        stop = serve_one(socket);
      } catch (const zmq::error_t& error) {
        // The context is being terminated: nothing more can arrive.
        if (error.num() == ETERM) return;
        GOOGLE_LOG(ERROR) << "vrpc worker: " << error.what();
      }
    }
    send_empty_message(&socket, ZMQ_SNDMORE);
    send_char(&socket, kWorkerExited, 0);
  }

private:
  // Serves one message; true after kStopWorker.
  bool serve_one(zmq::socket_t& socket) {
    message_iterator iter(socket);
    GOOGLE_CHECK_EQ(0, iter.next().size());
    bool stop = false;
    if (iter.has_more()) {
      const zmq::message_t& command_frame = iter.next();
      const char command = command_frame.size() == 1 ? *static_cast<const char*>(command_frame.data()) : 0;
      switch (command) {
        case kRunClosure:
          if (iter.has_more()) {
            closure* work = read_pointer<closure>(iter.next());
            if (work != nullptr) work->run();
          }
          break;
        case kServerRequest:
          serve_request(iter);
          break;
        case kClientResponse:
          serve_response(iter);
          break;
        case kStopWorker:
          stop = true;
          break;
        default:
          break;
      }
    }
    send_empty_message(&socket, ZMQ_SNDMORE);
    send_char(&socket, kWorkerIdle, 0);
    return stop;
  }

  void serve_response(message_iterator& iter) {
    if (!iter.has_more()) return;
    std::unique_ptr<request_record> record = take_record(iter.next());
    std::uint64_t status = 0;
    if (!record || !iter.has_more() || !read_uint64(iter.next(), status)) return;
    record->wrapper.handler(static_cast<connection_manager::status>(status), iter);
  }

  void serve_request(message_iterator& iter) {
    if (!iter.has_more()) return;
    std::unique_ptr<connection_manager::request_handler> handler =
        read_object<connection_manager::request_handler>(iter.next());
    client_connection peer;
    peer.manager = manager_;
    if (!handler || !iter.has_more() || !read_uint64(iter.next(), peer.socket_index)) return;
    if (!iter.has_more()) return;
    peer.sender = message_to_string(iter.next());
    if (!iter.has_more() || iter.next().size() != 0) return;
    if (!iter.has_more()) return;
    peer.event_id = message_to_string(iter.next());
    (*handler)(peer, iter);
  }

  connection_manager* manager_;
  std::shared_ptr<zmq::socket_t> socket_;
  std::function<void()> start_hook_;
};

//==============================================================================
// The state of the manager thread, touched by that thread alone.
class connection_manager_thread {
public:
  connection_manager_thread(zmq::context_t* context, int worker_count, sync_event* started,
                            zmq::socket_t* frontend, connection_manager* manager,
                            std::string frontend_endpoint, const network_options& network)
      : network_(network),
        context_(context),
        frontend_(frontend),
        manager_(manager),
        frontend_endpoint_(std::move(frontend_endpoint)),
        worker_count_(worker_count),
        started_(started) {
    next_event_id_ = event_id_seed(&next_event_id_);
    drops_.reset(new drop_watch(
        *context_, frontend_endpoint_, reactor_, [this](std::uint64_t id) { reconnect(id); },
        [this] { return !pending_responses_.empty(); }));
  }

  void run() {
    name_this_thread("vrpc connmgr");
    wait_for_workers_ready_reply();
    reactor_.add_socket(frontend_,
                        new method_closure_1<connection_manager_thread, zmq::socket_t*>(
                            this, &connection_manager_thread::handle_frontend_socket, false, frontend_));
    started_->signal();
    started_ = nullptr;
    const int result = reactor_.loop();
    tear_down(result == 0);
  }

private:
  template <typename Class, typename Arg>
  using method_closure_1 = internal::method_closure_1<Class, Arg>;

  // An open connection.
  struct connection_state {
    zmq::socket_t* socket = nullptr;  // owned by the reactor
    std::string endpoint;
  };

  struct worker_state {
    std::string identity;
    // Commands handed to the worker that it has not yet reported done.
    int unfinished = 0;
  };

  //============================================================================
  void wait_for_workers_ready_reply() {
    for (int i = 0; i < worker_count_; ++i) {
      message_iterator iter(*frontend_);
      const std::string identity = message_to_string(iter.next());
      GOOGLE_CHECK_EQ(0, iter.next().size());
      const zmq::message_t& command_frame = iter.next();
      const char command = command_frame.size() == 1 ? *static_cast<const char*>(command_frame.data()) : 0;
      GOOGLE_CHECK_EQ(kReady, command) << "Got unexpected command " << static_cast<int>(command);
      worker_ids_.push_back(worker_state{identity});
      idle_workers_.push_back(identity);
    }
  }

  void tear_down(bool context_alive) {
    if (context_alive) {
      // Commands that raced with the shutdown still get their answer: calls
      // end TERMINATED rather than waiting for a reply that cannot come.
      try {
        while (frontend_->get(zmq::sockopt::events) & ZMQ_POLLIN) handle_frontend_socket(frontend_);
      } catch (const zmq::error_t&) {
      }
    }
    for (auto& entry : pending_responses_) complete_here(*entry.second, connection_manager::TERMINATED);
    pending_responses_.clear();
    // The monitors stop before the reactor closes the sockets they watch.
    drops_.reset();
    // An inproc name is free again at once only when unbound before closing.
    try {
      frontend_->unbind(frontend_endpoint_);
    } catch (const zmq::error_t&) {
    }
    // The reactor closes the frontend and every connection and bound socket.
  }

  //============================================================================
  // A readable socket is served for as long as it has messages queued, up to
  // a bound that leaves the other sockets and the deadlines their turn: under
  // load this spares a poll per message.
  static constexpr int kMessagesPerTurn = 32;

  static bool readable(zmq::socket_t& socket) {
    try {
      return (socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
    } catch (const zmq::error_t&) {
      return false;  // the context is going: the poll reports it
    }
  }

  // A ZeroMQ failure while serving a socket: a terminated context ends the
  // loop; anything else is logged and the loop goes on.
  void on_socket_error(const zmq::error_t& error) {
    if (error.num() == ETERM) {
      reactor_.set_should_quit();
      return;
    }
    GOOGLE_LOG(ERROR) << "vrpc connmgr: " << error.what();
  }

  void handle_frontend_socket(zmq::socket_t* socket) {
    for (int i = 0; i < kMessagesPerTurn && (i == 0 || readable(*socket)); ++i)
      serve_frontend_message(socket);
  }

  void serve_frontend_message(zmq::socket_t* socket) {
    try {
      message_iterator iter(*socket);
      const std::string identity = message_to_string(iter.next());
      if (!iter.has_more()) return;
      GOOGLE_CHECK_EQ(0, iter.next().size());
      if (!iter.has_more()) return;
      const zmq::message_t& command_frame = iter.next();
      if (command_frame.size() != 1) return;
      const char command = *static_cast<const char*>(command_frame.data());
      switch (command) {
        case kSendRequest:
          send_request(iter);
          break;
        case kOpenConnection:
          open_connection(identity, iter);
          break;
        case kBindEndpoint:
          bind_endpoint(identity, iter);
          break;
        case kForwardReply:
          forward_reply(iter);
          break;
        case kCloseConnection:
          close_connection(iter);
          break;
        case kShutdown:
          shutdown();
          break;
        case kRunClosure:
          run_closure(iter);
          break;
        case kReady:
          GOOGLE_CHECK(false);
          break;
        case kWorkerExited:
          worker_exited(identity);
          break;
        case kWorkerIdle:
          worker_idle(identity);
          break;
        default:
          break;
      }
    } catch (const zmq::error_t& error) {
      on_socket_error(error);
    }
  }

  void send_request(message_iterator& iter) {
    std::uint64_t connection_id = 0;
    if (!iter.has_more() || !read_uint64(iter.next(), connection_id) || !iter.has_more()) return;
    std::unique_ptr<request_record> record = take_record(iter.next());
    if (!record) return;
    record->connection_id = connection_id;

    // A drop seen since the last call is handled first, so that this call
    // goes out on the new socket.
    drops_->check(connection_id);
    const auto found = connections_.find(connection_id);
    zmq::socket_t* socket = found == connections_.end() ? nullptr : found->second.socket;
    if (stopping_ || socket == nullptr) {
      // The manager is shutting down or the connection was closed.
      complete(std::move(record), connection_manager::TERMINATED);
      return;
    }

    const std::uint64_t event_id = next_event_id(next_event_id_);
    const remote_response_wrapper& wrapper = record->wrapper;
    if (wrapper.deadline_ms != -1) {
      // 0 and negative deadlines are already due.
      const std::uint64_t due = wrapper.deadline_ms <= 0
                                    ? wrapper.start_time_ms
                                    : wrapper.start_time_ms + static_cast<std::uint64_t>(wrapper.deadline_ms);
      reactor_.run_closure_at(due, new method_closure_1<connection_manager_thread, std::uint64_t>(
                                       this, &connection_manager_thread::handle_timeout, true, event_id));
    }
    pending_responses_[event_id] = std::move(record);
    drops_->call_sent();

    // Never block the manager thread on a full queue: a request that cannot
    // be queued is lost like one lost on the network and ends by its deadline.
    const bool more = iter.has_more();
    if (!send_empty_message(socket, ZMQ_SNDMORE | ZMQ_DONTWAIT)) {
      GOOGLE_LOG(WARNING) << "vrpc connmgr: connection " << connection_id << " is full; request dropped";
      return;
    }
    zmq::message_t id_frame = event_id_to_frame(event_id);
    internal::send_frame(*socket, id_frame, more ? ZMQ_SNDMORE : 0);
    if (more) forward_messages(iter, *socket);
  }

  void open_connection(const std::string& identity, message_iterator& iter) {
    const std::string endpoint = iter.has_more() ? message_to_string(iter.next()) : std::string();
    open_socket(identity, zmq::socket_type::dealer, [&](std::unique_ptr<zmq::socket_t> socket) {
      // Never reused: a late command or reply for a closed connection can
      // never reach a newer one.
      const std::uint64_t connection_id = next_connection_id_++;
      attach_connection(connection_id, endpoint, std::move(socket));
      return zmq::message_t(&connection_id, sizeof connection_id);
    });
  }

  // Connects `socket` to `endpoint` as connection `connection_id`, watched
  // for drops, and hands the socket to the reactor. Throws zmq::error_t,
  // leaving the connection closed.
  void attach_connection(std::uint64_t connection_id, const std::string& endpoint,
                         std::unique_ptr<zmq::socket_t> socket) {
    drops_->attach(connection_id, *socket);
    try {
      socket->connect(endpoint);
    } catch (const zmq::error_t&) {
      drops_->detach(connection_id);
      throw;
    }
    connections_[connection_id] = connection_state{socket.get(), endpoint};
    reactor_.add_socket(socket.release(),
                        new method_closure_1<connection_manager_thread, std::uint64_t>(
                            this, &connection_manager_thread::handle_client_socket, false, connection_id));
  }

  // Closes the connection's socket and forgets it: what the manager keeps is
  // bounded by the connections open now, not by those made so far.
  void detach_connection(std::uint64_t connection_id) {
    const auto found = connections_.find(connection_id);
    if (found == connections_.end()) return;
    drops_->detach(connection_id);
    reactor_.remove_socket(found->second.socket);
    connections_.erase(found);
  }

  // Ends the connection's pending calls with `status`.
  void end_pending_calls(std::uint64_t connection_id, connection_manager::status status) {
    for (auto it = pending_responses_.begin(); it != pending_responses_.end();) {
      if (it->second->connection_id != connection_id) {
        ++it;
        continue;
      }
      std::unique_ptr<request_record> record = std::move(it->second);
      it = pending_responses_.erase(it);
      complete(std::move(record), status);
    }
  }

  // The connection dropped. Its calls cannot be answered any more: ZeroMQ
  // drops what was on the way, and after a frame over the size limit it
  // never connects again. So they end now, and a new socket serves the
  // calls after them.
  void reconnect(std::uint64_t connection_id) {
    const auto found = connections_.find(connection_id);
    if (found == connections_.end()) return;
    zmq::socket_t& socket = *found->second.socket;
    try {
      // Replies that came before the drop still complete their calls. Each
      // real reply answers one pending call, which bounds what is read.
      std::size_t waiting = 0;
      for (const auto& entry : pending_responses_)
        if (entry.second->connection_id == connection_id) ++waiting;
      for (std::size_t i = 0; i < waiting && readable(socket); ++i) serve_reply(connection_id, socket);
      end_pending_calls(connection_id, connection_manager::DISCONNECTED);
      const std::string endpoint = found->second.endpoint;
      detach_connection(connection_id);
      try {
        attach_connection(connection_id, endpoint, new_network_socket(zmq::socket_type::dealer));
      } catch (const zmq::error_t& error) {
        if (error.num() == ETERM) throw;
        // Later calls on it end TERMINATED at once.
        GOOGLE_LOG(ERROR) << "vrpc connmgr: cannot connect again to " << endpoint << ": " << error.what();
      }
    } catch (const zmq::error_t& error) {
      on_socket_error(error);
    }
  }

  void bind_endpoint(const std::string& identity, message_iterator& iter) {
    const std::string endpoint = iter.has_more() ? message_to_string(iter.next()) : std::string();
    std::unique_ptr<connection_manager::request_handler> handler;
    if (iter.has_more()) handler = read_object<connection_manager::request_handler>(iter.next());
    if (!handler) {
      send_failure_reply(frontend_, identity, EINVAL);
      return;
    }
    open_socket(identity, zmq::socket_type::router, [&](std::unique_ptr<zmq::socket_t> socket) {
      socket->bind(endpoint);
      const std::uint64_t index = bound_sockets_.size();
      bound_sockets_.push_back(socket.get());
      reactor_.add_socket(
          socket.release(),
          new_permanent_callback(this, &connection_manager_thread::handle_server_socket, index, *handler));
      return zmq::message_t();
    });
  }

  // Makes the socket of a connection or a bound endpoint and answers the
  // blocking command: `attach` connects or binds it, hands it to the reactor
  // and returns the result frame; a ZeroMQ failure is answered with its
  // error number instead.
  template <typename Attach>
  void open_socket(const std::string& identity, zmq::socket_type type, Attach attach) {
    zmq::message_t result;
    try {
      result = attach(new_network_socket(type));
    } catch (const zmq::error_t& error) {
      if (error.num() == ETERM) throw;
      send_failure_reply(frontend_, identity, error.num());
      return;
    }
    send_string(frontend_, identity, ZMQ_SNDMORE);
    send_empty_message(frontend_, ZMQ_SNDMORE);
    internal::send_frame(*frontend_, result, 0);
  }

  std::unique_ptr<zmq::socket_t> new_network_socket(zmq::socket_type type) {
    std::unique_ptr<zmq::socket_t> socket(new zmq::socket_t(*context_, type));
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::ipv6, 1);
    socket->set(zmq::sockopt::maxmsgsize, network_.max_message_size);
    if (network_.reconnect_interval_ms >= 0)
      socket->set(zmq::sockopt::reconnect_ivl, network_.reconnect_interval_ms);
    return socket;
  }

  void forward_reply(message_iterator& iter) {
    std::uint64_t index = 0;
    if (!iter.has_more() || !read_uint64(iter.next(), index) || !iter.has_more()) return;
    if (index >= bound_sockets_.size()) return;
    forward_messages(iter, *bound_sockets_[index]);
  }

  void close_connection(message_iterator& iter) {
    std::uint64_t connection_id = 0;
    if (!iter.has_more() || !read_uint64(iter.next(), connection_id)) return;
    if (connections_.count(connection_id) == 0) return;
    end_pending_calls(connection_id, connection_manager::TERMINATED);
    detach_connection(connection_id);
  }

  void shutdown() {
    if (stopping_) return;
    // Pending calls end now; each worker runs what it was given before it
    // sees its stop command.
    for (auto& entry : pending_responses_) complete(std::move(entry.second), connection_manager::TERMINATED);
    pending_responses_.clear();
    stopping_ = true;
    for (const worker_state& worker : worker_ids_) {
      send_string(frontend_, worker.identity, ZMQ_SNDMORE);
      send_empty_message(frontend_, ZMQ_SNDMORE);
      send_char(frontend_, kStopWorker, 0);
    }
  }

  void run_closure(message_iterator& iter) {
    if (!iter.has_more()) return;
    closure* work = read_pointer<closure>(iter.next());
    if (work == nullptr) return;
    if (!begin_worker_command(kRunClosure)) {
      GOOGLE_LOG(WARNING) << "vrpc connmgr: closure added during shutdown was not run";
      return;
    }
    send_pointer(frontend_, work, 0);
  }

  void worker_exited(const std::string& identity) {
    worker_ids_.erase(std::remove_if(worker_ids_.begin(), worker_ids_.end(),
                                     [&identity](const worker_state& w) { return w.identity == identity; }),
                      worker_ids_.end());
    idle_workers_.erase(std::remove(idle_workers_.begin(), idle_workers_.end(), identity),
                        idle_workers_.end());
    next_worker_ = 0;
    if (worker_ids_.empty()) reactor_.set_should_quit();
  }

  // A worker reports idle once per command it has finished; it is idle when
  // it has finished all it was given, and is then listed once.
  void worker_idle(const std::string& identity) {
    worker_state* worker = find_worker(identity);
    // The report after a stop command, or one from no worker, changes nothing.
    if (worker == nullptr || worker->unfinished == 0) return;
    if (--worker->unfinished == 0) idle_workers_.push_back(identity);
  }

  worker_state* find_worker(const std::string& identity) {
    for (worker_state& worker : worker_ids_)
      if (worker.identity == identity) return &worker;
    return nullptr;
  }

  //============================================================================
  void handle_client_socket(std::uint64_t connection_id) {
    for (int i = 0; i < kMessagesPerTurn; ++i) {
      // A reply's completion cannot close the connection, but stay safe.
      const auto found = connections_.find(connection_id);
      if (found == connections_.end() || (i > 0 && !readable(*found->second.socket))) return;
      serve_reply(connection_id, *found->second.socket);
    }
  }

  void serve_reply(std::uint64_t connection_id, zmq::socket_t& socket) {
    try {
      message_iterator iter(socket);
      if (iter.next().size() != 0 || !iter.has_more()) return;
      std::uint64_t event_id = 0;
      if (!event_id_from_frame(iter.next(), event_id)) return;
      auto it = pending_responses_.find(event_id);
      // Only the connection that carried a request may answer it: event ids
      // are easy to guess, and a peer must not complete another peer's call.
      if (it == pending_responses_.end() || it->second->connection_id != connection_id) return;
      std::unique_ptr<request_record> record = std::move(it->second);
      pending_responses_.erase(it);
      complete(std::move(record), connection_manager::REPLIED, &iter);
    } catch (const zmq::error_t& error) {
      on_socket_error(error);
    }
  }

  void handle_server_socket(std::uint64_t index, connection_manager::request_handler handler) {
    try {
      message_iterator iter(*bound_sockets_[index]);
      if (!begin_worker_command(kServerRequest)) return;
      send_object(frontend_, handler, ZMQ_SNDMORE);
      send_uint64(frontend_, index, ZMQ_SNDMORE);
      forward_messages(iter, *frontend_);
    } catch (const zmq::error_t& error) {
      on_socket_error(error);
    }
  }

  void handle_timeout(std::uint64_t event_id) {
    auto it = pending_responses_.find(event_id);
    if (it == pending_responses_.end()) return;  // the response came first
    std::unique_ptr<request_record> record = std::move(it->second);
    pending_responses_.erase(it);
    try {
      complete(std::move(record), connection_manager::TIMED_OUT);
    } catch (const zmq::error_t& error) {
      GOOGLE_LOG(ERROR) << "vrpc connmgr: " << error.what();
    }
  }

  //============================================================================
  // Completes a call: here when its handler may run on this thread (it then
  // reads the response frames straight from `iter`), otherwise on a worker,
  // to which the response frames, if any, are forwarded. With no worker left
  // it completes here, TERMINATED, so that no caller waits for a worker that
  // will never come.
  void complete(std::unique_ptr<request_record> record, connection_manager::status status,
                message_iterator* iter = nullptr) {
    if (record->run_on_manager_thread) {
      if (iter != nullptr)
        record->wrapper.handler(status, *iter);
      else
        complete_here(*record, status);
      return;
    }
    if (!begin_worker_command(kClientResponse)) {
      complete_here(*record, connection_manager::TERMINATED);
      return;
    }
    send_record(frontend_, std::move(record), ZMQ_SNDMORE);
    // A response of only delimiter and event id still makes a complete
    // message: the status is then its last frame.
    const bool more = iter != nullptr && iter->has_more();
    send_uint64(frontend_, static_cast<std::uint64_t>(status), more ? ZMQ_SNDMORE : 0);
    if (more) forward_messages(*iter, *frontend_);
  }

  // Runs the handler on this thread with no response frames.
  void complete_here(const request_record& record, connection_manager::status status) {
    message_iterator nothing(*frontend_, false);
    record.wrapper.handler(status, nothing);
  }

  // Picks a worker (most recently idle first, else round robin) and starts a
  // command to it; false when no worker can take work any more.
  bool begin_worker_command(char command) {
    if (stopping_ || worker_ids_.empty()) return false;
    worker_state* worker = nullptr;
    if (idle_workers_.empty()) {
      worker = &worker_ids_[next_worker_];
      if (++next_worker_ >= static_cast<int>(worker_ids_.size())) next_worker_ = 0;
    } else {
      worker = find_worker(idle_workers_.back());
      idle_workers_.pop_back();
    }
    ++worker->unfinished;
    send_string(frontend_, worker->identity, ZMQ_SNDMORE);
    send_empty_message(frontend_, ZMQ_SNDMORE);
    send_char(frontend_, command, ZMQ_SNDMORE);
    return true;
  }

  std::map<std::uint64_t, std::unique_ptr<request_record>> pending_responses_;
  std::uint64_t next_event_id_ = 0;
  reactor reactor_;
  // The open connections by id; an id is never given twice.
  std::unordered_map<std::uint64_t, connection_state> connections_;
  std::uint64_t next_connection_id_ = 0;
  network_options network_;
  std::vector<zmq::socket_t*> bound_sockets_;
  zmq::context_t* context_;
  zmq::socket_t* frontend_;
  connection_manager* manager_;
  std::string frontend_endpoint_;
  std::vector<worker_state> worker_ids_;
  // Identities of the idle workers, each once, most recently idle last.
  std::vector<std::string> idle_workers_;
  int next_worker_ = 0;
  int worker_count_;
  bool stopping_ = false;
  sync_event* started_;
  // Made after the reactor, which it schedules its reads on.
  std::unique_ptr<drop_watch> drops_;
};

namespace {

void run_manager_thread(zmq::context_t* context, int worker_count, sync_event* started,
                        zmq::socket_t* frontend, connection_manager* manager, std::string endpoint,
                        network_options network) {
  connection_manager_thread state(context, worker_count, started, frontend, manager, std::move(endpoint),
                                  network);
  state.run();
}

}  // namespace

//==============================================================================
connection_manager::connection_manager(zmq::context_t* context, int worker_threads,
                                       std::function<void()> worker_start_hook,
                                       const network_options& network)
    : context(context), link(std::make_shared<manager_link>()) {
  if (worker_threads < 1) throw std::invalid_argument("vrpc: a connection manager needs at least one worker");

  // The serial keeps the name unique even when a new manager reuses a freed
  // manager's address.
  std::ostringstream name;
  name << "inproc://" << static_cast<const void*>(this) << "." << s_manager_serial++ << ".cm.frontend";
  frontend_endpoint = name.str();

  std::unique_ptr<zmq::socket_t> frontend(new zmq::socket_t(*context, zmq::socket_type::router));
  frontend->set(zmq::sockopt::linger, 0);
  // A ROUTER drops what it cannot queue: work for the workers must never be
  // dropped, so their queues are unbounded.
  frontend->set(zmq::sockopt::sndhwm, 0);
  frontend->bind(frontend_endpoint);

  std::unique_ptr<zmq::socket_t> command(new zmq::socket_t(*context, zmq::socket_type::dealer));
  command->set(zmq::sockopt::linger, 0);
  command->connect(frontend_endpoint);

  // Every socket is made before any thread starts, so that a context with
  // too few left fails the construction (zmq::error_t) instead of a thread.
  std::vector<std::shared_ptr<zmq::socket_t>> worker_sockets;
  for (int i = 0; i < worker_threads; ++i) {
    auto socket = std::make_shared<zmq::socket_t>(*context, zmq::socket_type::dealer);
    socket->connect(frontend_endpoint);
    worker_sockets.push_back(std::move(socket));
  }

  command_socket = command.release();
  link->frontends.insert(command_socket);  // closed with the other DEALERs

  for (std::shared_ptr<zmq::socket_t>& socket : worker_sockets)
    worker_group.create_thread(worker_thread(this, std::move(socket), worker_start_hook));

  sync_event started;
  manager_thread = boost::thread(&run_manager_thread, context, worker_threads, &started, frontend.release(),
                                 this, frontend_endpoint, network);
  started.wait();
}

connection_manager::~connection_manager() {
  {
    // From now on destroying a channel leaves its socket to the shutdown.
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    link->alive = false;
  }
  try {
    send_empty_message(command_socket, ZMQ_SNDMORE);
    send_char(command_socket, kShutdown, 0);
  } catch (const zmq::error_t& error) {
    // Only a terminated context refuses an inproc send; every thread of the
    // manager then ends by itself.
    GOOGLE_LOG(ERROR) << "vrpc: cannot send the shutdown command: " << error.what();
  }
  manager_thread.join();
  worker_group.join_all();

  std::lock_guard<std::recursive_mutex> lock(link->mutex);
  for (zmq::socket_t* socket : link->frontends) delete socket;
  link->frontends.clear();
}

zmq::socket_t* connection_manager::get_frontend_socket() {
  if (zmq::socket_t* socket = existing_frontend(link)) return socket;
  if (!t_frontends_gone) t_frontends.prune();

  std::unique_ptr<zmq::socket_t> socket(new zmq::socket_t(*context, zmq::socket_type::dealer));
  socket->set(zmq::sockopt::linger, 0);
  socket->connect(frontend_endpoint);
  {
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    link->frontends.insert(socket.get());
  }
  // A thread whose own entries are already gone (a manager or channel of
  // static lifetime destroyed at exit) gets a socket that only the manager's
  // destructor closes.
  if (!t_frontends_gone) t_frontends.entries.push_back(thread_frontends::entry{link, socket.get()});
  return socket.release();
}

connection connection_manager::connect(const std::string& endpoint) {
  zmq::socket_t* socket = get_frontend_socket();
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kOpenConnection, ZMQ_SNDMORE);
  send_string(socket, endpoint, 0);
  const std::string reply = read_command_reply(*socket);
  std::uint64_t id = 0;
  if (reply.size() != sizeof id) throw zmq::error_t(EPROTO);
  std::memcpy(&id, reply.data(), sizeof id);
  return connection(this, id, link);
}

void connection_manager::bind(const std::string& endpoint, const request_handler& handler) {
  zmq::socket_t* socket = get_frontend_socket();
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kBindEndpoint, ZMQ_SNDMORE);
  send_string(socket, endpoint, ZMQ_SNDMORE);
  send_object(socket, handler, 0);
  read_command_reply(*socket);
}

void connection_manager::add(closure* closure) {
  zmq::socket_t* socket = get_frontend_socket();
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kRunClosure, ZMQ_SNDMORE);
  send_pointer(socket, closure, 0);
}

void connection_manager::run() { terminated.wait(); }

void connection_manager::terminate() { terminated.signal(); }

//==============================================================================
void connection::send_request(message_vector& frames, std::int64_t deadline_ms,
                              connection_manager::response_handler handler,
                              bool run_on_manager_thread) const {
  std::unique_ptr<request_record> record(new request_record);
  record->wrapper.deadline_ms = deadline_ms;
  record->wrapper.start_time_ms = zclock_time();
  record->wrapper.handler = std::move(handler);
  record->run_on_manager_thread = run_on_manager_thread;
  zmq::socket_t* socket = manager->get_frontend_socket();
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kSendRequest, ZMQ_SNDMORE);
  send_uint64(socket, connection_id, ZMQ_SNDMORE);
  send_record(socket, std::move(record), frames.empty() ? 0 : ZMQ_SNDMORE);
  write_vector_to_socket(socket, frames, 0);
}

void connection::close() const {
  if (!link) return;
  // Held while sending, so the manager cannot start shutting down between
  // the check and the command.
  std::lock_guard<std::recursive_mutex> lock(link->mutex);
  if (!link->alive) return;
  // Makes no socket: there may be none left. A thread's own DEALER keeps the
  // requests it sent ahead of the close; a thread without one has sent none,
  // and uses the manager's, which the mutex keeps to one thread at a time.
  zmq::socket_t* socket = existing_frontend(link);
  if (socket == nullptr) socket = manager->command_socket;
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kCloseConnection, ZMQ_SNDMORE);
  send_uint64(socket, connection_id, 0);
}

void client_connection::reply(message_vector& frames) const {
  zmq::socket_t* socket = manager->get_frontend_socket();
  send_empty_message(socket, ZMQ_SNDMORE);
  send_char(socket, kForwardReply, ZMQ_SNDMORE);
  send_uint64(socket, socket_index, ZMQ_SNDMORE);
  send_string(socket, sender, ZMQ_SNDMORE);
  send_empty_message(socket, ZMQ_SNDMORE);
  send_string(socket, event_id, frames.empty() ? 0 : ZMQ_SNDMORE);
  write_vector_to_socket(socket, frames, 0);
}

}  // namespace vrpc
