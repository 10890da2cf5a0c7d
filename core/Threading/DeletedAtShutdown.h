#pragma once

namespace Orrery {

// Base of the long-lived singletons that own threads or sockets. Every
// instance registers itself; DeleteAllInstances, called at shutdown,
// deletes them newest first.
class DeletedAtShutdown {
public:
  DeletedAtShutdown();
  virtual ~DeletedAtShutdown();

  DeletedAtShutdown(const DeletedAtShutdown&) = delete;
  DeletedAtShutdown& operator=(const DeletedAtShutdown&) = delete;

  // Deletes every registered instance, newest first, including instances
  // registered by those destructors, then the registry itself.
  static void DeleteAllInstances();
};

}  // namespace Orrery
