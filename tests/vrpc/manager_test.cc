// The engine: contexts, threads, connections, the in-process commands,
// shutdown, and the failures that must reach a caller instead of hanging it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vrpc/connection_manager.h"
#include "vrpc/rpc_channel_impl.h"
#include "vrpc_harness.h"

namespace {

using Orrery::Test::RpcRequest;
using Orrery::Test::TestServer;
using status = vrpc::rpc_response_header;
using vrpc_test::Call;
using vrpc_test::Harness;
using vrpc_test::kBound;
using vrpc_test::Options;
using vrpc_test::Reply;

// Names of this process's threads, one entry per thread.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(tasks);
  return names;
}

// Runs `work` on its own thread and waits for it within the bound; a hang
// fails the test instead of blocking it (the thread is then left behind).
bool FinishesInTime(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work, done] {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(kBound) == std::future_status::ready;
}

// A call made without waiting: state kept on the heap until it finishes.
struct PendingCall {
  vrpc::rpc call;
  vrpc::rpc_request_header request;
  vrpc::rpc_response_header response;
};

std::unique_ptr<PendingCall> Start(vrpc::rpc_channel& channel, const std::string& method,
                                   vrpc::closure* done = nullptr) {
  auto pending = std::make_unique<PendingCall>();
  channel.call_method("TestService", Orrery::Test::TestMethod(method), pending->request, &pending->response,
                      &pending->call, done);
  return pending;
}

// A caller thread blocked in a call, as a blocking stub is. `sent` is set once
// call_method has returned, so the test knows the thread is done with the
// channel and only waits.
struct BlockedCaller {
  BlockedCaller(vrpc::rpc_channel& channel, const std::string& method) {
    std::promise<void> sent_promise;
    sent = sent_promise.get_future();
    thread = std::thread([this, &channel, method, promise = std::move(sent_promise)]() mutable {
      vrpc::rpc_request_header request;
      vrpc::rpc_response_header response;
      channel.call_method("TestService", Orrery::Test::TestMethod(method), request, &response, &call,
                          nullptr);
      promise.set_value();
      call.wait();
    });
  }
  // The status the call ended with. A call that never ends fails the test;
  // the thread is then released by hand so that it can be joined.
  vrpc::rpc::status Join() {
    if (!call.get_completion_event()->wait_for(kBound)) {
      ADD_FAILURE() << "the blocked call never ended";
      call.get_completion_event()->signal();
    }
    thread.join();
    return call.get_status();
  }

  vrpc::rpc call;
  std::future<void> sent;
  std::thread thread;
};

//==============================================================================
TEST(Application, OwnContextHasTheSocketLimitAndGoesWithIt) {
  std::multiset<std::string> before = ThreadNames();
  {
    Harness h;
    EXPECT_EQ(h.app->get_context()->get(zmq::ctxopt::max_sockets), 1023);
    h.server.SetFallback(Reply(TestServer::Echo()));
    EXPECT_EQ(Call(*h.channel, "Echo", "hi").response.error(), "hi");

    const std::multiset<std::string> during = ThreadNames();
    EXPECT_EQ(during.count("vrpc connmgr"), before.count("vrpc connmgr") + 1);
    EXPECT_EQ(during.count("vrpc worker"), before.count("vrpc worker") + 3);
  }
  // Both joins are done when the destructor returns.
  const std::multiset<std::string> after = ThreadNames();
  EXPECT_EQ(after.count("vrpc connmgr"), before.count("vrpc connmgr"));
  EXPECT_EQ(after.count("vrpc worker"), before.count("vrpc worker"));
}

TEST(Application, SharedContextStaysUsableAndTerminates) {
  zmq::context_t context(1);
  {
    Harness h(3, &context);
    EXPECT_EQ(h.app->get_context(), &context);
    h.server.SetFallback(Reply(TestServer::Echo()));
    EXPECT_EQ(Call(*h.channel, "Echo", "shared").status, status::OK);
    // A calling thread that has ended has closed its own socket.
    std::thread([&] { EXPECT_EQ(Call(*h.channel, "Echo", "other").status, status::OK); }).join();
    // One that is still alive has its socket closed by the manager.
    std::promise<void> called, leave;
    std::thread alive([&] {
      EXPECT_EQ(Call(*h.channel, "Echo", "alive").status, status::OK);
      called.set_value();
      leave.get_future().wait();
    });
    called.get_future().wait();
    h.channel.reset();
    h.app.reset();
    leave.set_value();
    alive.join();
  }
  zmq::socket_t still(context, zmq::socket_type::pair);
  still.bind("inproc://still-usable");
  still.close();
  // Terminating blocks while any socket of the context is open.
  EXPECT_TRUE(FinishesInTime([&context] { context.close(); }));
}

