#include "Threading/DeletedAtShutdown.h"

#include <algorithm>
#include <list>
#include <mutex>

namespace Orrery {

namespace {

// Never destroyed: instances may be deleted after static destruction began.
std::recursive_mutex& RegistryMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// Newest first; created on first use, deleted by DeleteAllInstances.
std::list<DeletedAtShutdown*>* sRegistry = nullptr;

}  // namespace

DeletedAtShutdown::DeletedAtShutdown() {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  if (sRegistry == nullptr) sRegistry = new std::list<DeletedAtShutdown*>;
  sRegistry->push_front(this);
}

DeletedAtShutdown::~DeletedAtShutdown() {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  if (sRegistry == nullptr) return;
  auto found = std::find(sRegistry->begin(), sRegistry->end(), this);
  if (found != sRegistry->end()) sRegistry->erase(found);
}

void DeletedAtShutdown::DeleteAllInstances() {
  for (;;) {
    DeletedAtShutdown* newest = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
      if (sRegistry == nullptr || sRegistry->empty()) break;
      newest = sRegistry->front();
      sRegistry->pop_front();
    }
    // Deleted without the registry lock: these destructors stop threads,
    // which may themselves register or unregister instances.
    delete newest;
  }
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  if (sRegistry != nullptr && sRegistry->empty()) {
    delete sRegistry;
    sRegistry = nullptr;
  }
}

}  // namespace Orrery
