// The poll loop must never hand ZeroMQ a socket it has closed. A closed
// socket is freed later on ZeroMQ's reaper thread, inside the library, where
// no sanitizer sees the access, so this test watches the handles itself: it
// stands in for zmq_socket, zmq_close and zmq_poll (the executable's own
// definitions come first) and forwards to the real ones.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "vrpc/closure.h"
#include "vrpc/message.h"
#include "vrpc/reactor.h"

namespace {

std::mutex g_handles_mutex;
std::set<void*> g_closed_handles;
std::atomic<int> g_closed_handles_polled{0};

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* zmq_socket(void* context, int type) {
  static const auto real = Real<void* (*)(void*, int)>("zmq_socket");
  void* socket = real(context, type);
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  g_closed_handles.erase(socket);  // a new socket may reuse a freed address
  return socket;
}

extern "C" int zmq_close(void* socket) {
  static const auto real = Real<int (*)(void*)>("zmq_close");
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_closed_handles.insert(socket);
  }
  return real(socket);
}

extern "C" int zmq_poll(zmq_pollitem_t* items, int count, long timeout) {
  static const auto real = Real<int (*)(zmq_pollitem_t*, int, long)>("zmq_poll");
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    for (int i = 0; i < count; ++i)
      if (items[i].socket != nullptr && g_closed_handles.count(items[i].socket) != 0)
        ++g_closed_handles_polled;
  }
  return real(items, count, timeout);
}

namespace {

// A closure made of a lambda, deleted by the reactor (socket closures) or
// after its run (timed ones).
template <typename Body>
struct LambdaClosure : vrpc::closure {
  LambdaClosure(Body body, bool once) : body(std::move(body)), once(once) {}
  void run() override {
    const bool delete_after_run = once;
    body();
    if (delete_after_run) delete this;
  }
  Body body;
  bool once;
};

template <typename Body>
vrpc::closure* Permanent(Body body) {
  return new LambdaClosure<Body>(std::move(body), false);
}

template <typename Body>
vrpc::closure* Once(Body body) {
  return new LambdaClosure<Body>(std::move(body), true);
}

// A timed closure that removes a socket (as the connection manager does when
// a connection drops and it connects anew) runs in the same pass as the poll.
// Sockets it adds are served too.
TEST(Reactor, ATimedClosureThatRemovesASocketLeavesItOutOfThePoll) {
  zmq::context_t context(1);
  vrpc::reactor reactor;
  const auto pair = [&context](const std::string& name) {
    auto* socket = new zmq::socket_t(context, zmq::socket_type::pair);
    socket->set(zmq::sockopt::linger, 0);
    socket->bind("inproc://reactor-test." + name);
    return socket;
  };
  zmq::socket_t* removed = pair("removed");
  zmq::socket_t* added = pair("added");
  zmq::socket_t peer(context, zmq::socket_type::pair);
  peer.set(zmq::sockopt::linger, 0);
  peer.connect("inproc://reactor-test.added");

  bool removed_served = false;
  bool added_served = false;
  reactor.add_socket(removed, Permanent([&removed_served] { removed_served = true; }));
  reactor.run_closure_at(vrpc::zclock_time(), Once([&] {
                           reactor.remove_socket(removed);
                           reactor.add_socket(added, Permanent([&] {
                                                zmq::message_t message;
                                                (void)added->recv(message);
                                                added_served = true;
                                                reactor.set_should_quit();
                                              }));
                           peer.send(zmq::str_buffer("wake"), zmq::send_flags::none);
                         }));

  g_closed_handles_polled = 0;
  EXPECT_EQ(reactor.loop(), 0);
  EXPECT_EQ(g_closed_handles_polled, 0);
  EXPECT_TRUE(added_served);
  EXPECT_FALSE(removed_served);
}

}  // namespace
