/*
 * Stands in for the DNS-SD backend in tests: while a FakeDnsSd lives it is installed through
 * DnsSdBackend::Use, and each Browse or Resolve it accepts gets a socket pair and an Entry in a
 * Shared state that the fake and every FakeOperation it hands out keep alive through a shared_ptr.
 * A test queues a reply with SendBrowse or SendResolve, which stores a closure and writes one byte
 * to the daemon end, so the descriptor SocketFd returns becomes readable. ProcessResult then reads
 * that byte and runs the oldest queued reply against the stored callback. All state sits under one
 * mutex, and one condition variable wakes the Wait methods whenever an operation starts, ends or
 * has a reply handled.
 */
#include "fake_dns_sd.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>

namespace Orrery::Test {

struct FakeDnsSd::Shared {
  struct Entry {
    Operation operation;
    // The daemon end of the pair. It is set to -1 by HangUp and closed by ~Shared if it is still
    // open.
    int daemonFd = -1;
    // The client end, handed out by SocketFd and closed by the FakeOperation's destructor.
    int clientFd = -1;
    BrowseFunction onBrowse;
    ResolveFunction onResolve;
    // Pending replies in FIFO order; each one is matched by one byte written to daemonFd.
    std::deque<std::function<void(Entry&)>> replies;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Entries are only ever added, so an index given to a FakeOperation stays valid. Each entry
  // lives behind a unique_ptr, so its address stays fixed when the vector grows.
  std::vector<std::unique_ptr<Entry>> entries;
  bool refusing = false;
  int processCalls = 0;
  // Replies queued, and those whose callback has returned.
  std::size_t repliesSent = 0;
  std::size_t repliesHandled = 0;

  ~Shared() {
    for (const auto& entry : entries) {
      if (entry->daemonFd >= 0) ::close(entry->daemonFd);
    }
  }

  // Stores the reply, then writes one byte to wake the client end. If the daemon end is hung up or
  // the send fails, the reply is removed again, so repliesSent counts only replies that signalled.
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
  void Queue(std::size_t index, std::function<void(Entry&)> reply) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& entry = *entries.at(index);
    entry.replies.push_back(std::move(reply));
    const char byte = 1;
    if (entry.daemonFd < 0 || ::send(entry.daemonFd, &byte, 1, MSG_NOSIGNAL) != 1)
      entry.replies.pop_back();
    else
      ++repliesSent;
  }
};

namespace {

class FakeOperation : public Bonjour::DnsSdOperation {
public:
  FakeOperation(std::shared_ptr<FakeDnsSd::Shared> shared, std::size_t index)
      : shared(std::move(shared)), index(index) {}

  // Records that the operation ended and which thread destroyed it, then wakes WaitUntilEnded. The
  // name buffer is 16 bytes, the size pthread_getname_np needs for a Linux thread name.
  ~FakeOperation() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(shared->mutex);
    auto& entry = *shared->entries[index];
    ::close(entry.clientFd);
    entry.operation.ended = true;
    entry.operation.endingThread = name;
    shared->changed.notify_all();
  }

  int SocketFd() const override {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->entries[index]->clientFd;
  }

  // Consumes one wake byte and runs at most one reply. When the daemon end has been closed, read
  // returns 0 and the call reports kDnsSdErrorUnknown.
  std::int32_t ProcessResult() override {
    std::function<void(FakeDnsSd::Shared::Entry&)> reply;
    FakeDnsSd::Shared::Entry* entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      ++shared->processCalls;
      entry = shared->entries[index].get();
      char byte = 0;
      if (::read(entry->clientFd, &byte, 1) != 1) return Bonjour::kDnsSdErrorUnknown;
      if (entry->replies.empty()) return 0;
      reply = std::move(entry->replies.front());
      entry->replies.pop_front();
    }
    // The reply runs with the mutex released, so a callback that calls back into the fake does not
    // deadlock. The Entry pointer stays valid because the entry never moves.
    reply(*entry);
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      ++shared->repliesHandled;
    }
    shared->changed.notify_all();
    return 0;
  }

private:
  std::shared_ptr<FakeDnsSd::Shared> shared;
  std::size_t index;
};

}  // namespace

// Installs this fake through DnsSdBackend::Use, and keeps what Use returned so the destructor can
// hand it back.
FakeDnsSd::FakeDnsSd() : shared(std::make_shared<Shared>()), replaced(Bonjour::DnsSdBackend::Use(this)) {}

FakeDnsSd::~FakeDnsSd() { Bonjour::DnsSdBackend::Use(replaced); }

void FakeDnsSd::SetRefusing(bool refusing) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->refusing = refusing;
}

