// The DNS-SD calls the wrapper makes, behind one narrow interface: the
// system's dns_sd.h library in the program, a scripted daemon in unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Bonjour {

// Flags and errors of the dns_sd.h API that the wrapper looks at.
inline constexpr std::uint32_t kDnsSdFlagsMoreComing = 0x1;
inline constexpr std::uint32_t kDnsSdFlagsAdd = 0x2;
inline constexpr std::int32_t kDnsSdErrorUnknown = -65537;

struct BrowseReply {
  std::uint32_t flags;
  std::uint32_t interfaceIndex;
  std::int32_t errorCode;
  const char* serviceName;
  const char* regType;
  const char* replyDomain;
};

struct ResolveReply {
  std::uint32_t flags;
  std::uint32_t interfaceIndex;
  std::int32_t errorCode;
  const char* fullName;
  const char* hostTarget;
  std::uint16_t portNetworkOrder;
  std::uint16_t txtLength;
  const unsigned char* txtRecord;
};

//==============================================================================
// One running DNS-SD operation (a browse or a resolve). The daemon's answers
// are waiting when its socket has bytes to read; ProcessResult reads them and
// runs the operation's reply function on the calling thread. Destroying the
// operation ends it.
class DnsSdOperation {
public:
  virtual ~DnsSdOperation() = default;
  virtual int SocketFd() const = 0;
  // 0, or the DNS-SD error when the connection to the daemon has failed.
  virtual std::int32_t ProcessResult() = 0;
};

class DnsSdBackend {
public:
  using BrowseFunction = std::function<void(const BrowseReply&)>;
  using ResolveFunction = std::function<void(const ResolveReply&)>;

  virtual ~DnsSdBackend() = default;

  // Start a browse or resolve on every interface; null, with `error` set,
  // when the daemon refuses (for example when none runs).
  virtual std::unique_ptr<DnsSdOperation> Browse(const std::string& type, const std::string& domain,
                                                 BrowseFunction onReply, std::int32_t* error) = 0;
  virtual std::unique_ptr<DnsSdOperation> Resolve(const std::string& name, const std::string& type,
                                                  const std::string& domain, ResolveFunction onReply,
                                                  std::int32_t* error) = 0;

  // The backend in use: the system's DNS-SD library unless another was put
  // in place.
  static DnsSdBackend& Current();
  // Puts `backend` in place (null: the system's again) while no operation
  // runs; returns the one it replaces (null for the system's).
  static DnsSdBackend* Use(DnsSdBackend* backend);
};

}  // namespace Bonjour
