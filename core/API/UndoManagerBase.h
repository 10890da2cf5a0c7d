// The undo history of the instrument's objects, as the SDK offers it.
#pragma once

#include <string>

#include "API/ChangeBroadcaster.h"

namespace Orrery {

// Declares the abstract undo interface that RemoteUndoManager implements, with change notification
// inherited from ChangeBroadcaster.
class UndoableAction;

class UndoManagerBase : public ChangeBroadcaster {
public:
  ~UndoManagerBase() override = default;

  virtual void ClearUndoHistory() = 0;
  // By default nothing can be performed locally: an implementation that does not override Perform
  // accepts no UndoableAction and never reports performing one.
  virtual bool Perform(UndoableAction*, const std::string&) { return false; }
  virtual bool IsPerformingAction() const { return false; }
  virtual void BeginNewTransaction(const std::string& name) = 0;
  virtual bool CanUndo() const = 0;
  virtual std::string GetUndoDescription() const = 0;
  virtual bool Undo() = 0;
  virtual bool UndoCurrentTransactionOnly() = 0;
  virtual bool CanRedo() const = 0;
  virtual std::string GetRedoDescription() const = 0;
  virtual bool Redo() = 0;
  virtual void ClearFutureTransactions() = 0;
  virtual bool IsDirty() const = 0;
  virtual void SetDirty() = 0;
};

}  // namespace Orrery