TEST(Application, OwnContextIsDestroyedWhileOtherCallersStillLive) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  std::unique_ptr<vrpc::application> app(new vrpc::application(Options()));
  std::unique_ptr<vrpc::rpc_channel> channel(app->create_rpc_channel(server.Endpoint()));
  std::promise<void> called, leave;
  std::thread caller([&] {
    EXPECT_EQ(Call(*channel, "Echo", "x").status, status::OK);
    called.set_value();
    leave.get_future().wait();
  });
  called.get_future().wait();
  channel.reset();
  // The caller thread still lives with its socket to the manager; destroying
  // the own context must not wait for it.
  EXPECT_TRUE(FinishesInTime([&app] { app.reset(); }));
  leave.set_value();
  caller.join();
}

// What a manager or channel of static lifetime meets at exit: the thread's own
// sockets to the manager are already gone when they are destroyed.
TEST(Application, DestroyedAfterTheThreadsOwnSocketsWent) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  struct Late {
    std::unique_ptr<vrpc::application> app;
    std::unique_ptr<vrpc::rpc_channel> channel;
    std::promise<void>* destroyed = nullptr;
    ~Late() {
      channel.reset();
      app.reset();
      destroyed->set_value();
    }
  };
  std::promise<void> destroyed;
  std::future<void> done = destroyed.get_future();
  std::thread([&] {
    // Constructed before the transport's per-thread state, so destroyed after it.
    thread_local Late late;
    late.destroyed = &destroyed;
    late.app.reset(new vrpc::application(Options()));
    late.channel.reset(late.app->create_rpc_channel(server.Endpoint()));
    EXPECT_EQ(Call(*late.channel, "Echo", "late").status, status::OK);
  }).join();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Application, TerminateBeforeRunMakesRunReturn) {
  vrpc::application app(Options(1));
  app.terminate();
  app.run();
  app.terminate();
  app.run();
}

TEST(Application, AtLeastOneWorker) { EXPECT_THROW(vrpc::application(Options(0)), std::invalid_argument); }

TEST(Application, WorkerStartHookRunsOnEveryWorker) {
  std::mutex mutex;
  std::set<std::thread::id> hooked;
  vrpc::application::options options = Options(3);
  options.worker_start_hook = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    hooked.insert(std::this_thread::get_id());
  };
  vrpc::application app(options);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(hooked.size(), 3u);
  EXPECT_EQ(hooked.count(std::this_thread::get_id()), 0u);
}

TEST(Application, CreateDestroyCreateAtOnce) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  zmq::context_t shared(1);
  std::set<std::string> endpoints;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    vrpc::application app(Options(3, i % 2 == 0 ? &shared : nullptr));
    endpoints.insert(app.get_manager()->get_frontend_endpoint());
    std::unique_ptr<vrpc::rpc_channel> channel(app.create_rpc_channel(server.Endpoint()));
    EXPECT_EQ(Call(*channel, "Echo", "round " + std::to_string(i)).response.error(),
              "round " + std::to_string(i));
  }
  EXPECT_EQ(endpoints.size(), 20u);
}

//==============================================================================
TEST(Manager, TwoManagersKeepApart) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  vrpc::application first(Options(1));
  vrpc::application second(Options(2));
  EXPECT_NE(first.get_manager()->get_frontend_endpoint(), second.get_manager()->get_frontend_endpoint());
  std::unique_ptr<vrpc::rpc_channel> a(first.create_rpc_channel(server.Endpoint()));
  std::unique_ptr<vrpc::rpc_channel> b(second.create_rpc_channel(server.Endpoint()));
  EXPECT_EQ(Call(*a, "Echo", "first").response.error(), "first");
  EXPECT_EQ(Call(*b, "Echo", "second").response.error(), "second");
  EXPECT_EQ(Call(*a, "Echo", "first again").response.error(), "first again");
}