std::size_t FakeDnsSd::Count() const {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->entries.size();
}

bool FakeDnsSd::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared->mutex);
  return shared->changed.wait_for(lock, timeout, [&] { return shared->entries.size() >= count; });
}

FakeDnsSd::Operation FakeDnsSd::Get(std::size_t index) const {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->entries.at(index)->operation;
}

bool FakeDnsSd::WaitUntilEnded(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared->mutex);
  return shared->changed.wait_for(lock, timeout, [&] { return shared->entries.at(index)->operation.ended; });
}

int FakeDnsSd::ProcessCalls() const {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->processCalls;
}

bool FakeDnsSd::WaitUntilRepliesHandled(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(shared->mutex);
  // This is true once every reply that signalled has had its callback return; it is also true at
  // once if none were sent.
  return shared->changed.wait_for(lock, timeout,
                                  [&] { return shared->repliesHandled >= shared->repliesSent; });
}

void FakeDnsSd::SendBrowse(std::size_t index, std::uint32_t flags, const std::string& name,
                           const std::string& type, const std::string& domain, std::int32_t error) {
  // The strings are captured by value, so the c_str pointers stay valid while the callback runs.
  shared->Queue(index, [flags, name, type, domain, error](Shared::Entry& entry) {
    entry.onBrowse({flags, 1, error, name.c_str(), type.c_str(), domain.c_str()});
  });
}

void FakeDnsSd::SendResolve(std::size_t index, const std::string& host, std::array<std::uint8_t, 2> portBytes,
                            const std::string& txt, std::int32_t error) {
  shared->Queue(index, [host, portBytes, txt, error](Shared::Entry& entry) {
    // The two bytes are copied as they are into the uint16, so the caller chooses their byte
    // order.
    std::uint16_t port = 0;
    std::memcpy(&port, portBytes.data(), sizeof port);
    // The full name is built from the name, type and domain given to Resolve, joined with dots.
    const std::string fullName =
        entry.operation.name + "." + entry.operation.type + "." + entry.operation.domain;
    entry.onResolve({0, 1, error, fullName.c_str(), host.c_str(), port,
                     static_cast<std::uint16_t>(txt.size()),
                     reinterpret_cast<const unsigned char*>(txt.data())});
  });
}

void FakeDnsSd::HangUp(std::size_t index) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  Shared::Entry& entry = *shared->entries.at(index);
  ::close(entry.daemonFd);
  entry.daemonFd = -1;
}

// Marked as a browse and given only the browse callback.
std::unique_ptr<Bonjour::DnsSdOperation> FakeDnsSd::Browse(const std::string& type, const std::string& domain,
                                                           BrowseFunction onReply, std::int32_t* error) {
  Operation operation;
  operation.browse = true;
  operation.type = type;
  operation.domain = domain;
  return Start(operation, std::move(onReply), nullptr, error);
}

// Stores the requested name, which SendResolve later joins into the full name.
std::unique_ptr<Bonjour::DnsSdOperation> FakeDnsSd::Resolve(const std::string& name, const std::string& type,
                                                            const std::string& domain,
                                                            ResolveFunction onReply, std::int32_t* error) {
  Operation operation;
  operation.name = name;
  operation.type = type;
  operation.domain = domain;
  return Start(operation, nullptr, std::move(onReply), error);
}

std::unique_ptr<Bonjour::DnsSdOperation> FakeDnsSd::Start(Operation operation, BrowseFunction onBrowse,
                                                          ResolveFunction onResolve, std::int32_t* error) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  // While refusing is set, every new operation fails with kDnsSdErrorUnknown and no entry is
  // added, so Count does not change.
  if (shared->refusing) {
    *error = Bonjour::kDnsSdErrorUnknown;
    return nullptr;
  }
  int fds[2];
  // fds[0] becomes the daemon end and fds[1] the client end. SOCK_CLOEXEC keeps both ends out of
  // child processes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = Bonjour::kDnsSdErrorUnknown;
    return nullptr;
  }
  auto entry = std::make_unique<Shared::Entry>();
  entry->operation = operation;
  entry->daemonFd = fds[0];
  entry->clientFd = fds[1];
  entry->onBrowse = std::move(onBrowse);
  entry->onResolve = std::move(onResolve);
  shared->entries.push_back(std::move(entry));
  shared->changed.notify_all();
  *error = 0;
  // The new entry is the last one, so its index is size minus one. The operation holds shared,
  // which keeps Shared alive even if it outlives this fake.
  return std::make_unique<FakeOperation>(shared, shared->entries.size() - 1);
}

}  // namespace Orrery::Test
