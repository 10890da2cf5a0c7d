// The simulated instrument's DNS-SD announcement, through the dns_sd.h API.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Orrery::Simulator {

class DnsSdAnnouncement {
public:
  static constexpr const char* kServiceType = "_vesk-synth._tcp";
  static constexpr const char* kDomain = "local.";

  DnsSdAnnouncement() = default;
  ~DnsSdAnnouncement() { Withdraw(); }
  DnsSdAnnouncement(const DnsSdAnnouncement&) = delete;
  DnsSdAnnouncement& operator=(const DnsSdAnnouncement&) = delete;

  // Registers `name` on `port` with a TXT record naming `product`
  // (withdrawing an earlier registration first). False, with the daemon's
  // error, when the DNS-SD daemon cannot be reached.
  bool Register(const std::string& name, std::uint16_t port, const std::string& product, std::string* error);
  void Withdraw();
  bool Registered() const { return ref_ != nullptr; }

  // The descriptor to wait on for the daemon's answers (-1 when withdrawn),
  // and the call that reads them once it is readable; false when the daemon
  // connection has failed.
  int SocketFd() const;
  bool ProcessResult();

  // The name the daemon confirmed (it may rename on a conflict); empty until
  // the confirmation arrived. `error` is the daemon's error code, 0 for none.
  std::string ConfirmedName() const;
  int LastError() const;
  // What went wrong with the registration since the last call, said for a
  // person (a name taken by another service, or no daemon); empty when
  // nothing did.
  std::string TakeFailure();

  // The text for a DNS-SD error code while registering `name`.
  static std::string Describe(int error, const std::string& name);
  // That `name` belongs to another service of the network.
  static std::string TakenName(const std::string& name);

private:
  friend struct DnsSdCallbacks;
  void OnRegistered(int error, const char* name);

  void* ref_ = nullptr;  // DNSServiceRef
  mutable std::mutex mutex_;
  std::string name_;
  std::string confirmed_name_;
  std::string failure_;
  int last_error_ = 0;
};

}  // namespace Orrery::Simulator