TEST(Manager, EveryChannelHasItsOwnConnection) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  vrpc::application app(Options());
  std::unique_ptr<vrpc::rpc_channel> a(app.create_rpc_channel(server.Endpoint()));
  std::unique_ptr<vrpc::rpc_channel> b(app.create_rpc_channel(server.Endpoint()));
  EXPECT_EQ(static_cast<vrpc::rpc_channel_impl*>(a.get())->get_connection().get_connection_id(), 0u);
  EXPECT_EQ(static_cast<vrpc::rpc_channel_impl*>(b.get())->get_connection().get_connection_id(), 1u);
  EXPECT_EQ(Call(*a, "Echo", "a").status, status::OK);
  EXPECT_EQ(Call(*b, "Echo", "b").status, status::OK);
  EXPECT_TRUE(server.WaitForConnections(2, kBound));
  const std::vector<RpcRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].identity, requests[1].identity);
}

// The manager forgets a closed connection, but never gives its id again: a
// late call on it ends at once and never reaches a connection opened since.
TEST(Manager, AClosedConnectionsIdIsNeverGivenAgain) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  vrpc::application app(Options());
  const auto connection_of = [](const std::unique_ptr<vrpc::rpc_channel>& channel) {
    return static_cast<vrpc::rpc_channel_impl*>(channel.get())->get_connection();
  };
  std::unique_ptr<vrpc::rpc_channel> first(app.create_rpc_channel(server.Endpoint()));
  const vrpc::connection closed = connection_of(first);
  first.reset();
  std::unique_ptr<vrpc::rpc_channel> next(app.create_rpc_channel(server.Endpoint()));
  EXPECT_NE(connection_of(next).get_connection_id(), closed.get_connection_id());

  std::unique_ptr<vrpc::rpc_channel> late(vrpc::rpc_channel::create(closed));
  EXPECT_EQ(Call(*late, "Echo", "late").status, status::TERMINATED);
  EXPECT_EQ(Call(*next, "Echo", "next").response.error(), "next");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(Manager, UnknownCommandIsIgnored) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Echo()));
  zmq::socket_t raw(*h.app->get_context(), zmq::socket_type::dealer);
  raw.set(zmq::sockopt::linger, 0);
  raw.connect(h.app->get_manager()->get_frontend_endpoint());
  for (char command : {char(5), char(99), char(-1)}) {
    raw.send(zmq::message_t(), zmq::send_flags::sndmore);
    raw.send(zmq::buffer(&command, 1), zmq::send_flags::sndmore);
    raw.send(zmq::str_buffer("ignored"), zmq::send_flags::none);
  }
  EXPECT_EQ(Call(*h.channel, "Echo", "alive").response.error(), "alive");
  raw.close();
}

