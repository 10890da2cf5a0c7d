// A scripted DNS-SD daemon behind the wrapper's backend interface. Every
// operation gets a real socket pair: a reply the test sends is queued and a
// byte written to the operation's socket, so that the handler thread finds it
// by its readiness check and reads it through ProcessResult, as it does with
// the system's library.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Bonjour/DnsSd.h"

namespace Orrery::Test {

class FakeDnsSd : public Bonjour::DnsSdBackend {
public:
  struct Operation {
    bool browse = false;
    std::string name;  // resolves only
    std::string type;
    std::string domain;
    bool ended = false;
    std::string endingThread;  // the name of the thread that ended it
  };

  // Puts itself in place of the system's library; the destructor puts that back.
  FakeDnsSd();
  ~FakeDnsSd() override;

  // While set, browses and resolves are refused as when no daemon runs.
  void SetRefusing(bool refusing);

  // Operations started so far, in order.
  std::size_t Count() const;
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  Operation Get(std::size_t index) const;
  bool WaitUntilEnded(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // ProcessResult calls so far, on every operation.
  int ProcessCalls() const;
  // Waits until every reply sent so far has been read and its callback has
  // returned (a reply to an operation ended before reading it never is).
  bool WaitUntilRepliesHandled(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Replies of operation `index`.
  void SendBrowse(std::size_t index, std::uint32_t flags, const std::string& name,
                  const std::string& type = "_vesk-synth._tcp", const std::string& domain = "local.",
                  std::int32_t error = 0);
  void SendResolve(std::size_t index, const std::string& host, std::array<std::uint8_t, 2> portBytes,
                   const std::string& txt, std::int32_t error = 0);
  // The daemon goes away without a word: its end of the socket closes.
  void HangUp(std::size_t index);

  std::unique_ptr<Bonjour::DnsSdOperation> Browse(const std::string& type, const std::string& domain,
                                                  BrowseFunction onReply, std::int32_t* error) override;
  std::unique_ptr<Bonjour::DnsSdOperation> Resolve(const std::string& name, const std::string& type,
                                                   const std::string& domain, ResolveFunction onReply,
                                                   std::int32_t* error) override;

  struct Shared;

private:
  std::unique_ptr<Bonjour::DnsSdOperation> Start(Operation operation, BrowseFunction onBrowse,
                                                 ResolveFunction onResolve, std::int32_t* error);

  std::shared_ptr<Shared> shared;
  Bonjour::DnsSdBackend* replaced = nullptr;
};

}  // namespace Orrery::Test
