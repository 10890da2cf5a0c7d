#include "Network/Bonjour/ProcessResultHandler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Threading/DeletedAtShutdown.h"
#include "Threading/Thread.h"
#include "Util/STLHelper.h"

namespace Bonjour {

//==============================================================================
// Pumps the answers of every active operation: a pass over the handlers reads
// each socket that has bytes waiting and deletes the handlers whose last
// reference went, then the thread waits up to 1000 ms for a socket to become
// readable or for new work.
class ProcessResultHandler::HandlerThread : private Orrery::Thread, private Orrery::DeletedAtShutdown {
public:
  // The running instance; created and started first when `create` is set.
  // Call with sInstanceMutex held.
  static HandlerThread* Instance(bool create);

  void Activate(ProcessResultHandler* handler);
  // False when the thread is not running: the caller deletes the handler.
  bool DeleteLater(ProcessResultHandler* handler);

  ~HandlerThread() override;

  // Guards sInstance and the calls on it, never held while waiting for the
  // thread (whose callbacks may take it).
  static std::mutex sInstanceMutex;

private:
  HandlerThread();
  void Run() override;
  void Wake();
  // Reads the handlers' answers and deletes those waiting for deletion;
  // returns what the wait watches: the wake-up descriptor, then each live
  // handler's socket.
  std::vector<pollfd> Pass(std::vector<ProcessResultHandler*>* watched);

  static HandlerThread* sInstance;

  std::vector<ProcessResultHandler*> handlers;
  std::mutex handlersMutex;
  int wakeEvent = -1;
};

std::mutex ProcessResultHandler::HandlerThread::sInstanceMutex;
ProcessResultHandler::HandlerThread* ProcessResultHandler::HandlerThread::sInstance = nullptr;

ProcessResultHandler::HandlerThread* ProcessResultHandler::HandlerThread::Instance(bool create) {
  if (sInstance == nullptr && create) sInstance = new HandlerThread();
  return sInstance;
}

ProcessResultHandler::HandlerThread::HandlerThread()
    : Orrery::Thread("Bonjour"), wakeEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  StartThread(5, Orrery::kSchedulingPolicyNormal, -1);
}

ProcessResultHandler::HandlerThread::~HandlerThread() {
  threadShouldExit = true;
  Wake();
  // The pointer stays until the thread has ended, so that a callback still
  // running hands its deletions to the list (left there) rather than
  // deleting a handler the pass may still visit.
  StopThread(5000);
  {
    std::lock_guard<std::mutex> lock(sInstanceMutex);
    if (sInstance == this) sInstance = nullptr;
  }
  if (wakeEvent >= 0) ::close(wakeEvent);
}

void ProcessResultHandler::HandlerThread::Activate(ProcessResultHandler* handler) {
  std::lock_guard<std::mutex> lock(handlersMutex);
  STLHelper::push_back_unique(handlers, handler);
  handler->pendingDelete = false;
  Wake();
}

bool ProcessResultHandler::HandlerThread::DeleteLater(ProcessResultHandler* handler) {
  std::lock_guard<std::mutex> lock(handlersMutex);
  if (!IsThreadRunning()) return false;
  handler->pendingDelete = true;
  STLHelper::push_back_unique(handlers, handler);
  Wake();
  return true;
}

void ProcessResultHandler::HandlerThread::Wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached) already wakes the wait.
  if (::write(wakeEvent, &one, sizeof one) < 0) return;
}

std::vector<pollfd> ProcessResultHandler::HandlerThread::Pass(std::vector<ProcessResultHandler*>* watched) {
  std::unique_lock<std::mutex> lock(handlersMutex);
  const std::size_t count = handlers.size();
  for (std::size_t i = 0; i < count; ++i) {
    ProcessResultHandler* handler = handlers[i];
    if (handler == nullptr) continue;
    if (handler->pendingDelete) {
      handlers[i] = nullptr;
      lock.unlock();
      delete handler;
      lock.lock();
      continue;
    }
    int waiting = 0;
    if (handler->failed || ::ioctl(handler->socketFd, FIONREAD, &waiting) != 0 || waiting == 0) continue;
    lock.unlock();
    const std::int32_t error = handler->serviceRef->ProcessResult();
    if (error != 0) handler->ConnectionFailed(error);
    lock.lock();
    if (error != 0) handler->failed = true;
  }
  handlers.erase(std::remove(handlers.begin(), handlers.end(), nullptr), handlers.end());

  std::vector<pollfd> items = {{wakeEvent, POLLIN, 0}};
  watched->clear();
  for (ProcessResultHandler* handler : handlers) {
    if (handler->failed || handler->pendingDelete) continue;
    items.push_back({handler->socketFd, POLLIN, 0});
    watched->push_back(handler);
  }
  return items;
}

void ProcessResultHandler::HandlerThread::Run() {
  std::vector<ProcessResultHandler*> watched;
  while (!threadShouldExit) {
    std::vector<pollfd> items = Pass(&watched);
    if (threadShouldExit) break;
    if (::poll(items.data(), items.size(), 1000) <= 0) continue;
    if (items[0].revents != 0) {
      std::uint64_t count = 0;
      if (::read(wakeEvent, &count, sizeof count) < 0) count = 0;
    }
    // A socket that is readable with nothing to read has been closed by the
    // daemon's side: the operation is dead and would otherwise wake every
    // wait at once. Only this thread deletes handlers, so `watched` is valid.
    for (std::size_t i = 1; i < items.size(); ++i) {
      int waiting = 0;
      if (items[i].revents == 0 || (::ioctl(items[i].fd, FIONREAD, &waiting) == 0 && waiting > 0)) continue;
      ProcessResultHandler* handler = watched[i - 1];
      {
        std::lock_guard<std::mutex> lock(handlersMutex);
        handler->failed = true;
      }
      handler->ConnectionFailed(kDnsSdErrorUnknown);
    }
  }
}

//==============================================================================
ProcessResultHandler::~ProcessResultHandler() = default;

bool ProcessResultHandler::Activate() {
  socketFd = serviceRef == nullptr ? -1 : serviceRef->SocketFd();
  if (socketFd < 0) {
    std::fputs("mDNS service is not available.\n", stderr);
    return false;
  }
  std::lock_guard<std::mutex> lock(HandlerThread::sInstanceMutex);
  HandlerThread::Instance(true)->Activate(this);
  return true;
}

void intrusive_ptr_add_ref(ProcessResultHandler* handler) { ++handler->refCount; }

void intrusive_ptr_release(ProcessResultHandler* handler) {
  if (--handler->refCount != 0) return;
  {
    std::lock_guard<std::mutex> lock(ProcessResultHandler::HandlerThread::sInstanceMutex);
    ProcessResultHandler::HandlerThread* thread = ProcessResultHandler::HandlerThread::Instance(false);
    if (thread != nullptr && thread->DeleteLater(handler)) return;
  }
  delete handler;
}

}  // namespace Bonjour