TEST(Manager, ClosuresRunOnWorkers) {
  vrpc::application app(Options(2));
  struct Named : vrpc::closure {
    std::promise<std::string> name;
    void run() override {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name.set_value(buffer);
    }
  } closure;
  std::future<std::string> name = closure.name.get_future();
  app.get_manager()->add(&closure);
  ASSERT_EQ(name.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(name.get(), "vrpc worker");
}

TEST(Manager, BoundEndpointServesRequestsThroughWorkers) {
  vrpc::application app(Options());
  const std::string endpoint = "inproc://manager-test-bound";
  app.get_manager()->bind(endpoint, [](const vrpc::client_connection& peer, vrpc::message_iterator& iter) {
    vrpc::rpc_request_header header;
    if (iter.has_more()) {
      const zmq::message_t& frame = iter.next();
      header.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
    }
    std::string payload;
    if (iter.has_more()) payload = vrpc::message_to_string(iter.next());
    vrpc::message_vector reply;
    reply.push_back(vrpc::string_to_message(vrpc::rpc_response_header().SerializeAsString()));
    // Echo the request payload, marked with the method it named.
    vrpc::rpc_request_header echoed;
    echoed.ParseFromString(payload);
    echoed.set_service(header.method() + ":" + echoed.service());
    reply.push_back(vrpc::string_to_message(echoed.SerializeAsString()));
    peer.reply(reply);
  });
  std::unique_ptr<vrpc::rpc_channel> channel(app.create_rpc_channel(endpoint));
  EXPECT_EQ(Call(*channel, "Echo", "served").response.error(), "Echo:served");
  EXPECT_THROW(app.get_manager()->bind("bogus://nowhere", {}), zmq::error_t);
  EXPECT_EQ(Call(*channel, "Other", "again").response.error(), "Other:again");
}

//==============================================================================
// A peer can only answer the calls sent to it: a reply carrying the event id
// of a call pending on another connection is dropped.
TEST(Manager, ReplyCompletesOnlyACallOfItsOwnConnection) {
  Harness h;
  h.server.SetScript("TestService", "Echo", Reply(TestServer::Echo()));
  std::unique_ptr<vrpc::rpc_channel> other(h.app->create_rpc_channel(h.server.Endpoint()));

  std::unique_ptr<PendingCall> victim = Start(*h.channel, "Call");  // never answered
  ASSERT_TRUE(h.server.WaitForRequests(1, kBound));
  const RpcRequest pending = h.server.Requests()[0];
  vrpc::rpc_response_header forged;
  forged.set_error("forged");
  h.server.SetScript("TestService", "Other", Reply([pending, forged](const RpcRequest&) {
                       return Orrery::Test::RpcRouterCodec::Ok(pending, forged.SerializeAsString());
                     }));

  EXPECT_EQ(Call(*other, "Other", "x", 100).status, status::DEADLINE_EXCEEDED);
  // Replies on one connection arrive in order: once this one is back, the
  // forged one has been seen.
  EXPECT_EQ(Call(*other, "Echo", "after").response.error(), "after");
  EXPECT_FALSE(victim->call.get_completion_event()->is_signalled());
  EXPECT_EQ(victim->call.get_status(), status::ACTIVE);

  h.channel.reset();
  ASSERT_TRUE(victim->call.get_completion_event()->wait_for(kBound));
  EXPECT_EQ(victim->call.get_status(), status::TERMINATED);
  EXPECT_EQ(victim->response.error(), "");
}

// A closure that runs until its gate opens.
struct Gated : vrpc::closure {
  std::promise<void> started_promise, finished_promise;
  std::future<void> started = started_promise.get_future(), finished = finished_promise.get_future();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  void run() override {
    started_promise.set_value();
    opened.wait();
    finished_promise.set_value();
  }
  bool Started() { return started.wait_for(kBound) == std::future_status::ready; }
};

// A worker handed work while busy reports idle after each piece; the first
// report must not make it look idle while it runs the second.
TEST(Manager, WorkGoesToTheIdleWorkerNotToOneStillBusy) {
  Gated a, b, c, d;  // outlive the workers that run them
  vrpc::application app(Options(2));
  vrpc::connection_manager* manager = app.get_manager();
  manager->add(&a);
  manager->add(&b);
  ASSERT_TRUE(a.Started() && b.Started());
  manager->add(&c);  // both busy: queued behind one of them
  a.gate.set_value();
  ASSERT_EQ(a.finished.wait_for(kBound), std::future_status::ready);
  // Lets the idle reports reach the manager thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b.gate.set_value();
  ASSERT_TRUE(c.Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  d.gate.set_value();
  manager->add(&d);  // one worker is idle, the other runs c
  EXPECT_TRUE(d.Started());
  c.gate.set_value();
  EXPECT_EQ(d.finished.wait_for(kBound), std::future_status::ready);
}

// A blocking call needs no worker: it ends, by reply or deadline, while every
// worker is busy.
TEST(Manager, BlockingCallsEndWhileEveryWorkerIsBusy) {
  Gated busy;
  Harness h(1);
  h.server.SetScript("TestService", "Echo", Reply(TestServer::Echo()));
  h.app->get_manager()->add(&busy);
  ASSERT_TRUE(busy.Started());
  EXPECT_EQ(Call(*h.channel, "Call", "x", 100).status, status::DEADLINE_EXCEEDED);
  EXPECT_EQ(Call(*h.channel, "Echo", "busy").response.error(), "busy");
  busy.gate.set_value();
}

//==============================================================================
// Failures of opening a connection reach the caller; the manager goes on.
TEST(Manager, FailedOpenThrowsAndTheManagerGoesOn) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Echo()));
  for (const char* endpoint : {"bogus://x", "tcp://", "tcp://127.0.0.1:notaport", ""}) {
    SCOPED_TRACE(endpoint);
    EXPECT_THROW(delete h.app->create_rpc_channel(endpoint), zmq::error_t);
  }
  EXPECT_EQ(Call(*h.channel, "Echo", "after").response.error(), "after");
  std::unique_ptr<vrpc::rpc_channel> more(h.app->create_rpc_channel(h.server.Endpoint()));
  EXPECT_EQ(Call(*more, "Echo", "more").response.error(), "more");
}

// Opens a channel, waiting while every socket is taken. The transport closes
// a channel's sockets when the channel goes, but ZeroMQ gives their slots back
// on its reaper and I/O threads, later on a loaded machine: a test that counts
// sockets waits for that rather than for a speed. Null once kBound has passed.
std::unique_ptr<vrpc::rpc_channel> OpenOnceASocketIsFree(vrpc::application& app,
                                                         const std::string& endpoint) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    try {
      return std::unique_ptr<vrpc::rpc_channel>(app.create_rpc_channel(endpoint));
    } catch (const zmq::error_t& error) {
      if (error.num() != EMFILE) ADD_FAILURE() << error.what();
      if (error.num() != EMFILE || std::chrono::steady_clock::now() > until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

TEST(Manager, NoSocketsLeftIsAnErrorNotAHang) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  zmq::context_t context(1);
  context.set(zmq::ctxopt::max_sockets, 12);
  {
    std::unique_ptr<vrpc::application> app(new vrpc::application(Options(3, &context)));
    std::vector<std::unique_ptr<vrpc::rpc_channel>> channels;
    int error_number = 0;
    for (int i = 0; i < 20 && error_number == 0; ++i) {
      try {
        channels.emplace_back(app->create_rpc_channel(server.Endpoint()));
      } catch (const zmq::error_t& error) {
        error_number = error.num();
      }
    }
    EXPECT_EQ(error_number, EMFILE);
    ASSERT_FALSE(channels.empty());
    EXPECT_EQ(Call(*channels.front(), "Echo", "still serving").response.error(), "still serving");
    // A closed channel gives its socket back.
    channels.pop_back();
    std::unique_ptr<vrpc::rpc_channel> reopened = OpenOnceASocketIsFree(*app, server.Endpoint());
    ASSERT_TRUE(reopened != nullptr);
    EXPECT_EQ(Call(*reopened, "Echo", "reused").response.error(), "reused");

    // Every socket is taken, and a thread that never used the application
    // destroys it: shutting down needs no new socket.
    EXPECT_THROW(delete app->create_rpc_channel(server.Endpoint()), zmq::error_t);
    EXPECT_TRUE(FinishesInTime([&app] { app.reset(); }));
  }
  EXPECT_TRUE(FinishesInTime([&context] { context.close(); }));
}

TEST(Manager, DestroyedChannelClosesItsConnection) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Echo()));
  EXPECT_EQ(Call(*h.channel, "Echo", "x").status, status::OK);
  ASSERT_TRUE(h.server.WaitForConnections(1, kBound));
  h.channel.reset();
  EXPECT_TRUE(h.server.WaitForConnections(0, kBound));
}

TEST(Manager, OpeningAndClosingChannelsNeverRunsOutOfSockets) {
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  zmq::context_t context(1);
  // The frontend, the workers and the callers' sockets leave room for a few
  // connections (each is a socket and the two of its drop monitor); a hundred
  // times that are opened one after another. A socket left open by a closed
  // channel never comes back, however long the open waits for it.
  context.set(zmq::ctxopt::max_sockets, 20);
  vrpc::application app(Options(3, &context));
  for (int i = 0; i < 400; ++i) {
    std::unique_ptr<vrpc::rpc_channel> channel = OpenOnceASocketIsFree(app, server.Endpoint());
    ASSERT_TRUE(channel != nullptr) << i;
    ASSERT_EQ(Call(*channel, "Echo", "round").status, status::OK) << i;
  }
}

// A context with too few sockets left for the manager's own (the frontend,
// the shutdown socket and one per worker) fails the construction with
// zmq::error_t, which its caller can handle, instead of ending the process
// from a thread that had no caller to pass the failure to.
TEST(Manager, AContextShortOfSocketsFailsTheConstructionNotAThread) {
  int made = 0;
  for (int sockets = 1; sockets <= 6; ++sockets) {
    SCOPED_TRACE(sockets);
    zmq::context_t context(1);
    context.set(zmq::ctxopt::max_sockets, sockets);
    try {
      vrpc::application app(Options(3, &context));
      ++made;
    } catch (const zmq::error_t& error) {
      EXPECT_EQ(error.num(), EMFILE);
    }
  }
  EXPECT_EQ(made, 2) << "five sockets are the manager's own";
}

//==============================================================================
// A listener that takes every connection and closes it at once: a port that
// accepts and closes, or an instrument in a crash loop.
class DroppingListener {
public:
  DroppingListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~DroppingListener() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }

  const std::string& Endpoint() const { return endpoint_; }
  bool WaitForAccepted(int count) const {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (accepted_ < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted_ >= count;
  }
  int Accepted() const { return accepted_; }

private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) continue;
      close(peer);
      ++accepted_;
    }
  }

  int listener_ = -1;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// ZeroMQ connects an idle connection again by itself after each drop and
// reports every drop to the connection's monitor. Its queue of unread events
// once held 2,000; the I/O thread then blocked on the next one, every socket
// of the context stood still and the close waited on it for good. A reconnect
// interval of 1 ms brings more drops than that within seconds, where
// ZeroMQ's own 100 ms would take minutes.
TEST(Drops, AnIdleConnectionDroppedOverAndOverNeverStopsTheTransport) {
  DroppingListener listener;
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  vrpc::application::options options = Options();
  options.reconnect_interval_ms = 1;
  // Shared with the thread that destroys it, which a hang leaves behind.
  struct Transport {
    std::unique_ptr<vrpc::application> app;
    std::unique_ptr<vrpc::rpc_channel> dropped, healthy;
  };
  auto t = std::make_shared<Transport>();
  t->app.reset(new vrpc::application(options));
  t->dropped.reset(t->app->create_rpc_channel(listener.Endpoint()));
  t->healthy.reset(t->app->create_rpc_channel(server.Endpoint()));

  // One call at the start, none after.
  EXPECT_NE(Call(*t->dropped, "Echo", "first", 100).status, status::OK);
  EXPECT_TRUE(listener.WaitForAccepted(3000)) << listener.Accepted() << " connections";

  // No call came in between, which would have read the drops: the manager
  // closes the connection without waiting, and the context's other sockets
  // still move.
  t->dropped.reset();
  EXPECT_EQ(Call(*t->healthy, "Echo", "after the close", 10000).response.error(), "after the close");
  EXPECT_TRUE(FinishesInTime([t] {
    t->healthy.reset();
    t->app.reset();
  }));
}

// Replies that reached the client before its connection dropped complete
// their calls, however many there are. The manager thread is held in the
// first completion while the server answers every other call and goes away,
// so that the rest wait in the queue when the drop is seen.
TEST(Drops, RepliesQueuedBeforeADropCompleteTheirCalls) {
  constexpr int kCalls = 101;
  zmq::context_t server_context(1);
  zmq::socket_t router(server_context, zmq::socket_type::router);
  router.bind("tcp://127.0.0.1:*");
  const std::string endpoint = router.get(zmq::sockopt::last_endpoint);

  vrpc::application app(Options());
  const vrpc::connection connection = app.get_manager()->connect(endpoint);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> held;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, int> statuses;
  int completed = 0;
  for (int i = 0; i < kCalls; ++i) {
    vrpc::message_vector frames;
    vrpc::rpc_request_header header;
    header.set_service("TestService");
    frames.push_back(zmq::message_t(header.SerializeAsString()));
    frames.push_back(zmq::message_t());
    connection.send_request(
        frames, -1,
        [&](vrpc::connection_manager::status status, vrpc::message_iterator&) {
          std::unique_lock<std::mutex> lock(mutex);
          ++statuses[status];
          if (++completed == 1) {
            held.set_value();
            lock.unlock();
            released.wait();
            lock.lock();
          }
          changed.notify_all();
        },
        true);
  }

  using Orrery::Test::RpcRouterCodec;
  std::vector<RpcRequest> requests;
  for (int i = 0; i < kCalls; ++i)
    requests.push_back(RpcRouterCodec::Decode(RpcRouterCodec::ReceiveFrames(router)));
  for (const RpcRequest& request : requests)
    RpcRouterCodec::Send(router, request.identity, RpcRouterCodec::Ok(request, ""));
  ASSERT_EQ(held.get_future().wait_for(kBound), std::future_status::ready);
  // Closing waits until every reply is on the wire; the peer then sees the
  // connection end, and the manager reads of it once released.
  router.set(zmq::sockopt::linger, -1);
  router.close();
  server_context.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();

  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return completed == kCalls; })) << completed;
  EXPECT_EQ(statuses[vrpc::connection_manager::REPLIED], kCalls);
}

//==============================================================================
// No caller waits forever: calls that can no longer finish end TERMINATED.
TEST(Shutdown, PendingBlockingCallEndsTerminated) {
  TestServer server;  // silent
  std::unique_ptr<vrpc::application> app(new vrpc::application(Options()));
  std::unique_ptr<vrpc::rpc_channel> channel(app->create_rpc_channel(server.Endpoint()));
  BlockedCaller caller(*channel, "Call");
  caller.sent.wait();
  ASSERT_TRUE(server.WaitForRequests(1, kBound));
  app.reset();
  EXPECT_EQ(caller.Join(), status::TERMINATED);
  EXPECT_EQ(caller.call.to_string(), "status: TERMINATED");
  // Destroying the channel after its application is harmless.
  channel.reset();
}

TEST(Shutdown, CallsOfADestroyedChannelEndTerminated) {
  Harness h;  // silent server
  BlockedCaller caller(*h.channel, "Call");
  caller.sent.wait();
  ASSERT_TRUE(h.server.WaitForRequests(1, kBound));

  struct Flag : vrpc::closure {
    std::promise<void> ran;
    void run() override { ran.set_value(); }
  } done;
  std::unique_ptr<PendingCall> pending = Start(*h.channel, "Call", &done);
  ASSERT_TRUE(h.server.WaitForRequests(2, kBound));

  h.channel.reset();
  EXPECT_EQ(caller.Join(), status::TERMINATED);
  ASSERT_EQ(done.ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending->call.get_status(), status::TERMINATED);
  // The application goes on with other channels.
  h.server.SetFallback(Reply(TestServer::Echo()));
  std::unique_ptr<vrpc::rpc_channel> fresh(h.app->create_rpc_channel(h.server.Endpoint()));
  EXPECT_EQ(Call(*fresh, "Echo", "fresh").response.error(), "fresh");
}

// A completion that runs during shutdown starts another call; by then no
// worker can take it, and it still ends.
TEST(Shutdown, CallStartedDuringShutdownEndsTerminated) {
  TestServer server;  // silent
  std::unique_ptr<vrpc::application> app(new vrpc::application(Options()));
  std::unique_ptr<vrpc::rpc_channel> first(app->create_rpc_channel(server.Endpoint()));
  std::unique_ptr<vrpc::rpc_channel> second(app->create_rpc_channel(server.Endpoint()));

  struct Flag : vrpc::closure {
    std::promise<void> ran;
    void run() override { ran.set_value(); }
  } late_done;
  std::unique_ptr<PendingCall> late;
  struct StartAnother : vrpc::closure {
    std::function<void()> body;
    void run() override { body(); }
  } first_done;
  first_done.body = [&] { late = Start(*second, "Call", &late_done); };

  std::unique_ptr<PendingCall> pending = Start(*first, "Call", &first_done);
  ASSERT_TRUE(server.WaitForRequests(1, kBound));
  app.reset();

  EXPECT_EQ(pending->call.get_status(), status::TERMINATED);
  ASSERT_TRUE(late != nullptr);
  ASSERT_EQ(late_done.ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(late->call.get_status(), status::TERMINATED);
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
